// Update preparation by the built executable against a loopback server that
// logs every request: the full download, reuse, the lock, interrupted stages,
// the failures of a download, and the decisions on earlier results.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/digest.h"
#include "support/http_fixture.h"
#include "support/prepare_fixture.h"

// Each test runs the built program on a throwaway installation and judges it by its exit, its last
// error line, the requests the server logged and digests of the trees on disk. Served fixes its
// routes when it starts; a test then puts a file under a variant's name, writes a request naming
// that artifact and runs the preparation. PrepareRun gives a test its own server and sandbox,
// while OldResult first publishes one build so that the next preparation meets it. Tests with case
// tables reuse a server, and some a sandbox too, so their order of reset, arrange, run and check
// matters.
extern char** environ;

namespace plumtessel::test {
namespace {

// A second transaction id, with routes of its own. OldResult prepares old1 under it, so that the
// request for new1 belongs to a different transaction.
const std::string kTx2 = "fedcba9876543210fedcba9876543210";
// The server has no patches: every preparation asks for the one from the
// installed build first, then streams the full artifact.
const std::string kDeltaLine = "Delta preparation unavailable (UpdateArtifactNotFound); streaming the full update.";
const std::string kRecordName = ".plumtessel-prepared-update.json";

// Reduces a run to one word that a table can compare: "ok" for exit code 0, otherwise the name
// after "error: " on the last line of stderr. A last line "error: TruncatedTar" gives
// "TruncatedTar". A failure without that prefix, such as a crash, gives the exit code and the
// whole of stderr, which equals no expected name and so fails with its details shown.
std::string errorOf(const ProcessResult& r) {
  if (r.exit_code == 0) return "ok";
  const std::string last = r.lastErrLine();
  return last.starts_with("error: ") ? last.substr(7) : "exit " + std::to_string(r.exit_code) + ": " + r.err;
}

// Splits at newlines without adding an empty entry for a final one: "a\n" gives {"a"}, "a\n\nb"
// gives {"a", "", "b"}, and empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline ends at the end of the text; start then becomes size + 1,
    // which ends the loop.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Uses lstat, so a symbolic link reports its own mode and not that of its target. The mask drops
// the file type and keeps the setuid, setgid and sticky bits along with the permissions.
std::uint32_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Artifacts the server knows, each "stable-macos-x64-<variant>.tar.zst" for
// both transactions; what is served is whatever the test puts in place.
const char* const kVariants[] = {"new1",  "old1",   "other",  "sha",   "longer", "shorter",
                                 "cut",   "half",   "check",  "magic", "frames", "window",
                                 "plain", "tarsum", "closed", "early", "stalls", "resets"};

// The same name serves as the file in the server's folder, as the last part of the URL and as the
// request's artifact_file; the three must agree for a download to be found.
std::string artifactOf(const std::string& variant) { return "stable-macos-x64-" + variant + ".tar.zst"; }

// Owns the folder of artifacts and the server that reads from it. A variant selects both the file
// and the way the connection behaves, so a test chooses a network failure by the name under which
// it puts its file.
class Served {
 public:
  Served() : server_(fileRoutes(routes(dir_))) {}
  std::string baseUrl() const { return server_.url("/u"); }
  // Serves `file` as the artifact of `variant`.
  void put(const std::string& variant, const std::string& file) const {
    // Copies the file, so a test may change or replace its own afterwards. A second put for the
    // same variant replaces the artifact, and the routes need no change.
    sh("cp " + shellQuote(file) + " " + shellQuote(dir_ / artifactOf(variant)));
  }
  // The exact request target as the server logs it. The transaction id is part of it, so a request
  // with the wrong id matches no route.
  std::string target(const std::string& variant, const std::string& tx = kTx) const {
    return "/u/" + artifactOf(variant) + "?cache=" + tx;
  }
  std::vector<std::string> targets() const { return server_.targets(); }
  // The patch from the installed build, which this server does not have.
  std::string patchTarget(const std::string& tx = kTx) const { return "/u/stable-macos-x64-abc123.patch?cache=" + tx; }

 private:
  // Builds one route for each variant and transaction, 18 times 2, which is 36. They name files
  // that need not exist yet. There is none for a patch or for a variant outside kVariants, and
  // requests for those are answered as not found.
  static std::vector<FileRoute> routes(const TempDir& dir) {
    std::vector<FileRoute> out;
    for (const std::string& tx : {std::string(kTx), kTx2}) {
      for (const char* v : kVariants) {
        // All stop sending before the declared length: "cut" and "resets"
        // reset the connection, "closed" closes it, "stalls" keeps it open
        // and sends nothing more.
        const std::string variant = v;
        // "half" needs no entry here: its file is short, but it is sent in full and its declared
        // length is true, so only the decoder can object.
        const std::string extra = variant == "cut"      ? "\"send_limit\": 300, \"end\": \"reset\""
                                  : variant == "closed" ? "\"send_limit\": 300"
                                  : variant == "stalls" ? "\"send_limit\": 70000, \"end\": \"hang\""
                                  : variant == "resets" ? "\"send_limit\": 70000, \"end\": \"reset\""
                                                        : "";
        out.push_back({"/u/" + artifactOf(v) + "?cache=" + tx, dir / artifactOf(v), extra});
      }
    }
    return out;
  }

