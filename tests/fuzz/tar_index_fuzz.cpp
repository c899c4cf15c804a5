// The tar indexer without an extraction target, over the input as the whole
// stream. What must hold for an accepted archive:
// - its recipe validates, and its JSON form reads back as the same recipe;
// - the recipe describes exactly the input: archive size and SHA-256, and the
//   spans laid end to end (literal bytes, file contents taken from the input
//   at each file's offset) give back the input byte for byte;
// - every file's SHA-256 is that of its bytes in the input;
// - indexing with the input's length as the limit gives the same recipe, and
//   so does any byte source that hands the stream out in small pieces.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <string>
#include <string_view>

#include "archive/archive_recipe.h"
#include "fuzz_support.h"
#include "platform/byte_source.h"
#include "platform/digest.h"
#include "platform/hex.h"

namespace {

using namespace plumtessel;
namespace ar = archive_recipe;

// Hands the bytes out a few at a time, as a decoder or a socket may.
class TrickleSource final : public platform::ByteSource {
 public:
  TrickleSource(std::string_view bytes, std::size_t step) : bytes_(bytes), step_(step) {}
  Result<std::size_t> read(std::span<char> buf) override {
    const std::size_t n = std::min({buf.size(), bytes_.size(), step_});
    std::memcpy(buf.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t step_;
};

std::string unhex(std::string_view hex) {
  std::string out(hex.size() / 2, '\0');
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  platform::Sha256 h;
  h.update(bytes);
  return platform::hexLower(h.finish());
}

void checkDescribesInput(const ArchiveRecipe& r, std::string_view input) {
  PT_FUZZ_CHECK(r.archive_size == input.size());
  PT_FUZZ_CHECK(r.archive_sha256 == sha256Hex(input));
  std::string rebuilt;
  for (const ar::Span& s : r.spans) {
    if (s.literal_hex) {
      PT_FUZZ_CHECK(s.literal_hex->size() == 2 * s.size);
      rebuilt += unhex(*s.literal_hex);
      continue;
    }
    const ar::Entry* file = nullptr;
    for (const ar::Entry& e : r.entries)
      if (e.path == *s.path) file = &e;
    PT_FUZZ_CHECK(file != nullptr && file->kind == ar::Kind::file);
    PT_FUZZ_CHECK(file->tar_offset == rebuilt.size(), *s.path);
    const std::string_view content = input.substr(file->tar_offset, file->size);
    PT_FUZZ_CHECK(content.size() == file->size);
    PT_FUZZ_CHECK(*file->sha256 == sha256Hex(content), *s.path);
    rebuilt += content;
  }
  PT_FUZZ_CHECK(rebuilt == input, "the spans do not give back the archive");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytesOf(data, size);
  std::pmr::memory_resource* mr = std::pmr::new_delete_resource();

  platform::MemoryByteSource whole(input);
  auto indexed = ar::indexStream(mr, whole, std::nullopt, nullptr);

  // The limit changes when reading stops, never what is accepted.
  if (size >= ar::kMinArchiveSize && size % 512 == 0) {
    platform::MemoryByteSource again(input);
    auto limited = ar::indexStream(mr, again, size, nullptr);
    PT_FUZZ_CHECK(indexed.has_value() == limited.has_value(),
                  indexed ? fuzz::errorText(limited.error()) : fuzz::errorText(indexed.error()));
    if (indexed) PT_FUZZ_CHECK(fuzz::sameRecipe(indexed->recipe(), limited->recipe()));
  }
  {
    TrickleSource trickle(input, 1 + size % 7);
    auto pieces = ar::indexStream(mr, trickle, std::nullopt, nullptr);
    PT_FUZZ_CHECK(indexed.has_value() == pieces.has_value());
    if (indexed) {
      PT_FUZZ_CHECK(fuzz::sameRecipe(indexed->recipe(), pieces->recipe()));
    } else {
      PT_FUZZ_CHECK(indexed.error() == pieces.error(), fuzz::errorText(indexed.error()));
    }
  }
  fuzz::outcome(indexed);
  if (!indexed) return 0;

  const ArchiveRecipe& recipe = indexed->recipe();
  PT_FUZZ_CHECK(ar::validate(mr, recipe).has_value());
  checkDescribesInput(recipe, input);

  const std::string json = ar::toJson(recipe);
  PT_FUZZ_CHECK(json.size() == ar::serializedSize(recipe));
  auto reread = ar::parse(mr, json);
  PT_FUZZ_CHECK(reread.has_value(), reread ? "" : fuzz::errorText(reread.error()));
  PT_FUZZ_CHECK(fuzz::sameRecipe(recipe, reread->recipe()));
  return 0;
}
