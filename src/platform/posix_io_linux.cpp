// What the POSIX I/O runtime needs from Linux in particular
// (posix_io_native.h). Everything else it does is plain POSIX and lives in
// posix_io.cpp; a port to macOS replaces this file and nothing else.
//
// The Linux calls made here and what macOS 14 offers in their place:
//
// | here (Linux)                            | macOS 14                                             |
// |-----------------------------------------|------------------------------------------------------|
// | renameat2(RENAME_NOREPLACE)             | renameatx_np(RENAME_EXCL)                            |
// | renameat2(RENAME_EXCHANGE)              | renameatx_np(RENAME_SWAP); APFS and HFS+ have it     |
// | syncfs(fd), one batch for the extracted | nothing for one whole file system: F_FULLFSYNC on    |
// |   files                                 |   each extracted file (fsync on APFS stops short of  |
// |                                         |   the medium), F_BARRIERFSYNC where order suffices   |
// | sync_file_range(SYNC_FILE_RANGE_WRITE)  | nothing: an early start is only an optimisation      |
// | the umask from /proc/self/status        | umask(2) read once at start-up, on the main thread   |
// |                                         |   before any other thread exists (set, then put back)|
// | readlink("/proc/self/exe")              | _NSGetExecutablePath, then realpath; or              |
// |                                         |   proc_pidpath(getpid(), ...)                        |
// | getrandom                               | getentropy (at most 256 bytes a call) or             |
// |                                         |   arc4random_buf                                     |
// | an O_PATH handle (it needs no           | no handle without permission (O_SEARCH needs the     |
// |   permission on the directory), then    |   search bit such a directory lacks):                |
// |   chmod and reopen through              |   fchmodat(AT_SYMLINK_NOFOLLOW), which never changes |
// |   /proc/self/fd/N                       |   what a link points to, then the no-follow open,    |
// |                                         |   refusing a device and inode other than before      |
// | st_mtim in struct stat                  | st_mtimespec                                         |
// | CLOCK_MONOTONIC (stops during sleep)    | CLOCK_UPTIME_RAW: macOS's CLOCK_MONOTONIC keeps      |
// |                                         |   counting while the machine sleeps                  |

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <string>

#include "platform/io.h"
#include "platform/posix_io_native.h"
#include "platform/process.h"

namespace plumtessel::platform::native {

Result<void> renameNoReplace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) != 0) return sysFail();
  return {};
}

Result<void> exchange(int a_dir, const std::string& a, int b_dir, const std::string& b) {
  if (::renameat2(a_dir, a.c_str(), b_dir, b.c_str(), RENAME_EXCHANGE) != 0) {
    // A file system without the exchange refuses the flag as invalid;
    // a kernel without renameat2 has no such call.
    if (errno == EINVAL || errno == ENOSYS) return fail(Error::NotSupported);
    return sysFail();
  }
  return {};
}

Result<void> syncFileSystem(int fd) {
  if (retry([&] { return ::syncfs(fd); }) != 0) return sysFail();
  return {};
}

Result<void> startWriteBack(int fd, std::uint64_t offset, std::uint64_t length) {
  if (retry([&] {
        return ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
      }) != 0) {
    // A file system or file that cannot start write-back early simply
    // leaves it all to the sync.
    if (errno == EINVAL || errno == ESPIPE || errno == ENOSYS) return {};
    return sysFail();
  }
  return {};
}

std::optional<std::uint32_t> creationMask() {
  // umask(2) can only read the mask by replacing it, which another thread
  // creating a file at that moment would see; the kernel reports it here.
  int fd = retry([] { return ::open("/proc/self/status", O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return std::nullopt;
  Handle status(fd);
  char buf[4096];
  std::string text;
  for (;;) {
    ssize_t n = retry([&] { return ::read(fd, buf, sizeof buf); });
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  auto at = text.find("\nUmask:");
  if (at == std::string::npos) return std::nullopt;
  std::size_t i = at + 7;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  std::uint32_t mask = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '7' && digits < 6; ++i, ++digits)
    mask = mask * 8 + static_cast<std::uint32_t>(text[i] - '0');
  if (digits == 0 || mask > 0777) return std::nullopt;
  return mask;
}

Result<std::string> selfExePath() { return readLinkBounded("/proc/self/exe", kSelfExePathCapacity); }

Result<void> randomBytes(std::span<char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysFail();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<int> openDirGrantingOwnerAccess(int at, const std::string& name) {
  // A path-only handle needs no permission on the directory itself, and the
  // chmod and the reopen through /proc/self/fd reach exactly what it pins.
  int pinned = retry([&] { return ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (pinned < 0) return sysFail();
  Handle pin(pinned);
  struct stat st;
  if (::fstat(pinned, &st) != 0) return sysFail();
  std::string self = "/proc/self/fd/" + std::to_string(pinned);
  if (::chmod(self.c_str(), (st.st_mode & 07777) | 0700) != 0) return sysFail();
  int opened = retry([&] { return ::open(self.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (opened < 0) return sysFail();
  return opened;
}

std::int64_t modificationNanos(const struct stat& st) noexcept {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::uint64_t monotonicNanos() noexcept {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace plumtessel::platform::native
