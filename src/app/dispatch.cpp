#include <array>
#include <string>
#include <vector>

#include "app/main.h"
#include "install/installer.h"
#include "platform/globals.h"
#include "platform/path.h"
#include "uninstall/uninstall_manager.h"
#include "update/apply/apply_manager.h"
#include "update/prepare/prepare_update.h"

namespace plumtessel::main {

namespace {

constexpr std::size_t kMaxManagerArguments = 4;

// A variable set to an empty value still counts as present. Reads the global map, so `main` must
// have stored it first.
bool present(std::string_view name) { return platform::envGet(*g_environ_map, name) != nullptr; }

// "<exe> <mode> <path> --quiet", exactly.
bool updateModeShape(std::span<const char* const> argv) {
  return argv.size() == 4 && std::string_view(argv[3]) == "--quiet";
}

Result<void> runUninstallManager(std::span<const char* const> argv) {
  std::array<std::string_view, kMaxManagerArguments> storage;
  std::size_t count = 0;
  // Skips the program name. A fifth argument is refused before it could be stored past the end of
  // the array.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (count == kMaxManagerArguments) return fail(Error::InvalidArguments);
    storage[count++] = argv[i];
  }
  auto command = PT_TRY(parseMacosManagerCommand(std::span(storage.data(), count)));
  if (auto* u = std::get_if<UninstallCommand>(&command)) {
    return uninstallMacos(u->delete_data, u->quiet);
  }
  if (auto* b = std::get_if<BootstrapInstallCommand>(&command)) {
    auto result = bootstrapMacosInstall(b->root);
    // A bootstrap failure is reported here and also returned, so the caller still ends with the
    // error.
    if (!result) reportBootstrapFailure(result.error());
    return result;
  }
  // Reached when the parsed command is neither an uninstall nor a bootstrap install.
  return refreshMacosUninstallMetadata();
}

}  // namespace

Result<void> main(const StartupContext& ctx) {
  g_io = ctx.io;
  g_environ_map = ctx.environ_map;
  g_bootstrap_trace_enabled = present("PLUMTESSEL_BOOTSTRAP_TRACE");

  std::span<const char* const> argv = ctx.argv;
  if (argv.empty()) return fail(Error::InvalidArguments);

  if (argv.size() >= 2) {
    std::string_view a1 = argv[1];
    if (a1 == "--prepare-update") {
      if (!updateModeShape(argv)) return fail(Error::InvalidArguments);
      return prepare_update::run(ctx.allocator, *ctx.io, *ctx.environ_map, argv[2]);
    }
    if (a1 == "--apply-update") {
      if (!updateModeShape(argv)) return fail(Error::InvalidArguments);
      return runApplyUpdateManager(argv[2]);
    }
  }

  if (const std::string* preview = platform::envGet(*g_environ_map, "PLUMTESSEL_INSTALLER_UI_PREVIEW")) {
    if (*preview == "all" || *preview == "error") return runInstallerUiPreview(*preview);
    return fail(Error::InvalidInstallerUiPreview);
  }

  const std::string exe = PT_TRY(g_io->selfExePath());
  if (platform::baseName(exe) == "uninstall") return runUninstallManager(argv);
  return runInstaller();
}

}  // namespace plumtessel::main
