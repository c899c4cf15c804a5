// Every I/O call of an installation fails once, in order: a clean run
// counts them, then one run per point fails exactly that call. After each,
// the outcome must be one a user can live with: the failure named (success
// only when the application is fully installed), the bundle whole at its
// path (the installer that was started, or the installed application as its
// recipe describes it), nothing written outside the sandbox, and the next
// ordinary run (the installer again, or the installed application's own
// bootstrap of its manager) completing the installation.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory_resource>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_recipe.h"
#include "install/installer.h"
#include "install/uninstall_manifest.h"
#include "platform/globals.h"
#include "platform/io.h"
#include "support/bundle_fixture.h"
#include "support/fault_io.h"
#include "support/test_support.h"
#include "uninstall/uninstall_manager.h"

namespace plumtessel::test {
namespace {

constexpr Error kInjected = Error::InputOutput;
constexpr const char* kInstallerName = "Demo Installer.app";
// Enough to fail every call of this small installation; the count is
// printed, and a larger one is spread.
constexpr int kMaxPoints = 400;

// Records every absolute path a changing operation is given that lies
// outside `allowed`: relative names are taken below handles whose own
// absolute paths pass through here.
void watchWrites(FaultIo& io, std::string allowed, std::vector<std::string>& outside) {
  for (Op op : {Op::OpenDir, Op::OpenFile, Op::MakeDir, Op::UnlinkAt, Op::RemoveDirAt, Op::Rename, Op::RenameNoReplace,
                Op::SymlinkAt, Op::LinkAt, Op::DeleteTree, Op::AtomicWriteFile}) {
    io.failIf(
        op,
        [allowed, &outside, op](std::string_view path) {
          if (path.starts_with('/') && !(path == allowed || path.starts_with(allowed + "/"))) {
            outside.push_back(std::string(opName(op)) + " " + std::string(path));
          }
          return false;
        },
        Error::Unexpected);
  }
}

// What a user finds at the installer's path.
enum class AtPath { Installer, Application, Other };

class InstallerCrashPoints : public ::testing::Test {
 protected:
  // One installer bundle for every point (its executable is never run
  // here, so a stand-in keeps the copies small), the installed
  // application's recipe, and the number of calls of a clean run.
  static void SetUpTestSuite() {
    memory_ = new MemoryTempDirs;
    tmpl_ = new TempDir;
    AppBundleDescription app;
    app.with_uninstall = false;
    app.files = {{"Contents/Resources/uninstall", "#!/bin/sh\n"},
                 {"Contents/Resources/data.bin", std::string(150000, 'd')},
                 {"Contents/Resources/empty", ""},
                 {"Contents/Frameworks/Lib.framework/Versions/A/lib", "library"}};
    const std::string src = *tmpl_ / "src";
    writeAppBundle(src + "/Demo.app", app);
    sh("cd " + shellQuote(src) +
       "/Demo.app/Contents && ln -s Resources/data.bin data-link && ln Resources/data.bin hard.bin");
    makeTar(TarTool::Gnu, src, "Demo.app", src + ".tar");
    InstallerBundle b = writeInstallerBundle(*tmpl_ / kInstallerName, metadataJson(app));
    writeFile(b.executable, "stand-in", 0755);
    zstdFile(src + ".tar", b.resources + "/" + app.hash + ".tar.zst");
    installer_digest_ = new std::string(treeDigest(b.path));
  }
  static void TearDownTestSuite() {
    delete tmpl_;
    delete installer_digest_;
    delete memory_;
    tmpl_ = nullptr;
    installer_digest_ = nullptr;
    memory_ = nullptr;
  }

  // A fresh sandbox holding a copy of the installer.
  void freshSandbox() {
    globals_.reset();
    exe_io_.reset();
    box_.emplace();
    sh("cp -a " + shellQuote(*tmpl_ / kInstallerName) + " " + shellQuote(box_->work() + "/"));
    bundle_ = realPathOf(box_->work()) + "/" + kInstallerName;
    root_ = realPathOf(box_->home()) + "/Library/Application Support/com.example.demo/stable";
    recipe_ = root_ + "/self-extraction/abc123.recipe.json";
    fault_.reset();
    runAs(bundle_ + "/Contents/MacOS/Installer");
  }
  void runAs(const std::string& exe) {
    globals_.reset();
    exe_io_.emplace(fault_, exe);
    globals_.emplace(*exe_io_, platform::EnvMap{{"HOME", realPathOf(box_->home())}});
  }

