// The apply manager: its four roads and what each leaves behind, the helper
// check, the relaunch check after a refused plan, and the result file.

#include "update/apply/apply_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "install/install_root.h"
#include "support/bundle_fixture.h"
#include "support/fault_io.h"
#include "support/test_support.h"
#include "update/apply/apply_fixture.h"

namespace plumtessel::test {
namespace {

using main::ApplyUpdatePhase;

// Lets the tables below name "ok" and an error in the same column.
template <class T>
std::string errorOf(const Result<T>& r) {
  return r ? "ok" : std::string(errorName(r.error()));
}

// Builds the expected result file byte for byte, without a final newline. The message is inserted
// unescaped, so pass text that needs no JSON escaping. Identifier, channel and hash are fixed to
// those of the fixture's plan.
std::string resultJson(bool success, const std::string& phase, const std::string& message,
                       const std::string& version = "2.0") {
  return std::string("{\n  \"schema_version\": 1,\n  \"transaction_id\": \"") + ApplyWorld::kTid +
         "\",\n  \"success\": " + (success ? "true" : "false") + ",\n  \"phase\": \"" + phase +
         "\",\n  \"message\": \"" + message +
         "\",\n  \"identifier\": \"com.example.demo\",\n  \"channel\": \"stable\",\n  \"version\": \"" + version +
         "\",\n  \"hash\": \"def456\"\n}";
}

// run() hands the plan's path and the hooks to the manager. The hooks replace the process probe
// and the transaction, count their calls, and leave the rest of the road real: files are written
// and removed under w_, and the installed launcher is really started, which launched() sees
// through its log.
class ApplyManager : public ::testing::Test {
 protected:
  void SetUp() override {
    w_.build();
    helper_dir_ = w_.tmp / "helper";
    makeDirs(helper_dir_);
    // The name must end in the plan's transaction id, or the helper check refuses it.
    helper_ = helper_dir_ + "/plumtessel-update-" + ApplyWorld::kTid;
    // The file is not executed. The manager runs inside the test, and io_ reports this path as the
    // running program.
    writeFile(helper_, "helper", 0755);
    ::setenv(kLaunchLogVar, launchLog().c_str(), 1);
    // The application's process is gone at the first probe, unless a case
    // says otherwise.
    hooks_.probe = [this](pid_t) {
      ++probes_;
      return ESRCH;
    };
    // transaction_ is looked up when the hook is called, so a test can assign its own after SetUp.
    // The context is kept to let a test see what validation handed over.
    hooks_.transaction = [this](const main::ApplyUpdatePlan& plan, const main::ValidatedApplyUpdateContext& context,
                                ApplyUpdatePhase& phase, bool& parent_exited) -> Result<std::string> {
      ++transactions_;
      context_ = context;
      return transaction_(plan, phase, parent_exited);
    };
    // The log and the fault layer start afresh once the world is built, so lines, call counts and
    // nth-call faults refer to the test's own run.
    globals_.clearLines();
    fault_.reset();
  }
  // The environment outlives the fixture, so the variable must not leak into later tests.
  void TearDown() override { ::unsetenv(kLaunchLogVar); }

  Result<void> run() { return main::runApplyUpdateManager(w_.plan_path, hooks_); }

