// Creating the install root, preparing the extraction directory, extracting
// the payload and publishing the extraction state.

#include "install/install_root.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/io.h"
#include "support/bundle_fixture.h"
#include "support/fault_io.h"
#include "support/test_support.h"

namespace plumtessel::test {
namespace {

// The same identifier is a directory level in root() and goes into the bundle description of the
// manager test, so the two have to stay equal.
constexpr const char* kId = "com.example.demo";

// Uses lstat, so a link is judged by itself and not by its target. A path that cannot be examined
// gives 0, which fails a comparison with 0755u or 0700u. The mask 07777 keeps the setuid, setgid
// and sticky bits, so an unexpected one of these shows up as a difference too.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class InstallRootTest : public ::testing::Test {
 protected:
  // Failures armed on fault_ reach the code under test through globals_. The environment starts
  // empty, so HOME is unset until a test sets it.
  InstallRootTest() : fault_(platform::posixIo()), globals_(fault_, {}) {}

  // These helpers only build text. Nothing exists at the home until a test or the code under test
  // creates it.
  std::string home() const { return dir_ / "home"; }
  std::string root() const { return home() + "/Library/Application Support/" + kId + "/stable"; }
  std::string selfExtraction() const { return root() + "/self-extraction"; }
  std::string partial() const { return root() + "/self-extraction.partial"; }
  std::string previous() const { return root() + "/self-extraction.previous"; }

