#pragma once
// What the fuzz targets share: the check that turns a broken property into a
// finding, recipe comparison, a scratch directory per process, and an Io that
// proves every file-system call stays below the handles it was given.
//
// A target is one file <name>_fuzz.cpp defining LLVMFuzzerTestOneInput; it
// must hold for any input, so each call starts from the same state.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_recipe.h"
#include "platform/error.h"
#include "platform/io.h"

namespace plumtessel::fuzz {

[[noreturn]] inline void checkFailed(const char* what, const char* file, int line, std::string_view detail) {
  std::fprintf(stderr, "fuzz check failed at %s:%d: %s", file, line, what);
  if (!detail.empty()) std::fprintf(stderr, " (%.*s)", static_cast<int>(detail.size()), detail.data());
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
  std::abort();
}

inline std::string errorText(Error e) { return std::string(errorName(e)); }

// With PT_FUZZ_VERBOSE set, one line per input telling how it ended: to see
// which seeds get how far (scripts/fuzz.sh never sets it).
inline void outcome(std::string_view what) {
  static const bool verbose = std::getenv("PT_FUZZ_VERBOSE") != nullptr;
  if (verbose) std::fprintf(stderr, "outcome: %.*s\n", static_cast<int>(what.size()), what.data());
}
template <class T>
void outcome(const Result<T>& r) {
  outcome(r ? std::string_view("accepted") : errorName(r.error()));
}

}  // namespace plumtessel::fuzz

// A property every input must keep; a broken one aborts, which both engines
// report as a finding and save the input for.
#define PT_FUZZ_CHECK(cond, ...)                                                                            \
  do {                                                                                                      \
    if (!(cond)) ::plumtessel::fuzz::checkFailed(#cond, __FILE__, __LINE__, std::string_view{__VA_ARGS__}); \
  } while (0)

namespace plumtessel::fuzz {

// The errors a JSON record reader may give: those of the JSON text and of
// the record's reading rules, nothing else.
inline bool isRecordReadError(Error e) {
  switch (e) {
    case Error::UnexpectedToken:
    case Error::UnknownField:
    case Error::DuplicateField:
    case Error::MissingField:
    case Error::InvalidCharacter:
    case Error::InvalidNumber:
    case Error::Overflow:
    case Error::SyntaxError:
    case Error::UnexpectedEndOfInput: return true;
    default: return false;
  }
}

inline std::string_view bytesOf(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Field by field: the written form is one of the things under test, so it is
// not the measure of equality.
inline bool sameRecipe(const ArchiveRecipe& a, const ArchiveRecipe& b) {
  if (a.schema_version != b.schema_version || a.root != b.root || a.root_mode != b.root_mode ||
      a.archive_size != b.archive_size || a.archive_sha256 != b.archive_sha256 ||
      a.entries.size() != b.entries.size() || a.spans.size() != b.spans.size())
    return false;
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    const archive_recipe::Entry& x = a.entries[i];
    const archive_recipe::Entry& y = b.entries[i];
    if (x.path != y.path || x.kind != y.kind || x.mode != y.mode || x.size != y.size || x.sha256 != y.sha256 ||
        x.link_target != y.link_target || x.tar_offset != y.tar_offset)
      return false;
  }
  for (std::size_t i = 0; i < a.spans.size(); ++i) {
    const archive_recipe::Span& x = a.spans[i];
    const archive_recipe::Span& y = b.spans[i];
    if (x.literal_hex != y.literal_hex || x.path != y.path || x.size != y.size) return false;
  }
  return true;
}

// Writes `bytes` as the whole of the file at `path` (made 0644 if new).
inline void writeFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  PT_FUZZ_CHECK(fd >= 0, path);
  PT_FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Makes every missing directory on the way to and of the absolute `path`.
inline void makeDirs(const std::string& path) {
  for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    ::mkdir(path.substr(0, at).c_str(), 0755);
    if (at == std::string::npos) break;
  }
}

// Removes `path` and everything below it, never following a link, giving
// each directory its owner's permissions first (an archive may have taken
// them away). Plain system calls: it also runs at exit, when the I/O runtime
// may already be gone.
inline void removeTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    if (DIR* d = ::opendir(path.c_str())) {
      std::vector<std::string> names;
      while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
      }
      ::closedir(d);
      for (const std::string& n : names) removeTree(path + "/" + n);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

// A directory of this process's own, on tmpfs when there is one (extraction
// makes and removes trees at every input, and syncs the file system it is
// on), removed when the process ends normally.
inline const std::string& scratchRoot() {
  // Never destroyed: the exit handler below still needs it.
  static const std::string& root = *new std::string([] {
    std::string base = "/tmp";
    struct stat st {};
    if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0) base = "/dev/shm";
    std::string templ = base + "/pt-fuzz-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) checkFailed("mkdtemp", __FILE__, __LINE__, templ);
    std::atexit([] { removeTree(scratchRoot()); });
    return templ;
  }());
  return root;
}

