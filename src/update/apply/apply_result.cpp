#include "update/apply/apply_result.h"

#include <array>

#include "platform/globals.h"
#include "platform/hex.h"
#include "platform/json.h"
#include "platform/path.h"

namespace plumtessel::main {

std::string_view applyUpdatePhaseName(ApplyUpdatePhase phase) noexcept {
  switch (phase) {
    case ApplyUpdatePhase::Validating: return "validating";
    case ApplyUpdatePhase::WaitingForParent: return "waiting_for_parent";
    case ApplyUpdatePhase::Extracting: return "extracting";
    case ApplyUpdatePhase::ValidatingPayload: return "validating_payload";
    case ApplyUpdatePhase::Swapping: return "swapping";
    case ApplyUpdatePhase::Integrating: return "integrating";
    case ApplyUpdatePhase::Launching: return "launching";
    case ApplyUpdatePhase::Complete: return "complete";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new phase lacks a name.
  return "validating";
}

std::string renderApplyUpdateResult(const ApplyUpdatePlan& plan, bool success, ApplyUpdatePhase phase,
                                    std::string_view message) {
  json::Writer w(json::Style::Indent2);
  w.beginObject();
  w.key("schema_version");
  // This number belongs to the result format and stays 1 even when the plan's own schema_version
  // is 2.
  w.unsignedValue(1);
  w.key("transaction_id");
  w.string(plan.transaction_id);
  w.key("success");
  w.boolean(success);
  w.key("phase");
  w.string(applyUpdatePhaseName(phase));
  w.key("message");
  w.string(message);
  w.key("identifier");
  w.string(plan.identifier);
  w.key("channel");
  w.string(plan.channel);
  w.key("version");
  w.string(plan.version);
  w.key("hash");
  w.string(plan.hash);
  w.endObject();
  return w.take();
}

Result<void> publishApplyUpdateResult(const ApplyUpdatePlan& plan, bool success, ApplyUpdatePhase phase,
                                      std::string_view message) {
  const std::string bytes = renderApplyUpdateResult(plan, success, phase, message);
  return g_io->atomicWriteFile(platform::Dir::cwd(), plan.result_path, bytes, 0666);
}

Result<void> publishApplyUpdateResultIfAbsent(const ApplyUpdatePlan& plan, bool success, ApplyUpdatePhase phase,
                                              std::string_view message) {
  const platform::Dir& cwd = platform::Dir::cwd();
  const std::string bytes = renderApplyUpdateResult(plan, success, phase, message);
  // Written whole under a temporary name of the install root (one its
  // leftover rule knows), then placed only where nothing stands: a check
  // before a replacing write would leave a moment for the other run's
  // result to come and be overwritten.
  std::array<char, 8> random{};
  PT_TRY(g_io->randomBytes(random));
  const std::string temp =
      platform::joinPath(plan.channel_root, platform::hexLower(std::string_view(random.data(), random.size())));
  PT_TRY(g_io->atomicWriteFile(cwd, temp, bytes, 0666));
  auto placed = g_io->renameNoReplace(cwd, temp, cwd, plan.result_path);
  if (placed) return {};
  (void)g_io->unlinkAt(cwd, temp);
  if (placed.error() == Error::PathAlreadyExists) return {};
  return placed;
}

}  // namespace plumtessel::main
