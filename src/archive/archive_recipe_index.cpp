// The tar parser of the indexer: one pass over a tar stream that builds the
// archive's recipe and, given a target, has the extraction create the tree
// while it reads. It owns the header blocks, the extension headers and
// their overrides, the members' names, the root, the entries and the spans.
// Headers, extension data, padding and the end of the archive are recorded
// as literal spans; file content never is (a path span stands for it) and
// is never held whole. The bytes come from the stream reader and its lanes
// (archive_index_lanes.h); what happens on disk is the extraction's
// (archive_index_extraction.h).

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archive_chunks.h"
#include "archive/archive_index_extraction.h"
#include "archive/archive_index_lanes.h"
#include "archive/archive_recipe.h"
#include "archive/archive_recipe_internal.h"
#include "archive/tar_header.h"
#include "platform/hex.h"

namespace plumtessel::archive_recipe {

namespace {

namespace th = tar_header;
using indexing::Extraction;
using indexing::ExtractionWriter;
using indexing::StreamReader;
using platform::File;

constexpr std::size_t kBlock = th::kBlockSize;
constexpr std::uint64_t kMaxExtensionBytes = 65'536;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

bool allZero(std::string_view bytes) noexcept {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

// Plain decimal digits that fit 64 bits: no sign, no space, nothing after.
std::optional<std::uint64_t> decimal(std::string_view text) noexcept {
  std::uint64_t v = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, v);
  if (error != std::errc() || stop != end) return std::nullopt;
  return v;
}

// The header's checksum: the sum of its bytes taken as unsigned, with the
// checksum field itself counted as eight spaces, since it cannot hold its
// own sum. (Some old writers summed signed bytes; such a header fails.)
std::uint64_t headerSum(std::string_view h) noexcept {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= th::kChecksum.offset && i < th::kChecksum.offset + th::kChecksum.length;
    sum += in_field ? 0x20u : static_cast<unsigned char>(h[i]);
  }
  return sum;
}

// The kind a member's type flag gives; extension headers never get here.
Result<Kind> kindOf(char type) noexcept {
  switch (type) {
    case '\0':
    case '0':
    case '7': return Kind::file;
    case '1': return Kind::hardlink;
    case '2': return Kind::symlink;
    case '5': return Kind::directory;
    default: return fail(Error::UnsupportedTarType);
  }
}

bool isExtension(char type) noexcept { return type == 'L' || type == 'K' || type == 'x' || type == 'g'; }

// Overrides carried from extension headers to the members that follow. The
// texts live in the result's arena, copied once when their header is read:
// a global override applies to every later member, and a copy per member
// would let one small header multiply into the whole recipe's memory.
struct Overrides {
  std::optional<std::string_view> path;
  std::optional<std::string_view> link;
  std::optional<std::uint64_t> size;

  bool any() const noexcept { return path || link || size; }
  void clear() noexcept {
    path.reset();
    link.reset();
    size.reset();
  }
};

// Pax records "<length> <key>=<value>\n", one after another; `owned`
// receives the texts that are kept.
Result<void> parsePaxRecords(std::string_view data, Overrides& out, Owned& owned) {
  std::size_t start = 0;
  while (start < data.size()) {
    auto space = data.find(' ', start);
    if (space == std::string_view::npos) return fail(Error::InvalidPaxRecord);
    std::string_view length_text = data.substr(start, space - start);
    auto length = decimal(length_text);
    if (!length || *length < length_text.size() + 4 || *length > data.size() - start ||
        data[start + *length - 1] != '\n')
      return fail(Error::InvalidPaxRecord);
    std::size_t end = start + *length - 1;  // the final newline
    std::string_view body = data.substr(space + 1, end - (space + 1));
    auto eq = body.find('=');
    if (eq == std::string_view::npos) return fail(Error::InvalidPaxRecord);
    std::string_view key = body.substr(0, eq);
    std::string_view value = body.substr(eq + 1);
    if (key == "path") {
      out.path = owned.copy(value);
    } else if (key == "linkpath") {
      out.link = owned.copy(value);
    } else if (key == "size") {
      auto size = decimal(value);
      if (!size) return fail(Error::InvalidPaxRecord);
      out.size = *size;
    } else if (key.starts_with("GNU.sparse")) {
      // Sparse members cannot be extracted as plain files.
      return fail(Error::UnsupportedTarType);
    }
    start += *length;
  }
  return {};
}

// A member's name as the header, the prefix and the overrides give it,
// normalised. `kept` tells whether the text already lives in the result's
// arena (an override's) or must be copied once the member has passed.
struct MemberName {
  std::string_view text;
  bool kept = false;
};

class TarIndexer {
 public:
  TarIndexer(std::pmr::memory_resource* allocator, platform::ByteSource& source, std::optional<std::uint64_t> limit,
             ExtractionTarget* target)
      : allocator_(allocator),
        owned_(allocator),
        recipe_(owned_.recipe()),
        in_(source, limit, limit && target),
        limit_(limit),
        target_(target) {
    if (target) {
      extraction_.emplace(*target);
      writer_.emplace(*extraction_, in_.pool());
      in_.attach(&*writer_);
    }
  }

