// The prepare request as the built executable judges it: one valid request
// and single mutations of it, against an application installed by the real
// installer. A refused request ends with its error name and status 1 and
// leaves the install root, self-extraction and the bundle's folder as they
// were (no lock file, no stage).

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/http_fixture.h"
#include "support/prepare_fixture.h"

namespace plumtessel::test {
namespace {

// Drives the executable through tables of cases, where each row edits a good request or rearranges
// the files around it and names the error expected back. A fixture builds an update, serves it and
// installs an application; each loop then writes the request, runs the executable and reduces the
// result to one word with this helper, "ok" for status 0 or else the text after "error: ". In the
// two fixture tests, directory listings from before and after a refused run must match. The
// server's request log must still be empty when the mutation and managed tables end. Both of those
// tests finish with an accepted request, which proves the starting point was good.
std::string errorOf(const ProcessResult& r) {
  if (r.exit_code == 0) return "ok";
  const std::string last = r.lastErrLine();
  return last.starts_with("error: ") ? last.substr(7) : "exit " + std::to_string(r.exit_code) + ": " + r.err;
}

// A well-formed digest: 64 lowercase hex digits. It belongs to no real archive, which does not
// matter because the rows using it are decided by the field rules or stop at the unset HOME,
// before anything is downloaded.
const std::string kSha = std::string(64, 'a');

// What a refused request may not change.
std::string snapshot(const UpdateSandbox& s) {
  // Only the names directly inside the three folders are recorded, one line per folder. A file
  // that appears, disappears or is renamed changes the text; a file whose contents change under
  // the same name does not.
  std::string all;
  for (const std::string& dir : {s.root(), s.selfExtraction(), s.appParent()}) {
    all += dir + ":";
    for (const std::string& name : listDir(dir)) all += " " + name;
    all += "\n";
  }
  return all;
}

// Members are built in declaration order, and each needs the one before: the route names a path in
// served_, and the sandbox is installed with the server's URL. Moving a field up would use an
// object that does not exist yet. The route is registered before its file is there; the
// constructor body builds the update and copies it in.
class PrepareRequestTable : public ::testing::Test {
 protected:
  PrepareRequestTable()
      : server_(fileRoutes({{"/u/" + artifactName(target()) + "?cache=" + kTx, served_ / artifactName(target())}})),
        sandbox_(AppBundleDescription{}, server_.url("/u")) {
    build_ = sandbox_.build("new1", "2.0");
    sh("cp " + shellQuote(build_.zst) + " " + shellQuote(served_ / artifactName(target())));
  }

  // Static because the initializer list calls it while the members are still being constructed.
  // Its hash must stay the same as the one given to build() in the constructor, or the route and
  // the artifact named by the request would differ.
  static AppBundleDescription target() {
    AppBundleDescription t;
    t.hash = "new1";
    return t;
  }

