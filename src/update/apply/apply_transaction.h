#pragma once
// The apply transaction: turns a validated plan into an installed update
// (new tree taken or built and verified, the application's exit awaited,
// the bundle swapped through <app>.previous with rollback, the uninstall
// integration re-installed, the update launched).

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/io.h"
#include "platform/process.h"
#include "update/apply/apply_plan.h"
#include "update/apply/apply_recovery.h"
#include "update/apply/apply_result.h"

namespace plumtessel::main {

// Called once per run after the plan and the helper have been proven.
// Advances `phase` as it goes and sets `parent_exited` once it has seen
// plan.parent_pid gone; both keep their values when it fails. Returns the
// backup path <app_bundle_path>.previous, which the caller removes after
// success. After a failure past the swap the previous bundle is back in
// place (unless the error is `UpdateRollbackFailed`).
//
// The new tree is removed on every failure from the phase extracting on (a
// payload that failed once is not offered again). The renames of the swap
// never replace anything, and the swap is made durable before this
// returns, since the caller deletes the backup next.
//
// The install root's lock is taken right before the swap, after the wait
// for the application; held by another run, the transaction fails there
// with `InstallationInProgress`, having moved nothing, and keeps a prepared
// bundle. Once taken, the lock's handle is left in `*root_lock` for the
// caller to hold through its cleanup (without one, it goes when this
// returns).
Result<std::string> performApplyUpdateTransaction(const ApplyUpdatePlan& plan,
                                                  const ValidatedApplyUpdateContext& context, ApplyUpdatePhase& phase,
                                                  bool& parent_exited,
                                                  const ParentProcessProbe& probe = platform::probeProcess,
                                                  platform::Dir* root_lock = nullptr);

// Re-installs the uninstall manager and manifest at the plan's install root
// for the bundle at `bundle_path`, recorded under `name`. The caller holds
// the install root's lock.
Result<void> applyUpdatePlatformIntegration(std::string_view bundle_path, std::string_view name,
                                            const ApplyUpdatePlan& plan,
                                            std::optional<std::string_view> install_root_name);

// Deletes the directory tree at `path` if a directory stands there (never
// through a link); every failure is ignored.
void removePlainApplyUpdateDirectoryIfPresent(std::string_view path);

}  // namespace plumtessel::main
