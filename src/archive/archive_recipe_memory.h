#pragma once
// Rebuilding an archive straight into memory: delta preparation holds the
// installed build's archive whole, so the bytes can be read into their final
// place and the archive digest computed beside the reading instead of after
// it.

#include <memory_resource>
#include <span>

#include "archive/archive_recipe.h"
#include "platform/error.h"
#include "platform/io.h"

namespace plumtessel::archive_recipe {

// What `reconstruct` writes, with the same checks in the same order and the
// same errors, placed into `out`, which must be exactly the recipe's
// `archive_size` long (`ArchiveSizeMismatch` otherwise, before anything is
// read). File contents are read straight into `out`; the archive digest runs
// on a thread of its own behind the reading (on this one when no thread can
// be started). On failure `out` holds a prefix, which the caller discards.
Result<void> reconstructInto(std::pmr::memory_resource* allocator, platform::Io& io, const ArchiveRecipe& recipe,
                             const platform::Dir& root, std::span<char> out);

}  // namespace plumtessel::archive_recipe
