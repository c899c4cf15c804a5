// The uninstall manager as the built executable runs it: a bootstrap
// install of the manager into a sandboxed home, then uninstall with and
// without data, metadata refresh, and manifests that must not be trusted.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "install/uninstall_manifest.h"
#include "platform/globals.h"
#include "platform/io.h"
#include "support/bundle_fixture.h"
#include "support/test_support.h"

// Runs the built manager as a separate process and judges it by exit code, exact stderr text and
// the files left on disk. The fixture lays out a home, copies the executable into an application
// bundle and bootstraps it into the install root, so a test body starts with a manager and a valid
// manifest side by side. Tests then run that manager, or first rewrite the manifest through the
// project's own loader and renderer to see what the manager refuses. The last test skips the
// fixture and starts from what a real installer run leaves behind.
extern char** environ;

namespace plumtessel::test {
namespace {

using namespace std::chrono_literals;

// Serves both as the identity in version.json and as the folder name under Application Support,
// Caches and Logs. It has to end in ".app", or the manifest case that points at the identifier
// folder no longer offers a path that looks like a bundle.
constexpr const char* kIdentifier = "com.example.app";

// Keeps a path with spaces, such as "Application Support", one shell word. Nothing is escaped, so
// the argument must not contain a single quote.
std::string shq(const std::string& s) { return "'" + s + "'"; }

// With a null buffer realpath allocates the result, so it is copied and then freed here. A path
// that cannot be resolved gives an empty string, and freeing the null pointer does nothing.
std::string realPathOrEmpty(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  std::string out = r ? r : "";
  ::free(r);
  return out;
}

// Everything but the version and the identifier is fixed, so moving from "1.0" to "2.0" changes
// one field only. An empty version yields well-formed JSON that the manager refuses with
// InvalidInstalledIdentity.
std::string versionJson(const std::string& version, const std::string& identifier = kIdentifier) {
  return R"({"identifier":")" + identifier + R"(","name":"Example","displayName":"Example App",)" +
         R"("channel":"stable","version":")" + version + R"(","hash":"abc123","baseUrl":"https://x"})";
}

// A sandboxed home with one application bundle whose manager was installed
// by the bundle's own bootstrap command, as the application does it.
class ManagerSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    // Serves the manifest calls made inside the test process. The managers are processes of their
    // own and do not see this pointer.
    main::g_io = &platform::posixIo();
    // Resolved first because tests compare the manifest's bundle path with bundle_ as text, and a
    // manifest path through a link is refused. Only the temporary directory is resolved, as "home"
    // does not exist yet.
    home_ = realPathOrEmpty(tmp_.path()) + "/home";
    bundle_ = home_ + "/Applications/Example.app";
    root_ = home_ + "/Library/Application Support/" + kIdentifier + "/stable";
    makeDirs(bundle_ + "/Contents/MacOS");
    makeDirs(bundle_ + "/Contents/Resources");
    writeFile(bundle_ + "/Contents/MacOS/launcher", "#!/bin/sh\nexit 0\n", 0755);
    writeFile(bundle_ + "/Contents/Resources/version.json", versionJson("1.0"));
    sh("cp " + shq(extractorPath()) + " " + shq(bundle_ + "/Contents/Resources/uninstall"));
    // The bootstrap does not create its root: given a missing one it ends with FileNotFound.
    makeDirs(root_);
    ProcessResult r = bootstrap(root_);
    // A fatal failure here makes GoogleTest skip the test body, so no test runs with manager_
    // still empty.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    manager_ = root_ + "/uninstall";
    manifest_path_ = root_ + "/.plumtessel-uninstall.json";
  }