  Result<Owned> run() {
    in_.start();
    if (writer_) writer_->start();
    auto done = parse();
    if (done) return std::move(owned_);
    in_.stop();
    // Whatever the writer lane failed on lies earlier in the archive than
    // the point the parser has reached.
    const Result<void> written = writer_ ? writer_->drain(in_.current()) : Result<void>();
    // Only now: the writer lane is the one that starts the sync lane.
    if (extraction_) extraction_->stop();
    if (!written) return fail(written.error());
    return fail(done.error());
  }

 private:
  Result<void> parse() {
    for (;;) {
      if (limit_ && in_.position() == *limit_) return fail(Error::TruncatedTar);
      auto got = PT_TRY(in_.readSome(header_.data(), kBlock, true));
      if (got < kBlock) return fail(Error::TruncatedTar);
      std::string_view h(header_.data(), kBlock);
      if (allZero(h)) break;

      std::uint64_t checksum = PT_TRY(tarNumber(th::field(h, th::kChecksum)));
      if (checksum != headerSum(h)) return fail(Error::InvalidTarChecksum);
      std::uint64_t size = PT_TRY(tarNumber(th::field(h, th::kSize)));

      char type = th::typeFlag(h);
      if (isExtension(type)) {
        PT_TRY(extension(type, size));
      } else {
        PT_TRY(member(h, type, size));
      }
    }
    return endOfArchive();
  }

  Result<void> extension(char type, std::uint64_t size) {
    if (size > kMaxExtensionBytes) return fail(Error::TarExtensionTooLarge);
    std::size_t padded = static_cast<std::size_t>((size + kBlock - 1) / kBlock * kBlock);
    extension_data_.resize(padded);
    auto got = PT_TRY(in_.readSome(extension_data_.data(), padded, true));
    if (got < padded) return fail(Error::TruncatedTar);
    std::string_view data(extension_data_.data(), static_cast<std::size_t>(size));
    if (type == 'L' || type == 'K') {
      while (!data.empty() && (data.back() == '\0' || data.back() == '\n')) data.remove_suffix(1);
      (type == 'L' ? local_.path : local_.link) = owned_.copy(data);
      return {};
    }
    return parsePaxRecords(data, type == 'x' ? local_ : global_, owned_);
  }

  // One member header (any type flag but an extension's): its name and
  // root, then its size, mode, link text and kind, then what its kind asks
  // for. The order is the order in which its errors are reported.
  Result<void> member(std::string_view h, char type, std::uint64_t header_size) {
    const MemberName name = PT_TRY(memberName(h));
    const std::string_view rest = PT_TRY(entryPath(name.text));

    std::uint64_t size = local_.size ? *local_.size : global_.size ? *global_.size : header_size;
    std::uint32_t mode = static_cast<std::uint32_t>(PT_TRY(tarNumber(th::field(h, th::kMode))) & 0777);
    const bool link_kept = local_.link || global_.link;
    std::string_view link = local_.link ? *local_.link : global_.link ? *global_.link : th::text(h, th::kLinkName);
    const Kind kind = PT_TRY(kindOf(type));
    if (kind != Kind::file && size != 0) return fail(Error::InvalidTarSize);

    if (rest.empty()) {
      if (kind != Kind::directory) return fail(Error::InvalidArchiveRoot);
      recipe_.root_mode = mode;
      local_.clear();
      return {};
    }
    if (recipe_.entries.size() >= kMaxEntries) return fail(Error::TooManyArchiveEntries);

    Entry entry;
    entry.path = keep(rest, name.kept);
    entry.kind = kind;
    entry.mode = mode;
    entry.tar_offset = in_.position();
    switch (kind) {
      case Kind::file: PT_TRY(fileContent(entry, size)); break;
      case Kind::directory:
        if (extraction_) PT_TRY(extraction_->makeDirectory(entry.path));
        break;
      case Kind::symlink: PT_TRY(symlinkTarget(entry, link, link_kept)); break;
      case Kind::hardlink: PT_TRY(hardlinkTarget(entry, link, link_kept)); break;
    }
    recipe_.entries.push_back(entry);
    local_.clear();
    return {};
  }

