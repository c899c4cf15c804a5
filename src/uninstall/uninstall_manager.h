#pragma once
// The uninstall manager: its command line and commands, the identity of the
// bundle a bootstrap install runs from, the bootstrap trace, and the walk to
// the per-application data directories.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.h"
#include "platform/io.h"

namespace plumtessel::main {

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

// Set by the dispatch from PLUMTESSEL_BOOTSTRAP_TRACE; the stage is the one
// a bootstrap failure names.
extern bool g_bootstrap_trace_enabled;
extern std::string_view g_bootstrap_stage;

// The bridge functions the uninstall calls. The default entries are the
// exported bridge functions; tests put a recording table in their place.
struct UninstallBridge {
  int (*show_uninstall_prompt)(const char* app_name);
  int (*terminate_app_at_path)(const char* bundle_path);
};

const UninstallBridge& nativeUninstallBridge() noexcept;
extern const UninstallBridge* g_uninstall_bridge;

// What a bootstrap install takes from its bundle's version.json.
struct BootstrapMetadata {
  std::string identifier;
  std::string name;  // displayName when it is a string, else name
  std::string channel;
  std::optional<std::string> hash;
};

Result<BootstrapMetadata> readBootstrapMetadata(std::string_view version_json_path);

// Records the stage in `g_bootstrap_stage` and, when tracing is enabled,
// writes "Bootstrap trace: <stage>". `stage` must outlive the process's
// use of it (the stage texts are literals).
void bootstrapTrace(std::string_view stage);

// Opens <home>/Library/<category>/<identifier> one level at a time, never
// through a symbolic link. nullopt when a level is missing; a level that is
// no directory is `InvalidUninstallLocation`.
Result<std::optional<platform::Dir>> openMacosScopedIdentifierDir(std::string_view home, std::string_view category,
                                                                  std::string_view identifier);

}  // namespace plumtessel::main