  // The trace variable appears here as a bare name, and runs made this way are expected to print
  // no trace. The trace test appends the same name with an equals sign, which lands after the
  // defaults.
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> overrides = {"HOME=" + home_, "NO_COLOR=1", "PLUMTESSEL_BOOTSTRAP_TRACE",
                                          "PLUMTESSEL_INSTALLER_UI_PREVIEW", "CLICOLOR_FORCE"};
    overrides.insert(overrides.end(), extra.begin(), extra.end());
    return environWith(overrides);
  }
  ProcessResult runProgram(std::vector<std::string> argv, std::vector<std::string> extra_env = {}) const {
    RunOptions options;
    options.env = env(std::move(extra_env));
    options.cwd = home_;
    return run(argv, options);
  }
  ProcessResult manager(std::vector<std::string> args) const {
    args.insert(args.begin(), manager_);
    return runProgram(args);
  }
  // Runs the bundle's copy, not the one in the root, so it works before manager_ is set and after
  // the installed manager has been deleted.
  ProcessResult bootstrap(const std::string& root, std::vector<std::string> extra_env = {}) const {
    return runProgram({bundle_ + "/Contents/Resources/uninstall", "--bootstrap-install", root, "--quiet"},
                      std::move(extra_env));
  }

  // Goes through the real validation, so it succeeds only while the file on disk holds up for
  // root_. On failure it records a non-fatal error and returns an empty manifest; the error is
  // read only when the expectation fails.
  main::MacosUninstallManifest readManifest() const {
    auto m = main::loadAndValidateMacosManifest(manifest_path_, root_);
    EXPECT_TRUE(m) << errorName(m.error());
    return m ? *m : main::MacosUninstallManifest{};
  }
  // Renders without validating, which lets a test store a manifest that the loader will refuse.
  void writeManifest(const main::MacosUninstallManifest& m) const {
    writeFile(manifest_path_, main::renderMacosUninstallManifest(m));
  }
  // The manifest with `change` applied and, when `reseal`, a token that
  // matches again: a forgery as consistent as anyone can make it.
  void tamper(const std::function<void(main::MacosUninstallManifest&)>& change, bool reseal) const {
    main::MacosUninstallManifest m = readManifest();
    change(m);
    // Has to follow the change, since the token is computed from the nonce, identifier, channel
    // and bundle path that the change may have altered. The install root name is not among them,
    // so a manifest can lose it and still validate without a new token.
    if (reseal) m.app_path_token = main::macosAppPathToken(m.install_nonce, m.identifier, m.channel, m.app_bundle_path);
    writeManifest(m);
  }

  TempDir tmp_;
  std::string home_;
  std::string bundle_;
  std::string root_;
  std::string manager_;
  std::string manifest_path_;
};

