// The path rules of update application: canonical paths, the physical child
// proof and the directory test.

#include "update/apply/apply_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/bundle_fixture.h"
#include "support/fault_io.h"
#include "support/test_support.h"

namespace plumtessel::test {
namespace {

using Kind = main::ApplyUpdateChildKind;

std::string realPathOrEmpty(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  std::string out = r ? r : "";
  ::free(r);
  return out;
}

// Success becomes "ok" and a failure becomes its error name, so a table row can hold either
// outcome as one string and a mismatch prints readably.
std::string errorOf(const Result<void>& r) { return r ? "ok" : std::string(errorName(r.error())); }

TEST(ApplyPathRules, TransactionId) {
  // An id is exactly 32 lowercase hex digits. The refused values miss that by one step each: 31 or
  // 33 characters, capitals, a single "g", or nothing at all.
  const std::string ok(32, 'a');
  EXPECT_TRUE(main::isApplyUpdateTransactionId(ok));
  EXPECT_TRUE(main::isApplyUpdateTransactionId("0123456789abcdef0123456789abcdef"));
  for (const std::string& bad :
       std::vector<std::string>{std::string(31, 'a'), std::string(33, 'a'), "0123456789ABCDEF0123456789abcdef",
                                "0123456789abcdeg0123456789abcdef", std::string()}) {
    EXPECT_FALSE(main::isApplyUpdateTransactionId(bad)) << bad;
  }
}

TEST(ApplyPathRules, CanonicalPaths) {
  // Declared before the globals built on it, so it is also destroyed after them. Its counters show
  // at the end which file calls the rule made.
  FaultIo io;
  MainGlobals globals(io, {});
  // Spaces and UTF-8 bytes are allowed, while empty, "." and ".." components are not. The embedded
  // NUL needs the explicit length 4: without it the string would end at "/a", which is a valid
  // path.
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"/", true},
      {"/a/b", true},
      {"/a b/\xc3\xa9.app", true},
      {"", false},
      {"relative/path", false},
      {"/a/", false},
      {"/a//b", false},
      {"/a/./b", false},
      {"/a/../b", false},
      {"//a", false},
      {std::string("/a\0b", 4), false},
      {"/a/.", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(main::requireResolvedApplyUpdatePath(c.path)), c.ok ? "ok" : "InvalidUpdatePath") << c.path;
  }
  // The accepted paths count here too, so even a path that passes is never looked up on disk.
  EXPECT_EQ(io.calls(Op::StatAt) + io.calls(Op::RealPath), 0) << "the rule is lexical only";
}

class PhysicalChild : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = realPathOrEmpty(tmp_.path());
    parent_ = base_ + "/parent";
    makeDirs(parent_ + "/dir");
    writeFile(parent_ + "/file", "x");
    makeDirs(base_ + "/elsewhere");
    writeFile(base_ + "/elsewhere/target", "t");
  }

  TempDir tmp_;
  std::string base_;
  std::string parent_;
  FaultIo io_;
  // Members are initialised in declaration order, so io_ has to stay above this line.
  MainGlobals globals_{io_, {}};
};

TEST_F(PhysicalChild, NamesKindsAndRealPaths) {
  // A relative link target is resolved from the directory holding the link, so "file" means the
  // file inside the parent.
  ASSERT_EQ(::symlink("file", (parent_ + "/file-link").c_str()), 0);
  ASSERT_EQ(::symlink("dir", (parent_ + "/dir-link").c_str()), 0);
  // A hard link is a second name for the same regular file. It resolves to its own path in the
  // parent, so it is accepted although the file was created elsewhere.
  ASSERT_EQ(::link((base_ + "/elsewhere/target").c_str(), (parent_ + "/hard").c_str()), 0);
  // A parent reached through a link, as a home on a linked volume is.
  ASSERT_EQ(::symlink(parent_.c_str(), (base_ + "/linked-parent").c_str()), 0);
  ::mkfifo((parent_ + "/fifo").c_str(), 0600);

  struct Case {
    const char* what;
    std::string parent, child;
    Kind kind;
    const char* error;
  } cases[] = {
      {"regular file", parent_, parent_ + "/file", Kind::RegularFile, "ok"},
      {"directory", parent_, parent_ + "/dir", Kind::Directory, "ok"},
      {"hard link to a file elsewhere", parent_, parent_ + "/hard", Kind::RegularFile, "ok"},
      {"parent through a link", base_ + "/linked-parent", base_ + "/linked-parent/file", Kind::RegularFile, "ok"},
      {"file where a directory is expected", parent_, parent_ + "/file", Kind::Directory, "InvalidUpdatePath"},
      {"directory where a file is expected", parent_, parent_ + "/dir", Kind::RegularFile, "InvalidUpdatePath"},
      {"link to a file inside", parent_, parent_ + "/file-link", Kind::RegularFile, "InvalidUpdatePath"},
      {"link to a directory inside", parent_, parent_ + "/dir-link", Kind::Directory, "InvalidUpdatePath"},
      {"named pipe", parent_, parent_ + "/fifo", Kind::RegularFile, "InvalidUpdatePath"},
      {"missing", parent_, parent_ + "/missing", Kind::RegularFile, "InvalidUpdatePath"},
      {"child with a trailing slash", parent_, parent_ + "/dir/", Kind::Directory, "InvalidUpdatePath"},
      {"parent not canonical", parent_ + "/", parent_ + "/file", Kind::RegularFile, "InvalidUpdatePath"},
  };
  // A link as the child is refused even when its target lies inside the same parent and has the
  // expected kind. A link above the child is fine, as the linked parent shows.
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(main::requirePhysicalApplyUpdateChild(c.parent, c.child, c.kind)), c.error) << c.what;
  }
}

