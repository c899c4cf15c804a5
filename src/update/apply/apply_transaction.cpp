#include "update/apply/apply_transaction.h"

#include <array>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "archive/archive_recipe.h"
#include "install/install_root.h"
#include "install/uninstall_manifest.h"
#include "platform/digest.h"
#include "platform/globals.h"
#include "platform/hex.h"
#include "platform/log.h"
#include "platform/path.h"
#include "platform/process.h"
#include "update/apply/apply_identity.h"
#include "update/apply/apply_paths.h"
#include "update/apply/apply_tar_payload.h"

namespace plumtessel::main {

namespace {

using platform::Dir;
using platform::FileKind;

constexpr std::array<std::string_view, 5> kExecutables = {"bin/launcher", "bin/thistlecap", "bin/bspatch", "bin/bsdiff",
                                                          "bin/vel-zstd"};

platform::Io& io() { return *g_io; }

std::string errorLine(std::string_view text, Error e) {
  return std::string(text) + "error." + std::string(errorName(e));
}

// lstat without following a final link.
Result<platform::Stat> lstat(std::string_view path) { return io().statAt(Dir::cwd(), path, false); }

// Existence that follows links; only a missing name counts as absent.
Result<bool> exists(std::string_view path) {
  auto st = io().statAt(Dir::cwd(), path, true);
  if (st) return true;
  if (st.error() == Error::FileNotFound) return false;
  return fail(st.error());
}

// Deletes a directory tree standing at `path`; a missing name or a
// non-directory on the way is nothing to do, any other kind is refused.
Result<void> removeDirectoryIfPresent(std::string_view path) {
  auto st = lstat(path);
  if (!st) {
    if (st.error() == Error::FileNotFound || st.error() == Error::NotDir) return {};
    return fail(st.error());
  }
  if (st->kind != FileKind::Directory) return fail(Error::InvalidUpdatePath);
  return io().deleteTree(Dir::cwd(), path);
}

}  // namespace

void removePlainApplyUpdateDirectoryIfPresent(std::string_view path) {
  auto st = lstat(path);
  if (st && st->kind == FileKind::Directory) (void)io().deleteTree(Dir::cwd(), path);
}

Result<void> applyUpdatePlatformIntegration(std::string_view bundle_path, std::string_view name,
                                            const ApplyUpdatePlan& plan,
                                            std::optional<std::string_view> install_root_name) {
  const MacosInstallIdentity identity{plan.identifier, name, plan.channel, install_root_name};
  return installMacosUninstallManagerAtRoot(plan.channel_root, bundle_path, bundle_path, identity,
                                            InstallRootLock::HeldByCaller);
}

namespace {

// Moving a directory to another parent rewrites its ".." entry, which needs
// write permission on the directory itself; a bundle whose archive mode
// withholds it (0555) could not be moved by its owner. The permission is
// lent for the rename only, through a handle that stays with the
// directory, and the archive's mode is given back.
class LentWrite {
 public:
  static Result<LentWrite> to(std::string_view path) {
    LentWrite lent;
    lent.dir_ = PT_TRY(io().openDir(Dir::cwd(), path, false));
    lent.mode_ = PT_TRY(io().stat(lent.dir_)).mode;
    if ((lent.mode_ & 0200) == 0) {
      PT_TRY(io().chmod(lent.dir_, lent.mode_ | 0200));
      lent.lent_ = true;
    }
    return lent;
  }
  LentWrite() = default;
  LentWrite(LentWrite&& o) noexcept : dir_(std::move(o.dir_)), mode_(o.mode_), lent_(std::exchange(o.lent_, false)) {}
  LentWrite& operator=(LentWrite&&) = delete;
  // Given back also when the caller never got to its rename.
  ~LentWrite() {
    if (lent_) (void)io().chmod(dir_, mode_);
  }
  // Gives the mode back; a failure only counts when `done` succeeded.
  Result<void> giveBack(Result<void> done) {
    if (!lent_) return done;
    lent_ = false;
    auto restored = io().chmod(dir_, mode_);
    if (done && !restored) return restored;
    return done;
  }

