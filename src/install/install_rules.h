#pragma once
// The value rules and path proofs that the installer, the uninstall manager
// and update application share: safe components, build channels, display
// names, lexical resolution, the install-root layout and the two readers of a
// bundle's Contents/Resources/version.json.
//
// Everything is byte-wise (no Unicode processing). File access goes through
// main::g_io with paths taken relative to the working directory; nothing here
// writes to the file system or to stderr.

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace plumtessel::main {

// Non-empty, not "." or "..", no byte below 0x20, no 0x7f, no "/" and no "\".
bool isSafeMacosComponent(std::string_view s) noexcept;

// Exactly "stable", "canary" or "dev".
bool isBuildChannel(std::string_view s) noexcept;

// Non-empty, no byte below 0x20 and no 0x7f ("/", "\" and bytes >= 0x80 are
// allowed). The rule for application names shown to users.
bool isValidDisplayName(std::string_view s) noexcept;

// lstat (no link followed): a directory passes, anything else (a symbolic
// link included) is `InvalidUninstallLocation`; lstat errors pass unchanged.
Result<void> requirePlainDirectory(std::string_view path);

// The layout of one install root:
//   <home>/Library/Application Support/<identifier>/<root name>
// and the application's cache and log directories derived from it.
struct MacosManagedPaths {
  std::string home;    // absolute, never "/"
  std::string root;    // the install root in resolved form
  std::string caches;  // <home>/Library/Caches/<identifier>/<root name>
  std::string logs;    // <home>/Library/Logs/<identifier>/<root name>
};

// Proves the layout: the last four parts of the (lexically resolved) root
// are Library, Application Support, the identifier and a safe root name, and
// every level from Library down to the root is a real directory. `channel`
// must be a safe component but is compared with nothing (each caller has its
// own root-name rule). Failures: `InvalidUninstallLocation`, or the lstat
// error of a missing level (typically `FileNotFound`).
Result<MacosManagedPaths> macosManagedPathsFromInstallRoot(std::string_view install_root, std::string_view identifier,
                                                           std::string_view channel);

// The rule for the application path that an uninstall manifest records:
// absolute, no NUL byte, a base name of at least 5 bytes ending in ".app",
// in resolved form, not the install root and not a directory that holds the
// install root. `install_root` is passed in resolved form. Failure:
// `InvalidUninstallManifest`.
Result<void> validateRecordedMacosAppPath(std::string_view app_path, std::string_view install_root);

// Fails only when an existing bundle plainly belongs to another application
// or channel (`InvalidUninstallManifest`), or when the path exists but is not
// a directory. A missing bundle or an unreadable identity file means there is
// nothing to check.
Result<void> validateExistingMacosAppIdentityIfReadable(std::string_view app_path, std::string_view identifier,
                                                        std::string_view channel);

// The strict reader: the bundle must be a real directory named "*.app" in
// resolved form whose version.json carries the expected identifier and
// channel and a non-empty version, which is returned. Failures:
// `InvalidInstalledIdentity`, lstat/open/read errors, `StreamTooLong` (more
// than 1 MiB), the JSON reader's errors.
Result<std::string> readAndValidateInstalledMacosIdentity(std::string_view app_path, std::string_view identifier,
                                                          std::string_view channel);

// The uninstall manager's root-name rule: the root's base name equals the
// channel, or equals `install_root_name` when that is present (even empty),
// else `name`; a candidate that is no safe component never matches.
bool macosRootMatchesInstallIdentity(std::string_view install_root, std::string_view channel, std::string_view name,
                                     std::optional<std::string_view> install_root_name);

// Reads a whole file opened without following a final symbolic link; more
// than `max_bytes` is `StreamTooLong`, a file that is not regular
// `NotRegularFile`. Shared by the readers of identity files and manifests.
Result<std::string> readBoundedFile(std::string_view path, std::size_t max_bytes);

}  // namespace plumtessel::main
