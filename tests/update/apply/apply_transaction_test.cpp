// The apply transaction in-process, through the manager's whole run: its
// phases and lines, what it refuses, and "nothing lost, step by step": each
// rename, write, spawn and sync of a run made to fail in turn, after which
// the application's path holds one whole build (the old one, or the new
// one), the result names the failure and the right build was started.

#include "update/apply/apply_transaction.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/io.h"
#include "support/bundle_fixture.h"
#include "support/fault_io.h"
#include "support/test_support.h"
#include "support/update_fixture.h"
#include "update/apply/apply_manager.h"

namespace plumtessel::test {
namespace {

constexpr std::uint32_t kGone = 424242;

// One prepared (or retained) update, applied in-process with the helper's
// path reported by the I/O runtime and the application's process gone.
class Apply {
 public:
  explicit Apply(int schema, std::function<void(UpdateFixture&)> adjust = {}) : schema_(schema), f_(false) {
    if (adjust) adjust(f_);
    schema == 2 ? f_.prepare(kGone) : f_.retain(kGone);
    makeDirs(bin());
    setXattr("exit 0");
    ::setenv(kLaunchLogVar, f_.box().launchLog().c_str(), 1);
  }

  UpdateFixture& f() { return f_; }
  FaultIo& fault() { return fault_; }
  const std::vector<std::string>& lines() const { return globals_->lines(); }
  bool hasLine(const std::string& l) const { return std::ranges::find(lines(), l) != lines().end(); }
  std::string bin() const { return f_.box().root() + "/bin"; }
  void setXattr(const std::string& body) { writeFile(bin() + "/xattr", "#!/bin/sh\n" + body + "\n", 0755); }
  std::string path() const { return bin() + ":/usr/bin:/bin"; }

  // The run as the helper would do it.
  Result<void> run(
      main::ParentProcessProbe probe = [](pid_t) { return ESRCH; }, std::string search = "") {
    if (search.empty()) search = path();
    exe_io_.emplace(fault_, f_.helper());
    globals_.emplace(*exe_io_, platform::EnvMap{{"HOME", f_.box().home()}, {"PATH", search}});
    main::ApplyUpdateHooks hooks;
    hooks.probe = std::move(probe);
    return main::runApplyUpdateManager(f_.planPath(), hooks);
  }