  // Must stay declared before server_: members are constructed in this order, and the routes are
  // built from this folder's path.
  TempDir dir_;
  FixtureServer server_;
};

class PrepareRun : public ::testing::Test {
 protected:
  // The sandbox takes the server's URL, so served_ has to be declared, and thereby constructed,
  // before sandbox_.
  PrepareRun() : sandbox_(AppBundleDescription{}, served_.baseUrl()) {}

  // The request for `build`, served as `variant`.
  JsonObject requestFor(const PackedBuild& build, const std::string& variant, const std::string& tx = kTx) {
    // Puts the artifact in place as a side effect, so the returned request can be run at once.
    // Tests that serve a damaged file call put themselves and set artifact_file by hand.
    served_.put(variant, build.zst);
    return sandbox_.request(build, tx).set("artifact_file", jsonQuote(artifactOf(variant)));
  }

  std::string preparedTree(const std::string& hash) const { return sandbox_.preparedPath(hash) + "/Demo.app"; }

  // The bundle's folder holds no stage.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const std::string& name : listDir(sandbox_.appParent())) {
      // The dash right after "prepare" matters: a published folder has ".prepared-" in its name
      // and so is not counted as a stage.
      if (name.find(".app.prepare-") != std::string::npos) out.push_back(name);
    }
    return out;
  }

  Served served_;
  UpdateSandbox sandbox_;
};

TEST_F(PrepareRun, FullDownloadPublishesTheBundleItsRecipeAndTheRecord) {
  const PackedBuild build = sandbox_.build("new1", "2.0");
  const std::string installed_before = treeDigest(sandbox_.app());
  const std::string request = sandbox_.writeRequest(requestFor(build, "new1"));

  const ProcessResult r = sandbox_.prepare(request);
  ASSERT_EQ(errorOf(r), "ok") << r.err;
  // A successful run says nothing on stderr beyond the notice about the patch.
  EXPECT_EQ(lines(r.err), std::vector<std::string>{kDeltaLine});
  EXPECT_EQ(served_.targets(), (std::vector<std::string>{served_.patchTarget(), served_.target("new1")}));

  // The prepared bundle is what GNU tar extracts from the same archive.
  const std::string extracted = sandbox_.box().work() + "/by-tar";
  makeDirs(extracted);
  // The -p keeps the archive's modes from being cut by the umask of the test, which would make the
  // two digests differ for no fault of the program.
  sh("tar -xpf " + shellQuote(build.tar) + " -C " + shellQuote(extracted));
  EXPECT_EQ(listDir(sandbox_.preparedPath("new1")), std::vector<std::string>{"Demo.app"});
  EXPECT_EQ(treeDigest(preparedTree("new1")), treeDigest(extracted + "/Demo.app"));
  // This is the folder around Demo.app and not part of the archive; it is private to its owner
  // whatever modes the bundle inside has.
  EXPECT_EQ(modeOf(sandbox_.preparedPath("new1")), 0700u);
  EXPECT_TRUE(stages().empty());
  EXPECT_EQ(treeDigest(sandbox_.app()), installed_before);

  // Its recipe rebuilds the archive byte for byte.
  const std::string recipe = sandbox_.selfExtraction() + "/new1.recipe.json";
  const ProcessResult rebuilt =
      run({benchTool("archive_tool"), "rebuild", recipe, preparedTree("new1"), sandbox_.box().work() + "/rebuilt.tar"});
  ASSERT_EQ(rebuilt.exit_code, 0) << rebuilt.err;
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both archives in full on a mismatch.
  EXPECT_TRUE(readFile(sandbox_.box().work() + "/rebuilt.tar") == readFile(build.tar));

  const std::string record_path = sandbox_.selfExtraction() + "/" + kRecordName;
  // The record is compared as exact text, so the order of its keys, the absence of spaces and the
  // digest of the recipe's bytes are all fixed here. Adding or moving a field in the program means
  // changing this string, and the edits of the later tests search for pieces of the same text.
  const std::string expected_record =
      "{\"schema_version\":2,\"identifier\":\"com.example.demo\",\"channel\":\"stable\",\"platform\":\"macos\","
      "\"arch\":\"x64\",\"version\":\"2.0\",\"hash\":\"new1\",\"staging_path\":" +
      jsonQuote(sandbox_.preparedPath("new1")) + ",\"recipe_path\":" + jsonQuote(recipe) + ",\"recipe_sha256\":\"" +
      platform::sha256Hex(readFile(recipe)) + "\",\"artifact_file\":\"stable-macos-x64-new1.tar.zst\"}";
  EXPECT_EQ(readFile(record_path), expected_record);
  EXPECT_EQ(modeOf(recipe), 0600u);
  EXPECT_EQ(modeOf(record_path), 0600u);
  EXPECT_EQ(modeOf(sandbox_.root() + "/.plumtessel-prepare.lock"), 0600u);
  // abc123 is the installed build, whose recipe stays beside the new one. An exact listing also
  // shows that no temporary file is left.
  EXPECT_EQ(listDir(sandbox_.selfExtraction()),
            (std::vector<std::string>{kRecordName, "abc123.recipe.json", "new1.recipe.json"}));

  // A second run finds the prepared bundle, verifies it and downloads nothing.
  const ProcessResult again = sandbox_.prepare(request);
  ASSERT_EQ(errorOf(again), "ok") << again.err;
  // Not even the patch notice appears, and the count of requests stays at two: the existing bundle
  // is found before any delivery is tried.
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(served_.targets().size(), 2u);
  EXPECT_EQ(readFile(record_path), expected_record);
  EXPECT_EQ(treeDigest(preparedTree("new1")), treeDigest(extracted + "/Demo.app"));
}