  TempDir dir_;
  // Has to be declared before globals_, which is constructed with it: members are built in
  // declaration order and destroyed in reverse.
  FaultIo fault_;
  MainGlobals globals_;
};

// Each case spoils one argument and keeps the other two valid, so a refusal can only come from
// that one.
TEST_F(InstallRootTest, EnsureRefusesUnsafeValuesBeforeCreatingAnything) {
  struct Case {
    std::string home, identifier, channel;
  } cases[] = {
      {"relative/home", kId, "stable"}, {"", kId, "stable"}, {home(), ".", "stable"}, {home(), "a/b", "stable"},
      {home(), "", "stable"},           {home(), kId, ".."}, {home(), kId, "a\\b"},   {home(), "tab\tid", "stable"},
  };
  for (const auto& c : cases) {
    auto r = main::ensureMacosInstallRoot(c.home, c.identifier, c.channel);
    ASSERT_FALSE(r) << c.home << " " << c.identifier << " " << c.channel;
    EXPECT_EQ(r.error(), Error::InvalidUninstallLocation);
  }
  // No step of the test creates the home, so finding it here would mean that a refused call made
  // directories before it had checked all three values.
  EXPECT_FALSE(exists(home()));
}

TEST_F(InstallRootTest, EnsureCreatesEveryLevelAndOpensAnExistingOne) {
  // The expected 0755 depends on the umask: 0777 without the bits of 022 is 0755, while an
  // inherited 077 would leave 0700. The umask belongs to the whole process, so the old one is put
  // back at the end.
  const mode_t old = ::umask(022);
  {
    auto r = main::ensureMacosInstallRoot(home(), kId, "stable");
    ASSERT_TRUE(r) << errorName(r.error());
    struct stat by_handle {
    }, by_path{};
    ASSERT_EQ(::fstat(r->fd(), &by_handle), 0);
    ASSERT_EQ(::stat(root().c_str(), &by_path), 0);
    // Equal inode numbers show that the returned handle is open on the channel directory itself
    // and not on one of the levels above it.
    EXPECT_EQ(by_handle.st_ino, by_path.st_ino);
  }
  EXPECT_EQ(modeOf(home() + "/Library"), 0755u);
  EXPECT_EQ(modeOf(root()), 0755u);
  // The marker tells opening from recreating: it survives the second call only if the existing
  // directory is kept.
  writeFile(root() + "/marker", "x");
  EXPECT_TRUE(main::ensureMacosInstallRoot(home(), kId, "stable"));
  EXPECT_TRUE(exists(root() + "/marker"));
  ::umask(old);
}

// Four levels, each once as a link and once as a plain file, give eight runs, and each starts from
// a removed home.
TEST_F(InstallRootTest, EnsureRefusesALinkOrFileAtAnyLevel) {
  const std::string levels[] = {"Library", "Library/Application Support",
                                std::string("Library/Application Support/") + kId,
                                std::string("Library/Application Support/") + kId + "/stable"};
  // The link target is a real directory, so a call that followed the link could go on and create
  // the remaining levels in it. The check after the loop that it is still empty rules that out.
  const std::string target = dir_ / "target";
  makeDirs(target);
  for (const auto& level : levels) {
    for (bool as_link : {true, false}) {
      removeTree(home());
      const std::string path = home() + "/" + level;
      // Creates only the parents of the level under test. For "Library" that is the home alone,
      // for the last level everything down to the identifier.
      makeDirs(path.substr(0, path.rfind('/')));
      if (as_link) {
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
      } else {
        writeFile(path, "x");
      }
      auto r = main::ensureMacosInstallRoot(home(), kId, "stable");
      ASSERT_FALSE(r) << level;
      EXPECT_EQ(r.error(), Error::InvalidUninstallLocation) << level << (as_link ? " link" : " file");
    }
  }
  EXPECT_TRUE(listDir(target).empty());
  // The home itself may not be a link either; that is the open's own error.
  removeTree(home());
  ASSERT_EQ(::symlink(target.c_str(), home().c_str()), 0);
  EXPECT_EQ(main::ensureMacosInstallRoot(home(), kId, "stable").error(), Error::SymLinkLoop);
}

TEST_F(InstallRootTest, PrepareLeavesAnEmptyPartialDirectory) {
  makeDirs(partial() + "/Old.app/Contents");
  // The mode change that follows takes write permission from Contents, so an ordinary user cannot
  // unlink this file until the directory's mode is changed back. Clearing the leftover has to cope
  // with that.
  writeFile(partial() + "/Old.app/Contents/file", "x");
  ::chmod((partial() + "/Old.app/Contents").c_str(), 0555);
  makeDirs(selfExtraction());
  auto s = main::prepareMacosSelfExtractionRoot(home(), kId, "stable");
  ASSERT_TRUE(s) << errorName(s.error());
  // The path returned is the final one, although the directory that was emptied for the extraction
  // is the partial one.
  EXPECT_EQ(*s, selfExtraction());
  EXPECT_TRUE(listDir(partial()).empty());
  EXPECT_TRUE(exists(selfExtraction()));
}

TEST_F(InstallRootTest, PrepareRefusesEntriesThatAreNoDirectory) {
  const std::string target = dir_ / "target";
  makeDirs(target);
  for (const std::string name : {"self-extraction", "self-extraction.previous", "self-extraction.partial"}) {
    for (bool as_link : {true, false}) {
      removeTree(home());
      makeDirs(root());
      const std::string path = root() + "/" + name;
      if (as_link) {
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
      } else {
        writeFile(path, "x");
      }
      auto r = main::prepareMacosSelfExtractionRoot(home(), kId, "stable");
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error(), Error::InvalidUninstallLocation) << name;
      // The refused entry is still there: preparation reports a link or file under one of its
      // names and does not delete it, not even under the partial name, where a directory would be
      // cleared.
      EXPECT_TRUE(exists(path)) << name;
    }
  }
}

// Builds a real archive with tar and zstd, so the extraction is tested against the output of those
// tools. The partial directory is made directly, without going through the preparation step.
class ExtractTest : public InstallRootTest {
 protected:
  void SetUp() override {
    makeDirs(partial());
    AppBundleDescription desc;
    desc.with_uninstall = false;
    desc.files = {{"Contents/Resources/data.txt", "payload data"}};
    src_ = dir_ / "src";
    writeAppBundle(src_ + "/Demo.app", desc);
    // The archive is made from within src_ with the relative name "Demo.app", so that the bundle
    // lands directly below the directory it is extracted into.
    makeTar(TarTool::Gnu, src_, "Demo.app", dir_ / "payload.tar");
    zstdFile(dir_ / "payload.tar", payload_, "-q");
  }

  std::string src_;
  // The initializer may use dir_ because it belongs to the base class, which is constructed first.
  std::string payload_ = dir_ / "abc.tar.zst";
};

