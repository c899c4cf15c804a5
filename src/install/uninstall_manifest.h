#pragma once
// The uninstall integration of one install root: the uninstall manager
// `uninstall` (a copy of this executable taken from a bundle's
// Contents/Resources/uninstall) and the manifest `.plumtessel-uninstall.json`
// recording what was installed where. The value rules are those of
// main/install_rules.h. File access goes through main::g_io.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"

namespace plumtessel::main {

inline constexpr std::string_view kUninstallManifestName = ".plumtessel-uninstall.json";
inline constexpr std::string_view kUninstallManagerName = "uninstall";
inline constexpr std::size_t kMaxUninstallManifestBytes = 65536;

// The record of <install root>/.plumtessel-uninstall.json; members in the
// order of their keys in the file.
struct MacosUninstallManifest {
  std::uint32_t schema_version = 1;
  std::string install_nonce;  // 32 hex digits (written lower case)
  std::string identifier;
  std::string name;
  std::string channel;
  std::string version;
  std::string app_bundle_path;
  std::string app_path_token;  // 64 lowercase hex digits
  std::vector<std::uint32_t> data_path_versions{1};
  std::optional<std::string> install_root_name;  // null when not recorded
};

// What an installation of the manager is for. `install_root_name` is a root
// name the caller vouches for; it widens the root-name rule and is written
// nowhere.
struct MacosInstallIdentity {
  std::string_view identifier;
  std::string_view name;
  std::string_view channel;
  std::optional<std::string_view> install_root_name;
};

// The manifest's written form: two-space indentation, keys in record order,
// `install_root_name` always present, no newline after the closing brace.
std::string renderMacosUninstallManifest(const MacosUninstallManifest& manifest);

// Writes the manifest atomically as .plumtessel-uninstall.json inside
// `install_root` (mode 0666 subject to the umask). On failure the previous
// manifest, if any, stays as it was.
Result<void> writeMacosUninstallManifest(const platform::Dir& install_root, const MacosUninstallManifest& manifest);

// SHA-256 of nonce NUL identifier NUL channel NUL app_path NUL, as 64
// lowercase hex digits. Ties a manifest to one application path and one
// installation; no key is involved.
std::string macosAppPathToken(std::string_view nonce, std::string_view identifier, std::string_view channel,
                              std::string_view app_path);

// Reads (at most 64 KiB) and checks a manifest against `install_root`.
// `FileNotFound` means there is no manifest. Failures of the record's own
// checks are `InvalidUninstallManifest`; the layout proof, the recorded-path
// rule and the identity check of an existing bundle pass their errors on.
Result<MacosUninstallManifest> loadAndValidateMacosManifest(std::string_view manifest_path,
                                                            std::string_view install_root);

// Whether installing the manager takes the install root's lock itself, or
// runs inside an installation or an update that already holds it (through
// another handle of the same root, which the lock would refuse).
enum class InstallRootLock : std::uint8_t { Take, HeldByCaller };

// Validates the install, copies <source bundle>/Contents/Resources/uninstall
// to <install_root>/uninstall (0755, atomically) and writes a fresh manifest
// with a new nonce recording `recorded_app_path` (real path) and the install
// root's base name. Never creates directories. Writes
// "Installed macOS uninstaller: <install_root>/uninstall" on success. With
// `InstallRootLock::Take` the root is locked as soon as it is opened, before
// anything is read from it or written, and stays locked to the end.
// Failures: `InvalidInstallIdentity`, `InvalidInstallLocation`,
// `InvalidUninstallManager`, `InstallationInProgress`, and the errors of the
// checks and the platform.
Result<void> installMacosUninstallManagerAtRoot(std::string_view install_root, std::string_view source_bundle_path,
                                                std::string_view recorded_app_path,
                                                const MacosInstallIdentity& identity,
                                                InstallRootLock lock = InstallRootLock::Take);

}  // namespace plumtessel::main
