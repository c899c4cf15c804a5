#pragma once
// The few operations the POSIX I/O runtime (posix_io.cpp) needs that POSIX
// itself does not offer, or offers with a meaning that differs between
// systems. Each system provides all of them in one file of its own
// (posix_io_linux.cpp; the build picks the file of the system it targets),
// so the portable part never tests for the OS and a port is that one file.
//
// Each function takes raw descriptors and C-string-ready names: the caller
// has already honoured cancellation and refused NUL bytes. Failures are
// reported with the same error names on every system.

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/error.h"

namespace plumtessel::platform::native {

// The bound a path of the running executable must fit, its terminating byte
// included; a longer one is `NameTooLong`.
inline constexpr std::size_t kSelfExePathCapacity = 1024;

// Renames without replacing anything: `PathAlreadyExists` when `to` exists.
Result<void> renameNoReplace(int from_dir, const std::string& from, int to_dir, const std::string& to);

// Swaps the two names in one step; `NotSupported` where the file system or
// the kernel has no such step.
Result<void> exchange(int a_dir, const std::string& a, int b_dir, const std::string& b);

// Makes everything written on the file system holding `fd` durable.
Result<void> syncFileSystem(int fd);

// Starts write-back of the range without waiting; succeeds without doing
// anything where the system, the file system or the file offers no such
// start. The range fits `off_t` (the caller checks).
Result<void> startWriteBack(int fd, std::uint64_t offset, std::uint64_t length);

// The process's file mode creation mask, read without changing it; nullopt
// where it cannot be read that way.
std::optional<std::uint32_t> creationMask();

// The running executable with every link resolved.
Result<std::string> selfExePath();

// Fills `out` with secure random bytes.
Result<void> randomBytes(std::span<char> out);

// Opens for listing the directory `name` below `at` (never through a
// link), which a plain open refused with `AccessDenied`: it is first given
// its owner's rwx bits through a handle that pins the very directory, never
// a link or a stand-in put there meanwhile. Returns the new descriptor.
// Where the system cannot pin it so, the result is `AccessDenied` as before.
Result<int> openDirGrantingOwnerAccess(int at, const std::string& name);

// The modification time of `st` in nanoseconds since the epoch.
std::int64_t modificationNanos(const struct stat& st) noexcept;

// The monotonic clock that does not advance while the machine sleeps.
std::uint64_t monotonicNanos() noexcept;

// ---- Shared by the portable part and each system's file ---------------------

inline std::unexpected<Error> sysFail(int err = errno) { return fail(errorFromErrno(err)); }

// Repeats a call that was interrupted by a signal.
template <class F>
auto retry(F&& f) {
  decltype(f()) r;
  do {
    r = f();
  } while (r == -1 && errno == EINTR);
  return r;
}

}  // namespace plumtessel::platform::native
