// Whole user paths through the built executable that the unit and the
// other end-to-end tests do not walk: an ordinary user installing and
// removing bundles with unusual modes, and other situations met in the
// field.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/bundle_fixture.h"
#include "support/test_support.h"

namespace plumtessel::test {
namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";

bool canRunAsNobody() {
  return ::geteuid() == 0 &&
         run({kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/true"}).exit_code == 0;
}

ProcessResult runAsNobody(const Sandbox& box, const std::vector<std::string>& argv) {
  std::vector<std::string> all = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
  all.insert(all.end(), argv.begin(), argv.end());
  RunOptions options;
  options.env = box.env();
  options.cwd = box.home();
  return run(all, options);
}

std::uint32_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A bundle whose own directory is read-only, as some packagers ship them:
// an ordinary user must be able to install it where the installer stood and
// to remove it again, and the installed bundle keeps the archive's modes.
TEST(InstallUninstallCycle, ReadOnlyBundleDirectoryInstallsAndUninstallsForItsOwner) {
  if (!canRunAsNobody()) GTEST_SKIP() << "needs root and setpriv to run as an unprivileged user";
  Sandbox box;
  AppBundleDescription app;  // with a real manager, which removes the bundle below
  const std::string src = box.work() + "/src";
  const std::string top = src + "/" + appFileName(app);
  writeAppBundle(top, app);
  sh("chmod 0555 " + shellQuote(top + "/Contents") + " " + shellQuote(top));
  makeTar(TarTool::Gnu, src, appFileName(app), box.work() + "/p.tar");
  sh("chmod -R u+w " + shellQuote(src));
  InstallerBundle bundle = writeInstallerBundle(box.work() + "/Demo Installer.app", metadataJson(app));
  zstdFile(box.work() + "/p.tar", bundle.resources + "/" + app.hash + ".tar.zst");
  sh("chown -R 65534:65534 " + shellQuote(box.root()) + " && chmod 0755 " + shellQuote(box.root()));

  ProcessResult installed = runAsNobody(box, {bundle.executable});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_EQ(installed.err.find("WARNING"), std::string::npos) << installed.err;
  EXPECT_EQ(modeOf(bundle.path), 0555u);
  EXPECT_EQ(modeOf(bundle.path + "/Contents"), 0555u);
  EXPECT_EQ(readFile(bundle.path + "/Contents/Resources/version.json"), identityJson(app));
  EXPECT_FALSE(exists(bundle.path + ".previous"));
  EXPECT_EQ(box.waitForLaunches(1).size(), 1u);

  const std::string root = box.installRoot(app);
  ProcessResult removed = runAsNobody(box, {root + "/uninstall", "--quiet"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_FALSE(exists(bundle.path));
  EXPECT_FALSE(exists(root));
}

// The uninstall manifest records only a bundle named "<name>.app". An
// installer bundle under another name (the "<bundle>.previous" that an
// interrupted run leaves, from which a user may well start it again) must
// be refused before it is replaced: afterwards the application would stand
// there without its uninstall manager, and the installer would be gone.
TEST(InstallUninstallCycle, InstallerBundleThatCannotBeRecordedIsLeftAlone) {
  for (const char* name : {"Demo Installer.app.previous", "Demo Installer"}) {
    SCOPED_TRACE(name);
    Sandbox box;
    AppBundleDescription app;
    app.with_uninstall = false;
    app.files = {{"Contents/Resources/uninstall", "m"}};
    InstallerBundle bundle = box.installer(app, TarTool::Gnu, "-q", name);
    const std::vector<std::string> before = listDir(bundle.path + "/Contents/MacOS");

    ProcessResult r = box.runInstaller(bundle);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.lastErrLine(), "error: InvalidUninstallManifest") << r.err;
    EXPECT_NE(r.err.find("\nInstallation failed.\n"), std::string::npos) << r.err;
    EXPECT_EQ(listDir(bundle.path + "/Contents/MacOS"), before);
    EXPECT_TRUE(exists(bundle.payload));
    EXPECT_FALSE(exists(bundle.path + ".previous"));
    EXPECT_FALSE(exists(box.installRoot(app)));
    EXPECT_TRUE(box.waitForLaunches(1, 0.0).empty());
  }
}

// The whole cycle with the paths users really have: a home with spaces and
// non-ASCII letters given with a trailing "/", and an installer bundle in a
// folder whose name holds both kinds of quote, which the manifest must
// carry through its JSON escaping to the manager.
TEST(InstallUninstallCycle, InstallRefreshAndUninstallWithAwkwardPaths) {
  TempDir tmp;
  const std::string home = tmp / "h\xc3\xb6me of \"me\"";
  makeDirs(home);
  Sandbox box;
  AppBundleDescription app;
  app.files = {{"Contents/Resources/data.txt", "payload"}};
  InstallerBundle bundle = box.installer(app);
  const std::string folder = box.work() + "/it's a \"quoted\" folder";
  makeDirs(folder);
  const std::string moved = folder + "/Install \"Demo\".app";
  ASSERT_EQ(::rename(bundle.path.c_str(), moved.c_str()), 0);

  RunOptions options;
  options.env = environWith({"HOME=" + home + "/", std::string(kLaunchLogVar) + "=" + box.launchLog(), "NO_COLOR=1",
                             "PLUMTESSEL_INSTALLER_UI_PREVIEW", "PLUMTESSEL_BOOTSTRAP_TRACE"});
  ProcessResult installed = run({moved + "/Contents/MacOS/Installer"}, options);
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  const std::string root = home + "/Library/Application Support/" + app.identifier + "/" + app.channel;
  EXPECT_NE(installed.err.find("\nInstalled macOS uninstaller: " + root + "/uninstall\n"), std::string::npos)
      << installed.err;
  EXPECT_TRUE(exists(moved + "/Contents/Resources/data.txt"));
  EXPECT_EQ(box.waitForLaunches(1).size(), 1u);

  ProcessResult refreshed = run({root + "/uninstall", "--refresh-metadata", "--quiet"}, options);
  EXPECT_EQ(refreshed.exit_code, 0) << refreshed.err;
  ProcessResult removed = run({root + "/uninstall", "--quiet"}, options);
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_FALSE(exists(moved));
  EXPECT_FALSE(exists(root));
  EXPECT_TRUE(listDir(folder).empty());
}

}  // namespace
}  // namespace plumtessel::test
