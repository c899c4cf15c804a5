#pragma once
// The bundle identity checks of update application: the installed bundle's
// Contents/Resources/version.json read against the plan, the install-root
// name rule, and the check of the new bundle that the transaction swaps in.
// Nothing here writes; files are reached through main::g_io by absolute
// paths.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace plumtessel::main {

inline constexpr std::size_t kMaxApplyUpdateIdentityBytes = 1048576;

// The installed bundle's names.
struct CurrentApplyUpdateIdentity {
  std::string name;
  std::optional<std::string> displayName;  // absent, or null in the file
};

// Reads <app>/Contents/Resources/version.json (opened without following a
// link in its last component, at most 1 MiB) and requires `name`,
// `identifier`, `version` and `channel` (`displayName` optional, null
// allowed); other keys are skipped. `InvalidUpdateIdentity` unless the
// version is non-empty, identifier and channel equal the expected ones
// byte for byte and `name` and a present `displayName` pass the display-name
// rule. Open, read and JSON errors pass unchanged.
Result<CurrentApplyUpdateIdentity> currentApplyUpdateIdentity(std::string_view app_path,
                                                              std::string_view expected_identifier,
                                                              std::string_view expected_channel);

// The display name to record for an install that has no uninstall manifest:
// the installed `displayName`, or `name` without one.
Result<std::string> legacyApplyUpdateDisplayName(std::string_view app_path, std::string_view expected_identifier,
                                                 std::string_view expected_channel);

// Whether an install root named `root_name` may belong to the application
// with this identity: the channel itself, the name, or the display name
// (followed by "-<channel>" outside "stable"). A channel outside the three
// build channels matches nothing.
bool applyUpdateRootMatchesIdentity(std::string_view root_name, std::string_view channel, std::string_view name,
                                    std::optional<std::string_view> display_name);

// <app>/Contents/MacOS/launcher
std::string applyUpdateLauncherPath(std::string_view app_path);
// <app>/Contents/Resources/<name>
std::string applyUpdateBundleResourcePath(std::string_view app_path, std::string_view name);

// The new-bundle identity check: `new_bundle` (<new tree>/<name>.app) must
// be a directory physically inside its tree, with Contents, Resources,
// version.json, MacOS/launcher and Resources/uninstall each proven a
// physical child of the expected kind. version.json must carry exactly the
// plan's identifier, channel, version and hash and a valid `displayName`
// (required; null is refused), which is returned. Failures:
// `InvalidUpdatePath`, `InvalidUpdateIdentity`, and the errors of the path
// proofs, of reading and of the JSON reader.
Result<std::string> checkApplyUpdateNewBundleIdentity(std::string_view new_bundle, std::string_view identifier,
                                                      std::string_view channel, std::string_view version,
                                                      std::string_view hash);

}  // namespace plumtessel::main