  TempDir served_;
  FixtureServer server_;
  UpdateSandbox sandbox_;
  PackedBuild build_;
};

// One row of a table. An empty mutate leaves the request valid, for rows that vary only the
// environment. In env, a bare name such as "HOME" removes the variable, while "HOME=" sets it to
// the empty string; the two end in different errors.
struct Case {
  const char* name;
  // Changes the valid request.
  std::function<void(JsonObject&)> mutate;
  const char* expect;
  // Environment overrides for the run.
  std::vector<std::string> env = {};
};

// Accepted forms are shown by the run going on to a later check: with HOME
// unset the request phase stops right after the field, URL and path rules.
const std::vector<std::string> kNoHome = {"HOME"};

TEST_F(PrepareRequestTable, MutationsOfOneValidRequest) {
  const std::string root = sandbox_.root();
  // The folder above the install root, found by cutting at the last slash: ".../stable" loses
  // "/stable". Path rows use it to spell the same root in other ways, such as with a double slash
  // or "/./".
  const std::string id_root = root.substr(0, root.rfind('/'));
  const std::string app = sandbox_.app();
  // The returned function outlives this call, so it captures key and raw by value; references
  // would dangle. The value is inserted as raw JSON, which is why text values carry their own
  // escaped quotes and null, numbers and arrays do not.
  auto set = [](std::string key, std::string raw) { return [=](JsonObject& q) { q.set(key, raw); }; };
  // Size and digest are accepted only as a pair, so a row about one of them must supply a good
  // value for the other. Otherwise the pair rule would refuse the request and hide the rule under
  // test.
  auto both = [](std::string size, std::string sha) {
    return [=](JsonObject& q) { q.set("tar_size", size).set("tar_sha256", sha); };
  };
  // Several numbers sit right at a limit. 10e-1 equals 1 and is accepted; 4294967297 is 2^32 + 1,
  // which would become a valid 1 if it were cut to 32 bits, so Overflow is required. Tar sizes
  // must be multiples of 512: 1536 is 3 × 512 and passes, 1000 and 1025 fail. The largest accepted
  // size is 17179869184, and one more block, 17179869696, is refused.
  const Case cases[] = {
      // reading rules
      {"unknown key", [](JsonObject& q) { q.add("foo", "1"); }, "UnknownField"},
      {"duplicate key", [](JsonObject& q) { q.add("hash", "\"new1\""); }, "DuplicateField"},
      {"missing key", [](JsonObject& q) { q.remove("app_bundle_path"); }, "MissingField"},
      {"base_url null", set("base_url", "null"), "UnexpectedToken"},
      {"download_base_url a number", set("download_base_url", "5"), "UnexpectedToken"},
      {"key in capitals", [](JsonObject& q) { q.remove("arch").add("Arch", "\"x64\""); }, "UnknownField"},
      {"optional keys null",
       [](JsonObject& q) {
         // All four are set together because null has to count as absent for each. With tar_size
         // and tar_sha256 both absent the pair rule holds as well, so the run gets as far as
         // looking for HOME.
         q.set("download_base_url", "null")
             .set("installation_id", "null")
             .set("tar_sha256", "null")
             .set("tar_size", "null");
       },
       "MissingUpdateHome", kNoHome},
      {"string as byte array", set("arch", "[120,54,52]"), "MissingUpdateHome", kNoHome},
      // schema_version forms
      {"schema_version as text", set("schema_version", "\"1\""), "MissingUpdateHome", kNoHome},
      {"schema_version 1.0", set("schema_version", "1.0"), "MissingUpdateHome", kNoHome},
      {"schema_version 10e-1", set("schema_version", "10e-1"), "MissingUpdateHome", kNoHome},
      {"schema_version 2", set("schema_version", "2"), "InvalidPrepareRequest"},
      {"schema_version 0", set("schema_version", "0"), "InvalidPrepareRequest"},
      {"schema_version 1.5", set("schema_version", "1.5"), "InvalidNumber"},
      {"schema_version text", set("schema_version", "\"one\""), "InvalidCharacter"},
      {"schema_version 2^32", set("schema_version", "4294967297"), "Overflow"},
      {"schema_version negative", set("schema_version", "-1"), "Overflow"},
      {"schema_version true", set("schema_version", "true"), "UnexpectedToken"},
      // field rules
      {"transaction id of 31", set("transaction_id", "\"0123456789abcdef0123456789abcde\""), "InvalidPrepareRequest"},
      {"transaction id in capitals", set("transaction_id", "\"0123456789ABCDEF0123456789abcdef\""),
       "InvalidPrepareRequest"},
      {"identifier con", set("identifier", "\"con\""), "InvalidPrepareRequest"},
      {"identifier Aux.app", set("identifier", "\"Aux.app\""), "InvalidPrepareRequest"},
      {"identifier LPT9.app", set("identifier", "\"LPT9.app\""), "InvalidPrepareRequest"},
      {"identifier app.", set("identifier", "\"app.\""), "InvalidPrepareRequest"},
      {"identifier app space", set("identifier", "\"app \""), "InvalidPrepareRequest"},
      {"identifier a:b", set("identifier", "\"a:b\""), "InvalidPrepareRequest"},
      {"identifier COM0", set("identifier", "\"COM0\""), "MissingUpdateHome", kNoHome},
      {"identifier console", set("identifier", "\"console\""), "MissingUpdateHome", kNoHome},
      {"empty version", set("version", "\"\""), "InvalidPrepareRequest"},
      {"version with a tab", set("version", "\"2\\t0\""), "InvalidPrepareRequest"},
      {"hash in capitals", set("hash", "\"New1\""), "InvalidPrepareRequest"},
      {"hash of 14", set("hash", "\"abcdefghijklmn\""), "InvalidPrepareRequest"},
      {"empty base hash", set("base_hash", "\"\""), "InvalidPrepareRequest"},
      {"platform", set("platform", "\"linux\""), "InvalidPrepareRequest"},
      {"arch", set("arch", "\"arm64\""), "InvalidPrepareRequest"},
      {"channel", set("channel", "\"beta\""), "InvalidPrepareRequest"},
      // artifact names
      {"artifact with nothing between", set("artifact_file", "\"stable-macos-x64-.tar.zst\""), "MissingUpdateHome",
       kNoHome},
      {"artifact of another channel", set("artifact_file", "\"canary-macos-x64-abc.tar.zst\""),
       "InvalidPrepareRequest"},
      {"artifact without .zst", set("artifact_file", "\"stable-macos-x64-abc.tar\""), "InvalidPrepareRequest"},
      {"artifact with a colon", set("artifact_file", "\"stable-macos-x64-a:b.tar.zst\""), "InvalidPrepareRequest"},
      {"artifact with a slash", set("artifact_file", "\"stable-macos-x64-a/b.tar.zst\""), "InvalidPrepareRequest"},
      // tar_size and tar_sha256
      {"tar_size 1024", both("1024", "\"" + kSha + "\""), "MissingUpdateHome", kNoHome},
      {"tar_size 1536", both("1536", "\"" + kSha + "\""), "MissingUpdateHome", kNoHome},
      {"tar_size 16 GiB", both("17179869184", "\"" + kSha + "\""), "MissingUpdateHome", kNoHome},
      {"tar_size as text", both("\"1536\"", "\"" + kSha + "\""), "MissingUpdateHome", kNoHome},
      {"tar_size 1000", both("1000", "\"" + kSha + "\""), "InvalidPrepareRequest"},
      {"tar_size 1025", both("1025", "\"" + kSha + "\""), "InvalidPrepareRequest"},
      {"tar_size 16 GiB + 512", both("17179869696", "\"" + kSha + "\""), "InvalidPrepareRequest"},
      {"tar_size without sha", set("tar_size", "1536"), "InvalidPrepareRequest"},
      {"sha without tar_size", set("tar_sha256", "\"" + kSha + "\""), "InvalidPrepareRequest"},
      {"sha in capitals", both("1536", "\"" + std::string(64, 'A') + "\""), "InvalidPrepareRequest"},
      {"sha of 63", both("1536", "\"" + std::string(63, 'a') + "\""), "InvalidPrepareRequest"},
      // URLs and the installed identity
      {"base_url with a query", set("base_url", jsonQuote(sandbox_.baseUrl() + "?x=1")), "InvalidUpdateUrl"},
      {"base_url with an empty query", set("base_url", jsonQuote(sandbox_.baseUrl() + "?")), "InvalidUpdateUrl"},
      {"base_url to another host", set("base_url", "\"http://example.com/u\""), "InsecureUpdateUrl"},
      {"base_url with a fragment", set("base_url", jsonQuote(sandbox_.baseUrl() + "#f")), "InvalidUpdateUrl"},
      {"base_url elsewhere", set("base_url", jsonQuote(sandbox_.baseUrl() + "x")), "InvalidUpdateIdentity"},
      // Passing the identity check shows up as the managed rule after it.
      {"base_url with trailing slashes",
       [&](JsonObject& q) {
         // Three added slashes still match the installed base URL, while the row above, which adds
         // an "x", does not. The installation id is there to trigger the managed rule, which gives
         // this row an error different from a failed identity comparison.
         q.set("base_url", jsonQuote(sandbox_.baseUrl() + "///")).set("installation_id", jsonQuote(kTx));
       },
       "InvalidManagedUpdateIdentity"},
      {"base hash of another build", set("base_hash", "\"other\""), "InvalidUpdateIdentity"},
      {"another channel",
       [](JsonObject& q) { q.set("channel", "\"dev\"").set("artifact_file", "\"dev-macos-x64-new1.tar.zst\""); },
       "InvalidUpdateIdentity"},
      // managed downloads on an unmanaged installation
      {"installation id alone", set("installation_id", jsonQuote(kTx)), "InvalidManagedUpdateIdentity"},
      {"download base without managed identity",
       [&](JsonObject& q) {
         // The URL has the shape of an update service path and the id is well formed, so neither
         // value is refused for its form. What is lacking is a managed identity in the installed
         // application.
         q.set("download_base_url", jsonQuote(server_.url("/v1/plumtessel/apps/x/updates")))
             .set("installation_id", jsonQuote(kTx));
       },
       "InvalidManagedUpdateIdentity"},
      {"download base with a query", set("download_base_url", jsonQuote(server_.url("/d?q"))), "InvalidUpdateUrl"},
      // paths
      {"channel root not canonical", set("channel_root", jsonQuote(id_root + "//stable")), "InvalidUpdatePath"},
      {"channel root with a dot", set("channel_root", jsonQuote(id_root + "/./stable")), "InvalidUpdatePath"},
      {"bundle path with a trailing slash", set("app_bundle_path", jsonQuote(app + "/")), "InvalidUpdatePath"},
      {"bundle path relative", set("app_bundle_path", "\"Demo.app\""), "InvalidUpdatePath"},
      {"channel root elsewhere", set("channel_root", jsonQuote(sandbox_.appParent())), "InvalidUpdatePath"},
      {"missing bundle", set("app_bundle_path", jsonQuote(app + "x")), "FileNotFound"},
      {"transaction id of another request", set("transaction_id", "\"ffffffffffffffffffffffffffffffff\""),
       "InvalidUpdatePath"},
      {"HOME unset", nullptr, "MissingUpdateHome", kNoHome},
      {"HOME empty", nullptr, "InvalidUpdatePath", {"HOME="}},
      {"HOME relative", nullptr, "InvalidUpdatePath", {"HOME=home"}},
      {"HOME elsewhere", nullptr, "InvalidUpdatePath", {"HOME=" + sandbox_.box().work()}},
      {"HOME with a trailing slash",
       set("installation_id", jsonQuote(kTx)),
       "InvalidManagedUpdateIdentity",
       {"HOME=" + sandbox_.box().home() + "/"}},
      {"HOME with a dot",
       set("installation_id", jsonQuote(kTx)),
       "InvalidManagedUpdateIdentity",
       {"HOME=" + sandbox_.box().home() + "/."}},
  };

  // Each row starts from a new request, so edits do not pile up. Checks are EXPECT rather than
  // ASSERT, which lets the remaining rows run after a mismatch.
  for (const Case& c : cases) {
    JsonObject q = sandbox_.request(build_);
    // Calling an empty std::function throws, so rows without an edit must be skipped here.
    if (c.mutate) c.mutate(q);
    const std::string path = sandbox_.writeRequest(q);
    // Taken after the request is written, because that file lies in the install root and would
    // otherwise show up as a change made by the run.
    const std::string before = snapshot(sandbox_);
    const ProcessResult r = sandbox_.prepare(path, c.env);
    EXPECT_EQ(errorOf(r), c.expect) << c.name << "\n" << r.err;
    // Checked separately because errorOf returns the error name for every nonzero status; a run
    // ending with status 2 and the right message would pass the line above.
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(snapshot(sandbox_), before) << c.name;
  }
  // Must come before the valid run below, which does contact the server. An empty log shows that
  // every refusal in the table came before the first download attempt.
  EXPECT_TRUE(server_.targets().empty());

  // And the request itself is good.
  const ProcessResult ok = sandbox_.prepare(sandbox_.writeRequest(sandbox_.request(build_)));
  // Guards the whole table: if the starting request were itself refused, rows expecting that same
  // error would pass for the wrong reason. It also shows that the refused runs left nothing behind
  // that blocks a later one.
  EXPECT_EQ(errorOf(ok), "ok") << ok.err;
}

// Cases that change the file system around an otherwise valid request.
TEST_F(PrepareRequestTable, FilesAroundTheRequest) {
  const std::string root = sandbox_.root();
  const std::string id_root = root.substr(0, root.rfind('/'));
  const std::string request_name = ".plumtessel-prepare-" + std::string(kTx) + ".json";
  const std::string valid = sandbox_.request(build_).text();

  // arrange does two jobs: it builds the scene on disk and returns the path handed to the
  // executable, which may differ from where the file was written. It runs after the loop has put
  // the installation back.
  struct FsCase {
    const char* name;
    // Sets the scene and returns the request path to run.
    std::function<std::string()> arrange;
    const char* expect;
  };
  const FsCase cases[] = {
      {"request at its limit",
       [&] {
         std::string text = valid;
         // Spaces go in before the last character, so the text stays one valid JSON object and
         // only its length changes. A request of 900 bytes, for example, gets 64636 spaces and
         // ends at exactly 65536. The next case does the same sum with 65537, one byte past the
         // limit.
         text.insert(text.size() - 1, std::string(65536 - text.size(), ' '));
         writeFile(sandbox_.requestPath(), text);
         return sandbox_.requestPath();
       },
       "ok"},
      {"request one byte over",
       [&] {
         std::string text = valid;
         text.insert(text.size() - 1, std::string(65537 - text.size(), ' '));
         writeFile(sandbox_.requestPath(), text);
         return sandbox_.requestPath();
       },
       "UpdateDocumentTooLarge"},
      {"request after the object",
       [&] {
         // The first object is complete and valid, so this shows that the reader goes on to the
         // end of the file instead of stopping at the closing brace.
         writeFile(sandbox_.requestPath(), valid + " {}");
         return sandbox_.requestPath();
       },
       "SyntaxError"},
      {"request cut short",
       [&] {
         writeFile(sandbox_.requestPath(), valid.substr(0, valid.size() / 2));
         return sandbox_.requestPath();
       },
       "UnexpectedEndOfInput"},
      {"request is no object",
       [&] {
         writeFile(sandbox_.requestPath(), "[" + valid + "]");
         return sandbox_.requestPath();
       },
       "UnexpectedToken"},
      {"request path not canonical",
       [&] {
         // The file is written at its proper place and the returned path reaches it through a
         // double slash. The file system would open it, so the refusal can only come from the
         // spelling of the path.
         writeFile(sandbox_.requestPath(), valid);
         return root + "//" + request_name;
       },
       "InvalidUpdatePath"},
      {"request path with dot dot",
       [&] {
         writeFile(sandbox_.requestPath(), valid);
         return root + "/../stable/" + request_name;
       },
       "InvalidUpdatePath"},
      {"request at the top", [&] { return std::string("/"); }, "InvalidUpdatePath"},
      {"request under another name",
       [&] {
         writeFile(root + "/request.json", valid);
         return root + "/request.json";
       },
       "InvalidUpdatePath"},
      {"request missing", [&] { return sandbox_.requestPath(); }, "FileNotFound"},
      {"request is a directory",
       [&] {
         makeDirs(sandbox_.requestPath());
         return sandbox_.requestPath();
       },
       "NotRegularFile"},
      {"request is a named pipe",
       [&] {
         ::mkfifo(sandbox_.requestPath().c_str(), 0600);
         // Opening a pipe for reading normally waits for a writer, and there is none. A run that
         // opened the request in blocking mode would hang here instead of reporting the file type.
         return sandbox_.requestPath();
       },
       "NotRegularFile"},
      {"request is a symbolic link",
       [&] {
         // The link leads to a complete, valid request, so following it would let the run go on.
         // The expected error therefore depends on the link itself being refused.
         writeFile(sandbox_.box().work() + "/real.json", valid);
         sh("ln -s " + shellQuote(sandbox_.box().work() + "/real.json") + " " + shellQuote(sandbox_.requestPath()));
         return sandbox_.requestPath();
       },
       "SymLinkLoop"},
      {"channel root is a symbolic link",
       [&] {
         // The same install root reached through a link named like the
         // channel: canonical as a path, refused as a link.
         sh("mv " + shellQuote(root) + " " + shellQuote(id_root + "/real") + " && ln -s real " + shellQuote(root));
         writeFile(sandbox_.requestPath(), valid);
         return sandbox_.requestPath();
       },
       "SymLinkLoop"},
      {"root name not the identity's",
       [&] {
         makeDirs(id_root + "/other");
         JsonObject q = sandbox_.request(build_);
         // channel_root is changed along with the location, so the request agrees with the folder
         // it lies in. Only the folder's own name, "other", is left to be refused.
         q.set("channel_root", jsonQuote(id_root + "/other"));
         writeFile(id_root + "/other/" + request_name, q.text());
         return id_root + "/other/" + request_name;
       },
       "InvalidUpdatePath"},
      {"root named after the identity's name",
       [&] {
         // Accepted: the run goes on to the managed rule.
         makeDirs(id_root + "/Demo");
         JsonObject q = sandbox_.request(build_);
         // The installation id makes the accepted case visible: the name "Demo" passes the path
         // rule and the run stops at the managed rule. With the row above, this shows which folder
         // names are allowed besides the channel's.
         q.set("channel_root", jsonQuote(id_root + "/Demo")).set("installation_id", jsonQuote(kTx));
         writeFile(id_root + "/Demo/" + request_name, q.text());
         return id_root + "/Demo/" + request_name;
       },
       "InvalidManagedUpdateIdentity"},
  };

  for (const FsCase& c : cases) {
    // Each case starts from the installed state.
    sh("cd " + shellQuote(id_root) +
       " && if [ -L stable ]; then rm stable && mv real stable; fi && rm -rf other Demo " +
       shellQuote(root + "/request.json") + " " + shellQuote(sandbox_.requestPath()));
    const std::string path = c.arrange();
    const std::string arranged = snapshot(sandbox_);
    const ProcessResult r = sandbox_.prepare(path);
    EXPECT_EQ(errorOf(r), c.expect) << c.name << "\n" << r.err;
    if (std::string(c.expect) == "ok") {
      // A successful run publishes a bundle, a record and a recipe, which later rows must not
      // find. The lock file goes too: if it stayed, it would be in both listings, and a refused
      // run that created one would go unnoticed.
      sh("rm -rf " + shellQuote(sandbox_.preparedPath("new1")) + " " +
         shellQuote(sandbox_.selfExtraction() + "/.plumtessel-prepared-update.json") + " " +
         shellQuote(sandbox_.selfExtraction() + "/new1.recipe.json") + " " +
         shellQuote(root + "/.plumtessel-prepare.lock"));
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(snapshot(sandbox_), arranged) << c.name;
  }
}

// A managed installation downloads from its update service only, and only
// with its installation id.
TEST(PrepareRequestManaged, DownloadBaseAndInstallationId) {
  TempDir served;
  AppBundleDescription t;
  t.hash = "new1";
  // The application id "My App+1" as one path segment: the space becomes %20 and the plus sign
  // %2B. The managed identity holds the plain id, so the executable has to arrive at this same
  // escaped form to accept the URL.
  const std::string download_path = "/v1/plumtessel/apps/My%20App%2B1/updates";
  FixtureServer server(
      fileRoutes({{download_path + "/" + artifactName(t) + "?cache=" + kTx, served / artifactName(t)}}));
  const std::string managed =
      "\"managed\":{\"appId\":\"My App+1\",\"apiUrl\":" + jsonQuote(server.url("/v1/plumtessel/")) + ",\"x\":[1]}";
  // The base URL names a host the test does not serve, while the managed apiUrl points at the
  // loopback server. The log checked at the end therefore shows that artifacts come from the
  // download base. The extra key "x" in the managed object must be tolerated, since the last run
  // succeeds.
  UpdateSandbox sandbox(AppBundleDescription{}, "https://updates.example.com/demo", managed);
  const PackedBuild build = sandbox.build("new1", "2.0");
  sh("cp " + shellQuote(build.zst) + " " + shellQuote(served / artifactName(t)));

  const std::string id = "00112233445566778899aabbccddeeff";
  auto set = [](std::string key, std::string raw) { return [=](JsonObject& q) { q.set(key, raw); }; };
  const Case cases[] = {
      {"no download base", nullptr, "InvalidManagedUpdateIdentity"},
      {"no installation id", set("download_base_url", jsonQuote(server.url(download_path))), "InvalidInstallationId"},
      {"installation id in capitals",
       [&](JsonObject& q) {
         q.set("download_base_url", jsonQuote(server.url(download_path)))
             .set("installation_id", "\"00112233445566778899AABBCCDDEEFF\"");
       },
       "InvalidInstallationId"},
      {"escape in small letters",
       [&](JsonObject& q) {
         // %2b and %2B stand for the same character, but the download base is compared as text
         // with the form using capital digits, so this spelling is refused.
         q.set("download_base_url", jsonQuote(server.url("/v1/plumtessel/apps/My%20App%2b1/updates")))
             .set("installation_id", jsonQuote(id));
       },
       "InvalidManagedUpdateIdentity"},
      {"another port",
       [&](JsonObject& q) {
         // Host and path are right and only the port differs from the server's, which shows that
         // the port is part of the comparison.
         q.set("download_base_url", jsonQuote("http://127.0.0.1:1" + download_path))
             .set("installation_id", jsonQuote(id));
       },
       "InvalidManagedUpdateIdentity"},
  };
  for (const Case& c : cases) {
    JsonObject q = sandbox.request(build);
    if (c.mutate) c.mutate(q);
    const ProcessResult r = sandbox.prepare(sandbox.writeRequest(q));
    EXPECT_EQ(errorOf(r), c.expect) << c.name << "\n" << r.err;
  }
  EXPECT_TRUE(server.targets().empty());

  JsonObject q = sandbox.request(build);
  // Two trailing slashes are accepted and dropped: the logged targets below have a single slash
  // between the path and the artifact name.
  q.set("download_base_url", jsonQuote(server.url(download_path + "//"))).set("installation_id", jsonQuote(id));
  const ProcessResult r = sandbox.prepare(sandbox.writeRequest(q));
  EXPECT_EQ(errorOf(r), "ok") << r.err;
  // The patch from the installed build first (the server has none), then the
  // full artifact, both from the download base.
  EXPECT_EQ(server.targets(), (std::vector<std::string>{download_path + "/stable-macos-x64-abc123.patch?cache=" + kTx,
                                                        download_path + "/" + artifactName(t) + "?cache=" + kTx}));
  EXPECT_EQ(treeDigest(sandbox.preparedPath("new1") + "/Demo.app"), treeDigest(build.tree));
}

}  // namespace
}  // namespace plumtessel::test
