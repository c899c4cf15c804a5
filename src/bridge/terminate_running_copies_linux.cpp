// The termination of a bundle's running copies where AppKit is not
// available, for the uninstall manager. Unlike the panel and the prompt it is
// real here: every process whose executable lies inside the bundle is asked
// to quit with SIGTERM and killed if it is still running after about five
// seconds. The running processes are found through /proc (their executable
// links, their state), and a pidfd pins each one; on macOS the same function
// lists them with proc_listallpids and proc_pidpath. Like the AppKit bridge,
// this code talks to the system directly rather than through the I/O runtime.

#include "bridge/native_bridge.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/path.h"
#include "platform/utf8.h"

namespace {

constexpr useconds_t kPollInterval = 100'000;  // microseconds
constexpr int kPollsBeforeForce = 50;

// Through syscall(2): the C library's own wrappers are not declared for C++
// in every version.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Standardised, then with symbolic links resolved where the path exists.
std::string normalise(std::string_view path) {
  std::string s = plumtessel::platform::resolveLexically(path);
  if (char* resolved = ::realpath(s.c_str(), nullptr)) {
    s = resolved;
    ::free(resolved);
  }
  return s;
}

std::optional<std::string> executableOf(pid_t pid) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(link, buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// The bundle is a directory; its own path never matches, only what lies
// below it. A bundle that normalises to "/" matches nothing.
bool liesInside(std::string_view exe, std::string_view bundle) {
  if (bundle.size() <= 1 || !bundle.starts_with('/')) return false;
  return exe.size() > bundle.size() && exe.starts_with(bundle) && exe[bundle.size()] == '/';
}

// One running copy. A pidfd, where the kernel offers one, pins the process
// so that a pid reused after it exited is never signalled.
class RunningCopy {
 public:
  RunningCopy(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  RunningCopy(RunningCopy&& o) noexcept : pid_(o.pid_), pidfd_(o.pidfd_), gone_(o.gone_) { o.pidfd_ = -1; }
  RunningCopy(const RunningCopy&) = delete;
  RunningCopy& operator=(const RunningCopy&) = delete;
  RunningCopy& operator=(RunningCopy&&) = delete;
  ~RunningCopy() {
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  void signal(int sig) {
    if (gone_) return;
    int rc = pidfd_ >= 0 ? pidfdSendSignal(pidfd_, sig) : ::kill(pid_, sig);
    if (rc != 0 && errno == ESRCH) gone_ = true;
  }

  // A process that has exited counts as terminated even while its parent
  // has not reaped it yet.
  bool terminated() {
    if (gone_) return true;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) gone_ = true;
      return gone_;
    }
    if (::kill(pid_, 0) != 0 && errno == ESRCH) return gone_ = true;
    return gone_ = isZombie();
  }

 private:
  bool isZombie() const {
    char name[64];
    std::snprintf(name, sizeof name, "/proc/%d/stat", static_cast<int>(pid_));
    std::FILE* f = std::fopen(name, "re");
    if (!f) return true;
    char buf[512];
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "<pid> (<comm>) <state> ..."; comm may itself hold ")".
    std::string_view text(buf, n);
    std::size_t close = text.rfind(')');
    if (close == std::string_view::npos || close + 2 >= text.size()) return false;
    char state = text[close + 2];
    return state == 'Z' || state == 'X';
  }

  pid_t pid_;
  int pidfd_;
  bool gone_ = false;
};

std::vector<RunningCopy> findRunningCopies(std::string_view bundle) {
  std::vector<RunningCopy> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(proc)) {
    std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    long value = std::strtol(e->d_name, nullptr, 10);
    if (value <= 0 || value > INT_MAX) continue;
    auto pid = static_cast<pid_t>(value);
    if (pid == self) continue;
    // Pin the process first, then look at what it runs: if the pid is
    // reused in between, the pidfd names the earlier process, already gone.
    int pidfd = pidfdOpen(pid);
    if (pidfd < 0 && errno == ESRCH) continue;
    RunningCopy copy(pid, pidfd);
    auto exe = executableOf(pid);
    if (!exe || !liesInside(*exe, bundle)) continue;
    found.push_back(std::move(copy));
  }
  ::closedir(proc);
  return found;
}

}  // namespace

extern "C" {

int plumtessel_terminate_app_at_path(const char* bundle_path) {
  if (!bundle_path) return 0;
  std::string_view path = bundle_path;
  if (!plumtessel::platform::isStrictUtf8(path)) return 0;
  // An empty path names no bundle. Taken as a relative path it would name
  // the working directory, and every program below it would be stopped.
  if (path.empty()) return 1;
  try {
    const std::string bundle = normalise(path);
    std::vector<RunningCopy> copies = findRunningCopies(bundle);
    for (auto& c : copies) c.signal(SIGTERM);
    int attempts = 0;
    for (;;) {
      bool all = true;
      for (auto& c : copies) all = c.terminated() && all;
      if (all) break;
      ::usleep(kPollInterval);
      if (++attempts == kPollsBeforeForce) {
        for (auto& c : copies) {
          if (!c.terminated()) c.signal(SIGKILL);
        }
        break;
      }
    }
  } catch (...) {
    // Nothing can be allocated: the copies could not even be listed, and
    // the caller goes on as it would after a termination.
  }
  return 1;
}

}  // extern "C"
