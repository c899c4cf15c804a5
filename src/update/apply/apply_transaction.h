#pragma once
// The apply transaction: turns a validated plan into an installed update
// (new tree taken or built and verified, the application's exit awaited,
// the bundle swapped through <app>.previous with rollback, the uninstall
// integration re-installed, the update launched).

#include <string>

#include "platform/error.h"
#include "update/apply/apply_plan.h"
#include "update/apply/apply_result.h"

namespace plumtessel::main {

// Called once per run after the plan and the helper have been proven.
// Advances `phase` as it goes and sets `parent_exited` once it has seen
// plan.parent_pid gone; both keep their values when it fails. Returns the
// backup path <app_bundle_path>.previous, which the caller removes after
// success. After a failure past the swap the previous bundle is back in
// place (unless the error is `UpdateRollbackFailed`).
//
// Not built yet: fails with `NotBuiltYet` in the phase it was given, so
// every failure road of the manager already runs.
Result<std::string> performApplyUpdateTransaction(const ApplyUpdatePlan& plan,
                                                  const ValidatedApplyUpdateContext& context, ApplyUpdatePhase& phase,
                                                  bool& parent_exited);

}  // namespace plumtessel::main
