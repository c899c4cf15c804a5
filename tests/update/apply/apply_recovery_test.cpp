// What an apply run tidies after it ends: the failed payload's state, the
// relaunch of the previous application (with the wait for the application's
// process), the stale update state after success and the backup bundle.

#include "update/apply/apply_recovery.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bundle_fixture.h"
#include "support/fault_io.h"
#include "support/test_support.h"
#include "update/apply/apply_fixture.h"

// Drives the cleanup and relaunch functions against a bundle tree on disk and compares directory
// listings, captured warning lines and a launch log with exact expectations. The fixture builds
// the tree, loads the plan from it and names the log in an environment variable, so a relaunched
// application can leave a trace there. FaultIo makes chosen file operations or sleeps fail, and
// MainGlobals collects the printed lines. Relaunch tests pass a scripted probe or use the real
// one. They then poll the log, because the launched process writes it in its own time.
extern char** environ;

namespace plumtessel::test {
namespace {

using main::ApplyUpdatePhase;

// Same length as a real id but in lower case, unlike the 32 capital E's of a kept name below. Here
// it names a directory and a symlink, so it is their kind that must save them.
const std::string kOtherTid(32, 'e');

class ApplyRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    w_.build();
    // The world has to be built first, since the plan is read back from the file it wrote. Tests
    // that need another plan change a copy.
    plan_ = main::loadApplyUpdatePlan(w_.plan_path).value().plan;
    ::setenv(kLaunchLogVar, launchLog().c_str(), 1);
    // Tests compare the whole list of lines, so anything printed during setup must be gone before
    // they start.
    globals_.clearLines();
  }
  // The environment belongs to the process, so a variable left set would point later tests at this
  // test's log.
  void TearDown() override { ::unsetenv(kLaunchLogVar); }

