#include "update/apply/apply_manager.h"

#include "install/install_root.h"
#include "install/install_rules.h"
#include "platform/globals.h"
#include "platform/log.h"
#include "platform/path.h"
#include "update/apply/apply_identity.h"
#include "update/apply/apply_paths.h"
#include "update/apply/apply_transaction.h"

namespace plumtessel::main {

namespace {

constexpr std::string_view kHelperPrefix = "plumtessel-update-";

platform::Io& io() { return *g_io; }

Result<void> deletePlan(std::string_view plan_path) { return io().unlinkAt(platform::Dir::cwd(), plan_path); }

Result<platform::File> takeApplyUpdatePreparationLock(const ApplyUpdatePlan& plan) {
  const platform::Dir root = PT_TRY(io().openDir(platform::Dir::cwd(), plan.channel_root, false));
  return takePreparationLock(io(), root);
}

// What a refused run leaves of its own: a run refused because another one
// holds the preparation lock may be the second helper of this very plan,
// and the plan and the helper are the other run's too.
enum class RefusedRun : std::uint8_t { RemoveOwnFiles, KeepPlanAndHelper };

// A run refused before it holds the preparation lock may be a second
// helper of this plan, started after the first has put the update in place
// (its prepared bundle is gone, so the plan no longer validates) or while
// the first still works: the outcome the first publishes is the
// transaction's, and a refusal never writes over it. The run that acts
// replaces whatever a refused one wrote before it.
Result<void> validationRoad(std::string_view plan_path, const ApplyUpdatePlan& plan,
                            const ApplyUpdateValidationFlags& flags, Error e, const ApplyUpdateHooks& hooks,
                            RefusedRun own_files = RefusedRun::RemoveOwnFiles) {
  // Only the helper made for this transaction may act on what the plan
  // names; anything else leaves every file as it was.
  auto helper = validateApplyUpdateHelper(plan.transaction_id);
  if (!helper) return fail(e);
  const bool remove_own = own_files == RefusedRun::RemoveOwnFiles;
  if (remove_own) cleanupApplyUpdateHelper(*helper);

  if (flags.result_proven) {
    if (auto published = publishApplyUpdateResultIfAbsent(plan, false, ApplyUpdatePhase::Validating, errorName(e));
        !published) {
      platform::log::linef("ERROR: Could not publish update validation failure result: error.{}",
                           errorName(published.error()));
    }
  }
  if (flags.plan_proven && remove_own) {
    if (auto deleted = deletePlan(plan_path); !deleted) {
      platform::log::linef("Warning: Could not remove rejected update plan: error.{}", errorName(deleted.error()));
    }
  }
  if (auto target = checkApplyUpdateRelaunchTarget(plan); target) {
    recoverApplyUpdateFailure(plan, ApplyUpdatePhase::Validating, false, e, hooks.probe);
  } else {
    platform::log::linef("Warning: Refusing to relaunch an unvalidated update target: error.{}",
                         errorName(target.error()));
  }
  return fail(e);
}

Result<void> helperRoad(std::string_view plan_path, const ApplyUpdatePlan& plan, Error h,
                        const ApplyUpdateHooks& hooks) {
  (void)publishApplyUpdateResultIfAbsent(plan, false, ApplyUpdatePhase::Validating, errorName(h));
  (void)cleanupInvalidApplyUpdatePayloadState(plan, ApplyUpdatePhase::Validating);
  recoverApplyUpdateFailure(plan, ApplyUpdatePhase::Validating, false, h, hooks.probe);
  // The helper stays: it is not proven to be the copy made for this run.
  (void)deletePlan(plan_path);
  return fail(h);
}

// The result is published before recovery begins, so the outcome is on disk by then. A step that
// fails is logged and the rest still run; the helper and the plan go last.
Result<void> failureRoad(std::string_view plan_path, const ApplyUpdatePlan& plan, std::string_view helper,
                         ApplyUpdatePhase phase, bool parent_exited, Error e, const ApplyUpdateHooks& hooks) {
  if (auto published = publishApplyUpdateResult(plan, false, phase, errorName(e)); !published) {
    platform::log::linef("ERROR: Could not publish update failure result: error.{}", errorName(published.error()));
  }
  if (auto invalidated = cleanupInvalidApplyUpdatePayloadState(plan, phase); !invalidated) {
    platform::log::linef("Warning: Could not invalidate failed update payload: error.{}",
                         errorName(invalidated.error()));
  }
  recoverApplyUpdateFailure(plan, phase, parent_exited, e, hooks.probe);
  cleanupApplyUpdateHelper(helper);
  (void)deletePlan(plan_path);
  return fail(e);
}

Result<void> successRoad(std::string_view plan_path, const ApplyUpdatePlan& plan, std::string_view helper,
                         std::string_view backup_path) {
  auto published = publishApplyUpdateResult(plan, true, ApplyUpdatePhase::Complete, kApplyUpdateSuccessMessage);
  if (!published) {
    platform::log::linef("Warning: Will retry update result publication after cleanup: error.{}",
                         errorName(published.error()));
  }
  cleanupStaleCommittedApplyUpdateState(plan);
  removeApplyUpdateBackup(backup_path);
  removeApplyUpdateLeftovers(plan);
  if (!published)
    published = publishApplyUpdateResult(plan, true, ApplyUpdatePhase::Complete, kApplyUpdateSuccessMessage);
  cleanupApplyUpdateHelper(helper);
  (void)deletePlan(plan_path);
  // The update stays applied either way; only the application cannot
  // learn it from the result file.
  return published;
}

}  // namespace

Result<std::string> validateApplyUpdateHelper(std::string_view transaction_id) {
  std::string exe = PT_TRY(io().selfExePath());
  if (!isApplyUpdateTransactionId(transaction_id)) return fail(Error::InvalidUpdatePlan);
  const std::string_view base = platform::afterLastSlash(exe);
  if (base.size() != kHelperPrefix.size() + transaction_id.size() || !base.starts_with(kHelperPrefix) ||
      base.substr(kHelperPrefix.size()) != transaction_id) {
    return fail(Error::InvalidUpdateHelper);
  }
  const auto st = io().statAt(platform::Dir::cwd(), exe, false);
  if (!st || st->kind != platform::FileKind::Regular) return fail(Error::InvalidUpdatePath);
  if (PT_TRY(applyUpdateRealPath(exe)) != exe) return fail(Error::InvalidUpdateHelper);
  return exe;
}

// Failure is only logged, because a leftover helper must not change the outcome of the update.
void cleanupApplyUpdateHelper(std::string_view helper_path) {
  if (auto removed = io().unlinkAt(platform::Dir::cwd(), helper_path); !removed) {
    platform::log::linef("Warning: Could not remove update helper: error.{}", errorName(removed.error()));
  }
}

Result<void> checkApplyUpdateRelaunchTarget(const ApplyUpdatePlan& p) {
  if ((p.schema_version != 1 && p.schema_version != 2) || !isApplyUpdateTransactionId(p.transaction_id) ||
      p.platform != "macos" || p.arch != "x64" || p.parent_pid == 0) {
    return fail(Error::InvalidUpdatePlan);
  }
  const std::string identifier_root = PT_TRY(expectedApplyUpdateChannelRoot(p.identifier, p.channel));
  PT_TRY(requireResolvedApplyUpdatePath(p.channel_root));
  const auto root_parent = platform::beforeLastSlash(p.channel_root);
  if (!root_parent || *root_parent != identifier_root) return fail(Error::InvalidUpdatePath);
  PT_TRY(macosManagedPathsFromInstallRoot(p.channel_root, p.identifier, p.channel));
  PT_TRY(requireResolvedApplyUpdatePath(p.app_bundle_path));
  PT_TRY(requireApplyUpdateDirectory(p.app_bundle_path));
  const CurrentApplyUpdateIdentity identity =
      PT_TRY(currentApplyUpdateIdentity(p.app_bundle_path, p.identifier, p.channel));
  std::optional<std::string_view> display_name;
  if (identity.displayName) display_name = *identity.displayName;
  if (!applyUpdateRootMatchesIdentity(platform::afterLastSlash(p.channel_root), p.channel, identity.name,
                                      display_name)) {
    return fail(Error::InvalidUpdatePath);
  }
  const auto app_dir = platform::beforeLastSlash(p.app_bundle_path);
  if (!app_dir) return fail(Error::InvalidUpdatePath);
  return requirePhysicalApplyUpdateChild(*app_dir, p.app_bundle_path, ApplyUpdateChildKind::Directory);
}

Result<void> runApplyUpdateManager(std::string_view plan_path, const ApplyUpdateHooks& hooks) {
  const LoadedApplyUpdatePlan loaded = PT_TRY(loadApplyUpdatePlan(plan_path));
  const ApplyUpdatePlan& plan = loaded.plan;

  ApplyUpdateValidationFlags flags;
  ApplyUpdatePhase phase = ApplyUpdatePhase::Validating;
  bool parent_exited = false;
  auto context = validateApplyUpdatePlanAndPaths(plan_path, plan, flags);
  if (!context) return validationRoad(plan_path, plan, flags, context.error(), hooks);

  auto helper = validateApplyUpdateHelper(plan.transaction_id);
  if (!helper) return helperRoad(plan_path, plan, helper.error(), hooks);

  // A preparation deletes a prepared update it proves stale, and another
  // helper of this plan moves the same bundle: neither may run beside this
  // one, from before the prepared state is read to the end of the cleanup.
  auto preparation_lock = takeApplyUpdatePreparationLock(plan);
  if (!preparation_lock) {
    const RefusedRun own = preparation_lock.error() == Error::UpdatePreparationBusy ? RefusedRun::KeepPlanAndHelper
                                                                                    : RefusedRun::RemoveOwnFiles;
    return validationRoad(plan_path, plan, flags, preparation_lock.error(), hooks, own);
  }
  // Taken by the transaction right before the swap and held, like the
  // preparation lock, until this run has done its last change.
  platform::Dir root_lock;

  auto backup = hooks.transaction
                    ? hooks.transaction(plan, *context, phase, parent_exited)
                    : performApplyUpdateTransaction(plan, *context, phase, parent_exited, hooks.probe, &root_lock);
  if (!backup) return failureRoad(plan_path, plan, *helper, phase, parent_exited, backup.error(), hooks);
  phase = ApplyUpdatePhase::Complete;
  return successRoad(plan_path, plan, *helper, *backup);
}

}  // namespace plumtessel::main
