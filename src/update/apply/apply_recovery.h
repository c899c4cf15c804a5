#pragma once
// What an apply run leaves tidy after it ends: after a failure, the payload
// that failed is invalidated and the application the user just quit is
// started again when that is safe; after success, the stale update state
// in self-extraction and the backup bundle are removed. None of these fails
// the run: they report on stderr (the payload invalidation returns its
// error for the manager to report).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/error.h"
#include "platform/process.h"
#include "update/apply/apply_plan.h"
#include "update/apply/apply_result.h"

namespace plumtessel::main {

// Probes a process id with signal 0: 0, or the errno of the failure. The
// real one is platform::probeProcess; tests hand in their own, so the wait
// below can be shown without anyone waiting two minutes.
using ParentProcessProbe = std::function<int(pid_t)>;

inline constexpr int kApplyUpdateParentWaitAttempts = 1200;
inline constexpr std::chrono::nanoseconds kApplyUpdateParentWaitInterval = std::chrono::milliseconds(100);

// Waits until `parent_pid` is gone: up to 1,200 probes, 100 ms apart
// (slept through main::g_io). A process that may not be signalled (EPERM)
// is alive. Failures: `InvalidParentProcess` for an id that is negative as
// a signed 32-bit number (never probed: kill would take it for a process
// group), `ParentProcessWaitTimedOut`, `Unexpected` for any other errno.
Result<void> waitForApplyUpdateParentExit(std::uint32_t parent_pid, const ParentProcessProbe& probe);

// After a failure in the phases extracting and validating_payload: removes
// from the payload's directory the payload, its partial and previous
// copies and the downloads derived from it, and the prepared-update records
// that describe this very update. Other phases remove nothing. Removal
// failures are warnings; the errors of finding, opening and listing the
// directory are returned.
Result<void> cleanupInvalidApplyUpdatePayloadState(const ApplyUpdatePlan& plan, ApplyUpdatePhase phase);

// Decides by the error, the phase and whether the application's process
// was seen to exit whether the bundle at app_bundle_path (still, or again,
// the one installed before the run) is started again, waiting for the
// process first where the run did not. Reports on stderr; never fails.
void recoverApplyUpdateFailure(const ApplyUpdatePlan& plan, ApplyUpdatePhase phase, bool parent_exited, Error error,
                               const ParentProcessProbe& probe = platform::probeProcess);

// After success: deletes every earlier archive, recipe, partial download
// and prepared-update record in the payload's directory, keeping the payload
// just applied (the base of the next delta preparation) and every name that
// is no update state. Reports on stderr; never fails.
void cleanupStaleCommittedApplyUpdateState(const ApplyUpdatePlan& plan);

// After success: deletes the backup bundle <app_bundle_path>.previous.
// Reports on stderr; never fails.
void removeApplyUpdateBackup(std::string_view backup_path);

// After success: removes what killed update runs left beside the bundle, in
// self-extraction and in the install root (the plan and helper of this run
// excepted, which the manager deletes last). Runs after the stale state
// cleanup, which leaves no recipe for another build: every other prepared
// bundle goes too. Best effort and silent: what stays is removed by the next
// run.
void removeApplyUpdateLeftovers(const ApplyUpdatePlan& plan);

}  // namespace plumtessel::main
