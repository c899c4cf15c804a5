#pragma once
// The roles `main::main` hands over to. Each is defined by the source of its
// own subsystem.

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "platform/error.h"

namespace plumtessel::main {

// The self-extracting installer (the command line is ignored).
Result<void> runInstaller();

// The installer UI preview; `variant` is "all" or "error".
Result<void> runInstallerUiPreview(std::string_view variant);

// Update application of the plan at `plan_path`.
Result<void> runApplyUpdateManager(std::string_view plan_path);

// The uninstall manager's command line.
struct UninstallCommand {
  bool delete_data = false;
  bool quiet = false;
};
struct BootstrapInstallCommand {
  std::string_view root;  // borrowed from the argument vector
};
struct RefreshMetadataCommand {};
using MacosManagerCommand = std::variant<UninstallCommand, BootstrapInstallCommand, RefreshMetadataCommand>;

Result<MacosManagerCommand> parseMacosManagerCommand(std::span<const std::string_view> args);
Result<void> uninstallMacos(bool delete_data, bool quiet);
Result<void> bootstrapMacosInstall(std::string_view root);
void reportBootstrapFailure(Error e);
Result<void> refreshMacosUninstallMetadata();

}  // namespace plumtessel::main
