// The preparation run after the request has passed: the lock, the stage
// housekeeping, the decisions on an earlier result, reuse, the delta step
// with its fallback to the full artifact, verification and publication.
//
// Order of publication: recipe, then the stage renamed to the prepared name
// (never replacing anything), then the record. A reader that finds the record
// can rely on the bundle and the recipe; a run stopped anywhere before leaves
// either an interrupted stage (removed by the next run) or a prepared bundle
// without a record (verified again and published by the next run).

#include <new>
#include <string>
#include <vector>

#include "install/install_root.h"
#include "install/install_rules.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/path.h"
#include "update/prepare/prepare_update.h"
#include "update/prepare/update_leftovers.h"

namespace plumtessel::prepare_update {

namespace {

constexpr std::uint32_t kPrivateMode = 0700;

bool isInterruptedStage(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) && validTransactionId(name.substr(prefix.size()));
}

// Stages of earlier runs that never finished. Nothing is deleted until the
// whole listing has been judged, so one entry that is not a directory leaves
// every stage where it is.
Result<void> removeInterruptedStages(platform::Io& io, const platform::Dir& app_parent, std::string_view bundle_name) {
  const std::string prefix = std::string(bundle_name) + ".prepare-";
  std::vector<std::string> stages;
  for (platform::DirEntry& entry : PT_TRY(io.readDir(app_parent))) {
    if (!isInterruptedStage(entry.name, prefix)) continue;
    if (PT_TRY(io.statAt(app_parent, entry.name, false)).kind != platform::FileKind::Directory)
      return fail(Error::InvalidInterruptedUpdateStage);
    stages.push_back(std::move(entry.name));
  }
  for (const std::string& name : stages) {
    if (PT_TRY(io.statAt(app_parent, name, false)).kind != platform::FileKind::Directory)
      return fail(Error::InvalidInterruptedUpdateStage);
    PT_TRY(io.deleteTree(app_parent, name));
  }
  return {};
}

// After a publication: pruning, then what killed runs left behind.
void pruneAndReport(const Engine& engine) {
  if (auto pruned = engine.pruneObsoleteArchives(); !pruned)
    platform::log::linef("Could not remove obsolete update archives: {}", errorName(pruned.error()));
  removeLeftoversBesideBundle(*engine.io, *engine.app_parent_dir, platform::baseName(engine.app_bundle_path),
                              *engine.self_extraction_dir, engine.hash);
  removeStoreLeftovers(*engine.io, *engine.self_extraction_dir);
}

// Only `schema_version` of a record, every other key skipped.
Result<std::uint32_t> recordSchemaVersion(std::string_view bytes) {
  std::uint32_t schema = 0;
  const json::Field fields[] = {{"schema_version", true, [&schema](json::Reader& r) -> Result<void> {
                                   schema = PT_TRY(r.readUnsigned<std::uint32_t>());
                                   return {};
                                 }}};
  json::Reader reader(bytes);
  PT_TRY(json::readRecord(reader, fields, json::UnknownKeys::Skip));
  PT_TRY(reader.end());
  return schema;
}

// An earlier record of another build: left alone when it is unreadable or
// current, removed with its bundle and recipe once proven to be this
// installation's own stale result; anything else stops the run with
// everything in place.
Result<void> removeStaleResult(Engine& e, std::string_view app_parent_path, std::string_view bundle_name) {
  auto bytes = readFile(*e.io, *e.self_extraction_dir, kPreparedRecordName, kMaxPreparedRecordBytes);
  if (!bytes) return bytes.error() == Error::FileNotFound ? Result<void>{} : fail(bytes.error());
  auto parsed = parsePreparedRecord(*bytes);
  if (!parsed) return {};
  const PreparedUpdateRecord& record = *parsed;
  if (record.schema_version != kPreparedRecordSchema || !validBuildHash(record.hash)) return {};
  if (record.hash == e.base_hash || record.hash == e.hash) return {};

  const auto refuse = [] { return fail(Error::InvalidPreparedUpdate); };
  if (record.identifier != e.identifier || record.channel != e.channel || record.platform != e.platform ||
      record.arch != e.arch)
    return refuse();
  const std::string stale_name = std::string(bundle_name) + ".prepared-" + record.hash;
  if (record.staging_path != platform::joinPath(app_parent_path, stale_name)) return refuse();
  const std::string recipe_name = archive_recipe::recipeFileName(record.hash);
  if (record.recipe_path != std::string(e.channel_root) + "/" + std::string(kSelfExtractionName) + "/" + recipe_name)
    return refuse();

  const std::string recipe_bytes = PT_TRY(readFile(*e.io, *e.self_extraction_dir, recipe_name, kMaxRecipeBytes));
  if (!validSha256Text(record.recipe_sha256)) return refuse();
  if (record.recipe_sha256 != sha256(recipe_bytes)) return fail(Error::PreparedRecipeHashMismatch);
  const archive_recipe::Owned recipe = PT_TRY(archive_recipe::parse(e.allocator, recipe_bytes));
  const BundleIdentity identity = PT_TRY(e.stageIdentityAt(recipe.recipe(), stale_name, true));
  if (identity.hash != record.hash || identity.version != record.version) return refuse();

  // The record goes first, the tree last: a run stopped on the way leaves
  // no record that names a partial bundle (which would stop every later
  // run), only an orphaned tree, which the next run that succeeds removes.
  PT_TRY(e.io->unlinkAt(*e.self_extraction_dir, kPreparedRecordName));
  PT_TRY(e.io->unlinkAt(*e.self_extraction_dir, recipe_name));
  PT_TRY(e.io->deleteTree(*e.app_parent_dir, stale_name));
  return {};
}

// A prepared bundle of the requested build that is already there: verified
// again and published anew, without any download. Returns false when there is
// none. Nothing is deleted here, whatever fails.
Result<bool> reusePrepared(Engine& e) {
  auto st = e.io->statAt(*e.app_parent_dir, e.prepared_name, false);
  if (!st) return st.error() == Error::FileNotFound ? Result<bool>{false} : fail(st.error());
  if (st->kind != platform::FileKind::Directory) return fail(Error::InvalidOrphanedUpdateStage);

  const std::string recipe_bytes =
      PT_TRY(readFile(*e.io, *e.self_extraction_dir, archive_recipe::recipeFileName(e.hash), kMaxRecipeBytes));
  auto record_bytes = readFile(*e.io, *e.self_extraction_dir, kPreparedRecordName, kMaxPreparedRecordBytes);
  if (!record_bytes && record_bytes.error() != Error::FileNotFound) return fail(record_bytes.error());
  if (record_bytes && PT_TRY(recordSchemaVersion(*record_bytes)) == kPreparedRecordSchema) {
    const PreparedUpdateRecord record = PT_TRY(parsePreparedRecord(*record_bytes));
    if (record.hash == e.hash) {
      if (!validSha256Text(record.recipe_sha256)) return fail(Error::InvalidPreparedUpdate);
      if (record.recipe_sha256 != sha256(recipe_bytes)) return fail(Error::PreparedRecipeHashMismatch);
    }
  }

  const archive_recipe::Owned recipe = PT_TRY(archive_recipe::parse(e.allocator, recipe_bytes));
  const BundleIdentity identity = PT_TRY(e.stageIdentityAt(recipe.recipe(), e.prepared_name, true));
  PT_TRY(e.checkTarget(identity, recipe.recipe()));
  const PreparedUpdateRecord record = PT_TRY(e.prepared());
  PT_TRY(atomicJson(*e.io, *e.self_extraction_dir, kPreparedRecordName, record));
  pruneAndReport(e);
  return true;
}

// The staged bundle verified in full and published.
Result<void> publish(Engine& e, const archive_recipe::Owned& built) {
  const ArchiveRecipe& recipe = built.recipe();
  const BundleIdentity identity = PT_TRY(e.stageIdentityAt(recipe, e.stage_name, true));
  PT_TRY(e.checkTarget(identity, recipe));
  PT_TRY(atomicJson(*e.io, *e.self_extraction_dir, archive_recipe::recipeFileName(e.hash), recipe));
  PT_TRY(e.io->renameNoReplace(*e.app_parent_dir, e.stage_name, *e.app_parent_dir, e.prepared_name));
  e.staged = false;

  const Result<void> recorded = [&]() -> Result<void> {
    const PreparedUpdateRecord record = PT_TRY(e.prepared());
    return atomicJson(*e.io, *e.self_extraction_dir, kPreparedRecordName, record);
  }();
  if (!recorded) {
    // A bundle without its record must not be mistaken for a result; its
    // recipe stays, which the next run replaces.
    (void)e.io->deleteTree(*e.app_parent_dir, e.prepared_name);
    return fail(recorded.error());
  }
  pruneAndReport(e);
  return {};
}

// Handles of the preparation phase, closed in reverse order of declaration:
// app parent, self-extraction, lock, install root.
struct RunHandles {
  platform::Dir install_root;
  platform::File lock;
  platform::Dir self_extraction;
  platform::Dir app_parent;
};

// This run's stage and the prepared bundle it is published as, both beside
// the installed bundle.
StageNames stageNames(const PrepareRequest& q, std::string_view app_parent_path, std::string_view bundle_name) {
  StageNames n;
  n.stage_name = std::string(bundle_name) + ".prepare-" + q.transaction_id;
  n.stage_path = platform::joinPath(app_parent_path, n.stage_name);
  n.prepared_name = std::string(bundle_name) + ".prepared-" + q.hash;
  n.prepared_path = platform::joinPath(app_parent_path, n.prepared_name);
  return n;
}

// Every return after the engine is built deletes this run's unpublished
// stage.
struct StageGuard {
  Engine& engine;
  ~StageGuard() { engine.clearStage(); }
};

Result<void> prepare(std::pmr::memory_resource* allocator, platform::Io& io, const PrepareRequest& q) {
  RunHandles h;
  h.install_root = PT_TRY(io.openDir(platform::Dir::cwd(), q.channel_root, false));
  // Held to the end of the run; update application takes it too.
  h.lock = PT_TRY(main::takePreparationLock(io, h.install_root));
  if (auto made = io.makeDir(h.install_root, kSelfExtractionName, kPrivateMode);
      !made && made.error() != Error::PathAlreadyExists)
    return fail(made.error());
  h.self_extraction = PT_TRY(io.openDir(h.install_root, kSelfExtractionName, false));
  const std::optional<std::string_view> app_parent_path = platform::parentPath(q.app_bundle_path);
  if (!app_parent_path) return fail(Error::InvalidUpdatePath);
  h.app_parent = PT_TRY(io.openDir(platform::Dir::cwd(), *app_parent_path, false));

  const std::string_view bundle_name = platform::baseName(q.app_bundle_path);
  PT_TRY(removeInterruptedStages(io, h.app_parent, bundle_name));
  const StageNames names = stageNames(q, *app_parent_path, bundle_name);
  if (auto st = io.statAt(h.app_parent, names.stage_name, false); st) {
    return fail(Error::UpdateStageAlreadyExists);
  } else if (st.error() != Error::FileNotFound) {
    return fail(st.error());
  }

  Engine e(allocator, io, q, names, h.self_extraction, h.app_parent);
  const StageGuard guard{e};

  PT_TRY(removeStaleResult(e, *app_parent_path, bundle_name));
  if (PT_TRY(reusePrepared(e))) return {};

  Result<archive_recipe::Owned> built = e.patchChain();
  if (!built) {
    if (built.error() == Error::Canceled) return fail(Error::Canceled);
    platform::log::linef("Delta preparation unavailable ({}); streaming the full update.", errorName(built.error()));
    built = e.fullDownload();
    if (!built) return fail(built.error());
  }
  return publish(e, *built);
}

}  // namespace

Result<void> run(std::pmr::memory_resource* allocator, platform::Io& io, const platform::EnvMap& env,
                 std::string_view request_path) {
  try {
    const ValidatedRequest validated = PT_TRY(validateRequest(io, env, request_path));
    return prepare(allocator, io, validated.request);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace plumtessel::prepare_update
