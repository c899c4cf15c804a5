// The recipe reader (with its validation) over the input as a JSON document.
// What must hold for an accepted recipe:
// - it validates again as it is;
// - its written form has exactly the length the size count gives, reads back
//   as the same recipe, and writing that gives the same text again;
// - its strings are all valid UTF-8, so the written form never falls back to
//   byte arrays.

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

#include "archive/archive_recipe.h"
#include "fuzz_support.h"
#include "platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plumtessel;
  namespace ar = archive_recipe;
  std::pmr::memory_resource* mr = std::pmr::new_delete_resource();

  auto parsed = ar::parse(mr, fuzz::bytesOf(data, size));
  fuzz::outcome(parsed);
  if (!parsed) return 0;
  const ArchiveRecipe& recipe = parsed->recipe();
  PT_FUZZ_CHECK(ar::validate(mr, recipe).has_value());

  const std::string json = ar::toJson(recipe);
  PT_FUZZ_CHECK(json.size() == ar::serializedSize(recipe));
  auto utf8 = [](std::optional<std::string_view> s) { return !s || json::isValidUtf8(*s); };
  PT_FUZZ_CHECK(utf8(recipe.root) && utf8(recipe.archive_sha256));
  for (const ar::Entry& e : recipe.entries) PT_FUZZ_CHECK(utf8(e.path) && utf8(e.sha256) && utf8(e.link_target));
  for (const ar::Span& sp : recipe.spans) PT_FUZZ_CHECK(utf8(sp.literal_hex) && utf8(sp.path));
  auto reread = ar::parse(mr, json);
  PT_FUZZ_CHECK(reread.has_value(), reread ? "" : fuzz::errorText(reread.error()));
  PT_FUZZ_CHECK(fuzz::sameRecipe(recipe, reread->recipe()));
  PT_FUZZ_CHECK(ar::toJson(reread->recipe()) == json);
  return 0;
}
