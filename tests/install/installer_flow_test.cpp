// The installer flow in-process, with failures injected into the I/O
// runtime: rollback, the warning lines, a failed launch and a failure after
// the commit.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

#include "install/installer.h"
#include "install/installer_progress.h"
#include "install/uninstall_manifest.h"
#include "platform/io.h"
#include "support/bundle_fixture.h"
#include "support/fault_io.h"
#include "support/test_support.h"

namespace plumtessel::test {
namespace {

// Builds a real installer bundle in a sandbox and runs main::runInstaller inside the test process,
// with its I/O passing through a FaultIo that can fail a chosen call or merely watch it. A test
// arms its faults, calls install(), then compares the returned error, the printed lines and the
// files on disk. The derived fixtures repeat the flow with a recording panel and under different
// umasks. The panel bridge and the values its callbacks record are process globals, so each test
// that swaps the bridge has to put the native one back.
bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

class InstallerFlow : public ::testing::Test {
 protected:
  InstallerFlow() : fault_(platform::posixIo()) {
    AppBundleDescription app;
    app.with_uninstall = false;
    app.files = {{"Contents/Resources/uninstall", "#!/bin/sh\n"}, {"Contents/Resources/new.txt", "new"}};
    const std::string src = box_.work() + "/src";
    writeAppBundle(src + "/Demo.app", app);
    makeTar(TarTool::Gnu, src, "Demo.app", src + ".tar");
    bundle_ = writeInstallerBundle(box_.work() + "/Demo Installer.app", metadataJson(app));
    zstdFile(src + ".tar", bundle_.resources + "/" + app.hash + ".tar.zst");
    // With the unpacked source gone, application files found after a run can only have come out of
    // the archive.
    removeTree(src);
    root_ = box_.installRoot(app);
    // The order matters: the executable path exists only once the bundle is written, and globals_
    // is built on exe_io_, which itself wraps fault_.
    exe_io_.emplace(fault_, bundle_.executable);
    globals_.emplace(*exe_io_, platform::EnvMap{{"HOME", box_.home()}});
  }

  Result<void> install() { return main::runInstaller(); }
  // Matches a whole line exactly, so a changed prefix or error name makes the lookup fail.
  bool hasLine(const std::string& l) const {
    const auto& lines = globals_->lines();
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  }
  // The installer bundle is still the installer, with nothing beside it.
  void expectInstallerUntouched() {
    EXPECT_TRUE(exists(bundle_.executable));
    EXPECT_TRUE(exists(bundle_.resources + "/metadata.json"));
    // ".previous" is where the flow parks the old bundle and ".partial" is where it stages the new
    // one. Finding neither shows that rollback moved the bundle back and cleared the staging
    // directory.
    EXPECT_FALSE(exists(bundle_.path + ".previous"));
    EXPECT_FALSE(exists(root_ + "/self-extraction.partial"));
  }

  // Destruction runs in reverse order, so globals_ goes before the exe_io_ it uses, exe_io_ before
  // fault_, and the sandbox directory last. Keep that order when adding members.
  Sandbox box_;
  InstallerBundle bundle_;
  std::string root_;
  FaultIo fault_;
  std::optional<ExePathIo> exe_io_;
  std::optional<MainGlobals> globals_;
};

TEST_F(InstallerFlow, Installs) {
  auto r = install();
  ASSERT_TRUE(r) << errorName(r.error());
  // The application replaces the installer at the installer's own path, so the new file is looked
  // up under "Demo Installer.app", not "Demo.app".
  EXPECT_EQ(readFile(bundle_.path + "/Contents/Resources/new.txt"), "new");
  EXPECT_EQ(listDir(root_ + "/self-extraction"), std::vector<std::string>{"abc123.recipe.json"});
  EXPECT_TRUE(hasLine("Installation completed successfully."));
}

TEST_F(InstallerFlow, FailedMoveIntoPlaceRestoresTheOldBundle) {
  // Fails the rename of the staged application to the bundle path. This comes before the state
  // directory is published, which is why no self-extraction directory may exist afterwards.
  fault_.failIf(
      Op::Rename, [](std::string_view from) { return endsWith(from, "/self-extraction.partial/Demo.app"); },
      Error::AccessDenied);
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::AccessDenied);
  expectInstallerUntouched();
  EXPECT_FALSE(exists(root_ + "/self-extraction"));
  EXPECT_TRUE(hasLine("Installation failed."));
  // A rollback whose own steps succeed stays quiet; the WARNING and ERROR lines are for rollback
  // steps that fail.
  for (const auto& l : globals_->lines()) EXPECT_FALSE(l.starts_with("WARNING") || l.starts_with("ERROR")) << l;
}

TEST_F(InstallerFlow, FailedPublicationRestoresTheOldBundleAndState) {
  makeDirs(root_ + "/self-extraction");
  writeFile(root_ + "/self-extraction/old.recipe.json", "old");
  // The suffix picks out the rename of the staging directory itself. The earlier rename from
  // ".partial/Demo.app" ends differently and passes, so here the new application is already in
  // place and has to be taken out again, while the older recipe must survive.
  fault_.failIf(
      Op::Rename, [](std::string_view from) { return endsWith(from, "/self-extraction.partial"); }, Error::NoSpaceLeft);
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::NoSpaceLeft);
  expectInstallerUntouched();
  EXPECT_EQ(listDir(root_ + "/self-extraction"), std::vector<std::string>{"old.recipe.json"});
}

