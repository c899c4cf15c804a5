#pragma once
// The pieces of one hop of delta preparation, each usable on its own: the
// current build's archive rebuilt into memory, the partial file a patch is
// downloaded into, and the patch streamed over the old archive into a stage.
// `prepare_update::Engine::patchChain` strings them together hop by hop.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>

#include "archive/archive_recipe.h"
#include "archive/stream_patch.h"
#include "platform/error.h"
#include "platform/io.h"
#include "update/prepare/prepare_update.h"

namespace plumtessel::prepare_update {

// At most this many patches lead from the installed build to the target.
inline constexpr std::size_t kMaxPatchHops = 64;

// One buffer of exactly an archive's size, drawn from the caller's allocator
// and not cleared first: the rebuild writes every byte of it, and clearing
// up to 16 GiB would touch all that memory twice.
class ArchiveBuffer {
 public:
  ArchiveBuffer() noexcept = default;
  ArchiveBuffer(ArchiveBuffer&& o) noexcept;
  ArchiveBuffer& operator=(ArchiveBuffer&& o) noexcept;
  ArchiveBuffer(const ArchiveBuffer&) = delete;
  ArchiveBuffer& operator=(const ArchiveBuffer&) = delete;
  ~ArchiveBuffer() { reset(); }

  // `OutOfMemory` when the allocator cannot provide `size` bytes.
  static Result<ArchiveBuffer> allocate(std::pmr::memory_resource* allocator, std::uint64_t size);

  char* data() noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::string_view bytes() const noexcept { return {data_, size_}; }
  void reset() noexcept;

 private:
  std::pmr::memory_resource* allocator_ = nullptr;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// The exact archive of the build whose extracted top-level directory is
// `tree_path` (absolute; a symbolic link there is refused), rebuilt from
// `recipe` into one buffer of `archive_size` bytes. An archive above 16 GiB
// is `UpdateArchiveTooLarge` before anything is allocated; the rebuild's own
// checks (every file's size and digest, the archive's digest) pass through,
// and a rebuild that falls short of `archive_size` is `ArchiveSizeMismatch`.
Result<ArchiveBuffer> rebuildArchive(std::pmr::memory_resource* allocator, platform::Io& io,
                                     const ArchiveRecipe& recipe, std::string_view tree_path);

// ".patch-<transaction id>-<step>.partial".
std::string partialFileName(std::string_view transaction_id, std::size_t step);
// "<channel>-<platform>-<arch>-<from hash>.patch".
std::string patchFileName(std::string_view channel, std::string_view platform, std::string_view arch,
                          std::string_view from_hash);

// The file one patch is downloaded into: created exclusively (an entry of
// that name already there is `PathAlreadyExists`), read-write, mode 0600, and
// closed and deleted when the object goes away, whatever happened: a patch
// never outlives its hop. The directory must outlive the object.
class PartialFile {
 public:
  static Result<PartialFile> create(platform::Io& io, const platform::Dir& dir, std::string name);
  PartialFile(PartialFile&& o) noexcept;
  PartialFile& operator=(PartialFile&&) = delete;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() { remove(); }

  const platform::File& file() const noexcept { return file_; }
  const std::string& name() const noexcept { return name_; }
  // Closes and deletes the file now; a failed deletion is not reported.
  void remove() noexcept;

 private:
  PartialFile(platform::Io& io, const platform::Dir& dir, std::string name, platform::File file) noexcept;

  platform::Io* io_;
  const platform::Dir* dir_;
  std::string name_;
  platform::File file_;
  bool live_ = false;
};

// A downloaded patch opened over the old archive: its header checked, its
// three blocks set up, the reader ready. The patch file and the old archive
// must outlive it.
class OpenedPatch {
 public:
  static Result<std::unique_ptr<OpenedPatch>> open(platform::Io& io, const platform::File& patch,
                                                   std::string_view old_archive);

  const stream_patch::PatchHeader& header() const noexcept { return header_; }
  stream_patch::PatchReader& reader() noexcept { return *reader_; }

  // Streams the new archive into a fresh top-level directory below `stage`
  // while indexing it, and returns its recipe. A failure of the reader is
  // reported by its own cause rather than the indexer's view of it, and an
  // indexer that stops before the reader's end checks have passed is
  // `IncompleteUpdatePatch`.
  Result<archive_recipe::Owned> extractInto(std::pmr::memory_resource* allocator, platform::Io& io,
                                            const platform::Dir& stage);

  explicit OpenedPatch(std::string_view old_archive) noexcept : source_(old_archive) {}

 private:
  stream_patch::MemorySource source_;
  stream_patch::PatchHeader header_;
  std::unique_ptr<stream_patch::PatchReader> reader_;
};

}  // namespace plumtessel::prepare_update