  std::string result() const { return exists(f_.resultPath()) ? readFile(f_.resultPath()) : ""; }
  // Waits for `n` launches, then a moment more to see there are no others.
  std::vector<std::string> launches(std::size_t n) {
    f_.box().waitForLaunches(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return f_.box().waitForLaunches(n + 1, 0);
  }

 private:
  int schema_;
  UpdateFixture f_;
  FaultIo fault_;
  std::optional<ExePathIo> exe_io_;
  std::optional<MainGlobals> globals_;
};

TEST(ApplyTransaction, PhasesAndLinesOfASuccessfulRun) {
  Apply a(2, [](UpdateFixture& f) { f.newApp().files.push_back({"bin/launcher", "#!/bin/sh\n"}); });
  const std::string bundle = a.f().prepared() + "/" + appFileName(a.f().newApp());
  struct stat before {};
  ASSERT_EQ(::stat((bundle + "/bin/launcher").c_str(), &before), 0);
  ASSERT_TRUE(a.run().has_value());
  EXPECT_TRUE(a.f().newAtApp());
  const std::vector<std::string> expected = {
      "DEBUG: fixExecutablePermissions called with dir: " + bundle,
      "DEBUG: Processing executables list...",
      "DEBUG: Skipping chmod on macOS app bundle to preserve code signature: " + bundle + "/bin/launcher",
      "DEBUG: Done with executables list",
      "DEBUG: fixExecutablePermissions completed successfully",
      "Removing quarantine attributes from: " + bundle,
      "Successfully removed quarantine attributes",
      "Installed macOS uninstaller: " + a.f().root() + "/uninstall",
  };
  EXPECT_EQ(a.lines(), expected);
  struct stat after {};
  ASSERT_EQ(::stat((a.f().app() + "/bin/launcher").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(readFile(a.f().root() + "/uninstall"), "#!/bin/sh\n# manager of 2.0\n");
  EXPECT_EQ(a.launches(1), std::vector<std::string>{"launched 2.0"});
}

TEST(ApplyTransaction, QuarantineRemovalNeverFailsTheRun) {
  const struct {
    const char* xattr;  // nullptr: not on PATH
    std::string line;
  } cases[] = {
      {nullptr, "Warning: Failed to run xattr to remove quarantine: error.FileNotFound"},
      {"exit 1", "Warning: xattr returned exit code 1 (quarantine might not have been set)"},
      {"kill -KILL $$", "Warning: xattr process terminated unexpectedly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Apply a(2);
    if (c.xattr) a.setXattr(c.xattr);
    ASSERT_TRUE(a.run([](pid_t) { return ESRCH; }, c.xattr ? a.path() : "/nonexistent").has_value());
    EXPECT_TRUE(a.hasLine(c.line));
    EXPECT_TRUE(a.f().newAtApp());
    EXPECT_EQ(a.launches(1), std::vector<std::string>{"launched 2.0"});
  }
}

// Failures the transaction itself detects: the error, the phase it leaves,
// and that the installed build is untouched and started again.
TEST(ApplyTransaction, RefusedUpdatesLeaveTheOldBuild) {
  struct Case {
    const char* what;
    int schema;
    std::function<void(Apply&)> arrange;
    const char* error;
    const char* phase;
    bool tree_kept = false;  // the new tree is left (failure before extracting)
    bool relaunched = true;  // false: the application may still run
  };
  const Case cases[] = {
      {"a second entry beside the prepared bundle", 2,
       [](Apply& a) { writeFile(a.f().prepared() + "/.DS_Store", "x"); }, "InvalidUpdateArchive", "extracting"},
      {"the recipe changed after it was recorded", 2,
       [](Apply& a) { writeFile(a.f().newRecipe(), readFile(a.f().newRecipe()) + " "); }, "UpdateRecipeHashMismatch",
       "extracting"},
      {"the bundle is not the recipe's root", 2,
       [](Apply& a) {
         sh("mv " + shellQuote(a.f().prepared() + "/" + appFileName(a.f().newApp())) + " " +
            shellQuote(a.f().prepared() + "/Other.app"));
       },
       "InvalidUpdateIdentity", "extracting"},
      {"a file of the bundle differs from the recipe", 2,
       [](Apply& a) {
         writeFile(a.f().prepared() + "/" + appFileName(a.f().newApp()) + "/Contents/Resources/data.txt", "NEW DATA");
       },
       "FileHashMismatch", "extracting"},
      {"a retained tar that is not a bundle", 1,
       [](Apply& a) {
         const std::string src = a.f().box().work() + "/loose";
         makeDirs(src);
         writeFile(src + "/x", "x");
         makeTar(TarTool::Gnu, src, "x", a.f().retainedTar());
       },
       "InvalidUpdateArchive", "extracting"},
      {"a regular file where the temporary tree goes", 1,
       [](Apply& a) { writeFile(a.f().app() + ".update-" + a.f().transactionId(), "mine"); }, "InvalidUpdatePath",
       "validating", true},
      {"an application id that reads as negative", 2,
       [](Apply& a) {
         sh("sed -i 's/\"parent_pid\":424242/\"parent_pid\":2147483648/' " + shellQuote(a.f().planPath()));
       },
       "InvalidParentProcess", "waiting_for_parent", false, false},
      {"a regular file where the backup goes", 2, [](Apply& a) { writeFile(a.f().backup(), "mine"); },
       "InvalidUpdatePath", "swapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Apply a(c.schema);
    c.arrange(a);
    const std::string tree = c.schema == 2 ? a.f().prepared() : a.f().app() + ".update-" + a.f().transactionId();
    auto r = a.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(errorName(r.error()), c.error);
    const std::string result = a.result();
    EXPECT_EQ(resultField(result, "success"), "false");
    EXPECT_EQ(resultField(result, "phase"), c.phase);
    EXPECT_EQ(resultField(result, "message"), c.error);
    EXPECT_TRUE(a.f().oldAtApp());
    EXPECT_EQ(exists(tree), c.tree_kept);
    EXPECT_EQ(readFile(a.f().root() + "/uninstall"), "#!/bin/sh\n# manager of 1.0\n");
    EXPECT_EQ(a.launches(1), c.relaunched ? std::vector<std::string>{"launched 1.0"} : std::vector<std::string>{});
  }
}

// What the swap finds when it comes: a leftover backup, an application
// moved aside by an interrupted run, or nothing at all.
TEST(ApplyTransaction, TheSwapTakesWhatItFinds) {
  {
    SCOPED_TRACE("a leftover backup is deleted first");
    Apply a(1);
    sh("cp -a " + shellQuote(a.f().app()) + " " + shellQuote(a.f().backup()));
    makeDirs(a.f().app() + ".update-" + a.f().transactionId());
    writeFile(a.f().app() + ".update-" + a.f().transactionId() + "/stale", "from an earlier run");
    ASSERT_TRUE(a.run().has_value());
    EXPECT_TRUE(a.f().newAtApp());
    EXPECT_FALSE(exists(a.f().backup()));
    EXPECT_FALSE(exists(a.f().app() + ".update-" + a.f().transactionId()));
  }
  {
    SCOPED_TRACE("the application moved aside by an interrupted run comes back before the swap");
    Apply a(2);
    ASSERT_TRUE(a.run([&](pid_t) {
                   if (exists(a.f().app())) sh("mv " + shellQuote(a.f().app()) + " " + shellQuote(a.f().backup()));
                   return ESRCH;
                 }).has_value());
    EXPECT_TRUE(a.f().newAtApp());
    EXPECT_FALSE(exists(a.f().backup()));
  }
  {
    SCOPED_TRACE("neither the application nor a backup");
    Apply a(2);
    const std::string away = a.f().box().work() + "/away.app";
    auto r = a.run([&](pid_t) {
      if (exists(a.f().app())) sh("mv " + shellQuote(a.f().app()) + " " + shellQuote(away));
      return ESRCH;
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(errorName(r.error()), "UpdateTargetMissing");
    EXPECT_FALSE(exists(a.f().prepared()));
    EXPECT_TRUE(a.f().oldAt(away));
  }
}

TEST(ApplyTransaction, TheWaitForTheApplication) {
  Apply a(2);
  int probes = 0;
  // Another user's process (EPERM) is as alive as our own.
  auto r = a.run([&](pid_t pid) {
    EXPECT_EQ(pid, static_cast<pid_t>(kGone));
    ++probes;
    if (probes == 1) {
      EXPECT_TRUE(a.f().oldAtApp());
    }
    return probes < 3 ? 0 : probes < 5 ? EPERM : ESRCH;
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(probes, 5);
  EXPECT_EQ(a.fault().calls(Op::Sleep), 4);
}

// When putting the old build back fails too, it stays whole beside the
// application's path and nothing is started.
TEST(ApplyTransaction, AFailedRestoreKeepsTheBackupWhole) {
  Apply a(2);
  // The swap's exchange puts the new bundle in place; the sync after it
  // fails, and so does the exchange that would bring the application back.
  a.fault().failNth(Op::Fsync, 1, Error::InputOutput);
  a.fault().failNth(Op::Exchange, 2, Error::AccessDenied);
  auto r = a.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(a.fault().calls(Op::Exchange), 2);
  EXPECT_EQ(errorName(r.error()), "UpdateRollbackFailed");
  EXPECT_TRUE(a.hasLine("ERROR: Update rollback failed after swap error: error.AccessDenied"));
  EXPECT_TRUE(a.f().newAtApp());
  EXPECT_TRUE(a.f().oldAt(a.f().backup()));
  EXPECT_EQ(resultField(a.result(), "message"), "UpdateRollbackFailed");
  EXPECT_TRUE(a.launches(0).empty());
}

// A read-only bundle is lent the write permission for its moves across
// directories. Whether the exchange fails or a lent permission cannot be
// given back after it or after the move of the previous build aside, the
// run fails with the same tidy state: the old build at the path, nothing
// beside it, the old build started again.
TEST(ApplyTransaction, AFailedMoveLeavesNothingBesideTheApplication) {
  struct Case {
    const char* what;
    bool new_read_only;  // else the installed build is
    Op op;
    int nth;
  };
  for (const Case& c : {Case{"the exchange fails", true, Op::Exchange, 1},
                        Case{"the new build's mode cannot be given back", true, Op::Chmod, 2},
                        Case{"the old build's mode cannot be given back after its move aside", false, Op::Chmod, 4}}) {
    SCOPED_TRACE(c.what);
    Apply a(2);
    const std::string new_bundle = a.f().prepared() + "/" + appFileName(a.f().newApp());
    sh("chmod 0555 " + shellQuote(c.new_read_only ? new_bundle : a.f().app()));
    a.fault().failNth(c.op, c.nth, Error::InputOutput);
    auto r = a.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(errorName(r.error()), "InputOutput");
    EXPECT_TRUE(a.f().oldAtApp());
    EXPECT_FALSE(exists(a.f().backup()));
    EXPECT_EQ(resultField(a.result(), "message"), "InputOutput");
    EXPECT_EQ(a.launches(1), std::vector<std::string>{"launched 1.0"});
  }
}

// On a file system without the exchange the swap and the restore go
// through the backup by renames, with the same outcome.
TEST(ApplyTransaction, WithoutTheExchangeTheRenamesSwapAndRestore) {
  struct Case {
    const char* what;
    bool integration_fails;
  };
  for (const Case& c : {Case{"swap", false}, Case{"restore after a failed integration", true}}) {
    SCOPED_TRACE(c.what);
    Apply a(2);
    a.fault().failNth(Op::Exchange, 1, Error::NotSupported, true);
    if (c.integration_fails) a.fault().failNth(Op::AtomicWriteFile, 1, Error::NoSpaceLeft);
    auto r = a.run();
    EXPECT_EQ(r.has_value(), !c.integration_fails);
    EXPECT_EQ(c.integration_fails ? a.f().oldAtApp() : a.f().newAtApp(), true);
    EXPECT_FALSE(exists(a.f().backup()));
    EXPECT_FALSE(exists(a.f().prepared()));
    EXPECT_EQ(a.launches(1), std::vector<std::string>{c.integration_fails ? "launched 1.0" : "launched 2.0"});
  }
}

// Every rename, write, spawn and sync of a whole run, made to fail in turn.
TEST(ApplyTransaction, NothingLostStepByStep) {
  const Op ops[] = {Op::Rename,          Op::RenameNoReplace, Op::Exchange,       Op::WriteAll, Op::PwriteAll,
                    Op::AtomicWriteFile, Op::Fsync,           Op::SyncFileSystem, Op::Spawn,    Op::MakeDir,
                    Op::DeleteTree,      Op::UnlinkAt,        Op::Chmod,          Op::SymlinkAt};
  for (int schema : {2, 1}) {
    Apply a(schema);
    const std::string root = a.f().box().root();
    const std::string pristine = root + ".pristine";
    sh("cp -a " + shellQuote(root) + " " + shellQuote(pristine));
    ASSERT_TRUE(a.run().has_value());
    a.launches(1);
    int counts[kOpCount] = {};
    for (Op op : ops) counts[static_cast<std::size_t>(op)] = a.fault().calls(op);

    int failures = 0;
    for (Op op : ops) {
      for (int n = 1; n <= counts[static_cast<std::size_t>(op)]; ++n) {
        SCOPED_TRACE("schema " + std::to_string(schema) + ", call " + std::to_string(n) + " of operation " +
                     std::to_string(static_cast<int>(op)));
        sh("rm -rf " + shellQuote(root) + " && cp -a " + shellQuote(pristine) + " " + shellQuote(root));
        a.fault().reset();
        a.fault().failNth(op, n, Error::InputOutput);
        const auto r = a.run();
        const std::string result = a.result();
        if (r) {
          EXPECT_TRUE(a.f().newAtApp());
          EXPECT_EQ(resultField(result, "success"), "true");
          EXPECT_EQ(readFile(a.f().root() + "/uninstall"), "#!/bin/sh\n# manager of 2.0\n");
          EXPECT_EQ(a.launches(1), std::vector<std::string>{"launched 2.0"});
        } else {
          ++failures;
          EXPECT_TRUE(a.f().oldAtApp()) << errorName(r.error());
          EXPECT_FALSE(exists(a.f().backup()));
          if (result.empty()) {
            EXPECT_TRUE(a.hasLine("ERROR: Could not publish update failure result: error." +
                                  std::string(errorName(r.error()))));
          } else {
            EXPECT_EQ(resultField(result, "success"), "false");
            EXPECT_EQ(resultField(result, "message"), errorName(r.error()));
          }
          EXPECT_EQ(readFile(a.f().root() + "/uninstall"), "#!/bin/sh\n# manager of 1.0\n");
          EXPECT_EQ(a.launches(1), std::vector<std::string>{"launched 1.0"});
        }
        removeTree(a.f().box().launchLog());
      }
    }
    // The faults did reach the transaction's own steps.
    EXPECT_GT(failures, 5);
    removeTree(pristine);
  }
}

}  // namespace
}  // namespace plumtessel::test
