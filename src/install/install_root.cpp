/*
 * Keeps one directory tree per identifier and channel and swaps fresh extraction state into it.
 * Work inside the root runs on open directory handles, level by level, while publication works on
 * full paths from the working directory. The order matters: the root is created and opened, locked
 * through that handle, given an empty partial directory, and only after extraction is the partial
 * directory renamed over the live one. Until that rename the former state stays usable. All but
 * the preparation lock reach the disk through `g_io`, which must be set first.
 */
#include "install/install_root.h"

#include <array>

#include "install/install_rules.h"
#include "platform/globals.h"
#include "platform/path.h"

namespace plumtessel::main {

namespace {

// These must stay `kSelfExtractionName` plus a suffix, since `publishExtractionState` forms the
// ".previous" path by appending to the path it is given.
constexpr std::string_view kPartialName = "self-extraction.partial";
constexpr std::string_view kPreviousName = "self-extraction.previous";

platform::Io& io() { return *g_io; }

Result<void> makeDirAccepting(const platform::Dir& at, std::string_view name) {
  // An existing entry of any kind is accepted here, even a file or a link, so callers open the
  // name afterwards to learn what it really is.
  auto made = io().makeDir(at, name, 0777);
  if (!made && made.error() != Error::PathAlreadyExists) return fail(made.error());
  return {};
}

// Opens a level that must be a real directory: a link or a non-directory in
// its place is not ours to go through.
Result<platform::Dir> openPlainLevel(const platform::Dir& at, std::string_view name) {
  auto dir = io().openDir(at, name, false);
  if (!dir && (dir.error() == Error::NotDir || dir.error() == Error::SymLinkLoop)) {
    return fail(Error::InvalidUninstallLocation);
  }
  return dir;
}

// A name that may be absent or a directory, and nothing else.
Result<void> requireAbsentOrDirectory(const platform::Dir& at, std::string_view name) {
  // The link itself is examined, so a symbolic link to a directory is refused as well.
  auto st = io().statAt(at, name, false);
  if (!st) {
    if (st.error() == Error::FileNotFound) return {};
    return fail(st.error());
  }
  if (st->kind != platform::FileKind::Directory) return fail(Error::InvalidUninstallLocation);
  return {};
}

// Existence test that follows symbolic links.
Result<bool> exists(std::string_view path) {
  auto st = io().statAt(platform::Dir::cwd(), path, true);
  if (st) return true;
  if (st.error() == Error::FileNotFound) return false;
  // Other errors are passed on, because treating an unreadable path as absent would let
  // publication take the wrong branch.
  return fail(st.error());
}

std::string installRootPath(std::string_view home, std::string_view identifier, std::string_view channel) {
  std::string p(home);
  for (std::string_view part :
       {std::string_view("Library"), std::string_view("Application Support"), identifier, channel}) {
    p.push_back('/');
    p.append(part);
  }
  return p;
}

}  // namespace

Result<platform::Dir> ensureMacosInstallRoot(std::string_view home, std::string_view identifier,
                                             std::string_view channel) {
  // Both names become single path components below the home; one such as ".." or "a/b" would lead
  // out of the intended tree.
  if (home.empty() || home.front() != '/' || !isSafeMacosComponent(identifier) || !isSafeMacosComponent(channel)) {
    return fail(Error::InvalidUninstallLocation);
  }
  PT_TRY(makeDirAccepting(platform::Dir::cwd(), home));
  platform::Dir current = PT_TRY(io().openDir(platform::Dir::cwd(), home, false));
  for (std::string_view name :
       {std::string_view("Library"), std::string_view("Application Support"), identifier, channel}) {
    // Each level is made and opened relative to the handle of its parent, so renaming an upper
    // directory meanwhile cannot redirect the walk.
    PT_TRY(makeDirAccepting(current, name));
    // The previous level closes as `current` is replaced.
    current = PT_TRY(openPlainLevel(current, name));
  }
  return current;
}

Result<void> lockInstallRoot(const platform::Dir& root) {
  auto locked = io().lock(root, platform::LockMode::Exclusive, true);
  if (!locked && locked.error() == Error::WouldBlock) return fail(Error::InstallationInProgress);
  return locked;
}

Result<platform::File> takePreparationLock(platform::Io& io, const platform::Dir& install_root) {
  constexpr std::uint32_t kLockMode = 0600;
  const platform::OpenOptions create{
      .access = platform::Access::ReadWrite, .create = true, .exclusive = true, .nonblock = true, .mode = kLockMode};
  // Exclusive creation comes first; only when the name is taken is the existing file opened,
  // without the creation flags.
  auto file = io.openFile(install_root, kPreparationLockName, create);
  if (!file && file.error() == Error::PathAlreadyExists) {
    const platform::OpenOptions existing{.access = platform::Access::ReadWrite, .nonblock = true};
    file = io.openFile(install_root, kPreparationLockName, existing);
  }
  if (!file) return fail(file.error());
  if (PT_TRY(io.stat(*file)).kind != platform::FileKind::Regular) return fail(Error::InvalidUpdateLock);
  if (auto locked = io.lock(*file, platform::LockMode::Exclusive, true); !locked) {
    return fail(locked.error() == Error::WouldBlock ? Error::UpdatePreparationBusy : locked.error());
  }
  // A file that already existed may carry another mode. It is corrected only once the lock is
  // held, so a run that finds it busy changes nothing.
  PT_TRY(io.chmod(*file, kLockMode));
  return std::move(*file);
}

Result<std::string> prepareMacosSelfExtractionRoot(std::string_view home, std::string_view identifier,
                                                   std::string_view channel) {
  const platform::Dir root = PT_TRY(ensureMacosInstallRoot(home, identifier, channel));
  PT_TRY(requireAbsentOrDirectory(root, kSelfExtractionName));
  PT_TRY(requireAbsentOrDirectory(root, kPreviousName));

  auto partial = io().statAt(root, kPartialName, false);
  if (partial) {
    // The kind is checked before the deletion: a file or link under this name stops the
    // preparation instead of being removed.
    if (partial->kind != platform::FileKind::Directory) return fail(Error::InvalidUninstallLocation);
    PT_TRY(io().deleteTree(root, kPartialName));
  } else if (partial.error() != Error::FileNotFound) {
    return fail(partial.error());
  }

  PT_TRY(makeDirAccepting(root, kPartialName));
  { const platform::Dir check = PT_TRY(openPlainLevel(root, kPartialName)); }

  return platform::joinPath(installRootPath(home, identifier, channel), kSelfExtractionName);
}

// Example: a run that stopped between its renames left `previous` and `partial`. `previous` is
// renamed back to `self_extraction`, then moved aside again as the former state, `partial` takes
// its place, and `previous` is deleted.
Result<void> publishExtractionState(std::string_view partial, std::string_view self_extraction) {
  const platform::Dir& cwd = platform::Dir::cwd();
  const std::string previous = std::string(self_extraction) + ".previous";

  // An earlier publication that stopped between its two renames left only
  // the previous state: put it back first so that it is not lost below.
  if (!PT_TRY(exists(self_extraction)) && PT_TRY(exists(previous))) {
    PT_TRY(io().rename(cwd, previous, cwd, self_extraction));
  }
  // The live state exists whenever `previous` does at this point, so `previous` is outdated. It
  // has to go, as a directory cannot be renamed onto one that is not empty.
  if (PT_TRY(exists(previous))) PT_TRY(io().deleteTree(cwd, previous));

  bool moved = false;
  if (PT_TRY(exists(self_extraction))) {
    PT_TRY(io().rename(cwd, self_extraction, cwd, previous));
    moved = true;
  }
  auto placed = io().rename(cwd, partial, cwd, self_extraction);
  if (!placed) {
    // The error of the failed placement is what the caller gets. If this restoration fails too,
    // the state remains under `previous`, where the next call looks for it.
    if (moved) (void)io().rename(cwd, previous, cwd, self_extraction);
    return placed;
  }
  // The new state is already in place, so a failed cleanup is no failure of the publication; the
  // next call deletes the leftover.
  if (moved) (void)io().deleteTree(cwd, previous);
  return {};
}

Result<void> installMacosUninstallManager(std::string_view source_bundle_path, std::string_view recorded_app_path,
                                          const MacosInstallIdentity& identity) {
  const std::string home = platform::resolveLexically(PT_TRY(getEnvOwned()));
  const std::string root = installRootPath(home, identity.identifier, identity.channel);
  { const platform::Dir opened = PT_TRY(ensureMacosInstallRoot(home, identity.identifier, identity.channel)); }
  // The handle opened above is closed by now and took no lock; `HeldByCaller` states that the lock
  // belongs to the caller's own handle.
  return installMacosUninstallManagerAtRoot(root, source_bundle_path, recorded_app_path, identity,
                                            InstallRootLock::HeldByCaller);
}

}  // namespace plumtessel::main