 private:
  Dir dir_;
  std::uint32_t mode_ = 0;
  bool lent_ = false;
};

// The rename never replaces anything at `to`. `moved` tells whether the
// directory stands at `to` afterwards: a mode that could not be given back
// fails the move although it happened.
Result<void> moveDirectoryAcross(std::string_view from, std::string_view to, bool& moved) {
  moved = false;
  LentWrite lent = PT_TRY(LentWrite::to(from));
  auto renamed = io().renameNoReplace(Dir::cwd(), from, Dir::cwd(), to);
  moved = renamed.has_value();
  return lent.giveBack(std::move(renamed));
}

// Exchanges two directories of different parents in one step; `exchanged`
// as `moved` above.
Result<void> exchangeAcross(std::string_view a, std::string_view b, bool& exchanged) {
  exchanged = false;
  LentWrite lent_a = PT_TRY(LentWrite::to(a));
  LentWrite lent_b = PT_TRY(LentWrite::to(b));
  auto done = io().exchange(Dir::cwd(), a, Dir::cwd(), b);
  exchanged = done.has_value();
  return lent_a.giveBack(lent_b.giveBack(std::move(done)));
}

// Makes the renames in `dir` durable before the caller deletes the backup.
Result<void> syncDirectory(std::string_view dir) {
  const Dir handle = PT_TRY(io().openDir(Dir::cwd(), dir, true));
  return io().fsync(handle);
}

enum class Rollback { Swap, Integration, Launch };

std::string_view rollbackName(Rollback r) {
  switch (r) {
    case Rollback::Swap: return "swap";
    case Rollback::Integration: return "integration";
    case Rollback::Launch: return "launch";
  }
  return "swap";
}

class Transaction {
 public:
  Transaction(const ApplyUpdatePlan& plan, const ValidatedApplyUpdateContext& context, ApplyUpdatePhase& phase,
              bool& parent_exited, const ParentProcessProbe& probe, platform::Dir* root_lock)
      : plan_(plan),
        context_(context),
        phase_(phase),
        parent_exited_(parent_exited),
        probe_(probe),
        root_lock_(root_lock ? root_lock : &own_root_lock_) {}

  Result<std::string> run() {
    // validating (as the caller set it)
    const auto app_dir = platform::beforeLastSlash(plan_.app_bundle_path);
    if (!app_dir) return fail(Error::InvalidUpdatePath);
    app_dir_ = *app_dir;
    PT_TRY(requireResolvedApplyUpdatePath(app_dir_));
    PT_TRY(requirePhysicalApplyUpdateChild(app_dir_, plan_.app_bundle_path, ApplyUpdateChildKind::Directory));
    if (plan_.schema_version == 2) {
      if (!plan_.staging_path) return fail(Error::InvalidUpdatePlan);
      tree_ = *plan_.staging_path;
    } else {
      tree_ = plan_.app_bundle_path + ".update-" + plan_.transaction_id;
    }
    backup_ = plan_.app_bundle_path + ".previous";

    if (plan_.schema_version == 1) {
      PT_TRY(removeDirectoryIfPresent(tree_));
      PT_TRY(io().makeDir(Dir::cwd(), tree_, 0777));
    }
    phase_ = ApplyUpdatePhase::Extracting;
    // From here on a failure takes the new tree with it: a payload that
    // failed once is not offered again.
    auto done = build();
    if (!keep_tree_) {
      // A failed prepared bundle goes with its record: a record that
      // offers a bundle which is gone would stop every later preparation.
      if (!done) (void)retirePreparedRecord();
      // After success the tree is empty: its bundle is now the application.
      removePlainApplyUpdateDirectoryIfPresent(tree_);
    }
    if (!done) return fail(done.error());
    return std::move(backup_);
  }

