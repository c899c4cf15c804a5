#pragma once
// The installer's own file-system steps: creating the per-channel install
// root level by level, preparing the extraction directory, streaming the
// payload through the Zstandard decoder into the tar indexer, publishing the
// extraction state with a recoverable swap, and installing the uninstall
// manager for the default install root. File access goes through main::g_io,
// the environment through main::g_environ_map.

#include <string>
#include <string_view>

#include "install/uninstall_manifest.h"
#include "platform/byte_source.h"
#include "platform/error.h"
#include "platform/io.h"

namespace plumtessel::main {

inline constexpr std::string_view kSelfExtractionName = "self-extraction";

// Creates (mode 0777 subject to the umask) and opens
// <home>/Library/Application Support/<identifier>/<channel> one level at a
// time, never through a symbolic link below the home directory. The caller
// closes the returned handle. Failures: `InvalidUninstallLocation`, the
// platform's create and open errors (`SymLinkLoop` for a home that is a link).
Result<platform::Dir> ensureMacosInstallRoot(std::string_view home, std::string_view identifier,
                                             std::string_view channel);

// Takes the exclusive lock of one installation on an open install root
// handle, without waiting: the lock lives with that open handle and goes
// when it closes. No file is added for it. Another run holding it is
// `InstallationInProgress`; other errors of the lock pass unchanged.
Result<void> lockInstallRoot(const platform::Dir& root);

inline constexpr std::string_view kPreparationLockName = ".plumtessel-prepare.lock";

// Takes the preparation lock of the install root open as `install_root`:
// an exclusive, non-blocking flock on .plumtessel-prepare.lock, created
// 0600 when missing and never deleted. Held while the returned file stays
// open. Update preparation and update application both take it, so that
// neither removes or moves a prepared update the other one is using.
// Failures: `InvalidUpdateLock` (not a regular file),
// `UpdatePreparationBusy` (held by another run), the platform's errors.
Result<platform::File> takePreparationLock(platform::Io& io, const platform::Dir& install_root);

// Ensures the install root, checks that `self-extraction` and
// `self-extraction.previous` are directories or absent, replaces any leftover
// `self-extraction.partial` with an empty directory, and returns the path of
// `self-extraction`.
Result<std::string> prepareMacosSelfExtractionRoot(std::string_view home, std::string_view identifier,
                                                   std::string_view channel);

// Extracts the payload file (which must be a regular file, else
// `InvalidInstaller`) below `destination` and records its recipe there as
// <hash>.recipe.json.
Result<void> extractInstallArchive(std::string_view payload_path, std::string_view destination, std::string_view hash);

// As extractInstallArchive, from an already opened compressed byte source.
// Failures: `InvalidArchiveHash`, `RecipeTooLarge`, the indexer's errors (a
// decoder failure among them), the platform's errors.
Result<void> extractInstallArchiveReader(platform::ByteSource& compressed, std::string_view destination,
                                         std::string_view hash);

// Publishes `partial` as `self_extraction`, keeping the former one as
// "<self_extraction>.previous" until the new one is in place. Repairs an
// earlier publication that stopped between its two renames.
Result<void> publishExtractionState(std::string_view partial, std::string_view self_extraction);

// Installs the uninstall manager and manifest into
// $HOME/Library/Application Support/<identifier>/<channel>, creating it if
// needed. The caller holds the install root's lock (this takes none).
// Failures: `EnvironmentVariableNotFound`, and those of
// ensureMacosInstallRoot and installMacosUninstallManagerAtRoot.
Result<void> installMacosUninstallManager(std::string_view source_bundle_path, std::string_view recorded_app_path,
                                          const MacosInstallIdentity& identity);

}  // namespace plumtessel::main
