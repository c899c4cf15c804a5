#include "platform/path.h"

#include <vector>

namespace plumtessel::platform {

namespace {

std::string_view withoutTrailingSlashes(std::string_view path) noexcept {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  // Empty part: nothing to separate. Trailing "/" (the root among them): it
  // already separates.
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::optional<std::string_view> parentPath(std::string_view path) noexcept {
  // Trailing "/": ignored, "/a/" is "/a". The root (only "/") and the empty
  // path: nothing is left, no parent.
  const std::string_view p = withoutTrailingSlashes(path);
  if (p.empty()) return std::nullopt;
  const std::size_t slash = p.rfind('/');
  // A single relative component: no parent.
  if (slash == std::string_view::npos) return std::nullopt;
  // "a//b": the whole "/" run in front of the last component goes.
  const std::string_view parent = withoutTrailingSlashes(p.substr(0, slash));
  // A single component below the root: the root.
  if (parent.empty()) return std::string_view("/");
  return parent;
}

std::string_view baseName(std::string_view path) noexcept {
  // Trailing "/": ignored; the root and the empty path give "".
  return afterLastSlash(withoutTrailingSlashes(path));
}

std::optional<std::string_view> beforeLastSlash(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  // No "/", and the root itself: no directory part.
  if (slash == std::string_view::npos || path == "/") return std::nullopt;
  // A single component below the root: the root.
  if (slash == 0) return std::string_view("/");
  // Trailing "/" and doubled "/" are kept as written: "/a/b/" gives "/a/b".
  return path.substr(0, slash);
}

std::string_view afterLastSlash(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  // Trailing "/": the empty component after it.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string resolveLexically(std::string_view path) {
  // Empty path: stays empty (not ".").
  if (path.empty()) return {};
  const bool absolute = path.front() == '/';
  std::vector<std::string_view> parts;
  for (const std::string_view part : pathComponents(path)) {
    // Empty parts (leading, doubled and trailing "/") and "." fold away.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (absolute) continue;  // ".." at the root stays at "/"
    }
    parts.push_back(part);
  }
  // Root: "/"; a relative path that cancels out: ".".
  if (parts.empty()) return std::string(absolute ? "/" : ".");
  std::string out;
  out.reserve(path.size() + 1);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (absolute || i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

bool isLexicallyResolved(std::string_view path) { return resolveLexically(path) == path; }

bool isCanonicalPath(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return false;
  return isLexicallyResolved(path);
}

}  // namespace plumtessel::platform
