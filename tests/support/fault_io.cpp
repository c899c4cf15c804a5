/*
 * Wraps another Io and decides for each call whether to forward it or to return a chosen error. An
 * operation first reports itself, with its path if it has one, to enter, which counts it and looks
 * for a fault; only when none applies does the wrapped Io see the call. Faults come from two
 * places: a list of rules per operation, and a single countdown across operations set by
 * failNthOfAny. One mutex guards the rules and counters, and it is released before the wrapped Io
 * runs. Tests set faults up first, run the code, then read the counts.
 */
#include "support/fault_io.h"

#include <array>
#include <utility>

namespace plumtessel::test {

using namespace plumtessel::platform;

// Values below 1 are raised to 1 because an n of 0 marks a path rule in enter. Earlier calls count
// too: after three renames, a rule for the 2nd rename no longer fires, but with `and_after` the
// 4th rename fails at once.
void FaultIo::failNth(Op op, int n, Error e, bool and_after) {
  std::lock_guard guard(lock_);
  rules_.push_back(Rule{op, n < 1 ? 1 : n, and_after, {}, e});
}

// `match` runs inside enter while lock_ is held, so it must not call back into this object: the
// mutex is not recursive.
void FaultIo::failIf(Op op, std::function<bool(std::string_view path)> match, Error e) {
  std::lock_guard guard(lock_);
  rules_.push_back(Rule{op, 0, false, std::move(match), e});
}

// Holds one target at a time, so a second call replaces the first. The count runs from
// construction or the last reset, so an `n` that has already been passed never fires.
void FaultIo::failNthOfAny(int n, Error e) {
  std::lock_guard guard(lock_);
  fail_nth_of_any_ = n < 1 ? 1 : n;
  any_error_ = e;
}

void FaultIo::skipSyncs(bool skip) {
  std::lock_guard guard(lock_);
  skip_syncs_ = skip;
}

// any_error_ can stay as it is, since it is read only while a target is set and failNthOfAny sets
// both together.
void FaultIo::reset() {
  std::lock_guard guard(lock_);
  rules_.clear();
  counts_.fill(0);
  failable_ = 0;
  fail_nth_of_any_ = 0;
  failed_call_.reset();
}

// Includes calls that were made to fail, because enter counts before it decides.
int FaultIo::calls(Op op) const {
  std::lock_guard guard(lock_);
  return counts_[static_cast<std::size_t>(op)];
}

int FaultIo::failableCalls() const {
  std::lock_guard guard(lock_);
  return failable_;
}

// Failures caused by failNth or failIf are not recorded here.
std::optional<std::pair<Op, std::string>> FaultIo::failedCall() const {
  std::lock_guard guard(lock_);
  return failed_call_;
}

// The countdown is checked before the rules, so when both apply to one call its error wins. Among
// the rules the first one added that applies decides.
std::optional<Error> FaultIo::enter(Op op, std::optional<std::string_view> path) {
  std::lock_guard guard(lock_);
  int nth = ++counts_[static_cast<std::size_t>(op)];
  // Clock reads stay out of the countdown, so however often the code asks for the time, the
  // numbering of the other calls does not shift.
  if (op != Op::MonotonicNanos && op != Op::WallClockNanos) {
    // Equality makes this fire once, as the counter passes the target. With no target set the
    // right side is 0, which the counter has already left behind after the increment.
    if (++failable_ == fail_nth_of_any_) {
      // The path is copied because the view belongs to the caller and may not outlive the call.
      failed_call_.emplace(op, std::string(path.value_or(std::string_view())));
      return any_error_;
    }
  }
  for (const Rule& r : rules_) {
    if (r.op != op) continue;
    if (r.n == 0) {
      if (path && r.match && r.match(*path)) return r.error;
    } else if (nth == r.n || (r.and_after && nth > r.n)) {
      return r.error;
    }
  }
  return std::nullopt;
}

// Returns from the enclosing method when a fault applies, so it has to come before the call to the
// wrapped Io. Its arguments are variadic because operations on open handles have no path to pass.
#define PT_FAULT(...)                                                 \
  do {                                                                \
    if (auto pt_fault_ = enter(__VA_ARGS__)) return fail(*pt_fault_); \
  } while (0)

Result<Dir> FaultIo::openDir(const Dir& at, std::string_view path, bool follow) {
  // The path is passed on exactly as received, without joining it to `at`, so a failIf predicate
  // sees the relative form when the caller uses one.
  PT_FAULT(Op::OpenDir, path);
  return inner_.openDir(at, path, follow);
}

Result<void> FaultIo::makeDir(const Dir& at, std::string_view path, std::uint32_t mode) {
  PT_FAULT(Op::MakeDir, path);
  return inner_.makeDir(at, path, mode);
}

Result<std::vector<DirEntry>> FaultIo::readDir(const Dir& dir) {
  PT_FAULT(Op::ReadDir);
  return inner_.readDir(dir);
}

Result<File> FaultIo::openFile(const Dir& at, std::string_view path, const OpenOptions& options) {
  PT_FAULT(Op::OpenFile, path);
  return inner_.openFile(at, path, options);
}

Result<std::size_t> FaultIo::read(const File& f, std::span<char> buf) {
  PT_FAULT(Op::Read);
  return inner_.read(f, buf);
}

Result<std::size_t> FaultIo::pread(const File& f, std::span<char> buf, std::uint64_t offset) {
  PT_FAULT(Op::Pread);
  return inner_.pread(f, buf, offset);
}

Result<void> FaultIo::writeAll(const File& f, std::string_view bytes) {
  PT_FAULT(Op::WriteAll);
  return inner_.writeAll(f, bytes);
}

Result<void> FaultIo::pwriteAll(const File& f, std::string_view bytes, std::uint64_t offset) {
  PT_FAULT(Op::PwriteAll);
  return inner_.pwriteAll(f, bytes, offset);
}

Result<void> FaultIo::truncate(const File& f, std::uint64_t size) {
  PT_FAULT(Op::Truncate);
  return inner_.truncate(f, size);
}

Result<Stat> FaultIo::statAt(const Dir& at, std::string_view path, bool follow) {
  PT_FAULT(Op::StatAt, path);
  return inner_.statAt(at, path, follow);
}

Result<Stat> FaultIo::stat(const Handle& h) {
  PT_FAULT(Op::Stat);
  return inner_.stat(h);
}

Result<void> FaultIo::chmod(const Handle& h, std::uint32_t mode) {
  PT_FAULT(Op::Chmod);
  return inner_.chmod(h, mode);
}

Result<void> FaultIo::fsync(const Handle& h) {
  PT_FAULT(Op::Fsync);
  // Comes after the fault check, so a skipped sync is still counted and can still be made to fail.
  if (skip_syncs_) return {};
  return inner_.fsync(h);
}

Result<void> FaultIo::syncFileSystem(const Handle& h) {
  PT_FAULT(Op::SyncFileSystem);
  if (skip_syncs_) return {};
  return inner_.syncFileSystem(h);
}

Result<void> FaultIo::lock(const Handle& h, LockMode mode, bool nonblocking) {
  PT_FAULT(Op::Lock);
  return inner_.lock(h, mode, nonblocking);
}

Result<void> FaultIo::unlinkAt(const Dir& at, std::string_view path) {
  PT_FAULT(Op::UnlinkAt, path);
  return inner_.unlinkAt(at, path);
}

Result<void> FaultIo::removeDirAt(const Dir& at, std::string_view path) {
  PT_FAULT(Op::RemoveDirAt, path);
  return inner_.removeDirAt(at, path);
}

Result<void> FaultIo::rename(const Dir& from_dir, std::string_view from, const Dir& to_dir, std::string_view to) {
  // Only the source name reaches the predicate; a failIf rule written for the destination does not
  // match. The same holds for renameNoReplace and linkAt, and exchange passes only its first name.
  PT_FAULT(Op::Rename, from);
  return inner_.rename(from_dir, from, to_dir, to);
}

Result<void> FaultIo::renameNoReplace(const Dir& from_dir, std::string_view from, const Dir& to_dir,
                                      std::string_view to) {
  PT_FAULT(Op::RenameNoReplace, from);
  return inner_.renameNoReplace(from_dir, from, to_dir, to);
}

Result<void> FaultIo::exchange(const Dir& a_dir, std::string_view a, const Dir& b_dir, std::string_view b) {
  PT_FAULT(Op::Exchange, a);
  return inner_.exchange(a_dir, a, b_dir, b);
}

Result<void> FaultIo::symlinkAt(std::string_view target, const Dir& at, std::string_view path) {
  // The predicate sees the place where the link is created, not the target it points to.
  PT_FAULT(Op::SymlinkAt, path);
  return inner_.symlinkAt(target, at, path);
}

Result<void> FaultIo::linkAt(const Dir& from_dir, std::string_view from, const Dir& to_dir, std::string_view to) {
  PT_FAULT(Op::LinkAt, from);
  return inner_.linkAt(from_dir, from, to_dir, to);
}

Result<std::string> FaultIo::readLinkAt(const Dir& at, std::string_view path) {
  PT_FAULT(Op::ReadLinkAt, path);
  return inner_.readLinkAt(at, path);
}

Result<void> FaultIo::accessAt(const Dir& at, std::string_view path, int mode) {
  PT_FAULT(Op::AccessAt, path);
  return inner_.accessAt(at, path, mode);
}

Result<std::string> FaultIo::realPath(std::string_view path) {
  PT_FAULT(Op::RealPath, path);
  return inner_.realPath(path);
}

Result<std::string> FaultIo::selfExePath() {
  PT_FAULT(Op::SelfExePath);
  return inner_.selfExePath();
}

Result<void> FaultIo::deleteTree(const Dir& at, std::string_view path) {
  // Counts as one call however many entries the tree holds: the wrapped Io does the removal
  // through its own methods, which do not pass through here.
  PT_FAULT(Op::DeleteTree, path);
  return inner_.deleteTree(at, path);
}

Result<void> FaultIo::atomicWriteFile(const Dir& at, std::string_view name, std::string_view bytes,
                                      std::uint32_t mode) {
  PT_FAULT(Op::AtomicWriteFile, name);
  return inner_.atomicWriteFile(at, name, bytes, mode);
}

std::uint64_t FaultIo::monotonicNanos() {
  // The result is dropped because a plain number cannot carry an error; a rule on this operation
  // therefore has no effect beyond the count.
  enter(Op::MonotonicNanos);
  return inner_.monotonicNanos();
}

std::int64_t FaultIo::wallClockNanos() {
  enter(Op::WallClockNanos);
  return inner_.wallClockNanos();
}

Result<void> FaultIo::sleep(std::chrono::nanoseconds d) {
  PT_FAULT(Op::Sleep);
  return inner_.sleep(d);
}

Result<void> FaultIo::randomBytes(std::span<char> out) {
  PT_FAULT(Op::RandomBytes);
  return inner_.randomBytes(out);
}

Result<pid_t> FaultIo::spawn(const SpawnRequest& request) {
  PT_FAULT(Op::Spawn, request.path);
  return inner_.spawn(request);
}

Result<ExitStatus> FaultIo::wait(pid_t pid) {
  PT_FAULT(Op::Wait);
  return inner_.wait(pid);
}

Result<void> FaultIo::startWriteBack(const File& f, std::uint64_t offset, std::uint64_t length) {
  PT_FAULT(Op::StartWriteBack);
  return inner_.startWriteBack(f, offset, length);
}

std::optional<std::uint32_t> FaultIo::creationMask() {
  enter(Op::CreationMask);
  return inner_.creationMask();
}

#undef PT_FAULT

const char* opName(Op op) {
  static constexpr std::array<const char*, kOpCount> kNames = {
      "openDir",
      "makeDir",
      "readDir",
      "openFile",
      "read",
      "pread",
      "writeAll",
      "pwriteAll",
      "truncate",
      "statAt",
      "stat",
      "chmod",
      "fsync",
      "syncFileSystem",
      "lock",
      "unlinkAt",
      "removeDirAt",
      "rename",
      "renameNoReplace",
      "exchange",
      "symlinkAt",
      "linkAt",
      "readLinkAt",
      "accessAt",
      "realPath",
      "selfExePath",
      "deleteTree",
      "atomicWriteFile",
      "monotonicNanos",
      "wallClockNanos",
      "sleep",
      "randomBytes",
      "spawn",
      "wait",
  };
  return kNames[static_cast<std::size_t>(op)];
}

// Points are 1-based, like the `n` of failNthOfAny, and rise strictly. A count or limit of zero or
// less gives an empty list.
std::vector<int> sweepPoints(int count, int max_points) {
  std::vector<int> points;
  if (count <= 0 || max_points <= 0) return points;
  if (count <= max_points) {
    for (int k = 1; k <= count; ++k) points.push_back(k);
    return points;
  }
  // With a single point the spacing below would divide by zero.
  if (max_points == 1) return {1};
  for (int i = 0; i < max_points; ++i) {
    // Maps i = 0 to 1 and the last i to `count`, rounding down between: count 10 with 5 points
    // gives 1, 3, 5, 7, 10. The product is taken in long long because it could overflow an int for
    // large counts.
    const int k = 1 + static_cast<int>((static_cast<long long>(i) * (count - 1)) / (max_points - 1));
    if (points.empty() || points.back() != k) points.push_back(k);
  }
  return points;
}

}  // namespace plumtessel::test
