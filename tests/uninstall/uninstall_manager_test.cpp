// The uninstall and refresh commands in-process: what the prompt's answer
// decides, when the running copies are stopped, what a failing step leaves
// behind, and which executables count as a manager.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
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

// Runs the uninstall, refresh and bootstrap commands against a throwaway home, then checks the
// returned error and what is left on disk. The commands reach the test through two globals: g_io,
// an ExePathIo over faults_ that reports a chosen executable path, and g_uninstall_bridge, whose
// functions record into log_ through g_log. build() lays out a home, installs the manager through
// that same I/O and clears the log. Faults, answers and other executable paths therefore have to
// be set after build(), which resets them.
constexpr const char* kId = "com.example.app";

// What the recording bridge saw and answers.
struct BridgeLog {
  // Returned by recordPrompt. In the tests below 1 removes the application but keeps its data, 2
  // removes the data too, and 0, 3 and -1 remove nothing.
  int answer = 0;
  std::vector<std::string> prompts;
  std::vector<std::string> terminations;
  // Sampled inside the callback, because once the command has returned the bundle is gone whether
  // the termination came before or after the deletion.
  bool bundle_present_at_termination = false;
  std::string bundle;
};
// The bridge takes plain functions, which cannot carry a fixture pointer, so they find the log
// here. It is null outside SetUp and TearDown, and the callbacks dereference it unchecked.
BridgeLog* g_log = nullptr;

int recordPrompt(const char* name) {
  g_log->prompts.emplace_back(name);
  return g_log->answer;
}
int recordTermination(const char* path) {
  g_log->terminations.emplace_back(path);
  g_log->bundle_present_at_termination = test::exists(g_log->bundle);
  return 1;
}
const UninstallBridge kRecordingBridge{recordPrompt, recordTermination};

class UninstallManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::log::setSinkForTesting([](std::string_view) {});
    g_uninstall_bridge = &kRecordingBridge;
    g_log = &log_;
    build("first");
  }
  void TearDown() override {
    // The globals point into members of this fixture, which is destroyed after TearDown, so they
    // go back to objects that outlive it.
    g_uninstall_bridge = &nativeUninstallBridge();
    g_log = nullptr;
    g_io = &platform::posixIo();
    platform::log::setSinkForTesting({});
  }

  // A fresh sandboxed home below `name` with an installed manager whose
  // executable path the runtime reports.
  void build(const std::string& name) {
    // The real path is used because the tests compare paths as strings, for example bundle_ with
    // the path handed to recordTermination. A symbolic link in the temporary path could make equal
    // places look different.
    home_ = test::realPathOf(dir_.path()) + "/" + name;
    bundle_ = home_ + "/Applications/Example.app";
    support_ = home_ + "/Library/Application Support/" + kId;
    root_ = support_ + "/stable";
    caches_ = home_ + "/Library/Caches/" + kId;
    logs_ = home_ + "/Library/Logs/" + kId;
    test::makeDirs(bundle_ + "/Contents/Resources");
    test::writeFile(bundle_ + "/Contents/Resources/version.json",
                    R"({"identifier":"com.example.app","name":"Example","displayName":"Example App",)"
                    R"("channel":"stable","version":"1.0"})");
    test::writeFile(bundle_ + "/Contents/Resources/uninstall", "manager bytes", 0755);
    for (const auto& d : {root_, caches_ + "/stable", logs_ + "/stable"}) test::makeDirs(d);
    test::writeFile(caches_ + "/stable/cache", "x");
    test::writeFile(logs_ + "/stable/log", "x");

    faults_.reset();
    // Replacing the ExePathIo ends the previous one, so g_io is set again before anything uses it.
    // The reported path does not exist yet in a fresh home; the install below creates it.
    io_.emplace(faults_, root_ + "/uninstall");
    g_io = &*io_;
    ASSERT_TRUE(installMacosUninstallManagerAtRoot(root_, bundle_, bundle_,
                                                   {.identifier = kId, .name = "Example App", .channel = "stable"}));
    // Assignment keeps the address of log_, so g_log stays valid while the answer falls back to 0
    // and earlier records vanish.
    log_ = {};
    log_.bundle = bundle_;
  }

  test::TempDir dir_;
  std::string home_, bundle_, support_, root_, caches_, logs_;
  test::FaultIo faults_;
  // Declared after faults_ because it works through it: members are destroyed in reverse order, so
  // the wrapper goes first.
  std::optional<test::ExePathIo> io_;
  BridgeLog log_;
};

