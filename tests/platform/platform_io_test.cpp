/*
 * Runs the platform's Io, the PATH search and the bundle launch against a real file system and
 * real child processes, and compares most outcomes by error name. A typical test fills a TempDir,
 * opens it as a Dir, passes names relative to that handle and then looks at what is left on disk.
 * Bodies that need an unprivileged user or a resource limit run in a forked child, which reports
 * one string through a pipe, so the test process itself keeps its rights and limits. FaultIo takes
 * the place of the real Io where calls have to be counted or made to fail.
 */
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/io.h"
#include "platform/process.h"
#include "support/fault_io.h"
#include "support/test_support.h"

namespace plumtessel::platform {
namespace {

using test::FaultIo;
using test::Op;
using test::TempDir;

Io& io() { return posixIo(); }

// Follows links on the way. A failure is recorded but does not stop the test, which goes on with a
// default Dir and reports its own mismatches as well.
Dir openAbs(const std::string& path) {
  auto d = io().openDir(Dir::cwd(), path, true);
  EXPECT_TRUE(d.has_value()) << path;
  return d ? std::move(*d) : Dir();
}

// Folds success and failure into one string, so that a table can hold the outcome as a literal and
// a mismatch prints readable names.
std::string nameOf(const Result<void>& r) { return r ? "ok" : std::string(errorName(r.error())); }
// Takes the results that carry a value; for Result<void> overload resolution prefers the plain
// function above.
template <class T>
std::string nameOf(const Result<T>& r) {
  return r ? "ok" : std::string(errorName(r.error()));
}

// Sorted, because a directory lists its entries in no fixed order and callers compare against a
// whole vector.
std::vector<std::string> listNames(const std::string& dir) {
  auto d = openAbs(dir);
  auto entries = io().readDir(d);
  EXPECT_TRUE(entries.has_value());
  std::vector<std::string> names;
  if (entries)
    for (auto& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `body` in a forked child as the unprivileged user "nobody" (or as
// ourselves when we are not root), and hands back what it returned:
// "ok" or an error name. "skip" when the ids cannot be dropped.
std::string inChild(const std::function<std::string()>& body, bool drop_privileges) {
  // After the fork the child works on its own copy of memory, so the pipe is the way its answer
  // gets back.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // The groups go first and the user id last: once the user id is dropped, the process may no
    // longer change its groups. Real, effective and saved ids are all set, which leaves no root id
    // to return to.
    if (drop_privileges && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
         ::setresuid(65534, 65534, 65534) != 0)) {
      out = "skip";
    } else {
      // A gtest check that fails inside `body` is recorded in the child's copy and lost with it.
      // The body has to put its verdict into the string it returns.
      out = body();
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // This loop ends at end of file, which comes only because the parent has closed its own write
  // end above. Reading before waitpid also matters: a child with more output than the pipe holds
  // would otherwise block while the parent waits for it to exit.
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The exit status is not looked at. A child that dies early leaves an empty string, which
  // matches neither "ok" nor "skip", so the caller's comparison fails.
  return out;
}

std::string asNobody(const std::function<std::string()>& body) { return inChild(body, true); }

// Lets "nobody" reach and change everything below `path`.
void handToNobody(const std::string& path) {
  // The path stands between single quotes for the shell and so must not contain one. The owner
  // changes for the whole tree but the mode for the top directory alone; modes further down are up
  // to the test.
  test::sh("chown -R 65534:65534 '" + path + "' && chmod 0755 '" + path + "'");
}

// --- handles ---------------------------------------------------------------

TEST(Handle, MoveAssignmentClosesTheOldDescriptor) {
  int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // `h` takes over `a`, and the assignment below has to close it before holding `b`.
  Handle h(a);
  h = Handle(b);
  EXPECT_EQ(h.fd(), b);
  // F_GETFD serves as a probe: it fails with -1 on a closed descriptor. The test opens nothing
  // after the assignment, so the number cannot have been handed out again.
  EXPECT_EQ(::fcntl(a, F_GETFD), -1) << "the replaced descriptor leaked";
  h.reset();
  EXPECT_EQ(::fcntl(b, F_GETFD), -1);
  EXPECT_FALSE(h.valid());
}

TEST(Handle, WorkingDirectoryIsUsableAndNeverClosed) {
  {
    Dir cwd = Dir::cwd();
    EXPECT_TRUE(cwd.isCwd());
    auto st = io().stat(cwd);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->kind, FileKind::Directory);
  }
  // The first Dir was destroyed at the end of the block above. This lookup shows that the working
  // directory still works as a base afterwards.
  auto st = io().statAt(Dir::cwd(), ".", false);
  EXPECT_TRUE(st.has_value());
}

// --- opening ---------------------------------------------------------------

TEST(Open, NoFollowOpenOfALinkIsSymLinkLoop) {
  TempDir t;
  test::writeFile(t / "file", "x");
  test::makeDirs(t / "dir");
  ASSERT_EQ(::symlink("file", (t / "to-file").c_str()), 0);
  ASSERT_EQ(::symlink("dir", (t / "to-dir").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (t / "dangling").c_str()), 0);
  Dir root = openAbs(t.path());

  // Linux answers ENOTDIR when a link is opened as a directory without following, the same as for
  // a plain file. The expected names keep the two apart: "to-dir" is SymLinkLoop, "file" is
  // NotDir. A dangling link is SymLinkLoop too, since the link itself exists and its target is not
  // looked up.
  struct Case {
    const char* name;
    bool as_dir;
    bool follow;
    const char* expected;
  } cases[] = {
      {"to-dir", true, false, "SymLinkLoop"},   {"to-file", true, false, "SymLinkLoop"},
      {"dangling", true, false, "SymLinkLoop"}, {"to-dir", true, true, "ok"},
      {"file", true, false, "NotDir"},          {"to-file", false, false, "SymLinkLoop"},
      {"to-dir", false, false, "SymLinkLoop"},  {"dangling", false, false, "SymLinkLoop"},
      {"to-file", false, true, "ok"},           {"missing", false, false, "FileNotFound"},
  };
  for (const auto& c : cases) {
    std::string got = c.as_dir ? nameOf(io().openDir(root, c.name, c.follow))
                               : nameOf(io().openFile(root, c.name, {.follow = c.follow}));
    EXPECT_EQ(got, c.expected) << c.name << (c.as_dir ? " as directory" : " as file") << (c.follow ? " following" : "");
  }
}

TEST(Open, OptionsMapToTheSystemFlags) {
  TempDir t;
  Dir root = openAbs(t.path());
  test::writeFile(t / "f", "hello");

  // Exclusive creation refuses a file that is there, and a plain open for writing does not create
  // one that is missing.
  EXPECT_EQ(nameOf(io().openFile(root, "f", {.access = Access::Write, .create = true, .exclusive = true})),
            "PathAlreadyExists");
  EXPECT_EQ(nameOf(io().openFile(root, "new", {.access = Access::Write})), "FileNotFound");
  {
    // Without append the write would start at offset 0 and turn "hello" into " world".
    auto f = io().openFile(root, "f", {.access = Access::Write, .append = true});
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(io().writeAll(*f, " world"));
  }
  EXPECT_EQ(test::readFile(t / "f"), "hello world");
  {
    // Nothing is written through this handle: the open itself empties the file.
    auto f = io().openFile(root, "f", {.access = Access::ReadWrite, .truncate = true});
    ASSERT_TRUE(f.has_value());
  }
  EXPECT_EQ(test::readFile(t / "f"), "");
  {
    auto f = io().openFile(root, "made", {.access = Access::Write, .create = true, .mode = 0640});
    ASSERT_TRUE(f.has_value());
    auto st = io().stat(*f);
    ASSERT_TRUE(st.has_value());
    // The umask of whoever runs the tests may clear bits, so the check is that no bit outside 0640
    // is set: 0600 would pass, 0644 would not. It also shows that `mode` carries no file type
    // bits.
    EXPECT_EQ(st->mode & ~0640u, 0u);
    EXPECT_EQ(st->kind, FileKind::Regular);
  }
  // Children must not inherit what the system opens.
  auto f = io().openFile(root, "f", {});
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(::fcntl(f->fd(), F_GETFD) & FD_CLOEXEC);
  auto d = io().openDir(root, ".", false);
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(::fcntl(d->fd(), F_GETFD) & FD_CLOEXEC);
}

TEST(Open, NamedPipeInPlaceOfAFileDoesNotBlock) {
  TempDir t;
  // Opening a pipe normally waits until the other end is opened too, which would hang the test.
  // With nonblock the writing side gets ENXIO, reported as NoDevice, and the reading side
  // succeeds.
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0644), 0);
  Dir root = openAbs(t.path());

  // Without a reader, an open for writing fails at once.
  EXPECT_EQ(nameOf(io().openFile(root, "pipe", {.access = Access::Write, .nonblock = true})), "NoDevice");

  // Without a writer, a blocking open for reading would never return; the
  // caller's type check then sees a pipe.
  auto r = io().openFile(root, "pipe", {.nonblock = true});
  ASSERT_TRUE(r.has_value()) << nameOf(r);
  auto st = io().stat(*r);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->kind, FileKind::NamedPipe);
  // Asking by name gives the same kind without opening the pipe at all.
  auto by_name = io().statAt(root, "pipe", false);
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(by_name->kind, FileKind::NamedPipe);
}

TEST(Paths, NulByteIsRefusedBeforeAnySystemCall) {
  TempDir t;
  test::writeFile(t / "victim", "keep");
  test::makeDirs(t / "dir");
  Dir root = openAbs(t.path());
  // A C string would stop at the NUL and name "victim" itself.
  const std::string bad = std::string("victim\0.app", 11);
  // The lengths carry the NUL into the strings: 6 + 1 + 4 = 11 above and 3 + 1 + 1 = 5 here. Cut
  // at the NUL, this one would name the existing "dir".
  const std::string bad_dir = std::string("dir\0x", 5);

  struct Case {
    const char* what;
    // Each call is wrapped in a closure, so it runs inside the loop below, where its result is
    // matched to its label. Calls that take two names have the NUL tried in either place for
    // rename and symlinkAt.
    std::function<std::string()> call;
  } cases[] = {
      {"openFile", [&] { return nameOf(io().openFile(root, bad, {.access = Access::Write, .truncate = true})); }},
      {"openDir", [&] { return nameOf(io().openDir(root, bad_dir, false)); }},
      {"makeDir", [&] { return nameOf(io().makeDir(root, bad, 0755)); }},
      {"statAt", [&] { return nameOf(io().statAt(root, bad, false)); }},
      {"unlinkAt", [&] { return nameOf(io().unlinkAt(root, bad)); }},
      {"removeDirAt", [&] { return nameOf(io().removeDirAt(root, bad_dir)); }},
      {"rename from", [&] { return nameOf(io().rename(root, bad, root, "moved")); }},
      {"rename to", [&] { return nameOf(io().rename(root, "dir", root, bad)); }},
      {"renameNoReplace", [&] { return nameOf(io().renameNoReplace(root, bad, root, "moved")); }},
      {"exchange", [&] { return nameOf(io().exchange(root, bad, root, "dir")); }},
      {"symlinkAt target", [&] { return nameOf(io().symlinkAt(bad, root, "link")); }},
      {"symlinkAt name", [&] { return nameOf(io().symlinkAt("x", root, bad)); }},
      {"linkAt", [&] { return nameOf(io().linkAt(root, bad, root, "hard")); }},
      {"readLinkAt", [&] { return nameOf(io().readLinkAt(root, bad)); }},
      {"accessAt", [&] { return nameOf(io().accessAt(root, bad, F_OK)); }},
      {"realPath", [&] { return nameOf(io().realPath(t.path() + "/" + bad)); }},
      {"deleteTree", [&] { return nameOf(io().deleteTree(root, bad)); }},
      {"deleteTree dir", [&] { return nameOf(io().deleteTree(root, bad_dir)); }},
      {"atomicWriteFile", [&] { return nameOf(io().atomicWriteFile(root, bad, "new", 0644)); }},
      {"spawn", [&] { return nameOf(io().spawn({.path = "/bin/true" + std::string(1, '\0')})); }},
      {"findInPath", [&] { return nameOf(findInPath({}, std::string("sh\0x", 4))); }},
      {"launchBundle", [&] { return nameOf(launchBundle(io(), t.path() + "/" + bad)); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), "BadPathName") << c.what;
  EXPECT_EQ(test::readFile(t / "victim"), "keep");
  EXPECT_TRUE(test::exists(t / "dir"));
  // The full listing catches a call that returned the right error but still acted: "moved",
  // "link", "hard" or a leftover temporary file would show up here.
  EXPECT_EQ(listNames(t.path()), (std::vector<std::string>{"dir", "victim"}));
}

// --- reading and writing ---------------------------------------------------

TEST(ReadWrite, PositionalAndSequentialAccess) {
  TempDir t;
  Dir root = openAbs(t.path());
  auto f = io().openFile(root, "f", {.access = Access::ReadWrite, .create = true});
  ASSERT_TRUE(f.has_value());
  // The contents go from "hello world" to "hello WORLD" by the positional write at offset 6, and
  // to "hello" by the truncation to 5 bytes at the end.
  ASSERT_TRUE(io().writeAll(*f, "hello world"));
  ASSERT_TRUE(io().pwriteAll(*f, "WORLD", 6));
  char buf[5];
  auto n = io().pread(*f, buf, 6);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "WORLD");
  // Offset 11 is the length of the file. The end counts as a successful read of 0 bytes, and 99
  // stands in for an error so that the two cannot be mixed up.
  EXPECT_EQ(io().pread(*f, buf, 11).value_or(99), 0u) << "at the end";
  EXPECT_EQ(io().pread(*f, buf, 1000).value_or(99), 0u) << "past the end";
  ASSERT_TRUE(io().truncate(*f, 5));

  // A second open starts at offset 0, whatever the first handle has read or written.
  auto r = io().openFile(root, "f", {});
  ASSERT_TRUE(r.has_value());
  std::string all;
  // Two bytes are less than the text, so the reads return 2, 2, 1 and then 0. The loop ends only
  // if each read moves the position on.
  char small[2];
  for (;;) {
    auto got = io().read(*r, small);
    ASSERT_TRUE(got.has_value());
    if (*got == 0) break;
    all.append(small, *got);
  }
  EXPECT_EQ(all, "hello");
}

TEST(ReadWrite, ReadLinkGivesTheWholeText) {
  TempDir t;
  Dir root = openAbs(t.path());
  // The readlink call cuts a long text without an error, so a full buffer may hold just a part of
  // it. The lengths 255, 256 and 257 straddle a likely buffer size, and 4000 comes close to the
  // 4096 bytes Linux allows for a path.
  for (std::size_t len : {1u, 255u, 256u, 257u, 4000u}) {
    std::string target(len, 'x');
    std::string name = "l" + std::to_string(len);
    ASSERT_TRUE(io().symlinkAt(target, root, name));
    auto text = io().readLinkAt(root, name);
    ASSERT_TRUE(text.has_value()) << len;
    EXPECT_EQ(*text, target) << len;
  }
  // Any error other than a missing name would point to the reading loop and not to the lookup.
  EXPECT_EQ(nameOf(io().readLinkAt(root, "missing")), "FileNotFound");
}

TEST(ReadWrite, ListingIsCompleteAndRepeatable) {
  TempDir t;
  test::writeFile(t / "f", "");
  test::makeDirs(t / "d");
  ASSERT_EQ(::symlink("f", (t / "l").c_str()), 0);
  Dir root = openAbs(t.path());
  // Both rounds use the same handle. The read position in a directory belongs to the open
  // descriptor, so without a rewind the second listing would come back empty.
  for (int round = 0; round < 2; ++round) {
    auto entries = io().readDir(root);
    ASSERT_TRUE(entries.has_value());
    std::sort(entries->begin(), entries->end(), [](auto& a, auto& b) { return a.name < b.name; });
    // Three entries for three names: "." and ".." are left out of the listing.
    ASSERT_EQ(entries->size(), 3u) << "round " << round;
    EXPECT_EQ((*entries)[0].name, "d");
    EXPECT_EQ((*entries)[1].name, "f");
    EXPECT_EQ((*entries)[2].name, "l");
    for (auto& e : *entries) {
      FileKind expected = e.name == "d" ? FileKind::Directory : e.name == "f" ? FileKind::Regular : FileKind::SymLink;
      // Some file systems do not report the type in the directory entry. Unknown is therefore
      // accepted, a wrong type is not.
      if (e.kind != FileKind::Unknown) {
        EXPECT_EQ(e.kind, expected) << e.name;
      }
    }
  }
}

// --- names -----------------------------------------------------------------

TEST(Names, RenameNoReplaceNeverReplaces) {
  TempDir t;
  test::writeFile(t / "a", "A");
  test::writeFile(t / "b", "B");
  test::makeDirs(t / "empty");
  Dir root = openAbs(t.path());
  EXPECT_EQ(nameOf(io().renameNoReplace(root, "a", root, "b")), "PathAlreadyExists");
  // An empty directory counts as taken like any other name. A plain rename would fail here as
  // well, but for the mismatch of file and directory and not because the name exists.
  EXPECT_EQ(nameOf(io().renameNoReplace(root, "a", root, "empty")), "PathAlreadyExists");
  EXPECT_EQ(test::readFile(t / "a"), "A");
  EXPECT_EQ(test::readFile(t / "b"), "B");
  // The refusals above left "a" in place, so the same source can now move to a free name.
  EXPECT_TRUE(io().renameNoReplace(root, "a", root, "c"));
  EXPECT_EQ(test::readFile(t / "c"), "A");
}

// Both names stay taken throughout: each ends up with what the other had.
TEST(Names, ExchangeSwapsTwoNamesInOneStep) {
  TempDir t;
  // Both sides are directories with contents, which a plain rename could not put in each other's
  // place. The differing inner layouts, "inner/f" against "f", show that whole trees changed
  // places.
  test::makeDirs(t / "old/inner");
  test::writeFile(t / "old/inner/f", "old");
  test::makeDirs(t / "other");
  test::makeDirs(t / "other/new");
  test::writeFile(t / "other/new/f", "new");
  Dir root = openAbs(t.path());
  Dir other = openAbs(t / "other");
  ASSERT_TRUE(io().exchange(other, "new", root, "old"));
  EXPECT_EQ(test::readFile(t / "old/f"), "new");
  EXPECT_EQ(test::readFile(t / "other/new/inner/f"), "old");
  // An exchange needs both names to exist; a rename would have moved "old" to "missing" instead.
  EXPECT_EQ(nameOf(io().exchange(root, "old", root, "missing")), "FileNotFound");
  EXPECT_EQ(test::readFile(t / "old/f"), "new");
}

TEST(Names, HardLinkNeverFollowsALink) {
  TempDir t;
  test::writeFile(t / "f", "x");
  ASSERT_EQ(::symlink("f", (t / "l").c_str()), 0);
  Dir root = openAbs(t.path());
  ASSERT_TRUE(io().linkAt(root, "l", root, "h"));
  auto st = io().statAt(root, "h", false);
  ASSERT_TRUE(st.has_value());
  // Had the call followed "l", the new name "h" would be a second name of the regular file. statAt
  // is told not to follow, so it reports the kind of "h" itself.
  EXPECT_EQ(st->kind, FileKind::SymLink);
}

TEST(Locks, SecondExclusiveLockWouldBlock) {
  TempDir t;
  test::writeFile(t / "lock", "");
  Dir root = openAbs(t.path());
  struct Case {
    LockMode first, second;
    const char* expected;
  } cases[] = {
      {LockMode::Exclusive, LockMode::Exclusive, "WouldBlock"},
      {LockMode::Exclusive, LockMode::Shared, "WouldBlock"},
      {LockMode::Shared, LockMode::Exclusive, "WouldBlock"},
      {LockMode::Shared, LockMode::Shared, "ok"},
  };
  // `a` and `b` end with each round, and closing them gives up their locks, so the next case
  // starts with a free file.
  for (const auto& c : cases) {
    // Locks belong to the open file, so two opens compete like two processes.
    auto a = io().openFile(root, "lock", {});
    auto b = io().openFile(root, "lock", {});
    ASSERT_TRUE(a && b);
    // With true as the last argument a conflict comes back as WouldBlock; a waiting lock would
    // hang here, since `a` is held by the same thread.
    ASSERT_TRUE(io().lock(*a, c.first, true));
    EXPECT_EQ(nameOf(io().lock(*b, c.second, true)), c.expected);
  }
}

// --- tree deletion ---------------------------------------------------------

TEST(DeleteTree, RemovesWhateverStandsAtThePath) {
  TempDir t;
  test::makeDirs(t / "tree/a/b");
  test::writeFile(t / "tree/a/b/f", "x");
  test::writeFile(t / "tree/g", "x");
  test::writeFile(t / "file", "x");
  test::makeDirs(t / "target");
  test::writeFile(t / "target/keep", "x");
  ASSERT_EQ(::symlink("target", (t / "link").c_str()), 0);
  Dir root = openAbs(t.path());

  // The order counts. "file/below" has to come while "file" is still there, since after its
  // removal the path would be merely missing, and a missing path counts as success.
  for (const char* path : {"file/below", "tree", "file", "link", "missing", "missing/below"}) {
    auto r = io().deleteTree(root, path);
    if (std::string_view(path) == "file/below") {
      EXPECT_EQ(nameOf(r), "NotDir") << path;
    } else {
      EXPECT_EQ(nameOf(r), "ok") << path;
    }
  }
  // "link" is gone while "target" stays: for a link at the path the link itself is removed.
  EXPECT_EQ(listNames(t.path()), std::vector<std::string>{"target"});
  EXPECT_TRUE(test::exists(t / "target/keep")) << "a link at the path was followed";
}

TEST(DeleteTree, NeverFollowsALinkOutOfTheTree) {
  TempDir t;
  test::makeDirs(t / "outside/sub");
  test::writeFile(t / "outside/sub/f", "x");
  test::writeFile(t / "outside/file", "x");
  ::chmod((t / "outside/sub").c_str(), 0555);
  test::makeDirs(t / "tree/inner");
  // Three kinds of link are planted: an absolute one to a directory, a relative one to a file,
  // which climbs from tree/inner through two levels, and one that leads nowhere. Deletion has to
  // unlink each of them as a name.
  ASSERT_EQ(::symlink((t / "outside").c_str(), (t / "tree/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink("../../outside/file", (t / "tree/inner/filelink").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (t / "tree/dangling").c_str()), 0);
  Dir root = openAbs(t.path());

  ASSERT_EQ(nameOf(io().deleteTree(root, "tree")), "ok");
  EXPECT_FALSE(test::exists(t / "tree"));
  EXPECT_TRUE(test::exists(t / "outside/sub/f"));
  EXPECT_TRUE(test::exists(t / "outside/file"));
  // Deleting a read-only tree involves loosening the modes of its directories. Checking the mode
  // of outside/sub shows that this step stayed inside as well, which the surviving files alone
  // would not prove.
  struct stat st;
  ASSERT_EQ(::stat((t / "outside/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u) << "the modes outside were changed";
}

TEST(DeleteTree, ReadOnlyTreeIsDeletedByItsOwner) {
  TempDir t;
  test::makeDirs(t / "tree/a/b");
  // The read-only mode of a file does not stand in the way of its removal: the permissions of the
  // directory that holds it decide.
  test::writeFile(t / "tree/a/b/f", "x", 0444);
  test::writeFile(t / "tree/g", "x", 0444);
  test::makeDirs(t / "tree/empty");
  // Directories that cannot even be listed as they are.
  test::makeDirs(t / "tree/unreadable/sub");
  test::writeFile(t / "tree/unreadable/sub/f", "x", 0444);
  test::makeDirs(t / "tree/closed");
  test::writeFile(t / "tree/closed/f", "x");
  handToNobody(t.path());
  // Each mode blocks another step. 0555 lets a directory be listed but none of its entries be
  // removed, 0300 allows changes but no listing, and 0 allows neither listing nor entering. The
  // owner can lift them with chmod, so the deletion has to do that before it reads or empties such
  // a directory. They are set last because the tree could not be built under them.
  const std::pair<const char*, mode_t> modes[] = {
      {"tree/a/b", 0555}, {"tree/a", 0555},          {"tree/empty", 0555}, {"tree/unreadable/sub", 0},
      {"tree/closed", 0}, {"tree/unreadable", 0300}, {"tree", 0555},
  };
  for (auto [d, mode] : modes) ::chmod((t / d).c_str(), mode);

  // As root, modes never stop anything: only the owner shows the fix.
  std::string got = asNobody([&] {
    // The directory is opened inside the child, with the rights of the user who then deletes.
    auto root = io().openDir(Dir::cwd(), t.path(), false);
    if (!root) return std::string(errorName(root.error()));
    return nameOf(io().deleteTree(*root, "tree"));
  });
  if (got == "skip") GTEST_SKIP() << "cannot run as nobody";
  EXPECT_EQ(got, "ok");
  EXPECT_FALSE(test::exists(t / "tree"));
}

// Archive paths reach 2,048 levels while a process may hold far fewer
// descriptors (256 by default on macOS): the depth of a tree must not decide
// whether it can be deleted.
TEST(DeleteTree, DepthIsNotBoundByTheDescriptorLimit) {
  TempDir t;
  // At 300 levels against a limit of 64 descriptors, a walk that keeps one open for each level
  // would run out long before the bottom. The path still grows by just 2 bytes a level, about 600
  // in all, so the helpers can build the tree by full path.
  const int depth = 300;
  std::string dir = t / "tree";
  for (int level = 0; level < depth; ++level) {
    // Each level has a file and a side directory next to the way down, so the walk cannot just
    // descend: it has to deal with siblings at every depth.
    test::makeDirs(dir + "/side");
    test::writeFile(dir + "/f", "x");
    test::writeFile(dir + "/side/f", "x");
    dir += "/d";
  }
  test::makeDirs(dir);
  test::makeDirs(t / "outside");
  test::writeFile(t / "outside/keep", "x");
  // The link out of the tree sits at the very bottom, where the walk has gone past the descriptor
  // limit and must still not follow it.
  ASSERT_EQ(::symlink((t / "outside").c_str(), (dir + "/link").c_str()), 0);

  std::string got = inChild(
      [&] {
        // The hard limit is lowered too, and an unprivileged process cannot raise that again. In a
        // forked child this does not touch the tests that follow.
        struct rlimit lim = {64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::string("skip");
        auto root = io().openDir(Dir::cwd(), t.path(), false);
        if (!root) return std::string(errorName(root.error()));
        return nameOf(io().deleteTree(*root, "tree"));
      },
      false);
  if (got == "skip") GTEST_SKIP() << "cannot limit the descriptors";
  EXPECT_EQ(got, "ok");
  EXPECT_EQ(listNames(t.path()), std::vector<std::string>{"outside"});
  EXPECT_TRUE(test::exists(t / "outside/keep"));
}

// --- atomic file replacement -----------------------------------------------

TEST(AtomicWrite, ReplacesTheTargetAndLeavesNothingElse) {
  TempDir t;
  // The target lies one directory below the handle, so a temporary file left in either place would
  // show in one of the two listings.
  test::makeDirs(t / "sub");
  test::writeFile(t / "sub/rec.json", "old");
  Dir root = openAbs(t.path());
  // The umask belongs to the whole process. It is set to a known value for the two calls and put
  // back before the first ASSERT, which could otherwise leave the test with the changed mask in
  // place.
  mode_t old_mask = ::umask(022);
  auto r = io().atomicWriteFile(root, "sub/rec.json", "new", 0666);
  // The second target does not exist beforehand: creating and replacing take the same call.
  auto fresh = io().atomicWriteFile(root, "fresh.json", "x", 0600);
  ::umask(old_mask);
  ASSERT_EQ(nameOf(r), "ok");
  ASSERT_EQ(nameOf(fresh), "ok");
  EXPECT_EQ(test::readFile(t / "sub/rec.json"), "new");
  EXPECT_EQ(listNames(t / "sub"), std::vector<std::string>{"rec.json"});
  EXPECT_EQ(listNames(t.path()), (std::vector<std::string>{"fresh.json", "sub"}));
  struct stat st;
  ASSERT_EQ(::stat((t / "sub/rec.json").c_str(), &st), 0);
  // 0666 without the bits of 022 is 0644. The 0600 of the other file has none of those bits and
  // comes through unchanged.
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "the mode is subject to the umask";
  ASSERT_EQ(::stat((t / "fresh.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// What the directory sees: the temporary file is created beside the target
// under 16 random lowercase hexadecimal digits, written, and moved over the
// target by one rename.
TEST(AtomicWrite, TemporaryNameBesideTheTargetAndOneRename) {
  TempDir t;
  test::makeDirs(t / "sub");
  test::writeFile(t / "sub/rec.json", "old");
  Dir root = openAbs(t.path());
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0) GTEST_SKIP() << "no inotify";
  Handle watch_handle(watch);
  // The watch covers "sub" alone. A temporary file made in another directory would show here as a
  // bare "to rec.json", with no "create" or "from" before it.
  ASSERT_GE(::inotify_add_watch(watch, (t / "sub").c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE), 0);
  ASSERT_EQ(nameOf(io().atomicWriteFile(root, "sub/rec.json", "new", 0644)), "ok");

  std::vector<std::string> events;
  // The records are read in place through a pointer to the event struct, so the buffer needs that
  // struct's alignment.
  alignas(struct inotify_event) char buf[4096];
  ssize_t n;
  // The kernel queues the events while the calls run, so they are all there by now. The descriptor
  // does not block, and the loop ends when the read finds the queue empty and returns -1.
  while ((n = ::read(watch, buf, sizeof buf)) > 0) {
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<struct inotify_event*>(p);
      std::string what = e->mask & IN_CREATE       ? "create "
                         : e->mask & IN_MOVED_FROM ? "from "
                         : e->mask & IN_MOVED_TO   ? "to "
                                                   : "delete ";
      events.push_back(what + (e->len ? e->name : ""));
      // `len` counts the name with its padding of NUL bytes, so the step is taken from it and not
      // from the length of the string.
      p += sizeof(struct inotify_event) + e->len;
    }
  }
  // Exactly three events. A fourth saying "delete" would mean that a name was unlinked in "sub",
  // for instance the old target ahead of the rename.
  ASSERT_EQ(events.size(), 3u) << testing::PrintToString(events);
  // The name is random, so it is taken from the first event and the rename is then checked against
  // it.
  const std::string temp = events[0].substr(events[0].find(' ') + 1);
  EXPECT_EQ(events[0], "create " + temp);
  EXPECT_EQ(temp.size(), 16u) << temp;
  EXPECT_EQ(temp.find_first_not_of("0123456789abcdef"), std::string::npos) << temp;
  EXPECT_EQ(events[1], "from " + temp);
  EXPECT_EQ(events[2], "to rec.json");
  EXPECT_EQ(test::readFile(t / "sub/rec.json"), "new");
}

TEST(AtomicWrite, FailedRenameRemovesTheTemporaryFile) {
  TempDir t;
  // A directory in the target's place lets the temporary file be written and makes the last step,
  // the rename, fail. The listing below then shows whether the temporary file was cleaned up.
  test::makeDirs(t / "rec.json");
  test::writeFile(t / "rec.json/inside", "x");
  Dir root = openAbs(t.path());
  EXPECT_EQ(nameOf(io().atomicWriteFile(root, "rec.json", "new", 0644)), "IsDir");
  EXPECT_EQ(listNames(t.path()), std::vector<std::string>{"rec.json"});
  EXPECT_EQ(test::readFile(t / "rec.json/inside"), "x");
}

TEST(AtomicWrite, FailedWriteLeavesTheTargetAsItWas) {
  TempDir t;
  test::writeFile(t / "rec.json", "old");
  // A file size limit makes the write itself fail part-way, as a full disk
  // would; the limit lives only in the child.
  std::string got = inChild(
      [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // 100,000 bytes go against a limit of 4,096, so the write fails after a first part. The
        // signal is ignored above because its default action would kill the child before the write
        // could return its error.
        struct rlimit lim = {4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return std::string("skip");
        auto root = io().openDir(Dir::cwd(), t.path(), false);
        if (!root) return std::string(errorName(root.error()));
        return nameOf(io().atomicWriteFile(*root, "rec.json", std::string(100000, 'n'), 0644));
      },
      false);
  if (got == "skip") GTEST_SKIP() << "cannot limit the file size";
  EXPECT_EQ(got, "FileTooBig");
  EXPECT_EQ(test::readFile(t / "rec.json"), "old");
  // The partly written temporary file has to be gone as well, not just kept away from the target.
  EXPECT_EQ(listNames(t.path()), std::vector<std::string>{"rec.json"});
}

TEST(AtomicWrite, RefusedCreationLeavesTheTargetAsItWas) {
  TempDir t;
  test::makeDirs(t / "locked");
  // The file itself may be written by anyone; it is the directory, at 0555, that refuses a new
  // entry. An implementation that fell back to writing in place would succeed here and change
  // "old".
  test::writeFile(t / "locked/rec.json", "old", 0666);
  ::chmod(t.path().c_str(), 0755);
  ::chmod((t / "locked").c_str(), 0555);
  std::string got = asNobody([&] {
    auto root = io().openDir(Dir::cwd(), t / "locked", false);
    if (!root) return std::string(errorName(root.error()));
    return nameOf(io().atomicWriteFile(*root, "rec.json", "new", 0644));
  });
  if (got == "skip") GTEST_SKIP() << "cannot run as nobody";
  EXPECT_EQ(got, "AccessDenied");
  EXPECT_EQ(test::readFile(t / "locked/rec.json"), "old");
  EXPECT_EQ(listNames(t / "locked"), std::vector<std::string>{"rec.json"});
}

// --- the executable's own path ----------------------------------------------

TEST(SelfExePath, NamesThisProgram) {
  auto path = io().selfExePath();
  ASSERT_TRUE(path.has_value()) << nameOf(path);
  ASSERT_FALSE(path->empty());
  EXPECT_EQ(path->front(), '/');
  struct stat a, b;
  // Device and inode together identify a file, so the comparison holds even if the two paths are
  // spelled differently.
  ASSERT_EQ(::stat(path->c_str(), &a), 0);
  ASSERT_EQ(::stat("/proc/self/exe", &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_dev, b.st_dev);
}

TEST(SelfExePath, PathMustFitTheBuffer) {
  TempDir t;
  struct Case {
    // A text that fills the buffer cannot be told from one that was cut, so it has to be shorter
    // than the buffer: with 1024 bytes, 1023 still pass and 1024 are refused.
    std::size_t length;
    const char* expected;
  } cases[] = {{1, "ok"}, {1022, "ok"}, {1023, "ok"}, {1024, "NameTooLong"}, {3000, "NameTooLong"}};
  for (const auto& c : cases) {
    // The slash counts towards the length, hence the minus one. The targets do not exist, which
    // does not matter, as the link is read and not followed.
    std::string target = "/" + std::string(c.length - 1, 'p');
    std::string link = t / ("exe" + std::to_string(c.length));
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    auto r = readLinkBounded(link, 1024);
    EXPECT_EQ(nameOf(r), c.expected) << c.length;
    if (r) {
      EXPECT_EQ(*r, target);
    }
  }
}

// --- children --------------------------------------------------------------

TEST(Spawn, ExitStatusEnvironmentAndSession) {
  TempDir t;
  std::string out = t / "out";
  // The script takes the session id from the sixth field of its stat line and writes its pid, that
  // id, FOO and HOME to the file given as $1; the second "sh" is its $0. For pid 123 the file
  // reads "123 123 bar|unset". Equal ids show that the child leads a new session, and "unset"
  // shows that it got the given environment in place of the parent's.
  auto pid = io().spawn({.path = "/bin/sh",
                         .argv = {"sh", "-c",
                                  "read -r p c s pp pg sid rest < /proc/$$/stat; "
                                  "printf '%s %s %s|%s' \"$$\" \"$sid\" \"$FOO\" \"${HOME-unset}\" > \"$1\"; "
                                  "exit 7",
                                  "sh", out},
                         .env = {"FOO=bar"},
                         .new_session = true});
  ASSERT_TRUE(pid.has_value()) << nameOf(pid);
  auto st = io().wait(*pid);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 7);
  std::string p = std::to_string(*pid);
  EXPECT_EQ(test::readFile(out), p + " " + p + " bar|unset");

  // The shell kills itself, so there is no exit code to read: `exited` is false and `signal` tells
  // what ended it.
  auto killed = io().spawn({.path = "/bin/sh", .argv = {"sh", "-c", "kill -TERM $$"}});
  ASSERT_TRUE(killed.has_value());
  auto ks = io().wait(*killed);
  ASSERT_TRUE(ks.has_value());
  EXPECT_FALSE(ks->exited);
  EXPECT_EQ(ks->signal, SIGTERM);
}

TEST(Spawn, FailuresHaveTheirNames) {
  TempDir t;
  test::writeFile(t / "plain", "#!/bin/sh\n", 0644);
  EXPECT_EQ(nameOf(io().spawn({.path = t / "missing"})), "FileNotFound");
  EXPECT_EQ(nameOf(io().spawn({.path = "sh"})), "FileNotFound") << "PATH must not be searched";
  // A NUL in an argument is InvalidArgument, while one in the path is BadPathName, so a caller can
  // tell which part was refused.
  EXPECT_EQ(nameOf(io().spawn({.path = "/bin/true", .argv = {"true", std::string("a\0b", 3)}})), "InvalidArgument");
  // The test process is not its own child, so there is nothing to wait for. The call has to say so
  // and not block.
  EXPECT_EQ(nameOf(io().wait(::getpid())), "ProcessNotFound");
}

// --- PATH search -----------------------------------------------------------

class WorkingDirectory {
 public:
  // The old directory is opened before the change, since "." would mean the new one afterwards.
  // The descriptor leads back even if the old directory has been renamed in the meantime.
  explicit WorkingDirectory(const std::string& path) : old_(::open(".", O_RDONLY | O_DIRECTORY)) {
    EXPECT_EQ(::chdir(path.c_str()), 0);
  }
  ~WorkingDirectory() {
    (void)!::fchdir(old_);
    ::close(old_);
  }

 private:
  int old_;
};

TEST(FindInPath, SearchRules) {
  TempDir t;
  // d1 holds decoys, a "tool" without execute permission and a directory named "dironly"; d2 holds
  // runnable files under both names. d3 has a second runnable "tool" to show that the first match
  // wins, and d4 reaches d2's through a link.
  const std::string d1 = t / "d1", d2 = t / "d2", d3 = t / "d3", d4 = t / "d4";
  for (auto& d : {d1, d2, d3, d4}) test::makeDirs(d);
  test::writeFile(d1 + "/tool", "#!/bin/sh\n", 0644);  // not executable
  test::makeDirs(d1 + "/dironly");
  test::writeFile(d2 + "/tool", "#!/bin/sh\n", 0755);
  test::writeFile(d2 + "/dironly", "#!/bin/sh\n", 0755);
  test::writeFile(d3 + "/tool", "#!/bin/sh\n", 0755);
  ASSERT_EQ(::symlink((d2 + "/tool").c_str(), (d4 + "/tool").c_str()), 0);
  // Programs reachable only through the working directory.
  test::makeDirs(t / "rel");
  test::writeFile(t / "rel/tool", "#!/bin/sh\n", 0755);
  test::writeFile(t / "tool", "#!/bin/sh\n", 0755);
  test::writeFile(t / "only-here", "#!/bin/sh\n", 0755);
  // Declared after `t` and so destroyed before it: the process has left the directory by the time
  // the TempDir ends.
  WorkingDirectory cwd(t.path());

  // Empty and relative entries are passed over although "tool" can be run from the working
  // directory: ":rel:.:" plus d3 finds d3's. A name that is empty or contains a slash is not found
  // either. An unset PATH falls back to a default that has /bin/sh, while an empty one finds
  // nothing.
  struct Case {
    std::optional<std::string> path;
    std::string name;
    std::string expected;  // a path, or an error name
  } cases[] = {
      {d1 + ":" + d2 + ":" + d3, "tool", d2 + "/tool"},
      {d3 + ":" + d2, "tool", d3 + "/tool"},
      {d1 + ":" + d2, "dironly", d2 + "/dironly"},
      {d4 + ":" + d3, "tool", d4 + "/tool"},
      {d2 + "/", "tool", d2 + "/tool"},
      {":rel:.:" + d3, "tool", d3 + "/tool"},
      {":rel:.:./:", "tool", "FileNotFound"},
      {"", "only-here", "FileNotFound"},
      {d1, "tool", "FileNotFound"},
      {d2, "missing", "FileNotFound"},
      {t.path(), "d2/tool", "FileNotFound"},
      {t.path(), "", "FileNotFound"},
      {std::nullopt, "sh", "/bin/sh"},
      {std::nullopt, "only-here", "FileNotFound"},
  };
  for (const auto& c : cases) {
    EnvMap env;
    // Without a value the key stays out of the map, which is how an unset PATH differs from an
    // empty one.
    if (c.path) env["PATH"] = *c.path;
    auto r = findInPath(env, c.name);
    EXPECT_EQ(r ? *r : std::string(errorName(r.error())), c.expected)
        << "PATH=" << c.path.value_or("<unset>") << " name=" << c.name;
  }
}

// --- launching a bundle ----------------------------------------------------

constexpr const char* kLaunchLog = "PT_TEST_LAUNCH_LOG";

// Sets a variable in the test process itself, for children to inherit. The name is kept as a
// pointer, so it has to outlive the object, as a literal does; the end of the scope removes the
// variable whatever it held before.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// Remembers the old directory by path. If that path cannot be read, `old_` stays empty and the
// destructor leaves the process where it is. Failures are reported through ADD_FAILURE, since
// neither a constructor nor a destructor can use the ASSERT macros.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf)) old_ = buf;
    if (::chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
  }
  ~ScopedCwd() {
    if (!old_.empty() && ::chdir(old_.c_str()) != 0) ADD_FAILURE() << "chdir back";
  }

 private:
  std::string old_;
};

TEST(LaunchBundle, StartsTheLauncherDetached) {
  TempDir t;
  // The blank in the name shows that the path reaches the child whole, without being split into
  // words.
  const std::string app = t / "Some App.app";
  test::makeDirs(app + "/Contents/MacOS");
  // The streams are read before the log is opened, so they are the ones
  // the launcher was given.
  test::writeFile(app + "/Contents/MacOS/launcher",
                  "#!/bin/sh\n"
                  "read -r p c s pp pg sid rest < /proc/$$/stat\n"
                  "i=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2)\n"
                  "w=$(pwd -P)\n"
                  "printf '%s\\n' \"$$ $sid $#\" \"$0\" \"$i $o $e\" \"$w\" > \"$" +
                      std::string(kLaunchLog) + "\"\n",
                  0755);
  // Has to be in place before the launch: the script finds its log file through this variable,
  // which it inherits.
  ScopedEnv env(kLaunchLog, t / "log");
  // With no failure set up it passes the calls on and counts them.
  FaultIo fio;
  // Launched from inside the bundle: the child must not inherit that.
  ScopedCwd cwd(app + "/Contents");

  // The slash at the end must not show in the path the launcher sees: the log expects one slash
  // before "Contents".
  auto pid = launchBundle(fio, app + "/");
  ASSERT_TRUE(pid.has_value()) << nameOf(pid);
  // Checked before the test itself waits, and that wait goes through the plain Io, so it does not
  // count here.
  EXPECT_EQ(fio.calls(Op::Wait), 0) << "the launch must not wait";
  auto st = io().wait(*pid);  // reap it: a zombie would look alive
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->exited && st->code == 0);
  std::string p = std::to_string(*pid);
  // For pid 123 the first line is "123 123 0": a session of its own and no arguments. Then come
  // the launcher's path, its three streams, all /dev/null, and "/" as the working directory in
  // place of the bundle's.
  EXPECT_EQ(test::readFile(t / "log"),
            p + " " + p + " 0\n" + app + "/Contents/MacOS/launcher\n" + "/dev/null /dev/null /dev/null\n/\n");
}

TEST(LaunchBundle, UnusableLauncherFailsBeforeAnythingStarts) {
  TempDir t;
  // Makes a bundle with an empty MacOS directory; each case then adds, or leaves out, the launcher
  // that makes it unusable.
  auto bundle = [&](const std::string& name) {
    test::makeDirs(t / (name + "/Contents/MacOS"));
    return t / name;
  };
  const std::string missing = bundle("missing.app");
  const std::string plain = bundle("plain.app");
  test::writeFile(plain + "/Contents/MacOS/launcher", "#!/bin/sh\n", 0644);
  const std::string dir = bundle("dir.app");
  test::makeDirs(dir + "/Contents/MacOS/launcher");

  struct Case {
    std::string app;
    const char* expected;
  } cases[] = {
      {missing, "FileNotFound"},
      {plain, "AccessDenied"},
      {dir, "IsDir"},
      {t / "no-such.app", "FileNotFound"},
  };
  for (const auto& c : cases) {
    // A new wrapper for each case keeps the count of spawns at zero from the start.
    FaultIo fio;
    EXPECT_EQ(nameOf(launchBundle(fio, c.app)), c.expected) << c.app;
    // The error alone could also come from a failed start. The count shows that the launcher was
    // checked first and no spawn was tried.
    EXPECT_EQ(fio.calls(Op::Spawn), 0) << c.app;
  }
}

// --- the fault-injecting wrapper -------------------------------------------

TEST(FaultIo, FailsTheChosenCallsAndCountsAll) {
  TempDir t;
  struct Case {
    int n;
    bool and_after;
    // One letter for each call: "o" went through, "x" failed with the injected error, and "?"
    // would be some other error. With n = 2, "oxoo" fails the second call alone, and "oxxx" also
    // those after it.
    const char* expected;  // outcome of calls 1 to 4
  } cases[] = {
      {1, false, "xooo"},
      {2, false, "oxoo"},
      {2, true, "oxxx"},
      {5, false, "oooo"},
  };
  for (const auto& c : cases) {
    FaultIo fio;
    fio.failNth(Op::StatAt, c.n, Error::InputOutput, c.and_after);
    std::string got;
    for (int i = 0; i < 4; ++i) {
      auto r = fio.statAt(Dir::cwd(), t.path(), false);
      got += r ? 'o' : (r.error() == Error::InputOutput ? 'x' : '?');
    }
    EXPECT_EQ(got, c.expected) << c.n << (c.and_after ? " and after" : "");
    // A call that was made to fail counts like one that went through, so the total is 4 in every
    // row, even where n = 5 is not reached.
    EXPECT_EQ(fio.calls(Op::StatAt), 4);
    EXPECT_EQ(fio.calls(Op::OpenDir), 0);
  }

  FaultIo fio;
  // Here the path picks the call that fails: "a" goes through to the disk and "b" does not.
  fio.failIf(
      Op::UnlinkAt, [](std::string_view p) { return p == "b"; }, Error::FileBusy);
  test::writeFile(t / "a", "");
  test::writeFile(t / "b", "");
  Dir root = openAbs(t.path());
  EXPECT_EQ(nameOf(fio.unlinkAt(root, "a")), "ok");
  EXPECT_EQ(nameOf(fio.unlinkAt(root, "b")), "FileBusy");
  // The injected error takes the place of the real call, so the file is still there.
  EXPECT_TRUE(test::exists(t / "b"));
  // Clears the counts and the failure rule together: the same unlink of "b" now goes through.
  fio.reset();
  EXPECT_EQ(fio.calls(Op::UnlinkAt), 0);
  EXPECT_EQ(nameOf(fio.unlinkAt(root, "b")), "ok");
}

}  // namespace
}  // namespace plumtessel::platform