 private:
  Result<void> build() {
    if (plan_.schema_version == 1) PT_TRY(extractRetainedTar());
    const std::string bundle = PT_TRY(scanNewTree());
    if (plan_.schema_version == 2) PT_TRY(verifyAgainstRecipe(bundle));
    permissionPass(bundle);
    removeQuarantine(bundle);

    phase_ = ApplyUpdatePhase::ValidatingPayload;
    const std::string display_name =
        PT_TRY(checkApplyUpdateNewBundleIdentity(bundle, plan_.identifier, plan_.channel, plan_.version, plan_.hash));

    phase_ = ApplyUpdatePhase::WaitingForParent;
    PT_TRY(waitForApplyUpdateParentExit(plan_.parent_pid, probe_));
    parent_exited_ = true;

    phase_ = ApplyUpdatePhase::Swapping;
    PT_TRY(lockInstallRootForSwap());
    PT_TRY(swap(bundle));

    phase_ = ApplyUpdatePhase::Integrating;
    if (auto integrated =
            applyUpdatePlatformIntegration(plan_.app_bundle_path, display_name, plan_, context_.install_root_name);
        !integrated) {
      return rollback(Rollback::Integration, integrated.error(), display_name);
    }

    phase_ = ApplyUpdatePhase::Launching;
    if (auto launched = platform::launchBundle(io(), plan_.app_bundle_path); !launched) {
      return rollback(Rollback::Launch, launched.error(), display_name);
    }
    return {};
  }

  // An installation, a bootstrap install or an uninstall working in the
  // root would find the application swapped under it, or take away the
  // integration this run is about to write. Busy, nothing has moved yet and
  // the prepared update stays for the next try.
  Result<void> lockInstallRootForSwap() {
    Dir root = PT_TRY(io().openDir(Dir::cwd(), plan_.channel_root, false));
    if (auto locked = lockInstallRoot(root); !locked) {
      keep_tree_ = locked.error() == Error::InstallationInProgress && plan_.schema_version == 2;
      return locked;
    }
    *root_lock_ = std::move(root);
    return {};
  }

  Result<void> extractRetainedTar() {
    // A named pipe in its place must not block the run.
    const platform::File payload =
        PT_TRY(io().openFile(Dir::cwd(), plan_.retained_tar_path, {.follow = true, .nonblock = true}));
    if (PT_TRY(io().stat(payload)).kind != FileKind::Regular) return fail(Error::Streaming);
    const Dir tree = PT_TRY(io().openDir(Dir::cwd(), tree_, true));
    PT_TRY(extractApplyUpdateTarPayload(payload, tree));
    // The previous bundle is deleted once the new one is in place: the new
    // files must be on disk before that, and one batch is enough for it.
    return io().syncFileSystem(tree);
  }

  // The new tree must hold exactly one bundle directory and nothing else.
  Result<std::string> scanNewTree() {
    const Dir tree = PT_TRY(io().openDir(Dir::cwd(), tree_, false));
    const auto entries = PT_TRY(io().readDir(tree));
    if (entries.size() != 1) return fail(Error::InvalidUpdateArchive);
    const platform::DirEntry& entry = entries.front();
    FileKind kind = entry.kind;
    if (kind == FileKind::Unknown) kind = PT_TRY(io().statAt(tree, entry.name, false)).kind;
    if (kind != FileKind::Directory || entry.name.size() < 4 || !entry.name.ends_with(".app")) {
      return fail(Error::InvalidUpdateArchive);
    }
    return platform::joinPath(tree_, entry.name);
  }

  Result<void> verifyAgainstRecipe(std::string_view bundle) {
    if (!plan_.recipe_path) return fail(Error::InvalidUpdatePlan);
    const platform::File file = PT_TRY(openApplyUpdateFile(*plan_.recipe_path));
    if (PT_TRY(io().stat(file)).kind != FileKind::Regular) return fail(Error::InvalidUpdatePath);
    const std::string bytes = PT_TRY(readApplyUpdateFile(file, archive_recipe::kMaxRecipeJsonBytes));
    if (!plan_.recipe_sha256) return fail(Error::InvalidUpdatePlan);
    platform::Sha256 sha;
    sha.update(bytes);
    if (platform::hexLower(sha.finish()) != *plan_.recipe_sha256) return fail(Error::UpdateRecipeHashMismatch);
    std::pmr::memory_resource* allocator = std::pmr::get_default_resource();
    const archive_recipe::Owned recipe = PT_TRY(archive_recipe::parse(allocator, bytes));
    if (recipe.recipe().root != platform::afterLastSlash(bundle)) return fail(Error::InvalidUpdateIdentity);
    const Dir root = PT_TRY(io().openDir(Dir::cwd(), bundle, false));
    return archive_recipe::verifyTree(allocator, io(), recipe.recipe(), root);
  }