// The first fault starts the rollback; the other two break its steps, removing the new application
// and moving the backup back.
TEST_F(InstallerFlow, RollbackFailuresAreReported) {
  fault_.failIf(
      Op::Rename, [](std::string_view from) { return endsWith(from, "/self-extraction.partial"); }, Error::NoSpaceLeft);
  fault_.failIf(
      Op::DeleteTree, [&](std::string_view path) { return path == bundle_.path; }, Error::DirNotEmpty);
  fault_.failIf(
      Op::Rename, [&](std::string_view from) { return from == bundle_.path + ".previous"; }, Error::AccessDenied);
  // The caller gets the error that caused the rollback, not one of the later ones, which appear
  // only as lines.
  EXPECT_EQ(install().error(), Error::NoSpaceLeft);
  EXPECT_TRUE(hasLine("WARNING: Failed to remove incomplete macOS app during rollback: error.DirNotEmpty"));
  EXPECT_TRUE(hasLine("ERROR: Failed to restore previous macOS app during rollback: error.AccessDenied"));
  // Cleaning the staging directory does not depend on the rollback steps before it having worked.
  // The DeleteTree fault compares the full bundle path, so it does not block this deletion.
  EXPECT_FALSE(exists(root_ + "/self-extraction.partial"));
}

TEST_F(InstallerFlow, FailedRemovalOfTheOldBundleAfterCommitIsAWarning) {
  fault_.failIf(
      Op::DeleteTree, [&](std::string_view path) { return path == bundle_.path + ".previous"; }, Error::DirNotEmpty);
  // The first deletion of the backup (nothing there yet) is not reached: the
  // existence test says it is absent.
  auto r = install();
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_TRUE(hasLine("WARNING: Failed to remove previous macOS app after commit: error.DirNotEmpty"));
  // The backup that could not be deleted still holds the old installer, next to the new
  // application.
  EXPECT_TRUE(exists(bundle_.path + ".previous/Contents/MacOS/Installer"));
  EXPECT_EQ(readFile(bundle_.path + "/Contents/Resources/new.txt"), "new");
}

TEST_F(InstallerFlow, MissingBundleWithABackupIsRestoredFirst) {
  // The bundle the metadata came from is gone by the time the flow looks
  // for it, and only its backup is left, as after an interrupted run.
  const std::string backup = bundle_.path + ".previous";
  bool moved = false;
  // Used as a hook, not a fault: the predicate returns false, so Error::Unexpected is never
  // delivered. The first StatAt of the bundle path moves the bundle away just before the real call
  // looks at it. The moved flag keeps later looks, after the restore, from moving it again.
  fault_.failIf(
      Op::StatAt,
      [&](std::string_view path) {
        if (!moved && path == bundle_.path) {
          moved = ::rename(bundle_.path.c_str(), backup.c_str()) == 0;
        }
        return false;
      },
      Error::Unexpected);
  // Keeping the backup after the commit shows that it went through "<A>".
  fault_.failIf(
      Op::DeleteTree, [&](std::string_view path) { return path == backup; }, Error::DirNotEmpty);
  auto r = install();
  ASSERT_TRUE(moved);
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(readFile(bundle_.path + "/Contents/Resources/new.txt"), "new");
  EXPECT_TRUE(exists(backup + "/Contents/MacOS/Installer"));
  EXPECT_TRUE(hasLine("WARNING: Failed to remove previous macOS app after commit: error.DirNotEmpty"));
}

