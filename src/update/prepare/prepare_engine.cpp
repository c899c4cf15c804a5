// The preparation engine and its store in `<install root>/self-extraction`:
// proving a stage or prepared bundle, deleting this run's stage, the record of
// a published bundle, atomic publication of recipes and records, and pruning
// of base archives.

#include <new>
#include <vector>

#include "platform/task.h"
#include "update/prepare/prepare_update.h"

namespace plumtessel::prepare_update {

namespace {

// The listing's kind, or the entry's own when the file system does not say.
Result<platform::FileKind> kindOf(platform::Io& io, const platform::Dir& dir, const platform::DirEntry& entry) {
  if (entry.kind != platform::FileKind::Unknown) return entry.kind;
  return PT_TRY(io.statAt(dir, entry.name, false)).kind;
}

// A missing entry and a regular file may be replaced; anything else stays.
Result<void> replaceableTarget(platform::Io& io, const platform::Dir& dir, std::string_view name) {
  auto st = io.statAt(dir, name, false);
  if (!st) {
    if (st.error() == Error::FileNotFound) return {};
    return fail(st.error());
  }
  if (st->kind != platform::FileKind::Regular) return fail(Error::InvalidUpdatePath);
  return {};
}

constexpr std::uint32_t kStoreFileMode = 0600;

}  // namespace

Result<void> atomicJson(platform::Io& io, const platform::Dir& dir, std::string_view name,
                        const PreparedUpdateRecord& record) {
  PT_TRY(replaceableTarget(io, dir, name));
  return io.atomicWriteFile(dir, name, renderPreparedRecord(record), kStoreFileMode);
}

Result<void> atomicJson(platform::Io& io, const platform::Dir& dir, std::string_view name,
                        const ArchiveRecipe& recipe) {
  PT_TRY(replaceableTarget(io, dir, name));
  // Sized first, so an oversized recipe never reaches the disk.
  PT_TRY(archive_recipe::checkSerializedSize(recipe));
  return io.atomicWriteFile(dir, name, archive_recipe::toJson(recipe), kStoreFileMode);
}

Engine::Engine(std::pmr::memory_resource* resource, platform::Io& runtime, const PrepareRequest& request,
               const StageNames& names, const platform::Dir& self_extraction, const platform::Dir& app_parent) noexcept
    : allocator(resource),
      io(&runtime),
      transaction_id(request.transaction_id),
      identifier(request.identifier),
      channel(request.channel),
      platform(request.platform),
      arch(request.arch),
      version(request.version),
      hash(request.hash),
      base_hash(request.base_hash),
      base_url(request.base_url),
      download_base_url(request.download_base_url),
      installation_id(request.installation_id),
      artifact_file(request.artifact_file),
      channel_root(request.channel_root),
      app_bundle_path(request.app_bundle_path),
      tar_sha256(request.tar_sha256),
      tar_size(request.tar_size),
      stage_name(names.stage_name),
      stage_path(names.stage_path),
      prepared_name(names.prepared_name),
      prepared_path(names.prepared_path),
      self_extraction_dir(&self_extraction),
      app_parent_dir(&app_parent),
      staged(false) {}

Result<BundleIdentity> Engine::stageIdentityAt(const ArchiveRecipe& recipe, std::string_view name, bool verify) const {
  const platform::Dir stage = PT_TRY(io->openDir(*app_parent_dir, name, false));
  const std::vector<platform::DirEntry> entries = PT_TRY(io->readDir(stage));
  if (entries.size() != 1 || entries.front().name != recipe.root) return fail(Error::InvalidUpdateStage);
  if (PT_TRY(kindOf(*io, stage, entries.front())) != platform::FileKind::Directory)
    return fail(Error::InvalidUpdateStage);

  const platform::Dir bundle = PT_TRY(io->openDir(stage, recipe.root, false));
  if (verify) PT_TRY(archive_recipe::verifyTree(allocator, *io, recipe, bundle));
  BundleIdentity identity = PT_TRY(readIdentity(*io, bundle));
  if (identity.identifier != identifier || identity.channel != channel || !validBuildHash(identity.hash) ||
      !validVersion(identity.version))
    return fail(Error::InvalidUpdateIdentity);
  PT_TRY(archive_recipe::openRegularFile(*io, bundle, kLauncherPath));
  return identity;
}

void Engine::clearStage() noexcept {
  if (!staged) return;
  // Also when the run was cancelled: the stage is this run's own.
  const platform::CancelShield cleanup;
  try {
    auto st = io->statAt(*app_parent_dir, stage_name, false);
    // Something that is not our directory is never deleted in its place.
    if (!st || st->kind != platform::FileKind::Directory) return;
    if (io->deleteTree(*app_parent_dir, stage_name)) staged = false;
  } catch (const std::bad_alloc&) {
    // Nothing was deleted that is not gone; the next run removes the rest.
  }
}

Result<PreparedUpdateRecord> Engine::prepared() const {
  const std::string recipe_name = archive_recipe::recipeFileName(hash);
  const platform::File file = PT_TRY(archive_recipe::openRegularFile(*io, *self_extraction_dir, recipe_name));
  const platform::Stat st = PT_TRY(io->stat(file));
  if (st.size > kMaxRecipeBytes) return fail(Error::RecipeTooLarge);
  std::string digest = PT_TRY(archive_recipe::hashFile(*io, file, st.size));

  PreparedUpdateRecord r;
  r.schema_version = kPreparedRecordSchema;
  r.identifier = identifier;
  r.channel = channel;
  r.platform = platform;
  r.arch = arch;
  r.version = version;
  r.hash = hash;
  r.staging_path = prepared_path;
  r.recipe_path = std::string(channel_root) + "/" + std::string(kSelfExtractionName) + "/" + recipe_name;
  r.recipe_sha256 = std::move(digest);
  r.artifact_file = artifact_file;
  return r;
}

Result<void> Engine::pruneObsoleteArchives() const {
  const std::vector<platform::DirEntry> entries = PT_TRY(io->readDir(*self_extraction_dir));
  for (const platform::DirEntry& entry : entries) {
    const std::string_view name = entry.name;
    if (!name.ends_with(".tar")) continue;
    const std::string_view archive_hash = name.substr(0, name.size() - 4);
    if (!validBuildHash(archive_hash) || archive_hash == base_hash) continue;
    if (PT_TRY(kindOf(*io, *self_extraction_dir, entry)) != platform::FileKind::Regular) continue;
    PT_TRY(io->unlinkAt(*self_extraction_dir, name));
  }
  return {};
}

Result<void> Engine::checkTarget(const BundleIdentity& identity, const ArchiveRecipe& recipe) const {
  if (identity.hash != hash || identity.version != version) return fail(Error::InvalidUpdateIdentity);
  if (tar_size && recipe.archive_size != *tar_size) return fail(Error::ArchiveSizeMismatch);
  if (tar_sha256 && recipe.archive_sha256 != *tar_sha256) return fail(Error::ArchiveHashMismatch);
  return {};
}

}  // namespace plumtessel::prepare_update