  // The name field, joined after the prefix when the magic enables it;
  // replaced by a path override; then without leading "./" and trailing
  // "/", and checked by the archive path rule.
  Result<MemberName> memberName(std::string_view h) {
    MemberName name{th::text(h, th::kName), false};
    if (th::hasUstarMagic(h)) {
      std::string_view prefix = th::text(h, th::kPrefix);
      if (!prefix.empty()) {
        joined_.clear();
        joined_.reserve(prefix.size() + 1 + name.text.size());
        joined_.append(prefix).append("/").append(name.text);
        name.text = joined_;
      }
    }
    if (local_.path) {
      name = {*local_.path, true};
    } else if (global_.path) {
      name = {*global_.path, true};
    }
    std::string_view& text = name.text;
    while (text.size() >= 2 && text[0] == '.' && text[1] == '/') text.remove_prefix(2);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    PT_TRY(validatePathFor(text));
    return name;
  }

  // The first component is the archive's root: the first member names it
  // (and, with a target, the top-level directory is created now); every
  // later one must name the same, byte for byte. The rest, relative to the
  // root, is the entry's path; empty for the root itself.
  Result<std::string_view> entryPath(std::string_view name) {
    auto slash = name.find('/');
    std::string_view first = name.substr(0, slash);
    std::string_view rest = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (!root_) {
      root_ = owned_.copy(first);
      if (extraction_) PT_TRY(extraction_->openRoot(*root_));
    } else if (first != *root_) {
      return fail(Error::MultipleArchiveRoots);
    }
    return rest;
  }

  // Nothing is created yet: links come after the whole stream.
  Result<void> symlinkTarget(Entry& entry, std::string_view link, bool link_kept) {
    PT_TRY(validateLinkTargetFor(entry.path, link));
    entry.link_target = keep(link, link_kept);
    return {};
  }

  // The link text names the target from the archive's top, root included;
  // the recipe keeps it relative to the root, like every entry path.
  Result<void> hardlinkTarget(Entry& entry, std::string_view link, bool link_kept) {
    std::string_view root = *root_;
    if (link.size() < root.size() + 1 || !link.starts_with(root) || link[root.size()] != '/')
      return fail(Error::InvalidLinkTarget);
    std::string_view target = link.substr(root.size() + 1);
    PT_TRY(validatePathFor(target));
    entry.link_target = keep(target, link_kept);
    return {};
  }

  // A text already in the result's arena as it is, else a copy there.
  std::string_view keep(std::string_view text, bool kept) { return kept ? text : owned_.copy(text); }

  Result<void> fileContent(Entry& entry, std::uint64_t size) {
    if (writer_) {
      PT_TRY(writer_->admit(in_.current()));
      bool needs_mode = false;
      File file = PT_TRY(extraction_->createFile(entry.path, entry.mode, needs_mode));
      writer_->open(std::move(file), size, entry.mode, needs_mode);
    }
    flushLiteral();
    recipe_.spans.push_back(Span{std::nullopt, entry.path, size});

    std::uint64_t remaining = size;
    while (remaining > 0) {
      std::uint64_t n = std::min<std::uint64_t>(remaining, kChunkSize);
      auto got = PT_TRY(in_.consume(n, false, [&](std::string_view piece) -> Result<void> {
        in_.fileBytes(piece);
        if (writer_) writer_->bytes(piece);
        return {};
      }));
      if (got < n) return fail(Error::TruncatedTar);
      remaining -= n;
    }
    if (writer_) writer_->close();
    // The digest lane writes the hex; it is copied into the entry (this one
    // goes into the list next) before validation.
    in_.fileDone(&file_digests_.emplace_back());
    file_entries_.push_back(recipe_.entries.size());
    entry.size = size;

    if (size > kU64Max - (kBlock - 1)) return fail(Error::InvalidTarSize);
    std::size_t padding = th::paddingAfter(size);
    auto got = PT_TRY(in_.readSome(header_.data(), padding, true));
    if (got < padding) return fail(Error::TruncatedTar);
    return {};
  }

