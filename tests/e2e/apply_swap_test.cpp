// Update application as the application drives it: the helper copy of the
// built executable started with a plan while the application still runs,
// in a sandboxed home. And the failures that come from outside the
// process: an immutable directory, a read-only or a full file system, a
// launcher that cannot start. Whatever happens, a whole build stays at the
// application's path and the right one is started.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "install/uninstall_manifest.h"
#include "platform/globals.h"
#include "platform/io.h"
#include "platform/path.h"
#include "support/bundle_fixture.h"
#include "support/test_support.h"
#include "support/update_fixture.h"

extern char** environ;

namespace plumtessel::test {
namespace {

// A stand-in for the running application: a child of the test, which the
// test reaps (a zombie would still answer the helper's probe).
class RunningApp {
 public:
  RunningApp() {
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("60"), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  }
  ~RunningApp() { quit(); }
  pid_t pid() const { return pid_; }
  void quit() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The id of a process that has already gone.
std::uint32_t gonePid() {
  RunningApp app;
  const pid_t pid = app.pid();
  app.quit();
  return static_cast<std::uint32_t>(pid);
}

std::string expectedResult(const UpdateFixture& f, bool success, const std::string& phase, const std::string& message) {
  return "{\n  \"schema_version\": 1,\n  \"transaction_id\": \"" + f.transactionId() +
         "\",\n  \"success\": " + (success ? "true" : "false") + ",\n  \"phase\": \"" + phase +
         "\",\n  \"message\": \"" + message + "\",\n  \"identifier\": \"" + f.newApp().identifier +
         "\",\n  \"channel\": \"" + f.newApp().channel + "\",\n  \"version\": \"" + f.newApp().version +
         "\",\n  \"hash\": \"" + f.newApp().hash + "\"\n}";
}

ProcessResult applyUpdate(const UpdateFixture& f, const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {f.helper(), "--apply-update", f.planPath(), "--quiet"});
  RunOptions options;
  options.env = f.env();
  options.cwd = f.root();
  return run(argv, options);
}

// The launches of the run: exactly `expected`, and no more a moment later.
void expectLaunches(UpdateFixture& f, const std::vector<std::string>& expected) {
  auto launched = f.box().waitForLaunches(expected.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  launched = f.box().waitForLaunches(expected.size() + 1, 0);
  EXPECT_EQ(launched, expected);
}

// The manifest and the uninstall manager at the install root belong to the
// build at the application's path.
void expectIntegration(const UpdateFixture& f) {
  main::g_io = &platform::posixIo();
  auto manifest = main::loadAndValidateMacosManifest(f.root() + "/.plumtessel-uninstall.json", f.root());
  ASSERT_TRUE(manifest) << errorName(manifest.error());
  EXPECT_EQ(manifest->app_bundle_path, f.app());
  EXPECT_EQ(manifest->name, f.newApp().name);
  EXPECT_EQ(readFile(f.root() + "/uninstall"), readFile(f.app() + "/Contents/Resources/uninstall"));
}

TEST(ApplyUpdate, WhileTheApplicationRuns) {
  for (int schema : {2, 1}) {
    SCOPED_TRACE(schema == 2 ? "a prepared bundle" : "a retained tar");
    UpdateFixture f;
    // A new display name, so the manifest shows which build it describes.
    f.newApp().name = "Demo Next";
    RunningApp app;
    if (schema == 2) {
      f.prepare(static_cast<std::uint32_t>(app.pid()));
    } else {
      f.retain(static_cast<std::uint32_t>(app.pid()));
    }

    std::optional<ProcessResult> r;
    std::thread helper([&] { r = applyUpdate(f); });
    // The helper builds and verifies while the application runs, then waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_TRUE(f.oldAtApp());
    EXPECT_FALSE(exists(f.resultPath()));
    EXPECT_TRUE(f.box().waitForLaunches(1, 0).empty());
    app.quit();
    helper.join();

    ASSERT_EQ(r->exit_code, 0) << r->err;
    EXPECT_TRUE(f.newAtApp());
    EXPECT_FALSE(exists(f.backup()));
    EXPECT_FALSE(exists(f.prepared()));
    EXPECT_FALSE(exists(f.app() + ".update-" + f.transactionId()));
    expectIntegration(f);
    expectLaunches(f, {"launched 2.0"});
    EXPECT_EQ(readFile(f.resultPath()), expectedResult(f, true, "complete", "Update applied successfully."));
    EXPECT_FALSE(exists(f.helper()));
    EXPECT_FALSE(exists(f.planPath()));
    // The tidied install root keeps the applied payload only.
    const std::vector<std::string> kept{schema == 2 ? f.newApp().hash + ".recipe.json" : f.newApp().hash + ".tar"};
    EXPECT_EQ(listDir(f.selfExtraction()), kept);
  }
}

// One failure from outside the process, and where it leaves the run.
struct Outside {
  const char* what;
  int schema;
  // Makes the failure happen; returns the command-line prefix of the run.
  std::vector<std::string> (*arrange)(UpdateFixture& f);
  const char* error;
  const char* phase;
  // Run inside the same mount namespace as the helper, where the file
  // system it saw exists only there: prints whether the old build is whole.
  bool check_inside = false;
};

std::string workDir(const UpdateFixture& f) { return f.box().work(); }

// The helper inside a private mount namespace, after `mounts`; when
// `check_inside`, the old build is verified there too.
std::vector<std::string> inNamespace(const std::string& mounts) {
  return {"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount --make-rprivate / && " + mounts + " && \"$0\" \"$@\""};
}

TEST(ApplyUpdate, FailuresFromOutsideLoseNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for chattr and mount namespaces";
  const Outside cases[] = {
      {"the new bundle is immutable", 2,
       [](UpdateFixture& f) {
         sh("chattr +i " + shellQuote(f.prepared() + "/" + appFileName(f.newApp())));
         return std::vector<std::string>{};
       },
       "AccessDenied", "swapping"},
      {"the application's directory is immutable", 2,
       [](UpdateFixture& f) {
         sh("chattr +i " + shellQuote(workDir(f)));
         return std::vector<std::string>{};
       },
       "AccessDenied", "swapping"},
      {"the application's file system is read-only", 2,
       [](UpdateFixture& f) {
         const std::string w = shellQuote(workDir(f));
         return inNamespace("mount --bind " + w + " " + w + " && mount -o remount,bind,ro " + w);
       },
       "ReadOnlyFileSystem", "swapping"},
      {"the launcher cannot start", 2,
       [](UpdateFixture& f) {
         sh("chmod 0644 " + shellQuote(f.prepared() + "/" + appFileName(f.newApp()) + "/Contents/MacOS/launcher"));
         return std::vector<std::string>{};
       },
       "AccessDenied", "launching"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateFixture f;
    f.prepare(gonePid());
    const std::vector<std::string> prefix = c.arrange(f);
    const ProcessResult r = applyUpdate(f, prefix);
    sh("chattr -R -i " + shellQuote(f.box().root()) + " 2>/dev/null || true");

    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.lastErrLine(), std::string("error: ") + c.error) << r.err;
    EXPECT_TRUE(f.oldAtApp());
    EXPECT_FALSE(exists(f.backup()));
    EXPECT_EQ(readFile(f.resultPath()), expectedResult(f, false, c.phase, c.error));
    expectLaunches(f, {"launched 1.0"});
    main::g_io = &platform::posixIo();
    auto manifest = main::loadAndValidateMacosManifest(f.root() + "/.plumtessel-uninstall.json", f.root());
    ASSERT_TRUE(manifest) << errorName(manifest.error());
    EXPECT_EQ(manifest->app_bundle_path, f.app());
  }
}

// A bundle whose own directory is read-only (as its archive may record it)
// is moved into place by an ordinary user: the write permission that the
// move needs is lent for the rename and given back.
TEST(ApplyUpdate, AReadOnlyBundleIsMovedByItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the sandbox to another user";
  UpdateFixture f;
  f.prepare(gonePid());
  const std::string bundle = f.prepared() + "/" + appFileName(f.newApp());
  sh("chmod 0555 " + shellQuote(bundle) + " && chown -R 65534:65534 " + shellQuote(f.box().root()));
  const ProcessResult r =
      applyUpdate(f, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(f.newAtApp());
  struct stat st {};
  ASSERT_EQ(::stat(f.app().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  expectLaunches(f, {"launched 2.0"});
}

// A retained tar larger than the space beside the application: the
// extraction runs out of room, and the tree it left is gone.
TEST(ApplyUpdate, AFullFileSystemLosesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for mount namespaces";
  UpdateFixture f(false);
  f.newApp().files.push_back({"Contents/Resources/big.bin", std::string(3 << 20, 'x')});
  f.retain(gonePid());
  const std::string w = shellQuote(workDir(f));
  const std::string saved = shellQuote(f.box().root() + "/saved");
  const std::string app = shellQuote(f.app());
  makeDirs(f.box().root() + "/saved");
  // The application moves onto a 2 MiB file system of its own; what the
  // run left there is reported from inside before the file system goes.
  const std::string script =
      "mount --make-rprivate / && mount --bind " + w + " " + saved + " && mount -t tmpfs -o size=2m tmpfs " + w +
      " && cp -a " + saved + "/" + shellQuote(std::string(platform::baseName(f.app()))) + " " + w +
      "/ && \"$0\" \"$@\"; rc=$?; " + "ls -A " + w + "; " + shellQuote(benchTool("archive_tool")) + " verify " +
      shellQuote(f.box().root() + "/saved/old.recipe.json") + " " + app + " && echo OLD WHOLE; exit $rc";
  const ProcessResult r = applyUpdate(f, {"/usr/bin/unshare", "-m", "/bin/sh", "-c", script});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("error: NoSpaceLeft"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, std::string(platform::baseName(f.app())) + "\nOLD WHOLE\n");
  EXPECT_EQ(readFile(f.resultPath()), expectedResult(f, false, "extracting", "NoSpaceLeft"));
  expectLaunches(f, {"launched 1.0"});
}

}  // namespace
}  // namespace plumtessel::test
