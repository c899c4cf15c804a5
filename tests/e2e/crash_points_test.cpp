// The built executable killed (SIGKILL, as a power cut or a force quit
// would end it) just before its k-th call of a system call that changes the
// disk, for a spread of k over each such call of a clean run: strace counts
// the calls of a clean run, then kills the process on entering the chosen
// one. After each kill the application must be whole at its path (the
// build that was there, or the new one as its recipe describes it), nothing
// may lie outside the sandbox, and the next ordinary run must succeed.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory_resource>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive_recipe.h"
#include "install/uninstall_manifest.h"
#include "platform/digest.h"
#include "platform/globals.h"
#include "platform/io.h"
#include "platform/path.h"
#include "support/bundle_fixture.h"
#include "support/fault_io.h"
#include "support/http_fixture.h"
#include "support/prepare_fixture.h"
#include "support/test_support.h"
#include "support/update_fixture.h"
#include "support/update_life.h"
#include "uninstall/uninstall_manager.h"
#include "update/prepare/prepare_update.h"

namespace plumtessel::test {
namespace {

constexpr const char* kStrace = "/usr/bin/strace";
constexpr const char* kInstallerName = "Demo Installer.app";

// The calls that change what is on disk, each with the most kill points
// it gets: the renames (the swaps) and the syncs every time, the rest
// spread.
struct KindBudget {
  const char* syscall;
  int max_points;
};
constexpr KindBudget kKinds[] = {
    {"renameat", 20}, {"renameat2", 20}, {"linkat", 2},   {"symlinkat", 2}, {"fsync", 6},  {"syncfs", 2},
    {"flock", 1},     {"mkdirat", 3},    {"unlinkat", 6}, {"fchmod", 2},    {"openat", 4}, {"write", 3},
};

std::string kindList() {
  std::string out;
  for (const KindBudget& k : kKinds) out += (out.empty() ? "" : ",") + std::string(k.syscall);
  return out;
}

struct KillPoint {
  std::string syscall;
  int nth;
};

// How often a clean run makes each call of `kKinds`, under strace.
// Threads are followed; a kill point counts the calls of one thread, so
// the most calls any one thread makes bound the points.
std::map<std::string, int> countCalls(const std::vector<std::string>& argv, const RunOptions& options,
                                      const std::string& trace) {
  std::vector<std::string> full = {kStrace, "-f", "-qq", "-o", trace, "-e", "trace=" + kindList()};
  full.insert(full.end(), argv.begin(), argv.end());
  ProcessResult r = run(full, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::map<std::pair<std::string, std::string>, int> per_thread;
  std::istringstream in(readFile(trace));
  for (std::string line; std::getline(in, line);) {
    // "<pid> <name>(...", the pid padded with spaces.
    const auto space = line.find(' ');
    const auto name = line.find_first_not_of(' ', space);
    const auto paren = line.find('(');
    // A call another thread interrupted comes back as "<... name resumed>".
    if (space == std::string::npos || name == std::string::npos || paren == std::string::npos || paren < name ||
        line[name] == '<') {
      continue;
    }
    ++per_thread[{line.substr(name, paren - name), line.substr(0, space)}];
  }
  std::map<std::string, int> counts;
  for (const auto& [key, n] : per_thread) counts[key.first] = std::max(counts[key.first], n);
  return counts;
}

std::vector<KillPoint> killPoints(const std::map<std::string, int>& counts,
                                  std::span<const KindBudget> kinds = kKinds) {
  std::string seen;
  for (const auto& [name, n] : counts) seen += " " + name + ":" + std::to_string(n);
  std::printf("calls of a clean run:%s\n", seen.c_str());
  std::vector<KillPoint> points;
  for (const KindBudget& k : kinds) {
    auto it = counts.find(k.syscall);
    if (it == counts.end()) continue;
    for (int n : sweepPoints(it->second, k.max_points)) points.push_back({k.syscall, n});
  }
  return points;
}

ProcessResult runKilledAt(const std::vector<std::string>& argv, const RunOptions& options, const KillPoint& p) {
  const std::string inject = "inject=" + p.syscall + ":signal=KILL:when=" + std::to_string(p.nth);
  std::vector<std::string> full = {kStrace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + p.syscall, "-e", inject};
  full.insert(full.end(), argv.begin(), argv.end());
  return run(full, options);
}

bool verifies(const std::string& recipe_text, const std::string& tree) {
  platform::Io& io = platform::posixIo();
  auto owned = archive_recipe::parse(std::pmr::get_default_resource(), recipe_text);
  if (!owned) return false;
  auto root = io.openDir(platform::Dir::cwd(), tree, false);
  if (!root) return false;
  return archive_recipe::verifyTree(std::pmr::get_default_resource(), io, owned->recipe(), *root).has_value();
}

class CrashPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    main::g_io = &platform::posixIo();
    ASSERT_EQ(run({kStrace, "-V"}).exit_code, 0) << "strace is needed (scripts/install-deps.sh)";
  }

