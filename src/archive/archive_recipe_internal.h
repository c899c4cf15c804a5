#pragma once
// Helpers shared by the archive recipe sources; not part of the namespace's
// public interface.

#include <string_view>

#include "archive/archive_recipe.h"
#include "platform/utf8.h"

namespace plumtessel::archive_recipe {

using platform::isStrictUtf8;

// Opens the single component `name` in `parent` read-only, without following
// a link and without blocking on a named pipe, and insists on a regular
// file. `parent` stays the caller's. The file's metadata goes to `st` when
// given, so callers need not stat it again.
Result<platform::File> openRegularFileIn(platform::Io& io, const platform::Dir& parent, std::string_view name,
                                         platform::Stat* st = nullptr);

}  // namespace plumtessel::archive_recipe
