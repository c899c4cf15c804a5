// Every I/O call of each manager command fails once, in order: a clean run
// counts them, then one run per point fails exactly that call. A failed
// uninstall names the failure and has removed nothing until it reaches the
// bundle (which is then gone as a whole or still whole), and the same
// command run again finishes the work while the manager and its manifest
// are still there. A failed refresh or bootstrap leaves the manifest it
// found (or the complete new one), and the next run writes it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "install/uninstall_manifest.h"
#include "platform/globals.h"
#include "platform/io.h"
#include "platform/log.h"
#include "support/bundle_fixture.h"
#include "support/fault_io.h"
#include "support/test_support.h"
#include "uninstall/uninstall_manager.h"

namespace plumtessel::main {
namespace {

constexpr const char* kId = "com.example.app";
constexpr Error kInjected = Error::InputOutput;
constexpr int kMaxPoints = 200;

int noPrompt(const char*) { return 0; }
int noRunningCopies(const char*) { return 1; }
const UninstallBridge kQuietBridge{noPrompt, noRunningCopies};

enum class Command { Uninstall, UninstallWithData, Refresh, Bootstrap };

struct CommandCase {
  Command command;
  const char* what;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.what; }

class ManagerCrashPoints : public ::testing::TestWithParam<CommandCase> {
 protected:
  void SetUp() override {
    platform::log::setSinkForTesting([](std::string_view) {});
    g_uninstall_bridge = &kQuietBridge;
    faults_.skipSyncs();
  }
  void TearDown() override {
    g_uninstall_bridge = &nativeUninstallBridge();
    g_io = &platform::posixIo();
    platform::log::setSinkForTesting({});
  }

  // A fresh home with an installed application, its manager and manifest,
  // an extraction state and data of both kinds: built once, then copied
  // back to the same path (the manifest records it).
  void freshHome() {
    g_io = &platform::posixIo();
    if (!pristine_.empty()) {
      test::removeTree(home_);
      test::sh("cp -a " + test::shellQuote(pristine_) + " " + test::shellQuote(home_));
      useManager();
      return;
    }
    home_ = test::realPathOf(dir_.path()) + "/home";
    bundle_ = home_ + "/Applications/Example.app";
    support_ = home_ + "/Library/Application Support/" + kId;
    root_ = support_ + "/stable";
    caches_ = home_ + "/Library/Caches/" + kId;
    logs_ = home_ + "/Library/Logs/" + kId;
    test::makeDirs(bundle_ + "/Contents/Resources");
    test::makeDirs(bundle_ + "/Contents/MacOS");
    test::writeFile(bundle_ + "/Contents/Resources/version.json",
                    R"({"identifier":"com.example.app","name":"Example","displayName":"Example App",)"
                    R"("channel":"stable","version":"1.0"})");
    test::writeFile(bundle_ + "/Contents/Resources/uninstall", "manager bytes", 0755);
    test::writeFile(bundle_ + "/Contents/MacOS/launcher", "#!/bin/sh\n", 0755);
    for (const auto& d : {root_ + "/self-extraction", caches_ + "/stable", logs_ + "/stable"}) test::makeDirs(d);
    test::writeFile(root_ + "/self-extraction/abc.recipe.json", "{}");
    test::writeFile(caches_ + "/stable/cache", "x");
    test::writeFile(logs_ + "/stable/log", "x");
    ASSERT_TRUE(installMacosUninstallManagerAtRoot(root_, bundle_, bundle_,
                                                   {.identifier = kId, .name = "Example App", .channel = "stable"}));
    bundle_digest_ = test::treeDigest(bundle_);
    home_digest_ = test::treeDigest(home_);
    manifest_ = test::readFile(manifestPath());
    pristine_ = dir_ / "pristine";
    test::sh("cp -a " + test::shellQuote(home_) + " " + test::shellQuote(pristine_));
    useManager();
  }

  void useManager() {
    faults_.reset();
    const std::string exe =
        GetParam().command == Command::Bootstrap ? bundle_ + "/Contents/Resources/uninstall" : root_ + "/uninstall";
    io_.emplace(faults_, exe);
    g_io = &*io_;
  }

  std::string manifestPath() const { return root_ + "/" + std::string(kUninstallManifestName); }

  Result<void> runCommand() {
    switch (GetParam().command) {
      case Command::Uninstall: return uninstallMacos(false, true);
      case Command::UninstallWithData: return uninstallMacos(true, true);
      case Command::Refresh: return refreshMacosUninstallMetadata();
      case Command::Bootstrap: return bootstrapMacosInstall(root_);
    }
    return fail(Error::Unexpected);
  }

  bool managerIntact() const {
    return test::exists(root_ + "/uninstall") && loadAndValidateMacosManifest(manifestPath(), root_).has_value();
  }

