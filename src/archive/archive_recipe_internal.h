#pragma once
// Helpers shared by the archive recipe sources; not part of the namespace's
// public interface.

#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "archive/archive_recipe.h"
#include "platform/path.h"
#include "platform/utf8.h"

namespace plumtessel::archive_recipe {

using platform::isStrictUtf8;

// Opens the single component `name` in `parent` read-only, without following
// a link and without blocking on a named pipe, and insists on a regular
// file. `parent` stays the caller's. The file's metadata goes to `st` when
// given, so callers need not stat it again.
Result<platform::File> openRegularFileIn(platform::Io& io, const platform::Dir& parent, std::string_view name,
                                         platform::Stat* st = nullptr);

// The recipe's entries by path.
using EntryByPath = std::pmr::unordered_map<std::string_view, const Entry*>;
EntryByPath entryTable(std::pmr::memory_resource* mr, const ArchiveRecipe& recipe);

// The directory that held the previous path, kept open: members come in
// archive order, so most paths share the parent of the one before, and the
// component-by-component walk from the root is paid once per directory
// instead of once per file. Opened exactly as `openParent` opens it.
class ParentCache {
 public:
  ParentCache(platform::Io& io, const platform::Dir& root) : io_(io), root_(root) {}

  Result<const platform::Dir*> parentOf(std::string_view path) {
    const std::optional<std::string_view> dirs = platform::beforeLastSlash(path);
    if (!dirs) return &root_;
    if (valid_ && *dirs == dirs_) return &dir_;
    valid_ = false;
    dir_ = PT_TRY(openParent(io_, root_, path, false));
    dirs_.assign(*dirs);
    valid_ = true;
    return &dir_;
  }

 private:
  platform::Io& io_;
  const platform::Dir& root_;
  platform::Dir dir_;
  std::string dirs_;
  bool valid_ = false;
};

}  // namespace plumtessel::archive_recipe
