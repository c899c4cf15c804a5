/*
 * Splits a path at its slashes onto a stack of views, lets ".." pop the part before it, and joins
 * what is left.
 */
#include "platform/path.h"

#include <vector>

namespace plumtessel::platform {

std::string resolveLexically(std::string_view path) {
  if (path.empty()) return {};
  const bool absolute = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." that was kept is not popped by the next one: the relative "a/../../b" empties the
      // stack, keeps the second ".." and gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (absolute) continue;  // ".." at the top stays at "/"
    }
    parts.push_back(part);
  }
  if (parts.empty()) return std::string(absolute ? "/" : ".");
  std::string out;
  out.reserve(path.size() + 1);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (absolute || i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

}  // namespace plumtessel::platform
