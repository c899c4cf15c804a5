#pragma once
// Update application (`--apply-update <plan> --quiet`): loads and proves the
// plan, proves that the running executable is the helper copy made for this
// transaction, runs the transaction and, on each road, publishes the one
// result the application reads, removes what that road removes and decides
// whether the installed application is started again.

#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/process.h"
#include "update/apply/apply_plan.h"
#include "update/apply/apply_recovery.h"
#include "update/apply/apply_result.h"

namespace plumtessel::main {

using ApplyUpdateTransaction = std::function<Result<std::string>(
    const ApplyUpdatePlan&, const ValidatedApplyUpdateContext&, ApplyUpdatePhase&, bool&)>;

// What a run calls beyond the file system: the real transaction and process
// probe, unless a test hands in its own.
struct ApplyUpdateHooks {
  ApplyUpdateTransaction transaction;  // empty: performApplyUpdateTransaction
  ParentProcessProbe probe = platform::probeProcess;
};

// The whole mode. `plan_path` is the command line's, unchanged. Returns the
// first failure of its road; a failure to publish, delete or relaunch on a
// failure road is a stderr line and never replaces it.
Result<void> runApplyUpdateManager(std::string_view plan_path, const ApplyUpdateHooks& hooks = {});

// The running executable's path, proven to be a regular file named
// "plumtessel-update-<transaction id>" whose real path is that very path.
// A path the kernel reports for a deleted file does not carry that name
// and fails; it is never trimmed back into a name that may now be another
// file. Failures: `InvalidUpdatePlan` (no transaction id),
// `InvalidUpdateHelper`, `InvalidUpdatePath`, and the errors of taking the
// executable's and the real path.
Result<std::string> validateApplyUpdateHelper(std::string_view transaction_id);

// Deletes the helper; any failure, a missing file included, is a warning.
void cleanupApplyUpdateHelper(std::string_view helper_path);

// The reduced validation after a refused plan: whether the application
// path in it may still be started again (identity, install root and
// bundle proven; version, hash, payload, plan and result paths and the
// manifest left out).
Result<void> checkApplyUpdateRelaunchTarget(const ApplyUpdatePlan& plan);

}  // namespace plumtessel::main
