// Paths as text: joining, the two splits at the last component, lexical
// resolution, the canonical test and the walk over components.

#include "platform/path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plumtessel::platform {
namespace {

// Gives the optional views the type of the string columns in the table, so gtest can compare them.
// A missing value stays nullopt and is thus not the same as an empty string.
std::optional<std::string> owned(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

TEST(PathText, Join) {
  struct Case {
    std::string_view dir, name, joined;
  } cases[] = {
      {"/a", "b", "/a/b"},     {"/", "b", "/b"},                   // the root: never "//b"
      {"/a/", "b", "/a/b"},    {"a", "b", "a/b"}, {"", "b", "b"},  // an empty part adds no "/": the name stays relative
      {"/a", "b/c", "/a/b/c"}, {"/a", "", "/a/"},
  };
  // The name is taken as it stands: "b/c" keeps its inner slash, and an empty name leaves "/a/"
  // with its separator at the end.
  for (const auto& c : cases) EXPECT_EQ(joinPath(c.dir, c.name), c.joined) << c.dir << " + " << c.name;
}

// Both splits side by side: they agree wherever the path has no trailing
// and no doubled "/" in front of its last component.
TEST(PathText, ParentAndLastComponent) {
  const std::nullopt_t none = std::nullopt;
  struct Case {
    std::string_view path;
    std::optional<std::string> parent;
    std::string_view base;
    std::optional<std::string> before;
    std::string_view after;
  } cases[] = {
      {"/a/b", "/a", "b", "/a", "b"},
      {"/a", "/", "a", "/", "a"},
      {"/", none, "", none, ""},
      {"", none, "", none, ""},
      {"a", none, "a", none, "a"},
      {"a/b", "a", "b", "a", "b"},
      {"/a/b/", "/a", "b", "/a/b", ""},
      {"/a/b//", "/a", "b", "/a/b/", ""},
      {"a/", none, "a", "a", ""},
      {"/a//b", "/a", "b", "/a/", "b"},
      {"//a", "/", "a", "/", "a"},
      {"//", none, "", "/", ""},
      {"/a/b/uninstall", "/a/b", "uninstall", "/a/b", "uninstall"},
      {"/x/uninstall.app", "/x", "uninstall.app", "/x", "uninstall.app"},
  };
  // parentPath and baseName skip trailing slashes before they split, the other pair cuts at the
  // very last slash. "/a/b//" therefore gives "/a" and "b" from the first pair, "/a/b/" and ""
  // from the second.
  for (const auto& c : cases) {
    EXPECT_EQ(owned(parentPath(c.path)), c.parent) << c.path;
    EXPECT_EQ(baseName(c.path), c.base) << c.path;
    EXPECT_EQ(owned(beforeLastSlash(c.path)), c.before) << c.path;
    EXPECT_EQ(afterLastSlash(c.path), c.after) << c.path;
  }
}

// A ".." cancels the component before it, is dropped at the root and is kept where a relative path
// has nothing left to cancel. In "../a/../../b" the first ".." stays, "a" goes with the second,
// the third stays, which gives "../../b". An emptied "a/.." becomes ".", while "" stays "".
TEST(PathText, LexicalResolution) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/a/b/c", "/a/b/c"}, {"/a/b/", "/a/b"}, {"/a//b", "/a/b"}, {"/a/./b", "/a/b"},  {"/a/x/../b", "/a/b"},
      {"/..", "/"},         {"/../a", "/a"},   {"/", "/"},        {"//", "/"},         {"a/../..", ".."},
      {"a/./b/", "a/b"},    {"", ""},          {"a/..", "."},     {"/a/b/../..", "/"}, {"../a/../../b", "../../b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveLexically(c.in), c.out) << c.in;
    // A path counts as resolved exactly when resolving it changes nothing, so the table needs no
    // third column.
    EXPECT_EQ(isLexicallyResolved(c.in), c.in == c.out) << c.in;
  }
}

// Canonical means absolute and already resolved, with no NUL byte; blanks and non-ASCII bytes are
// fine. The NUL case gives its length, 4, because a plain literal would end at "/a".
TEST(PathText, Canonical) {
  struct Case {
    std::string path;
    bool canonical;
  } cases[] = {
      {"/", true},
      {"/a/b", true},
      {"/a b/\xc3\xa9.app", true},
      {"", false},
      {"relative/path", false},
      {"a", false},
      {"/a/", false},
      {"/a//b", false},
      {"//a", false},
      {"/a/./b", false},
      {"/a/.", false},
      {"/a/../b", false},
      {"/..", false},
      {std::string("/a\0b", 4), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isCanonicalPath(c.path), c.canonical) << c.path;
}

// Empty components are kept, so n slashes give n + 1 parts: "a//b" has three, "/" has two empty
// ones, and "" still yields one.
TEST(PathText, Components) {
  struct Case {
    std::string_view path;
    std::vector<std::string_view> parts;
  } cases[] = {
      {"a/b/c", {"a", "b", "c"}},
      {"a", {"a"}},
      {"", {""}},
      {"/", {"", ""}},
      {"/a", {"", "a"}},
      {"a/", {"a", ""}},
      {"a//b", {"a", "", "b"}},
      {"./..", {".", ".."}},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> parts;
    for (const std::string_view part : pathComponents(c.path)) parts.push_back(part);
    EXPECT_EQ(parts, c.parts) << c.path;
  }
}

}  // namespace
}  // namespace plumtessel::platform
