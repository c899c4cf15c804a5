#pragma once
// Installation progress: a small state machine over seven phases that drives
// the native progress panel when one could be opened, writes each new phase
// as a stderr line, keeps the percentage inside a fixed band per phase and
// suppresses repeated reports. Main thread only.

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string_view>

namespace plumtessel::main {

// Set once the generic failure has been shown, so it is shown only once.
extern bool g_installer_failure_presented;

enum class ProgressPhase : std::uint8_t {
  preparing = 0,
  decompressing = 1,
  extracting = 2,
  installing = 3,
  integrating = 4,
  complete = 5,
  failed = 6,
};

std::string_view progressPhaseText(ProgressPhase phase) noexcept;

// The panel functions of the native bridge the indicator and the preview
// call. The default entries are the exported bridge functions; tests put a
// recording table in their place.
struct InstallerUiBridge {
  void* (*start)(const char* app_name);
  void (*set_phase)(void* handle, const char* phase, int indeterminate);
  void (*set_progress)(void* handle, std::uint32_t percent);
  void (*complete)(void* handle, int success, const char* detail);
  void (*close)(void* handle);
  int (*preview_uninstall_prompt)(const char* app_name);
};

const InstallerUiBridge& nativeInstallerUiBridge() noexcept;
extern const InstallerUiBridge* g_installer_ui_bridge;

class ProgressIndicator {
 public:
  // Opens the panel for `app_name` (borrowed; it must outlive the indicator)
  // or, when none can be opened, writes "\nInstalling <name>...\n" to
  // stderr; then reports the preparing phase. The zero-terminated copies
  // handed to the panel come from `allocator`; when one cannot be had the
  // panel call is skipped.
  ProgressIndicator(std::pmr::memory_resource* allocator, std::string_view app_name);
  ~ProgressIndicator() { deinit(); }
  ProgressIndicator(const ProgressIndicator&) = delete;
  ProgressIndicator& operator=(const ProgressIndicator&) = delete;

  void update(ProgressPhase phase, std::optional<std::uint64_t> completed = std::nullopt,
              std::optional<std::uint64_t> total = std::nullopt);
  // Only the first completion counts. With a panel this returns once the
  // user has dismissed it.
  void complete(bool success, std::string_view message);
  // Closes the panel, if any.
  void deinit();

  bool hasPanel() const noexcept { return panel_ != nullptr; }
  ProgressPhase phase() const noexcept { return phase_; }

 private:
  std::pmr::memory_resource* allocator_;
  std::string_view app_name_;
  void* panel_ = nullptr;
  ProgressPhase phase_ = ProgressPhase::preparing;
  std::optional<ProgressPhase> reported_phase_;
  std::optional<std::uint32_t> reported_percent_;
  std::optional<bool> reported_indeterminate_;
  bool completed_ = false;
};

// Shows one failure for the application name "Application", unless a
// failure has already been shown in this process.
void presentGenericInstallerFailure(std::pmr::memory_resource* allocator, std::string_view message);

}  // namespace plumtessel::main
