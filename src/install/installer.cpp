// The self-extracting installer: extracts the payload of the installer
// bundle it runs from into the per-channel install root while recording its
// recipe, replaces that very bundle with the extracted application (keeping
// the old one as "<bundle>.previous" until the new one is committed),
// publishes the recorded state, installs the uninstall manager and launches
// the application.

#include <fmt/format.h>

#include <memory_resource>
#include <optional>
#include <string>

#include "install/install_root.h"
#include "install/install_rules.h"
#include "install/installer.h"
#include "install/installer_progress.h"
#include "install/uninstall_manifest.h"
#include "platform/globals.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/path.h"
#include "platform/process.h"

namespace plumtessel::main {

namespace {

constexpr std::string_view kIncompletePackage = "The installer package is incomplete. Download it again and retry.";
constexpr std::string_view kInvalidMetadata =
    "The installer metadata is invalid. Download the package again and retry.";
constexpr std::string_view kInstalled = "The application was installed successfully.";
constexpr std::string_view kNotLaunched = "The application was installed, but it could not be launched.";
constexpr std::string_view kNotInstalled = "The application could not be installed.";

platform::Io& io() { return *g_io; }

struct InstallerMetadata {
  std::string identifier;
  std::string name;
  std::string channel;
  std::string hash;
};

Result<InstallerMetadata> parseInstallerMetadata(std::string_view text) {
  InstallerMetadata m;
  json::Reader r(text);
  PT_TRY(json::readRecord(r,
                          {
                              json::stringField("identifier", m.identifier),
                              json::stringField("name", m.name),
                              json::stringField("channel", m.channel),
                              json::stringField("hash", m.hash),
                          },
                          json::UnknownKeys::Skip));
  PT_TRY(r.end());
  return m;
}

// Existence test that follows symbolic links.
Result<bool> exists(std::string_view path) {
  auto st = io().statAt(platform::Dir::cwd(), path, true);
  if (st) return true;
  if (st.error() == Error::FileNotFound) return false;
  return fail(st.error());
}

// Moving a directory to another parent rewrites its ".." entry, which
// needs write permission on the directory itself: a bundle whose own mode
// withholds it (0555) could not be moved into place by its owner. The
// permission is lent for the rename only, through a handle that stays with
// the directory, and the archive's mode is given back afterwards.
Result<void> moveBundleIntoPlace(std::string_view from, std::string_view to) {
  const platform::Dir& cwd = platform::Dir::cwd();
  const platform::Dir dir = PT_TRY(io().openDir(cwd, from, false));
  const std::uint32_t mode = PT_TRY(io().stat(dir)).mode;
  const bool lend = (mode & 0200) == 0;
  if (lend) PT_TRY(io().chmod(dir, mode | 0200));
  auto moved = io().rename(cwd, from, cwd, to);
  if (lend) {
    auto restored = io().chmod(dir, mode);
    if (moved && !restored) return restored;
  }
  return moved;
}

std::string errorLine(std::string_view text, Error e) { return fmt::format("{}error.{}", text, errorName(e)); }

// Everything from the moment the indicator exists; every early return goes
// through the failure handling of the stage it belongs to.
class InstallerRun {
 public:
  InstallerRun(std::pmr::memory_resource* allocator, const InstallerMetadata& metadata, std::string_view exe_dir,
               std::uint64_t started_ns, std::string bundle_path)
      : meta_(metadata),
        exe_dir_(exe_dir),
        started_ns_(started_ns),
        app_(std::move(bundle_path)),
        indicator_(allocator, meta_.name) {}

  Result<void> run() {
    if (auto r = prepare(); !r) return failed(r.error());
    indicator_.update(ProgressPhase::extracting);
    if (auto r = extractAndCommit(); !r) {
      (void)io().deleteTree(platform::Dir::cwd(), partial_);
      return failed(r.error());
    }
    indicator_.update(ProgressPhase::integrating);
    const MacosInstallIdentity identity{meta_.identifier, meta_.name, meta_.channel, std::nullopt};
    if (auto r = installMacosUninstallManager(app_, app_, identity); !r) return failed(r.error());
    // The work in the root is done: the application launched next may
    // install its own uninstall manager at once, and an update may be
    // applied while the completion waits for the user.
    root_dir_.reset();

    if (auto launched = platform::launchBundle(io(), app_); !launched) {
      platform::log::line(errorLine("Failed to spawn child process: ", launched.error()));
      indicator_.complete(false, kNotLaunched);
    } else {
      indicator_.complete(true, kInstalled);
    }
    finish();
    return {};
  }

 private:
  // From the indicator up to the extraction.
  Result<void> prepare() {
    home_ = platform::resolveLexically(PT_TRY(getEnvOwned()));
    // The manifest records only a bundle path that this rule accepts. A
    // bundle it refuses (one left as "<bundle>.previous" by an interrupted
    // run and started from there) would be replaced by the application and
    // refused only after the commit, with the installer gone and no
    // uninstall manager: refuse it before anything changes.
    const std::string root = platform::joinPath(
        platform::joinPath(platform::joinPath(platform::joinPath(home_, "Library"), "Application Support"),
                           meta_.identifier),
        meta_.channel);
    PT_TRY(validateRecordedMacosAppPath(app_, root));
    root_dir_ = PT_TRY(ensureMacosInstallRoot(home_, meta_.identifier, meta_.channel));
    // A second installer on this root would delete the live
    // self-extraction.partial of this one as a leftover while it is being
    // moved into place. The lock comes before anything in the root is looked
    // at, and goes when `root_dir_` closes once the work in the root is done.
    PT_TRY(lockInstallRoot(root_dir_));
    const std::string resources = platform::resolveLexically(platform::joinPath(exe_dir_, "../Resources/"));
    const std::string payload_name = meta_.hash + ".tar.zst";
    platform::log::line("compressedBundleFileName: " + payload_name);
    payload_ = platform::joinPath(resources, payload_name);
    self_extraction_ = PT_TRY(prepareMacosSelfExtractionRoot(home_, meta_.identifier, meta_.channel));
    partial_ = self_extraction_ + ".partial";
    return {};
  }