  // The listed executables keep their modes: a bundle's files are covered
  // by its code signature, which a chmod would break.
  void permissionPass(std::string_view bundle) {
    platform::log::linef("DEBUG: fixExecutablePermissions called with dir: {}", bundle);
    platform::log::line("DEBUG: Processing executables list...");
    for (std::string_view rel : kExecutables) {
      const std::string path = platform::joinPath(bundle, rel);
      // A link in the tree may lead to a pipe or a device.
      if (io().openFile(Dir::cwd(), path, {.follow = true, .nonblock = true})) {
        platform::log::linef("DEBUG: Skipping chmod on macOS app bundle to preserve code signature: {}", path);
      }
    }
    platform::log::line("DEBUG: Done with executables list");
    platform::log::line("DEBUG: fixExecutablePermissions completed successfully");
  }

  void removeQuarantine(const std::string& bundle) {
    platform::log::linef("Removing quarantine attributes from: {}", bundle);
    auto started = [&]() -> Result<pid_t> {
      const std::string program = PT_TRY(platform::findInPath(*g_environ_map, "xattr"));
      platform::SpawnRequest request;
      request.path = program;
      request.argv = {"xattr", "-r", "-d", "com.apple.quarantine", bundle};
      request.inherit_env = true;
      request.stdin_null = false;
      return io().spawn(request);
    }();
    if (!started) {
      platform::log::line(errorLine("Warning: Failed to run xattr to remove quarantine: ", started.error()));
      return;
    }
    auto status = io().wait(*started);
    if (!status) {
      platform::log::line(errorLine("Warning: Failed to wait for xattr: ", status.error()));
    } else if (!status->exited) {
      platform::log::line("Warning: xattr process terminated unexpectedly");
    } else if (status->code == 0) {
      platform::log::line("Successfully removed quarantine attributes");
    } else {
      platform::log::linef("Warning: xattr returned exit code {} (quarantine might not have been set)", status->code);
    }
  }

  Result<void> swap(std::string_view bundle) {
    const std::string& app = plan_.app_bundle_path;
    const bool app_exists = PT_TRY(exists(app));
    bool backup_exists = PT_TRY(exists(backup_));
    if (!app_exists && !backup_exists) return fail(Error::UpdateTargetMissing);
    if (!app_exists) {
      // A bundle left aside by an interrupted run goes back first.
      auto st = lstat(backup_);
      if (!st || st->kind != FileKind::Directory) return fail(Error::InvalidUpdatePath);
      PT_TRY(io().renameNoReplace(Dir::cwd(), backup_, Dir::cwd(), app));
      backup_exists = false;
    }
    if (backup_exists) PT_TRY(removeDirectoryIfPresent(backup_));
    PT_TRY(requirePhysicalApplyUpdateChild(app_dir_, app, ApplyUpdateChildKind::Directory));
    // From here on the prepared bundle leaves its name; the record must not
    // offer it any more. A run stopped before the exchange leaves the
    // prepared bundle whole (a preparation of the same build verifies it
    // and publishes it again), one stopped after it the new build at the
    // path.
    PT_TRY(retirePreparedRecord());
    // One exchange puts the new bundle at the path and the previous one in
    // its place in the new tree, from where it goes to the backup's name.
    // The path never stands empty, where two renames would leave nothing
    // between them.
    bool happened = false;
    if (auto exchanged = exchangeAcross(bundle, app, happened); !exchanged) {
      // Only a lent mode could not be given back: the exchange is undone,
      // and the run ends as on a failed exchange.
      if (happened) return undoExchange(bundle, exchanged.error());
      if (exchanged.error() != Error::NotSupported) return fail(exchanged.error());
      // A file system without the exchange: the two renames.
      PT_TRY(io().renameNoReplace(Dir::cwd(), app, Dir::cwd(), backup_));
      if (auto moved = moveDirectoryAcross(bundle, app, happened); !moved)
        return rollback(Rollback::Swap, moved.error(), {});
    } else if (auto aside = moveDirectoryAcross(bundle, backup_, happened); !aside) {
      // The previous bundle stands at the backup's name with its mode not
      // given back: the ordinary restore brings it back.
      if (happened) return rollback(Rollback::Swap, aside.error(), {});
      return undoExchange(bundle, aside.error());
    }
    if (auto synced = syncDirectory(app_dir_); !synced) return rollback(Rollback::Swap, synced.error(), {});
    return {};
  }