TEST_F(ManagerSandbox, QuietUninstallRemovesOnlyTheSystemsFilesFromTheRoot) {
  makeDirs(root_ + "/self-extraction/sub");
  writeFile(root_ + "/self-extraction/abc123.recipe.json", "{}");
  // This lock and the partial folder below are not removed by the uninstall, so the root is not
  // empty afterwards and has to stay.
  writeFile(root_ + "/.plumtessel-prepare.lock", "");
  makeDirs(root_ + "/self-extraction.partial");
  // Archives may carry read-only directories; the bundle must still go.
  makeDirs(bundle_ + "/Contents/Frameworks/Locked");
  writeFile(bundle_ + "/Contents/Frameworks/Locked/file", "x");
  // Runs after the file is written, because an ordinary user cannot add entries to a 0555
  // directory. Removing an entry needs write permission on its parent too: the file is held by
  // Locked, and Locked by Frameworks.
  sh("chmod 0555 " + shq(bundle_ + "/Contents/Frameworks/Locked") + " " + shq(bundle_ + "/Contents/Frameworks"));
  makeDirs(home_ + "/Library/Caches/" + kIdentifier + "/stable");
  makeDirs(home_ + "/Library/Logs/" + kIdentifier + "/stable");
  // Taken before the uninstall deletes the manager and kept outside the home, so it can be put
  // back later without its manifest.
  const std::string spare = tmp_ / "spare-uninstall";
  sh("cp " + shq(manager_) + " " + shq(spare));

  ProcessResult r = manager({"--quiet"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(exists(bundle_));
  EXPECT_TRUE(exists(home_ + "/Applications"));
  EXPECT_FALSE(exists(root_ + "/self-extraction"));
  EXPECT_FALSE(exists(manager_));
  EXPECT_FALSE(exists(manifest_path_));
  EXPECT_TRUE(exists(root_ + "/.plumtessel-prepare.lock"));
  EXPECT_TRUE(exists(root_ + "/self-extraction.partial"));
  EXPECT_TRUE(exists(home_ + "/Library/Caches/" + kIdentifier + "/stable"));
  EXPECT_TRUE(exists(home_ + "/Library/Logs/" + kIdentifier + "/stable"));

  // Without its manifest a manager has nothing to act on.
  sh("cp " + shq(spare) + " " + shq(manager_));
  ProcessResult again = manager({"--quiet"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "error: FileNotFound\n");
  EXPECT_TRUE(exists(root_ + "/.plumtessel-prepare.lock"));
}

TEST_F(ManagerSandbox, QuietUninstallOfAnOtherwiseEmptyRootRemovesTheRoot) {
  // SetUp leaves just the manager and its manifest in the root, so removing them empties it. The
  // identifier folder above it is not the root and stays.
  ProcessResult r = manager({"--uninstall", "--quiet"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(exists(root_));
  EXPECT_TRUE(exists(home_ + "/Library/Application Support/" + kIdentifier));
}

TEST_F(ManagerSandbox, DeleteDataRemovesTheRootWithItsCachesAndLogs) {
  const std::string id_dirs[] = {home_ + "/Library/Application Support/" + kIdentifier,
                                 home_ + "/Library/Caches/" + kIdentifier, home_ + "/Library/Logs/" + kIdentifier};
  for (const auto& d : id_dirs) {
    makeDirs(d + "/stable/deep");
    writeFile(d + "/stable/deep/file", "x");
    makeDirs(d + "/canary");  // another install root of the same application
  }
  // A file the manager did not create goes too when data is deleted; without that option such a
  // file would keep the root in place.
  writeFile(root_ + "/foreign", "x");

  ProcessResult r = manager({"--quiet", "--delete-data"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(exists(bundle_));
  for (const auto& d : id_dirs) {
    SCOPED_TRACE(d);
    EXPECT_FALSE(exists(d + "/stable"));
    EXPECT_TRUE(exists(d + "/canary"));
  }
}

TEST_F(ManagerSandbox, DeleteDataWithoutCachesOrLogsAndWithTheBundleAlreadyGone) {
  // Removed by hand, together with the folder that held it.
  removeTree(home_ + "/Applications");
  ProcessResult r = manager({"--uninstall", "--quiet", "--delete-data"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(exists(root_));
  EXPECT_FALSE(exists(home_ + "/Library/Caches"));
}

TEST_F(ManagerSandbox, WithoutQuietNoPersonIsAskedAndNothingIsRemoved) {
  // Both runs share one sandbox, which works only because neither removes anything. They exit with
  // 0, so a caller cannot tell from the code that the uninstall did not happen.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--uninstall"}}) {
    ProcessResult r = manager(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(exists(bundle_ + "/Contents/Resources/version.json"));
  EXPECT_TRUE(exists(manager_));
  EXPECT_TRUE(exists(manifest_path_));
}

TEST_F(ManagerSandbox, ManifestsThatDoNotHoldUpTouchNothing) {
  // Trees beside the bundle, one of them another application's, and the
  // folder a NUL would cut a path down to.
  const std::string decoy = home_ + "/Applications/Decoy.app";
  makeDirs(decoy + "/Contents/Resources");
  writeFile(decoy + "/Contents/Resources/version.json", versionJson("1.0"));
  const std::string other = home_ + "/Applications/Other.app";
  makeDirs(other + "/Contents/Resources");
  writeFile(other + "/Contents/Resources/version.json", versionJson("1.0", "com.example.other"));
  makeDirs(home_ + "/Documents/keep");
  sh("ln -s Applications " + shq(home_ + "/Linked"));
  const std::string support = home_ + "/Library/Application Support/" + kIdentifier;

  using M = main::MacosUninstallManifest;
  // Without resealing, the old token no longer fits the changed field. With resealing the token
  // matches, so the refusal has to come from a check of the values themselves.
  struct Case {
    const char* what;
    std::function<void(M&)> change;
    bool reseal;
    const char* error;
  };
  // The lambdas hold references to the locals above, which outlive this vector. In the NUL case
  // the string ends in ".app", while a C call given the same bytes would see only the Documents
  // folder, which exists. Other.app is a real directory in a resolved place, but its version.json
  // says com.example.other while the manifest still says com.example.app.
  const std::vector<Case> cases = {
      {"path changed", [&](M& m) { m.app_bundle_path = decoy; }, false, "InvalidUninstallManifest"},
      {"nonce changed", [](M& m) { m.install_nonce[0] = m.install_nonce[0] == 'a' ? 'b' : 'a'; }, false,
       "InvalidUninstallManifest"},
      {"channel changed", [](M& m) { m.channel = "canary"; }, false, "InvalidUninstallManifest"},
      {"identifier changed", [](M& m) { m.identifier = "com.example.other"; }, true, "InvalidUninstallLocation"},
      {"NUL in the path", [&](M& m) { m.app_bundle_path = home_ + "/Documents" + std::string(1, '\0') + ".app"; }, true,
       "InvalidUninstallManifest"},
      {"parent is a link", [&](M& m) { m.app_bundle_path = home_ + "/Linked/Example.app"; }, true,
       "InvalidUninstallManifest"},
      {"not a bundle", [&](M& m) { m.app_bundle_path = home_ + "/Documents"; }, true, "InvalidUninstallManifest"},
      {"not resolved", [&](M& m) { m.app_bundle_path = home_ + "/Applications/../Applications/Example.app"; }, true,
       "InvalidUninstallManifest"},
      // The identifier level ends in ".app" and holds the install root.
      {"holds the install root", [&](M& m) { m.app_bundle_path = support; }, true, "InvalidUninstallManifest"},
      {"another application's bundle", [&](M& m) { m.app_bundle_path = other; }, true, "InvalidUninstallManifest"},
  };
  const std::string original = readFile(manifest_path_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Tampering starts by loading the manifest with full validation, so the previous case's
    // forgery has to be replaced first; otherwise the load would fail and changes would pile up.
    writeFile(manifest_path_, original);
    tamper(c.change, c.reseal);
    // Asks for the widest deletion, so a manifest wrongly accepted would show as a missing path
    // below.
    ProcessResult r = manager({"--quiet", "--delete-data"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, std::string("error: ") + c.error + "\n");
    for (const std::string& kept :
         {bundle_ + "/Contents/Resources/version.json", decoy + "/Contents/Resources/version.json",
          other + "/Contents/Resources/version.json", home_ + "/Documents/keep", manager_, manifest_path_}) {
      EXPECT_TRUE(exists(kept)) << kept;
    }
  }
}

TEST_F(ManagerSandbox, ManagerMustBeTheInstallRootsUninstall) {
  // A link named `uninstall` runs the manager of the root that holds its
  // target.
  makeDirs(home_ + "/bin");
  sh("ln -s " + shq(manager_) + " " + shq(home_ + "/bin/uninstall"));
  // A metadata refresh proves which root was found without removing anything, so the manager is
  // still there to be copied in the second half.
  ProcessResult via_link = runProgram({home_ + "/bin/uninstall", "--refresh-metadata", "--quiet"});
  EXPECT_EQ(via_link.exit_code, 0) << via_link.err;

  // A manager copied elsewhere finds no manifest beside it.
  const std::string stray = home_ + "/bin/stray/uninstall";
  makeDirs(home_ + "/bin/stray");
  sh("cp " + shq(manager_) + " " + shq(stray));
  ProcessResult r = runProgram({stray, "--quiet", "--delete-data"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: FileNotFound\n");
  EXPECT_TRUE(exists(bundle_));
}

// A process started from the bundle's launcher whose executable lies inside
// the bundle. On SIGTERM it notes whether the bundle still exists, then
// exits.
TEST_F(ManagerSandbox, RunningCopyIsStoppedBeforeTheBundleIsDeleted) {
  const std::string log = tmp_ / "app.log";
  // A script started directly would have the system's shell as its executable, outside the bundle.
  // Copying the shell in gives the process an executable path below bundle_.
  sh("cp /bin/sh " + shq(bundle_ + "/Contents/MacOS/app"));
  // The trap is set before "started" is written, so a log that exists means SIGTERM will be
  // caught. The shell runs a trap only after its foreground command ends; the short sleep keeps
  // that delay to about 50 ms.
  writeFile(bundle_ + "/Contents/MacOS/app.sh",
            "trap 'if [ -d \"$BUNDLE\" ]; then echo present >> \"$LOG\"; fi; exit 0' TERM\n"
            "echo started >> \"$LOG\"\n"
            "while :; do sleep 0.05; done\n");
  // Both steps replace the process by exec instead of forking, so the spawned pid is the
  // application itself and its exit status can be waited for directly.
  writeFile(bundle_ + "/Contents/MacOS/launcher",
            "#!/bin/sh\nexec \"$(dirname \"$0\")/app\" \"$(dirname \"$0\")/app.sh\"\n", 0755);
  // Must stay alive and unchanged until the spawn, because envp holds pointers into these strings.
  std::vector<std::string> env_strings = env({"BUNDLE=" + bundle_, "LOG=" + log});
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string launcher = bundle_ + "/Contents/MacOS/launcher";
  char* argv[] = {launcher.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, launcher.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  // Reaped on every path; a copy the manager failed to stop is killed
  // after a bounded wait instead of hanging the test.
  struct Reap {
    pid_t pid;
    int status = 0;
    // Once the child is reaped its pid may be reused, so this flag keeps the destructor from
    // signalling an unrelated process.
    bool done = false;
    // Polls without blocking and gives up after the limit. The status is meaningful only when this
    // returns true.
    bool waitUpTo(std::chrono::milliseconds limit) {
      for (auto end = std::chrono::steady_clock::now() + limit; !done;) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
          done = true;
        else if (std::chrono::steady_clock::now() > end)
          return false;
        else
          std::this_thread::sleep_for(10ms);
      }
      return true;
    }
    ~Reap() {
      if (!done) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
    }
  } reap{pid};
  // Waits about five seconds at most, 500 rounds of 10 ms, for the trap to be in place.
  for (int i = 0; i < 500 && !exists(log); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(exists(log));

  // The stopped copy is this process's child and is not reaped until the manager returns, so
  // meanwhile it remains as a zombie that the manager must not wait on forever.
  ProcessResult r = manager({"--quiet"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(reap.waitUpTo(10s)) << "the running copy was not stopped";
  EXPECT_TRUE(WIFEXITED(reap.status) && WEXITSTATUS(reap.status) == 0) << reap.status;
  // "present" shows that the signal arrived while the bundle still stood; had the deletion come
  // first, only "started" would be logged.
  EXPECT_EQ(readFile(log), "started\npresent\n");
  EXPECT_FALSE(exists(bundle_));
}

TEST_F(ManagerSandbox, RefreshRecordsTheBundlesNewVersionAndKeepsTheBinding) {
  // Clears an optional field so that the refresh has to fill it in again; "stable" below is the
  // last component of the root.
  tamper([](main::MacosUninstallManifest& m) { m.install_root_name.reset(); }, false);
  const main::MacosUninstallManifest before = readManifest();
  writeFile(bundle_ + "/Contents/Resources/version.json", versionJson("2.0"));

  ProcessResult r = manager({"--refresh-metadata", "--quiet"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const main::MacosUninstallManifest after = readManifest();
  EXPECT_EQ(after.version, "2.0");
  EXPECT_EQ(after.install_nonce, before.install_nonce);
  EXPECT_EQ(after.app_path_token, before.app_path_token);
  EXPECT_EQ(after.app_bundle_path, before.app_bundle_path);
  // The recorded name is the bundle's displayName, not its name, which is "Example".
  EXPECT_EQ(after.name, "Example App");
  EXPECT_EQ(after.install_root_name, "stable");

  // A bundle that no longer carries a version leaves the manifest alone.
  writeFile(bundle_ + "/Contents/Resources/version.json", versionJson(""));
  const std::string kept = readFile(manifest_path_);
  ProcessResult bad = manager({"--refresh-metadata", "--quiet"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "error: InvalidInstalledIdentity\n");
  EXPECT_EQ(readFile(manifest_path_), kept);
}

TEST_F(ManagerSandbox, BootstrapTracesItsStagesAndRecordsTheBundle) {
  // Removes what SetUp installed, so the manager and manifest checked below come from this
  // bootstrap.
  sh("rm " + shq(manager_) + " " + shq(manifest_path_));
  ProcessResult r = bootstrap(root_, {"PLUMTESSEL_BOOTSTRAP_TRACE="});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Compares the whole text, which fixes the order of the stages. The "Installed" line appears
  // although the run is given --quiet.
  EXPECT_EQ(r.err,
            "Bootstrap trace: macos: validate bundled manager\n"
            "Bootstrap trace: macos: validate requested root\n"
            "Bootstrap trace: macos: read version metadata\n"
            "Bootstrap trace: macos: install integration\n"
            "Installed macOS uninstaller: " +
                root_ +
                "/uninstall\n"
                "Bootstrap trace: macos: complete\n");
  const main::MacosUninstallManifest m = readManifest();
  EXPECT_EQ(m.app_bundle_path, bundle_);
  EXPECT_EQ(m.name, "Example App");
  EXPECT_EQ(m.version, "1.0");
  EXPECT_EQ(m.install_root_name, "stable");
  EXPECT_EQ(readFile(manager_), readFile(extractorPath()));
}

TEST_F(ManagerSandbox, BootstrapFailuresNameTheStageReached) {
  // Each of the two wrong places breaks one rule: this one lies in an .app but under MacOS, the
  // next lies under Resources but in a folder without the .app ending.
  const std::string elsewhere = home_ + "/Other.app/Contents/MacOS/uninstall";
  makeDirs(home_ + "/Other.app/Contents/MacOS");
  sh("cp " + shq(extractorPath()) + " " + shq(elsewhere));
  const std::string misnamed = home_ + "/Other/Contents/Resources/uninstall";
  makeDirs(home_ + "/Other/Contents/Resources");
  sh("cp " + shq(extractorPath()) + " " + shq(misnamed));
  const std::string own = bundle_ + "/Contents/Resources/uninstall";

  struct Case {
    std::string program;
    std::string root;
    std::string stage;
    std::string error;
  };
  // A trailing slash or a "/./" names the same directory, yet the root must be spelled in its
  // plain absolute form. The missing root is spelled correctly, so it passes that check and fails
  // only at integration.
  for (const Case& c : std::vector<Case>{
           {elsewhere, root_, "macos: validate bundled manager", "InvalidUninstallLocation"},
           {misnamed, root_, "macos: validate bundled manager", "InvalidUninstallLocation"},
           {own, root_ + "/", "macos: validate requested root", "InvalidUninstallLocation"},
           {own, "relative/stable", "macos: validate requested root", "InvalidUninstallLocation"},
           {own, home_ + "/Library/Application Support/" + kIdentifier + "/./stable", "macos: validate requested root",
            "InvalidUninstallLocation"},
           {own, home_ + "/Library/Application Support/" + kIdentifier + "/missing", "macos: install integration",
            "FileNotFound"},
       }) {
    SCOPED_TRACE(c.program + " " + c.root);
    ProcessResult r = runProgram({c.program, "--bootstrap-install", c.root, "--quiet"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Bootstrap install failed during " + c.stage + ": " + c.error + "\nerror: " + c.error + "\n");
  }

  // The hash is "..", and displayName and baseUrl are absent. The program and root are those that
  // succeeded in SetUp, so only the metadata can cause the failure.
  writeFile(bundle_ + "/Contents/Resources/version.json",
            R"({"identifier":"com.example.app","name":"Example","channel":"stable","version":"1","hash":".."})");
  ProcessResult r = bootstrap(root_);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Bootstrap install failed during macos: read version metadata: InvalidInstalledIdentity\n"
            "error: InvalidInstalledIdentity\n");
}

// The whole cycle on the installer's own result: install, then uninstall a
// copy without data and another with data.
TEST(InstalledByTheInstaller, UninstallWithAndWithoutData) {
  main::g_io = &platform::posixIo();
  for (bool delete_data : {false, true}) {
    SCOPED_TRACE(delete_data ? "with data" : "without data");
    Sandbox box;
    AppBundleDescription app;
    app.files = {{"Contents/Resources/data.txt", "payload"}};
    ProcessResult installed = box.runInstaller(box.installer(app));
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    box.waitForLaunches(1);

    const std::string root = box.installRoot(app);
    const std::string manager = root + "/uninstall";
    auto manifest = main::loadAndValidateMacosManifest(root + "/.plumtessel-uninstall.json", root);
    ASSERT_TRUE(manifest) << errorName(manifest.error());
    const std::string bundle = manifest->app_bundle_path;
    ASSERT_TRUE(exists(bundle + "/Contents/Resources/data.txt"));
    ASSERT_TRUE(exists(root + "/self-extraction"));
    // Its survival is expected to be the opposite of delete_data: kept in the first round, gone
    // with the root in the second.
    writeFile(root + "/foreign", "kept without data");
    const std::string caches = box.home() + "/Library/Caches/" + app.identifier;
    const std::string logs = box.home() + "/Library/Logs/" + app.identifier;
    makeDirs(caches + "/" + app.channel);
    makeDirs(logs + "/" + app.channel);

    RunOptions options;
    options.env = box.env();
    options.cwd = box.home();
    std::vector<std::string> argv = {manager, "--quiet"};
    if (delete_data) argv.push_back("--delete-data");
    ProcessResult r = run(argv, options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(bundle));
    EXPECT_FALSE(exists(manager));
    EXPECT_FALSE(exists(root + "/.plumtessel-uninstall.json"));
    EXPECT_FALSE(exists(root + "/self-extraction"));
    EXPECT_EQ(exists(root + "/foreign"), !delete_data);
    EXPECT_EQ(exists(caches + "/" + app.channel), !delete_data);
    EXPECT_EQ(exists(logs + "/" + app.channel), !delete_data);
    // Only the channel folder inside belongs to this installation, so the identifier folders stay
    // in both rounds.
    EXPECT_TRUE(exists(caches));
    EXPECT_TRUE(exists(logs));
    EXPECT_TRUE(exists(box.home() + "/Library/Application Support/" + app.identifier));
  }
}

}  // namespace
}  // namespace plumtessel::test