  // From the extraction up to the publication.
  Result<void> extractAndCommit() {
    PT_TRY(extractInstallArchive(payload_, partial_, meta_.hash));
    platform::log::linef("Time taken to decompress and extract: {} ns", io().monotonicNanos() - started_ns_);

    const std::string bundle_base = meta_.channel == "stable" ? meta_.name : meta_.name + "-" + meta_.channel;
    const std::string bundle_file = bundle_base + ".app";
    platform::log::line("bundleFileName: " + bundle_file);
    const std::string fresh = platform::joinPath(partial_, bundle_file);
    PT_TRY(readAndValidateInstalledMacosIdentity(fresh, meta_.identifier, meta_.channel));

    backup_ = app_ + ".previous";
    const platform::Dir& cwd = platform::Dir::cwd();
    if (PT_TRY(exists(app_))) {
      PT_TRY(requirePlainDirectory(app_));
      app_existed_ = true;
    } else if (PT_TRY(exists(backup_))) {
      // An earlier run stopped after moving the bundle away: bring it back
      // before it is replaced again.
      PT_TRY(requirePlainDirectory(backup_));
      PT_TRY(io().rename(cwd, backup_, cwd, app_));
      PT_TRY(requirePlainDirectory(app_));
      app_existed_ = true;
    }
    if (PT_TRY(exists(backup_))) {
      PT_TRY(requirePlainDirectory(backup_));
      PT_TRY(io().deleteTree(cwd, backup_));
    }

    indicator_.update(ProgressPhase::installing);
    if (app_existed_) PT_TRY(io().rename(cwd, app_, cwd, backup_));
    if (auto moved = moveBundleIntoPlace(fresh, app_); !moved) {
      rollBack();
      return moved;
    }
    if (auto published = publishExtractionState(partial_, self_extraction_); !published) {
      rollBack();
      return published;
    }
    if (app_existed_) {
      if (auto removed = io().deleteTree(cwd, backup_); !removed) {
        platform::log::line(errorLine("WARNING: Failed to remove previous macOS app after commit: ", removed.error()));
      }
    }
    return {};
  }

  void rollBack() {
    const platform::Dir& cwd = platform::Dir::cwd();
    if (auto removed = io().deleteTree(cwd, app_); !removed) {
      platform::log::line(
          errorLine("WARNING: Failed to remove incomplete macOS app during rollback: ", removed.error()));
    }
    if (app_existed_) {
      if (auto restored = io().rename(cwd, backup_, cwd, app_); !restored) {
        platform::log::line(
            errorLine("ERROR: Failed to restore previous macOS app during rollback: ", restored.error()));
      }
    }
  }

  Result<void> failed(Error e) {
    root_dir_.reset();
    indicator_.complete(false, kNotInstalled);
    indicator_.deinit();
    return fail(e);
  }

  void finish() {
    root_dir_.reset();
    indicator_.deinit();
  }

  const InstallerMetadata& meta_;
  std::string_view exe_dir_;
  std::uint64_t started_ns_;
  std::string app_;
  ProgressIndicator indicator_;
  platform::Dir root_dir_;
  std::string home_;
  std::string payload_;
  std::string self_extraction_;
  std::string partial_;
  std::string backup_;
  bool app_existed_ = false;
};

}  // namespace

Result<void> runInstaller() {
  std::pmr::memory_resource* allocator = std::pmr::get_default_resource();
  platform::log::line("Self-extractor v1.3 starting...");
  const std::uint64_t started_ns = io().monotonicNanos();

  const std::string exe = PT_TRY(io().selfExePath());
  const std::string exe_dir(platform::parentPath(exe).value_or(std::string_view()));
  std::string bundle = platform::resolveLexically(platform::joinPath(exe_dir, "../../"));

  const std::string metadata_path = platform::joinPath(bundle, "Contents/Resources/metadata.json");
  auto text = readBoundedFile(metadata_path, SIZE_MAX);
  if (!text) {
    platform::log::line(errorLine(fmt::format("Failed to read metadata.json at {}: ", metadata_path), text.error()));
    presentGenericInstallerFailure(allocator, kIncompletePackage);
    return fail(text.error());
  }
  auto metadata = parseInstallerMetadata(*text);
  if (!metadata) {
    presentGenericInstallerFailure(allocator, kInvalidMetadata);
    return fail(metadata.error());
  }
  if (!isSafeMacosComponent(metadata->identifier) || !isBuildChannel(metadata->channel) ||
      !isValidDisplayName(metadata->name)) {
    presentGenericInstallerFailure(allocator, kInvalidMetadata);
    return fail(Error::InvalidInstallIdentity);
  }

  InstallerRun run(allocator, *metadata, exe_dir, started_ns, std::move(bundle));
  return run.run();
}

}  // namespace plumtessel::main