TEST_F(InstallerFlow, FailedLaunchStillSucceeds) {
  fault_.failNth(Op::Spawn, 1, Error::SystemResources);
  auto r = install();
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_TRUE(hasLine("Failed to spawn child process: error.SystemResources"));
  // This line is printed for a failed launch too, although install() returns success, so its
  // presence alone does not prove that an error was returned.
  EXPECT_TRUE(hasLine("Installation failed."));
  EXPECT_TRUE(exists(root_ + "/uninstall"));
}

// The first atomic write comes after the commit. From there an error is returned without rollback:
// the new application and its recipe stay, the backup is gone, and no launch is tried.
TEST_F(InstallerFlow, FailureAfterTheCommitKeepsTheNewApplication) {
  fault_.failNth(Op::AtomicWriteFile, 1, Error::NoSpaceLeft);
  EXPECT_EQ(install().error(), Error::NoSpaceLeft);
  EXPECT_EQ(readFile(bundle_.path + "/Contents/Resources/new.txt"), "new");
  EXPECT_FALSE(exists(bundle_.path + ".previous"));
  EXPECT_EQ(listDir(root_ + "/self-extraction"), std::vector<std::string>{"abc123.recipe.json"});
  EXPECT_TRUE(hasLine("Installation failed."));
  EXPECT_EQ(fault_.calls(Op::Spawn), 0);
}

TEST_F(InstallerFlow, HomeWithATrailingSlash) {
  // root_ was computed from the home path without slashes. The manifest must validate against it
  // and the printed path must equal it, so the extra slashes may not reach either.
  globals_->env()["HOME"] = box_.home() + "//";
  auto r = install();
  ASSERT_TRUE(r) << errorName(r.error());
  auto m = main::loadAndValidateMacosManifest(root_ + "/.plumtessel-uninstall.json", root_);
  ASSERT_TRUE(m) << errorName(m.error());
  EXPECT_TRUE(hasLine("Installed macOS uninstaller: " + root_ + "/uninstall"));
}

// Another installation holds the install root, or the lock cannot be had
// for another reason: the run ends before it looks into the root, with
// every file as it was, and a later run installs.
TEST_F(InstallerFlow, RefusedLockChangesNothing) {
  struct Case {
    const char* what;
    bool held_elsewhere;
    Error expected;
  };
  for (const Case& c : {Case{"held by another installation", true, Error::InstallationInProgress},
                        Case{"the lock itself fails", false, Error::SystemResources}}) {
    SCOPED_TRACE(c.what);
    // Created before the digest is taken, so that the directory itself does not count as a change,
    // and so that there is something to lock.
    makeDirs(root_);
    fault_.reset();
    // Lives for one pass of the loop, so the lock is released before the next case and before the
    // final install.
    std::optional<HeldFlock> other;
    if (c.held_elsewhere) {
      other.emplace(root_);
      ASSERT_TRUE(other->held());
    } else {
      fault_.failNth(Op::Lock, 1, Error::SystemResources);
    }
    const std::string before = treeDigest(box_.root());
    EXPECT_EQ(install().error(), c.expected);
    EXPECT_EQ(treeDigest(box_.root()), before);
    expectInstallerUntouched();
    EXPECT_TRUE(hasLine("Installation failed."));
  }
  // Needs no reset: the injected failure was for the first Lock call only, and the refused run has
  // used it up.
  auto r = install();
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(readFile(bundle_.path + "/Contents/Resources/new.txt"), "new");
}

TEST_F(InstallerFlow, NoHome) {
  globals_->env().erase("HOME");
  EXPECT_EQ(install().error(), Error::EnvironmentVariableNotFound);
  expectInstallerUntouched();
  EXPECT_TRUE(hasLine("Installation failed."));
}

// What the panel is told at the end of each kind of run: the name it was
// opened for and the one completion message, then the close.
std::vector<std::string> g_panel;
// Only its address is used, as a non-null panel handle.
int g_panel_handle = 0;

