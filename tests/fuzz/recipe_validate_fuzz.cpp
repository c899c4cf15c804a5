// Recipe validation over recipes built from the input: paths, kinds, link
// targets, sizes and spans are drawn from small alphabets so that collisions
// after case folding, ancestors of the wrong kind, hard links to nothing and
// misplaced spans come up often; half the recipes get a consistent span layout
// that one later choice may spoil. What must hold:
// - writing the recipe and reading it back gives the same verdict, the same
//   error included, and an accepted recipe reads back as itself;
// - an accepted recipe has the properties validation promises, checked here
//   by plain quadratic scans: no two paths equal after ASCII folding, every
//   listed ancestor a directory, every hard link naming a file entry, every
//   file named by exactly one path span, the spans covering the archive.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_recipe.h"
#include "fuzz_support.h"

namespace {

using namespace plumtessel;
namespace ar = archive_recipe;

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::size_t below(std::size_t n) { return byte() % n; }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | byte();
    return v;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

constexpr std::string_view kComponents[] = {"a",  "A", "b", "B",  "d",    "c.txt",    "\xc3\xa9", "\xc3\x89", "x y",
                                            "..", ".", "",  "\\", "\x01", "\xc0\x80", "...",      "Contents"};
constexpr std::string_view kLinkTexts[] = {".", "..", "../a", "a", "b/../a", "../../a", "/a", "", "d/", "./././a"};
constexpr std::string_view kGoodSha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string path(Bytes& in) {
  std::string p;
  const std::size_t n = 1 + in.below(3);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) p += '/';
    p += kComponents[in.below(std::size(kComponents))];
  }
  return p;
}

std::string sha(Bytes& in) {
  switch (in.below(8)) {
    case 0: return "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
    case 1: return std::string(kGoodSha.substr(1));
    default: return std::string(kGoodSha);
  }
}

bool foldedEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

