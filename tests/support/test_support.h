#pragma once
// Small helpers shared by the tests: temporary directories, files, and
// running programs with their output captured.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plumtessel::test {

// A fresh directory under $TMPDIR (or /tmp), deleted with everything in it
// (read-only directories included) when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// While it lives, temporary directories are made on a memory file system
// (/dev/shm) where the machine has one: for tests that build hundreds of
// sandboxes to test what a run leaves, not how the disk keeps it.
class MemoryTempDirs {
 public:
  MemoryTempDirs();
  ~MemoryTempDirs();
  MemoryTempDirs(const MemoryTempDirs&) = delete;
  MemoryTempDirs& operator=(const MemoryTempDirs&) = delete;

 private:
  std::optional<std::string> old_;
  bool changed_ = false;
};

void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);  // lstat succeeds
void makeDirs(const std::string& path, mode_t mode = 0755);
// The names in a directory (not "." and ".."), sorted; empty when it
// cannot be read.
std::vector<std::string> listDir(const std::string& path);
// Every name below `dir` with its kind, permission bits, link text and
// content digest, one line each, sorted: equal digests mean equal trees.
std::string treeDigest(const std::string& dir);
// The real path of `path`, or `path` itself when it has none.
std::string realPathOf(const std::string& path);
// ASAN_OPTIONS with the leak checker off, for a run under ptrace (strace),
// where a sanitized build's leak checker cannot run.
std::string leaksUnchecked();
// The value of `key` in a two-space JSON record such as an apply result, as
// written (a string without its quotes); "<none>" when the key is absent.
std::string resultField(const std::string& json, const std::string& key);
// `s` quoted for /bin/sh.
std::string shellQuote(const std::string& s);
// Removes a tree as `rm -rf` would after giving every directory u+rwx.
void removeTree(const std::string& path);

// An exclusive flock on the directory `path` through an open description of
// its own, as another process's installation holds it; released when the
// object goes away.
class HeldFlock {
 public:
  explicit HeldFlock(const std::string& path);
  ~HeldFlock();
  HeldFlock(const HeldFlock&) = delete;
  HeldFlock& operator=(const HeldFlock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Whether some open description holds a flock on `path` (an exclusive one
// cannot be had without waiting).
bool isFlocked(const std::string& path);

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
  // The last line of stderr without its newline ("" when none).
  std::string lastErrLine() const;
};

struct RunOptions {
  // The whole environment ("NAME=value"); nullopt inherits ours.
  std::optional<std::vector<std::string>> env;
  std::string stdin_data;
  std::string cwd;
  int timeout_seconds = 120;
};

ProcessResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs `/bin/sh -c script`; fails the current test when it exits non-zero.
std::string sh(const std::string& script);

// The environment of this process as "NAME=value" strings, with `overrides`
// ("NAME=value" replaces, "NAME" alone removes; of two overrides of one
// name the later wins).
std::vector<std::string> environWith(const std::vector<std::string>& overrides);

std::string extractorPath();
std::string benchTool(const std::string& name);
std::string sourceDir();

}  // namespace plumtessel::test