TEST_F(ExtractTest, ExtractsTheBundleAndItsRecipe) {
  ::chmod(partial().c_str(), 0755);
  // The hash differs from the "abc" in the payload's file name, so the recipe's name is shown to
  // come from this argument. It has both letter cases, digits, "_" and "-", all of which must be
  // accepted.
  auto r = main::extractInstallArchive(payload_, partial(), "aZ09_-");
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(listDir(partial()), (std::vector<std::string>{"Demo.app", "aZ09_-.recipe.json"}));
  EXPECT_EQ(readFile(partial() + "/Demo.app/Contents/Resources/data.txt"), "payload data");
  // The directory was set to 0755 before the call, so 0700 here proves that the extraction narrows
  // the mode itself.
  EXPECT_EQ(modeOf(partial()), 0700u);
  EXPECT_EQ(modeOf(partial() + "/aZ09_-.recipe.json"), 0600u);
  EXPECT_EQ(readFile(partial() + "/aZ09_-.recipe.json").front(), '{');
}

TEST_F(ExtractTest, Refusals) {
  // The link points to the valid payload, so being a link is the only reason left to refuse it.
  ASSERT_EQ(::symlink(payload_.c_str(), (dir_ / "link.tar.zst").c_str()), 0);
  makeDirs(dir_ / "dir.tar.zst");
  struct Case {
    const char* what;
    std::string payload, hash;
    Error error;
  } cases[] = {
      {"payload is a link", dir_ / "link.tar.zst", "abc", Error::SymLinkLoop},
      {"payload is a directory", dir_ / "dir.tar.zst", "abc", Error::InvalidInstaller},
      {"payload missing", dir_ / "none.tar.zst", "abc", Error::FileNotFound},
      {"empty hash", payload_, "", Error::InvalidArchiveHash},
      {"hash with a dot", payload_, "a.b", Error::InvalidArchiveHash},
      {"hash with a slash", payload_, "a/b", Error::InvalidArchiveHash},
  };
  for (const auto& c : cases) {
    auto r = main::extractInstallArchive(c.payload, partial(), c.hash);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what << ": " << errorName(r.error());
    // A refusal leaves neither bundle nor recipe behind, which also lets all cases share one
    // partial directory.
    EXPECT_TRUE(listDir(partial()).empty()) << c.what;
  }
}

TEST_F(ExtractTest, WindowAboveEightMebibytesFailsInTheRead) {
  // Incompressible content larger than the window, so zstd cannot shrink
  // the window to the content size.
  sh("head -c 9437184 /dev/urandom > " + src_ + "/Demo.app/Contents/Resources/big.bin");
  // The added file has 9437184 bytes, which is 9 MiB. Even a window cut down to the content size
  // therefore stays above 8 MiB.
  makeTar(TarTool::Gnu, src_, "Demo.app", dir_ / "big.tar");
  // The option --long=24 asks for a window of 2^24 bytes, or 16 MiB.
  zstdFile(dir_ / "big.tar", dir_ / "big.tar.zst", "-q -1 --long=24");
  auto r = main::extractInstallArchive(dir_ / "big.tar.zst", partial(), "abc");
  ASSERT_FALSE(r);
  // The decoder's failure reaches the installer as the indexer's read error.
  EXPECT_EQ(r.error(), Error::ReadFailed) << errorName(r.error());
}