// A default ACL on the application's folder takes the place of the umask
// when a file is created; the prepared bundle still has every recorded mode.
TEST_F(PrepareRun, ADefaultAclChangesNoRecordedMode) {
  ASSERT_EQ(run({"/usr/bin/setfacl", "--version"}).exit_code, 0) << "setfacl is needed (scripts/install-deps.sh)";
  const PackedBuild build = sandbox_.build("new1", "2.0");
  // With these entries a file created with mode 0644 gets 0640, since the entry for others grants
  // nothing. The digest below can match only if the recorded mode is set again after the file is
  // created.
  sh("setfacl -d -m u::rwx,g::r-x,o::--- " + shellQuote(sandbox_.appParent()));
  const ProcessResult r = sandbox_.prepare(sandbox_.writeRequest(requestFor(build, "new1")));
  ASSERT_EQ(errorOf(r), "ok") << r.err;
  EXPECT_EQ(treeDigest(preparedTree("new1")), treeDigest(build.tree));
}

TEST_F(PrepareRun, SeveralFramesAndAnExpectedSizeAndDigest) {
  const PackedBuild build = sandbox_.build("new1", "2.0");
  const std::string framed = sandbox_.box().work() + "/framed.tar.zst";
  // Cuts the tar every 100,000 bytes and compresses each piece as its own frame. The cuts ignore
  // tar's blocks of 512 bytes: the first falls 160 bytes into block 195, counted from zero (195 *
  // 512 = 99,840). The decoder must go on from frame to frame while the tar reader carries a
  // partial block across. The glob expands in sorted order, which puts the pieces back in
  // sequence.
  sh("cd " + shellQuote(sandbox_.box().work()) + " && split -b 100000 " + shellQuote(build.tar) +
     " part. && for p in part.*; do zstd -q -c $p; done > " + shellQuote(framed) + " && rm part.*");
  served_.put("frames", framed);
  JsonObject q = sandbox_.request(build).set("artifact_file", jsonQuote(artifactOf("frames")));
  // Both values describe the uncompressed tar over all frames together, not the served file.
  q.set("tar_size", std::to_string(readFile(build.tar).size()))
      .set("tar_sha256", jsonQuote(platform::sha256Hex(readFile(build.tar))));
  const ProcessResult r = sandbox_.prepare(sandbox_.writeRequest(q));
  ASSERT_EQ(errorOf(r), "ok") << r.err;
  EXPECT_EQ(treeDigest(preparedTree("new1")), treeDigest(build.tree));
}

