#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/path.h"

namespace plumtessel::platform {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

Result<std::string> findInPath(const EnvMap& env, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return fail(Error::BadPathName);
  // Only a bare program name is searched for; anything with a directory in
  // it would not be a search at all.
  if (name.empty() || name.find('/') != std::string_view::npos) return fail(Error::FileNotFound);
  const std::string* path_var = envGet(env, "PATH");
  std::string_view search = path_var != nullptr ? std::string_view(*path_var) : kDefaultSearchPath;
  while (true) {
    auto colon = search.find(':');
    std::string_view entry = search.substr(0, colon);
    // Empty and relative entries would run programs from the working
    // directory.
    if (!entry.empty() && entry.front() == '/' && entry.find('\0') == std::string_view::npos) {
      std::string candidate(entry);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate.append(name);
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  return fail(Error::FileNotFound);
}

std::string bundleLauncherPath(std::string_view app_path) {
  // A trailing "/" names the same bundle; an empty path stays rooted.
  while (app_path.size() > 1 && app_path.back() == '/') app_path.remove_suffix(1);
  return joinPath(app_path.empty() ? std::string_view("/") : app_path, "Contents/MacOS/launcher");
}

Result<pid_t> launchBundle(Io& io, std::string_view app_path) {
  if (app_path.find('\0') != std::string_view::npos) return fail(Error::BadPathName);
  std::string launcher = bundleLauncherPath(app_path);
  // posix_spawn may report a failed exec only through the child's exit
  // status (127), which nobody waits for here. Checking first turns a
  // missing or non-executable launcher into its own error name.
  auto st = PT_TRY(io.statAt(Dir::cwd(), launcher, true));
  if (st.kind == FileKind::Directory) return fail(Error::IsDir);
  if (st.kind != FileKind::Regular) return fail(Error::NotRegularFile);
  PT_TRY(io.accessAt(Dir::cwd(), launcher, X_OK));

  SpawnRequest req;
  req.path = launcher;
  req.argv = {launcher};
  req.inherit_env = true;
  req.stdin_null = req.stdout_null = req.stderr_null = true;
  req.new_session = true;
  // As a launch from the desktop would: never in the launching process's
  // directory, which may be inside the bundle that was just replaced.
  req.cwd.assign(1, '/');
  return io.spawn(req);
}

int probeProcess(pid_t pid) noexcept { return ::kill(pid, 0) == 0 ? 0 : errno; }

Result<std::string> readLinkBounded(std::string_view link_path, std::size_t capacity) {
  if (link_path.find('\0') != std::string_view::npos) return fail(Error::BadPathName);
  if (capacity == 0) return fail(Error::NameTooLong);
  std::string p(link_path);
  std::vector<char> buf(capacity);
  ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
  if (n < 0) return fail(errorFromErrno(errno));
  // readlink truncates without a word: a result that fills the buffer may
  // be cut, and it leaves no room for the terminator a C caller needs.
  if (static_cast<std::size_t>(n) >= capacity) return fail(Error::NameTooLong);
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace plumtessel::platform