  Result<void> endOfArchive() {
    auto got = PT_TRY(in_.readSome(header_.data(), kBlock, true));
    if (got < kBlock) return fail(Error::TruncatedTar);
    if (!allZero(std::string_view(header_.data(), kBlock))) return fail(Error::InvalidTarTrailer);

    auto zeros = [](std::string_view piece) -> Result<void> {
      if (!allZero(piece)) return fail(Error::InvalidTarTrailer);
      return {};
    };
    if (limit_) {
      while (in_.position() < *limit_) {
        std::uint64_t n = std::min<std::uint64_t>(*limit_ - in_.position(), kChunkSize);
        auto n_got = PT_TRY(in_.consume(n, true, zeros));
        if (n_got < n) return fail(Error::TruncatedTar);
      }
    } else {
      for (;;) {
        auto n_got = PT_TRY(in_.consume(kChunkSize, true, zeros));
        if (n_got < kChunkSize) break;
      }
    }
    if (in_.position() % kBlock != 0) return fail(Error::InvalidTarSize);
    if (limit_ && target_) {
      if (PT_TRY(in_.probeOneMore())) return fail(Error::InvalidTarTrailer);
    }
    if (!root_ || local_.any()) return fail(Error::TruncatedTar);
    flushLiteral();

    recipe_.schema_version = 1;
    recipe_.root = *root_;
    recipe_.archive_size = in_.position();
    recipe_.archive_sha256 = owned_.copy(in_.digestHex());
    in_.filesDone();
    if (writer_) PT_TRY(writer_->drain(in_.current()));
    for (std::size_t i = 0; i < file_entries_.size(); ++i)
      recipe_.entries[file_entries_[i]].sha256 = owned_.copy(std::string_view(file_digests_[i].data(), 64));
    // Temporary tables of validation go to the caller's allocator so that
    // they are freed at once instead of staying in the result's arena.
    PT_TRY(validate(allocator_, recipe_));
    if (extraction_) PT_TRY(extraction_->finish(recipe_));
    return {};
  }

  // The recorded bytes that no span holds yet become one literal span.
  void flushLiteral() {
    std::string& literal = in_.literal();
    std::size_t n = literal.size();
    char* hex = static_cast<char*>(owned_.arena()->allocate(n * 2 + 1, 1));
    platform::hexInto(hex, literal);
    recipe_.spans.push_back(Span{std::string_view(hex, n * 2), std::nullopt, n});
    literal.clear();
  }

  std::pmr::memory_resource* allocator_;
  Owned owned_;
  ArchiveRecipe& recipe_;
  // Filled by the file digest lane, so it outlives the reader's lanes; a
  // deque, so that an element keeps its place while later ones are added.
  std::deque<std::array<char, 64>> file_digests_;
  StreamReader in_;
  std::optional<std::uint64_t> limit_;
  ExtractionTarget* target_;
  std::optional<Extraction> extraction_;
  // After the reader and the extraction, so that it is ended first.
  std::optional<ExtractionWriter> writer_;
  Overrides local_;
  Overrides global_;
  std::optional<std::string_view> root_;
  std::array<char, kBlock> header_{};
  std::string extension_data_;
  std::string joined_;  // a prefix and a name, while the member is read
  std::vector<std::size_t> file_entries_;
};

}  // namespace

Result<std::uint64_t> tarNumber(std::string_view field) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80)) {
    auto first = static_cast<unsigned char>(field[0]);
    if (first & 0x40) return fail(Error::InvalidTarNumber);  // negative
    std::uint64_t v = first & 0x3f;
    for (std::size_t i = 1; i < field.size(); ++i) {
      if (v >> 56) return fail(Error::Overflow);
      v = (v << 8) | static_cast<unsigned char>(field[i]);
    }
    return v;
  }
  auto pad = [](char c) { return c == '\0' || c == ' '; };
  std::size_t b = 0;
  while (b < field.size() && pad(field[b])) ++b;
  if (b == field.size()) return std::uint64_t{0};
  std::size_t e = field.size();
  while (e > b && pad(field[e - 1])) --e;
  std::uint64_t v = 0;
  for (std::size_t i = b; i < e; ++i) {
    char c = field[i];
    if (c < '0' || c > '7' || (v >> 61)) return fail(Error::InvalidTarNumber);
    v = (v << 3) | static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

Result<Owned> indexStream(std::pmr::memory_resource* allocator, platform::ByteSource& source,
                          std::optional<std::uint64_t> limit, ExtractionTarget* target) {
  if (limit && (*limit < kMinArchiveSize || *limit % kBlock != 0)) return fail(Error::InvalidTarSize);
  TarIndexer indexer(allocator, source, limit, target);
  return indexer.run();
}

}  // namespace plumtessel::archive_recipe
