/*
 * Helpers for archive recipes: kind names, byte copies held in an arena, the recipe's file name,
 * and a writer appending to a string.
 */
#include "archive_recipe.h"

#include <cstring>

namespace plumtessel::archive_recipe {

std::string_view kindName(Kind k) noexcept {
  switch (k) {
    case Kind::file: return "file";
    case Kind::directory: return "directory";
    case Kind::symlink: return "symlink";
    case Kind::hardlink: return "hardlink";
  }
  return "file";
}

Owned::Owned(std::pmr::memory_resource* upstream) : state_(std::make_unique<State>(upstream)) {}

std::string_view Owned::copy(std::string_view bytes) {
  // Empty input takes nothing from the arena and yields a view with a null data pointer.
  if (bytes.empty()) return {};
  auto* p = static_cast<char*>(state_->arena.allocate(bytes.size(), 1));
  std::memcpy(p, bytes.data(), bytes.size());
  return {p, bytes.size()};
}

std::string recipeFileName(std::string_view hash) {
  std::string name;
  // The suffix is 12 characters, so a 64-character hash reserves 76 and neither append
  // reallocates.
  name.reserve(hash.size() + 12);
  name.append(hash);
  name.append(".recipe.json");
  return name;
}

Result<void> StringWriter::write(std::string_view bytes) {
  out_.append(bytes);
  return {};
}

}  // namespace plumtessel::archive_recipe