// The callbacks capture nothing, so they can record only through globals. Phase and progress calls
// are dropped, leaving start, complete and close in g_panel.
const main::InstallerUiBridge kRecordingPanel{
    [](const char* name) -> void* {
      g_panel.push_back(std::string("start ") + name);
      return &g_panel_handle;
    },
    [](void*, const char*, int) {},
    [](void*, std::uint32_t) {},
    [](void*, int success, const char* detail) {
      g_panel.push_back("complete " + std::to_string(success) + " " + detail);
    },
    [](void*) { g_panel.push_back("close"); },
    [](const char*) { return 0; },
};

enum class Outcome {
  Installed,
  NotLaunched,
  ExtractionFails,
  IntegrationFails,
  NoHome,
  NoMetadata,
  BadJson,
  BadChannel
};

// succeeds is what install() returns, while completion is what the user is told, and they can
// differ: NotLaunched returns success but shows "complete 0". panel_name is "Application" where
// the metadata is missing or rejected. what also becomes the test name, so it must be unique and
// free of spaces.
struct PanelCase {
  Outcome outcome;
  const char* what;
  bool succeeds;
  const char* panel_name;
  const char* completion;
};

class InstallerPanel : public InstallerFlow, public ::testing::WithParamInterface<PanelCase> {
 protected:
  // Entries of the previous case outlive its fixture, so the list is emptied before the bridge is
  // swapped in.
  InstallerPanel() {
    g_panel.clear();
    main::g_installer_ui_bridge = &kRecordingPanel;
  }
  ~InstallerPanel() override { main::g_installer_ui_bridge = &main::nativeInstallerUiBridge(); }
};

TEST_P(InstallerPanel, ShowsTheOutcomeOnce) {
  const PanelCase& c = GetParam();
  const std::string metadata = bundle_.resources + "/metadata.json";
  switch (c.outcome) {
    case Outcome::Installed: break;
    case Outcome::NotLaunched: fault_.failNth(Op::Spawn, 1, Error::SystemResources); break;
    case Outcome::ExtractionFails:
      fault_.failIf(
          Op::Rename, [](std::string_view from) { return endsWith(from, "/self-extraction.partial/Demo.app"); },
          Error::AccessDenied);
      break;
    case Outcome::IntegrationFails: fault_.failNth(Op::AtomicWriteFile, 1, Error::NoSpaceLeft); break;
    case Outcome::NoHome: globals_->env().erase("HOME"); break;
    case Outcome::NoMetadata: ::unlink(metadata.c_str()); break;
    case Outcome::BadJson: writeFile(metadata, "{nope"); break;
    // Well-formed JSON with an unaccepted channel value; it leads to the same message as JSON that
    // does not parse.
    case Outcome::BadChannel: {
      AppBundleDescription app;
      app.channel = "beta";
      writeFile(metadata, metadataJson(app));
      break;
    }
  }
  EXPECT_EQ(install().has_value(), c.succeeds);
  // Comparing the whole list also rejects a second completion message, a missing close or a wrong
  // order.
  EXPECT_EQ(g_panel, (std::vector<std::string>{std::string("start ") + c.panel_name, c.completion, "close"}));
}

INSTANTIATE_TEST_SUITE_P(
    Installer, InstallerPanel,
    ::testing::Values(PanelCase{Outcome::Installed, "Installed", true, "Demo",
                                "complete 1 The application was installed successfully."},
                      PanelCase{Outcome::NotLaunched, "NotLaunched", true, "Demo",
                                "complete 0 The application was installed, but it could not be launched."},
                      PanelCase{Outcome::ExtractionFails, "ExtractionFails", false, "Demo",
                                "complete 0 The application could not be installed."},
                      PanelCase{Outcome::IntegrationFails, "IntegrationFails", false, "Demo",
                                "complete 0 The application could not be installed."},
                      PanelCase{Outcome::NoHome, "NoHome", false, "Demo",
                                "complete 0 The application could not be installed."},
                      PanelCase{Outcome::NoMetadata, "NoMetadata", false, "Application",
                                "complete 0 The installer package is incomplete. Download it again and retry."},
                      PanelCase{Outcome::BadJson, "BadJson", false, "Application",
                                "complete 0 The installer metadata is invalid. Download the package again and retry."},
                      PanelCase{Outcome::BadChannel, "BadChannel", false, "Application",
                                "complete 0 The installer metadata is invalid. Download the package again and retry."}),
    [](const ::testing::TestParamInfo<PanelCase>& p) { return std::string(p.param.what); });

