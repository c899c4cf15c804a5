#pragma once
// Archive recipes: the description of one tar archive whose members all lie
// in one top-level directory, from which the archive's exact bytes can be
// rebuilt out of the extracted tree, and against which a tree is verified.
//
// Strings of a recipe are byte strings (std::string_view) that live in the
// arena of the `Owned` that holds the recipe; a recipe built by hand (tests)
// may point anywhere that outlives it. Entry paths, hard-link targets and
// path-span paths are relative to the top-level directory named by `root`.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/byte_source.h"
#include "platform/error.h"
#include "platform/io.h"

namespace plumtessel::archive_recipe {

// Limits of a recipe.
inline constexpr std::size_t kMaxPathBytes = 4096;  // paths and link targets
inline constexpr std::size_t kMaxEntries = 100'000;
inline constexpr std::size_t kMaxSpans = 200'001;
inline constexpr std::uint64_t kMaxLiteralBytes = 67'108'864;      // one span, and all together
inline constexpr std::uint64_t kMaxRecipeJsonBytes = 134'217'728;  // as read and as written
inline constexpr std::uint64_t kMinArchiveSize = 1024;
inline constexpr std::uint32_t kDefaultRootMode = 0755;
// Chunk of every file and literal copy (reconstruction, hashing, indexing).
inline constexpr std::size_t kChunkSize = 65'536;

// The integer tags are part of the JSON form (a kind may be given by tag).
enum class Kind : std::uint8_t { file = 0, directory = 1, symlink = 2, hardlink = 3 };

// "file", "directory", "symlink", "hardlink".
std::string_view kindName(Kind k) noexcept;

struct Entry {
  std::string_view path;
  Kind kind = Kind::file;
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  std::optional<std::string_view> sha256;       // files only
  std::optional<std::string_view> link_target;  // symbolic and hard links
  std::uint64_t tar_offset = 0;                 // first byte after the member's headers
};

// Exactly one of `literal_hex` and `path` is set.
struct Span {
  std::optional<std::string_view> literal_hex;
  std::optional<std::string_view> path;
  std::uint64_t size = 0;
};

struct ArchiveRecipe {
  ArchiveRecipe() = default;
  // Lists allocated from `lists` (the arena of an `Owned`).
  explicit ArchiveRecipe(std::pmr::memory_resource* lists) : entries(lists), spans(lists) {}

  std::uint32_t schema_version = 1;
  std::string_view root;
  std::uint32_t root_mode = kDefaultRootMode;
  std::uint64_t archive_size = 0;
  std::string_view archive_sha256;
  std::pmr::vector<Entry> entries;
  std::pmr::vector<Span> spans;
};

// A recipe together with the arena that holds its strings and lists,
// released as a whole when the `Owned` goes away (or by `deinit`). Moving an
// `Owned` keeps every string of its recipe where it is.
class Owned {
 public:
  // An empty recipe over a fresh arena drawing from `upstream`.
  explicit Owned(std::pmr::memory_resource* upstream = std::pmr::get_default_resource());
  Owned(Owned&&) noexcept = default;
  Owned& operator=(Owned&&) noexcept = default;
  ~Owned() = default;

  ArchiveRecipe& recipe() noexcept { return state_->recipe; }
  const ArchiveRecipe& recipe() const noexcept { return state_->recipe; }
  std::pmr::memory_resource* arena() noexcept { return &state_->arena; }
  // Copies `bytes` into the arena; the view lives as long as the arena.
  std::string_view copy(std::string_view bytes);
  // Frees the arena; nothing of the recipe may be used afterwards.
  void deinit() noexcept { state_.reset(); }

 private:
  struct State {
    explicit State(std::pmr::memory_resource* upstream) : arena(upstream), recipe(&arena) {}
    std::pmr::monotonic_buffer_resource arena;  // declared first: outlives the recipe's lists
    ArchiveRecipe recipe;
  };
  std::unique_ptr<State> state_;
};

// "<hash>.recipe.json".
std::string recipeFileName(std::string_view hash);

// ---- Path rules and safe opening ------------------------------------------

// The archive path rule: 1 to 4,096 bytes of strict UTF-8, components split
// at "/" that are non-empty, not "." or "..", and hold no byte below 0x20,
// no 0x5C and no 0x7F. `InvalidArchivePath` otherwise.
Result<void> validatePathFor(std::string_view path);

// The link-target rule for a symbolic link at `link_path` (relative to the
// root directory): the target never climbs, lexically, above the root
// directory. `InvalidLinkTarget` otherwise.
Result<void> validateLinkTargetFor(std::string_view link_path, std::string_view target);

// Opens the directory that holds the last component of `path` below `dir`,
// one component at a time, never following a symbolic link; with `create`,
// missing directories on the way are made (mode 0777, umask applies). The
// returned handle is the caller's; `dir` stays open.
Result<platform::Dir> openParent(platform::Io& io, const platform::Dir& dir, std::string_view path, bool create);

// Opens `path` below `dir` read-only in the same way and insists on a
// regular file (`NotRegularFile`); a named pipe fails instead of blocking.
Result<platform::File> openRegularFile(platform::Io& io, const platform::Dir& dir, std::string_view path);

// ---- Record: JSON form and validation -------------------------------------

// A destination for bytes that takes all of every write or fails.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Result<void> write(std::string_view bytes) = 0;
};