TEST_F(PrepareRun, LockHeldByAnotherProcess) {
  const PackedBuild build = sandbox_.build("new1", "2.0");
  const std::string request = sandbox_.writeRequest(requestFor(build, "new1"));
  const std::string lock = sandbox_.root() + "/.plumtessel-prepare.lock";
  writeFile(lock, "");
  const std::string held = sandbox_.box().work() + "/held";
  // flock runs this only once it has the lock, so the marker file proves that the lock is held.
  // The sleep keeps it held during the run and ends by itself after 30 seconds should the test
  // stop early.
  const std::string script = "touch " + shellQuote(held) + "; exec sleep 30";
  const char* argv[] = {"/usr/bin/flock", lock.c_str(), "/bin/sh", "-c", script.c_str(), nullptr};
  // In a process group of its own: flock's child holds the lock too.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's own pid its group id, which is what lets the later kill with a
  // negative pid reach flock and the command it started. Killing flock alone would leave the sleep
  // holding the inherited lock.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], nullptr, &attr, const_cast<char**>(argv), environ);
  posix_spawnattr_destroy(&attr);
  ASSERT_EQ(spawned, 0);
  // Waits at most 500 times 10 ms, about five seconds, for the marker. Starting the preparation
  // earlier could let it win the lock and succeed.
  for (int i = 0; i < 500 && !exists(held); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(exists(held));

  // Taken while the lock is held, so the comparison after the run shows only what the refused
  // preparation did.
  const std::vector<std::string> self_extraction = listDir(sandbox_.selfExtraction());
  const std::vector<std::string> parent = listDir(sandbox_.appParent());
  const ProcessResult r = sandbox_.prepare(request);
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(errorOf(r), "UpdatePreparationBusy");
  EXPECT_EQ(listDir(sandbox_.selfExtraction()), self_extraction);
  EXPECT_EQ(listDir(sandbox_.appParent()), parent);
  EXPECT_TRUE(served_.targets().empty());

  // Once the holder is gone the same request goes through.
  EXPECT_EQ(errorOf(sandbox_.prepare(request)), "ok");
}

TEST_F(PrepareRun, LockThatIsNoRegularFile) {
  const PackedBuild build = sandbox_.build("new1", "2.0");
  const std::string request = sandbox_.writeRequest(requestFor(build, "new1"));
  const std::string lock = sandbox_.root() + "/.plumtessel-prepare.lock";
  struct Case {
    const char* name;
    std::string make;
    const char* expect;
  };
  // A link is refused even when it leads to a regular file, so the program never locks a file
  // elsewhere. The pipe also covers a hang: opening one can block until the other end is opened,
  // and the run must return with an error instead.
  const Case cases[] = {
      {"symbolic link", "ln -s elsewhere " + shellQuote(lock), "SymLinkLoop"},
      {"symbolic link to a file",
       "touch " + shellQuote(lock + ".real") + " && ln -s " + shellQuote(lock + ".real") + " " + shellQuote(lock),
       "SymLinkLoop"},
      {"named pipe", "mkfifo " + shellQuote(lock), "InvalidUpdateLock"},
      {"directory", "mkdir " + shellQuote(lock), "IsDir"},
  };
  for (const Case& c : cases) {
    // The earlier case's object has to go first, along with the link's target, because ln, mkfifo
    // and mkdir do not replace an existing name.
    sh("rm -rf " + shellQuote(lock) + " " + shellQuote(lock + ".real") + " && " + c.make);
    EXPECT_EQ(errorOf(sandbox_.prepare(request)), c.expect) << c.name;
    EXPECT_TRUE(stages().empty()) << c.name;
  }
  // Checked once for all cases: the lock is settled before the first request goes out.
  EXPECT_TRUE(served_.targets().empty());
}

TEST_F(PrepareRun, InterruptedStages) {
  const PackedBuild build = sandbox_.build("new1", "2.0");
  const std::string request = sandbox_.writeRequest(requestFor(build, "new1"));
  const std::string parent = sandbox_.appParent() + "/";
  const std::string stage = "Demo Installer.app.prepare-";
  // A stage left behind is recognised by the installer's own name, ".app.prepare-" and 32
  // lowercase hexadecimal digits.
  const std::string removed_a = stage + "00000000000000000000000000000000";
  const std::string removed_b = stage + kTx;  // this very transaction's, left by an earlier run
  // Each name misses the pattern in one way: a capital digit, 31 digits instead of 32, a suffix
  // that is no id, and another application's name. Looser matching would delete folders that are
  // not this installer's.
  const std::vector<std::string> kept = {stage + "0000000000000000000000000000000A",
                                         stage + "0000000000000000000000000000000", "Demo Installer.app.prepare-x",
                                         "Other.app.prepare-00000000000000000000000000000000"};
  for (const std::string& name : {removed_a, removed_b}) {
    makeDirs(parent + name + "/Demo.app/locked");
    // The file goes in before its folder is made 0500. An ordinary user cannot unlink an entry
    // from a folder without write permission, so clearing this stage requires changing the
    // folder's mode first.
    writeFile(parent + name + "/Demo.app/locked/f", "x");
    ::chmod((parent + name + "/Demo.app/locked").c_str(), 0500);
  }
  for (const std::string& name : kept) makeDirs(parent + name);

  // A matching name that is no directory stops the run before anything is
  // removed.
  const std::string file = stage + "11111111111111111111111111111111";
  // Has the full 32 digits, so it matches by name and differs from a stage only in its type.
  writeFile(parent + file, "not a stage");
  EXPECT_EQ(errorOf(sandbox_.prepare(request)), "InvalidInterruptedUpdateStage");
  EXPECT_TRUE(exists(parent + removed_a));
  EXPECT_TRUE(exists(parent + removed_b));
  EXPECT_TRUE(served_.targets().empty());

  ::unlink((parent + file).c_str());
  ASSERT_EQ(errorOf(sandbox_.prepare(request)), "ok");
  EXPECT_FALSE(exists(parent + removed_a));
  EXPECT_FALSE(exists(parent + removed_b));
  for (const std::string& name : kept) EXPECT_TRUE(exists(parent + name)) << name;
  EXPECT_EQ(treeDigest(preparedTree("new1")), treeDigest(build.tree));
}

// Every failure of the download or of what it delivers leaves the installed
// application, no stage, no record and no recipe of the new build.
TEST_F(PrepareRun, DownloadFailures) {
  const PackedBuild build = sandbox_.build("new1", "2.0");
  const std::string work = sandbox_.box().work() + "/";
  const std::string tar = build.tar;
  const std::string tar_size = std::to_string(readFile(tar).size());
  const std::string tar_sha = jsonQuote(platform::sha256Hex(readFile(tar)));
  // Derives each damaged artifact from the sound one. The dd calls need conv=notrunc, or the file
  // would end right after the patched bytes. Offset 148 is the checksum field of a tar header. For
  // the 16 MiB window (2 to the power 24) the tar comes through standard input, so that zstd does
  // not know its size and cannot shrink the window to fit it.
  sh("cd " + shellQuote(work) + " && T=" + shellQuote(tar) + " && Z=" + shellQuote(build.zst) +
     // one zero block more than the request's tar_size
     " && cat $T > longer.tar && head -c 512 /dev/zero >> longer.tar && zstd -q longer.tar -o longer.zst"
     // the compressed file cut short but served whole
     " && head -c $(( $(stat -c %s $Z) / 2 )) $Z > half.zst"
     // the content checksum at the end of the frame damaged
     " && cp $Z check.zst && printf 'XXXX' | dd of=check.zst bs=1 seek=$(( $(stat -c %s $Z) - 4 )) conv=notrunc "
     "status=none"
     // no Zstandard frame at all
     " && cp $Z magic.zst && printf 'PK' | dd of=magic.zst bs=1 conv=notrunc status=none"
     // a frame whose window needs 16 MiB
     " && zstd -q -c --zstd=wlog=24 < $T > window.zst"
     // the archive's first header checksum damaged inside a sound frame
     " && cp $T tarsum.tar && printf '0000000' | dd of=tarsum.tar bs=1 seek=148 conv=notrunc status=none"
     " && zstd -q tarsum.tar -o tarsum.zst"
     // that damaged header alone in a small first frame, then a frame whose
     // checksum is wrong: the header comes first in the stream
     " && head -c 1024 tarsum.tar | zstd -q -c > early.zst && head -c 2048 $T | zstd -q -c > late.zst"
     " && printf 'XXXX' | dd of=late.zst bs=1 seek=$(( $(stat -c %s late.zst) - 4 )) conv=notrunc status=none"
     " && cat late.zst >> early.zst");
  // A sound archive of a different build and version. It passes the decoder and the tar reader, so
  // its refusal has to come from the identity of what was unpacked.
  const PackedBuild other = sandbox_.build("other", "2.1");

  struct Case {
    const char* name;
    std::string variant;
    std::string file;  // served; empty: nothing (404)
    std::function<void(JsonObject&)> mutate;
    const char* expect;
  };
  auto sized = [&](std::string size, std::string sha) {
    // Captures by value because the returned function outlives the two parameters; references
    // would dangle by the time the loop calls it.
    return [=](JsonObject& q) { q.set("tar_size", size).set("tar_sha256", sha); };
  };
  // The sizes differ by exactly one block of 512 bytes either way, which keeps the tar aligned so
  // that the length alone is wrong. In the "early" case both a tar header and a later frame are
  // damaged, and the expected name shows that the fault which comes first in the stream is
  // reported.
  const Case cases[] = {
      {"another digest", "sha", build.zst, sized(tar_size, jsonQuote(std::string(64, '0'))), "ArchiveHashMismatch"},
      {"one block longer than tar_size", "longer", work + "longer.zst", sized(tar_size, tar_sha), "InvalidTarTrailer"},
      {"shorter than tar_size", "shorter", build.zst, sized(std::to_string(std::stoull(tar_size) + 512), tar_sha),
       "TruncatedTar"},
      {"not found", "absent", "", nullptr, "UpdateArtifactNotFound"},
      {"connection reset early", "cut", build.zst, nullptr, "ReadFailed"},
      // A clean close before the declared length ends the body; the decoder
      // is the first to notice.
      {"connection closed early", "closed", build.zst, nullptr, "ZstdTruncatedFrame"},
      {"archive cut short", "half", work + "half.zst", nullptr, "ZstdTruncatedFrame"},
      {"damaged content checksum", "check", work + "check.zst", nullptr, "ZstdChecksumMismatch"},
      {"no Zstandard frame", "magic", work + "magic.zst", nullptr, "ZstdUnknownFrame"},
      {"uncompressed tar", "plain", tar, nullptr, "ZstdUnknownFrame"},
      {"window above 8 MiB", "window", work + "window.zst", nullptr, "ZstdWindowTooLarge"},
      {"damaged tar header", "tarsum", work + "tarsum.zst", nullptr, "InvalidTarChecksum"},
      {"damaged tar header before a damaged frame", "early", work + "early.zst", nullptr, "InvalidTarChecksum"},
      {"another build", "other", other.zst, nullptr, "InvalidUpdateIdentity"},
  };
  // Both snapshots are taken once and hold for the whole table: the cases share one sandbox, so
  // something left by one failure would also show in the cases after it.
  const std::string installed = treeDigest(sandbox_.app());
  const std::vector<std::string> store = listDir(sandbox_.selfExtraction());
  for (const Case& c : cases) {
    // "absent" has neither a file nor a route, which is how the not found case arises.
    if (!c.file.empty()) served_.put(c.variant, c.file);
    JsonObject q = sandbox_.request(build).set("artifact_file", jsonQuote(artifactOf(c.variant)));
    if (c.mutate) c.mutate(q);
    const ProcessResult r = sandbox_.prepare(sandbox_.writeRequest(q));
    EXPECT_EQ(errorOf(r), c.expect) << c.name << "\n" << r.err;
    // The notice comes first in every case, so the failure under test belongs to the full download
    // and not to the request for the patch.
    EXPECT_EQ(lines(r.err).front(), kDeltaLine) << c.name;
    EXPECT_TRUE(stages().empty()) << c.name;
    EXPECT_FALSE(exists(sandbox_.preparedPath("new1"))) << c.name;
    EXPECT_EQ(listDir(sandbox_.selfExtraction()), store) << c.name;
    EXPECT_EQ(treeDigest(sandbox_.app()), installed) << c.name;
  }
}

// An artifact whose first header is damaged, from a server that stops after
// 70,000 bytes of a longer body and then sends nothing more, or resets the
// connection. The first failure in the stream is the one reported, the run
// ends without waiting for the server, and the next preparation finds the
// lock free.
TEST_F(PrepareRun, ADamagedArchiveEndsTheDownloadWhateverTheServerDoesNext) {
  const PackedBuild build = sandbox_.build("new1", "2.0");
  const std::string damaged = sandbox_.box().work() + "/damaged.zst";
  // The first frame holds the damaged header followed by 128 KiB of zeros, which compress to very
  // little. The second holds 1 MiB of random bytes, which do not compress. The limit of 70,000
  // bytes therefore falls inside the second frame, after the damaged header has arrived whole.
  sh("cd " + shellQuote(sandbox_.box().work()) + " && head -c 1024 " + shellQuote(build.tar) + " > head.tar" +
     " && printf '0000000' | dd of=head.tar bs=1 seek=148 conv=notrunc status=none" +
     " && head -c 131072 /dev/zero >> head.tar && zstd -q -c head.tar > " + shellQuote(damaged) +
     " && head -c 1048576 /dev/urandom | zstd -q -c >> " + shellQuote(damaged));
  for (const char* variant : {"stalls", "resets"}) {
    SCOPED_TRACE(variant);
    served_.put(variant, damaged);
    JsonObject q = sandbox_.request(build).set("artifact_file", jsonQuote(artifactOf(variant)));
    // With "stalls" the connection stays open and silent, so a run that tried to read the body to
    // its end would not return here.
    const ProcessResult r = sandbox_.prepare(sandbox_.writeRequest(q));
    EXPECT_EQ(errorOf(r), "InvalidTarChecksum") << r.err;
    EXPECT_TRUE(stages().empty());
    EXPECT_FALSE(exists(sandbox_.preparedPath("new1")));
  }
  // Uses the same sandbox, so anything the two failed runs left in the way would show up now.
  const ProcessResult next = sandbox_.prepare(sandbox_.writeRequest(requestFor(build, "new1")));
  ASSERT_EQ(errorOf(next), "ok") << next.err;
  EXPECT_EQ(treeDigest(preparedTree("new1")), treeDigest(build.tree));
}

// ---------------------------------------------------------------- earlier results

// An installation with a published result for build old1, and the request
// for new1 that will find it.
struct OldResult {
  // Runs a real preparation instead of writing the files by hand, so the record, recipe and bundle
  // are the program's own. It throws on failure because the ASSERT macros return from the
  // function, which a constructor does not allow.
  explicit OldResult(const Served& served) : sandbox(AppBundleDescription{}, served.baseUrl()) {
    old_build = sandbox.build("old1", "1.5");
    served.put("old1", old_build.zst);
    const std::string old_request = sandbox.writeRequest(
        sandbox.request(old_build, kTx2).set("artifact_file", jsonQuote(artifactOf("old1"))), kTx2);
    const ProcessResult r = sandbox.prepare(old_request);
    if (r.exit_code != 0) throw std::runtime_error("preparing old1 failed: " + r.err);
    new_build = sandbox.build("new1", "2.0");
    served.put("new1", new_build.zst);
    request = sandbox.writeRequest(sandbox.request(new_build).set("artifact_file", jsonQuote(artifactOf("new1"))));
  }
  std::string record() const { return sandbox.selfExtraction() + "/" + kRecordName; }
  std::string oldRecipe() const { return sandbox.selfExtraction() + "/old1.recipe.json"; }
  // Replaces `from` by `to` in the record.
  void editRecord(const std::string& from, const std::string& to) const {
    std::string text = readFile(record());
    const auto at = text.find(from);
    // Without this check a case whose text no longer occurs would run on an untouched record and
    // test nothing.
    if (at == std::string::npos) throw std::runtime_error("not in the record: " + from);
    // Replaces only the first occurrence, and the new text may have another length: putting an X
    // after the opening quote of recipe_sha256 makes the digest 65 characters. Mode 0600 is the
    // one a published record has.
    writeFile(record(), text.replace(at, from.size(), to), 0600);
  }

  UpdateSandbox sandbox;
  PackedBuild old_build;
  PackedBuild new_build;
  std::string request;
};

TEST(EarlierResult, DecisionTable) {
  struct Case {
    const char* name;
    std::function<void(const OldResult&)> arrange;
    const char* expect;
    // Read only for cases that expect "ok"; a refusal is checked by comparing the whole folders.
    bool old_result_kept;  // with success: the stale bundle and its recipe are still there
  };
  // The rows fall into three groups. A record that is absent, unreadable as schema 2, or names the
  // installed or the requested build does not stop the run, and the old1 files stay. A record of
  // another build whose fields, recipe or bundle do not agree is refused. Only a stale record that
  // passes every check lets the old bundle and recipe be deleted.
  const Case cases[] = {
      {"stale and valid", nullptr, "ok", false},
      {"no record", [](const OldResult& t) { ::unlink(t.record().c_str()); }, "ok", true},
      {"current: the installed build",
       [](const OldResult& t) { t.editRecord("\"hash\":\"old1\"", "\"hash\":\"abc123\""); }, "ok", true},
      {"current: the requested build",
       [](const OldResult& t) { t.editRecord("\"hash\":\"old1\"", "\"hash\":\"new1\""); }, "ok", true},
      {"not a record", [](const OldResult& t) { writeFile(t.record(), "{\"schema_version\":2"); }, "ok", true},
      {"unknown key", [](const OldResult& t) { t.editRecord("{", "{\"retained_tar_path\":\"x\","); }, "ok", true},
      {"schema 1", [](const OldResult& t) { t.editRecord("\"schema_version\":2", "\"schema_version\":1"); }, "ok",
       true},
      {"hash in capitals", [](const OldResult& t) { t.editRecord("\"hash\":\"old1\"", "\"hash\":\"OLD1\""); }, "ok",
       true},
      {"another platform", [](const OldResult& t) { t.editRecord("\"macos\"", "\"linux\""); }, "InvalidPreparedUpdate",
       true},
      {"another application", [](const OldResult& t) { t.editRecord("\"com.example.demo\"", "\"com.example.other\""); },
       "InvalidPreparedUpdate", true},
      {"staging path elsewhere", [](const OldResult& t) { t.editRecord(".prepared-old1", ".prepared-old2"); },
       "InvalidPreparedUpdate", true},
      {"recipe path elsewhere", [](const OldResult& t) { t.editRecord("old1.recipe.json", "old2.recipe.json"); },
       "InvalidPreparedUpdate", true},
      {"recipe digest malformed",
       [](const OldResult& t) { t.editRecord("\"recipe_sha256\":\"", "\"recipe_sha256\":\"X"); },
       "InvalidPreparedUpdate", true},
      {"recipe digest of other bytes",
       [](const OldResult& t) { t.editRecord(platform::sha256Hex(readFile(t.oldRecipe())), std::string(64, '0')); },
       "PreparedRecipeHashMismatch", true},
      {"recipe missing", [](const OldResult& t) { ::unlink(t.oldRecipe().c_str()); }, "FileNotFound", true},
      {"stale bundle missing", [](const OldResult& t) { removeTree(t.sandbox.preparedPath("old1")); }, "FileNotFound",
       true},
      {"stale bundle changed",
       [](const OldResult& t) {
         // The expected error is the one for the digest and not for the size, so this text has to
         // keep the length of the file it replaces.
         writeFile(t.sandbox.preparedPath("old1") + "/Demo.app/Contents/Resources/caf\xc3\xa9.txt", "unicode namX 1.5");
       },
       "FileHashMismatch", true},
      {"stale bundle with one more file",
       [](const OldResult& t) { writeFile(t.sandbox.preparedPath("old1") + "/Demo.app/extra", ""); },
       "UnexpectedStagedPath", true},
      {"record is a symbolic link",
       [](const OldResult& t) {
         // The link leads to the unchanged, valid record; it is refused for being a link and not
         // for its content.
         sh("mv " + shellQuote(t.record()) + " " + shellQuote(t.record() + ".real") + " && ln -s " +
            shellQuote(t.record() + ".real") + " " + shellQuote(t.record()));
       },
       "SymLinkLoop", true},
      {"record is a directory",
       [](const OldResult& t) { sh("rm " + shellQuote(t.record()) + " && mkdir " + shellQuote(t.record())); },
       "NotRegularFile", true},
  };
  // One server is enough for all cases: each OldResult puts both artifacts again, and no case here
  // looks at the request log.
  const Served served;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh installation with the old1 result.
    const OldResult t(served);
    if (c.arrange) c.arrange(t);
    // Taken after the arranging, so the damage a case makes on purpose counts as the state to be
    // kept.
    const std::string before = treeDigest(t.sandbox.appParent()) + "\n" + treeDigest(t.sandbox.selfExtraction());
    const ProcessResult r = t.sandbox.prepare(t.request);
    EXPECT_EQ(errorOf(r), c.expect) << r.err;
    if (std::string(c.expect) == "ok") {
      EXPECT_EQ(treeDigest(t.sandbox.preparedPath("new1") + "/Demo.app"), treeDigest(t.new_build.tree));
      // Whatever the earlier record said, success ends with a record for the new build.
      EXPECT_NE(readFile(t.record()).find("\"hash\":\"new1\""), std::string::npos);
      EXPECT_EQ(exists(t.sandbox.preparedPath("old1")), c.old_result_kept);
      EXPECT_EQ(exists(t.oldRecipe()), c.old_result_kept);
    } else {
      // A refusal deletes nothing and adds nothing but the lock.
      const std::string after = treeDigest(t.sandbox.appParent()) + "\n" + treeDigest(t.sandbox.selfExtraction());
      EXPECT_EQ(after, before);
    }
  }
}

