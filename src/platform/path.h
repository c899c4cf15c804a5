#pragma once
// Paths as text: joining, the two ways of splitting off the last component,
// lexical resolution, the canonical test and a walk over the components.
// Nothing here consults the file system; a path is a byte string, never
// zero-terminated.
//
// The two splits differ only on a path that ends in "/" or doubles a "/"
// before its last component:
//
//   path      parentPath  baseName   beforeLastSlash  afterLastSlash
//   "/a/b"    "/a"        "b"        "/a"             "b"
//   "/a/b/"   "/a"        "b"        "/a/b"           ""
//   "/a//b"   "/a"        "b"        "/a/"            "b"
//   "/a"      "/"         "a"        "/"              "a"
//   "/"       none        ""         none             ""
//   "a"       none        "a"        none             "a"
//   ""        none        ""         none             ""
//
// parentPath and baseName read a path the way a person writes one (a
// trailing "/" names the same directory), for paths that come from outside:
// HOME, the executable's location, an install root. beforeLastSlash and
// afterLastSlash are the plain split for paths already proven canonical or
// valid archive paths, where the two agree; update application's own rules
// are written in these terms and keep them for the paths they meet before
// their canonical check.

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace plumtessel::platform {

// `dir` and `name` with exactly one "/" between them: none is added when
// `dir` already ends in "/" (so the root joins as "/name", never "//name"),
// and none when `dir` is empty (the name stays as it is, relative if it
// was).
std::string joinPath(std::string_view dir, std::string_view name);

// The path without its last component, trailing "/" ignored, and without
// the "/" run in front of that component. "/" for a single component below
// the root; none for "/" itself, for a single relative component and for
// the empty path.
std::optional<std::string_view> parentPath(std::string_view path) noexcept;

// The last component, trailing "/" ignored: empty for the empty path and for
// a path made only of "/".
std::string_view baseName(std::string_view path) noexcept;

// Everything before the last "/"; "/" when that "/" is the first byte.
// None when there is no "/" and for "/" itself.
std::optional<std::string_view> beforeLastSlash(std::string_view path) noexcept;

// Everything after the last "/" (the whole path when there is none; empty
// when the path ends in "/").
std::string_view afterLastSlash(std::string_view path) noexcept;

// "." parts dropped, ".." removing the part before it (at the top of an
// absolute path it stays at "/"), repeated and trailing "/" removed. A
// relative path whose parts all cancel out resolves to "."; the empty path
// stays empty.
std::string resolveLexically(std::string_view path);

// The path is its own lexical resolution (resolved form).
bool isLexicallyResolved(std::string_view path);

// Canonical: non-empty, absolute, no NUL byte, and its own lexical
// resolution. So "/" is canonical; "/a/", "/a//b", "/a/./b" and "/a/../b"
// are not.
bool isCanonicalPath(std::string_view path);

// The components of a path, split at every "/": a path with n "/" has n + 1
// components, and every one of them is visited, empty ones included, so a
// caller decides what an empty component means. The empty path has one
// empty component; "/a" starts with an empty one, "a/" ends with one, and
// "a//b" has one in the middle.
class PathComponents {
 public:
  explicit PathComponents(std::string_view path) noexcept : path_(path) {}

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    iterator() noexcept = default;
    std::string_view operator*() const noexcept { return part_; }
    iterator& operator++() noexcept {
      if (end_ == path_.size()) {
        done_ = true;
      } else {
        start(end_ + 1);
      }
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.done_ == b.done_ && (a.done_ || a.end_ == b.end_);
    }

   private:
    friend class PathComponents;
    iterator(std::string_view path, bool done) noexcept : path_(path), done_(done) {
      if (!done) start(0);
    }
    void start(std::size_t at) noexcept {
      end_ = path_.find('/', at);
      if (end_ == std::string_view::npos) end_ = path_.size();
      part_ = path_.substr(at, end_ - at);
    }

    std::string_view path_;
    std::string_view part_;
    std::size_t end_ = 0;
    bool done_ = true;
  };

  iterator begin() const noexcept { return iterator(path_, false); }
  iterator end() const noexcept { return iterator(path_, true); }

 private:
  std::string_view path_;
};

inline PathComponents pathComponents(std::string_view path) noexcept { return PathComponents(path); }

}  // namespace plumtessel::platform
