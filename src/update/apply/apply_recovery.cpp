#include "update/apply/apply_recovery.h"

#include <cerrno>
#include <string>
#include <vector>

#include "platform/globals.h"
#include "platform/log.h"
#include "platform/path.h"
#include "update/apply/apply_paths.h"
#include "update/prepare/update_leftovers.h"

namespace plumtessel::main {

namespace {

constexpr std::string_view kRecordPrefix = ".plumtessel-prepared-update.json.";

platform::Io& io() { return *g_io; }

struct PayloadDirectory {
  std::string path;
  std::string payload_name;
};

Result<PayloadDirectory> payloadDirectory(const ApplyUpdatePlan& plan) {
  const std::string_view payload = PT_TRY(applyUpdatePayloadPath(plan));
  const auto dir = platform::beforeLastSlash(payload);
  if (!dir) return fail(Error::InvalidUpdatePath);
  return PayloadDirectory{std::string(*dir), std::string(platform::afterLastSlash(payload))};
}

// The kind the listing reports; a file system that reports none is asked
// by name, never through a link.
platform::FileKind entryKind(const platform::Dir& dir, const platform::DirEntry& entry) {
  if (entry.kind != platform::FileKind::Unknown) return entry.kind;
  const auto st = io().statAt(dir, entry.name, false);
  return st ? st->kind : platform::FileKind::Unknown;
}

bool isRecordName(std::string_view name) {
  return name == kApplyUpdatePreparedRecordName ||
         (name.size() >= kRecordPrefix.size() && name.starts_with(kRecordPrefix));
}

// `rest` is <32 hex> followed by `suffix`.
bool isTransactionThen(std::string_view rest, std::string_view suffix) {
  // The length test comes first, so the second substr cannot start past the end. With the suffix
  // ".partial" (8 characters) only a 40-character rest can match.
  return rest.size() == 32 + suffix.size() && isApplyUpdateTransactionId(rest.substr(0, 32)) &&
         rest.substr(32) == suffix;
}

enum class Invalidation { Remove, RemoveIfRecordMatches, Keep };

// Payload copies and downloads carry the hash in their names and can go by name alone. Record
// names do not, so those are left for the caller to compare with the plan.
Invalidation invalidationOf(std::string_view name, const PayloadDirectory& dir, std::string_view hash) {
  if (name == dir.payload_name) return Invalidation::Remove;
  if (name.starts_with(hash)) {
    const std::string_view rest = name.substr(hash.size());
    if (rest == ".tar.previous") return Invalidation::Remove;
    if (rest.starts_with(".tar.") && isTransactionThen(rest.substr(5), ".partial")) return Invalidation::Remove;
  }
  if (name.starts_with(".") && name.substr(1).starts_with(hash) && name.substr(1 + hash.size()).starts_with(".")) {
    // The 2 counts the leading dot and the dot after the hash: with a 64-character hash, rest
    // starts at index 66.
    const std::string_view rest = name.substr(2 + hash.size());
    if (isTransactionThen(rest, ".tar.zst") || isTransactionThen(rest, ".tar.zst.partial")) {
      return Invalidation::Remove;
    }
  }
  const std::string previous = std::string(kApplyUpdatePreparedRecordName) + ".previous";
  if (name == kApplyUpdatePreparedRecordName || name == previous ||
      (name.size() >= kRecordPrefix.size() && name.starts_with(kRecordPrefix) && name.ends_with(".partial"))) {
    return Invalidation::RemoveIfRecordMatches;
  }
  return Invalidation::Keep;
}

// Broader than invalidationOf: no hash is compared, so files of earlier updates match too. A name
// such as x.tar.zst.partial is caught by ".partial".
bool isStaleCandidate(std::string_view name) {
  if (isRecordName(name)) return true;
  for (std::string_view suffix : {".tar", ".recipe.json", ".tar.previous", ".tar.zst", ".partial"}) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

void relaunch(const ApplyUpdatePlan& plan) {
  if (auto launched = platform::launchBundle(io(), plan.app_bundle_path); !launched) {
    platform::log::linef("Warning: Could not relaunch the previous application after update failure: error.{}",
                         errorName(launched.error()));
  }
}

}  // namespace

Result<void> waitForApplyUpdateParentExit(std::uint32_t parent_pid, const ParentProcessProbe& probe) {
  // An id of 2147483648 or more turns negative here, for example 4294967295 becomes -1, and is
  // refused before the first probe.
  const auto pid = static_cast<std::int32_t>(parent_pid);
  if (pid < 0) return fail(Error::InvalidParentProcess);
  for (int attempt = 0; attempt < kApplyUpdateParentWaitAttempts; ++attempt) {
    const int err = probe(static_cast<pid_t>(pid));
    // Probing comes before sleeping, so a parent that is already gone costs no delay. ESRCH is the
    // only answer that ends the wait with success.
    if (err == ESRCH) return {};
    if (err != 0 && err != EPERM) return fail(Error::Unexpected);
    // Nothing cancels this mode, so a sleep cannot fail in a way that
    // would change the count of attempts.
    (void)io().sleep(kApplyUpdateParentWaitInterval);
  }
  return fail(Error::ParentProcessWaitTimedOut);
}

Result<void> cleanupInvalidApplyUpdatePayloadState(const ApplyUpdatePlan& plan, ApplyUpdatePhase phase) {
  // The transaction holds these two phases from before extraction until the new bundle's identity
  // has been checked. Later failures, such as a timed-out wait, leave the payload in place.
  if (phase != ApplyUpdatePhase::Extracting && phase != ApplyUpdatePhase::ValidatingPayload) return {};
  const PayloadDirectory where = PT_TRY(payloadDirectory(plan));
  const platform::Dir dir = PT_TRY(io().openDir(platform::Dir::cwd(), where.path, false));
  const std::vector<platform::DirEntry> entries = PT_TRY(io().readDir(dir));
  for (const platform::DirEntry& entry : entries) {
    if (entryKind(dir, entry) != platform::FileKind::Regular) continue;
    const Invalidation what = invalidationOf(entry.name, where, plan.hash);
    if (what == Invalidation::Keep) continue;
    if (what == Invalidation::RemoveIfRecordMatches &&
        !applyUpdatePreparedStateMatchesPlan(where.path, entry.name, plan)) {
      continue;
    }
    if (auto removed = io().unlinkAt(dir, entry.name); !removed) {
      platform::log::linef("Warning: Could not invalidate failed update state {}: error.{}", entry.name,
                           errorName(removed.error()));
    }
  }
  return {};
}

void recoverApplyUpdateFailure(const ApplyUpdatePlan& plan, ApplyUpdatePhase phase, bool parent_exited, Error error,
                               const ParentProcessProbe& probe) {
  // After a failed rollback the path may hold the new bundle, a half-deleted one or nothing, so no
  // application is started from it.
  if (error == Error::UpdateRollbackFailed || phase == ApplyUpdatePhase::Complete) return;
  // The transaction sets the flag right after its wait, so its failures while swapping,
  // integrating or launching take this branch and never reach the switch.
  if (parent_exited) return relaunch(plan);
  switch (phase) {
    case ApplyUpdatePhase::WaitingForParent:
    case ApplyUpdatePhase::Swapping:
    case ApplyUpdatePhase::Integrating:
    case ApplyUpdatePhase::Launching:
      // The application may still be running, or the bundle at its path
      // is not known to be the one it was.
      return;
    // Validating, Extracting and ValidatingPayload come before the transaction's own wait and
    // before the swap, so the installed bundle is untouched but its process must be awaited here.
    default: break;
  }
  if (auto waited = waitForApplyUpdateParentExit(plan.parent_pid, probe); !waited) {
    platform::log::linef("Warning: Could not safely relaunch the previous application after update failure: error.{}",
                         errorName(waited.error()));
    return;
  }
  relaunch(plan);
}

void cleanupStaleCommittedApplyUpdateState(const ApplyUpdatePlan& plan) {
  auto sweep = [&]() -> Result<void> {
    const PayloadDirectory where = PT_TRY(payloadDirectory(plan));
    const platform::Dir dir = PT_TRY(io().openDir(platform::Dir::cwd(), where.path, false));
    const std::vector<platform::DirEntry> entries = PT_TRY(io().readDir(dir));
    for (const platform::DirEntry& entry : entries) {
      // The applied payload is excluded by name because it can itself end in ".tar".
      if (entry.name == where.payload_name || !isStaleCandidate(entry.name)) continue;
      if (entryKind(dir, entry) != platform::FileKind::Regular) {
        platform::log::linef("Warning: Refusing to remove non-file update state: {}", entry.name);
        continue;
      }
      if (auto removed = io().unlinkAt(dir, entry.name); !removed) {
        platform::log::linef("Warning: Could not remove stale update state {}: error.{}", entry.name,
                             errorName(removed.error()));
      }
    }
    return {};
  };
  if (auto swept = sweep(); !swept) {
    platform::log::linef("Warning: Could not clean stale committed update state: error.{}", errorName(swept.error()));
  }
}

void removeApplyUpdateBackup(std::string_view backup_path) {
  auto remove = [&]() -> Result<void> {
    const auto st = io().statAt(platform::Dir::cwd(), backup_path, false);
    if (!st) {
      if (st.error() == Error::FileNotFound || st.error() == Error::NotDir) return {};
      return fail(st.error());
    }
    // The lookup does not follow links, so a symbolic link standing at the backup path is refused
    // here rather than its target being deleted.
    if (st->kind != platform::FileKind::Directory) return fail(Error::InvalidUpdatePath);
    return io().deleteTree(platform::Dir::cwd(), backup_path);
  };
  if (auto removed = remove(); !removed) {
    platform::log::linef("Warning: Could not remove previous application after update: error.{}",
                         errorName(removed.error()));
  }
}

void removeApplyUpdateLeftovers(const ApplyUpdatePlan& plan) {
  const platform::Dir& cwd = platform::Dir::cwd();
  const auto where = payloadDirectory(plan);
  if (!where) return;
  auto self_extraction = io().openDir(cwd, where->path, false);
  if (!self_extraction) return;
  if (const auto app_dir = platform::beforeLastSlash(plan.app_bundle_path)) {
    if (auto parent = io().openDir(cwd, *app_dir, false)) {
      prepare_update::removeLeftoversBesideBundle(io(), *parent, platform::afterLastSlash(plan.app_bundle_path),
                                                  *self_extraction, std::nullopt);
    }
  }
  prepare_update::removeStoreLeftovers(io(), *self_extraction);
  if (auto root = io().openDir(cwd, plan.channel_root, false)) {
    prepare_update::removeInstallRootLeftovers(io(), *root, plan.transaction_id);
  }
}

}  // namespace plumtessel::main
