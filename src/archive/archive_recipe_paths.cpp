// The two lexical rules every name from an archive, a recipe or an update
// request must pass, and the two ways such a name is opened below a
// directory handle without ever following a symbolic link.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "archive/archive_recipe.h"
#include "archive/archive_recipe_internal.h"
#include "platform/path.h"
#include "platform/utf8.h"

namespace plumtessel::archive_recipe {

namespace {

// A component holds no control byte, no backslash and no DEL.
bool isForbiddenComponentByte(unsigned char c) { return c < 0x20 || c == 0x5C || c == 0x7F; }

}  // namespace

Result<void> validatePathFor(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes) return fail(Error::InvalidArchivePath);
  if (!isStrictUtf8(path)) return fail(Error::InvalidArchivePath);
  // An empty component is a leading, trailing or doubled "/".
  for (const std::string_view comp : platform::pathComponents(path)) {
    if (comp.empty() || comp == "." || comp == "..") return fail(Error::InvalidArchivePath);
    for (const char c : comp) {
      if (isForbiddenComponentByte(static_cast<unsigned char>(c))) return fail(Error::InvalidArchivePath);
    }
  }
  return {};
}

Result<void> validateLinkTargetFor(std::string_view link_path, std::string_view target) {
  if (target.empty() || target.size() > kMaxPathBytes || target.front() == '/') return fail(Error::InvalidLinkTarget);
  if (!isStrictUtf8(target)) return fail(Error::InvalidLinkTarget);
  // Directories between the root directory and the one holding the link.
  std::size_t depth = 0;
  for (char c : link_path)
    if (c == '/') ++depth;
  // An empty component (a doubled or trailing "/") fails the path rule below.
  for (const std::string_view comp : platform::pathComponents(target)) {
    if (comp == ".") continue;
    if (comp == "..") {
      if (depth == 0) return fail(Error::InvalidLinkTarget);
      --depth;
      continue;
    }
    if (!validatePathFor(comp)) return fail(Error::InvalidLinkTarget);
    ++depth;
  }
  return {};
}

Result<platform::Dir> openParent(platform::Io& io, const platform::Dir& dir, std::string_view path, bool create) {
  PT_TRY(validatePathFor(path));
  platform::Dir current = PT_TRY(io.openDir(dir, "."));
  // A single component: its parent is `dir` itself. The path passed the
  // rule, so it has no leading "/" and no empty component.
  const std::optional<std::string_view> dirs = platform::beforeLastSlash(path);
  if (!dirs) return current;
  for (const std::string_view comp : platform::pathComponents(*dirs)) {
    if (create) {
      // Whatever already holds the name, the open below decides.
      auto made = io.makeDir(current, comp, 0777);
      if (!made && made.error() != Error::PathAlreadyExists) return fail(made.error());
    }
    platform::Dir next = PT_TRY(io.openDir(current, comp));
    current = std::move(next);
  }
  return current;
}

Result<platform::File> openRegularFile(platform::Io& io, const platform::Dir& dir, std::string_view path) {
  platform::Dir parent = PT_TRY(openParent(io, dir, path, false));
  return openRegularFileIn(io, parent, platform::afterLastSlash(path));
}

Result<platform::File> openRegularFileIn(platform::Io& io, const platform::Dir& parent, std::string_view name,
                                         platform::Stat* st_out) {
  const platform::OpenOptions options{
      .access = platform::Access::Read,
      .follow = false,
      .nonblock = true,  // a named pipe in place of the file must not block the open
      .noctty = true,
  };
  platform::File file = PT_TRY(io.openFile(parent, name, options));
  const platform::Stat st = PT_TRY(io.stat(file));
  if (st.kind != platform::FileKind::Regular) return fail(Error::NotRegularFile);
  if (st_out != nullptr) *st_out = st;
  return file;
}

}  // namespace plumtessel::archive_recipe