// The names in a directory, sorted, or nullopt when it cannot be listed.
inline std::optional<std::string> listing(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) out.append(n).push_back('\0');
  return out;
}

// Whether `path` is one or more components, none "." or "..", none empty:
// the only kind of name a confined operation may pass beside a handle.
inline bool isPlainRelative(std::string_view path) {
  if (path == ".") return true;  // the handle's own directory
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view c = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (c.empty() || c == "." || c == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Forwards to the POSIX runtime, but every operation that names a path must
// name it relative to a directory handle that is not the working directory,
// without "..": an operation that could reach outside the tree it was handed
// is a finding, whether or not the file system would have let it. Nothing
// here needs durability, so syncs are skipped.
class ConfinedIo final : public platform::Io {
 public:
  Result<platform::Dir> openDir(const platform::Dir& at, std::string_view path, bool follow) override {
    confine(at, path, "openDir");
    return inner().openDir(at, path, follow);
  }
  Result<void> makeDir(const platform::Dir& at, std::string_view path, std::uint32_t mode) override {
    confine(at, path, "makeDir");
    return inner().makeDir(at, path, mode);
  }
  Result<std::vector<platform::DirEntry>> readDir(const platform::Dir& dir) override { return inner().readDir(dir); }
  Result<platform::File> openFile(const platform::Dir& at, std::string_view path,
                                  const platform::OpenOptions& options) override {
    confine(at, path, "openFile");
    return inner().openFile(at, path, options);
  }
  Result<std::size_t> read(const platform::File& f, std::span<char> buf) override { return inner().read(f, buf); }
  Result<std::size_t> pread(const platform::File& f, std::span<char> buf, std::uint64_t offset) override {
    return inner().pread(f, buf, offset);
  }
  Result<void> writeAll(const platform::File& f, std::string_view bytes) override { return inner().writeAll(f, bytes); }
  Result<void> pwriteAll(const platform::File& f, std::string_view bytes, std::uint64_t offset) override {
    return inner().pwriteAll(f, bytes, offset);
  }
  Result<void> truncate(const platform::File& f, std::uint64_t size) override { return inner().truncate(f, size); }
  Result<platform::Stat> statAt(const platform::Dir& at, std::string_view path, bool follow) override {
    confine(at, path, "statAt");
    return inner().statAt(at, path, follow);
  }
  Result<platform::Stat> stat(const platform::Handle& h) override { return inner().stat(h); }
  Result<void> chmod(const platform::Handle& h, std::uint32_t mode) override { return inner().chmod(h, mode); }
  Result<void> fsync(const platform::Handle&) override { return {}; }
  Result<void> syncFileSystem(const platform::Handle&) override { return {}; }
  Result<void> lock(const platform::Handle& h, platform::LockMode mode, bool nonblocking) override {
    return inner().lock(h, mode, nonblocking);
  }
  Result<void> unlinkAt(const platform::Dir& at, std::string_view path) override {
    confine(at, path, "unlinkAt");
    return inner().unlinkAt(at, path);
  }
  Result<void> removeDirAt(const platform::Dir& at, std::string_view path) override {
    confine(at, path, "removeDirAt");
    return inner().removeDirAt(at, path);
  }
  Result<void> rename(const platform::Dir& from_dir, std::string_view from, const platform::Dir& to_dir,
                      std::string_view to) override {
    confine(from_dir, from, "rename");
    confine(to_dir, to, "rename");
    return inner().rename(from_dir, from, to_dir, to);
  }
  Result<void> renameNoReplace(const platform::Dir& from_dir, std::string_view from, const platform::Dir& to_dir,
                               std::string_view to) override {
    confine(from_dir, from, "renameNoReplace");
    confine(to_dir, to, "renameNoReplace");
    return inner().renameNoReplace(from_dir, from, to_dir, to);
  }
  Result<void> symlinkAt(std::string_view target, const platform::Dir& at, std::string_view path) override {
    confine(at, path, "symlinkAt");
    return inner().symlinkAt(target, at, path);
  }
  Result<void> linkAt(const platform::Dir& from_dir, std::string_view from, const platform::Dir& to_dir,
                      std::string_view to) override {
    confine(from_dir, from, "linkAt");
    confine(to_dir, to, "linkAt");
    return inner().linkAt(from_dir, from, to_dir, to);
  }
  Result<std::string> readLinkAt(const platform::Dir& at, std::string_view path) override {
    confine(at, path, "readLinkAt");
    return inner().readLinkAt(at, path);
  }
  Result<void> accessAt(const platform::Dir& at, std::string_view path, int mode) override {
    confine(at, path, "accessAt");
    return inner().accessAt(at, path, mode);
  }
  Result<std::string> realPath(std::string_view path) override { refuse("realPath", path); }
  Result<std::string> selfExePath() override { refuse("selfExePath", {}); }
  Result<void> deleteTree(const platform::Dir& at, std::string_view path) override {
    confine(at, path, "deleteTree");
    return inner().deleteTree(at, path);
  }
  Result<void> atomicWriteFile(const platform::Dir& at, std::string_view name, std::string_view bytes,
                               std::uint32_t mode) override {
    confine(at, name, "atomicWriteFile");
    return inner().atomicWriteFile(at, name, bytes, mode);
  }
  std::uint64_t monotonicNanos() override { return inner().monotonicNanos(); }
  std::int64_t wallClockNanos() override { return inner().wallClockNanos(); }
  Result<void> sleep(std::chrono::nanoseconds d) override { return inner().sleep(d); }
  Result<void> randomBytes(std::span<char> out) override { return inner().randomBytes(out); }
  Result<pid_t> spawn(const platform::SpawnRequest& request) override { refuse("spawn", request.path); }
  Result<platform::ExitStatus> wait(pid_t) override { refuse("wait", {}); }

 private:
  static platform::Io& inner() { return platform::posixIo(); }

  static void confine(const platform::Dir& at, std::string_view path, const char* op) {
    if (at.isCwd() || !at.valid() || !isPlainRelative(path))
      checkFailed("a confined operation names a path outside its handle", __FILE__, __LINE__,
                  std::string(op) + " " + std::string(path));
  }
  [[noreturn]] static void refuse(const char* op, std::string_view what) {
    checkFailed("an operation the confined tree never needs", __FILE__, __LINE__,
                std::string(op) + " " + std::string(what));
  }
};

// Forwards to the POSIX runtime for everything that only looks, and treats
// every operation that would change the file system, or start a process, as
// a finding: the runtime of the readers, which must change nothing.
class ReadOnlyIo final : public platform::Io {
 public:
  Result<platform::Dir> openDir(const platform::Dir& at, std::string_view path, bool follow) override {
    return inner().openDir(at, path, follow);
  }
  Result<void> makeDir(const platform::Dir&, std::string_view path, std::uint32_t) override { refuse("makeDir", path); }
  Result<std::vector<platform::DirEntry>> readDir(const platform::Dir& dir) override { return inner().readDir(dir); }
  Result<platform::File> openFile(const platform::Dir& at, std::string_view path,
                                  const platform::OpenOptions& options) override {
    if (options.access != platform::Access::Read || options.create || options.truncate || options.append)
      refuse("openFile for writing", path);
    return inner().openFile(at, path, options);
  }
  Result<std::size_t> read(const platform::File& f, std::span<char> buf) override { return inner().read(f, buf); }
  Result<std::size_t> pread(const platform::File& f, std::span<char> buf, std::uint64_t offset) override {
    return inner().pread(f, buf, offset);
  }
  Result<void> writeAll(const platform::File&, std::string_view) override { refuse("writeAll", {}); }
  Result<void> pwriteAll(const platform::File&, std::string_view, std::uint64_t) override { refuse("pwriteAll", {}); }
  Result<void> truncate(const platform::File&, std::uint64_t) override { refuse("truncate", {}); }
  Result<platform::Stat> statAt(const platform::Dir& at, std::string_view path, bool follow) override {
    return inner().statAt(at, path, follow);
  }
  Result<platform::Stat> stat(const platform::Handle& h) override { return inner().stat(h); }
  Result<void> chmod(const platform::Handle&, std::uint32_t) override { refuse("chmod", {}); }
  Result<void> fsync(const platform::Handle&) override { refuse("fsync", {}); }
  Result<void> syncFileSystem(const platform::Handle&) override { refuse("syncFileSystem", {}); }
  Result<void> lock(const platform::Handle& h, platform::LockMode mode, bool nonblocking) override {
    return inner().lock(h, mode, nonblocking);
  }
  Result<void> unlinkAt(const platform::Dir&, std::string_view path) override { refuse("unlinkAt", path); }
  Result<void> removeDirAt(const platform::Dir&, std::string_view path) override { refuse("removeDirAt", path); }
  Result<void> rename(const platform::Dir&, std::string_view from, const platform::Dir&, std::string_view) override {
    refuse("rename", from);
  }
  Result<void> renameNoReplace(const platform::Dir&, std::string_view from, const platform::Dir&,
                               std::string_view) override {
    refuse("renameNoReplace", from);
  }
  Result<void> symlinkAt(std::string_view, const platform::Dir&, std::string_view path) override {
    refuse("symlinkAt", path);
  }
  Result<void> linkAt(const platform::Dir&, std::string_view from, const platform::Dir&, std::string_view) override {
    refuse("linkAt", from);
  }
  Result<std::string> readLinkAt(const platform::Dir& at, std::string_view path) override {
    return inner().readLinkAt(at, path);
  }
  Result<void> accessAt(const platform::Dir& at, std::string_view path, int mode) override {
    return inner().accessAt(at, path, mode);
  }
  Result<std::string> realPath(std::string_view path) override { return inner().realPath(path); }
  Result<std::string> selfExePath() override { return inner().selfExePath(); }
  Result<void> deleteTree(const platform::Dir&, std::string_view path) override { refuse("deleteTree", path); }
  Result<void> atomicWriteFile(const platform::Dir&, std::string_view name, std::string_view, std::uint32_t) override {
    refuse("atomicWriteFile", name);
  }
  std::uint64_t monotonicNanos() override { return inner().monotonicNanos(); }
  std::int64_t wallClockNanos() override { return inner().wallClockNanos(); }
  Result<void> sleep(std::chrono::nanoseconds d) override { return inner().sleep(d); }
  Result<void> randomBytes(std::span<char> out) override { return inner().randomBytes(out); }
  Result<pid_t> spawn(const platform::SpawnRequest& request) override { refuse("spawn", request.path); }
  Result<platform::ExitStatus> wait(pid_t) override { refuse("wait", {}); }

 private:
  static platform::Io& inner() { return platform::posixIo(); }
  [[noreturn]] static void refuse(const char* op, std::string_view what) {
    checkFailed("a reader changes the file system", __FILE__, __LINE__, std::string(op) + " " + std::string(what));
  }
};

}  // namespace plumtessel::fuzz