  std::string launchLog() const { return w_.tmp / "launch.log"; }
  // Whether the installed application was started (waiting a little for
  // its launcher to write).
  bool launched(double seconds) const {
    // Returns as soon as the line is there, so a long limit costs nothing when a launch happens.
    // Without one the whole time is spent, which is why tests expecting no launch pass 0.3 seconds
    // and the others 5.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The launcher's shell creates the log before it writes its line.
    auto content = [&] { return exists(launchLog()) ? readFile(launchLog()) : std::string(); };
    while (content() != "launched\n" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Read once more after the loop, so a line written during the last sleep still counts.
    return content() == "launched\n";
  }
  // The marker keeps a missing file apart from an empty one.
  std::string result() const { return exists(w_.result_path) ? readFile(w_.result_path) : "<none>"; }

  // The order of the members matters: io_ and globals_ are initialised from w_, io_ wraps fault_,
  // and globals_ is built on *io_.
  ApplyWorld w_;
  std::string helper_dir_;
  std::string helper_;
  FaultIo fault_;
  // The path is spelled out because helper_ is still empty while members are initialised; SetUp
  // fills it later with the same path.
  std::unique_ptr<ExePathIo> io_ =
      std::make_unique<ExePathIo>(fault_, w_.tmp / "helper/plumtessel-update-" + std::string(ApplyWorld::kTid));
  // Bound to the first io_. A test that replaces io_ has to build another MainGlobals on the new
  // object before it runs the manager.
  MainGlobals globals_{*io_, w_.envMap()};
  main::ApplyUpdateHooks hooks_;
  int probes_ = 0;
  int transactions_ = 0;
  main::ValidatedApplyUpdateContext context_;
  // The default fails, so a test that reaches the transaction without setting one sees an error
  // and not a false success.
  std::function<Result<std::string>(const main::ApplyUpdatePlan&, ApplyUpdatePhase&, bool&)> transaction_ =
      [](const main::ApplyUpdatePlan&, ApplyUpdatePhase&, bool&) -> Result<std::string> {
    return fail(Error::NotBuiltYet);
  };
};

// Without a hook the run calls the real transaction, which reads the
// fixture's recipe (a bare root, no recipe at all) and refuses it while
// extracting: the prepared bundle and its recipe go, the installed
// application is started again.
TEST_F(ApplyManager, WithoutAHookTheRealTransactionRuns) {
  // An empty hook selects the real transaction; the probe hook stays in place.
  hooks_.transaction = nullptr;
  EXPECT_EQ(errorOf(run()), "MissingField");
  EXPECT_EQ(result(), resultJson(false, "extracting", "MissingField"));
  EXPECT_FALSE(exists(w_.plan_path));
  EXPECT_FALSE(exists(helper_));
  EXPECT_FALSE(exists(w_.recipe));
  EXPECT_FALSE(exists(w_.prepared));
  EXPECT_TRUE(exists(w_.app + "/Contents/Resources/version.json"));
  // A single probe served the whole run, transaction and relaunch together.
  EXPECT_EQ(probes_, 1);
  EXPECT_TRUE(launched(5));
}

// A failure while extracting counts against the payload: def456.recipe.json goes, so the same bad
// payload is not left for another attempt. The installed version's abc123.recipe.json stays.
TEST_F(ApplyManager, FailedTransactionPublishesItsPhaseAndInvalidatesAFailedPayload) {
  transaction_ = [](const main::ApplyUpdatePlan&, ApplyUpdatePhase& phase, bool&) -> Result<std::string> {
    // The phase is an output of the transaction. Whatever it holds when the error comes back is
    // what the manager publishes.
    phase = ApplyUpdatePhase::Extracting;
    return fail(Error::UpdateRecipeHashMismatch);
  };
  EXPECT_EQ(errorOf(run()), "UpdateRecipeHashMismatch");
  EXPECT_EQ(transactions_, 1);
  EXPECT_EQ(context_.install_root_name, "stable");
  EXPECT_TRUE(context_.had_uninstall_manifest);
  EXPECT_EQ(result(), resultJson(false, "extracting", "UpdateRecipeHashMismatch"));
  EXPECT_EQ(listDir(w_.self_extraction), std::vector<std::string>{"abc123.recipe.json"});
  EXPECT_FALSE(exists(w_.plan_path));
  EXPECT_FALSE(exists(helper_));
  EXPECT_TRUE(launched(5));
  EXPECT_TRUE(globals_.lines().empty());
}

// In this phase the application may still be alive and the payload has not been blamed. The recipe
// is therefore kept, and the manager neither probes nor launches.
TEST_F(ApplyManager, FailureWhileTheApplicationStillRunsStartsNothing) {
  transaction_ = [](const main::ApplyUpdatePlan&, ApplyUpdatePhase& phase, bool&) -> Result<std::string> {
    phase = ApplyUpdatePhase::WaitingForParent;
    return fail(Error::ParentProcessWaitTimedOut);
  };
  EXPECT_EQ(errorOf(run()), "ParentProcessWaitTimedOut");
  EXPECT_EQ(result(), resultJson(false, "waiting_for_parent", "ParentProcessWaitTimedOut"));
  EXPECT_TRUE(exists(w_.recipe));
  EXPECT_EQ(probes_, 0);
  EXPECT_FALSE(launched(0.3));
}

// Each cleanup step is made to fail on its own. The manager reports a failed step and goes on to
// the next, and the transaction's error remains the one returned.
TEST_F(ApplyManager, FailureRoadReportsWhatItCouldNotDo) {
  transaction_ = [](const main::ApplyUpdatePlan&, ApplyUpdatePhase& phase, bool& parent_exited) -> Result<std::string> {
    phase = ApplyUpdatePhase::ValidatingPayload;
    // With this set the manager relies on the transaction's word and skips its own probe before
    // the relaunch.
    parent_exited = true;
    return fail(Error::InvalidUpdateIdentity);
  };
  fault_.failIf(
      Op::AtomicWriteFile, [](std::string_view) { return true; }, Error::NoSpaceLeft);
  // Invalidating the payload starts by opening this directory, so the fault hits that step and not
  // the plan's removal.
  fault_.failIf(
      Op::OpenDir, [&](std::string_view p) { return p == w_.self_extraction; }, Error::AccessDenied);
  fault_.failIf(
      Op::UnlinkAt, [&](std::string_view p) { return p == helper_; }, Error::FileBusy);
  EXPECT_EQ(errorOf(run()), "InvalidUpdateIdentity");
  // The exact sequence is compared: result first, then payload, then helper. The plan was removed
  // without trouble and so has no line.
  EXPECT_EQ(globals_.lines(), (std::vector<std::string>{
                                  "ERROR: Could not publish update failure result: error.NoSpaceLeft",
                                  "Warning: Could not invalidate failed update payload: error.AccessDenied",
                                  "Warning: Could not remove update helper: error.FileBusy",
                              }));
  EXPECT_EQ(result(), "<none>");
  EXPECT_FALSE(exists(w_.plan_path));
  EXPECT_TRUE(exists(helper_));
  EXPECT_EQ(probes_, 0) << "the transaction saw the application exit";
  EXPECT_TRUE(launched(5));
}

// The transaction's value is the path of the replaced bundle, which the manager deletes once the
// update has succeeded.
TEST_F(ApplyManager, SuccessPublishesOnceAndCleansUp) {
  const std::string backup = w_.app + ".previous";
  transaction_ = [&](const main::ApplyUpdatePlan&, ApplyUpdatePhase& phase,
                     bool& parent_exited) -> Result<std::string> {
    phase = ApplyUpdatePhase::Launching;
    parent_exited = true;
    // Gives the manager a directory with something in it, so removing the backup has to go through
    // a tree.
    makeDirs(backup + "/Contents");
    return backup;
  };
  // Belongs to the replaced version. After a success both abc123 files are gone and the new
  // version's recipe is what remains.
  writeFile(w_.self_extraction + "/abc123.tar", "old base");
  writeFile(w_.result_path, "an earlier run's result");
  EXPECT_EQ(errorOf(run()), "ok");
  EXPECT_EQ(result(), resultJson(true, "complete", "Update applied successfully."));
  EXPECT_EQ(listDir(w_.self_extraction), std::vector<std::string>{"def456.recipe.json"});
  EXPECT_FALSE(exists(backup));
  EXPECT_FALSE(exists(w_.plan_path));
  EXPECT_FALSE(exists(helper_));
  // The lock file and the result stay in the root; the plan's absence from this list is part of
  // the check.
  EXPECT_EQ(listDir(w_.root),
            (std::vector<std::string>{".plumtessel-prepare.lock", ".plumtessel-uninstall.json",
                                      ".plumtessel-update-" + std::string(ApplyWorld::kTid) + ".result.json",
                                      "self-extraction", "uninstall"}));
  EXPECT_FALSE(launched(0.3)) << "the transaction launches the update, the manager nothing";
  EXPECT_TRUE(globals_.lines().empty());
}

// The result is published before cleanup and, if that fails, once more after it, when deleting the
// old files may have freed space. The backup path returned here was not created, and its absence
// adds no warning.
TEST_F(ApplyManager, SuccessRetriesTheResultOnceAfterCleanup) {
  transaction_ = [&](const main::ApplyUpdatePlan&, ApplyUpdatePhase&, bool&) -> Result<std::string> {
    return w_.app + ".previous";
  };
  // Just the first write fails, so the second one, after cleanup, leaves the complete result.
  fault_.failNth(Op::AtomicWriteFile, 1, Error::NoSpaceLeft);
  EXPECT_EQ(errorOf(run()), "ok");
  EXPECT_EQ(result(), resultJson(true, "complete", "Update applied successfully."));
  EXPECT_EQ(globals_.lines(),
            std::vector<std::string>{"Warning: Will retry update result publication after cleanup: error.NoSpaceLeft"});
  EXPECT_EQ(fault_.calls(Op::AtomicWriteFile), 2);
}

// The two writes fail with different errors to show which one is returned: the later DiskQuota,
// not NoSpaceLeft. Cleanup has still run in between, so plan, helper and old payload are gone.
TEST_F(ApplyManager, SuccessWhoseResultCannotBeWrittenEndsWithThatError) {
  transaction_ = [&](const main::ApplyUpdatePlan&, ApplyUpdatePhase&, bool&) -> Result<std::string> {
    return w_.app + ".previous";
  };
  fault_.failNth(Op::AtomicWriteFile, 1, Error::NoSpaceLeft);
  fault_.failNth(Op::AtomicWriteFile, 2, Error::DiskQuota);
  EXPECT_EQ(errorOf(run()), "DiskQuota");
  EXPECT_EQ(result(), "<none>");
  EXPECT_FALSE(exists(w_.plan_path));
  EXPECT_FALSE(exists(helper_));
  EXPECT_EQ(listDir(w_.self_extraction), std::vector<std::string>{"def456.recipe.json"});
}

// A valid plan is enough to publish the refusal, remove the plan and start the installed
// application again. The helper file stays, since the running program was not shown to be that
// file, and the recipe stays because the payload was not tried.
TEST_F(ApplyManager, WrongHelperWithAValidPlan) {
  io_ = std::make_unique<ExePathIo>(fault_, helper_dir_ + "/renamed-helper");
  // Needed because globals_ was built on the object that the line above replaced.
  MainGlobals globals(*io_, w_.envMap());
  EXPECT_EQ(errorOf(run()), "InvalidUpdateHelper");
  EXPECT_EQ(transactions_, 0);
  EXPECT_EQ(result(), resultJson(false, "validating", "InvalidUpdateHelper"));
  EXPECT_FALSE(exists(w_.plan_path));
  EXPECT_TRUE(exists(helper_));
  EXPECT_TRUE(exists(w_.recipe));
  EXPECT_EQ(probes_, 1);
  EXPECT_TRUE(launched(5));
}

// What a refusal may touch depends on what was proven before it. With a wrong helper and a bad
// plan nothing is changed. With the right helper its file is removed, but the plan goes and a
// result is written only as far as their paths have been established. The relaunch has a check of
// its own, so it can go ahead under a plan whose version is too long.
TEST_F(ApplyManager, RefusedPlanRoads) {
  struct Case {
    const char* what;
    std::function<void(ApplyWorld&)> change;
    // Chooses the program path that io_ reports: the real helper, or a name with another
    // transaction id.
    bool helper_valid;
    const char* error;
    std::string result;  // "<none>" when not written
    bool plan_left;
    bool helper_left;
    bool relaunched;
    std::vector<std::string> lines;
  } cases[] = {
      {"the helper is not this transaction's",
       [](ApplyWorld& w) { w.set("version", "\"" + std::string(300, 'v') + "\""); },
       false,
       "InvalidUpdatePlan",
       "<none>",
       true,
       true,
       false,
       {}},
      {"version too long: nothing proven, the target may still be relaunched",
       [](ApplyWorld& w) { w.set("version", "\"" + std::string(300, 'v') + "\""); },
       true,
       "InvalidUpdatePlan",
       "<none>",
       true,
       false,
       true,
       {}},
      {"result path outside the install root",
       [](ApplyWorld& w) {
         // The file name is the right one for this transaction; the directory alone is wrong.
         w.set("result_path", jsonText(w.home + "/.plumtessel-update-" + ApplyWorld::kTid + ".result.json"));
       },
       true,
       "InvalidUpdatePath",
       "<none>",
       false,
       false,
       true,
       {}},
      {"prepared update of another version",
       [](ApplyWorld& w) { writeFile(w.record, w.recordJson("1.9")); },
       true,
       "InvalidPreparedUpdate",
       resultJson(false, "validating", "InvalidPreparedUpdate"),
       false,
       false,
       true,
       {}},
      {"application path not a directory",
       [](ApplyWorld& w) { w.set("app_bundle_path", jsonText(w.app + "/Contents/Resources/version.json")); },
       true,
       "InvalidUpdatePath",
       resultJson(false, "validating", "InvalidUpdatePath"),
       false,
       false,
       false,
       {"Warning: Refusing to relaunch an unvalidated update target: error.InvalidUpdatePath"}},
      {"no process to wait for",
       [](ApplyWorld& w) { w.set("parent_pid", "0"); },
       true,
       "InvalidUpdatePlan",
       "<none>",
       true,
       false,
       false,
       {"Warning: Refusing to relaunch an unvalidated update target: error.InvalidUpdatePlan"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Earlier rows change the plan and the record and lose the helper, so these are restored
    // before the row makes its own change.
    w_.plan = w_.defaultPlan();
    writeFile(w_.record, w_.recordJson());
    writeFile(helper_, "helper", 0755);
    ::unlink(launchLog().c_str());
    ::unlink(w_.result_path.c_str());
    globals_.clearLines();
    // set() works on the plan in memory, so the change has to come before writePlan puts it on
    // disk.
    c.change(w_);
    w_.writePlan();
    io_ = std::make_unique<ExePathIo>(fault_, c.helper_valid ? helper_ : helper_dir_ + "/plumtessel-update-x");
    MainGlobals globals(*io_, w_.envMap());
    EXPECT_EQ(errorOf(run()), c.error);
    EXPECT_EQ(transactions_, 0);
    EXPECT_EQ(result(), c.result);
    EXPECT_EQ(exists(w_.plan_path), c.plan_left);
    EXPECT_EQ(exists(helper_), c.helper_left);
    // The waiting time follows the expectation: up to 5 seconds for a launch that should come, 0.3
    // to see that none does.
    EXPECT_EQ(launched(c.relaunched ? 5 : 0.3), c.relaunched);
    // Read from the local globals, the ones in force during this run, and not from the fixture's.
    EXPECT_EQ(globals.lines(), c.lines);
  }
}

// The record says 1.9 where the plan says 2.0, so validation refuses before the transaction.
// Neither a failed result nor a plan that cannot be removed stops the helper's removal or changes
// the returned error.
TEST_F(ApplyManager, RefusedPlanRoadReportsWhatItCouldNotDo) {
  writeFile(w_.record, w_.recordJson("1.9"));
  fault_.failIf(
      Op::AtomicWriteFile, [](std::string_view) { return true; }, Error::ReadOnlyFileSystem);
  fault_.failIf(
      Op::UnlinkAt, [&](std::string_view p) { return p == w_.plan_path; }, Error::AccessDenied);
  EXPECT_EQ(errorOf(run()), "InvalidPreparedUpdate");
  EXPECT_EQ(globals_.lines(), (std::vector<std::string>{
                                  "ERROR: Could not publish update validation failure result: error.ReadOnlyFileSystem",
                                  "Warning: Could not remove rejected update plan: error.AccessDenied",
                              }));
  EXPECT_TRUE(exists(w_.plan_path));
  EXPECT_FALSE(exists(helper_));
}

// A refused run may be a second helper of this plan, after the first one
// has published: the first one's outcome stays. With none there yet, the
// refusal is published as before.
TEST_F(ApplyManager, ARefusedRunLeavesAPublishedOutcome) {
  // Stands for the first helper's outcome, and is compared in full so that even a rewrite with
  // other content would show.
  const std::string success = resultJson(true, "complete", "Update applied successfully.");
  struct Case {
    const char* what;
    bool busy;  // another run holds the preparation lock; else the plan no longer validates
    bool earlier_result;
    const char* error;
    std::string result;
  } cases[] = {
      {"busy, over a success", true, true, "UpdatePreparationBusy", success},
      {"busy, nothing published yet", true, false, "UpdatePreparationBusy",
       resultJson(false, "validating", "UpdatePreparationBusy")},
      {"refused by validation, over a success", false, true, "InvalidPreparedUpdate", success},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The busy rows need a record that validates, or the refusal would come from validation and
    // not from the lock.
    writeFile(w_.record, c.busy ? w_.recordJson() : w_.recordJson("1.9"));
    writeFile(helper_, "helper", 0755);
    w_.writePlan();
    ::unlink(w_.result_path.c_str());
    if (c.earlier_result) writeFile(w_.result_path, success);
    // Taken with the plan and any earlier result in place but before the lock, so the names that
    // may differ afterwards are known.
    const std::vector<std::string> before = listDir(w_.root);
    // Declared outside the block below so that the lock is held through the run and let go at the
    // end of the row, before the next one.
    std::optional<platform::File> held;
    if (c.busy) {
      const platform::Dir root = *platform::posixIo().openDir(platform::Dir::cwd(), w_.root, false);
      // The lock also shuts out a second taker in the same process, so no child process is needed
      // to make the run busy.
      auto lock = main::takePreparationLock(platform::posixIo(), root);
      ASSERT_TRUE(lock) << errorName(lock.error());
      held = std::move(*lock);
    }
    EXPECT_EQ(errorOf(run()), c.error);
    EXPECT_EQ(transactions_, 0);
    EXPECT_EQ(result(), c.result);
    // No temporary name stays beside it.
    auto others = [](std::vector<std::string> names) {
      // These three names may come or go in a proper run: the lock is created, the plan removed,
      // the result published. With them taken out both listings must agree, and a leftover
      // temporary file would break that.
      for (const std::string& own :
           {std::string(".plumtessel-prepare.lock"), ".plumtessel-update-" + std::string(ApplyWorld::kTid) + ".json",
            ".plumtessel-update-" + std::string(ApplyWorld::kTid) + ".result.json"})
        std::erase(names, own);
      return names;
    };
    EXPECT_EQ(others(listDir(w_.root)), others(before));
  }
}

// Without a loaded plan there is no proven path to write to, delete or start, so the helper stays
// too and nothing is logged.
TEST_F(ApplyManager, APlanThatCannotBeLoadedTouchesNothing) {
  w_.set("unexpected", "1");
  w_.writePlan();
  EXPECT_EQ(errorOf(run()), "UnknownField");
  // The same file spelled with "/./". The tail is the plan's real path without the root and its
  // slash: for root "/r" and "/r/p.json", substr(3) gives "p.json". The error is InvalidUpdatePath
  // and not UnknownField, so the path is judged before the content.
  EXPECT_EQ(errorOf(main::runApplyUpdateManager(
                w_.root + "/./" + applyRealPath(w_.plan_path).substr(w_.root.size() + 1), hooks_)),
            "InvalidUpdatePath");
  EXPECT_TRUE(exists(w_.plan_path));
  EXPECT_TRUE(exists(helper_));
  EXPECT_EQ(result(), "<none>");
  EXPECT_EQ(probes_, 0);
  EXPECT_FALSE(launched(0.3));
  EXPECT_TRUE(globals_.lines().empty());
}

// The relaunch starts the installed application, so its check covers schema, platform, identity,
// root and bundle, and ignores what concerns the new version alone.
TEST_F(ApplyManager, RelaunchCheck) {
  struct Case {
    const char* what;
    std::function<void(main::ApplyUpdatePlan&)> change;
    const char* error;
  } cases[] = {
      {"as planned", [](main::ApplyUpdatePlan&) {}, "ok"},
      {"version, hash and payload are not looked at",
       [](main::ApplyUpdatePlan& p) {
         // Each of these four values is unusable for an update, yet the installed application may
         // still be started.
         p.version = std::string(300, 'v');
         p.hash = "NOT A HASH";
         p.recipe_path = "relative";
         p.result_path = "/elsewhere";
       },
       "ok"},
      {"schema 3", [](main::ApplyUpdatePlan& p) { p.schema_version = 3; }, "InvalidUpdatePlan"},
      {"another platform", [](main::ApplyUpdatePlan& p) { p.platform = "linux"; }, "InvalidUpdatePlan"},
      {"channel outside the three", [](main::ApplyUpdatePlan& p) { p.channel = "beta"; }, "InvalidUpdateIdentity"},
      {"another application's root", [](main::ApplyUpdatePlan& p) { p.identifier = "com.example.other"; },
       "InvalidUpdatePath"},
      {"root not canonical", [](main::ApplyUpdatePlan& p) { p.channel_root += "/"; }, "InvalidUpdatePath"},
      {"application not canonical", [](main::ApplyUpdatePlan& p) { p.app_bundle_path += "/."; }, "InvalidUpdatePath"},
      {"application missing", [](main::ApplyUpdatePlan& p) { p.app_bundle_path += "x"; }, "InvalidUpdatePath"},
      {"installed bundle of another channel", [](main::ApplyUpdatePlan& p) { p.channel = "dev"; },
       "InvalidUpdateIdentity"},
  };
  const main::ApplyUpdatePlan plan = main::loadApplyUpdatePlan(w_.plan_path).value().plan;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every row edits a fresh copy, so changes do not add up.
    main::ApplyUpdatePlan p = plan;
    c.change(p);
    EXPECT_EQ(errorOf(main::checkApplyUpdateRelaunchTarget(p)), c.error);
  }
  // A root the application's names do not vouch for, and one that is not
  // there (the layout proof is part of the check).
  main::ApplyUpdatePlan other = plan;
  // Tried first while missing, which gives FileNotFound, and then as an existing directory, where
  // the name is what fails.
  other.channel_root = w_.id_root + "/Elsewhere";
  EXPECT_EQ(errorOf(main::checkApplyUpdateRelaunchTarget(other)), "FileNotFound");
  makeDirs(other.channel_root);
  EXPECT_EQ(errorOf(main::checkApplyUpdateRelaunchTarget(other)), "InvalidUpdatePath");
}

// The name and the file are judged separately: a wrong name, or a path that reaches the file
// through a linked directory, is InvalidUpdateHelper, while a missing file, a directory or a final
// link is InvalidUpdatePath.
TEST_F(ApplyManager, HelperCheck) {
  const std::string tid = ApplyWorld::kTid;
  const std::string deleted = helper_ + " (deleted)";
  // Linux adds " (deleted)" to the reported path of a running program whose file was unlinked. A
  // real file under that name makes sure the row is refused for the name and not for a missing
  // file.
  writeFile(deleted, "a file that happens to carry the marker", 0755);
  makeDirs(helper_dir_ + "/sub/plumtessel-update-" + tid);
  makeDirs(w_.tmp / "real-dir");
  writeFile(w_.tmp / ("real-dir/plumtessel-update-" + tid), "helper", 0755);
  // The last component is a regular file with the right name, so the linked directory above it is
  // the sole reason for refusal.
  ASSERT_EQ(::symlink((w_.tmp / "real-dir").c_str(), (w_.tmp / "linked-dir").c_str()), 0);
  makeDirs(helper_dir_ + "/link");
  // Here the last component itself is the link, and it leads to the valid helper.
  ASSERT_EQ(::symlink(helper_.c_str(), (helper_dir_ + "/link/plumtessel-update-" + tid).c_str()), 0);
  struct Case {
    const char* what;
    std::string exe;
    std::string tid;
    const char* error;
  } cases[] = {
      {"the helper", helper_, tid, "ok"},
      {"named after another transaction", helper_dir_ + "/plumtessel-update-" + std::string(32, 'f'), tid,
       "InvalidUpdateHelper"},
      {"another name", helper_dir_ + "/extractor", tid, "InvalidUpdateHelper"},
      {"the kernel's name of a deleted helper", deleted, tid, "InvalidUpdateHelper"},
      {"missing", w_.tmp / ("missing/plumtessel-update-" + tid), tid, "InvalidUpdatePath"},
      {"a directory", helper_dir_ + "/sub/plumtessel-update-" + tid, tid, "InvalidUpdatePath"},
      {"a link", helper_dir_ + "/link/plumtessel-update-" + tid, tid, "InvalidUpdatePath"},
      {"reached through a linked directory", w_.tmp / ("linked-dir/plumtessel-update-" + tid), tid,
       "InvalidUpdateHelper"},
      {"no transaction id", helper_, "x", "InvalidUpdatePlan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Wraps the plain system I/O, so no injected fault can take part in these rows.
    ExePathIo io(platform::posixIo(), c.exe);
    MainGlobals globals(io, {});
    auto got = main::validateApplyUpdateHelper(c.tid);
    EXPECT_EQ(errorOf(got), c.error);
    if (got) {
      EXPECT_EQ(*got, c.exe);
    }
  }
  // A failure to learn the program's own path is passed on unchanged. The globals below use fault_
  // directly, since ExePathIo supplies a path itself.
  fault_.failNth(Op::SelfExePath, 1, Error::NameTooLong);
  MainGlobals globals(fault_, {});
  EXPECT_EQ(errorOf(main::validateApplyUpdateHelper(tid)), "NameTooLong");
}

TEST(ApplyResult, WrittenFormAndAtomicReplacement) {
  TempDir tmp;
  main::ApplyUpdatePlan plan;
  plan.transaction_id = ApplyWorld::kTid;
  // The quote here and the backslash in the version must be escaped in the output, while the
  // non-ASCII bytes are written as they are.
  plan.identifier = "com.example.\"demo\"";
  plan.channel = "dev";
  plan.version = "2.0 \xc3\xa9\\";
  plan.hash = "def456";
  plan.result_path = tmp / "result.json";
  const std::string text =
      main::renderApplyUpdateResult(plan, false, ApplyUpdatePhase::ValidatingPayload, "InvalidUpdateIdentity");
  EXPECT_EQ(text, std::string("{\n  \"schema_version\": 1,\n  \"transaction_id\": \"") + ApplyWorld::kTid +
                      "\",\n  \"success\": false,\n  \"phase\": \"validating_payload\",\n  \"message\": "
                      "\"InvalidUpdateIdentity\",\n  \"identifier\": \"com.example.\\\"demo\\\"\",\n  \"channel\": "
                      "\"dev\",\n  \"version\": \"2.0 \xc3\xa9\\\\\",\n  \"hash\": \"def456\"\n}");
  // The application's own JSON reader gives the same text back.
  writeFile(tmp / "rendered.json", text);
  // Parsing and printing again with an indent of 2 must reproduce the text, which pins key order,
  // spacing and escapes at once. PYTHONIOENCODING keeps the output independent of the machine's
  // locale.
  EXPECT_EQ(sh("PYTHONIOENCODING=utf-8 " + python3() +
               " -c 'import json, sys\nsys.stdout.write(json.dumps(json.load(open(sys.argv[1], encoding=\"utf-8\")), "
               "indent=2, ensure_ascii=False))' " +
               shellQuote(tmp / "rendered.json")),
            text);

  // Listed in the order of the enum's values, because the loop below casts the index to a phase. A
  // new phase needs its name here and a higher loop bound.
  const std::string names[] = {"validating", "waiting_for_parent", "extracting", "validating_payload",
                               "swapping",   "integrating",        "launching",  "complete"};
  for (std::uint8_t i = 0; i < 8; ++i) {
    EXPECT_EQ(main::applyUpdatePhaseName(static_cast<ApplyUpdatePhase>(i)), names[i]);
  }

  MainGlobals globals(platform::posixIo(), {});
  // The old file's narrow mode shows below whether permissions are carried over from the file
  // being replaced.
  writeFile(plan.result_path, "an earlier result", 0600);
  // The mask is process-wide and set by whoever runs the tests; under 077 a newly created file
  // would lose its group and other bits. 022 fixes it for the publication, and the old mask is put
  // back afterwards.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(main::publishApplyUpdateResult(plan, true, ApplyUpdatePhase::Complete, "Update applied successfully."));
  ::umask(old_mask);
  EXPECT_EQ(readFile(plan.result_path),
            main::renderApplyUpdateResult(plan, true, ApplyUpdatePhase::Complete, "Update applied successfully."));
  struct stat st {};
  ASSERT_EQ(::stat(plan.result_path.c_str(), &st), 0);
  // 07777 strips the file type from st_mode. The expected 0644 differs from the earlier file's
  // 0600, so the replacement has its own mode.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Nothing but the two known files is left, so the replacement leaves no temporary name behind.
  EXPECT_EQ(listDir(tmp.path()), (std::vector<std::string>{"rendered.json", "result.json"}));
}

}  // namespace
}  // namespace plumtessel::test