  std::string launchLog() const { return w_.tmp / "launch.log"; }
  // The launch log's lines, waiting up to `seconds` for `expected` of them.
  std::vector<std::string> launches(std::size_t expected, double seconds = 5.0) const {
    // A steady clock keeps the wait the same length when the wall clock is changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      // The file is read from its start in each round; keeping the lines of the round before would
      // count them twice.
      std::vector<std::string> lines;
      if (exists(launchLog())) {
        std::istringstream in(readFile(launchLog()));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
      }
      // Returns early once enough lines are there, otherwise with whatever exists after the
      // deadline. A missing launch thus fails the caller's comparison instead of hanging, and a
      // caller that expects no launch sits out the full wait.
      if (lines.size() >= expected || std::chrono::steady_clock::now() > deadline) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void put(const std::string& name, const std::string& content = "x") {
    writeFile(w_.self_extraction + "/" + name, content);
  }

  ApplyWorld w_;
  FaultIo io_;
  // Has to stay below w_ and io_: members are initialised in declaration order and this one uses
  // both.
  MainGlobals globals_{io_, w_.envMap()};
  main::ApplyUpdatePlan plan_;
};

TEST_F(ApplyRecovery, PayloadInvalidationRemovesOnlyWhatTheFailedUpdateLeft) {
  const std::string tid = ApplyWorld::kTid;
  std::string other_record = w_.recordJson();
  // Swaps one six-character hash for another, which leaves a well-formed record that belongs to a
  // different update.
  other_record.replace(other_record.find("def456"), 6, "abc999");
  // Names tied to the plan's hash and id, together with the prepared-update record and its
  // previous and partial copies.
  const std::vector<std::string> removed = {
      "def456.recipe.json",
      "def456.tar.previous",
      "def456.tar." + tid + ".partial",
      ".def456." + tid + ".tar.zst",
      ".def456." + tid + ".tar.zst.partial",
      ".plumtessel-prepared-update.json",
      ".plumtessel-prepared-update.json.previous",
      ".plumtessel-prepared-update.json.1234.partial",
  };
  // Near misses: another hash, the finished tar, an id in capitals, an id that is too short, a
  // record name without its suffix. A looser name match would delete one of them and change the
  // listing.
  const std::vector<std::string> kept = {
      "abc123.recipe.json",
      "abc123.tar",
      "def456.tar",
      "def456.tar." + std::string(32, 'E') + ".partial",
      ".def456.abc.tar.zst",
      ".abc123." + tid + ".tar.zst",
      ".plumtessel-prepared-update.json.1234",
      ".plumtessel-prepared-update.json.other.partial",
      ".patch-" + tid + "-1.partial",
      "notes.txt",
  };
  for (const std::string phase_name : {"extracting", "validating_payload", "validating", "swapping"}) {
    SCOPED_TRACE(phase_name);
    // The round before leaves a directory and a symlink behind, and symlink() fails on a name that
    // exists, so each phase starts from an empty directory.
    removeTree(w_.self_extraction);
    makeDirs(w_.self_extraction);
    // The record files get real record text because their content counts; for the others the name
    // is enough.
    for (const auto& n : removed) put(n, n.starts_with(".plumtessel") ? w_.recordJson() : "x");
    for (const auto& n : kept) put(n);
    // A record of another update stays, as do entries that are no files.
    writeFile(w_.self_extraction + "/.plumtessel-prepared-update.json.other.partial", other_record);
    makeDirs(w_.self_extraction + "/.def456." + kOtherTid + ".tar.zst");
    // The relative target is a real file in the same directory, so a check that followed the link
    // would see a regular file and remove the entry.
    ASSERT_EQ(::symlink("abc123.tar", (w_.self_extraction + "/.def456." + kOtherTid + ".tar.zst.partial").c_str()), 0);

    // The first two phases of the list remove the leftovers; in the two later ones the call
    // succeeds and leaves the directory as it was.
    const bool sweeps = phase_name == "extracting" || phase_name == "validating_payload";
    const ApplyUpdatePhase phase = phase_name == "extracting"           ? ApplyUpdatePhase::Extracting
                                   : phase_name == "validating_payload" ? ApplyUpdatePhase::ValidatingPayload
                                   : phase_name == "validating"         ? ApplyUpdatePhase::Validating
                                                                        : ApplyUpdatePhase::Swapping;
    ASSERT_TRUE(main::cleanupInvalidApplyUpdatePayloadState(plan_, phase));
    std::vector<std::string> expected = kept;
    expected.push_back(".def456." + kOtherTid + ".tar.zst");
    expected.push_back(".def456." + kOtherTid + ".tar.zst.partial");
    if (!sweeps) expected.insert(expected.end(), removed.begin(), removed.end());
    // Vector equality depends on order, so the joined list is sorted before it is compared with
    // the listing.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listDir(w_.self_extraction), expected);
    // The directory and the symlink are passed over silently here, whereas the stale cleanup warns
    // about such entries.
    EXPECT_TRUE(globals_.lines().empty());
  }
}

TEST_F(ApplyRecovery, PayloadInvalidationReportsRemovalsAndReturnsWhatStopsIt) {
  put(".def456." + std::string(ApplyWorld::kTid) + ".tar.zst");
  // Fails the removal of one name; the archive put above must still go, which shows that the sweep
  // carries on after a failed entry.
  io_.failIf(
      Op::UnlinkAt, [](std::string_view p) { return p == "def456.recipe.json"; }, Error::AccessDenied);
  ASSERT_TRUE(main::cleanupInvalidApplyUpdatePayloadState(plan_, ApplyUpdatePhase::Extracting));
  EXPECT_EQ(globals_.lines(), std::vector<std::string>{"Warning: Could not invalidate failed update state "
                                                       "def456.recipe.json: error.AccessDenied"});
  EXPECT_EQ(listDir(w_.self_extraction), (std::vector<std::string>{"abc123.recipe.json", "def456.recipe.json"}));

  io_.reset();
  // A failure to read the directory itself is returned to the caller, unlike the single failed
  // removal above, which only warned.
  io_.failNth(Op::ReadDir, 1, Error::InputOutput);
  EXPECT_EQ(main::cleanupInvalidApplyUpdatePayloadState(plan_, ApplyUpdatePhase::Extracting).error(),
            Error::InputOutput);
  // Leaves a symlink at the old path that leads to the moved directory. The contents are still
  // reachable, but the call must refuse to go through the link.
  sh("mv " + shellQuote(w_.self_extraction) + " " + shellQuote(w_.root + "/moved") + " && ln -s moved " +
     shellQuote(w_.self_extraction));
  EXPECT_EQ(main::cleanupInvalidApplyUpdatePayloadState(plan_, ApplyUpdatePhase::Extracting).error(),
            Error::SymLinkLoop);
  main::ApplyUpdatePlan unfit = plan_;
  // The link is still in place, so getting InvalidUpdatePlan rather than SymLinkLoop shows that
  // the plan is checked before the directory is opened.
  unfit.recipe_sha256.reset();
  EXPECT_EQ(main::cleanupInvalidApplyUpdatePayloadState(unfit, ApplyUpdatePhase::Extracting).error(),
            Error::InvalidUpdatePlan);
}

TEST_F(ApplyRecovery, StaleCleanupKeepsThePayloadJustApplied) {
  // Mixes stale names with lookalikes such as a .bak copy and a record name one letter short,
  // which must survive.
  for (const std::string& n : std::vector<std::string>{
           "abc123.tar", "x.tar.zst", "def456.tar.previous", ".patch-" + std::string(ApplyWorld::kTid) + "-2.partial",
           std::string(".plumtessel-prepared-update.json.previous"), std::string("notes.txt"),
           std::string("def456.recipe.json.bak"), std::string(".plumtessel-prepared-update.jso")}) {
    put(n);
  }
  // This directory and the link below carry stale-looking suffixes but are not regular files, so
  // each is kept and gets a warning.
  makeDirs(w_.self_extraction + "/old.partial");
  ASSERT_EQ(::symlink("notes.txt", (w_.self_extraction + "/link.tar").c_str()), 0);
  io_.failIf(
      Op::UnlinkAt, [](std::string_view p) { return p == "x.tar.zst"; }, Error::AccessDenied);

  main::cleanupStaleCommittedApplyUpdateState(plan_);
  EXPECT_EQ(listDir(w_.self_extraction),
            (std::vector<std::string>{".plumtessel-prepared-update.jso", "def456.recipe.json", "def456.recipe.json.bak",
                                      "link.tar", "notes.txt", "old.partial", "x.tar.zst"}));
  // Warnings come in the order the directory is read, which is not fixed, so they are sorted
  // before the comparison.
  std::vector<std::string> lines = globals_.lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Warning: Could not remove stale update state x.tar.zst: error.AccessDenied",
                       "Warning: Refusing to remove non-file update state: link.tar",
                       "Warning: Refusing to remove non-file update state: old.partial",
                   }));
}

