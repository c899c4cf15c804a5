/*
 * Checks which archive paths and link targets are accepted, and how files below an open root
 * directory are reached. Two table tests feed strings to validatePathFor and
 * validateLinkTargetFor. The OpenBelowDir tests use a real temporary directory: SetUp opens it as
 * root, a test lays out files, links or pipes by name, and openParent or openRegularFile then
 * walks down from root. Successes are compared by inode and failures by exact error, while
 * descriptor counts taken around the failing cases reveal handles left open.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "archive/archive_recipe.h"
#include "support/test_support.h"

namespace plumtessel::archive_recipe {
namespace {

using namespace std::string_literals;

// Reads error() only when there is no value, so it can be streamed after an assertion whichever
// way the call went.
template <class T>
std::string describe(const Result<T>& r) {
  return r ? std::string("ok") : std::string(errorName(r.error()));
}

struct PathCase {
  std::string path;
  bool ok;
};

TEST(ArchivePathRule, AcceptsAndRefuses) {
  const std::string longest = std::string(2047, 'a') + "/" + std::string(2048, 'b');
  const PathCase cases[] = {
      {"App.app", true},
      {"App.app/Contents/MacOS/launcher", true},
      {"...", true},
      {".a", true},
      {"a b", true},
      {"a/..b/c..", true},
      {"caf\xC3\xA9", true},       // é
      {"\xF0\x9F\x8D\x91", true},  // U+1F351
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xED\x9F\xBF", true},      // U+D7FF, just below the surrogates
      {longest, true},             // exactly 4,096 bytes
      {longest + "b", false},      // 4,097 bytes
      {"", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {"./a", false},
      {"a/./b", false},
      {"a/../b", false},
      {"..", false},
      {".", false},
      {"a\tb", false},
      {"a\nb", false},
      {"a\x7F", false},
      {"a\\b", false},
      {"a\0b"s, false},
      {"\xC0\x80", false},          // overlong NUL
      {"\xE0\x80\xAF", false},      // overlong "/"
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // lone continuation
      {"a\xC3", false},             // cut off at the end
      {"\xE2\x82", false},          // cut off
      {"\xC1\xBF", false},
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"abcdefg\xC3(", false},  // bad continuation after an ASCII run
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validatePathFor(c.path).has_value(), c.ok) << "path: " << c.path;
    if (!c.ok) {
      EXPECT_EQ(validatePathFor(c.path).error(), Error::InvalidArchivePath);
    }
  }
}

struct LinkCase {
  std::string link;
  std::string target;
  bool ok;
};

// The walk starts in the directory that holds the link and may never drop below depth 0. From
// "a/b/l" the start is depth 2, so "../../x" goes 2, 1, 0, 1 and passes, while a third ".."
// reaches -1 and is refused. For a link at the top, ".." already fails.
TEST(LinkTargetRule, StaysBelowTheRoot) {
  const LinkCase cases[] = {
      {"a/b/l", "../x", true},     // a/x
      {"a/b/l", "../../x", true},  // x in the root directory
      {"a/b/l", "../../../x", false},
      {"a/l", "./././x", true},
      {"a/l", "x/../../y", true},  // depth 1, 2, 1, 0, 1
      {"a/l", "x/../../../y", false},
      {"a/l", "x//y", false},
      {"a/l", "x/", false},
      {"a/l", "/x", false},
      {"l", ".", true},
      {"l", "..", false},
      {"d/l", "..", true},  // the root directory itself
      {"l", "sub/dir/file", true},
      {"l", "", false},
      {"l", std::string(4096, 'x'), true},
      {"l", std::string(4097, 'x'), false},
      {"l", "a\x7F", false},
      {"l", "\xC0\x80", false},
      {"l", "a\\b", false},
      {"l", "caf\xC3\xA9/../x", true},
  };
  for (const auto& c : cases) {
    auto r = validateLinkTargetFor(c.link, c.target);
    EXPECT_EQ(r.has_value(), c.ok) << c.link << " -> " << c.target;
    // The check above does not stop the test, so a target accepted by mistake can get here;
    // error() may be read only without a value.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error(), Error::InvalidLinkTarget);
    }
  }
}

// Counts this process's open descriptors, to see that failure paths close
// everything they opened.
int openFdCount() {
  // The count includes ".", ".." and the descriptor opendir itself uses. These are the same in
  // every call, so only the difference between two counts means anything.
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

class OpenBelowDir : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = io().openDir(platform::Dir::cwd(), tmp.path());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
    // unopened root.
    ASSERT_TRUE(d.has_value());
    root = std::move(*d);
  }
  static platform::Io& io() { return platform::posixIo(); }
  static ino_t inodeOf(int fd) {
    struct stat st;
    ::fstat(fd, &st);
    return st.st_ino;
  }
  // Uses lstat, so a symbolic link gives its own inode and not that of its target.
  static ino_t inodeOf(const std::string& p) {
    struct stat st;
    ::lstat(p.c_str(), &st);
    return st.st_ino;
  }

  // Declared before root, so root is destroyed first and its handle is gone by the time tmp is
  // destroyed.
  test::TempDir tmp;
  platform::Dir root;
};

TEST_F(OpenBelowDir, ParentOfOneComponentIsTheDirectoryItself) {
  auto parent = openParent(io(), root, "x", false);
  ASSERT_TRUE(parent.has_value()) << describe(parent);
  // The same directory, but under a descriptor of its own: the caller owns the result apart from
  // root.
  EXPECT_NE(parent->fd(), root.fd());
  EXPECT_EQ(inodeOf(parent->fd()), inodeOf(tmp.path()));
}

TEST_F(OpenBelowDir, CreateMakesOnlyTheDirectoriesOnTheWay) {
  auto parent = openParent(io(), root, "a/b/c", true);
  ASSERT_TRUE(parent.has_value()) << describe(parent);
  EXPECT_EQ(inodeOf(parent->fd()), inodeOf(tmp / "a/b"));
  EXPECT_FALSE(test::exists(tmp / "a/b/c"));
  // A second walk accepts what is already there.
  EXPECT_TRUE(openParent(io(), root, "a/b/d", true).has_value());
}

TEST_F(OpenBelowDir, WithoutCreateAMissingDirectoryFails) {
  auto parent = openParent(io(), root, "a/b/c", false);
  ASSERT_FALSE(parent.has_value());
  EXPECT_EQ(parent.error(), Error::FileNotFound);
  EXPECT_FALSE(test::exists(tmp / "a"));
}

TEST_F(OpenBelowDir, RefusesWhatIsNotAPlainDirectoryOnTheWay) {
  test::writeFile(tmp / "file", "x");
  test::makeDirs(tmp / "real");
  ASSERT_EQ(::symlink("real", (tmp / "link").c_str()), 0);
  ASSERT_EQ(::symlink("/", (tmp / "abs").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
  struct Case {
    std::string path;
    bool create;
    Error error;
  };
  // No link here forms a cycle: SymLinkLoop is the error for meeting a link where a directory is
  // required. With create set the answers stay the same, so an existing file or link is neither
  // replaced nor followed.
  const Case cases[] = {
      {"file/x", false, Error::NotDir},
      {"file/x", true, Error::NotDir},
      {"link/x", false, Error::SymLinkLoop},
      {"link/x", true, Error::SymLinkLoop},
      {"abs/etc/passwd", false, Error::SymLinkLoop},
      {"fifo/x", false, Error::NotDir},
      {"../x", false, Error::InvalidArchivePath},
      {"a//b", true, Error::InvalidArchivePath},
  };
  const int fds = openFdCount();
  for (const auto& c : cases) {
    auto r = openParent(io(), root, c.path, c.create);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path << ": " << describe(r);
  }
  EXPECT_EQ(openFdCount(), fds);
  EXPECT_FALSE(test::exists(tmp / "a"));  // refused before anything was made
}

TEST_F(OpenBelowDir, LinkDeeperOnTheWayIsNotFollowed) {
  test::makeDirs(tmp / "a/b");
  ASSERT_EQ(::symlink("b", (tmp / "a/l").c_str()), 0);
  // The link is the second component, so this fails only if the check is applied below the first
  // level too. Its target "b" is a real directory that following would have reached.
  auto r = openParent(io(), root, "a/l/f", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::SymLinkLoop);
  EXPECT_FALSE(test::exists(tmp / "a/b/f"));
}

TEST_F(OpenBelowDir, OpensRegularFilesOnly) {
  test::makeDirs(tmp / "d/sub");
  test::writeFile(tmp / "d/f", "content");
  ASSERT_EQ(::symlink("f", (tmp / "d/to-file").c_str()), 0);
  ASSERT_EQ(::symlink("d", (tmp / "dl").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp / "d/pipe").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("missing", (tmp / "d/dangling").c_str()), 0);

  auto ok = openRegularFile(io(), root, "d/f");
  ASSERT_TRUE(ok.has_value()) << describe(ok);
  EXPECT_EQ(inodeOf(ok->fd()), inodeOf(tmp / "d/f"));
  char buf[16];
  EXPECT_EQ(::read(ok->fd(), buf, sizeof buf), 7);

  struct Case {
    std::string path;
    Error error;
  };
  // A link in last place is refused before its target matters: "d/dangling" gives SymLinkLoop, not
  // the FileNotFound that "d/missing" gives. "d/f/x" fails because a file stands where a directory
  // is needed.
  const Case cases[] = {
      {"d/sub", Error::NotRegularFile},  {"d", Error::NotRegularFile},
      {"d/pipe", Error::NotRegularFile},  // and no hang waiting for a writer
      {"d/to-file", Error::SymLinkLoop}, {"d/dangling", Error::SymLinkLoop},
      {"dl/f", Error::SymLinkLoop},      {"d/missing", Error::FileNotFound},
      {"d/f/x", Error::NotDir},          {"d/../d/f", Error::InvalidArchivePath},
      {"", Error::InvalidArchivePath},
  };
  // The handle in ok is still open and is counted both here and after the loop, so it does not
  // disturb the comparison.
  const int fds = openFdCount();
  for (const auto& c : cases) {
    auto r = openRegularFile(io(), root, c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path << ": " << describe(r);
  }
  EXPECT_EQ(openFdCount(), fds);
}

}  // namespace
}  // namespace plumtessel::archive_recipe
