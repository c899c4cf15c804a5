#pragma once
// An Io that delegates to another one and can make chosen calls fail, so
// rollback and cleanup paths run without root, full disks or timing tricks.
// It counts the calls of every operation, so a test can also show that an
// operation was, or was not, reached. Safe to use from several threads.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/io.h"

namespace plumtessel::test {

// One value per operation of platform::Io.
enum class Op : std::size_t {
  OpenDir,
  MakeDir,
  ReadDir,
  OpenFile,
  Read,
  Pread,
  WriteAll,
  PwriteAll,
  Truncate,
  StatAt,
  Stat,
  Chmod,
  Fsync,
  SyncFileSystem,
  Lock,
  UnlinkAt,
  RemoveDirAt,
  Rename,
  RenameNoReplace,
  Exchange,
  SymlinkAt,
  LinkAt,
  ReadLinkAt,
  AccessAt,
  RealPath,
  SelfExePath,
  DeleteTree,
  AtomicWriteFile,
  MonotonicNanos,  // counted only: it cannot fail
  WallClockNanos,  // counted only: it cannot fail
  Sleep,
  RandomBytes,
  Spawn,
  Wait,
  StartWriteBack,
  CreationMask,  // counted only: it cannot fail
};
inline constexpr std::size_t kOpCount = static_cast<std::size_t>(Op::CreationMask) + 1;

class FaultIo final : public platform::Io {
 public:
  explicit FaultIo(platform::Io& inner = platform::posixIo()) : inner_(inner) {}

  // The `n`th call (1-based, counted from construction or `reset`) of `op`
  // fails with `e` without reaching the wrapped Io; with `and_after`, every
  // later call of `op` fails too.
  void failNth(Op op, int n, Error e, bool and_after = false);
  // Every call of `op` whose (first) path argument satisfies `match` fails
  // with `e`. Operations without a path never match.
  void failIf(Op op, std::function<bool(std::string_view path)> match, Error e);
  // The `n`th call (1-based) of any operation that can fail (the clocks
  // cannot) fails with `e`: stepping `n` from 1 to `failableCalls()` of a
  // clean run fails every call of that run once, in order.
  void failNthOfAny(int n, Error e);
  // fsync and the file-system sync are still counted (and can be failed)
  // but succeed without reaching the disk: a test that never loses power
  // needs no durability, and on a busy machine they dominate its time.
  // Kept across `reset`.
  void skipSyncs(bool skip = true);
  // Forgets every fault and every count.
  void reset();

  int calls(Op op) const;
  // Calls of every operation that can fail.
  int failableCalls() const;
  // The operation and path (empty when it has none) of the call that
  // `failNthOfAny` failed, once it has been reached.
  std::optional<std::pair<Op, std::string>> failedCall() const;

  Result<platform::Dir> openDir(const platform::Dir& at, std::string_view path, bool follow) override;
  Result<void> makeDir(const platform::Dir& at, std::string_view path, std::uint32_t mode) override;
  Result<std::vector<platform::DirEntry>> readDir(const platform::Dir& dir) override;
  Result<platform::File> openFile(const platform::Dir& at, std::string_view path,
                                  const platform::OpenOptions& options) override;
  Result<std::size_t> read(const platform::File& f, std::span<char> buf) override;
  Result<std::size_t> pread(const platform::File& f, std::span<char> buf, std::uint64_t offset) override;
  Result<void> writeAll(const platform::File& f, std::string_view bytes) override;
  Result<void> pwriteAll(const platform::File& f, std::string_view bytes, std::uint64_t offset) override;
  Result<void> truncate(const platform::File& f, std::uint64_t size) override;
  Result<platform::Stat> statAt(const platform::Dir& at, std::string_view path, bool follow) override;
  Result<platform::Stat> stat(const platform::Handle& h) override;
  Result<void> chmod(const platform::Handle& h, std::uint32_t mode) override;
  Result<void> fsync(const platform::Handle& h) override;
  Result<void> syncFileSystem(const platform::Handle& h) override;
  Result<void> lock(const platform::Handle& h, platform::LockMode mode, bool nonblocking) override;
  Result<void> unlinkAt(const platform::Dir& at, std::string_view path) override;
  Result<void> removeDirAt(const platform::Dir& at, std::string_view path) override;
  Result<void> rename(const platform::Dir& from_dir, std::string_view from, const platform::Dir& to_dir,
                      std::string_view to) override;
  Result<void> renameNoReplace(const platform::Dir& from_dir, std::string_view from, const platform::Dir& to_dir,
                               std::string_view to) override;
  Result<void> exchange(const platform::Dir& a_dir, std::string_view a, const platform::Dir& b_dir,
                        std::string_view b) override;
  Result<void> symlinkAt(std::string_view target, const platform::Dir& at, std::string_view path) override;
  Result<void> linkAt(const platform::Dir& from_dir, std::string_view from, const platform::Dir& to_dir,
                      std::string_view to) override;
  Result<std::string> readLinkAt(const platform::Dir& at, std::string_view path) override;
  Result<void> accessAt(const platform::Dir& at, std::string_view path, int mode) override;
  Result<std::string> realPath(std::string_view path) override;
  Result<std::string> selfExePath() override;
  Result<void> deleteTree(const platform::Dir& at, std::string_view path) override;
  Result<void> atomicWriteFile(const platform::Dir& at, std::string_view name, std::string_view bytes,
                               std::uint32_t mode) override;
  std::uint64_t monotonicNanos() override;
  std::int64_t wallClockNanos() override;
  Result<void> sleep(std::chrono::nanoseconds d) override;
  Result<void> randomBytes(std::span<char> out) override;
  Result<pid_t> spawn(const platform::SpawnRequest& request) override;
  Result<platform::ExitStatus> wait(pid_t pid) override;
  Result<void> startWriteBack(const platform::File& f, std::uint64_t offset, std::uint64_t length) override;
  std::optional<std::uint32_t> creationMask() override;

 private:
  struct Rule {
    Op op;
    int n = 0;  // 0: by path
    bool and_after = false;
    std::function<bool(std::string_view)> match;
    Error error;
  };

  // Counts the call and says whether it is to fail, and how.
  std::optional<Error> enter(Op op, std::optional<std::string_view> path = std::nullopt);

  platform::Io& inner_;
  mutable std::mutex lock_;
  std::array<int, kOpCount> counts_{};
  std::vector<Rule> rules_;
  bool skip_syncs_ = false;
  int failable_ = 0;
  int fail_nth_of_any_ = 0;
  Error any_error_ = Error::Unexpected;
  std::optional<std::pair<Op, std::string>> failed_call_;
};

const char* opName(Op op);

// The points of a sweep over `count` calls: every one while there are at
// most `max_points`, else `max_points` of them spread evenly, the first and
// the last included.
std::vector<int> sweepPoints(int count, int max_points);

}  // namespace plumtessel::test