TEST_F(ExtractTest, RecipeWriteFailureIsReturned) {
  // The injected error must come back unchanged, unlike the decoder failure above, which is
  // returned as ReadFailed.
  fault_.failNth(Op::Fsync, 1, Error::InputOutput, true);
  auto r = main::extractInstallArchive(payload_, partial(), "abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::InputOutput);
}

class PublishTest : public InstallRootTest {
 protected:
  // Also called directly by the loops below, after they remove the root, to build a new partial
  // directory for each case. It must therefore stay repeatable.
  void SetUp() override {
    makeDirs(partial());
    writeFile(partial() + "/new.recipe.json", "new");
  }
  // The marker is the file's name as well as its content, so a directory listing is enough to tell
  // which state sits at a path.
  void makeState(const std::string& path, const std::string& marker) {
    makeDirs(path);
    writeFile(path + "/" + marker, marker);
  }
};

TEST_F(PublishTest, PublishesOverWhateverStateIsThere) {
  struct Case {
    const char* what;
    bool self, previous;
  } cases[] = {
      {"first publication", false, false},
      {"earlier state", true, false},
      {"both left by a stop before the deletion", true, true},
      {"only the previous left by a stop between the renames", false, true},
  };
  for (const auto& c : cases) {
    removeTree(root());
    SetUp();
    if (c.self) makeState(selfExtraction(), "old");
    if (c.previous) makeState(previous(), "older");
    auto r = main::publishExtractionState(partial(), selfExtraction());
    ASSERT_TRUE(r) << c.what << ": " << errorName(r.error());
    // The exact listing shows that the new state replaces the old one and is not merged into it.
    EXPECT_EQ(listDir(selfExtraction()), std::vector<std::string>{"new.recipe.json"}) << c.what;
    EXPECT_FALSE(exists(previous())) << c.what;
    EXPECT_FALSE(exists(partial())) << c.what;
  }
}

TEST_F(PublishTest, FailedFinalRenameBringsTheEarlierStateBack) {
  struct Case {
    const char* what;
    bool self, previous;
    int final_rename;  // which rename puts the partial directory in place
    const char* back;
  } cases[] = {
      {"earlier state", true, false, 2, "old"},
      // Only the repair keeps the state of an interrupted publication: it is
      // moved back under its name first, so it is not deleted as a leftover.
      {"only the previous left by a stop between the renames", false, true, 3, "older"},
  };
  for (const auto& c : cases) {
    removeTree(root());
    SetUp();
    // Clears the failure armed by the previous case, so that the rename numbers of this case count
    // from its own start.
    fault_.reset();
    if (c.self) makeState(selfExtraction(), "old");
    if (c.previous) makeState(previous(), "older");
    // With an earlier state, rename 1 moves it aside and rename 2 fails. With only the previous
    // one, rename 1 repairs, 2 moves aside and 3 fails. Only that one call fails, so the rename
    // that restores the state can succeed.
    fault_.failNth(Op::Rename, c.final_rename, Error::AccessDenied);
    auto r = main::publishExtractionState(partial(), selfExtraction());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), Error::AccessDenied) << c.what;
    EXPECT_EQ(listDir(selfExtraction()), std::vector<std::string>{c.back}) << c.what;
    EXPECT_FALSE(exists(previous())) << c.what;
    EXPECT_EQ(listDir(partial()), std::vector<std::string>{"new.recipe.json"}) << c.what;
  }
}

TEST_F(PublishTest, FailedRepairIsReturnedBeforeAnythingElseMoves) {
  makeState(previous(), "older");
  // With only the previous state present, the first rename is the repair, so its failure must stop
  // the publication with both directories where they were.
  fault_.failNth(Op::Rename, 1, Error::AccessDenied);
  EXPECT_EQ(main::publishExtractionState(partial(), selfExtraction()).error(), Error::AccessDenied);
  EXPECT_EQ(listDir(previous()), std::vector<std::string>{"older"});
  EXPECT_FALSE(exists(selfExtraction()));
}

TEST_F(InstallRootTest, InstallManagerForTheDefaultRoot) {
  AppBundleDescription desc;
  desc.identifier = kId;
  const std::string app = dir_ / "Demo.app";
  writeAppBundle(app, desc);
  const main::MacosInstallIdentity identity{kId, "Demo", "stable", std::nullopt};

  // The fixture's environment has no HOME, and without it there is no default root to install
  // into.
  EXPECT_EQ(main::installMacosUninstallManager(app, app, identity).error(), Error::EnvironmentVariableNotFound);

  // A trailing "/" on HOME does not double the separator in what is recorded.
  globals_.env()["HOME"] = home() + "/";
  auto r = main::installMacosUninstallManager(app, app, identity);
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_TRUE(exists(root() + "/uninstall"));
  EXPECT_EQ(globals_.lines().back(), "Installed macOS uninstaller: " + root() + "/uninstall");
  // Reads the manifest back through the validating loader, with the root spelled with single
  // separators.
  auto m = main::loadAndValidateMacosManifest(root() + "/.plumtessel-uninstall.json", root());
  EXPECT_TRUE(m) << errorName(m.error());
}

}  // namespace
}  // namespace plumtessel::test