  // The previous bundle goes back to the path, the new one into its tree,
  // which is removed as a failed payload; `e` is the run's failure. Should
  // the exchange back fail, the tree holds the previous bundle: it stays.
  // (A mode not given back after the exchange back is no failure: the
  // bundles stand where they belong.)
  Result<void> undoExchange(std::string_view bundle, Error e) {
    bool back = false;
    if (auto undone = exchangeAcross(bundle, plan_.app_bundle_path, back); !undone && !back) {
      platform::log::line(errorLine("ERROR: Update rollback failed after swap error: ", undone.error()));
      keep_tree_ = true;
      return fail(Error::UpdateRollbackFailed);
    }
    return fail(e);
  }

  // Removes the prepared-update record when it describes this very update.
  Result<void> retirePreparedRecord() {
    if (plan_.schema_version != 2 || !plan_.recipe_path) return {};
    const auto dir = platform::beforeLastSlash(*plan_.recipe_path);
    if (!dir) return fail(Error::InvalidUpdatePath);
    if (!applyUpdatePreparedStateMatchesPlan(*dir, kApplyUpdatePreparedRecordName, plan_)) return {};
    const Dir self_extraction = PT_TRY(io().openDir(Dir::cwd(), *dir, false));
    auto removed = io().unlinkAt(self_extraction, kApplyUpdatePreparedRecordName);
    if (!removed && removed.error() != Error::FileNotFound) return fail(removed.error());
    return {};
  }

  // Puts the previous bundle back at its path.
  Result<void> restorePrevious() {
    const std::string& app = plan_.app_bundle_path;
    auto st = lstat(app);
    if (st) {
      if (st->kind != FileKind::Directory) return fail(Error::InvalidUpdatePath);
      // One exchange brings the previous bundle back and the failed one
      // under the backup's name, deleted afterwards: the path never holds
      // a half-deleted bundle. Should that deletion fail, the next update
      // removes it as a leftover backup.
      auto exchanged = io().exchange(Dir::cwd(), backup_, Dir::cwd(), app);
      if (exchanged) {
        removePlainApplyUpdateDirectoryIfPresent(backup_);
        return {};
      }
      if (exchanged.error() != Error::NotSupported) return fail(exchanged.error());
      PT_TRY(io().deleteTree(Dir::cwd(), app));
    } else if (st.error() != Error::FileNotFound && st.error() != Error::NotDir) {
      return fail(st.error());
    }
    return io().renameNoReplace(Dir::cwd(), backup_, Dir::cwd(), app);
  }

  Result<void> rollback(Rollback which, Error e, std::string_view new_display_name) {
    if (auto restored = restorePrevious(); !restored) {
      platform::log::line(errorLine(
          "ERROR: Update rollback failed after " + std::string(rollbackName(which)) + " error: ", restored.error()));
      return fail(Error::UpdateRollbackFailed);
    }
    if (which != Rollback::Swap) {
      const std::string_view name =
          context_.had_uninstall_manifest ? std::string_view(context_.previous_display_name) : new_display_name;
      const Result<void> reinstalled =
          applyUpdatePlatformIntegration(plan_.app_bundle_path, name, plan_, context_.install_root_name);
      if (!reinstalled) {
        platform::log::line(
            errorLine("Warning: Could not restore previous uninstall integration: ", reinstalled.error()));
      }
    }
    return fail(e);
  }

  const ApplyUpdatePlan& plan_;
  const ValidatedApplyUpdateContext& context_;
  ApplyUpdatePhase& phase_;
  bool& parent_exited_;
  const ParentProcessProbe& probe_;
  Dir own_root_lock_;
  Dir* root_lock_;
  std::string app_dir_;
  std::string tree_;
  std::string backup_;
  bool keep_tree_ = false;
};

}  // namespace

Result<std::string> performApplyUpdateTransaction(const ApplyUpdatePlan& plan,
                                                  const ValidatedApplyUpdateContext& context, ApplyUpdatePhase& phase,
                                                  bool& parent_exited, const ParentProcessProbe& probe,
                                                  platform::Dir* root_lock) {
  return Transaction(plan, context, phase, parent_exited, probe, root_lock).run();
}

}  // namespace plumtessel::main
