// Delta preparation: the installed build's archive rebuilt in memory from its
// recipe, each patch downloaded into a partial file and streamed over that
// archive into a fresh stage, hop by hop until the target build.

#include "update/prepare/prepare_patch_chain.h"

#include <cstring>
#include <new>
#include <set>
#include <string>
#include <utility>

#include "archive/archive_recipe_memory.h"
#include "platform/task.h"
#include "update/prepare/prepare_update.h"
#include "update/prepare/prepare_update_http.h"

namespace plumtessel::prepare_update {

// ---------------------------------------------------------------------------
// ArchiveBuffer

ArchiveBuffer::ArchiveBuffer(ArchiveBuffer&& o) noexcept
    : allocator_(std::exchange(o.allocator_, nullptr)),
      data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)) {}

// Moves ownership of the block: whatever this buffer held is freed first, and the source is left
// null with size zero, so its own reset has nothing to free.
ArchiveBuffer& ArchiveBuffer::operator=(ArchiveBuffer&& o) noexcept {
  // Without this check a self-move would free the block in reset and leave the buffer empty.
  if (this != &o) {
    reset();
    allocator_ = std::exchange(o.allocator_, nullptr);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

// The buffer remembers its allocator and exact size, because reset must hand both back to
// deallocate, together with the alignment of 1 used here.
Result<ArchiveBuffer> ArchiveBuffer::allocate(std::pmr::memory_resource* allocator, std::uint64_t size) {
  ArchiveBuffer b;
  // An empty buffer keeps a null pointer and no allocator, which reset recognises as nothing to
  // free.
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
  if (data_ != nullptr) allocator_->deallocate(data_, size_, 1);
  allocator_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

// Produces the archive bytes from a recipe and the unpacked tree it describes. The caller owns the
// returned buffer, which no longer needs the tree.
Result<ArchiveBuffer> rebuildArchive(std::pmr::memory_resource* allocator, platform::Io& io,
                                     const ArchiveRecipe& recipe, std::string_view tree_path) {
  // The size comes from the recipe and decides the allocation, so it is bounded before any memory
  // is requested.
  if (recipe.archive_size > kMaxTarBytes) return fail(Error::UpdateArchiveTooLarge);
  ArchiveBuffer buffer = PT_TRY(ArchiveBuffer::allocate(allocator, recipe.archive_size));
  const platform::Dir tree = PT_TRY(io.openDir(platform::Dir::cwd(), tree_path, false));
  PT_TRY(archive_recipe::reconstructInto(allocator, io, recipe, tree, std::span<char>(buffer.data(), buffer.size())));
  return buffer;
}

// ---------------------------------------------------------------------------
// Names

std::string partialFileName(std::string_view transaction_id, std::size_t step) {
  std::string name = ".patch-";
  name += transaction_id;
  name += '-';
  name += std::to_string(step);
  name += ".partial";
  return name;
}

// Patches are named after the build they start from, not the one they lead to, so the chain learns
// its next build by applying the patch.
std::string patchFileName(std::string_view channel, std::string_view platform, std::string_view arch,
                          std::string_view from_hash) {
  std::string name;
  // The extra 9 characters are the three dashes and the six of ".patch".
  name.reserve(channel.size() + platform.size() + arch.size() + from_hash.size() + 9);
  name.append(channel).append("-").append(platform).append("-").append(arch).append("-").append(from_hash);
  name += ".patch";
  return name;
}

// ---------------------------------------------------------------------------
// PartialFile

PartialFile::PartialFile(platform::Io& io, const platform::Dir& dir, std::string name, platform::File file) noexcept
    : io_(&io), dir_(&dir), name_(std::move(name)), file_(std::move(file)), live_(true) {}

// Ownership of the name on disk travels with live_. The moved-from object is no longer live, so
// its remove does nothing.
PartialFile::PartialFile(PartialFile&& o) noexcept
    : io_(o.io_),
      dir_(o.dir_),
      name_(std::move(o.name_)),
      file_(std::move(o.file_)),
      live_(std::exchange(o.live_, false)) {}

// Holds pointers to io and dir, not copies, so both must outlive the returned object.
Result<PartialFile> PartialFile::create(platform::Io& io, const platform::Dir& dir, std::string name) {
  platform::OpenOptions options;
  options.access = platform::Access::ReadWrite;
  options.create = true;
  // An existing file of that name makes the creation fail, so what remove later unlinks is a name
  // this object created.
  options.exclusive = true;
  options.truncate = true;
  options.mode = 0600;
  platform::File file = PT_TRY(io.openFile(dir, name, options));
  return PartialFile(io, dir, std::move(name), std::move(file));
}

void PartialFile::remove() noexcept {
  if (!live_) return;
  // Cleared before the work, so a second call returns early and the unlink is tried once.
  live_ = false;
  file_.reset();
  // Lets the unlink go ahead even when the run has been cancelled.
  const platform::CancelShield cleanup;
  (void)io_->unlinkAt(*dir_, name_);
}

// ---------------------------------------------------------------------------
// OpenedPatch

Result<std::unique_ptr<OpenedPatch>> OpenedPatch::open(platform::Io& io, const platform::File& patch,
                                                       std::string_view old_archive) {
  // The reader is opened on the header and source stored inside this object, so it is built on the
  // heap, where handing over the pointer leaves their addresses unchanged.
  auto opened = std::make_unique<OpenedPatch>(old_archive);
  opened->header_ = PT_TRY(stream_patch::checkHeader(io, patch));
  opened->reader_ = PT_TRY(stream_patch::PatchReader::open(io, patch, opened->header_, opened->source_));
  return opened;
}

Result<archive_recipe::Owned> OpenedPatch::extractInto(std::pmr::memory_resource* allocator, platform::Io& io,
                                                       const platform::Dir& stage) {
  // The target closes the top-level directory it opened when it goes away.
  archive_recipe::ExtractionTarget target{io, stage};
  auto recipe = archive_recipe::indexStream(allocator, *reader_, header_.new_size, &target);
  // The indexer reads ahead of what it has judged, so the reader may have
  // failed beyond the indexer's own failure: its cause counts only when the
  // indexer failed because the reader did.
  if (!recipe) {
    if (recipe.error() != Error::ReadFailed) return fail(recipe.error());
    return fail(reader_->keptError().value_or(Error::ReadFailed));
  }
  // A patch is accepted when its reader has reached its end too, not merely when the indexer has
  // obtained a complete archive.
  if (!reader_->finished()) return fail(Error::IncompleteUpdatePatch);
  return recipe;
}

// ---------------------------------------------------------------------------
// The chain

namespace {

// The installed build's recipe: stored as "<base hash>.recipe.json", or, only
// when there is none, indexed from a base archive "<base hash>.tar" placed
// beside it (without extracting anything).
Result<archive_recipe::Owned> baseRecipe(const Engine& e) {
  {
    // A stored recipe that exists but cannot be read or parsed is an error; it does not fall back
    // to the base archive.
    auto bytes = readFile(*e.io, *e.self_extraction_dir, archive_recipe::recipeFileName(e.base_hash), kMaxRecipeBytes);
    if (bytes) return archive_recipe::parse(e.allocator, *bytes);
    if (bytes.error() != Error::FileNotFound) return fail(bytes.error());
  }
  const std::string tar_name = std::string(e.base_hash) + ".tar";
  const platform::File tar = PT_TRY(archive_recipe::openRegularFile(*e.io, *e.self_extraction_dir, tar_name));
  const platform::Stat st = PT_TRY(e.io->stat(tar));
  if (st.kind != platform::FileKind::Regular) return fail(Error::NotRegularFile);
  platform::FileSource source(*e.io, tar);
  return archive_recipe::indexStream(e.allocator, source, st.size, nullptr);
}

// Once the installed bundle has been proven to rebuild into the base
// archive, its recipe is what is kept: stored (again), and a base archive
// beside it removed. Both stay whatever happens to the rest of the chain.
Result<void> keepBaseAsRecipe(const Engine& e, const ArchiveRecipe& recipe) {
  // The recipe is written before the archive is unlinked, so a failure in between still leaves a
  // source for baseRecipe.
  PT_TRY(atomicJson(*e.io, *e.self_extraction_dir, archive_recipe::recipeFileName(e.base_hash), recipe));
  const std::string tar_name = std::string(e.base_hash) + ".tar";
  auto st = e.io->statAt(*e.self_extraction_dir, tar_name, false);
  if (!st) return st.error() == Error::FileNotFound ? Result<void>{} : fail(st.error());
  if (st->kind != platform::FileKind::Regular) return fail(Error::InvalidUpdatePath);
  // An archive that vanished after the stat above counts as removed.
  if (auto gone = e.io->unlinkAt(*e.self_extraction_dir, tar_name); !gone && gone.error() != Error::FileNotFound)
    return fail(gone.error());
  return {};
}

// Each pass rebuilds the current build's archive, applies the patch named after its hash and reads
// the identity of the result. That result becomes the current build unless it is the target.
Result<archive_recipe::Owned> chain(Engine& e) {
  archive_recipe::Owned current = PT_TRY(baseRecipe(e));
  std::string current_hash(e.base_hash);
  std::string current_tree(e.app_bundle_path);
  std::set<std::string, std::less<>> visited;

  prepare_update_http::Options options;
  options.max_bytes = prepare_update_http::kMaxDownloadBytes;
  options.timeout_ms = prepare_update_http::kDownloadTimeoutMs;
  if (e.installation_id) options.installation_id = std::string(*e.installation_id);
  const std::string_view download_base = e.download_base_url.value_or(e.base_url);

  for (std::size_t step = 0;;) {
    PT_TRY(platform::checkCanceled());
    // Patches leading A to B and back to A stop here on the third pass, before another download.
    if (!visited.insert(current_hash).second) return fail(Error::UpdatePatchCycle);

    // Must come before the stage is deleted below: from the second hop on, current_tree lies
    // inside that stage.
    const ArchiveBuffer old = PT_TRY(rebuildArchive(e.allocator, *e.io, current.recipe(), current_tree));
    if (step == 0) PT_TRY(keepBaseAsRecipe(e, current.recipe()));
    if (e.staged) {
      // The previous hop's bundle: its archive is in memory now.
      const platform::Stat st = PT_TRY(e.io->statAt(*e.app_parent_dir, e.stage_name, false));
      if (st.kind != platform::FileKind::Directory) return fail(Error::InvalidUpdateStage);
      PT_TRY(e.io->deleteTree(*e.app_parent_dir, e.stage_name));
      e.staged = false;
    }

    // Declared after the old archive and before the patch, so on leaving the pass the patch reader
    // goes first, then the file and the bytes it was opened on.
    const PartialFile partial =
        PT_TRY(PartialFile::create(*e.io, *e.self_extraction_dir, partialFileName(e.transaction_id, step)));
    const std::string url =
        artifactUrl(download_base, patchFileName(e.channel, e.platform, e.arch, current_hash), e.transaction_id);
    PT_TRY(prepare_update_http::download(*e.io, url, partial.file(), options));

    const auto patch = PT_TRY(OpenedPatch::open(*e.io, partial.file(), old.bytes()));
    // Checked from the header, before a stage is created or anything extracted.
    if (patch->header().new_size > kMaxTarBytes) return fail(Error::UpdateArchiveTooLarge);
    PT_TRY(e.io->makeDir(*e.app_parent_dir, e.stage_name, kStageMode));
    // Set as soon as the directory exists, so clearStage also covers a half-extracted stage. If
    // makeDir fails it stays false and clearStage leaves that name alone.
    e.staged = true;
    // The lambda's scope closes the stage's directory handle before the stage is examined or
    // deleted by a later hop.
    archive_recipe::Owned next = PT_TRY([&]() -> Result<archive_recipe::Owned> {
      const platform::Dir stage = PT_TRY(e.io->openDir(*e.app_parent_dir, e.stage_name, false));
      return patch->extractInto(e.allocator, *e.io, stage);
    }());

    // Tree verification is skipped here: the recipe was indexed from the same stream that filled
    // the stage.
    const BundleIdentity identity = PT_TRY(e.stageIdentityAt(next.recipe(), e.stage_name, false));
    // The hash alone ends the chain; checkTarget then also requires the expected version and,
    // where given, the archive's size and digest.
    if (identity.hash == e.hash) {
      PT_TRY(e.checkTarget(identity, next.recipe()));
      return next;
    }
    current_hash = identity.hash;
    // stageIdentityAt has just proven that the recipe's root is the stage's sole entry.
    current_tree = std::string(e.stage_path) + "/" + std::string(next.recipe().root);
    current = std::move(next);
    // Counts finished hops: with a limit of 3, a third patch that does not reach the target fails
    // here, and no fourth is fetched.
    if (++step == kMaxPatchHops) return fail(Error::UpdatePatchChainTooLong);
  }
}

}  // namespace

Result<archive_recipe::Owned> Engine::patchChain() {
  // Whatever cannot be allocated on the way, the full download may still
  // manage: it never holds an archive in memory.
  try {
    return chain(*this);
  } catch (const std::bad_alloc&) {
    // The stage may still be marked as staged at this point, as after other failures in the chain;
    // clearStage acts on that flag.
    return fail(Error::OutOfMemory);
  }
}

}  // namespace plumtessel::prepare_update
