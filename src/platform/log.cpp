/*
 * Builds one diagnostic line and hands it to stderr or to a capture function. finalError picks
 * plain or red text through useColour and passes it to line, which takes g_lock before it reads
 * g_sink.
 */
#include "platform/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace plumtessel::platform::log {
namespace {

std::mutex g_lock;
std::function<void(std::string_view)> g_sink;

void writeWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing stderr
    }
    // A short write leaves a rest for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void line(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  out.append(text);
  out.push_back('\n');
  std::lock_guard guard(g_lock);
  if (g_sink) {
    // Runs with g_lock held, so a sink that calls line or setSinkForTesting would deadlock; it
    // gets the text without the newline.
    g_sink(text);
    return;
  }
  writeWhole(STDERR_FILENO, out);
}

bool useColour(const EnvMap& env, int fd) {
  if (envGet(env, "NO_COLOR")) return false;
  if (envGet(env, "CLICOLOR_FORCE")) return true;
  if (!::isatty(fd)) return false;
  const std::string* term = envGet(env, "TERM");
  // An unset TERM still allows colour.
  return !(term && *term == "dumb");
}

void finalError(Error e, const EnvMap& env) {
  std::string text;
  if (useColour(env, STDERR_FILENO)) {
    text = fmt::format("\x1b[31merror\x1b[0m: {}", errorName(e));
  } else {
    text = fmt::format("error: {}", errorName(e));
  }
  line(text);
}

void setSinkForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard guard(g_lock);
  g_sink = std::move(sink);
}

}  // namespace plumtessel::platform::log
