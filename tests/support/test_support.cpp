/*
 * Temporary directories, file and lock helpers, and a program runner for the tests. TempDir reads
 * TMPDIR when it is built, so a MemoryTempDirs affects just the directories created after it, and
 * its destructor hands the tree to removeTree. run is the centre of the process side: it spawns a
 * program, feeds and drains three pipes under one deadline, then reaps the child; sh puts a test
 * expectation on top of it. environWith builds a list that fits RunOptions::env.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/digest.h"

extern char** environ;

namespace plumtessel::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the X characters in place, hence the
  // writable, NUL-terminated copy below.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pt-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() { removeTree(path_); }

MemoryTempDirs::MemoryTempDirs() {
  constexpr const char* kMemory = "/dev/shm";
  struct stat st {};
  // Without a writable, searchable directory there, changed_ stays false and neither constructor
  // nor destructor touches the environment.
  if (::stat(kMemory, &st) != 0 || !S_ISDIR(st.st_mode) || ::access(kMemory, W_OK | X_OK) != 0) return;
  if (const char* given = std::getenv("TMPDIR")) old_ = given;
  changed_ = ::setenv("TMPDIR", kMemory, 1) == 0;
}

MemoryTempDirs::~MemoryTempDirs() {
  if (!changed_) return;
  // old_ keeps "unset" apart from "set to an empty value", so either state comes back exactly.
  if (old_) {
    ::setenv("TMPDIR", old_->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// Replaces any existing content. The closing fchmod is needed because open's mode is cut by the
// umask and is ignored for a file that already exists.
void writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  std::size_t done = 0;
  // write may accept fewer bytes than asked, so the loop goes on from `done`; empty content skips
  // it and leaves an empty file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path);
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  // For an empty file this inserts nothing and sets failbit on ss, but str() still returns "".
  ss << in.rdbuf();
  return ss.str();
}

// A dangling symbolic link counts as existing, because lstat does not follow it.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void makeDirs(const std::string& path, mode_t mode) {
  // Missing parents are created too, but `mode` goes to the last directory alone; new parents get
  // what the umask leaves.
  fs::create_directories(path);
  ::chmod(path.c_str(), mode);
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Returns the listing itself, not a hash of it, so a failed comparison shows which entry differs.
// `dir` itself, owners and timestamps are left out.
std::string treeDigest(const std::string& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    // Mode bits print in decimal: a file with mode 0644 gives "name 420 f <sha256>".
    std::string line = p.lexically_relative(dir).string() + " " + std::to_string(st.st_mode & 07777) + " ";
    if (S_ISLNK(st.st_mode)) {
      line += "l " + fs::read_symlink(p).string();
    } else if (S_ISDIR(st.st_mode)) {
      line += "d";
    } else {
      line += "f " + platform::sha256Hex(readFile(p.string()));
    }
    out.push_back(line);
  }
  // Directory iteration has no fixed order; without the sort, equal trees could give different
  // text.
  std::sort(out.begin(), out.end());
  std::string all;
  for (const auto& l : out) all += l + "\n";
  return all;
}

// LOCK_NB makes a directory locked elsewhere show up at once as held() == false instead of
// blocking the test. O_CLOEXEC keeps programs the test starts from inheriting the descriptor and
// prolonging the lock.
HeldFlock::HeldFlock(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

HeldFlock::~HeldFlock() {
  if (fd_ >= 0) ::close(fd_);
}

bool isFlocked(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // flock locks belong to the open description, so even a HeldFlock in this same process is seen.
  // If the lock is free the probe takes it briefly, until close drops it. Failures other than
  // EWOULDBLOCK count as not locked.
  const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote and reopens: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

void removeTree(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link is still removed, while a missing
  // path returns quietly.
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The chmod must come before the increment, which is what descends into this directory. Links
    // are left out because chmod would change their target.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path.c_str(), 0700);
  fs::remove_all(path, ec);
}

// Strips all trailing newlines first: "a\nb\n\n" gives "b".
std::string ProcessResult::lastErrLine() const {
  std::string s = err;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  auto nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

// argv[0] must be a path, since posix_spawn does not search PATH. Failing to create a pipe throws;
// failing to spawn is reported in the result.
ProcessResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the raw pipe ends out of the child; the dup2 copies at 0, 1 and 2 survive.
  // A child that inherited in_pipe[1] would never see the end of its own stdin.
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  if (options.env) {
    for (auto& e : *options.env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
  }
  pid_t pid = -1;
  int rc =
      ::posix_spawn(&pid, argv.at(0).c_str(), &actions, nullptr, cargv.data(), options.env ? cenv.data() : environ);
  // The parent then closes the child's ends. If it kept the write ends of stdout and stderr, the
  // reads below would never reach end of file and each run would last until the deadline.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProcessResult result;
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    result.err = std::string("spawn failed: ") + std::strerror(rc);
    return result;
  }

  std::size_t written = 0;
  // With no input, closing at once gives the child end of file. Otherwise the pipe becomes
  // non-blocking, so that a large input cannot block the parent while the child waits for its
  // output to be drained.
  if (options.stdin_data.empty()) {
    ::close(in_pipe[1]);
    in_pipe[1] = -1;
  } else {
    ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  bool out_open = true, err_open = true;
  char buf[65536];
  // Ends when both outputs reach end of file, not when the child exits: a background process that
  // still holds stdout keeps the loop going.
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) {
      fds[n] = {out_pipe[0], POLLIN, 0};
      out_i = n++;
    }
    if (err_open) {
      fds[n] = {err_pipe[0], POLLIN, 0};
      err_i = n++;
    }
    if (in_pipe[1] >= 0) {
      fds[n] = {in_pipe[1], POLLOUT, 0};
      in_i = n++;
    }
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    // At the deadline only the direct child is killed. Output read so far is kept, and waitpid
    // below still reaps the child.
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n), left);
    if (pr < 0 && errno == EINTR) continue;
    // Any event bit leads to a read, because a closed pipe may report POLLHUP without POLLIN; read
    // then returns 0 and ends this stream.
    if (out_i >= 0 && fds[out_i].revents) {
      ssize_t r = ::read(out_pipe[0], buf, sizeof buf);
      if (r <= 0)
        out_open = false;
      else
        result.out.append(buf, static_cast<std::size_t>(r));
    }
    if (err_i >= 0 && fds[err_i].revents) {
      ssize_t r = ::read(err_pipe[0], buf, sizeof buf);
      if (r <= 0)
        err_open = false;
      else
        result.err.append(buf, static_cast<std::size_t>(r));
    }
    if (in_i >= 0 && fds[in_i].revents) {
      ssize_t w = ::write(in_pipe[1], options.stdin_data.data() + written, options.stdin_data.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if (w < 0 || written == options.stdin_data.size()) {
        ::close(in_pipe[1]);
        in_pipe[1] = -1;
      }
    }
  }
  if (in_pipe[1] >= 0) ::close(in_pipe[1]);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status))
    result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.signal = WTERMSIG(status);
  return result;
}

std::string sh(const std::string& script) {
  ProcessResult r = run({"/bin/sh", "-c", script});
  // EXPECT does not stop the test, so the output is returned even after a failure.
  EXPECT_EQ(r.exit_code, 0) << "script failed: " << script << "\n" << r.err;
  return r.out;
}

std::vector<std::string> environWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  auto nameOf = [](const std::string& s) { return s.substr(0, s.find('=')); };
  for (char** p = environ; *p; ++p) {
    std::string e = *p;
    bool replaced = false;
    // nameOf gives the whole string when there is no '=', so a bare "NAME" also drops the
    // inherited entry; the second loop then adds nothing for it. {"A=1", "A"} removes A, while
    // {"A", "A=2"} sets it to 2.
    for (auto& o : overrides) replaced |= nameOf(o) == nameOf(e);
    if (!replaced) env.push_back(e);
  }
  // A later override of the same name wins over an earlier one.
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    const std::string& o = overrides[i];
    bool superseded = false;
    for (std::size_t j = i + 1; j < overrides.size(); ++j) superseded |= nameOf(overrides[j]) == nameOf(o);
    if (!superseded && o.find('=') != std::string::npos) env.push_back(o);
  }
  return env;
}

std::string extractorPath() { return PT_EXTRACTOR; }
std::string benchTool(const std::string& name) { return std::string(PT_BENCH_DIR) + "/" + name; }
std::string sourceDir() { return PT_SOURCE_DIR; }

std::string realPathOf(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  std::string out = r ? r : path;
  ::free(r);
  return out;
}

std::string leaksUnchecked() {
  const char* given = std::getenv("ASAN_OPTIONS");
  // detect_leaks=0 goes last so that it overrides an earlier setting: "verbosity=1" gives
  // "ASAN_OPTIONS=verbosity=1:detect_leaks=0".
  return std::string("ASAN_OPTIONS=") + (given && *given ? std::string(given) + ":" : "") + "detect_leaks=0";
}

std::string resultField(const std::string& json, const std::string& key) {
  const std::string k = "\"" + key + "\": ";
  auto at = json.find(k);
  if (at == std::string::npos) return "<none>";
  at += k.size();
  // The value runs to the next comma or newline: from `"code": 3,` comes 3, and from `"state":
  // "ok"` the quotes are cut to leave ok.
  auto end = json.find_first_of(",\n", at);
  std::string v = json.substr(at, end - at);
  if (!v.empty() && v.front() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

}  // namespace plumtessel::test
