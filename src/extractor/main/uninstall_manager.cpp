/*
 * Maps an empty argument list to the plain uninstall command and refuses any other with
 * `InvalidArguments`. The three operations return `NotBuiltYet` and ignore their arguments, while
 * the failure reporter logs the error beside the stage held in `g_bootstrap_stage`.
 */
#include "main/modes.h"

#include "platform/log.h"
#include "main/main.h"

namespace plumtessel::main {

Result<MacosManagerCommand> parseMacosManagerCommand(std::span<const std::string_view> args) {
  // Placeholder until the manager's commands land: only the plain forms.
  if (args.empty()) return UninstallCommand{};
  return fail(Error::InvalidArguments);
}

Result<void> uninstallMacos(bool, bool) { return fail(Error::NotBuiltYet); }
Result<void> bootstrapMacosInstall(std::string_view) { return fail(Error::NotBuiltYet); }
Result<void> refreshMacosUninstallMetadata() { return fail(Error::NotBuiltYet); }

void reportBootstrapFailure(Error e) {
  platform::log::linef("Bootstrap install failed during {}: {}", g_bootstrap_stage, errorName(e));
}

}  // namespace plumtessel::main
