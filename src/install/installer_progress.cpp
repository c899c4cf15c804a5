/*
 * Turns phase changes and completed/total counts into calls on a native panel and into log lines.
 * Reports go through update(), which works out a percentage, compares the result with what was
 * last reported and returns early when nothing differs. complete() takes the same path and then
 * hands the final message to the panel. Panel calls go through the table behind
 * g_installer_ui_bridge, with strings passed as short-lived zero-terminated copies. A process-wide
 * flag records that a failure was presented, and the preview drives an ordinary indicator with
 * made-up counts.
 */
#include "install/installer_progress.h"

#include <array>
#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "bridge/native_bridge.h"
#include "install/installer.h"
#include "platform/globals.h"
#include "platform/log.h"

namespace plumtessel::main {

bool g_installer_failure_presented = false;

namespace {

constexpr std::array<std::string_view, 7> kPhaseTexts{
    "Preparing installation...",
    "Decompressing application...",
    "Extracting application files...",
    "Installing application files...",
    "Creating shortcuts and integration...",
    "Installation completed successfully.",
    "Installation failed.",
};
// Both tables are indexed by the phase value and cover the five working phases; update() handles
// complete and failed without reaching them. Each limit equals the next base, so moving on to the
// next phase does not lower the percentage, and the last limit of 99 leaves 100 to the complete
// phase.
constexpr std::array<std::uint32_t, 5> kBandBase{0, 5, 45, 70, 90};
constexpr std::array<std::uint32_t, 5> kBandLimit{5, 45, 70, 90, 99};

constexpr std::chrono::milliseconds kPreviewStep{80};

// A zero-terminated copy for one bridge call. Empty when the allocator
// cannot provide it: the call is then skipped, nothing fails.
class BridgeText {
 public:
  BridgeText(std::pmr::memory_resource* allocator, std::string_view text) : allocator_(allocator) {
    try {
      data_ = static_cast<char*>(allocator_->allocate(text.size() + 1, 1));
    } catch (const std::bad_alloc&) {
      data_ = nullptr;
      return;
    }
    // Counts the terminator too, because deallocate() must be given the same size as allocate().
    size_ = text.size() + 1;
    std::memcpy(data_, text.data(), text.size());
    data_[text.size()] = '\0';
  }
  ~BridgeText() {
    if (data_) allocator_->deallocate(data_, size_, 1);
  }
  BridgeText(const BridgeText&) = delete;
  BridgeText& operator=(const BridgeText&) = delete;

  explicit operator bool() const noexcept { return data_ != nullptr; }
  const char* c_str() const noexcept { return data_; }