// Whether the install root was locked when the integration phase began
// (the uninstall manager is installed next) and when the outcome was shown,
// which comes after the launch; and how often the launch had been tried by
// then.
std::string g_probed_root;
// Points at the running test's fault_, so it is valid only while that fixture lives.
FaultIo* g_probed_io = nullptr;
// Empty means the probe never ran, which is distinct from finding the root unlocked; a skipped
// callback therefore fails the test.
std::optional<bool> g_locked_at_integration;
std::optional<bool> g_locked_at_completion;
int g_spawns_at_completion = 0;

const main::InstallerUiBridge kProbingPanel{
    [](const char*) -> void* { return &g_panel_handle; },
    [](void*, const char* phase, int) {
      // The text must equal the installer's phase text exactly, otherwise the probe stays empty.
      if (std::string_view(phase) == "Creating shortcuts and integration...") {
        g_locked_at_integration = isFlocked(g_probed_root);
      }
    },
    [](void*, std::uint32_t) {},
    [](void*, int, const char*) {
      g_locked_at_completion = isFlocked(g_probed_root);
      g_spawns_at_completion = g_probed_io->calls(Op::Spawn);
    },
    [](void*) {},
    [](const char*) { return 0; },
};

// The application launched at the end installs its own uninstall manager,
// and an update may be applied while the outcome waits for the user: the
// root is free by then.
TEST_F(InstallerFlow, HoldsTheRootFromItsFirstLookIntoItToTheEndOfItsWorkThere) {
  g_probed_root = root_;
  g_probed_io = &fault_;
  g_locked_at_integration.reset();
  g_locked_at_completion.reset();
  main::g_installer_ui_bridge = &kProbingPanel;
  // A destructor restores the bridge even when an ASSERT leaves the test early.
  struct Restore {
    ~Restore() { main::g_installer_ui_bridge = &main::nativeInstallerUiBridge(); }
  } restore;
  std::optional<bool> locked_at_first_look;
  fault_.failIf(
      Op::StatAt,
      [&](std::string_view path) {
        // The name is relative because it is looked up below a handle on the root. Only the first
        // look is recorded, and returning false lets the call proceed.
        if (path == "self-extraction" && !locked_at_first_look) locked_at_first_look = isFlocked(root_);
        return false;
      },
      Error::Unexpected);

  auto r = install();
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(locked_at_first_look, std::optional<bool>(true));
  EXPECT_EQ(g_locked_at_integration, std::optional<bool>(true));
  EXPECT_EQ(g_locked_at_completion, std::optional<bool>(false));
  // One launch attempt had been made before the outcome was shown, so the unlocked root seen then
  // is the state after the launch.
  EXPECT_EQ(g_spawns_at_completion, 1);
  EXPECT_FALSE(isFlocked(root_));
}

// Does not follow symlinks and drops the file type bits. A missing path gives 0, which matches
// none of the expected modes.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Modes given at creation follow the umask; the extraction directory's mode
// is set afterwards and does not.
class InstallerModes : public InstallerFlow, public ::testing::WithParamInterface<mode_t> {};

TEST_P(InstallerModes, CreatedModesFollowTheUmask) {
  const mode_t mask = GetParam();
  // The umask belongs to the whole process, so it is put back before the first assertion can
  // return. The fixture was built earlier, under the old mask.
  const mode_t old = ::umask(mask);
  auto r = install();
  ::umask(old);
  ASSERT_TRUE(r) << errorName(r.error());
  const std::string support = box_.home() + "/Library/Application Support";
  // With mask 027, 0777 and 0755 both become 0750, 0666 becomes 0640, and 0600 stays as it is.
  const struct {
    std::string path;
    mode_t mode;
  } expected[] = {
      {box_.home() + "/Library", 0777 & ~mask},
      {support, 0777 & ~mask},
      {support + "/com.example.demo", 0777 & ~mask},
      {root_, 0777 & ~mask},
      {root_ + "/uninstall", 0755 & ~mask},
      {root_ + "/.plumtessel-uninstall.json", 0666 & ~mask},
      {root_ + "/self-extraction", 0700},
      {root_ + "/self-extraction/abc123.recipe.json", 0600 & ~mask},
  };
  for (const auto& e : expected) EXPECT_EQ(modeOf(e.path), e.mode) << e.path;
}

INSTANTIATE_TEST_SUITE_P(Installer, InstallerModes, ::testing::Values(mode_t{0}, mode_t{027}));

}  // namespace
}  // namespace plumtessel::test