void checkPromises(const ArchiveRecipe& r) {
  const auto& es = r.entries;
  for (std::size_t i = 0; i < es.size(); ++i) {
    for (std::size_t j = i + 1; j < es.size(); ++j) PT_FUZZ_CHECK(!foldedEqual(es[i].path, es[j].path));
    for (std::size_t cut = es[i].path.find('/'); cut != std::string_view::npos; cut = es[i].path.find('/', cut + 1))
      for (const ar::Entry& a : es)
        if (foldedEqual(a.path, es[i].path.substr(0, cut))) PT_FUZZ_CHECK(a.kind == ar::Kind::directory, a.path);
    if (es[i].kind == ar::Kind::hardlink) {
      bool found = false;
      for (const ar::Entry& t : es) found |= t.path == *es[i].link_target && t.kind == ar::Kind::file;
      PT_FUZZ_CHECK(found, es[i].path);
    }
    if (es[i].kind == ar::Kind::file) {
      std::size_t named = 0;
      for (const ar::Span& s : r.spans) named += s.path && *s.path == es[i].path;
      PT_FUZZ_CHECK(named == 1, es[i].path);
    }
  }
  std::uint64_t total = 0;
  for (const ar::Span& s : r.spans) total += s.size;
  PT_FUZZ_CHECK(total == r.archive_size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::pmr::memory_resource* mr = std::pmr::new_delete_resource();
  Bytes in(data, size);
  const std::uint8_t flags = in.byte();

  // Strings of the recipe live here (the recipe holds views).
  std::deque<std::string> texts;
  auto keep = [&](std::string s) -> std::string_view { return texts.emplace_back(std::move(s)); };

  ArchiveRecipe r;
  r.schema_version = (flags & 0x80) ? static_cast<std::uint32_t>(in.below(3)) : 1;
  constexpr std::string_view kRoots[] = {"App.app", "a", "", "A/b", "..", "\xff"};
  r.root = keep(std::string(kRoots[(flags & 0x40) ? in.below(std::size(kRoots)) : 0]));
  r.root_mode = (flags & 0x20) ? static_cast<std::uint32_t>(in.below(1024)) : 0755;
  r.archive_sha256 = keep(sha(in));

  const std::size_t n = in.below(10);
  std::uint64_t offset = 512;
  for (std::size_t i = 0; i < n; ++i) {
    ar::Entry e;
    e.path = keep(path(in));
    e.kind = static_cast<ar::Kind>(in.below(4));
    e.mode = in.below(16) == 0 ? 01000 : 0644;
    switch (e.kind) {
      case ar::Kind::file:
        e.size = in.below(4) == 0 ? in.u64() % 2048 : in.below(3);
        e.sha256 = keep(sha(in));
        break;
      case ar::Kind::directory: break;
      case ar::Kind::symlink: e.link_target = keep(std::string(kLinkTexts[in.below(std::size(kLinkTexts))])); break;
      case ar::Kind::hardlink: e.link_target = keep(path(in)); break;
    }
    // Occasionally a field another kind would carry.
    if (in.below(16) == 0) e.sha256 = keep(std::string(kGoodSha));
    if (in.below(16) == 0) e.size = 1;
    e.tar_offset = offset;
    if (e.kind == ar::Kind::file) offset += (e.size + 511) / 512 * 512 + 512;
    r.entries.push_back(e);
  }

  const std::uint64_t trailer = 1024;
  if (flags & 1) {
    // A consistent layout: a 512-byte header, each file's content and its
    // padding plus the next header, and the end of the archive.
    std::uint64_t pos = 0;
    std::uint64_t literal = 512;
    for (ar::Entry& e : r.entries) {
      if (e.kind != ar::Kind::file) continue;
      r.spans.push_back(ar::Span{keep(std::string(2 * literal, '0')), std::nullopt, literal});
      pos += literal;
      e.tar_offset = pos;
      r.spans.push_back(ar::Span{std::nullopt, e.path, e.size});
      pos += e.size;
      literal = (512 - e.size % 512) % 512 + 512;
    }
    literal += trailer - 512;
    r.spans.push_back(ar::Span{keep(std::string(2 * literal, '0')), std::nullopt, literal});
    pos += literal;
    r.archive_size = pos;
    // One spoiler, sometimes.
    switch (in.below(12)) {
      case 0: r.archive_size += 512; break;
      case 1:
        if (!r.spans.empty()) r.spans.back().literal_hex = keep(std::string(2 * r.spans.back().size - 1, 'A'));
        break;
      case 2: r.spans.push_back(ar::Span{std::nullopt, std::nullopt, 0}); break;
      case 3:
        if (r.spans.size() > 2) std::swap(r.spans[1], r.spans[r.spans.size() - 2]);
        break;
      case 4: r.spans.insert(r.spans.begin(), ar::Span{keep(""), std::nullopt, 0}); break;
      case 5:
        if (!r.spans.empty()) r.spans.front().literal_hex = keep(std::string(2 * r.spans.front().size, 'g'));
        break;
      default: break;
    }
  } else {
    r.archive_size = in.below(4) == 0 ? in.u64() : 512 * (1 + in.below(8));
    const std::size_t spans = in.below(6);
    for (std::size_t i = 0; i < spans; ++i) {
      ar::Span s;
      s.size = in.below(4) == 0 ? in.u64() : 512 * in.below(3);
      if (in.below(2) && !r.entries.empty()) {
        s.path = r.entries[in.below(r.entries.size())].path;
      } else {
        s.literal_hex = keep(std::string(static_cast<std::size_t>(std::min<std::uint64_t>(2 * s.size, 4096)), 'f'));
      }
      r.spans.push_back(s);
    }
  }

  const auto verdict = ar::validate(mr, r);
  fuzz::outcome(verdict);
  const std::string json = ar::toJson(r);
  auto reread = ar::parse(mr, json);
  PT_FUZZ_CHECK(verdict.has_value() == reread.has_value(),
                verdict ? fuzz::errorText(reread.error()) : fuzz::errorText(verdict.error()));
  if (!verdict) {
    PT_FUZZ_CHECK(verdict.error() == reread.error(),
                  fuzz::errorText(verdict.error()) + " / " + fuzz::errorText(reread.error()));
    return 0;
  }
  PT_FUZZ_CHECK(fuzz::sameRecipe(r, reread->recipe()));
  checkPromises(r);
  return 0;
}