TEST_F(ApplyRecovery, StaleCleanupOfARetainedTarRemovesEveryRecipe) {
  put("def456.tar");
  main::ApplyUpdatePlan tar_plan = plan_;
  tar_plan.schema_version = 1;
  // Names the tar put above, which is why that file survives while both recipes go.
  tar_plan.retained_tar_path = w_.self_extraction + "/def456.tar";
  tar_plan.staging_path.reset();
  tar_plan.recipe_path.reset();
  tar_plan.recipe_sha256.reset();
  main::cleanupStaleCommittedApplyUpdateState(tar_plan);
  EXPECT_EQ(listDir(w_.self_extraction), std::vector<std::string>{"def456.tar"});
  EXPECT_TRUE(globals_.lines().empty());

  sh("mv " + shellQuote(w_.self_extraction) + " " + shellQuote(w_.root + "/moved") + " && ln -s moved " +
     shellQuote(w_.self_extraction));
  // The same symlink that makes payload invalidation return an error ends in a warning line here.
  main::cleanupStaleCommittedApplyUpdateState(tar_plan);
  EXPECT_EQ(globals_.lines(),
            std::vector<std::string>{"Warning: Could not clean stale committed update state: error.SymLinkLoop"});
}

TEST_F(ApplyRecovery, BackupRemoval) {
  const std::string backup = w_.app + ".previous";
  main::removeApplyUpdateBackup(backup);
  EXPECT_TRUE(globals_.lines().empty()) << "a missing backup is nothing to report";

  writeAppBundle(backup, w_.installedSpec());
  // Without write permission on Contents an ordinary user cannot unlink its entries, so removal
  // has to deal with the mode first.
  sh("chmod 0555 " + shellQuote(backup + "/Contents"));
  main::removeApplyUpdateBackup(backup);
  EXPECT_FALSE(exists(backup));
  EXPECT_TRUE(globals_.lines().empty());

  // A plain file at the backup path is refused and left in place; it is unlinked below to make
  // room for a directory.
  writeFile(backup, "not a bundle");
  main::removeApplyUpdateBackup(backup);
  EXPECT_TRUE(exists(backup));
  ::unlink(backup.c_str());
  makeDirs(backup);
  io_.failIf(
      Op::DeleteTree, [](std::string_view) { return true; }, Error::DeviceBusy);
  main::removeApplyUpdateBackup(backup);
  // A failed stat must be reported and not be taken for a missing backup, which would pass in
  // silence.
  io_.failIf(
      Op::StatAt, [](std::string_view) { return true; }, Error::AccessDenied);
  main::removeApplyUpdateBackup(backup);
  EXPECT_EQ(globals_.lines(),
            (std::vector<std::string>{
                "Warning: Could not remove previous application after update: error.InvalidUpdatePath",
                "Warning: Could not remove previous application after update: error.DeviceBusy",
                "Warning: Could not remove previous application after update: error.AccessDenied",
            }));
}

