// The uninstall manager's commands: uninstall, metadata refresh and the
// bootstrap install run from inside an application bundle.
//
// Every deletion is made by name relative to an open directory handle,
// never through a path joined again from the manifest. The data directories
// are opened level by level from the home without following symbolic links,
// so a level swapped for a link between the checks and the deletion cannot
// redirect it; the bundle's parent is opened by its recorded path, with no
// link followed in its last component.

#include "uninstall/uninstall_manager.h"

#include <new>
#include <utility>

#include "bridge/native_bridge.h"
#include "install/install_root.h"
#include "install/install_rules.h"
#include "install/uninstall_manifest.h"
#include "platform/globals.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/path.h"

namespace plumtessel::main {

// Gates the log line in bootstrapTrace but not the recording of the stage, so a failure report
// names the right stage with tracing off too.
bool g_bootstrap_trace_enabled = false;
// The starting value is what a failure report names when no stage has been traced yet.
std::string_view g_bootstrap_stage = "command dispatch";

namespace {

// The entries follow the field order of UninstallBridge: prompt first, terminate second. Both
// fields have the same function type, so swapped entries would still compile.
const UninstallBridge kNativeBridge{plumtessel_show_uninstall_prompt, plumtessel_terminate_app_at_path};

// Upper bound, 1 MiB, for the version.json that readMetadata loads into memory.
constexpr std::size_t kMaxBundleIdentityBytes = 1048576;
// Entry of the install root that goes even when the user's data is kept.
constexpr std::string_view kSelfExtraction = "self-extraction";

// A level that exists but is no plain directory ends the walk with an
// error; a missing level means there is nothing to open.
Result<std::optional<platform::Dir>> openLevel(const platform::Dir& at, std::string_view name) {
  auto dir = g_io->openDir(at, name);
  if (dir) return std::optional<platform::Dir>(std::move(*dir));
  // A link and a non-directory get the same error, so callers need not tell the two apart.
  switch (dir.error()) {
    case Error::NotDir:
    case Error::SymLinkLoop: return fail(Error::InvalidUninstallLocation);
    case Error::FileNotFound: return std::optional<platform::Dir>();
    // Other errors are passed on instead of counting as a missing level; otherwise an uninstall
    // told to delete data could skip a directory it merely failed to open and still report
    // success.
    default: return fail(dir.error());
  }
}

// The install root that holds the running manager: the executable must be
// <install root>/uninstall (and, for an uninstall, a regular file).
Result<std::string> managerInstallRoot(bool require_regular_file) {
  const std::string exe = PT_TRY(g_io->selfExePath());
  if (platform::baseName(exe) != kUninstallManagerName) return fail(Error::InvalidUninstallLocation);
  if (require_regular_file) {
    const platform::Stat st = PT_TRY(g_io->statAt(platform::Dir::cwd(), exe, false));
    if (st.kind != platform::FileKind::Regular) return fail(Error::InvalidUninstallLocation);
  }
  auto parent = platform::parentPath(exe);
  if (!parent) return fail(Error::InvalidUninstallLocation);
  return std::string(*parent);
}

Result<MacosUninstallManifest> loadManifestOfRoot(const std::string& install_root) {
  return loadAndValidateMacosManifest(platform::joinPath(install_root, kUninstallManifestName), install_root);
}

// A missing entry counts as success, since its absence is the goal; any other error still stops
// the caller.
Result<void> unlinkIfPresent(const platform::Dir& dir, std::string_view name) {
  auto removed = g_io->unlinkAt(dir, name);
  if (!removed && removed.error() != Error::FileNotFound) return fail(removed.error());
  return {};
}

Result<void> uninstall(bool delete_data, bool quiet) {
  const std::string install_root = PT_TRY(managerInstallRoot(true));
  const MacosUninstallManifest manifest = PT_TRY(loadManifestOfRoot(install_root));

  if (!quiet) {
    // The display-name rule keeps NUL out of the name, so the C string is
    // the whole name.
    int answer = g_uninstall_bridge->show_uninstall_prompt(manifest.name.c_str());
    if (answer == PLUMTESSEL_UNINSTALL_PROMPT_REMOVE_APP_AND_DATA) {
      delete_data = true;
    } else if (answer == PLUMTESSEL_UNINSTALL_PROMPT_REMOVE_APP) {
      delete_data = false;
    } else {
      return {};
    }
  }

  const MacosManagedPaths paths =
      PT_TRY(macosManagedPathsFromInstallRoot(install_root, manifest.identifier, manifest.channel));
  const std::string_view root_name = platform::baseName(paths.root);

  auto support = PT_TRY(openMacosScopedIdentifierDir(paths.home, "Application Support", manifest.identifier));
  if (!support) return fail(Error::InvalidUninstallLocation);
  // An installation or an update working in the root would report success
  // over what this removes: nothing is removed while one holds the root's
  // lock, and none starts until the last change here is done.
  const platform::Dir root = PT_TRY(g_io->openDir(*support, root_name));
  PT_TRY(lockInstallRoot(root));

  // The manifest's path passed the recorded-path rule: absolute, resolved,
  // ending in "<name>.app", so it has a parent and a base name.
  const std::string& app = manifest.app_bundle_path;
  auto app_parent = platform::parentPath(app);
  if (!app_parent) return fail(Error::InvalidUninstallManifest);
  std::optional<platform::Dir> bundle_parent;
  if (auto opened = g_io->openDir(platform::Dir::cwd(), *app_parent)) {
    bundle_parent = std::move(*opened);
  } else if (opened.error() == Error::NotDir || opened.error() == Error::SymLinkLoop) {
    return fail(Error::InvalidUninstallManifest);
  } else if (opened.error() != Error::FileNotFound) {
    return fail(opened.error());
  }

  std::optional<platform::Dir> caches;
  std::optional<platform::Dir> logs;
  if (delete_data) {
    caches = PT_TRY(openMacosScopedIdentifierDir(paths.home, "Caches", manifest.identifier));
    logs = PT_TRY(openMacosScopedIdentifierDir(paths.home, "Logs", manifest.identifier));
  }

  (void)g_uninstall_bridge->terminate_app_at_path(app.c_str());

  if (bundle_parent) PT_TRY(g_io->deleteTree(*bundle_parent, platform::baseName(app)));

  if (delete_data) {
    if (caches) PT_TRY(g_io->deleteTree(*caches, root_name));
    if (logs) PT_TRY(g_io->deleteTree(*logs, root_name));
    PT_TRY(g_io->deleteTree(*support, root_name));
    return {};
  }

  PT_TRY(g_io->deleteTree(root, kSelfExtraction));
  PT_TRY(unlinkIfPresent(root, kUninstallManagerName));
  PT_TRY(unlinkIfPresent(root, kUninstallManifestName));
  // Anything else left in the install root keeps it.
  (void)g_io->removeDirAt(*support, root_name);
  return {};
}

Result<void> refresh() {
  const std::string install_root = PT_TRY(managerInstallRoot(false));
  const MacosUninstallManifest old = PT_TRY(loadManifestOfRoot(install_root));
  std::string version = PT_TRY(readAndValidateInstalledMacosIdentity(old.app_bundle_path, old.identifier, old.channel));
  const platform::Dir root = PT_TRY(g_io->openDir(platform::Dir::cwd(), install_root));
  PT_TRY(lockInstallRoot(root));

  MacosUninstallManifest fresh;
  fresh.schema_version = 1;
  fresh.install_nonce = old.install_nonce;
  fresh.identifier = old.identifier;
  fresh.name = old.name;
  fresh.channel = old.channel;
  fresh.version = std::move(version);
  fresh.app_bundle_path = old.app_bundle_path;
  fresh.app_path_token = old.app_path_token;
  fresh.data_path_versions = {1};
  fresh.install_root_name =
      old.install_root_name ? *old.install_root_name : std::string(platform::baseName(install_root));
  return writeMacosUninstallManifest(root, fresh);
}

// With min_size 4 a name that is just ".app" passes; 5 would require at least one character before
// the suffix.
bool endsWithApp(std::string_view name, std::size_t min_size) {
  return name.size() >= min_size && name.ends_with(".app");
}

Result<void> bootstrap(std::string_view requested_root) {
  bootstrapTrace("macos: validate bundled manager");
  const std::string exe = PT_TRY(g_io->selfExePath());
  if (platform::baseName(exe) != kUninstallManagerName) return fail(Error::InvalidUninstallLocation);
  {
    const platform::OpenOptions options{.nonblock = true};
    const platform::File self = PT_TRY(g_io->openFile(platform::Dir::cwd(), exe, options));
    const platform::Stat st = PT_TRY(g_io->stat(self));
    if (st.kind != platform::FileKind::Regular) return fail(Error::InvalidUninstallLocation);
  }
  if (PT_TRY(g_io->realPath(exe)) != exe) return fail(Error::InvalidUninstallLocation);
  auto resources = platform::parentPath(exe);
  if (!resources || platform::baseName(*resources) != "Resources") return fail(Error::InvalidUninstallLocation);
  auto contents = platform::parentPath(*resources);
  if (!contents || platform::baseName(*contents) != "Contents") return fail(Error::InvalidUninstallLocation);
  auto bundle = platform::parentPath(*contents);
  if (!bundle || !endsWithApp(platform::baseName(*bundle), 4)) return fail(Error::InvalidUninstallLocation);

  bootstrapTrace("macos: validate requested root");
  // A NUL would cut the path short once it reaches the system.
  if (!platform::isCanonicalPath(requested_root)) return fail(Error::InvalidUninstallLocation);

  bootstrapTrace("macos: read version metadata");
  const BootstrapMetadata metadata = PT_TRY(readBootstrapMetadata(platform::joinPath(*resources, "version.json")));

  bootstrapTrace("macos: install integration");
  MacosInstallIdentity identity{
      .identifier = metadata.identifier,
      .name = metadata.name,
      .channel = metadata.channel,
      .install_root_name = platform::baseName(requested_root),
  };
  PT_TRY(installMacosUninstallManagerAtRoot(requested_root, *bundle, *bundle, identity));

  bootstrapTrace("macos: complete");
  return {};
}

Result<BootstrapMetadata> readMetadata(std::string_view path) {
  const std::string text = PT_TRY(readBoundedFile(path, kMaxBundleIdentityBytes));
  std::string name, identifier, channel, version;
  std::optional<std::string> display_name, hash;
  json::Reader reader(text);
  PT_TRY(json::readRecord(
      reader,
      {json::stringField("name", name), json::stringField("identifier", identifier),
       json::stringField("channel", channel), json::stringField("version", version),
       json::optionalStringField("displayName", display_name), json::optionalStringField("hash", hash)},
      json::UnknownKeys::Skip));
  PT_TRY(reader.end());

  // An empty displayName is still the chosen name (and then fails its rule).
  std::string chosen = display_name ? std::move(*display_name) : std::move(name);
  if (version.empty() || !isSafeMacosComponent(identifier) || !isBuildChannel(channel) || !isValidDisplayName(chosen) ||
      (hash && !isSafeMacosComponent(*hash))) {
    return fail(Error::InvalidInstalledIdentity);
  }
  return BootstrapMetadata{std::move(identifier), std::move(chosen), std::move(channel), std::move(hash)};
}

// Allocation failures inside a command become `OutOfMemory`.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  // Only allocation failures are turned into an error value; any other exception passes through to
  // the caller.
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace

// Read at each call in uninstall, so a table put here must outlive the command that uses it.
const UninstallBridge* g_uninstall_bridge = &kNativeBridge;

const UninstallBridge& nativeUninstallBridge() noexcept { return kNativeBridge; }

// Matches whole argument lists by count and position, so order matters: "--quiet --delete-data" is
// accepted, "--delete-data --quiet" is InvalidArguments.
Result<MacosManagerCommand> parseMacosManagerCommand(std::span<const std::string_view> args) {
  // "--delete-data" only ever follows "--quiet": an interactive uninstall
  // leaves that choice to the prompt.
  switch (args.size()) {
    case 0: return UninstallCommand{};
    case 1:
      if (args[0] == "--uninstall") return UninstallCommand{};
      if (args[0] == "--quiet") return UninstallCommand{.quiet = true};
      break;
    case 2:
      if (args[0] == "--uninstall" && args[1] == "--quiet") return UninstallCommand{.quiet = true};
      if (args[0] == "--quiet" && args[1] == "--delete-data") {
        return UninstallCommand{.delete_data = true, .quiet = true};
      }
      if (args[0] == "--refresh-metadata" && args[1] == "--quiet") return RefreshMetadataCommand{};
      break;
    case 3:
      if (args[0] == "--uninstall" && args[1] == "--quiet" && args[2] == "--delete-data") {
        return UninstallCommand{.delete_data = true, .quiet = true};
      }
      // Only emptiness is tested here; bootstrap checks that the root is absolute and in resolved
      // form.
      if (args[0] == "--bootstrap-install" && !args[1].empty() && args[2] == "--quiet") {
        return BootstrapInstallCommand{args[1]};
      }
      break;
    default: break;
  }
  return fail(Error::InvalidArguments);
}

Result<std::optional<platform::Dir>> openMacosScopedIdentifierDir(std::string_view home, std::string_view category,
                                                                  std::string_view identifier) {
  auto current = PT_TRY(openLevel(platform::Dir::cwd(), home));
  for (std::string_view name : {std::string_view("Library"), category, identifier}) {
    // A missing level stops the walk as a success with an empty result; the caller decides whether
    // that is an error.
    if (!current) return current;
    // The child is opened through the parent's handle before the assignment replaces that handle.
    current = PT_TRY(openLevel(*current, name));
  }
  return current;
}

Result<void> uninstallMacos(bool delete_data, bool quiet) {
  return guarded([&] { return uninstall(delete_data, quiet); });
}

Result<void> refreshMacosUninstallMetadata() {
  return guarded([] { return refresh(); });
}

Result<void> bootstrapMacosInstall(std::string_view root) {
  return guarded([&] { return bootstrap(root); });
}

Result<BootstrapMetadata> readBootstrapMetadata(std::string_view version_json_path) {
  return guarded([&] { return readMetadata(version_json_path); });
}

void bootstrapTrace(std::string_view stage) {
  g_bootstrap_stage = stage;
  if (g_bootstrap_trace_enabled) platform::log::linef("Bootstrap trace: {}", stage);
}

// Names the stage recorded last, so it must run before another bootstrapTrace call changes it.
void reportBootstrapFailure(Error e) {
  platform::log::linef("Bootstrap install failed during {}: {}", g_bootstrap_stage, errorName(e));
}

}  // namespace plumtessel::main
