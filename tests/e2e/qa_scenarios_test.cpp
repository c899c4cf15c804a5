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
TEST(QaScenarios, ReadOnlyBundleDirectoryInstallsAndUninstallsForItsOwner) {
  if (!canRunAsNobody()) GTEST_SKIP() << "needs root and setpriv to run as an unprivileged user";
  Sandbox box;
  AppSpec app;  // with a real manager, which removes the bundle below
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

}  // namespace
}  // namespace plumtessel::test
