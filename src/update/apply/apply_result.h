#pragma once
// The outcome of an apply run as the application reads it: the phase the
// run reached and the one result file, written atomically at the plan's
// result_path. The application learns the outcome from this file alone.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "update/apply/apply_plan.h"

namespace plumtessel::main {

// How far an apply run got. The transaction advances it in its own order
// (not the numeric one) and leaves it where it failed.
enum class ApplyUpdatePhase : std::uint8_t {
  Validating = 0,
  WaitingForParent = 1,
  Extracting = 2,
  ValidatingPayload = 3,
  Swapping = 4,
  Integrating = 5,
  Launching = 6,
  Complete = 7,
};

// "validating", "waiting_for_parent", ..., "complete".
std::string_view applyUpdatePhaseName(ApplyUpdatePhase phase) noexcept;

inline constexpr std::string_view kApplyUpdateSuccessMessage = "Update applied successfully.";

// The nine members of the result in their order, with two-space indentation
// and no newline after the closing brace.
std::string renderApplyUpdateResult(const ApplyUpdatePlan& plan, bool success, ApplyUpdatePhase phase,
                                    std::string_view message);

// Replaces the plan's result_path with the rendered result through a
// temporary file beside it (mode 0666 subject to the umask), synced before
// the rename. On failure result_path is as it was; errors pass unchanged.
Result<void> publishApplyUpdateResult(const ApplyUpdatePlan& plan, bool success, ApplyUpdatePhase phase,
                                      std::string_view message);

// As above, but a result already at result_path stays: nothing is written
// over it, and that counts as done. For a run refused while another run of
// the same transaction may have published its outcome.
Result<void> publishApplyUpdateResultIfAbsent(const ApplyUpdatePlan& plan, bool success, ApplyUpdatePhase phase,
                                              std::string_view message);

}  // namespace plumtessel::main