  Result<void> install() { return main::runInstaller(); }

  // The installed application's own start installs its manager when it
  // is missing: the next ordinary run after a failure past the commit.
  Result<void> bootstrapFromApplication() {
    runAs(bundle_ + "/Contents/Resources/uninstall");
    return main::bootstrapMacosInstall(root_);
  }

  AtPath atPath() {
    if (!exists(bundle_)) return AtPath::Other;
    if (treeDigest(bundle_) == *installer_digest_) return AtPath::Installer;
    return verifiesAgainstRecipe() ? AtPath::Application : AtPath::Other;
  }

  bool verifiesAgainstRecipe() {
    platform::Io& io = platform::posixIo();
    if (!exists(recipe_)) return false;
    auto owned = archive_recipe::parse(std::pmr::get_default_resource(), readFile(recipe_));
    if (!owned) return false;
    auto root = io.openDir(platform::Dir::cwd(), bundle_, false);
    if (!root) return false;
    return archive_recipe::verifyTree(std::pmr::get_default_resource(), io, owned->recipe(), *root).has_value();
  }

  // Everything an installation leaves when it is complete.
  void expectInstalled(const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(atPath(), AtPath::Application);
    EXPECT_EQ(listDir(root_ + "/self-extraction"), std::vector<std::string>{"abc123.recipe.json"});
    EXPECT_FALSE(exists(root_ + "/self-extraction.partial"));
    EXPECT_FALSE(exists(root_ + "/self-extraction.previous"));
    EXPECT_TRUE(exists(root_ + "/uninstall"));
    auto m = main::loadAndValidateMacosManifest(root_ + "/.plumtessel-uninstall.json", root_);
    ASSERT_TRUE(m) << errorName(m.error());
    EXPECT_EQ(m->app_bundle_path, bundle_);
  }

  static MemoryTempDirs* memory_;
  static TempDir* tmpl_;
  static std::string* installer_digest_;

  std::optional<Sandbox> box_;
  std::string bundle_, root_, recipe_;
  FaultIo fault_;
  std::optional<ExePathIo> exe_io_;
  std::optional<MainGlobals> globals_;
};

MemoryTempDirs* InstallerCrashPoints::memory_ = nullptr;
TempDir* InstallerCrashPoints::tmpl_ = nullptr;
std::string* InstallerCrashPoints::installer_digest_ = nullptr;

TEST_F(InstallerCrashPoints, EveryFailedCallLeavesAWholeBundleAndTheNextRunInstalls) {
  fault_.skipSyncs();
  freshSandbox();
  ASSERT_TRUE(install());
  const int count = fault_.failableCalls();
  expectInstalled("clean run");
  ASSERT_GT(count, 0);

  int failed = 0, succeeded = 0;
  const std::vector<int> points = sweepPoints(count, kMaxPoints);
  for (int k : points) {
    freshSandbox();
    std::vector<std::string> outside;
    watchWrites(fault_, realPathOf(box_->root()), outside);
    fault_.failNthOfAny(k, kInjected);
    auto r = install();
    const auto call = fault_.failedCall();
    ASSERT_TRUE(call) << "point " << k << " was not reached";
    const std::string where =
        "point " + std::to_string(k) + " of " + std::to_string(count) + ": " + opName(call->first) + " " + call->second;
    SCOPED_TRACE(where);

    const AtPath state = atPath();
    if (r) {
      ++succeeded;
      expectInstalled("reported success");
    } else {
      ++failed;
      // A failed read of the payload reaches the installer as the indexer's
      // read error.
      const bool named = r.error() == kInjected || (call->first == Op::Read && r.error() == Error::ReadFailed);
      EXPECT_TRUE(named) << errorName(r.error());
      EXPECT_NE(state, AtPath::Other) << "no whole bundle at " << bundle_;
    }
    EXPECT_TRUE(outside.empty()) << outside.front();
    EXPECT_EQ(listDir(box_->root()), (std::vector<std::string>{"home", "work"}));

    fault_.reset();
    if (state == AtPath::Installer) {
      auto again = install();
      ASSERT_TRUE(again) << errorName(again.error());
    } else if (state == AtPath::Application) {
      auto again = bootstrapFromApplication();
      ASSERT_TRUE(again) << errorName(again.error());
    }
    expectInstalled("next run");
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("install: %d calls, %zu fault points tried (%d failed as named, %d tolerated)\n", count, points.size(),
              failed, succeeded);
}

}  // namespace
}  // namespace plumtessel::test
