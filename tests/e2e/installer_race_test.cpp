// Two installations on one install root at once, as a user meets them: the
// installer started twice (a double click twice), or started while the
// installed application installs its uninstall manager. The first run is
// held inside its run, at a chosen system call delayed by strace, while the
// second runs from start to end. Exactly one installs; the other fails at
// once with the lock's error and changes nothing, and the application is
// whole.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "install/uninstall_manifest.h"
#include "platform/globals.h"
#include "platform/io.h"
#include "support/bundle_fixture.h"
#include "support/test_support.h"

namespace plumtessel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStrace = "/usr/bin/strace";
// Long enough for the other run to go from start to end inside it, also in a
// sanitized build on a machine busy with the rest of the suite.
constexpr const char* kHoldMicros = "10000000";

// A run under strace whose first `renameat` (one of the installer's bundle
// swap, one of the manager's atomic publication in a bootstrap) is delayed.
class HeldRun {
 public:
  HeldRun(const std::vector<std::string>& argv, std::vector<std::string> env, const std::string& trace)
      : trace_(trace) {
    std::vector<std::string> full = {kStrace,
                                     "-f",
                                     "-qq",
                                     "-o",
                                     trace,
                                     "-e",
                                     "trace=renameat",
                                     "-e",
                                     std::string("inject=renameat:delay_enter=") + kHoldMicros + ":when=1"};
    full.insert(full.end(), argv.begin(), argv.end());
    RunOptions options;
    options.env = std::move(env);
    done_ = std::async(std::launch::async, [full, options] { return run(full, options); });
  }

  // Waits until the delayed call has been entered: from then on the run is
  // inside its work, with its lock taken, and stands still for a while.
  bool waitUntilHeld() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (exists(trace_) && readFile(trace_).find("renameat(") != std::string::npos) return true;
      if (done_.wait_for(10ms) == std::future_status::ready) return false;
    }
    return false;
  }
  bool stillHeld() { return done_.wait_for(0s) != std::future_status::ready; }
  ProcessResult finish() { return done_.get(); }

 private:
  std::string trace_;
  std::future<ProcessResult> done_;
};

enum class Runner { Installer, Bootstrap };

struct RaceCase {
  const char* what;
  Runner held;
  Runner other;
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.what; }

class InstallerRace : public ::testing::TestWithParam<RaceCase> {
 protected:
  void SetUp() override {
    main::g_io = &platform::posixIo();
    ASSERT_EQ(run({kStrace, "-V"}).exit_code, 0) << "strace is needed (scripts/install-deps.sh)";
    fresh_.files = {{"Contents/Resources/data.bin", std::string(300000, 'n')}};
    installer_ = box_.installer(fresh_);
    root_ = realPathOf(box_.home()) + "/Library/Application Support/" + fresh_.identifier + "/" + fresh_.channel;
  }

  // An application installed earlier at <work>/Demo.app, whose bundled
  // manager makes the bootstrap install.
  void installEarlierApplication() {
    AppBundleDescription old;
    old.version = "0.9";
    old.hash = "old1";
    const InstallerBundle first = box_.installer(old, TarTool::Gnu, "-q", "Demo.app");
    ProcessResult r = box_.runInstaller(first);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    box_.waitForLaunches(1);
    app_ = realPathOf(first.path);
    app_recipe_ = root_ + "/self-extraction/old1.recipe.json";
  }

  std::vector<std::string> argv(Runner r) const {
    if (r == Runner::Installer) return {installer_.executable};
    return {app_ + "/Contents/Resources/uninstall", "--bootstrap-install", root_, "--quiet"};
  }

  // The bundle at `bundle` verifies against `recipe`, and the manifest is
  // valid and records it.
  void expectWhole(const std::string& bundle, const std::string& recipe) {
    ProcessResult v = run({benchTool("archive_tool"), "verify", recipe, bundle});
    EXPECT_EQ(v.exit_code, 0) << v.err;
    auto m = main::loadAndValidateMacosManifest(root_ + "/.plumtessel-uninstall.json", root_);
    ASSERT_TRUE(m) << errorName(m.error());
    EXPECT_EQ(m->app_bundle_path, realPathOf(bundle));
    EXPECT_FALSE(exists(root_ + "/self-extraction.partial"));
    EXPECT_FALSE(exists(bundle + ".previous"));
  }

  Sandbox box_;
  TempDir traces_;
  AppBundleDescription fresh_;
  InstallerBundle installer_;
  std::string root_;
  std::string app_;
  std::string app_recipe_;
};

TEST_P(InstallerRace, OneInstallsTheOtherFailsAtOnceAndChangesNothing) {
  const RaceCase& c = GetParam();
  if (c.held == Runner::Bootstrap || c.other == Runner::Bootstrap) installEarlierApplication();

  HeldRun held(argv(c.held), box_.env({leaksUnchecked()}), traces_ / "held.trace");
  ASSERT_TRUE(held.waitUntilHeld()) << held.finish().err;

  const std::string before = treeDigest(box_.root());
  ProcessResult other = run(argv(c.other), RunOptions{.env = box_.env()});
  EXPECT_TRUE(held.stillHeld()) << "the other run did not end while the first was held";
  EXPECT_EQ(other.exit_code, 1) << other.err;
  if (c.other == Runner::Bootstrap) {
    EXPECT_EQ(other.err,
              "Bootstrap install failed during macos: install integration: InstallationInProgress\n"
              "error: InstallationInProgress\n");
  } else {
    EXPECT_EQ(other.lastErrLine(), "error: InstallationInProgress");
  }
  EXPECT_EQ(treeDigest(box_.root()), before);

  ProcessResult first = held.finish();
  ASSERT_EQ(first.exit_code, 0) << first.err;
  if (c.held == Runner::Installer) {
    EXPECT_EQ(listDir(root_ + "/self-extraction"), std::vector<std::string>{"abc123.recipe.json"});
    expectWhole(installer_.path, root_ + "/self-extraction/abc123.recipe.json");
  } else {
    EXPECT_TRUE(exists(installer_.executable));
    expectWhole(app_, app_recipe_);
  }

  // The lock went with the first run, and the refused one now runs through
  // (an installer started twice is gone by then: it became the application).
  EXPECT_FALSE(isFlocked(root_));
  if (exists(argv(c.other).front())) {
    ProcessResult again = run(argv(c.other), RunOptions{.env = box_.env()});
    EXPECT_EQ(again.exit_code, 0) << again.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Installer, InstallerRace,
                         ::testing::Values(RaceCase{"InstallerTwice", Runner::Installer, Runner::Installer},
                                           RaceCase{"BootstrapDuringInstaller", Runner::Installer, Runner::Bootstrap},
                                           RaceCase{"InstallerDuringBootstrap", Runner::Bootstrap, Runner::Installer}),
                         [](const ::testing::TestParamInfo<RaceCase>& p) { return std::string(p.param.what); });

}  // namespace
}  // namespace plumtessel::test
