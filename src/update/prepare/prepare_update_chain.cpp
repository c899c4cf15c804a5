// Delta preparation: the installed build's archive rebuilt in memory, each
// patch downloaded into a partial file and streamed over that archive into a
// fresh stage, hop by hop until the target build.

#include <cstring>
#include <new>
#include <utility>

#include "update/prepare/prepare_update_chain.h"

namespace plumtessel::prepare_update {

namespace {

// Takes at most the buffer's size; the recipe says exactly how long the
// archive is, so anything beyond is as much a size mismatch as a short one.
class BufferWriter final : public archive_recipe::ByteWriter {
 public:
  explicit BufferWriter(ArchiveBuffer& buffer) noexcept : buffer_(buffer) {}

  Result<void> write(std::string_view bytes) override {
    // `used_` never passes the size, so the subtraction cannot wrap. With 10 bytes and 8 used, a
    // write of 2 fits and one of 3 is refused whole.
    if (bytes.size() > buffer_.size() - used_) return fail(Error::ArchiveSizeMismatch);
    // An empty archive's buffer holds a null pointer, which `memcpy` must not be given even for
    // zero bytes.
    if (!bytes.empty()) std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
  }
  std::size_t used() const noexcept { return used_; }

 private:
  ArchiveBuffer& buffer_;
  std::size_t used_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// ArchiveBuffer

ArchiveBuffer::ArchiveBuffer(ArchiveBuffer&& o) noexcept
    : allocator_(std::exchange(o.allocator_, nullptr)),
      data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)) {}

ArchiveBuffer& ArchiveBuffer::operator=(ArchiveBuffer&& o) noexcept {
  if (this != &o) {
    reset();
    allocator_ = std::exchange(o.allocator_, nullptr);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

// Size 0 asks the allocator for nothing and gives an empty buffer. Exhausted memory comes back as
// `OutOfMemory` instead of an exception.
Result<ArchiveBuffer> ArchiveBuffer::allocate(std::pmr::memory_resource* allocator, std::uint64_t size) {
  ArchiveBuffer b;
  if (size == 0) return b;
  try {
    b.data_ = static_cast<char*>(allocator->allocate(static_cast<std::size_t>(size), 1));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  b.allocator_ = allocator;
  b.size_ = static_cast<std::size_t>(size);
  return b;
}

void ArchiveBuffer::reset() noexcept {
  // A memory resource must get back the same size and alignment that `allocate` was given: `size_`
  // and 1.
  if (data_ != nullptr) allocator_->deallocate(data_, size_, 1);
  allocator_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

// The recipe's size is limited before memory is taken for it. `reconstruct` then writes into the
// buffer, where `BufferWriter` catches an archive that is too long, and the last check one that is
// too short: 900 bytes for a recipe of 1,024 is `ArchiveSizeMismatch`.
Result<ArchiveBuffer> rebuildArchive(std::pmr::memory_resource* allocator, platform::Io& io,
                                     const ArchiveRecipe& recipe, std::string_view tree_path) {
  if (recipe.archive_size > kMaxChainArchiveBytes) return fail(Error::UpdateArchiveTooLarge);
  ArchiveBuffer buffer = PT_TRY(ArchiveBuffer::allocate(allocator, recipe.archive_size));
  const platform::Dir tree = PT_TRY(io.openDir(platform::Dir::cwd(), tree_path, false));
  BufferWriter out(buffer);
  PT_TRY(archive_recipe::reconstruct(allocator, io, recipe, tree, out));
  if (out.used() != buffer.size()) return fail(Error::ArchiveSizeMismatch);
  return buffer;
}

// ---------------------------------------------------------------------------
// Names

std::string partialFileName(std::string_view transaction_id, std::size_t step) {
  // The step keeps the files of one transaction apart: step 2 of `ab` gives `.patch-ab-2.partial`.
  std::string name = ".patch-";
  name += transaction_id;
  name += '-';
  name += std::to_string(step);
  name += ".partial";
  return name;
}

std::string patchFileName(std::string_view channel, std::string_view platform, std::string_view arch,
                          std::string_view from_hash) {
  std::string name;
  // 9 is three hyphens and the six characters of `.patch`.
  name.reserve(channel.size() + platform.size() + arch.size() + from_hash.size() + 9);
  name.append(channel).append("-").append(platform).append("-").append(arch).append("-").append(from_hash);
  name += ".patch";
  return name;
}

// ---------------------------------------------------------------------------
// PartialFile

PartialFile::PartialFile(platform::Io& io, const platform::Dir& dir, std::string name, platform::File file) noexcept
    : io_(&io), dir_(&dir), name_(std::move(name)), file_(std::move(file)), live_(true) {}

// `live_` moves along, so `remove` on the emptied source does nothing and the file's name has one
// owner.
PartialFile::PartialFile(PartialFile&& o) noexcept
    : io_(o.io_),
      dir_(o.dir_),
      name_(std::move(o.name_)),
      file_(std::move(o.file_)),
      live_(std::exchange(o.live_, false)) {}

// Keeps the addresses of `io` and `dir`, so both must outlive the returned object; `remove`
// unlinks through them.
Result<PartialFile> PartialFile::create(platform::Io& io, const platform::Dir& dir, std::string name) {
  platform::OpenOptions options;
  options.access = platform::Access::ReadWrite;
  options.create = true;
  options.exclusive = true;
  options.truncate = true;
  options.mode = 0600;
  platform::File file = PT_TRY(io.openFile(dir, name, options));
  return PartialFile(io, dir, std::move(name), std::move(file));
}

// Can be called repeatedly, as `live_` is cleared before the file is released. A failed unlink is
// ignored, so the file may stay.
void PartialFile::remove() noexcept {
  if (!live_) return;
  live_ = false;
  file_.reset();
  (void)io_->unlinkAt(*dir_, name_);
}

// ---------------------------------------------------------------------------
// OpenedPatch

Result<std::unique_ptr<OpenedPatch>> OpenedPatch::open(platform::Io& io, const platform::File& patch,
                                                       std::string_view old_archive) {
  // On the heap, so that `source_`, over which the reader is opened, keeps its address when the
  // result is passed on.
  auto opened = std::make_unique<OpenedPatch>(old_archive);
  opened->header_ = PT_TRY(stream_patch::checkHeader(io, patch));
  opened->reader_ = PT_TRY(stream_patch::PatchReader::open(io, patch, opened->header_, opened->source_));
  return opened;
}

Result<archive_recipe::Owned> OpenedPatch::extractInto(std::pmr::memory_resource* allocator, platform::Io& io,
                                                       const platform::Dir& stage) {
  // The target closes the top-level directory it opened when it goes away.
  archive_recipe::ExtractionTarget target{io, stage};
  // The recipe comes from the same pass that extracts, so a late error can follow after files were
  // written to the stage.
  auto recipe = archive_recipe::indexStream(allocator, *reader_, header_.new_size, &target);
  // The reader's own error names the cause; the indexer sees merely a stream that broke.
  if (!recipe) return fail(reader_->keptError().value_or(recipe.error()));
  if (!reader_->finished()) return fail(Error::IncompleteUpdatePatch);
  return recipe;
}

}  // namespace plumtessel::prepare_update