  MemoryTempDirs memory_;
  TempDir traces_;
};

// ---- Installation --------------------------------------------------------

enum class AtPath { Installer, Application, OnlyBackup, Other };

class InstallCrashPoints : public CrashPoints {
 protected:
  void SetUp() override {
    CrashPoints::SetUp();
    // The application's manager is a stand-in: the bootstrap that
    // finishes an installation stopped after its commit runs in-process.
    AppBundleDescription app;
    app.with_uninstall = false;
    app.files = {{"Contents/Resources/uninstall", "#!/bin/sh\n"},
                 {"Contents/Resources/data.bin", std::string(100000, 'd')},
                 {"Contents/Frameworks/Lib.framework/lib", "library"}};
    const InstallerBundle b = tmpl_box_.installer(app, TarTool::Gnu, "-q", kInstallerName);
    installer_digest_ = treeDigest(b.path);
    template_ = b.path;
    // The recipe the installed application must verify against.
    fresh();
    ProcessResult r = runInstaller();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    recipe_ = readFile(root_ + "/self-extraction/abc123.recipe.json");
  }

  void fresh() {
    box_.emplace();
    sh("cp -a " + shellQuote(template_) + " " + shellQuote(box_->work() + "/"));
    bundle_ = realPathOf(box_->work()) + "/" + kInstallerName;
    root_ = realPathOf(box_->home()) + "/Library/Application Support/com.example.demo/stable";
  }
  std::vector<std::string> installerArgv() const { return {bundle_ + "/Contents/MacOS/Installer"}; }
  RunOptions options() const { return RunOptions{.env = box_->env({leaksUnchecked()})}; }
  ProcessResult runInstaller() const { return run(installerArgv(), options()); }
  // The installed application installs its manager when it starts.
  Result<void> bootstrap() const {
    ExePathIo io(platform::posixIo(), bundle_ + "/Contents/Resources/uninstall");
    Result<void> r;
    {
      MainGlobals globals(io, platform::EnvMap{{"HOME", realPathOf(box_->home())}});
      r = main::bootstrapMacosInstall(root_);
    }
    main::g_io = &platform::posixIo();
    return r;
  }

  AtPath atPath() const {
    if (!exists(bundle_)) {
      return exists(bundle_ + ".previous") && treeDigest(bundle_ + ".previous") == installer_digest_
                 ? AtPath::OnlyBackup
                 : AtPath::Other;
    }
    if (treeDigest(bundle_) == installer_digest_) return AtPath::Installer;
    return verifies(recipe_, bundle_) ? AtPath::Application : AtPath::Other;
  }

  bool integrated() const {
    auto m = main::loadAndValidateMacosManifest(root_ + "/.plumtessel-uninstall.json", root_);
    return m && m->app_bundle_path == bundle_ && exists(root_ + "/uninstall");
  }

  // The application installed and integrated; `published` whether the
  // recorded state must be there too.
  void expectInstalled(bool published) {
    EXPECT_EQ(atPath(), AtPath::Application);
    EXPECT_TRUE(integrated());
    if (published) {
      EXPECT_EQ(listDir(root_ + "/self-extraction"), std::vector<std::string>{"abc123.recipe.json"});
      EXPECT_FALSE(exists(root_ + "/self-extraction.partial"));
    }
    EXPECT_FALSE(exists(root_ + "/self-extraction.previous"));
  }