// A prepared bundle of the requested build already there: verified again and
// published without a download, or refused with nothing deleted.
TEST_F(PrepareRun, ExistingPreparedBundle) {
  const PackedBuild build = sandbox_.build("new1", "2.0");
  const JsonObject original = requestFor(build, "new1");
  const std::string request = sandbox_.writeRequest(original);
  ASSERT_EQ(errorOf(sandbox_.prepare(request)), "ok");
  const std::string record = sandbox_.selfExtraction() + "/" + kRecordName;
  const std::string recipe = sandbox_.selfExtraction() + "/new1.recipe.json";
  const std::string prepared = sandbox_.preparedPath("new1");
  const std::string published = readFile(record);
  const std::string saved = sandbox_.box().work() + "/saved";
  // Kept outside the application's folder as the master copy for every case. The -a keeps modes
  // and links, without which the restored bundle would no longer agree with its recipe.
  sh("cp -a " + shellQuote(prepared) + " " + shellQuote(saved) + " && cp -a " + shellQuote(recipe) + " " +
     shellQuote(saved + ".recipe"));
  // Starts from the published text each time and not from the file, so edits never add up. If the
  // text to replace is missing, replace throws std::out_of_range and the test fails.
  auto edit = [&](std::string from, std::string to) {
    std::string text = published;
    text.replace(text.find(from), from.size(), to);
    writeFile(record, text, 0600);
  };

  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* expect;
  };
  // The same damage can end differently than in DecisionTable. An unknown key there is passed
  // over, as no bundle of new1 exists yet; here, with one in place, it is refused as UnknownField.
  // A missing record, one of schema 1 or one of the installed build is no obstacle: the bundle is
  // checked again and the record written anew.
  const Case cases[] = {
      {"record missing", [&] { ::unlink(record.c_str()); }, "ok"},
      {"record of schema 1", [&] { edit("\"schema_version\":2", "\"schema_version\":1"); }, "ok"},
      {"record of the installed build", [&] { edit("\"hash\":\"new1\"", "\"hash\":\"abc123\""); }, "ok"},
      {"record without schema_version", [&] { edit("\"schema_version\":2,", ""); }, "MissingField"},
      {"record with an unknown key", [&] { edit("{", "{\"x\":1,"); }, "UnknownField"},
      {"recipe digest of other bytes", [&] { edit(platform::sha256Hex(readFile(recipe)), std::string(64, 'f')); },
       "PreparedRecipeHashMismatch"},
      {"recipe digest malformed", [&] { edit("\"recipe_sha256\":\"", "\"recipe_sha256\":\"F"); },
       "InvalidPreparedUpdate"},
      {"recipe missing", [&] { ::unlink(recipe.c_str()); }, "FileNotFound"},
      {"bundle changed", [&] { writeFile(prepared + "/Demo.app/Contents/Resources/empty", "x"); }, "FileSizeMismatch"},
      {"bundle of another version", [&] { sandbox_.writeRequest(JsonObject(original).set("version", "\"2.1\"")); },
       "InvalidUpdateIdentity"},
      {"prepared name is a file", [&] { sh("rm -rf " + shellQuote(prepared) + " && touch " + shellQuote(prepared)); },
       "InvalidOrphanedUpdateStage"},
      {"prepared name is a link",
       [&] { sh("rm -rf " + shellQuote(prepared) + " && ln -s saved " + shellQuote(prepared)); },
       "InvalidOrphanedUpdateStage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rm has to come first: cp -a onto an existing folder would place the copy inside it, as
    // "saved", instead of replacing it.
    sh("rm -rf " + shellQuote(prepared) + " && cp -a " + shellQuote(saved) + " " + shellQuote(prepared) + " && cp -a " +
       shellQuote(saved + ".recipe") + " " + shellQuote(recipe));
    writeFile(record, published, 0600);
    // Resets the request as well, since the case with another version overwrites that file.
    sandbox_.writeRequest(original);
    c.arrange();
    // Read after the arranging, with an empty string for a missing record, so that a refusal can
    // be shown to have neither repaired nor removed it.
    const std::string arranged_record = exists(record) ? readFile(record) : "";
    const ProcessResult r = sandbox_.prepare(request);
    EXPECT_EQ(errorOf(r), c.expect) << r.err;
    // The two requests are those of the first preparation, for the patch and the artifact. The
    // count holds for refusals too, so a bad bundle is not replaced by downloading it again.
    EXPECT_EQ(served_.targets().size(), 2u);  // never downloaded again
    if (std::string(c.expect) == "ok") {
      // The rewritten record equals the first one byte for byte, even where the case had removed
      // or changed it.
      EXPECT_EQ(readFile(record), published);
      EXPECT_EQ(treeDigest(preparedTree("new1")), treeDigest(build.tree));
    } else {
      EXPECT_EQ(exists(record) ? readFile(record) : "", arranged_record);
      EXPECT_TRUE(exists(prepared));
    }
  }
}

}  // namespace
}  // namespace plumtessel::test