// A probe that answers from a script of errno values (the last one repeats)
// and counts its calls.
struct ScriptedProbe {
  // Must hold at least one value: with none, size() - 1 wraps round and the index runs past the
  // end.
  std::vector<int> answers;
  // Shared, so copies of the closure count into the same number and the test can read it after the
  // call.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  main::ParentProcessProbe probe() const {
    return [answers = answers, calls = calls](pid_t) {
      const auto i = static_cast<std::size_t>((*calls)++);
      // With {0, 0, ESRCH} the first two calls report a live process, and the third and later ones
      // a process that is gone.
      return answers[std::min(i, answers.size() - 1)];
    };
  }
};

TEST_F(ApplyRecovery, RelaunchDecisions) {
  // Sleeps end at once (their failure does not change the count), so the
  // two-minute wait can be shown in full.
  io_.failNth(Op::Sleep, 1, Error::Canceled, true);
  const std::string safely = "Warning: Could not safely relaunch the previous application after update failure: ";
  // A relaunch needs a parent known to be gone, from the flag or, in the phases before the swap,
  // from the probe. A failed rollback or a completed update rules it out even then.
  struct Case {
    const char* what;
    Error error;
    ApplyUpdatePhase phase;
    bool parent_exited;
    std::vector<int> answers;
    // 2147483648 turns into a negative pid in 32 signed bits, and kill() takes negative pids as
    // process groups, so it must be refused before any probe.
    std::uint32_t pid;
    // Zero means the decision falls without asking. The full two minutes take 1200 probes, 100 ms
    // apart.
    int probes;
    bool launched;
    std::string line;
  } cases[] = {
      {"rollback failed", Error::UpdateRollbackFailed, ApplyUpdatePhase::Swapping, true, {ESRCH}, 42, 0, false, ""},
      {"complete", Error::WriteFailed, ApplyUpdatePhase::Complete, true, {ESRCH}, 42, 0, false, ""},
      {"swap failed after the parent exited",
       Error::AccessDenied,
       ApplyUpdatePhase::Swapping,
       true,
       {0},
       42,
       0,
       true,
       ""},
      {"the wait itself timed out",
       Error::ParentProcessWaitTimedOut,
       ApplyUpdatePhase::WaitingForParent,
       false,
       {ESRCH},
       42,
       0,
       false,
       ""},
      {"integrating, parent not seen to exit",
       Error::AccessDenied,
       ApplyUpdatePhase::Integrating,
       false,
       {ESRCH},
       42,
       0,
       false,
       ""},
      {"launching, parent not seen to exit",
       Error::AccessDenied,
       ApplyUpdatePhase::Launching,
       false,
       {ESRCH},
       42,
       0,
       false,
       ""},
      {"validation, parent gone at the third probe",
       Error::InvalidUpdatePlan,
       ApplyUpdatePhase::Validating,
       false,
       {0, 0, ESRCH},
       42,
       3,
       true,
       ""},
      {"another user's process is alive",
       Error::InvalidUpdateArchive,
       ApplyUpdatePhase::Extracting,
       false,
       {EPERM, EPERM, ESRCH},
       42,
       3,
       true,
       ""},
      {"probe fails otherwise",
       Error::InvalidUpdateIdentity,
       ApplyUpdatePhase::ValidatingPayload,
       false,
       {EINVAL},
       42,
       1,
       false,
       safely + "error.Unexpected"},
      {"parent never exits",
       Error::InvalidUpdatePlan,
       ApplyUpdatePhase::Validating,
       false,
       {0},
       42,
       1200,
       false,
       safely + "error.ParentProcessWaitTimedOut"},
      {"pid negative as 32 bits",
       Error::InvalidUpdatePlan,
       ApplyUpdatePhase::Validating,
       false,
       {ESRCH},
       2147483648u,
       0,
       false,
       safely + "error.InvalidParentProcess"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(launchLog().c_str());
    globals_.clearLines();
    // The counter runs on through all cases, so each one is measured as a difference.
    const int sleeps_before = io_.calls(Op::Sleep);
    ScriptedProbe probe{c.answers};
    main::ApplyUpdatePlan p = plan_;
    p.parent_pid = c.pid;
    main::recoverApplyUpdateFailure(p, c.phase, c.parent_exited, c.error, probe.probe());
    EXPECT_EQ(*probe.calls, c.probes);
    // One sleep after each probe that found the process alive.
    EXPECT_EQ(io_.calls(Op::Sleep) - sleeps_before, c.probes == 1200 ? 1200 : std::max(0, c.probes - 1));
    EXPECT_EQ(globals_.lines(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    // A case without a launch uses up its whole wait, hence the short 0.2 seconds.
    EXPECT_EQ(launches(1, c.launched ? 5.0 : 0.2),
              c.launched ? std::vector<std::string>{"launched"} : std::vector<std::string>{});
  }
}

TEST_F(ApplyRecovery, ARelaunchThatCannotStartIsReported) {
  ::unlink((w_.app + "/Contents/MacOS/launcher").c_str());
  // The parent counts as exited, so no wait comes first and the failure is that of the start
  // itself, with a message that lacks the word "safely".
  main::recoverApplyUpdateFailure(plan_, ApplyUpdatePhase::Swapping, true, Error::AccessDenied);
  EXPECT_EQ(globals_.lines(),
            std::vector<std::string>{"Warning: Could not relaunch the previous application after update failure: "
                                     "error.FileNotFound"});
}

// The application's process is a child of the test, reaped by it, so the
// real probe sees it gone only once it has really exited.
TEST_F(ApplyRecovery, WaitsForTheApplicationBeforeStartingItAgain) {
  // Writing to the log is the script's last act, so the order of the two lines shows whether the
  // relaunch waited for it.
  const std::string script = "sleep 0.3; echo exited >> " + shellQuote(launchLog());
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // Reaping needs its own thread because the recovery call blocks this one. An unreaped child
  // still answers a signal probe as existing, so the wait would run to its timeout.
  std::thread reaper([child] {
    int status = 0;
    ::waitpid(child, &status, 0);
  });
  main::ApplyUpdatePlan p = plan_;
  p.parent_pid = static_cast<std::uint32_t>(child);
  main::recoverApplyUpdateFailure(p, ApplyUpdatePhase::Validating, false, Error::InvalidUpdatePlan);
  // A thread that is still joinable when destroyed terminates the program.
  reaper.join();
  EXPECT_EQ(launches(2), (std::vector<std::string>{"exited", "launched"}));
  // At least one sleep proves that the child was found alive first and really waited for.
  EXPECT_GE(io_.calls(Op::Sleep), 1);
  EXPECT_TRUE(globals_.lines().empty());
}

}  // namespace
}  // namespace plumtessel::test