  Sandbox tmpl_box_;
  std::string template_, installer_digest_, recipe_;
  std::optional<Sandbox> box_;
  std::string bundle_, root_;
};

TEST_F(InstallCrashPoints, AKilledInstallerLeavesAWholeBundleAndTheNextRunInstalls) {
  fresh();
  const std::vector<KillPoint> points = killPoints(countCalls(installerArgv(), options(), traces_ / "count"));
  ASSERT_FALSE(points.empty());
  int killed = 0;
  std::map<AtPath, int> seen;
  for (const KillPoint& p : points) {
    SCOPED_TRACE(p.syscall + " #" + std::to_string(p.nth));
    fresh();
    ProcessResult r = runKilledAt(installerArgv(), options(), p);
    ASSERT_TRUE(r.signal == SIGKILL || r.exit_code == 0) << r.err;
    if (r.signal == SIGKILL) ++killed;
    const AtPath state = atPath();
    ++seen[state];
    // Between moving the installer aside and moving the application in,
    // the path is empty and the installer whole beside it: what a fresh
    // installation may leave, as no application was there yet.
    EXPECT_NE(state, AtPath::Other) << "no whole bundle at " << bundle_;
    // The launched application's own log is the fixture's, not ours.
    for (const std::string& name : listDir(box_->root())) {
      EXPECT_TRUE(name == "home" || name == "work" || name == "launch.log") << name;
    }
    for (const std::string& name : listDir(box_->work())) {
      EXPECT_TRUE(name == kInstallerName || name == std::string(kInstallerName) + ".previous") << name;
    }

    if (state == AtPath::Installer || state == AtPath::OnlyBackup) {
      // With nothing at the path, the user gets the installer again and
      // starts it from there; the run removes the old one beside it.
      if (state == AtPath::OnlyBackup) sh("cp -a " + shellQuote(template_) + " " + shellQuote(box_->work() + "/"));
      ProcessResult again = runInstaller();
      ASSERT_EQ(again.exit_code, 0) << again.err;
      expectInstalled(true);
      EXPECT_FALSE(exists(bundle_ + ".previous"));
    } else if (state == AtPath::Application) {
      const bool published = exists(root_ + "/self-extraction");
      if (!integrated()) {
        auto again = bootstrap();
        ASSERT_TRUE(again) << errorName(again.error());
      }
      expectInstalled(published);
    }
    if (::testing::Test::HasFailure()) break;
  }
  std::printf(
      "install (killed): %zu kill points tried, %d killed; after the kill: %d installer, %d application, "
      "%d installer only beside the path\n",
      points.size(), killed, seen[AtPath::Installer], seen[AtPath::Application], seen[AtPath::OnlyBackup]);
}

// ---- Uninstall -----------------------------------------------------------

struct UninstallCase {
  const char* what;
  std::vector<std::string> args;
};

void PrintTo(const UninstallCase& c, std::ostream* os) { *os << c.what; }

class UninstallCrashPoints : public CrashPoints, public ::testing::WithParamInterface<UninstallCase> {
 protected:
  // An installation made by the installer, kept as a copy to put back at
  // the same path for every point (the manifest records the paths).
  void SetUp() override {
    CrashPoints::SetUp();
    AppBundleDescription app;
    app.files = {{"Contents/Resources/data.bin", std::string(100000, 'd')},
                 {"Contents/Frameworks/Lib.framework/lib", "library"}};
    const InstallerBundle b = box_.installer(app, TarTool::Gnu, "-q", "Demo.app");
    ProcessResult r = box_.runInstaller(b);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    box_.waitForLaunches(1);
    bundle_ = realPathOf(b.path);
    root_ = realPathOf(box_.installRoot(app));
    for (const std::string kind : {"Caches", "Logs"}) {
      makeDirs(box_.home() + "/Library/" + kind + "/com.example.demo/stable");
      writeFile(box_.home() + "/Library/" + kind + "/com.example.demo/stable/f", "x");
    }
    bundle_digest_ = treeDigest(bundle_);
    home_digest_ = treeDigest(box_.home());
    pristine_ = traces_ / "pristine";
    sh("cp -a " + shellQuote(box_.root()) + " " + shellQuote(pristine_));
  }

  void restore() {
    removeTree(box_.root());
    sh("cp -a " + shellQuote(pristine_) + " " + shellQuote(box_.root()));
  }
  std::vector<std::string> argv() const {
    std::vector<std::string> a = {root_ + "/uninstall"};
    a.insert(a.end(), GetParam().args.begin(), GetParam().args.end());
    return a;
  }
  RunOptions options() const { return RunOptions{.env = box_.env({leaksUnchecked()}), .cwd = box_.home()}; }
  bool withData() const { return GetParam().args.back() == "--delete-data"; }
  bool managerIntact() const {
    return exists(root_ + "/uninstall") &&
           main::loadAndValidateMacosManifest(root_ + "/.plumtessel-uninstall.json", root_).has_value();
  }
  void expectUninstalled() {
    EXPECT_FALSE(exists(bundle_));
    EXPECT_EQ(listDir(root_), std::vector<std::string>{});
    const std::string data = box_.home() + "/Library/Caches/com.example.demo/stable";
    EXPECT_EQ(exists(data), !withData());
  }