// A bootstrap install into a root that another installation holds (or
// whose lock fails) ends before it reads or writes anything there; once the
// root is free it installs.
TEST_F(UninstallManagerTest, BootstrapIntoARefusedRootChangesNothing) {
  // A bootstrap runs from the copy inside the bundle, not from the installed manager that build()
  // reports.
  io_.emplace(faults_, bundle_ + "/Contents/Resources/uninstall");
  g_io = &*io_;
  struct Case {
    const char* what;
    bool held_elsewhere;
    Error expected;
  };
  for (const Case& c : {Case{"held by another installation", true, Error::InstallationInProgress},
                        Case{"the lock itself fails", false, Error::SystemResources}}) {
    SCOPED_TRACE(c.what);
    faults_.reset();
    // Scoped to one pass of the loop, so the lock is released before the next case and before the
    // final install.
    std::optional<test::HeldFlock> other;
    if (c.held_elsewhere) {
      other.emplace(root_);
      ASSERT_TRUE(other->held());
    } else {
      // Only the first lock call after the reset fails. The bootstrap after the loop runs without
      // another reset and still gets its lock.
      faults_.failNth(test::Op::Lock, 1, Error::SystemResources);
    }
    const std::string before = test::treeDigest(home_);
    auto r = bootstrapMacosInstall(root_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(g_bootstrap_stage, "macos: install integration");
    EXPECT_EQ(test::treeDigest(home_), before);
  }
  const std::string before = test::treeDigest(home_);
  auto r = bootstrapMacosInstall(root_);
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_NE(test::treeDigest(home_), before);  // a new nonce at least
  EXPECT_FALSE(test::isFlocked(root_));
}

TEST_F(UninstallManagerTest, ThePromptsAnswerDecidesWhatGoes) {
  struct Case {
    bool quiet;
    bool delete_data;
    int answer;
    bool prompted;
    bool removed;    // the bundle and the manager
    bool data_gone;  // the root with its caches and logs
  };
  // A quiet run never asks, so its data flag alone decides: in {true, false, 2} the answer 2 would
  // delete the data, yet the data stays and no prompt is recorded.
  const std::vector<Case> cases = {
      {false, false, 1, true, true, false},   {false, false, 2, true, true, true},
      {false, true, 1, true, true, false},  // 1 clears a data flag
      {false, false, 0, true, false, false},  {false, false, 3, true, false, false},
      {false, false, -1, true, false, false}, {true, false, 2, false, true, false},
      {true, true, 0, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "quiet " << c.quiet << " data " << c.delete_data << " answer " << c.answer);
    // The reference points into the vector's contiguous storage, so the subtraction gives the
    // row's index, 0 to 7, and each row gets its own home.
    build("case" + std::to_string(&c - cases.data()));
    // A file the manager does not own shows that removal without data takes single entries out of
    // the root, while removal with data takes the whole root.
    test::writeFile(root_ + "/foreign", "kept without data");
    log_.answer = c.answer;

    auto result = uninstallMacos(c.delete_data, c.quiet);
    // Declining the prompt counts as success too, not as an error.
    ASSERT_TRUE(result) << errorName(result.error());
    EXPECT_EQ(log_.prompts, c.prompted ? std::vector<std::string>{"Example App"} : std::vector<std::string>{});
    EXPECT_EQ(log_.terminations, c.removed ? std::vector<std::string>{bundle_} : std::vector<std::string>{});
    EXPECT_EQ(test::exists(bundle_), !c.removed);
    EXPECT_EQ(test::exists(root_ + "/uninstall"), !c.removed);
    EXPECT_EQ(test::exists(root_ + "/" + std::string(kUninstallManifestName)), !c.removed);
    EXPECT_EQ(test::exists(root_ + "/foreign"), !c.data_gone);
    EXPECT_EQ(test::exists(caches_ + "/stable"), !c.data_gone);
    EXPECT_EQ(test::exists(logs_ + "/stable"), !c.data_gone);
    EXPECT_TRUE(test::exists(support_));
    EXPECT_TRUE(test::exists(caches_));
    EXPECT_TRUE(test::exists(logs_));
    if (c.removed) {
      EXPECT_TRUE(log_.bundle_present_at_termination);
    }
  }
}

// The three failures share one home, so each must leave the bundle in place for the next to mean
// anything.
TEST_F(UninstallManagerTest, AFailureBeforeTheTerminationRemovesNothing) {
  // A data directory level that is no directory is found only with data.
  test::removeTree(logs_);
  test::writeFile(logs_, "a file where a directory belongs");
  auto result = uninstallMacos(true, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::InvalidUninstallLocation);
  EXPECT_TRUE(log_.terminations.empty());
  EXPECT_TRUE(test::exists(bundle_));
  EXPECT_TRUE(test::exists(caches_ + "/stable"));
  EXPECT_TRUE(test::exists(root_ + "/uninstall"));

  // The bundle's parent is no directory: the manifest cannot be right.
  test::removeTree(logs_);
  // The directory really exists; only opening this exact path reports NotDir. The command turns
  // that into InvalidUninstallManifest, whereas AccessDenied below comes back unchanged.
  faults_.failIf(
      test::Op::OpenDir, [&](std::string_view p) { return p == home_ + "/Applications"; }, Error::NotDir);
  result = uninstallMacos(false, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::InvalidUninstallManifest);
  EXPECT_TRUE(log_.terminations.empty());
  EXPECT_TRUE(test::exists(bundle_));

  // Any other failure to open it is passed on.
  faults_.reset();
  faults_.failIf(
      test::Op::OpenDir, [&](std::string_view p) { return p == home_ + "/Applications"; }, Error::AccessDenied);
  result = uninstallMacos(false, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::AccessDenied);
  EXPECT_TRUE(test::exists(bundle_));
}

TEST_F(UninstallManagerTest, AFailedDeletionStopsThereAndIsReported) {
  struct Case {
    const char* what;
    bool delete_data;
    std::string failing;  // the name whose deletion fails
    std::vector<std::string> gone;
    std::vector<std::string> kept;
  };
  // The rows show the deletion order: the bundle goes first, and the manager and manifest outlast
  // self-extraction and the caches, so a failed run leaves something to run again.
  const std::vector<Case> cases = {
      {"bundle", false, "Example.app", {}, {"bundle", "manager", "manifest", "self-extraction"}},
      {"self-extraction", false, "self-extraction", {"bundle"}, {"manager", "manifest"}},
      {"caches", true, "stable", {"bundle"}, {"caches", "logs", "manager", "manifest"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    build(c.what);
    test::makeDirs(root_ + "/self-extraction");
    // Only the first deletion of that name fails: a step that went on
    // after it would delete the rest.
    bool fired = false;
    // Deletions are matched by bare name, not by full path as with OpenDir. The root, caches and
    // logs directories are all named "stable", so that row hits whichever goes first, the caches.
    // The name is compared before the exchange, so other deletions do not use up the single
    // failure.
    faults_.failIf(
        test::Op::DeleteTree, [&](std::string_view p) { return p == c.failing && !std::exchange(fired, true); },
        Error::AccessDenied);

    auto result = uninstallMacos(c.delete_data, true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::AccessDenied);
    // Any name without its own line is taken as the logs directory, so a new label needs a line
    // here.
    auto where = [&](const std::string& what) {
      if (what == "bundle") return bundle_;
      if (what == "manager") return root_ + "/uninstall";
      if (what == "manifest") return root_ + "/" + std::string(kUninstallManifestName);
      if (what == "self-extraction") return root_ + "/self-extraction";
      if (what == "caches") return caches_ + "/stable";
      return logs_ + "/stable";
    };
    for (const auto& g : c.gone) EXPECT_FALSE(test::exists(where(g))) << g;
    for (const auto& k : c.kept) EXPECT_TRUE(test::exists(where(k))) << k;
  }
}

TEST_F(UninstallManagerTest, OnlyARegularFileNamedUninstallIsAManager) {
  struct Case {
    std::string exe;
    Error uninstall_error;
    std::optional<Error> refresh_error;  // nullopt: the refresh works
  };
  test::makeDirs(support_ + "/dir/uninstall");
  test::makeDirs(dir_ / "elsewhere");
  test::writeFile(dir_ / "elsewhere/uninstall", "x");
  // The first two rows fail on the name alone. The third has the right name but is a directory,
  // which uninstall rejects as a location while refresh reports FileNotFound. The last is a
  // regular file with the right name but no installation around it.
  for (const Case& c : std::vector<Case>{
           {root_ + "/manager", Error::InvalidUninstallLocation, Error::InvalidUninstallLocation},
           {root_ + "/uninstall.app", Error::InvalidUninstallLocation, Error::InvalidUninstallLocation},
           {support_ + "/dir/uninstall", Error::InvalidUninstallLocation, Error::FileNotFound},
           {root_ + "/missing/uninstall", Error::FileNotFound, Error::FileNotFound},
           {dir_ / "elsewhere/uninstall", Error::FileNotFound, Error::FileNotFound},
       }) {
    SCOPED_TRACE(c.exe);
    test::ExePathIo io(faults_, c.exe);
    g_io = &io;
    // Quiet and with data is the widest deletion, so an executable wrongly accepted would show in
    // the checks after the loop.
    auto u = uninstallMacos(true, true);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error(), c.uninstall_error) << errorName(u.error());
    auto r = refreshMacosUninstallMetadata();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), *c.refresh_error) << errorName(r.error());
    // The local io ends with this pass, so g_io must not keep pointing at it. If an assertion
    // returns early, TearDown resets g_io instead.
    g_io = &*io_;
  }
  EXPECT_TRUE(log_.terminations.empty());
  EXPECT_TRUE(test::exists(bundle_));
  EXPECT_TRUE(test::exists(caches_ + "/stable"));
}

}  // namespace
}  // namespace plumtessel::main