TEST_F(PhysicalChild, AChildOfAnotherDirectoryFailsWithoutTouchingTheDisk) {
  // This directory really exists, so it can fail only for being two levels down instead of one.
  makeDirs(parent_ + "/dir/sub");
  for (const std::string& child :
       std::vector<std::string>{parent_ + "/dir/sub", base_ + "/elsewhere/target", parent_}) {
    SCOPED_TRACE(child);
    // Clearing the counters for each child keeps the count of zero below specific to that child.
    // The parent itself is among them: a directory is not its own child.
    io_.reset();
    EXPECT_EQ(errorOf(main::requirePhysicalApplyUpdateChild(parent_, child, Kind::Directory)), "InvalidUpdatePath");
    EXPECT_EQ(io_.calls(Op::StatAt) + io_.calls(Op::RealPath), 0);
  }
}

TEST_F(PhysicalChild, RealPathsThatDoNotFitTheBufferAreNameTooLong) {
  // Every round adds 101 bytes, a slash and a 100 byte name, so the path outgrows the buffer while
  // each single component stays short enough to create.
  std::string deep = parent_;
  while (deep.size() < main::kApplyUpdateRealPathBytes) deep += "/" + std::string(100, 'd');
  makeDirs(deep + "/child");
  EXPECT_EQ(errorOf(main::requirePhysicalApplyUpdateChild(deep, deep + "/child", Kind::Directory)), "NameTooLong");

  // The child exists and has the right kind, so the proof gets as far as resolving real paths.
  // That error comes back unchanged and is not folded into InvalidUpdatePath.
  io_.failIf(
      Op::RealPath, [](std::string_view) { return true; }, Error::AccessDenied);
  EXPECT_EQ(errorOf(main::requirePhysicalApplyUpdateChild(parent_, parent_ + "/dir", Kind::Directory)), "AccessDenied");
}

// A bundle directly below "/": the real parent is "/" itself, and the join
// with the child's name must not double the "/".
TEST_F(PhysicalChild, ChildOfTheRootDirectory) {
  struct stat st {};
  // lstat does not follow links, so a system where /usr is a link skips the test; the proof would
  // refuse such a child.
  if (::lstat("/usr", &st) != 0 || !S_ISDIR(st.st_mode)) GTEST_SKIP() << "/usr is not a plain directory here";
  EXPECT_EQ(errorOf(main::requirePhysicalApplyUpdateChild("/", "/usr", Kind::Directory)), "ok");
}

TEST_F(PhysicalChild, DirectoryTest) {
  ASSERT_EQ(::symlink("dir", (parent_ + "/dir-link").c_str()), 0);
  EXPECT_EQ(errorOf(main::requireApplyUpdateDirectory(parent_ + "/dir")), "ok");
  // The link is refused although it points at a real directory, and a missing path gives the same
  // error as one of the wrong kind.
  for (const std::string& p :
       std::vector<std::string>{parent_ + "/dir-link", parent_ + "/file", parent_ + "/missing"}) {
    EXPECT_EQ(errorOf(main::requireApplyUpdateDirectory(p)), "InvalidUpdatePath") << p;
  }
}

}  // namespace
}  // namespace plumtessel::test