  Sandbox box_;
  std::string bundle_, root_, bundle_digest_, home_digest_, pristine_;
};

TEST_P(UninstallCrashPoints, AKilledUninstallIsFinishedByTheNextRun) {
  const std::vector<KillPoint> points = killPoints(countCalls(argv(), options(), traces_ / "count"));
  ASSERT_FALSE(points.empty());
  expectUninstalled();
  int killed = 0, stranded = 0;
  for (const KillPoint& p : points) {
    SCOPED_TRACE(p.syscall + " #" + std::to_string(p.nth));
    restore();
    ProcessResult r = runKilledAt(argv(), options(), p);
    ASSERT_TRUE(r.signal == SIGKILL || r.exit_code == 0) << r.err;
    if (r.signal == SIGKILL) ++killed;
    // Nothing goes before the bundle.
    if (exists(bundle_) && treeDigest(bundle_) == bundle_digest_) {
      EXPECT_EQ(treeDigest(box_.home()), home_digest_) << "removed something before the bundle";
    }
    if (managerIntact()) {
      ProcessResult again = run(argv(), options());
      ASSERT_EQ(again.exit_code, 0) << again.err;
      expectUninstalled();
    } else {
      // Only the manager's own removal can strand it, after the bundle.
      ++stranded;
      EXPECT_FALSE(exists(bundle_));
    }
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("uninstall %s (killed): %zu kill points tried, %d killed, %d left no manager to run again\n",
              GetParam().what, points.size(), killed, stranded);
}

INSTANTIATE_TEST_SUITE_P(Manager, UninstallCrashPoints,
                         ::testing::Values(UninstallCase{"Quiet", {"--uninstall", "--quiet"}},
                                           UninstallCase{"WithData", {"--quiet", "--delete-data"}}),
                         [](const ::testing::TestParamInfo<UninstallCase>& p) { return std::string(p.param.what); });

// ---- Update preparation --------------------------------------------------

// An application installed by the installer, a build of it served by a
// loopback server, and the request the application writes for it; the
// whole sandbox is kept as a copy to put back for every point.
class PrepareCrashPoints : public CrashPoints {
 protected:
  void SetUp() override {
    CrashPoints::SetUp();
    AppBundleDescription target;
    target.hash = "new1";
    server_.emplace(fileRoutes({{"/u/" + artifactName(target) + "?cache=" + kTx, served_ / artifactName(target)}}));
    sandbox_.emplace(AppBundleDescription{}, server_->url("/u"));
    build_ = sandbox_->build("new1", "2.0", "-q", true);
    sh("cp " + shellQuote(build_.zst) + " " + shellQuote(served_ / artifactName(target)));
    request_ = sandbox_->writeRequest(sandbox_->request(build_));
    installed_ = treeDigest(sandbox_->app());
    expected_ = treeDigest(build_.tree);
    for (const std::string& dir : places()) before_[dir] = listDir(dir);
  }

  // Where a preparation writes: beside the application, the install root
  // and its self-extraction.
  std::vector<std::string> places() const {
    return {sandbox_->appParent(), sandbox_->root(), sandbox_->selfExtraction()};
  }
  // Removes whatever a run added there (the application is checked
  // unchanged after every run, so it needs no copy).
  void restore() {
    for (const std::string& dir : places()) {
      const std::vector<std::string>& keep = before_[dir];
      for (const std::string& name : listDir(dir)) {
        if (std::find(keep.begin(), keep.end(), name) == keep.end()) removeTree(dir + "/" + name);
      }
    }
  }
  std::vector<std::string> argv() const { return {extractorPath(), "--prepare-update", request_, "--quiet"}; }
  RunOptions options() const {
    return RunOptions{.env = sandbox_->box().env({leaksUnchecked()}), .timeout_seconds = 60};
  }
  bool published() const {
    const std::string se = sandbox_->selfExtraction();
    return exists(se + "/.plumtessel-prepared-update.json") && exists(se + "/new1.recipe.json") &&
           treeDigest(sandbox_->preparedPath("new1") + "/Demo.app") == expected_;
  }
  // Beside the application only the application, its prepared build, the
  // builds the test made and (until the next run removes them) stages.
  void expectNothingElseBeside(bool stages_allowed) const {
    const std::string app = platform::baseName(sandbox_->app()).data();
    for (const std::string& name : listDir(sandbox_->appParent())) {
      const bool ok = name == app || name == app + ".prepared-new1" || name.starts_with("build-") ||
                      name.starts_with("src-") || (stages_allowed && name.starts_with(app + ".prepare-"));
      EXPECT_TRUE(ok) << name;
    }
  }

  TempDir served_;
  std::optional<FixtureServer> server_;
  std::optional<UpdateSandbox> sandbox_;
  PackedBuild build_;
  std::string request_, installed_, expected_;
  std::map<std::string, std::vector<std::string>> before_;
};

// Every I/O call of a preparation failed once, in-process: the failure is
// named (success only when the build is published whole), the installed
// application is untouched, and the next run publishes the build.
TEST_F(PrepareCrashPoints, EveryFailedCallLeavesTheApplicationAndTheNextRunPrepares) {
  FaultIo io;
  io.skipSyncs();
  auto prepare = [&] {
    MainGlobals globals(io, platform::EnvMap{{"HOME", sandbox_->box().home()}});
    auto r = prepare_update::run(std::pmr::get_default_resource(), io, globals.env(), request_);
    main::g_io = &platform::posixIo();
    return r;
  };
  restore();
  ASSERT_TRUE(prepare());
  ASSERT_TRUE(published());
  const int count = io.failableCalls();
  const std::vector<int> points = sweepPoints(count, 30);
  for (int k : points) {
    restore();
    io.reset();
    io.failNthOfAny(k, Error::InputOutput);
    auto r = prepare();
    const auto call = io.failedCall();
    ASSERT_TRUE(call) << "point " << k << " was not reached";
    SCOPED_TRACE("point " + std::to_string(k) + " of " + std::to_string(count) + ": " + opName(call->first) + " " +
                 call->second);
    if (r) {
      EXPECT_TRUE(published()) << "success reported without the build published";
    } else {
      const bool named = r.error() == Error::InputOutput || r.error() == Error::ReadFailed;
      EXPECT_TRUE(named) << errorName(r.error());
    }
    EXPECT_EQ(treeDigest(sandbox_->app()), installed_) << "the installed application changed";
    expectNothingElseBeside(true);

    io.reset();
    auto again = prepare();
    ASSERT_TRUE(again) << errorName(again.error());
    EXPECT_TRUE(published());
    expectNothingElseBeside(false);
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("prepare full (failed calls): %d calls, %zu fault points tried\n", count, points.size());
}

// ---- Delta preparation ----------------------------------------------------

std::string deltaPattern(std::size_t n, unsigned seed, int edits) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * (seed * 2 + 1)) ^ (i >> 9) ^ seed);
  for (int i = 0; i < edits; ++i)
    s.replace((static_cast<std::size_t>(i) * 37'000 + 11) % (n - 16), 6, "edit-" + std::to_string(i));
  return s;
}

// An application installed as build b1, and b3 reached by a chain of two
// patches (b1 to b2, b2 to b3) made by bsdiff, the full b3 served beside
// them for the fallback.
class DeltaCrashPoints : public CrashPoints {
 protected:
  static constexpr const char* kId = "com.example.delta";

  void SetUp() override {
    CrashPoints::SetUp();
    box_.emplace();
    makeDirs(served());
    server_.emplace(fileRoutes({{route(patchName("b1")), served() + "/b1.patch"},
                                {route(patchName("b2")), served() + "/b2.patch"},
                                {route("stable-macos-x64-b3.tar.zst"), served() + "/b3.tar.zst"}}));
    for (int i = 1; i <= 3; ++i) build("b" + std::to_string(i), "1." + std::to_string(i), i * 3);
    for (const auto& [from, to] : {std::pair{"b1", "b2"}, std::pair{"b2", "b3"}}) {
      const std::string raw = box_->work() + "/" + from + ".bsdiff";
      sh("bsdiff " + shellQuote(tarOf(from)) + " " + shellQuote(tarOf(to)) + " " + shellQuote(raw) + " && " +
         python3() + " " + shellQuote(sourceDir() + "/tests/fixtures/bsdiff_to_zstd.py") + " " + shellQuote(raw) + " " +
         shellQuote(served() + "/" + from + ".patch"));
    }
    zstdFile(tarOf("b3"), served() + "/b3.tar.zst", "-q -f");
    AppBundleDescription app;
    app.identifier = kId;
    app.hash = "b1";
    InstallerBundle b = writeInstallerBundle(appPath(), metadataJson(app));
    zstdFile(tarOf("b1"), b.resources + "/b1.tar.zst");
    ProcessResult r = box_->runInstaller(b);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    installed_ = treeDigest(appPath());
    const std::string ref = box_->work() + "/ref";
    makeDirs(ref);
    sh("tar -xf " + shellQuote(tarOf("b3")) + " -C " + shellQuote(ref));
    expected_ = treeDigest(ref + "/Demo.app");
    removeTree(ref);
    writeRequest();
    for (const std::string& dir : places()) before_[dir] = listDir(dir);
  }

  static std::string patchName(const std::string& from) { return "stable-macos-x64-" + from + ".patch"; }
  static std::string route(const std::string& name) { return "/updates/" + name + "?cache=" + std::string(kTx); }
  std::string served() const { return box_->root() + "/served"; }
  std::string tarOf(const std::string& hash) const { return box_->work() + "/" + hash + ".tar"; }
  std::string appPath() const { return box_->work() + "/Demo.app"; }
  std::string root() const { return box_->home() + "/Library/Application Support/" + kId + "/stable"; }
  std::string selfExtraction() const { return root() + "/self-extraction"; }
  std::string requestPath() const { return root() + "/.plumtessel-prepare-" + std::string(kTx) + ".json"; }
  std::vector<std::string> places() const { return {box_->work(), root(), selfExtraction()}; }

  void build(const std::string& hash, const std::string& version, int edits) {
    const std::string src = box_->work() + "/src-" + hash;
    const std::string app = src + "/Demo.app";
    makeDirs(app + "/Contents/MacOS");
    makeDirs(app + "/Contents/Resources");
    writeFile(app + "/Contents/MacOS/launcher", "#!/bin/sh\nexit 0\n", 0755);
    writeFile(app + "/Contents/Resources/uninstall", "#!/bin/sh\nexit 0\n", 0755);
    writeFile(app + "/Contents/Resources/version.json",
              "{\"identifier\":\"" + std::string(kId) +
                  "\",\"name\":\"Demo\",\"displayName\":\"Demo\",\"channel\":\"stable\",\"version\":\"" + version +
                  "\",\"hash\":\"" + hash + "\",\"baseUrl\":\"" + server_->url("/updates") + "\"}");
    writeFile(app + "/Contents/Resources/data.bin", deltaPattern(200'000, 3, edits));
    writeFile(app + "/Contents/Resources/build-" + hash + ".txt", "build " + hash + "\n");
    sh("ln -s data.bin " + shellQuote(app + "/Contents/Resources/current"));
    sh("tar --sort=name --mtime=@1700000000 --owner=0 --group=0 --numeric-owner -cf " + shellQuote(tarOf(hash)) +
       " -C " + shellQuote(src) + " Demo.app");
    removeTree(src);
  }

  void writeRequest() {
    const std::string tar = readFile(tarOf("b3"));
    writeFile(requestPath(),
              "{\"schema_version\":1,\"transaction_id\":\"" + std::string(kTx) + "\",\"identifier\":\"" + kId +
                  "\",\"channel\":\"stable\",\"version\":\"1.3\",\"hash\":\"b3\",\"base_hash\":\"b1\","
                  "\"platform\":\"macos\",\"arch\":\"x64\",\"base_url\":\"" +
                  server_->url("/updates") + "\",\"artifact_file\":\"stable-macos-x64-b3.tar.zst\",\"tar_sha256\":\"" +
                  platform::sha256Hex(tar) + "\",\"tar_size\":" + std::to_string(tar.size()) + ",\"channel_root\":\"" +
                  root() + "\",\"app_bundle_path\":\"" + appPath() + "\"}");
  }

  void restore() {
    for (const std::string& dir : places()) {
      const std::vector<std::string>& keep = before_[dir];
      for (const std::string& name : listDir(dir)) {
        if (std::find(keep.begin(), keep.end(), name) == keep.end()) removeTree(dir + "/" + name);
      }
    }
  }
  std::vector<std::string> argv() const { return {extractorPath(), "--prepare-update", requestPath(), "--quiet"}; }
  RunOptions options() const { return RunOptions{.env = box_->env({leaksUnchecked()}), .timeout_seconds = 60}; }
  bool published() const {
    return exists(selfExtraction() + "/.plumtessel-prepared-update.json") &&
           exists(selfExtraction() + "/b3.recipe.json") && treeDigest(appPath() + ".prepared-b3/Demo.app") == expected_;
  }
  // After a complete run nothing of a preparation's own is left: no stage,
  // no partial download, except a patch that a killed run was using or
  // failed to delete: a run of the same transaction refuses to reuse it
  // (and takes the full download), and the cleanup after the update is
  // applied removes it.
  void expectNoLeftovers(bool patch_may_stay) const {
    EXPECT_FALSE(exists(appPath() + ".prepare-" + std::string(kTx)));
    for (const std::string& name : listDir(selfExtraction())) {
      if (patch_may_stay && name.starts_with(".patch-") && name.ends_with(".partial")) continue;
      EXPECT_FALSE(name.ends_with(".partial")) << name;
    }
    for (const std::string& name : listDir(box_->work())) {
      EXPECT_TRUE(name == "Demo.app" || name == "Demo.app.prepared-b3" || name.ends_with(".tar") ||
                  name.ends_with(".bsdiff"))
          << name;
    }
  }

  std::optional<Sandbox> box_;
  std::optional<FixtureServer> server_;
  std::string installed_, expected_;
  std::map<std::string, std::vector<std::string>> before_;
};

TEST_F(DeltaCrashPoints, EveryFailedCallLeavesTheApplicationAndTheNextRunPrepares) {
  FaultIo io;
  io.skipSyncs();
  auto prepare = [&] {
    MainGlobals globals(io, platform::EnvMap{{"HOME", box_->home()}});
    auto r = prepare_update::run(std::pmr::get_default_resource(), io, globals.env(), requestPath());
    main::g_io = &platform::posixIo();
    return r;
  };
  ASSERT_TRUE(prepare());
  ASSERT_TRUE(published());
  const int count = io.failableCalls();
  int fell_back_or_failed = 0;
  const std::vector<int> points = sweepPoints(count, 40);
  for (int k : points) {
    restore();
    io.reset();
    io.failNthOfAny(k, Error::InputOutput);
    auto r = prepare();
    const auto call = io.failedCall();
    ASSERT_TRUE(call) << "point " << k << " was not reached";
    SCOPED_TRACE("point " + std::to_string(k) + " of " + std::to_string(count) + ": " + opName(call->first) + " " +
                 call->second);
    if (r) {
      EXPECT_TRUE(published()) << "success reported without the build published";
    } else {
      ++fell_back_or_failed;
      const bool named = r.error() == Error::InputOutput || r.error() == Error::ReadFailed;
      EXPECT_TRUE(named) << errorName(r.error());
    }
    EXPECT_EQ(treeDigest(appPath()), installed_) << "the installed application changed";

    io.reset();
    auto again = prepare();
    ASSERT_TRUE(again) << errorName(again.error());
    EXPECT_TRUE(published());
    // A failed deletion of a used patch is ignored, and leaves it.
    expectNoLeftovers(call->first == Op::UnlinkAt);
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("prepare delta (failed calls): %d calls, %zu fault points tried, %d failed\n", count, points.size(),
              fell_back_or_failed);
}

// ---- A killed update and the user's next step ------------------------------

// A preparation or an update killed at a point of its run; then what the
// user and the application do next: start what stands at the application's
// path, prepare the build the killed run was after (or, when the update was
// applied, the next one), apply it, and find that build whole and nothing
// of any update left behind. The points of one run are spread over several
// test entries that run side by side.
constexpr int kShards = 4;

enum class Killed { FullPreparation, DeltaPreparation, PreparedUpdate, RetainedUpdate };

struct KilledRun {
  Killed what;
  int shard;
};

std::string killedName(Killed k) {
  switch (k) {
    case Killed::FullPreparation: return "FullPreparation";
    case Killed::DeltaPreparation: return "DeltaPreparation";
    case Killed::PreparedUpdate: return "PreparedUpdate";
    case Killed::RetainedUpdate: return "RetainedUpdate";
  }
  return "";
}

void PrintTo(const KilledRun& r, std::ostream* os) { *os << killedName(r.what) << " " << r.shard; }

// The calls of an update run and the most kill points each gets. A
// preparation that removes a stale prepared update deletes a whole tree:
// its deletions get more.
constexpr KindBudget kUpdateKinds[] = {
    {"renameat", 8}, {"renameat2", 20}, {"linkat", 2},    {"symlinkat", 2}, {"fsync", 6},  {"syncfs", 2},
    {"flock", 1},    {"mkdirat", 6},    {"unlinkat", 24}, {"fchmod", 3},    {"openat", 8}, {"write", 8},
};

class UpdateKillPoints : public CrashPoints, public ::testing::WithParamInterface<KilledRun> {
 protected:
  using L = UpdateLife;

  void SetUp() override {
    CrashPoints::SetUp();
    const Killed what = GetParam().what;
    life_.emplace(what == Killed::DeltaPreparation, std::vector<std::string>{leaksUnchecked()});
    switch (what) {
      case Killed::FullPreparation: {
        // Build b2 prepared earlier: the preparation of b3 proves it stale
        // and removes it.
        const ProcessResult earlier = life_->prepare("b2", L::kTxA);
        ASSERT_EQ(earlier.exit_code, 0) << earlier.err;
        life_->writeRequest("b3", L::kTxB);
        argv_ = life_->prepareArgv(L::kTxB);
        break;
      }
      case Killed::DeltaPreparation:
        life_->writeRequest("b3", L::kTxB);
        argv_ = life_->prepareArgv(L::kTxB);
        break;
      case Killed::PreparedUpdate: {
        const ProcessResult prepared = life_->prepare("b2", L::kTxA);
        ASSERT_EQ(prepared.exit_code, 0) << prepared.err;
        life_->writePlanFromRecord(L::kTxB);
        argv_ = life_->applyArgv(L::kTxB);
        options_.cwd = life_->root();
        break;
      }
      case Killed::RetainedUpdate:
        life_->retain("b2", L::kTxB);
        argv_ = life_->applyArgv(L::kTxB);
        options_.cwd = life_->root();
        break;
    }
    options_.env = life_->options().env;
    options_.timeout_seconds = 60;
    pristine_ = traces_ / "pristine";
    sh("cp -a " + shellQuote(life_->box().root()) + " " + shellQuote(pristine_));
  }

  bool preparation() const {
    return GetParam().what == Killed::FullPreparation || GetParam().what == Killed::DeltaPreparation;
  }
  void restore() const {
    removeTree(life_->box().root());
    sh("cp -a " + shellQuote(pristine_) + " " + shellQuote(life_->box().root()));
  }

  std::optional<UpdateLife> life_;
  std::vector<std::string> argv_;
  RunOptions options_;
  std::string pristine_;
};

TEST_P(UpdateKillPoints, TheUserStartsWhatStandsThenPreparesAndAppliesAgain) {
  const std::vector<KillPoint> all = killPoints(countCalls(argv_, options_, traces_ / "count"), kUpdateKinds);
  ASSERT_FALSE(all.empty());
  int tried = 0, killed = 0, old_at_app = 0, new_at_app = 0;
  for (std::size_t i = static_cast<std::size_t>(GetParam().shard); i < all.size(); i += kShards) {
    const KillPoint& p = all[i];
    SCOPED_TRACE(killedName(GetParam().what) + ", " + p.syscall + " #" + std::to_string(p.nth));
    ++tried;
    restore();
    const ProcessResult r = runKilledAt(argv_, options_, p);
    ASSERT_TRUE(r.signal == SIGKILL || r.exit_code == 0) << r.err;
    if (r.signal == SIGKILL) ++killed;

    // The user starts the application: a whole build must stand there.
    const std::optional<std::string> at = life_->start();
    ASSERT_TRUE(at) << "no whole build runs at " << life_->app();
    if (preparation()) {
      EXPECT_EQ(*at, "b1") << "a preparation changed the application";
    } else {
      EXPECT_TRUE(*at == "b1" || *at == "b2") << *at;
    }
    (*at == "b1" ? old_at_app : new_at_app) += 1;
    // The application asks for the build it was after, or for the next
    // one once the update is in place, and applies it.
    const std::string next = preparation() ? "b3" : (*at == "b1" ? "b2" : "b3");
    const std::size_t downloads = life_->downloadsOf(UpdateLife::kTxC).size();
    const ProcessResult prepared = life_->prepare(next, UpdateLife::kTxC);
    ASSERT_EQ(prepared.exit_code, 0) << prepared.err;
    // An update stopped before the new build reached the path leaves its
    // prepared bundle whole: the preparation publishes it again without a
    // download.
    if (GetParam().what == Killed::PreparedUpdate && *at == "b1") {
      EXPECT_EQ(life_->downloadsOf(UpdateLife::kTxC).size(), downloads) << "the prepared update was not reused";
    }
    life_->writePlanFromRecord(UpdateLife::kTxD);
    const ProcessResult applied = life_->apply(UpdateLife::kTxD);
    ASSERT_EQ(applied.exit_code, 0) << applied.err;
    life_->expectUpdatedTo(next);
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("%s, shard %d of %d: %zu kill points in all, %d tried here, %d killed; after the kill %d old, %d new\n",
              killedName(GetParam().what).c_str(), GetParam().shard, kShards, all.size(), tried, killed, old_at_app,
              new_at_app);
}

std::vector<KilledRun> killedRuns() {
  std::vector<KilledRun> runs;
  for (Killed k : {Killed::FullPreparation, Killed::DeltaPreparation, Killed::PreparedUpdate, Killed::RetainedUpdate})
    for (int shard = 0; shard < kShards; ++shard) runs.push_back({k, shard});
  return runs;
}

INSTANTIATE_TEST_SUITE_P(Update, UpdateKillPoints, ::testing::ValuesIn(killedRuns()),
                         [](const ::testing::TestParamInfo<KilledRun>& p) {
                           return killedName(p.param.what) + "Shard" + std::to_string(p.param.shard);
                         });

}  // namespace
}  // namespace plumtessel::test
