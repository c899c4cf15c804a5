/*
 * Builds three versions of a small application, installs the first and drives updates to the
 * others through the real extractor. The constructor sets up routes, tars, patches and the
 * installation, after which each transaction writes its own files into the install root. The usual
 * path is prepare, then writePlanFromRecord, which reads the record left by that preparation, then
 * apply; retain takes the place of the first two with a tar it copies itself. Each build's recipe,
 * made from its tar, is the yardstick isBuild uses for a bundle on disk.
 */
#include "support/update_life.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <memory_resource>
#include <set>

#include "archive/archive_recipe.h"
#include "install/uninstall_manifest.h"
#include "platform/byte_source.h"
#include "platform/digest.h"
#include "platform/globals.h"
#include "platform/io.h"
#include "support/prepare_fixture.h"
#include "support/update_fixture.h"

namespace plumtessel::test {

namespace {

constexpr const char* kId = "com.example.life";

platform::Io& io() { return platform::posixIo(); }

// Drops the leading letter: "b2" becomes "1.2".
std::string versionOf(const std::string& hash) { return "1." + hash.substr(1); }

// The builds hold no symbolic link and only the modes the umask gives, so
// that an update by a retained tar (whose reader skips links and leaves
// modes to the umask) puts the very same tree in place.
//
// Content that bsdiff turns into small patches: the same pattern with a few
// edits more in each build.
std::string pattern(std::size_t n, int edits) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7) ^ (i >> 9) ^ 3);
  // Each edit overwrites six bytes, 37,000 apart and wrapped to stay inside the string, so `n`
  // must exceed 16. Edits 0, 1 and 2 land at 11, 37011 and 74011. A build with more edits contains
  // all those of a build with fewer.
  for (int i = 0; i < edits; ++i)
    s.replace((static_cast<std::size_t>(i) * 37'000 + 11) % (n - 16), 6, "edit-" + std::to_string(i));
  return s;
}

// The value of `"key":"..."` in compact JSON without escapes.
std::string member(const std::string& json, const std::string& key) {
  // The opening quote is part of the search, so asking for "hash" does not match "base_hash". From
  // `"hash":"b2"` it returns b2; an absent key gives an empty string.
  const std::string open = "\"" + key + "\":\"";
  const auto at = json.find(open);
  if (at == std::string::npos) return {};
  const auto end = json.find('"', at + open.size());
  return json.substr(at + open.size(), end - at - open.size());
}

// Indexes the uncompressed tar as a stream and returns the recipe as JSON, or an empty string when
// the tar cannot be opened or indexed.
std::string recipeOf(const std::string& tar) {
  auto file = io().openFile(platform::Dir::cwd(), tar, {});
  if (!file) return {};
  platform::FileSource source(io(), *file);
  auto owned = archive_recipe::indexStream(std::pmr::get_default_resource(), source, std::nullopt, nullptr);
  return owned ? archive_recipe::toJson(owned->recipe()) : std::string();
}

// Accepts exactly 32 lowercase hexadecimal digits, the form of the kTx constants.
bool isTx(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

UpdateLife::UpdateLife(bool with_patches, std::vector<std::string> extra_env) : extra_env_(std::move(extra_env)) {
  std::vector<FileRoute> routes;
  // Each transaction has its own query string, which lets downloadsOf tell later who asked for
  // what. That makes 4 x 2 = 8 routes for full artifacts, and 8 more with patches.
  for (const char* tx : {kTxA, kTxB, kTxC, kTxD}) {
    const std::string query = std::string("?cache=") + tx;
    for (const char* hash : {"b2", "b3"}) {
      routes.push_back({"/u/stable-macos-x64-" + std::string(hash) + ".tar.zst" + query,
                        assets_ / (std::string(hash) + ".tar.zst")});
    }
    if (with_patches) {
      for (const char* from : {"b1", "b2"}) {
        // A patch is named after the build it starts from: b1.patch leads to b2.
        routes.push_back(
            {"/u/stable-macos-x64-" + std::string(from) + ".patch" + query, assets_ / (std::string(from) + ".patch")});
      }
    }
  }
  // The server must be up before build() runs, because each version.json carries its URL. The
  // routes name files that are written only afterwards.
  server_.emplace(fileRoutes(routes));
  // The builds get 3, 6 and 9 edits, so neighbours differ in a few small places of data.bin and in
  // their version texts.
  for (int i = 1; i <= 3; ++i) build("b" + std::to_string(i), versionOf("b" + std::to_string(i)), i * 3);
  // Patches are made between uncompressed tars, then converted by the script. This happens even
  // without `with_patches`; only the routes above decide whether they are offered.
  for (const auto& [from, to] : {std::pair{"b1", "b2"}, std::pair{"b2", "b3"}}) {
    const std::string raw = assets_ / (std::string(from) + ".bsdiff");
    sh("bsdiff " + shellQuote(tarOf(from)) + " " + shellQuote(tarOf(to)) + " " + shellQuote(raw) + " && " + python3() +
       " " + shellQuote(sourceDir() + "/tests/fixtures/bsdiff_to_zstd.py") + " " + shellQuote(raw) + " " +
       shellQuote(assets_ / (std::string(from) + ".patch")));
  }
  for (const char* hash : {"b2", "b3"}) zstdFile(tarOf(hash), assets_ / (std::string(hash) + ".tar.zst"), "-q -f");

  // Only b1 goes into an installer bundle; b2 and b3 can be had from the server alone.
  AppBundleDescription installed;
  installed.identifier = kId;
  installed.hash = "b1";
  const InstallerBundle b = writeInstallerBundle(app(), metadataJson(installed));
  zstdFile(tarOf("b1"), b.resources + "/b1.tar.zst");
  const ProcessResult r = box_.runInstaller(b, extra_env_);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The installer's run is followed by one launch of the application. Waiting for it here keeps
  // that launch from overlapping with the test's own steps.
  box_.waitForLaunches(1);
  EXPECT_TRUE(isBuild(app(), "b1"));
}

std::string UpdateLife::root() const { return box_.home() + "/Library/Application Support/" + kId + "/stable"; }

// A run may take 60 seconds here instead of the default 120.
RunOptions UpdateLife::options() const { return RunOptions{.env = box_.env(extra_env_), .timeout_seconds = 60}; }

// Writes the bundle to a scratch directory, packs it and deletes the scratch copy; what remains is
// the tar and its recipe. server_ must already hold a value.
void UpdateLife::build(const std::string& hash, const std::string& version, int edits) {
  const std::string src = assets_ / ("src-" + hash);
  const std::string bundle = src + "/Demo.app";
  makeDirs(bundle + "/Contents/MacOS");
  makeDirs(bundle + "/Contents/Resources");
  // The launcher appends its version to the log only if the variable is set, and its final `exit
  // 0` makes it succeed either way.
  writeFile(bundle + "/Contents/MacOS/launcher",
            std::string("#!/bin/sh\n[ -n \"$") + kLaunchLogVar + "\" ] && echo launched " + version + " >> \"$" +
                kLaunchLogVar + "\"\nexit 0\n",
            0755);
  writeFile(bundle + "/Contents/Resources/uninstall", "#!/bin/sh\n# manager of " + version + "\nexit 0\n", 0755);
  writeFile(bundle + "/Contents/Resources/version.json",
            "{\"identifier\":\"" + std::string(kId) +
                "\",\"name\":\"Demo\",\"displayName\":\"Demo\",\"channel\":\"stable\",\"version\":\"" + version +
                "\",\"hash\":\"" + hash + "\",\"baseUrl\":\"" + server_->url("/u") + "\"}");
  writeFile(bundle + "/Contents/Resources/data.bin", pattern(200'000, edits));
  // The file name differs between builds, so an update has to remove one file and add another, not
  // just change contents.
  writeFile(bundle + "/Contents/Resources/build-" + hash + ".txt", "build " + hash + "\n");
  makeDirs(bundle + "/Contents/Frameworks/Lib.framework");
  writeFile(bundle + "/Contents/Frameworks/Lib.framework/lib", "library " + version);
  // Fixed order, time and ownership keep these out of the tar's bytes, so that the tars of two
  // builds differ by their content and patches stay small.
  sh("tar --sort=name --mtime=@1700000000 --owner=0 --group=0 --numeric-owner -cf " + shellQuote(tarOf(hash)) + " -C " +
     shellQuote(src) + " Demo.app");
  removeTree(src);
  writeFile(assets_ / (hash + ".recipe.json"), recipeOf(tarOf(hash)));
}

std::vector<std::string> UpdateLife::prepareArgv(const std::string& tx) const {
  return {extractorPath(), "--prepare-update", requestPath(tx), "--quiet"};
}

std::vector<std::string> UpdateLife::applyArgv(const std::string& tx) const {
  return {helperPath(tx), "--apply-update", planPath(tx), "--quiet"};
}

// base_hash is read from the bundle now at the application's path, so call this after any earlier
// update has been applied. The checksum and size describe the uncompressed tar, although
// artifact_file names the .zst.
void UpdateLife::writeRequest(const std::string& hash, const std::string& tx) const {
  const std::string installed = member(readFile(app() + "/Contents/Resources/version.json"), "hash");
  const std::string tar = readFile(tarOf(hash));
  writeFile(requestPath(tx), "{\"schema_version\":1,\"transaction_id\":\"" + tx + "\",\"identifier\":\"" + kId +
                                 "\",\"channel\":\"stable\",\"version\":\"" + versionOf(hash) + "\",\"hash\":\"" +
                                 hash + "\",\"base_hash\":\"" + installed +
                                 "\",\"platform\":\"macos\",\"arch\":\"x64\",\"base_url\":\"" + server_->url("/u") +
                                 "\",\"artifact_file\":\"stable-macos-x64-" + hash + ".tar.zst\",\"tar_sha256\":\"" +
                                 platform::sha256Hex(tar) + "\",\"tar_size\":" + std::to_string(tar.size()) +
                                 ",\"channel_root\":" + jsonQuote(root()) + ",\"app_bundle_path\":" + jsonQuote(app()) +
                                 "}");
}

namespace {

// Returns the fields both plan schemas share and leaves the object open: the caller must add its
// own fields and the closing brace.
std::string planHead(const std::string& tx, const std::string& hash, const std::string& root, const std::string& app,
                     int schema, std::uint32_t parent) {
  return "{\"transaction_id\":\"" + tx + "\",\"identifier\":\"" + kId +
         "\",\"channel\":\"stable\",\"platform\":\"macos\",\"arch\":\"x64\",\"version\":\"" + versionOf(hash) +
         "\",\"hash\":\"" + hash + "\",\"channel_root\":" + jsonQuote(root) + ",\"app_bundle_path\":" + jsonQuote(app) +
         ",\"result_path\":" + jsonQuote(root + "/.plumtessel-update-" + tx + ".result.json") +
         ",\"schema_version\":" + std::to_string(schema) + ",\"parent_pid\":" + std::to_string(parent);
}

}  // namespace

// Needs a finished preparation, since readFile throws when the record is missing. Hash, staging
// path and recipe are taken from the record, not from the test, so the plan follows what was
// really prepared. Without `parent_pid` the plan names a process that has ended.
void UpdateLife::writePlanFromRecord(const std::string& tx, std::optional<std::uint32_t> parent_pid) const {
  const std::string record = readFile(selfExtraction() + "/.plumtessel-prepared-update.json");
  const std::string hash = member(record, "hash");
  writeFile(planPath(tx), planHead(tx, hash, root(), app(), 2, parent_pid.value_or(gone_)) +
                              ",\"staging_path\":" + jsonQuote(member(record, "staging_path")) +
                              ",\"recipe_path\":" + jsonQuote(member(record, "recipe_path")) + ",\"recipe_sha256\":\"" +
                              member(record, "recipe_sha256") + "\"}");
  // The helper is a byte copy of the extractor under the transaction's name and needs the
  // executable mode, because applyArgv runs it directly.
  writeFile(helperPath(tx), readFile(extractorPath()), 0755);
}

void UpdateLife::retain(const std::string& hash, const std::string& tx) const {
  const std::string tar = selfExtraction() + "/" + hash + ".tar";
  // The tar is copied into self-extraction, so no download or preparation is needed before apply.
  writeFile(tar, readFile(tarOf(hash)));
  writeFile(planPath(tx),
            planHead(tx, hash, root(), app(), 1, gone_) + ",\"retained_tar_path\":" + jsonQuote(tar) + "}");
  writeFile(helperPath(tx), readFile(extractorPath()), 0755);
}

std::optional<std::string> UpdateLife::start() const {
  RunOptions o = options();
  const ProcessResult r = run({app() + "/Contents/MacOS/launcher"}, o);
  if (r.exit_code != 0) return std::nullopt;
  const std::string hash = member(readFile(app() + "/Contents/Resources/version.json"), "hash");
  // A launcher that runs is not enough: the bundle must also match the recipe of the build it
  // claims to be, or the result is nullopt.
  if (hash.empty() || !isBuild(app(), hash)) return std::nullopt;
  return hash;
}

ProcessResult UpdateLife::prepare(const std::string& hash, const std::string& tx) const {
  writeRequest(hash, tx);
  return run(prepareArgv(tx), options());
}

ProcessResult UpdateLife::apply(const std::string& tx) const {
  RunOptions o = options();
  // The helper runs with the install root as its working directory, unlike prepare, which keeps
  // the test's own.
  o.cwd = root();
  return run(applyArgv(tx), o);
}

std::vector<std::string> UpdateLife::downloadsOf(const std::string& tx) const {
  std::vector<std::string> out;
  for (const std::string& target : server_->targets()) {
    // Compares the end of the target with the query the routes were given. Repeated requests stay
    // in the list, so a test can count them.
    if (target.ends_with("?cache=" + tx)) out.push_back(target);
  }
  return out;
}

bool UpdateLife::isBuild(const std::string& path, const std::string& hash) const {
  return UpdateFixture::isBuild(path, assets_ / (hash + ".recipe.json"));
}

// Checks the bundle, the uninstall manifest and then each directory an update writes to. All are
// EXPECTs, so one call reports every leftover together.
void UpdateLife::expectUpdatedTo(const std::string& hash) const {
  EXPECT_TRUE(isBuild(app(), hash)) << "build " << hash << " is not whole at " << app();
  // The manifest loader is handed no Io, so the global one is set before the call; it stays set
  // afterwards.
  main::g_io = &io();
  auto manifest = main::loadAndValidateMacosManifest(root() + "/.plumtessel-uninstall.json", root());
  EXPECT_TRUE(manifest && manifest->app_bundle_path == realPathOf(app()) && manifest->version == versionOf(hash))
      << "not integrated as " << hash;
  // An exact match: a remaining Demo.app.prepared-b2 or a backup beside the application fails
  // here.
  EXPECT_EQ(listDir(appParent()), std::vector<std::string>{"Demo.app"});
  const std::set<std::string> fixed = {"uninstall", ".plumtessel-uninstall.json", "self-extraction",
                                       ".plumtessel-prepare.lock"};
  for (const std::string& name : listDir(root())) {
    // The prefix has 20 characters and ".json" 5, so size - 25 leaves the transaction id. The two
    // cannot overlap in a name, which keeps the subtraction from going below zero.
    const bool request =
        name.starts_with(".plumtessel-prepare-") && name.ends_with(".json") && isTx(name.substr(20, name.size() - 25));
    // Here the prefix has 19 characters and ".result.json" 12, hence 31. A plan ending in plain
    // ".json" does not match, so one left behind is reported.
    const bool result = name.starts_with(".plumtessel-update-") && name.ends_with(".result.json") &&
                        isTx(name.substr(19, name.size() - 31));
    EXPECT_TRUE(fixed.contains(name) || request || result) << "left in the install root: " << name;
  }
  // Only the installed build's recipe may remain; an old recipe, a retained tar or the preparation
  // record fails the comparison.
  EXPECT_EQ(listDir(selfExtraction()), std::vector<std::string>{hash + ".recipe.json"});
  for (const std::string& name : listDir(box_.root())) {
    EXPECT_TRUE(name == "home" || name == "work" || name == "launch.log") << name;
  }
}

// Starts a program that ends at once and waits for it. Without the wait the process would remain
// as a zombie and its id would still be in use. If it cannot be started, a fixed number is
// returned instead.
std::uint32_t UpdateLife::gonePid() {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, nullptr) != 0) return 424242;
  ::waitpid(pid, nullptr, 0);
  return static_cast<std::uint32_t>(pid);
}

}  // namespace plumtessel::test
