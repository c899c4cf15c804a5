// The recipe record: its owner, its compact JSON form (writer, exact size,
// strict reader) and the validation of every invariant.

#include <array>
#include <cstring>
#include <limits>
#include <memory_resource>
#include <string>
#include <string_view>

#include "archive/archive_recipe.h"
#include "archive/archive_recipe_internal.h"
#include "platform/ascii.h"
#include "platform/hex.h"
#include "platform/json.h"

namespace plumtessel::archive_recipe {

std::string_view kindName(Kind k) noexcept {
  switch (k) {
    case Kind::file: return "file";
    case Kind::directory: return "directory";
    case Kind::symlink: return "symlink";
    case Kind::hardlink: return "hardlink";
  }
  // Reached only for a value outside the four enumerators; checkEntryKind refuses such a value, so
  // a validated recipe does not depend on this fallback.
  return "file";
}

// The arena lives in a separately allocated State, so views handed out by copy() stay valid when
// the Owned itself is moved, as parse does when it returns one.
Owned::Owned(std::pmr::memory_resource* upstream) : state_(std::make_unique<State>(upstream)) {}

std::string_view Owned::copy(std::string_view bytes) {
  // Empty input gets a view with a non-null pointer and takes nothing from the arena.
  if (bytes.empty()) return std::string_view("", 0);
  auto* p = static_cast<char*>(state_->arena.allocate(bytes.size(), 1));
  std::memcpy(p, bytes.data(), bytes.size());
  return {p, bytes.size()};
}

std::string recipeFileName(std::string_view hash) {
  std::string name;
  // The 12 is the length of ".recipe.json", so both appends fit in one allocation.
  name.reserve(hash.size() + 12);
  name.append(hash);
  name.append(".recipe.json");
  return name;
}

Result<void> StringWriter::write(std::string_view bytes) {
  out_.append(bytes);
  return {};
}

// A buffer size of 0 is raised to 1, which makes each non-empty write go straight to the file.
FileWriter::FileWriter(platform::Io& io, const platform::File& file, std::size_t buffer_size)
    : io_(io), file_(file), capacity_(buffer_size == 0 ? 1 : buffer_size) {
  buf_.reserve(capacity_);
}

// Bytes that would overflow the buffer push out what is held first, so output order is kept. With
// a capacity of 8 and 5 bytes held, a write of 4 flushes the 5 and buffers the 4, while a write of
// 8 flushes the 5 and goes directly to the file. Whatever is still buffered after the last write
// reaches the file only through flush().
Result<void> FileWriter::write(std::string_view bytes) {
  if (buf_.size() + bytes.size() > capacity_) PT_TRY(flush());
  if (bytes.size() >= capacity_) return io_.writeAll(file_, bytes);
  buf_.append(bytes);
  return {};
}

Result<void> FileWriter::flush() {
  if (buf_.empty()) return {};
  auto r = io_.writeAll(file_, buf_);
  // Cleared even when the write failed, so a later flush does not send the same bytes again.
  buf_.clear();
  return r;
}

// ---------------------------------------------------------------- JSON form

namespace {

// The reader casts a position in this array to Kind, so the order must follow the enumerator
// values and the spelling must match kindName, which the writer uses.
constexpr std::array<std::string_view, 4> kKindNames = {"file", "directory", "symlink", "hardlink"};

std::uint64_t decimalDigits(std::uint64_t v) noexcept {
  // Starts at 1 because 0 is still written as one digit; 512 is divided twice and gives 3.
  std::uint64_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Extra bytes an escaped byte takes beyond itself: \" \\ \b \t \n \f \r take
// one, other control bytes \u00xx five.
constexpr std::array<std::uint8_t, 256> kEscapeExtra = [] {
  std::array<std::uint8_t, 256> t{};
  for (std::size_t i = 0; i < 0x20; ++i) t[i] = 5;
  // Must come after the loop: five of these bytes lie below 0x20 and have their 5 replaced by the
  // 1 of the short escape.
  for (std::size_t c : {0x08u, 0x09u, 0x0Au, 0x0Cu, 0x0Du, 0x22u, 0x5Cu}) t[c] = 1;
  return t;
}();

// The first index at or after `i` that holds a byte the writer escapes or a
// non-ASCII byte; literal hex and most paths are long plain runs, so eight
// bytes are tested at a time.
std::size_t plainRun(std::string_view s, std::size_t i) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  // Subtracting 1 from each byte sets the high bit of a zero byte through the borrow, and `~x`
  // drops bytes that had it set already. A borrow can also mark a byte above a real hit, so the
  // result only tells whether there is a hit, not where. That makes byte order irrelevant here.
  const auto hasZero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const auto hasLess = [](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHigh; };
  const auto special = [](unsigned char c) { return c >= 0x80 || kEscapeExtra[c] != 0; };
  while (i + 8 <= s.size()) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // XOR with a repeated 0x22 or 0x5C turns each quote or backslash into a zero byte, which
    // hasZero detects; the last term catches non-ASCII bytes.
    if ((hasLess(w, 0x20) | hasZero(w ^ (kOnes * 0x22)) | hasZero(w ^ (kOnes * 0x5C)) | (w & kHigh)) == 0) {
      i += 8;
      continue;
    }
    // The word test found something, so the exact position is looked up byte by byte.
    for (std::size_t k = 0; k < 8; ++k)
      if (special(static_cast<unsigned char>(s[i + k]))) return i + k;
    i += 8;
  }
  while (i < s.size() && !special(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// Length of a byte string as the writer writes it.
std::uint64_t stringLength(std::string_view s) noexcept {
  if (!isStrictUtf8(s)) {
    // An array of byte values: "[" digits ("," digits)* "]".
    std::uint64_t n = 2 + (s.empty() ? 0 : s.size() - 1);
    for (std::uint8_t c : platform::byteSpan(s)) n += c >= 100 ? 3 : c >= 10 ? 2 : 1;
    return n;
  }
  // Two quotes plus the bytes themselves; the loop adds what escapes cost. The three bytes a"b
  // count 2 + 3 + 1 = 6. Non-ASCII bytes stop plainRun too, but add 0.
  std::uint64_t n = 2 + s.size();
  for (std::size_t i = plainRun(s, 0); i < s.size(); i = plainRun(s, i + 1))
    n += kEscapeExtra[static_cast<unsigned char>(s[i])];
  return n;
}

// Takes the same calls as WriteSink and adds up lengths instead of writing. Both sinks have to
// agree byte for byte, so a change to how WriteSink writes strings or numbers needs the same
// change in stringLength or decimalDigits.
struct CountSink {
  std::uint64_t n = 0;
  void raw(std::string_view s) { n += s.size(); }
  void str(std::string_view s) { n += stringLength(s); }
  void num(std::uint64_t v) { n += decimalDigits(v); }
};

// Collects the text in a block and hands it to the writer when full; long
// runs (literal spans) go straight through. The first writer error stops
// all further output and is returned by `finish`.
class WriteSink {
 public:
  explicit WriteSink(ByteWriter& out) : out_(out) { buf_.reserve(kBlock); }

  // Text that would overflow the block drains it first, and a piece of 65536 bytes or more then
  // bypasses it, so pieces still leave in the order they arrived.
  void raw(std::string_view s) {
    if (failed_) return;
    if (buf_.size() + s.size() > kBlock) drain();
    if (s.size() >= kBlock) {
      put(s);
    } else {
      buf_.append(s);
    }
  }

  void num(std::uint64_t v) {
    // Twenty characters hold the largest 64-bit value, 18446744073709551615. Digits are produced
    // from the lowest up and therefore filled in from the end.
    char tmp[20];
    char* e = tmp + sizeof tmp;
    char* p = e;
    // The body runs before the test so that 0 yields "0" and not an empty string.
    do {
      *--p = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    raw(std::string_view(p, static_cast<std::size_t>(e - p)));
  }

  void str(std::string_view s) {
    // Bytes that are not strict UTF-8 cannot stand in a JSON string, so they are written as an
    // array of numbers, which keeps each byte exact.
    if (!isStrictUtf8(s)) {
      raw("[");
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (i) raw(",");
        num(static_cast<unsigned char>(s[i]));
      }
      raw("]");
      return;
    }
    raw("\"");
    // `run` marks the start of plain text not yet written. For a"b the quote is found at 1: "a" is
    // written, `run` becomes 2, the escape follows, and the call after the loop writes "b".
    std::size_t run = 0;
    for (std::size_t i = plainRun(s, 0); i < s.size(); i = plainRun(s, i + 1)) {
      const auto c = static_cast<unsigned char>(s[i]);
      // `run` stays where it is, so this byte goes out together with the plain text around it.
      if (kEscapeExtra[c] == 0) continue;  // a non-ASCII byte: written as it is
      raw(s.substr(run, i - run));
      run = i + 1;
      switch (c) {
        case 0x22: raw("\\\""); break;
        case 0x5C: raw("\\\\"); break;
        case 0x08: raw("\\b"); break;
        case 0x09: raw("\\t"); break;
        case 0x0A: raw("\\n"); break;
        case 0x0C: raw("\\f"); break;
        case 0x0D: raw("\\r"); break;
        default: {
          const char esc[6] = {
              '\\', 'u', '0', '0', platform::kLowerHexDigits[c >> 4], platform::kLowerHexDigits[c & 15]};
          raw(std::string_view(esc, 6));
        }
      }
    }
    raw(s.substr(run));
    raw("\"");
  }

  // Has to be the last call on the sink: the tail of the text still sits in the block, and a write
  // error shows up nowhere else.
  Result<void> finish() {
    drain();
    if (failed_) return fail(error_);
    return {};
  }

 private:
  static constexpr std::size_t kBlock = 1 << 16;

  void put(std::string_view s) {
    if (failed_ || s.empty()) return;
    auto r = out_.write(s);
    if (!r) {
      failed_ = true;
      error_ = r.error();
    }
  }
  void drain() {
    put(buf_);
    buf_.clear();
  }

  ByteWriter& out_;
  std::string buf_;
  bool failed_ = false;
  // Has meaning only once failed_ is set; put() then stores the first writer error here.
  Error error_ = Error::Unexpected;
};

template <class Sink>
void optionalString(Sink& s, const std::optional<std::string_view>& v) {
  // An absent value becomes null, which keeps it distinct from a value that is present but empty.
  if (v) {
    s.str(*v);
  } else {
    s.raw("null");
  }
}

// The one description of the JSON form, for writing and for counting.
template <class Sink>
void emit(const ArchiveRecipe& r, Sink& s) {
  s.raw("{\"schema_version\":");
  s.num(r.schema_version);
  s.raw(",\"root\":");
  s.str(r.root);
  s.raw(",\"root_mode\":");
  s.num(r.root_mode);
  s.raw(",\"archive_size\":");
  s.num(r.archive_size);
  s.raw(",\"archive_sha256\":");
  s.str(r.archive_sha256);
  s.raw(",\"entries\":[");
  bool first = true;
  for (const Entry& e : r.entries) {
    s.raw(first ? "{\"path\":" : ",{\"path\":");
    first = false;
    s.str(e.path);
    // The kind names are plain ASCII without anything to escape, so they go out raw between quotes
    // that belong to the neighbouring literals.
    s.raw(",\"kind\":\"");
    s.raw(kindName(e.kind));
    s.raw("\",\"mode\":");
    s.num(e.mode);
    s.raw(",\"size\":");
    s.num(e.size);
    s.raw(",\"sha256\":");
    optionalString(s, e.sha256);
    s.raw(",\"link_target\":");
    optionalString(s, e.link_target);
    s.raw(",\"tar_offset\":");
    s.num(e.tar_offset);
    s.raw("}");
  }
  s.raw("],\"spans\":[");
  first = true;
  for (const Span& sp : r.spans) {
    s.raw(first ? "{\"literal_hex\":" : ",{\"literal_hex\":");
    first = false;
    optionalString(s, sp.literal_hex);
    s.raw(",\"path\":");
    optionalString(s, sp.path);
    s.raw(",\"size\":");
    s.num(sp.size);
    s.raw("}");
  }
  s.raw("]}");
}

}  // namespace

Result<void> writeRecipe(const ArchiveRecipe& recipe, ByteWriter& out) {
  WriteSink sink(out);
  emit(recipe, sink);
  return sink.finish();
}

std::string toJson(const ArchiveRecipe& recipe) {
  std::string text;
  // Counting first costs an extra pass over the recipe but sizes the string exactly, so it does
  // not regrow while being filled.
  text.reserve(static_cast<std::size_t>(serializedSize(recipe)));
  StringWriter w(text);
  (void)writeRecipe(recipe, w);  // appending to a string cannot fail
  return text;
}

std::uint64_t serializedSize(const ArchiveRecipe& recipe) noexcept {
  // Runs the same emit as the writer, so the count cannot drift from the text through a changed
  // key or separator.
  CountSink sink;
  emit(recipe, sink);
  return sink.n;
}

Result<void> checkSerializedSize(const ArchiveRecipe& recipe) {
  // The limit is inclusive: a recipe of exactly kMaxRecipeJsonBytes passes.
  if (serializedSize(recipe) > kMaxRecipeJsonBytes) return fail(Error::RecipeTooLarge);
  return {};
}

// ---------------------------------------------------------------- reader

namespace {

class RecipeReader {
 public:
  RecipeReader(std::string_view text, Owned& owned) : r_(text), owned_(owned) {}

  Result<void> read() {
    // A key's position here is the case number in the switch below, so keys and cases must be
    // reordered together. The same holds for the tables in entry() and span().
    static constexpr std::array<json::Key, 7> kKeys = {{{"schema_version", false},
                                                        {"root", true},
                                                        {"root_mode", false},
                                                        {"archive_size", true},
                                                        {"archive_sha256", true},
                                                        {"entries", true},
                                                        {"spans", true}}};
    ArchiveRecipe& rec = owned_.recipe();
    PT_TRY(json::readRecord(r_, kKeys, json::UnknownKeys::Refuse, [&](std::size_t i) -> Result<void> {
      switch (i) {
        case 0: rec.schema_version = PT_TRY(r_.readUnsigned<std::uint32_t>()); break;
        case 1: rec.root = PT_TRY(string()); break;
        case 2: rec.root_mode = PT_TRY(r_.readUnsigned<std::uint32_t>()); break;
        case 3: rec.archive_size = PT_TRY(r_.readUnsigned<std::uint64_t>()); break;
        case 4: rec.archive_sha256 = PT_TRY(string()); break;
        case 5: PT_TRY(entries(rec)); break;
        case 6: PT_TRY(spans(rec)); break;
      }
      return {};
    }));
    return r_.end();
  }

 private:
  // The view that was read may lie in value_scratch_, which the next string reuses, or in the
  // input text, which the Owned may outlive. The copy in the arena depends on neither.
  Result<std::string_view> string() { return owned_.copy(PT_TRY(r_.readStringView(value_scratch_))); }
  Result<std::optional<std::string_view>> optionalString() {
    if (PT_TRY(r_.readNullOr())) return std::optional<std::string_view>{};
    return std::optional<std::string_view>{PT_TRY(string())};
  }

  Result<void> entries(ArchiveRecipe& rec) {
    PT_TRY(r_.beginArray());
    while (PT_TRY(r_.nextElement())) rec.entries.push_back(PT_TRY(entry()));
    return {};
  }

  Result<Entry> entry() {
    static constexpr std::array<json::Key, 7> kKeys = {{{"path", true},
                                                        {"kind", true},
                                                        {"mode", true},
                                                        {"size", false},
                                                        {"sha256", false},
                                                        {"link_target", false},
                                                        {"tar_offset", false}}};
    Entry e;
    PT_TRY(json::readRecord(r_, kKeys, json::UnknownKeys::Refuse, [&](std::size_t i) -> Result<void> {
      switch (i) {
        case 0: e.path = PT_TRY(string()); break;
        // The result is used as the position of the name in kKindNames: "symlink" is at 2 and
        // becomes the Kind with value 2.
        case 1: e.kind = static_cast<Kind>(PT_TRY(r_.readEnum(kKindNames))); break;
        case 2: e.mode = PT_TRY(r_.readUnsigned<std::uint32_t>()); break;
        case 3: e.size = PT_TRY(r_.readUnsigned<std::uint64_t>()); break;
        case 4: e.sha256 = PT_TRY(optionalString()); break;
        case 5: e.link_target = PT_TRY(optionalString()); break;
        case 6: e.tar_offset = PT_TRY(r_.readUnsigned<std::uint64_t>()); break;
      }
      return {};
    }));
    return e;
  }

  Result<void> spans(ArchiveRecipe& rec) {
    PT_TRY(r_.beginArray());
    while (PT_TRY(r_.nextElement())) rec.spans.push_back(PT_TRY(span()));
    return {};
  }

  Result<Span> span() {
    static constexpr std::array<json::Key, 3> kKeys = {{{"literal_hex", false}, {"path", false}, {"size", true}}};
    Span s;
    PT_TRY(json::readRecord(r_, kKeys, json::UnknownKeys::Refuse, [&](std::size_t i) -> Result<void> {
      switch (i) {
        case 0: s.literal_hex = PT_TRY(optionalString()); break;
        case 1: s.path = PT_TRY(optionalString()); break;
        case 2: s.size = PT_TRY(r_.readUnsigned<std::uint64_t>()); break;
      }
      return {};
    }));
    return s;
  }

  json::Reader r_;
  Owned& owned_;
  std::string value_scratch_;
};

}  // namespace

Result<Owned> parse(std::pmr::memory_resource* allocator, std::string_view bytes) {
  // Checked before anything is allocated or read, so oversized input costs nothing more than this
  // comparison.
  if (bytes.size() > kMaxRecipeJsonBytes) return fail(Error::RecipeTooLarge);
  Owned owned(allocator);
  {
    RecipeReader reader(bytes, owned);
    PT_TRY(reader.read());
  }
  // Reading settles only the shape of the JSON. Rules that tie fields, entries and spans together
  // are checked here, before the recipe can reach a caller.
  PT_TRY(validate(allocator, owned.recipe()));
  return owned;
}

// ---------------------------------------------------------------- validation

namespace {

constexpr unsigned char foldAscii(unsigned char c) noexcept {
  // Folds A to Z only. Other bytes, including those of non-ASCII letters, stay as they are, so
  // paths that differ in the case of such a letter remain distinct.
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

constexpr std::uint64_t foldStep(std::uint64_t h, unsigned char c) noexcept { return (h ^ foldAscii(c)) * kFnvPrime; }

// Spreads the FNV state over the low bits the table masks with.
constexpr std::uint64_t finishHash(std::uint64_t h) noexcept {
  // Works on a copy of the running state, so a caller can take the hash of a prefix and go on
  // hashing the longer path.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

// AncestorCheck computes the same hash step by step for path prefixes; start value, step and
// finish must stay the same in both, or its lookups miss listed directories.
std::uint64_t foldedHash(std::string_view s) noexcept {
  std::uint64_t h = kFnvBasis;
  for (std::uint8_t c : platform::byteSpan(s)) h = foldStep(h, c);
  return finishHash(h);
}

bool foldedEqual(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (foldAscii(static_cast<unsigned char>(a[i])) != foldAscii(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Literal text runs to 128 MiB: test blocks without a branch per byte.
bool isHexText(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  for (; i + 64 <= s.size(); i += 64) {
    unsigned bad = 0;
    for (std::size_t k = 0; k < 64; ++k) {
      const unsigned char c = p[i + k];
      // Bytes below the range wrap round to large values, so one comparison covers both ends.
      // Setting bit 0x20 joins the two letter cases: 'F' gives 5 and passes, 'G' gives 6, is no
      // digit either, and marks the block bad.
      const unsigned char digit = static_cast<unsigned char>(c - '0');
      const unsigned char letter = static_cast<unsigned char>((c | 0x20) - 'a');
      bad |= static_cast<unsigned>(digit > 9) & static_cast<unsigned>(letter > 5);
    }
    if (bad) return false;
  }
  // The remaining 0 to 63 bytes are looked up one at a time; empty text passes.
  for (; i < s.size(); ++i)
    if (platform::kHexDigitValue[p[i]] < 0) return false;
  return true;
}

// Marks an empty slot and a failed lookup, so it must never be the index of a real entry.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Entry paths folded to lower-case ASCII, by open addressing; the folded
// text is never materialised, the hash and the comparison fold as they go.
class FoldedIndex {
 public:
  // The table gets a power of two of at least twice the entry count: 100 entries need 200 and get
  // 256. At least half of the slots thus stay empty, which is what ends the probe loops. Only
  // indexes are stored, so `entries` must outlive the index and keep its order and paths.
  FoldedIndex(std::pmr::memory_resource* mr, const std::pmr::vector<Entry>& entries) : entries_(entries), slots_(mr) {
    std::size_t cap = 16;
    while (cap < entries.size() * 2) cap <<= 1;
    slots_.assign(cap, kNone);
    mask_ = cap - 1;
  }

  // The entry whose folded path equals the folded `path` (with its hash).
  std::uint32_t find(std::string_view path, std::uint64_t hash) const noexcept {
    // Starts at the slot the hash picks and moves on one by one, wrapping at the end. Different
    // paths can share a slot, so each candidate is compared; the first empty slot proves absence
    // because slots are never freed.
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const std::uint32_t idx = slots_[i];
      if (idx == kNone) return kNone;
      if (foldedEqual(entries_[idx].path, path)) return idx;
    }
  }
  std::uint32_t find(std::string_view path) const noexcept { return find(path, foldedHash(path)); }

  // false when the folded path is already present.
  bool insert(std::uint32_t idx) noexcept {
    // With "Docs/A" present, "docs/a" is refused, so no two entries of the index differ only in
    // ASCII case.
    const std::string_view path = entries_[idx].path;
    for (std::size_t i = foldedHash(path) & mask_;; i = (i + 1) & mask_) {
      const std::uint32_t cur = slots_[i];
      if (cur == kNone) {
        slots_[i] = idx;
        return true;
      }
      if (foldedEqual(entries_[cur].path, path)) return false;
    }
  }

  // The entry whose path equals `path` exactly.
  std::uint32_t findExact(std::string_view path) const noexcept {
    // Folded paths are unique in the index, so there is at most one candidate and a single exact
    // comparison settles it: "docs/a" does not find "Docs/A".
    const std::uint32_t idx = find(path);
    if (idx == kNone || entries_[idx].path != path) return kNone;
    return idx;
  }

 private:
  const std::pmr::vector<Entry>& entries_;
  std::pmr::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;
};

Result<void> checkEntryFields(const ArchiveRecipe& r, const Entry& e) {
  PT_TRY(validatePathFor(e.path));
  // The offset is compared first so that the subtraction cannot wrap. In an archive of 10240
  // bytes, an entry at 9728 may hold at most 512.
  if (e.mode > 0777 || e.tar_offset > r.archive_size || e.size > r.archive_size - e.tar_offset)
    return fail(Error::InvalidRecipe);
  return {};
}

Result<void> checkEntryKind(const Entry& e) {
  switch (e.kind) {
    case Kind::file:
      if (!e.sha256 || !platform::isLowerSha256Hex(*e.sha256) || e.link_target) return fail(Error::InvalidRecipe);
      return {};
    case Kind::directory:
      if (e.size != 0 || e.sha256 || e.link_target) return fail(Error::InvalidRecipe);
      return {};
    case Kind::symlink:
      if (e.size != 0 || e.sha256 || !e.link_target) return fail(Error::InvalidRecipe);
      // A symlink target is judged from the place of its own entry, whereas a hardlink target is a
      // path within the archive. Whether the latter names a file is checked later, once all
      // entries are indexed.
      return validateLinkTargetFor(e.path, *e.link_target);
    case Kind::hardlink:
      if (e.size != 0 || e.sha256 || !e.link_target) return fail(Error::InvalidRecipe);
      return validatePathFor(*e.link_target);
  }
  return fail(Error::InvalidRecipe);
}

// Every listed proper ancestor of each entry must be a directory. Walking
// from the deepest ancestor, a listed directory whose own ancestors have
// already been found sound ends the walk: everything above it was checked.
class AncestorCheck {
 public:
  AncestorCheck(std::pmr::memory_resource* mr, const std::pmr::vector<Entry>& entries, const FoldedIndex& index)
      : entries_(entries), index_(index), sound_(entries.size(), false, mr), cuts_(mr), hashes_(mr), pending_(mr) {}

  // For "a/b/c" the cuts are 1 and 3, with the hashes of "a" and "a/b" beside them. The walk then
  // looks up "a/b" before "a". All prefix hashes come from one pass over the path.
  Result<void> check(std::uint32_t idx) {
    const std::string_view path = entries_[idx].path;
    cuts_.clear();
    hashes_.clear();
    std::uint64_t h = kFnvBasis;
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (path[i] == '/') {
        cuts_.push_back(i);
        // Taken before the slash is hashed, since directory paths are looked up without a trailing
        // one.
        hashes_.push_back(finishHash(h));
      }
      h = foldStep(h, static_cast<unsigned char>(path[i]));
    }
    pending_.clear();
    for (std::size_t k = cuts_.size(); k-- > 0;) {
      const std::uint32_t a = index_.find(path.substr(0, cuts_[k]), hashes_[k]);
      // An ancestor need not be listed, but a higher one may be, so the walk goes on.
      if (a == kNone) continue;
      // The lookup ignores ASCII case, so a file "Docs" also rules out an entry "docs/x".
      if (entries_[a].kind != Kind::directory) return fail(Error::NonDirectoryArchiveAncestor);
      if (sound_[a]) break;
      pending_.push_back(a);
    }
    // Marked only after the walk has got through: sound means that the directory's own listed
    // ancestors are directories too, which is not yet known when it is pushed.
    for (std::uint32_t a : pending_) sound_[a] = true;
    if (entries_[idx].kind == Kind::directory) sound_[idx] = true;
    return {};
  }

 private:
  const std::pmr::vector<Entry>& entries_;
  const FoldedIndex& index_;
  std::pmr::vector<bool> sound_;
  std::pmr::vector<std::size_t> cuts_;
  std::pmr::vector<std::uint64_t> hashes_;
  std::pmr::vector<std::uint32_t> pending_;
};

}  // namespace

Result<void> validate(std::pmr::memory_resource* allocator, const ArchiveRecipe& r) {
  if (r.schema_version != 1) return fail(Error::InvalidRecipe);
  if (r.archive_size < kMinArchiveSize || r.archive_size % 512 != 0 || !platform::isLowerSha256Hex(r.archive_sha256))
    return fail(Error::InvalidRecipe);
  PT_TRY(validatePathFor(r.root));
  // The root is a single path component.
  if (r.root.find('/') != std::string_view::npos) return fail(Error::InvalidRecipe);
  // Bounding the counts here also bounds the tables allocated from them below.
  if (r.root_mode > 0777 || r.entries.size() > kMaxEntries || r.spans.size() > kMaxSpans)
    return fail(Error::InvalidRecipe);

  FoldedIndex index(allocator, r.entries);
  for (std::uint32_t i = 0; i < r.entries.size(); ++i) {
    const Entry& e = r.entries[i];
    PT_TRY(checkEntryFields(r, e));
    // The path is checked before it is inserted, and its index must be complete before the next
    // loop, because links and children may stand ahead of the entries they refer to.
    if (!index.insert(i)) return fail(Error::DuplicateArchivePath);
    PT_TRY(checkEntryKind(e));
  }

  {
    AncestorCheck ancestors(allocator, r.entries, index);
    for (std::uint32_t i = 0; i < r.entries.size(); ++i) {
      PT_TRY(ancestors.check(i));
      const Entry& e = r.entries[i];
      if (e.kind == Kind::hardlink) {
        const std::uint32_t t = index.findExact(*e.link_target);
        // The target must be a file entry, so a hardlink to another hardlink, to a symlink or to a
        // directory is refused, and so is a target that differs in case.
        if (t == kNone || r.entries[t].kind != Kind::file) return fail(Error::InvalidLinkTarget);
      }
    }
  }

  std::pmr::vector<bool> named(r.entries.size(), false, allocator);
  std::size_t named_files = 0;
  // The spans must cover the archive from start to end without gap or overlap. After a literal of
  // 512 bytes the offset is 512, so a file span that follows must name an entry whose tar_offset
  // is 512.
  std::uint64_t offset = 0;
  std::uint64_t literal_total = 0;
  for (const Span& s : r.spans) {
    // Equal answers mean both or neither are set; a span has exactly one source.
    if (s.literal_hex.has_value() == s.path.has_value()) return fail(Error::InvalidRecipe);
    if (s.literal_hex) {
      // The size is bounded first so that doubling it cannot wrap. A span of 3 bytes needs 6 hex
      // digits.
      if (s.size > kMaxLiteralBytes || s.literal_hex->size() != s.size * 2 || !isHexText(*s.literal_hex))
        return fail(Error::InvalidRecipe);
      literal_total += s.size;
      // Each span may be within the limit while their sum is not. Testing after each addition also
      // keeps the sum from overflowing.
      if (literal_total > kMaxLiteralBytes) return fail(Error::RecipeTooLarge);
    } else {
      const std::uint32_t t = index.findExact(*s.path);
      if (t == kNone) return fail(Error::InvalidRecipe);
      const Entry& e = r.entries[t];
      // `named` stops a file from being used twice, which offsets alone would not do for an empty
      // file, since it leaves the offset unchanged.
      if (e.kind != Kind::file || e.size != s.size || e.tar_offset != offset || named[t])
        return fail(Error::InvalidRecipe);
      named[t] = true;
      ++named_files;
    }
    if (s.size > std::numeric_limits<std::uint64_t>::max() - offset) return fail(Error::InvalidRecipe);
    offset += s.size;
  }
  if (offset != r.archive_size) return fail(Error::InvalidRecipe);
  std::size_t files = 0;
  for (const Entry& e : r.entries)
    if (e.kind == Kind::file) ++files;
  // Each named file is a distinct file entry, so equal counts prove that no file was left without
  // a span.
  if (files != named_files) return fail(Error::InvalidRecipe);

  // Measures the text the writer would produce, so a recipe that passes can be written out within
  // the size that parse accepts.
  return checkSerializedSize(r);
}

}  // namespace plumtessel::archive_recipe
