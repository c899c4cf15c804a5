// The POSIX I/O runtime. Every operation first honours cancellation of the
// calling task, then refuses a path holding a NUL byte (a C string would
// silently name a shorter path), and only then reaches the system.
//
// Only portable POSIX calls are made here; what differs between systems
// (atomic rename variants, file-system sync, the umask, the executable's
// path, random bytes, ...) comes from posix_io_native.h, provided by one
// file per system.

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stop_token>

#include "platform/hex.h"
#include "platform/io.h"
#include "platform/posix_io_native.h"
#include "platform/task.h"

// Turns POSIX calls on files, directories, locks, clocks and processes into operations that return
// a value or an `Error`. A method that takes a path checks it with `admit` and copies it into a
// string, because a view has no terminating zero. Methods that need a real descriptor pass their
// handle through `usable` first, so the current directory works there too. Tree deletion and
// whole-file replacement are the long operations: they take many system calls and check for
// cancellation between steps. The object behind `posixIo` keeps no fields, so what a call needs
// lives in its own locals.
extern char** environ;

namespace plumtessel::platform {

// The old descriptor is closed before the new one is taken, and the source is left at -1 so that
// one handle alone closes it. Without the self test, a handle assigned to itself would close its
// descriptor and lose it.
Handle& Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Handle::reset() noexcept {
  // Negative values are not descriptors: -1 is the empty handle, and the current-directory marker
  // is negative too, so neither reaches `close`. Setting -1 afterwards makes a second reset do
  // nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Dir Dir::cwd() noexcept { return Dir(kCwd); }

namespace {

using native::retry;
using native::sysFail;

// Cancellation first, then the NUL check, so a cancelled task never touches
// the file system at all.
Result<void> admit() { return checkCanceled(); }

Result<void> admit(std::string_view path) {
  PT_TRY(checkCanceled());
  if (path.find('\0') != std::string_view::npos) return fail(Error::BadPathName);
  return {};
}

// For calls that take two strings. Cancellation is checked once, through the first string;
// `symlinkAt` passes the link's target here as well, so a NUL there is also `BadPathName`.
Result<void> admit(std::string_view a, std::string_view b) {
  PT_TRY(admit(a));
  if (b.find('\0') != std::string_view::npos) return fail(Error::BadPathName);
  return {};
}

FileKind kindOf(mode_t m) {
  switch (m & S_IFMT) {
    case S_IFREG: return FileKind::Regular;
    case S_IFDIR: return FileKind::Directory;
    case S_IFLNK: return FileKind::SymLink;
    case S_IFIFO: return FileKind::NamedPipe;
    case S_IFCHR: return FileKind::CharDevice;
    case S_IFBLK: return FileKind::BlockDevice;
    case S_IFSOCK: return FileKind::Socket;
    default: return FileKind::Unknown;
  }
}

// A file system may leave the type out of its directory entries (`DT_UNKNOWN`). That becomes
// `Unknown`, which a caller must settle with a stat, as `clearNonDirectories` does.
FileKind kindOfDirent(unsigned char t) {
  switch (t) {
    case DT_REG: return FileKind::Regular;
    case DT_DIR: return FileKind::Directory;
    case DT_LNK: return FileKind::SymLink;
    case DT_FIFO: return FileKind::NamedPipe;
    case DT_CHR: return FileKind::CharDevice;
    case DT_BLK: return FileKind::BlockDevice;
    case DT_SOCK: return FileKind::Socket;
    default: return FileKind::Unknown;
  }
}

Stat toStat(const struct stat& st) {
  Stat s;
  s.kind = kindOf(st.st_mode);
  // Drops the file type bits, which `kind` already carries, and keeps the permission, set-id and
  // sticky bits: 0100644 becomes 0644.
  s.mode = st.st_mode & 07777;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.nlink = st.st_nlink;
  s.uid = st.st_uid;
  s.mtime_ns = native::modificationNanos(st);
  return s;
}

// A descriptor usable with f* calls. `Dir::cwd()` is a marker rather than a
// descriptor, so it is opened as "." for the duration of the call.
struct FdRef {
  int fd = -1;
  // Set only when `usable` opened "." itself, and closed with this struct. For a real handle it
  // stays empty and `fd` is borrowed, so the caller's handle must outlive the reference.
  Handle owned;
};

Result<FdRef> usable(const Handle& h) {
  FdRef ref;
  // Calls such as `fstat`, `fchmod` and `fsync` act on an open descriptor and reject the marker,
  // which only the *at calls understand.
  if (h.fd() == AT_FDCWD) {
    int fd = retry([] { return ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return sysFail();
    ref.owned = Handle(fd);
    ref.fd = fd;
  } else {
    ref.fd = h.fd();
  }
  return ref;
}

// Opens the directory `path` below `at` without following a final link. A
// link there is `SymLinkLoop`; Linux reports ENOTDIR for it, so look.
Result<int> openDirRaw(int at, const std::string& path, bool follow) {
  // `O_NOFOLLOW` guards the last component only; links earlier in `path` are still followed. The
  // result is a bare descriptor that the caller must wrap or close.
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd = retry([&] { return ::openat(at, path.c_str(), flags); });
  if (fd >= 0) return fd;
  // Saved at once, because the `fstatat` below may overwrite `errno`. If the name turns out not to
  // be a link, this first error is the one reported.
  int err = errno;
  if (!follow && (err == ENOTDIR || err == ELOOP)) {
    struct stat st;
    if (::fstatat(at, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return fail(Error::SymLinkLoop);
  }
  return sysFail(err);
}

Result<std::vector<DirEntry>> listDir(int fd) {
  // `fdopendir` takes over the descriptor it is given and `closedir` closes it, so the listing
  // works on a duplicate and the caller's `fd` stays open.
  int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return sysFail();
  DIR* d = ::fdopendir(dup_fd);
  if (d == nullptr) {
    // A failed `fdopendir` does not take the descriptor, so it is closed here, with the error
    // saved before `close` can change it.
    int err = errno;
    ::close(dup_fd);
    return sysFail(err);
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  // The duplicate shares the offset with `fd`: start from the beginning
  // whatever an earlier listing left behind.
  ::rewinddir(d);
  std::vector<DirEntry> out;
  for (;;) {
    // `readdir` returns null both at the end and on failure. Clearing `errno` before each call
    // tells the two apart: still 0 means the end.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return sysFail();
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // The name is copied because the entry's storage may be reused by the next `readdir`.
    out.push_back(DirEntry{std::string(name), kindOfDirent(e->d_type)});
  }
  return out;
}

// Opens a directory that is about to be emptied. One without read
// permission (an archive may carry 0300 or 0000) cannot be listed, so it is
// first given its owner's rwx bits, on the very directory that was named,
// never a link or a stand-in.
Result<int> openDirForDeletion(int at, const std::string& name) {
  auto fd = openDirRaw(at, name, false);
  if (fd || fd.error() != Error::AccessDenied) return fd;
  return native::openDirGrantingOwnerAccess(at, name);
}

// Gives the open directory `fd` its owner's rwx bits, removes everything in
// it that is not a directory and returns the names of the directories left
// to remove. Never follows a link.
Result<std::vector<std::string>> clearNonDirectories(int fd) {
  PT_TRY(checkCanceled());
  struct stat st;
  if (::fstat(fd, &st) != 0) return sysFail();
  // Emptying a directory needs read, write and search permission. Missing owner bits are added and
  // the others kept: 0550 becomes 0750. The mode is not put back, since the directory is about to
  // be removed.
  if ((st.st_mode & 0700) != 0700) {
    if (::fchmod(fd, (st.st_mode & 07777) | 0700) != 0) return sysFail();
  }
  // The listing is complete before the first entry is removed, so removals cannot disturb the
  // `readdir` walk.
  auto entries = PT_TRY(listDir(fd));
  std::vector<std::string> subdirs;
  for (auto& e : entries) {
    PT_TRY(checkCanceled());
    bool is_dir = e.kind == FileKind::Directory;
    // The listing gave no type, so the entry itself is examined, without following a link. One
    // that has vanished meanwhile needs no removal and is skipped.
    if (e.kind == FileKind::Unknown) {
      struct stat cst;
      if (::fstatat(fd, e.name.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return sysFail();
      }
      is_dir = S_ISDIR(cst.st_mode);
    }
    if (!is_dir) {
      // An entry that is already gone counts as removed. A symbolic link is unlinked itself; its
      // target is not touched.
      if (::unlinkat(fd, e.name.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR) return sysFail();
      // Replaced by a directory since the listing.
    }
    subdirs.push_back(std::move(e.name));
  }
  return subdirs;
}

// How many directory handles a deletion holds at once. Archive paths reach
// 2,048 levels while a process may hold far fewer descriptors, so the levels
// further up are closed on the way down and reopened, one component at a
// time and never through a link, when the deletion climbs back to them.
constexpr std::size_t kHeldLevels = 16;

// Removes the directory `path` below `at` and everything in it. A directory
// that is gone already counts as removed.
Result<void> removeDirTree(int at, const std::string& path) {
  struct Level {
    std::string name;                  // below the level above (the first: below `at`)
    std::vector<std::string> subdirs;  // still to be removed
    Handle dir;                        // closed while far above the current level
  };
  // The path from the top directory to the current one, kept as an explicit stack, so a deep tree
  // costs heap memory rather than call stack. The last element is the directory being worked on.
  std::vector<Level> levels;

  auto descend = [&](int parent, std::string name) -> Result<void> {
    auto fd = openDirForDeletion(parent, name);
    if (!fd) {
      // Gone before it could be opened: no level is pushed, and the loop goes on with the next
      // name, or ends if this was the top directory.
      if (fd.error() == Error::FileNotFound) return {};
      return fail(fd.error());
    }
    Handle dir(*fd);
    auto subdirs = PT_TRY(clearNonDirectories(dir.fd()));
    levels.push_back(Level{std::move(name), std::move(subdirs), std::move(dir)});
    // Keeps the deepest 16 handles. With 17 levels, index 17 - 1 - 16 = 0 is closed; with 18,
    // index 1.
    if (levels.size() > kHeldLevels) levels[levels.size() - 1 - kHeldLevels].dir.reset();
    return {};
  };
  // Reopens the closed levels at the bottom of the stack, from the deepest
  // handle still held (or from `at`), keeping the last kHeldLevels open.
  auto reopen = [&]() -> Result<void> {
    // Walks up to the first closed level below a held one; if the last level is open, `i` stays at
    // the size and nothing is reopened. Example: of 40 levels, 24 to 39 are held. Once those are
    // popped, 0 to 23 are closed, so `i` drops to 0 and they are reopened in turn. From level 16
    // on, each opening closes the one 16 above it, which leaves 8 to 23 held.
    std::size_t i = levels.size();
    while (i > 0 && !levels[i - 1].dir.valid()) --i;
    for (; i < levels.size(); ++i) {
      int parent = i == 0 ? at : levels[i - 1].dir.fd();
      levels[i].dir = Handle(PT_TRY(openDirForDeletion(parent, levels[i].name)));
      if (i >= kHeldLevels) levels[i - kHeldLevels].dir.reset();
    }
    return {};
  };

  PT_TRY(descend(at, path));
  while (!levels.empty()) {
    PT_TRY(reopen());
    Level& current = levels.back();
    if (!current.subdirs.empty()) {
      // The name is taken out and dropped from the list before `descend`, because the push there
      // may reallocate `levels` and leave `current` dangling. That is also why the loop restarts
      // straight afterwards.
      std::string name = std::move(current.subdirs.back());
      current.subdirs.pop_back();
      PT_TRY(descend(current.dir.fd(), std::move(name)));
      continue;
    }
    // No subdirectories are left, so this level can go. Its name is moved out first, since
    // `pop_back` destroys the level and closes its handle.
    std::string name = std::move(current.name);
    levels.pop_back();
    // The parent may have been closed on the way down, and the removal below needs its descriptor.
    PT_TRY(reopen());
    int parent = levels.empty() ? at : levels.back().dir.fd();
    // Succeeds only on an empty directory. If something was added since it was cleared, the error
    // ends the deletion and what remains stays in place.
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return sysFail();
  }
  return {};
}

// `write` may take only part of the bytes: if 4 of 10 are accepted, the next round sends the other
// 6. A failure or cancellation midway leaves the earlier part written.
Result<void> writeAllRaw(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    PT_TRY(checkCanceled());
    ssize_t n = retry([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return sysFail();
    // No progress without an error is treated as a failure, since repeating it could loop forever.
    if (n == 0) return fail(Error::InputOutput);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool holdsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Adapts the `Io` interface to the helpers above. Handles passed in are borrowed and not closed
// here; descriptors opened for the caller go back wrapped in a `Dir` or `File` that owns them.
class PosixIo final : public Io {
 public:
  Result<Dir> openDir(const Dir& at, std::string_view path, bool follow) override {
    PT_TRY(admit(path));
    int fd = PT_TRY(openDirRaw(at.fd(), std::string(path), follow));
    return Dir(fd);
  }

  // The process's umask still applies to `mode`: 0777 under a umask of 022 creates 0755. An
  // existing name is an error, even when it is a directory.
  Result<void> makeDir(const Dir& at, std::string_view path, std::uint32_t mode) override {
    PT_TRY(admit(path));
    std::string p(path);
    if (retry([&] { return ::mkdirat(at.fd(), p.c_str(), static_cast<mode_t>(mode)); }) != 0) return sysFail();
    return {};
  }

  Result<std::vector<DirEntry>> readDir(const Dir& dir) override {
    PT_TRY(admit());
    auto ref = PT_TRY(usable(dir));
    return listDir(ref.fd);
  }

  Result<File> openFile(const Dir& at, std::string_view path, const OpenOptions& o) override {
    PT_TRY(admit(path));
    int flags = O_CLOEXEC;
    switch (o.access) {
      case Access::Read: flags |= O_RDONLY; break;
      case Access::Write: flags |= O_WRONLY; break;
      case Access::ReadWrite: flags |= O_RDWR; break;
    }
    if (o.create) flags |= O_CREAT;
    // `O_EXCL` has no defined meaning for regular files without `O_CREAT`, so `exclusive` alone
    // has no effect. Together they fail if the name exists, even as a dangling link.
    if (o.create && o.exclusive) flags |= O_EXCL;
    if (o.truncate) flags |= O_TRUNC;
    if (o.append) flags |= O_APPEND;
    if (!o.follow) flags |= O_NOFOLLOW;
    if (o.nonblock) flags |= O_NONBLOCK;
    if (o.noctty) flags |= O_NOCTTY;
    std::string p(path);
    // The mode matters only when the call creates the file; otherwise the system ignores it.
    int fd = retry([&] { return ::openat(at.fd(), p.c_str(), flags, static_cast<mode_t>(o.mode)); });
    if (fd < 0) return sysFail();
    return File(fd);
  }

  // May return fewer bytes than `buf` holds. For a non-empty buffer, 0 means the end of the file.
  Result<std::size_t> read(const File& f, std::span<char> buf) override {
    PT_TRY(admit());
    ssize_t n = retry([&] { return ::read(f.fd(), buf.data(), buf.size()); });
    if (n < 0) return sysFail();
    return static_cast<std::size_t>(n);
  }

  Result<std::size_t> pread(const File& f, std::span<char> buf, std::uint64_t offset) override {
    PT_TRY(admit());
    // Offsets are signed in the system call, so a larger value would turn negative in the cast.
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return fail(Error::InvalidArgument);
    ssize_t n = retry([&] { return ::pread(f.fd(), buf.data(), buf.size(), static_cast<off_t>(offset)); });
    if (n < 0) return sysFail();
    return static_cast<std::size_t>(n);
  }

  Result<void> writeAll(const File& f, std::string_view bytes) override {
    PT_TRY(admit());
    return writeAllRaw(f.fd(), bytes);
  }

  Result<void> pwriteAll(const File& f, std::string_view bytes, std::uint64_t offset) override {
    PT_TRY(admit());
    while (!bytes.empty()) {
      PT_TRY(checkCanceled());
      // Checked in each round because `offset` advances with the bytes written. Empty `bytes`
      // never reach this test and succeed at whatever offset was given.
      if (offset > static_cast<std::uint64_t>(INT64_MAX)) return fail(Error::FileTooBig);
      ssize_t n = retry([&] { return ::pwrite(f.fd(), bytes.data(), bytes.size(), static_cast<off_t>(offset)); });
      if (n < 0) return sysFail();
      if (n == 0) return fail(Error::InputOutput);
      bytes.remove_prefix(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  Result<void> truncate(const File& f, std::uint64_t size) override {
    PT_TRY(admit());
    if (size > static_cast<std::uint64_t>(INT64_MAX)) return fail(Error::FileTooBig);
    if (retry([&] { return ::ftruncate(f.fd(), static_cast<off_t>(size)); }) != 0) return sysFail();
    return {};
  }

  Result<Stat> statAt(const Dir& at, std::string_view path, bool follow) override {
    PT_TRY(admit(path));
    std::string p(path);
    struct stat st;
    if (::fstatat(at.fd(), p.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return sysFail();
    return toStat(st);
  }

  Result<Stat> stat(const Handle& h) override {
    PT_TRY(admit());
    auto ref = PT_TRY(usable(h));
    struct stat st;
    if (::fstat(ref.fd, &st) != 0) return sysFail();
    return toStat(st);
  }

  Result<void> chmod(const Handle& h, std::uint32_t mode) override {
    PT_TRY(admit());
    auto ref = PT_TRY(usable(h));
    if (retry([&] { return ::fchmod(ref.fd, static_cast<mode_t>(mode & 07777)); }) != 0) return sysFail();
    return {};
  }

  Result<void> fsync(const Handle& h) override {
    PT_TRY(admit());
    auto ref = PT_TRY(usable(h));
    if (retry([&] { return ::fsync(ref.fd); }) != 0) return sysFail();
    return {};
  }

  Result<void> syncFileSystem(const Handle& h) override {
    PT_TRY(admit());
    auto ref = PT_TRY(usable(h));
    return native::syncFileSystem(ref.fd);
  }

  Result<void> lock(const Handle& h, LockMode mode, bool nonblocking) override {
    PT_TRY(admit());
    auto ref = PT_TRY(usable(h));
    // With `LOCK_NB` a lock held elsewhere is reported as an error at once; without it the call
    // waits for the lock.
    int op = (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | (nonblocking ? LOCK_NB : 0);
    if (retry([&] { return ::flock(ref.fd, op); }) != 0) return sysFail();
    return {};
  }

  Result<void> startWriteBack(const File& f, std::uint64_t offset, std::uint64_t length) override {
    PT_TRY(admit());
    // Subtracting avoids the overflow that `offset + length` could have. With `offset` at
    // INT64_MAX - 10, a length of 10 passes and 11 is refused. The first test must come first, or
    // the subtraction could wrap.
    if (offset > static_cast<std::uint64_t>(INT64_MAX) || length > static_cast<std::uint64_t>(INT64_MAX) - offset)
      return fail(Error::InvalidArgument);
    return native::startWriteBack(f.fd(), offset, length);
  }

  std::optional<std::uint32_t> creationMask() override { return native::creationMask(); }

  Result<void> unlinkAt(const Dir& at, std::string_view path) override {
    PT_TRY(admit(path));
    std::string p(path);
    if (::unlinkat(at.fd(), p.c_str(), 0) != 0) return sysFail();
    return {};
  }

  Result<void> removeDirAt(const Dir& at, std::string_view path) override {
    PT_TRY(admit(path));
    std::string p(path);
    if (::unlinkat(at.fd(), p.c_str(), AT_REMOVEDIR) != 0) return sysFail();
    return {};
  }

  // An existing `to` is replaced in one step, where the kinds of the two allow it.
  // `renameNoReplace` is the variant for callers that must not lose it.
  Result<void> rename(const Dir& from_dir, std::string_view from, const Dir& to_dir, std::string_view to) override {
    PT_TRY(admit(from, to));
    std::string f(from), t(to);
    if (::renameat(from_dir.fd(), f.c_str(), to_dir.fd(), t.c_str()) != 0) return sysFail();
    return {};
  }

  Result<void> renameNoReplace(const Dir& from_dir, std::string_view from, const Dir& to_dir,
                               std::string_view to) override {
    PT_TRY(admit(from, to));
    std::string f(from), t(to);
    return native::renameNoReplace(from_dir.fd(), f, to_dir.fd(), t);
  }

  Result<void> exchange(const Dir& a_dir, std::string_view a, const Dir& b_dir, std::string_view b) override {
    PT_TRY(admit(a, b));
    std::string x(a), y(b);
    return native::exchange(a_dir.fd(), x, b_dir.fd(), y);
  }

  Result<void> symlinkAt(std::string_view target, const Dir& at, std::string_view path) override {
    PT_TRY(admit(target, path));
    std::string t(target), p(path);
    if (::symlinkat(t.c_str(), at.fd(), p.c_str()) != 0) return sysFail();
    return {};
  }

  Result<void> linkAt(const Dir& from_dir, std::string_view from, const Dir& to_dir, std::string_view to) override {
    PT_TRY(admit(from, to));
    std::string f(from), t(to);
    // With flags 0 a symbolic link at `from` is linked itself, not the file it points to.
    if (::linkat(from_dir.fd(), f.c_str(), to_dir.fd(), t.c_str(), 0) != 0) return sysFail();
    return {};
  }

  Result<std::string> readLinkAt(const Dir& at, std::string_view path) override {
    PT_TRY(admit(path));
    std::string p(path);
    // The platform's own limit bounds a link's text; grow until it fits.
    std::string buf(256, '\0');
    for (;;) {
      ssize_t n = ::readlinkat(at.fd(), p.c_str(), buf.data(), buf.size());
      if (n < 0) return sysFail();
      // `readlinkat` cuts a long text silently, so a completely filled buffer may hold only part
      // of it. A text of 256 bytes fills the first buffer and is read again with 512. Growth stops
      // at 1 MiB: a text that fills that buffer too is `NameTooLong`.
      if (static_cast<std::size_t>(n) < buf.size()) {
        buf.resize(static_cast<std::size_t>(n));
        return buf;
      }
      if (buf.size() >= (std::size_t{1} << 20)) return fail(Error::NameTooLong);
      buf.resize(buf.size() * 2);
    }
  }

  Result<void> accessAt(const Dir& at, std::string_view path, int mode) override {
    PT_TRY(admit(path));
    std::string p(path);
    // `AT_EACCESS` tests with the effective user and group, the ones used when a file is opened,
    // rather than the real ones.
    if (::faccessat(at.fd(), p.c_str(), mode, AT_EACCESS) != 0) return sysFail();
    return {};
  }

  Result<std::string> realPath(std::string_view path) override {
    PT_TRY(admit(path));
    std::string p(path);
    // A null second argument makes `realpath` allocate the result, which is copied and then freed
    // here. The path must exist, as must the directories leading to it.
    char* r = ::realpath(p.c_str(), nullptr);
    if (r == nullptr) return sysFail();
    std::string out(r);
    std::free(r);
    return out;
  }

  Result<std::string> selfExePath() override {
    PT_TRY(admit());
    return native::selfExePath();
  }

  Result<void> deleteTree(const Dir& at, std::string_view path) override {
    PT_TRY(admit(path));
    std::string p(path);
    struct stat st;
    // The link itself is examined, so a link to a directory is unlinked below and the tree behind
    // it is left alone. A missing path is already the wanted result.
    if (::fstatat(at.fd(), p.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return sysFail();
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(at.fd(), p.c_str(), 0) == 0 || errno == ENOENT) return {};
      // `EISDIR` means a directory took the name after the stat, so it is removed as a tree after
      // all.
      if (errno != EISDIR) return sysFail();
    }
    return removeDirTree(at.fd(), p);
  }

  Result<void> atomicWriteFile(const Dir& at, std::string_view name, std::string_view bytes,
                               std::uint32_t mode) override {
    PT_TRY(admit(name));
    std::string target(name);
    auto slash = target.rfind('/');
    // The temporary file goes into the target's own directory, because a rename cannot cross file
    // systems. For "a/b" the prefix is "a/"; for "b" it is empty.
    std::string prefix = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);

    std::string temp;
    int fd = -1;
    // `O_EXCL` makes a random name that is already taken fail with `EEXIST`, and only that error
    // leads to another name. After eight such collisions the write gives up.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
      unsigned char raw[8];
      PT_TRY(native::randomBytes(std::span<char>(reinterpret_cast<char*>(raw), sizeof raw)));
      temp = prefix;
      appendHex(temp, std::span<const std::uint8_t>(raw, sizeof raw));
      fd = retry([&] {
        return ::openat(at.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode));
      });
      if (fd < 0 && errno != EEXIST) return sysFail();
    }
    if (fd < 0) return fail(Error::PathAlreadyExists);

    Handle file(fd);
    // The error arrives as an argument, so it is fixed before closing and unlinking can change
    // `errno`. Used for failures once the temporary file exists; the target is then still
    // untouched.
    auto cleanup = [&](Error e) {
      file.reset();
      ::unlinkat(at.fd(), temp.c_str(), 0);
      return fail(e);
    };
    if (auto r = writeAllRaw(fd, bytes); !r) return cleanup(r.error());
    // The bytes must reach the disk before the rename; otherwise a crash could leave the target's
    // name on an empty or partial file.
    if (retry([&] { return ::fsync(fd); }) != 0) return cleanup(errorFromErrno(errno));
    file.reset();
    // The last point where cancellation counts. Once the rename has succeeded, the call reports
    // success.
    if (auto r = checkCanceled(); !r) return cleanup(r.error());
    if (::renameat(at.fd(), temp.c_str(), at.fd(), target.c_str()) != 0) return cleanup(errorFromErrno(errno));
    return {};
  }

  std::uint64_t monotonicNanos() override { return native::monotonicNanos(); }

  std::int64_t wallClockNanos() override {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Widened before multiplying, so the product is computed in 64 bits even where `time_t` is
    // narrower.
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }

  Result<void> sleep(std::chrono::nanoseconds d) override {
    PT_TRY(admit());
    std::stop_token stop = currentStopToken();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock guard(m);
    // Wakes only when the stop is requested; the predicate keeps spurious
    // wake-ups from ending the sleep early.
    cv.wait_for(guard, stop, d, [] { return false; });
    // Tells the two ways out of the wait apart: success after the full time, the cancellation
    // error after a stop request.
    return checkCanceled();
  }

  Result<void> randomBytes(std::span<char> out) override {
    PT_TRY(admit());
    return native::randomBytes(out);
  }

  Result<pid_t> spawn(const SpawnRequest& req) override {
    PT_TRY(admit(req.path));
    // The child receives C strings, so an argument holding a NUL would arrive cut short. The
    // environment entries are checked for the same reason.
    for (const auto& a : req.argv)
      if (holdsNul(a)) return fail(Error::InvalidArgument);
    for (const auto& e : req.env)
      if (holdsNul(e)) return fail(Error::InvalidArgument);

    std::vector<char*> argv;
    std::string argv0 = req.path;
    // An empty `argv` still gives the child its conventional first argument, the program's path.
    if (req.argv.empty()) {
      argv.push_back(argv0.data());
    } else {
      // The pointers borrow the strings in `req`, which outlive the spawn call. The cast only
      // satisfies the C signature; `posix_spawn` does not modify them.
      for (const auto& a : req.argv) argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // Either the parent's whole environment or exactly `req.env`: with `inherit_env` set, the
    // entries in `req.env` are not used.
    if (!req.inherit_env) {
      for (const auto& e : req.env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
    }

    posix_spawn_file_actions_t actions;
    if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return sysFail(rc);
    // Declared only after the init succeeded, so the destroy runs on each later return and not on
    // an uninitialised object. `AttrGuard` works the same way.
    struct ActionsGuard {
      posix_spawn_file_actions_t* a;
      ~ActionsGuard() { ::posix_spawn_file_actions_destroy(a); }
    } actions_guard{&actions};
    posix_spawnattr_t attr;
    if (int rc = ::posix_spawnattr_init(&attr); rc != 0) return sysFail(rc);
    struct AttrGuard {
      posix_spawnattr_t* a;
      ~AttrGuard() { ::posix_spawnattr_destroy(a); }
    } attr_guard{&attr};

    const bool nulls[3] = {req.stdin_null, req.stdout_null, req.stderr_null};
    for (int fd = 0; fd < 3; ++fd) {
      // A stream not marked is left as the parent has it.
      if (!nulls[fd]) continue;
      int rc = ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
      if (rc != 0) return sysFail(rc);
    }

    if (!req.cwd.empty()) {
      if (holdsNul(req.cwd)) return fail(Error::BadPathName);
      if (int rc = ::posix_spawn_file_actions_addchdir_np(&actions, req.cwd.c_str()); rc != 0) return sysFail(rc);
    }

    // A child starts with no signal blocked and default dispositions,
    // whatever the spawning thread had.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (req.new_session) flags |= POSIX_SPAWN_SETSID;
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    if (int rc = ::posix_spawnattr_setsigmask(&attr, &empty); rc != 0) return sysFail(rc);
    if (int rc = ::posix_spawnattr_setsigdefault(&attr, &all); rc != 0) return sysFail(rc);
    // The mask and the default set take effect only through these flags; without them the two
    // settings above would be ignored.
    if (int rc = ::posix_spawnattr_setflags(&attr, flags); rc != 0) return sysFail(rc);

    pid_t pid = -1;
    // The path is used as given, with no search through PATH. The posix_spawn family returns its
    // error code instead of setting `errno`, which is why `rc` is what gets converted.
    int rc =
        ::posix_spawn(&pid, req.path.c_str(), &actions, &attr, argv.data(), req.inherit_env ? environ : envp.data());
    if (rc != 0) return sysFail(rc);
    return pid;
  }

  // Blocks until the child ends, and cancellation is checked only before the wait. Success also
  // reaps the child, so a pid can be waited for once.
  Result<ExitStatus> wait(pid_t pid) override {
    PT_TRY(admit());
    int status = 0;
    pid_t r = retry([&] { return ::waitpid(pid, &status, 0); });
    if (r < 0) return sysFail();
    ExitStatus out;
    // An exit with code 3 gives `exited` true and `code` 3; a child killed by SIGKILL gives only
    // `signal` 9.
    if (WIFEXITED(status)) {
      out.exited = true;
      out.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      out.signal = WTERMSIG(status);
    }
    return out;
  }
};

}  // namespace

Io& posixIo() {
  // Built on the first call, which C++ makes safe even when several threads arrive together.
  // Callers share this one object and must not delete it.
  static PosixIo io;
  return io;
}

}  // namespace plumtessel::platform