 private:
  std::pmr::memory_resource* allocator_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

const InstallerUiBridge kNativeBridge{
    plumtessel_macos_installer_ui_start,        plumtessel_macos_installer_ui_set_phase,
    plumtessel_macos_installer_ui_set_progress, plumtessel_macos_installer_ui_complete,
    plumtessel_macos_installer_ui_close,        plumtessel_preview_macos_uninstall_prompt,
};

// Reads the pointer on each call, so a replaced table takes effect from the next panel call on.
const InstallerUiBridge& bridge() { return *g_installer_ui_bridge; }

void previewPause() { (void)g_io->sleep(kPreviewStep); }

}  // namespace

const InstallerUiBridge* g_installer_ui_bridge = &kNativeBridge;

const InstallerUiBridge& nativeInstallerUiBridge() noexcept { return kNativeBridge; }

std::string_view progressPhaseText(ProgressPhase phase) noexcept {
  return kPhaseTexts[static_cast<std::size_t>(phase)];
}

ProgressIndicator::ProgressIndicator(std::pmr::memory_resource* allocator, std::string_view app_name)
    : allocator_(allocator), app_name_(app_name) {
  {
    BridgeText name(allocator_, app_name_);
    if (name) panel_ = bridge().start(name.c_str());
  }
  if (!panel_) platform::log::line("\nInstalling " + std::string(app_name_) + "...");
  // reported_phase_ is still empty, so this first report goes through even though phase_ already
  // holds preparing.
  update(ProgressPhase::preparing);
}

void ProgressIndicator::update(ProgressPhase phase, std::optional<std::uint64_t> completed,
                               std::optional<std::uint64_t> total) {
  phase_ = phase;
  const bool phase_changed = !reported_phase_ || *reported_phase_ != phase;

  // A total of zero is treated as unknown, which also keeps the division below from dividing by
  // zero.
  const bool counted = completed && total && *total > 0;
  std::optional<std::uint32_t> percent;
  bool indeterminate;
  switch (phase) {
    // percent stays empty for a failure, so set_progress is not called.
    case ProgressPhase::failed: indeterminate = !counted; break;
    case ProgressPhase::complete:
      percent = 100;
      indeterminate = false;
      break;
    default: {
      const auto i = static_cast<std::size_t>(phase);
      if (counted) {
        const std::uint64_t done = std::min(*completed, *total);
        // The product can exceed 64 bits for very large counts, hence the wider type. Extracting
        // at 50 of 100 has a span of 25, gives a step of 12 after rounding down, and reports 45 +
        // 12 = 57.
        const unsigned __int128 span = kBandLimit[i] - kBandBase[i];
        const auto step = static_cast<std::uint64_t>(span * done / *total);
        percent = static_cast<std::uint32_t>(std::min<std::uint64_t>(kBandBase[i] + step, kBandLimit[i]));
        indeterminate = false;
      } else {
        indeterminate = true;
      }
    }
  }

  const bool percent_changed = percent != reported_percent_;
  const bool indeterminate_changed = !reported_indeterminate_ || *reported_indeterminate_ != indeterminate;
  if (!phase_changed && !percent_changed && !indeterminate_changed) return;

  if (panel_) {
    if (phase_changed || indeterminate_changed) {
      BridgeText text(allocator_, progressPhaseText(phase));
      // Not stored: the next update tries again.
      if (!text) return;
      bridge().set_phase(panel_, text.c_str(), indeterminate ? 1 : 0);
    }
    // While a phase advances, only the percentage changes; set_phase is then skipped and this is
    // the sole panel call.
    if (percent && !indeterminate) bridge().set_progress(panel_, *percent);
  }
  if (phase_changed) platform::log::line(progressPhaseText(phase));

  reported_phase_ = phase;
  reported_percent_ = percent;
  reported_indeterminate_ = indeterminate;
}

void ProgressIndicator::complete(bool success, std::string_view message) {
  if (completed_) return;
  completed_ = true;
  if (success) {
    update(ProgressPhase::complete, 1, 1);
  } else {
    // Set with or without a panel, so a later presentGenericInstallerFailure() returns at once.
    g_installer_failure_presented = true;
    update(ProgressPhase::failed);
  }
  if (!panel_) return;
  BridgeText text(allocator_, message);
  if (!text) return;
  bridge().complete(panel_, success ? 1 : 0, text.c_str());
}

void ProgressIndicator::deinit() {
  if (!panel_) return;
  bridge().close(panel_);
  // Cleared so that the destructor, running after an explicit deinit(), does not close the panel
  // twice.
  panel_ = nullptr;
}

void presentGenericInstallerFailure(std::pmr::memory_resource* allocator, std::string_view message) {
  if (g_installer_failure_presented) return;
  ProgressIndicator indicator(allocator, "Application");
  indicator.complete(false, message);
  indicator.deinit();
}

Result<void> runInstallerUiPreview(std::string_view variant) {
  std::pmr::memory_resource* allocator = std::pmr::get_default_resource();
  ProgressIndicator indicator(allocator, "Example App");
  // Repeats what the constructor has just reported, so update() normally suppresses it.
  indicator.update(ProgressPhase::preparing);
  previewPause();
  for (ProgressPhase phase : {ProgressPhase::decompressing, ProgressPhase::extracting}) {
    for (std::uint64_t k = 0; k <= 100; k += 10) {
      indicator.update(phase, k, 100);
      previewPause();
    }
  }
  indicator.update(ProgressPhase::installing);
  previewPause();
  indicator.update(ProgressPhase::integrating);
  previewPause();

  if (variant == "error") {
    indicator.complete(false, "Preview of an installation failure. No files were changed.");
    indicator.deinit();
    return {};
  }
  indicator.complete(true, "Preview completed. No application was installed.");
  {
    BridgeText name(allocator, "Example App");
    // Here a failed copy ends the preview with an error, whereas the indicator merely skips its
    // panel call.
    if (!name) {
      indicator.deinit();
      return fail(Error::OutOfMemory);
    }
    (void)bridge().preview_uninstall_prompt(name.c_str());
  }
  indicator.deinit();
  return {};
}

}  // namespace plumtessel::main
