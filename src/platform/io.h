#pragma once
// The I/O runtime: every file, directory, process, clock, sleep and
// randomness operation of the system goes through one `Io`. The POSIX
// implementation is `posixIo()`; tests wrap it (FaultIo) to fail the Nth call
// of an operation. Paths are byte strings; a path holding a NUL byte is
// refused with `BadPathName` before any system call.
//
// Cancellation: inside a cancelled task (platform/task.h) every operation
// fails with `Canceled` before it does anything.

#include <fcntl.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace plumtessel::platform {

// An owned file descriptor. Closing is not an operation that can fail in any
// way the system acts on, so it happens in the destructor.
class Handle {
 public:
  Handle() noexcept = default;
  explicit Handle(int fd) noexcept : fd_(fd) {}
  Handle(Handle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Handle& operator=(Handle&& o) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  int fd() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  void reset() noexcept;
  int release() noexcept {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 protected:
  int fd_ = -1;
};

// A directory handle. `Dir::cwd()` stands for the working directory and is
// what absolute paths are opened against; it is never closed.
class Dir : public Handle {
 public:
  using Handle::Handle;
  static Dir cwd() noexcept;
  bool isCwd() const noexcept { return fd_ == kCwd; }
  Dir(Dir&&) noexcept = default;
  Dir& operator=(Dir&&) noexcept = default;
  ~Dir() {
    if (fd_ == kCwd) fd_ = -1;
  }

 private:
  static constexpr int kCwd = AT_FDCWD;  // its value differs between systems
};

class File : public Handle {
 public:
  using Handle::Handle;
};

enum class FileKind : std::uint8_t {
  Regular,
  Directory,
  SymLink,
  NamedPipe,
  CharDevice,
  BlockDevice,
  Socket,
  Unknown,
};

struct Stat {
  FileKind kind = FileKind::Unknown;
  std::uint32_t mode = 0;  // permission bits (07777)
  std::uint64_t size = 0;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t nlink = 0;
  std::uint32_t uid = 0;
  std::int64_t mtime_ns = 0;
};

enum class Access : std::uint8_t { Read, Write, ReadWrite };

struct OpenOptions {
  Access access = Access::Read;
  bool create = false;
  bool exclusive = false;  // with create: fail with PathAlreadyExists
  bool truncate = false;
  bool append = false;
  bool follow = false;    // the last component may be a symbolic link
  bool nonblock = false;  // a named pipe in place of a file must not block
  bool noctty = true;
  std::uint32_t mode = 0666;  // with create; subject to the umask
};

struct DirEntry {
  std::string name;
  FileKind kind = FileKind::Unknown;  // as the directory reports it; Unknown if not
};

enum class LockMode : std::uint8_t { Exclusive, Shared };

struct SpawnRequest {
  std::string path;               // the program; never searched for here
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value"; empty: an empty environment
  bool inherit_env = false;       // use the process's own environment instead
  bool stdin_null = true;
  bool stdout_null = true;
  bool stderr_null = true;
  bool new_session = false;
  std::string cwd;  // the child's working directory; empty: ours
};

struct ExitStatus {
  bool exited = false;  // normal exit; otherwise killed by `signal`
  int code = 0;
  int signal = 0;
};

class Io {
 public:
  virtual ~Io() = default;

  // Directories. `openDir` opens read-only, directory only, close-on-exec and,
  // unless `follow`, never through a symbolic link in the last component (a
  // link there is `SymLinkLoop`).
  virtual Result<Dir> openDir(const Dir& at, std::string_view path, bool follow = false) = 0;
  virtual Result<void> makeDir(const Dir& at, std::string_view path, std::uint32_t mode) = 0;
  virtual Result<std::vector<DirEntry>> readDir(const Dir& dir) = 0;

  // Files. Opens are close-on-exec; the last component is not followed
  // unless `options.follow`.
  virtual Result<File> openFile(const Dir& at, std::string_view path, const OpenOptions& options) = 0;
  virtual Result<std::size_t> read(const File& f, std::span<char> buf) = 0;
  virtual Result<std::size_t> pread(const File& f, std::span<char> buf, std::uint64_t offset) = 0;
  // Writes all bytes (retrying short writes).
  virtual Result<void> writeAll(const File& f, std::string_view bytes) = 0;
  virtual Result<void> pwriteAll(const File& f, std::string_view bytes, std::uint64_t offset) = 0;
  virtual Result<void> truncate(const File& f, std::uint64_t size) = 0;

  // Metadata of a name (not following a final link unless `follow`) or of
  // an open handle.
  virtual Result<Stat> statAt(const Dir& at, std::string_view path, bool follow = false) = 0;
  virtual Result<Stat> stat(const Handle& h) = 0;
  virtual Result<void> chmod(const Handle& h, std::uint32_t mode) = 0;
  virtual Result<void> fsync(const Handle& h) = 0;
  // Makes everything written on the file system that holds `h` durable
  // (one batch instead of one fsync per file).
  virtual Result<void> syncFileSystem(const Handle& h) = 0;
  virtual Result<void> lock(const Handle& h, LockMode mode, bool nonblocking) = 0;
  // Starts writing `length` bytes of `f` from `offset` back to storage and
  // returns without waiting, so that a later sync finds less to do. It
  // makes nothing durable by itself. Nothing happens where the platform
  // offers no such start.
  virtual Result<void> startWriteBack(const File& f, std::uint64_t offset, std::uint64_t length) {
    (void)f, (void)offset, (void)length;
    return {};
  }
  // The process's file mode creation mask, read without changing it;
  // nullopt where it cannot be read that way.
  virtual std::optional<std::uint32_t> creationMask() { return std::nullopt; }

  // Names.
  virtual Result<void> unlinkAt(const Dir& at, std::string_view path) = 0;
  virtual Result<void> removeDirAt(const Dir& at, std::string_view path) = 0;
  virtual Result<void> rename(const Dir& from_dir, std::string_view from, const Dir& to_dir, std::string_view to) = 0;
  // Fails with PathAlreadyExists when `to` exists, whatever it is.
  virtual Result<void> renameNoReplace(const Dir& from_dir, std::string_view from, const Dir& to_dir,
                                       std::string_view to) = 0;
  // Swaps what the two names stand for in one step: both must exist, and
  // neither name is ever missing meanwhile, so a process killed around it
  // leaves one or the other. NotSupported where the file system (or this
  // runtime) has no such step; callers then go through their renames.
  virtual Result<void> exchange(const Dir& /*a_dir*/, std::string_view /*a*/, const Dir& /*b_dir*/,
                                std::string_view /*b*/) {
    return fail(Error::NotSupported);
  }
  virtual Result<void> symlinkAt(std::string_view target, const Dir& at, std::string_view path) = 0;
  // A hard link; never follows a link at `from`.
  virtual Result<void> linkAt(const Dir& from_dir, std::string_view from, const Dir& to_dir, std::string_view to) = 0;
  virtual Result<std::string> readLinkAt(const Dir& at, std::string_view path) = 0;
  // Whether the process may access the name (F_OK/R_OK/W_OK/X_OK bits).
  virtual Result<void> accessAt(const Dir& at, std::string_view path, int mode) = 0;

  // Paths of the process.
  virtual Result<std::string> realPath(std::string_view path) = 0;
  // The running executable with every link resolved. A path that does not
  // fit 1,024 bytes is `NameTooLong`.
  virtual Result<std::string> selfExePath() = 0;

  // Deletes `path` below `at` and everything in it, never following a link;
  // a directory is given its owner's rwx bits before it is emptied. A
  // missing path counts as deleted.
  virtual Result<void> deleteTree(const Dir& at, std::string_view path) = 0;

  // Writes `bytes` to a temporary file beside `name` (16 random lowercase
  // hex digits), syncs it and renames it over `name`. On failure the
  // temporary file is removed and `name` is as it was.
  virtual Result<void> atomicWriteFile(const Dir& at, std::string_view name, std::string_view bytes,
                                       std::uint32_t mode) = 0;

  // Clocks, sleep, randomness.
  virtual std::uint64_t monotonicNanos() = 0;
  virtual std::int64_t wallClockNanos() = 0;
  // Ends early with `Canceled` when the calling task is cancelled.
  virtual Result<void> sleep(std::chrono::nanoseconds d) = 0;
  virtual Result<void> randomBytes(std::span<char> out) = 0;

  // Children.
  virtual Result<pid_t> spawn(const SpawnRequest& request) = 0;
  virtual Result<ExitStatus> wait(pid_t pid) = 0;
};

// The process-wide POSIX runtime.
Io& posixIo();

}  // namespace plumtessel::platform