  // What the command leaves when it has done all of its work.
  void expectDone(const std::string& where) {
    SCOPED_TRACE(where);
    switch (GetParam().command) {
      case Command::Uninstall:
        EXPECT_FALSE(test::exists(bundle_));
        // The root itself goes only when nothing else is left in it, and
        // whether it went does not decide the outcome.
        EXPECT_EQ(test::listDir(root_), std::vector<std::string>{});
        EXPECT_TRUE(test::exists(caches_ + "/stable"));
        EXPECT_TRUE(test::exists(logs_ + "/stable"));
        break;
      case Command::UninstallWithData:
        EXPECT_FALSE(test::exists(bundle_));
        EXPECT_FALSE(test::exists(root_));
        EXPECT_FALSE(test::exists(caches_ + "/stable"));
        EXPECT_FALSE(test::exists(logs_ + "/stable"));
        break;
      case Command::Refresh:
      case Command::Bootstrap:
        EXPECT_EQ(test::treeDigest(bundle_), bundle_digest_);
        EXPECT_TRUE(managerIntact());
        EXPECT_EQ(test::listDir(root_),
                  (std::vector<std::string>{".plumtessel-uninstall.json", "self-extraction", "uninstall"}));
        break;
    }
    for (const auto& d : {support_, caches_, logs_}) EXPECT_TRUE(test::exists(d)) << d;
  }

  // What a failed run may leave.
  void expectSurvivable(const Result<void>& r, test::Op op) {
    const bool removing = GetParam().command == Command::Uninstall || GetParam().command == Command::UninstallWithData;
    if (r) {
      expectDone("reported success");
      return;
    }
    EXPECT_EQ(r.error(), kInjected) << errorName(r.error());
    if (removing) {
      // The bundle goes as one deletion: whole or gone, and while it is
      // whole nothing else has been touched.
      if (test::exists(bundle_)) {
        EXPECT_EQ(test::treeDigest(home_), home_digest_) << "removed something before the bundle";
      }
    } else {
      EXPECT_EQ(test::treeDigest(bundle_), bundle_digest_);
      const std::string now = test::exists(manifestPath()) ? test::readFile(manifestPath()) : "";
      // The refresh rewrites the same record; a bootstrap writes a new nonce.
      EXPECT_TRUE(now == manifest_ || managerIntact()) << "manifest neither old nor whole after " << test::opName(op);
      EXPECT_TRUE(test::exists(root_ + "/uninstall"));
    }
  }

  test::FaultIo faults_;
  test::MemoryTempDirs memory_;
  test::TempDir dir_;
  std::string pristine_;
  std::string home_, bundle_, support_, root_, caches_, logs_;
  std::string bundle_digest_, home_digest_, manifest_;
  std::optional<test::ExePathIo> io_;
};

TEST_P(ManagerCrashPoints, EveryFailedCallIsNamedAndTheNextRunFinishes) {
  freshHome();
  ASSERT_TRUE(runCommand());
  const int count = faults_.failableCalls();
  expectDone("clean run");

  int stranded = 0;
  const std::vector<int> points = test::sweepPoints(count, kMaxPoints);
  for (int k : points) {
    freshHome();
    faults_.failNthOfAny(k, kInjected);
    auto r = runCommand();
    const auto call = faults_.failedCall();
    ASSERT_TRUE(call) << "point " << k << " was not reached";
    SCOPED_TRACE("point " + std::to_string(k) + " of " + std::to_string(count) + ": " + test::opName(call->first) +
                 " " + call->second);
    expectSurvivable(r, call->first);

    faults_.reset();
    if (!r) {
      if (managerIntact()) {
        auto again = runCommand();
        ASSERT_TRUE(again) << errorName(again.error());
        expectDone("next run");
      } else {
        // Only the manager's own removal can strand it: the application
        // and everything before it are gone by then.
        ++stranded;
        EXPECT_FALSE(test::exists(bundle_));
        EXPECT_FALSE(test::exists(root_ + "/self-extraction"));
      }
    }
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("%s: %d calls, %zu fault points tried, %d left no manager to run again\n", GetParam().what, count,
              points.size(), stranded);
}

INSTANTIATE_TEST_SUITE_P(Manager, ManagerCrashPoints,
                         ::testing::Values(CommandCase{Command::Uninstall, "Uninstall"},
                                           CommandCase{Command::UninstallWithData, "UninstallWithData"},
                                           CommandCase{Command::Refresh, "Refresh"},
                                           CommandCase{Command::Bootstrap, "Bootstrap"}),
                         [](const ::testing::TestParamInfo<CommandCase>& p) { return std::string(p.param.what); });

}  // namespace
}  // namespace plumtessel::main