// Appends to a string the caller owns (reserve it to avoid regrowth).
class StringWriter final : public ByteWriter {
 public:
  explicit StringWriter(std::string& out) noexcept : out_(out) {}
  Result<void> write(std::string_view bytes) override;

 private:
  std::string& out_;
};

// Drops everything and counts it.
class DiscardWriter final : public ByteWriter {
 public:
  Result<void> write(std::string_view bytes) override {
    count_ += bytes.size();
    return {};
  }
  std::uint64_t count() const noexcept { return count_; }

 private:
  std::uint64_t count_ = 0;
};

// Buffers writes to an open file and drains to it when the buffer is full;
// `flush` drains the rest. The file stays the caller's.
class FileWriter final : public ByteWriter {
 public:
  FileWriter(platform::Io& io, const platform::File& file, std::size_t buffer_size = 1 << 20);
  Result<void> write(std::string_view bytes) override;
  Result<void> flush();

 private:
  platform::Io& io_;
  const platform::File& file_;
  std::string buf_;
  std::size_t capacity_;
};

// Writes the compact JSON form of `recipe`; fails only with the writer's
// error.
Result<void> writeRecipe(const ArchiveRecipe& recipe, ByteWriter& out);
// The compact JSON form as one string.
std::string toJson(const ArchiveRecipe& recipe);
// The exact length of the compact JSON form, computed without writing it.
std::uint64_t serializedSize(const ArchiveRecipe& recipe) noexcept;
// `RecipeTooLarge` when the JSON form would exceed 128 MiB.
Result<void> checkSerializedSize(const ArchiveRecipe& recipe);

// Reads the JSON form strictly from a complete buffer and validates it.
// Every string is copied into the result's arena (drawing from `allocator`),
// so `bytes` may be freed as soon as this returns.
Result<Owned> parse(std::pmr::memory_resource* allocator, std::string_view bytes);

// Every invariant of a recipe, checked in a fixed order; the first violation
// is returned. Temporary tables come from `allocator` and are freed before
// returning.
Result<void> validate(std::pmr::memory_resource* allocator, const ArchiveRecipe& recipe);

// ---- Reconstruction and verification --------------------------------------

// Writes the exact bytes of the archive that `recipe` describes, reading
// file contents below `root` (the open top-level directory). Checks every
// file's size and SHA-256 and the digest of the whole archive; on failure
// the writer may hold a prefix, which the caller discards.
Result<void> reconstruct(std::pmr::memory_resource* allocator, platform::Io& io, const ArchiveRecipe& recipe,
                         const platform::Dir& root, ByteWriter& out);

// The SHA-256 of an open regular file of `expected_size` bytes, as 64
// lowercase hex digits; `FileSizeMismatch` for another size or kind. The
// file stays the caller's.
Result<std::string> hashFile(platform::Io& io, const platform::File& file, std::uint64_t expected_size);

// Proves that the tree below `root` holds exactly the recipe's members:
// content, kinds, link texts, hard-link identity, and no name more or less.
// Permission bits are not compared.
Result<void> verifyTree(std::pmr::memory_resource* allocator, platform::Io& io, const ArchiveRecipe& recipe,
                        const platform::Dir& root);

// ---- Tar indexing and extraction --------------------------------------------
// Only these declarations cross from the tar reader to its callers
// (installation, update preparation): the parser and its lanes stay private
// to the archive layer, so they can change without touching either caller.

// The optional destination of `indexStream`. The caller fills `io` and
// `dest_dir` and leaves `root_opened` false; the indexer opens `root_dir`
// (the created top-level directory) and sets `root_opened`. `root_dir` is an
// owning handle: it is closed when the target goes away, after success and
// failure alike.
struct ExtractionTarget {
  platform::Io& io;
  const platform::Dir& dest_dir;
  platform::Dir root_dir{};
  bool root_opened = false;
};

// Reads one tar archive from `source` exactly once and builds its recipe;
// with `limit` the archive must be exactly that long; with `target` it is
// extracted while it is read. The source stays the caller's.
Result<Owned> indexStream(std::pmr::memory_resource* allocator, platform::ByteSource& source,
                          std::optional<std::uint64_t> limit, ExtractionTarget* target);

// A numeric tar header field (8 or 12 bytes): octal text, padded with NUL
// and space, or base-256 when the first byte has its top bit set.
// `InvalidTarNumber` for anything else (negative base-256 included),
// `Overflow` for a base-256 value beyond 64 bits. Declared here so that the
// rule can be proven on its own, apart from any whole header.
Result<std::uint64_t> tarNumber(std::string_view field);

}  // namespace plumtessel::archive_recipe

namespace plumtessel {
// The record's own name, as the rest of the system refers to it.
using ArchiveRecipe = archive_recipe::ArchiveRecipe;
}  // namespace plumtessel
