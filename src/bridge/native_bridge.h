#pragma once
// The native bridge: flat functions with C linkage taking zero-terminated
// UTF-8 strings. On macOS they are AppKit; elsewhere a stand-in provides
// them (no panel, no prompt, but a real termination of running copies).

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Installer progress panel. `start` returns an opaque handle or null; every
// other function does nothing with a null handle.
void* plumtessel_macos_installer_ui_start(const char* app_name);
void plumtessel_macos_installer_ui_set_phase(void* handle, const char* phase, int indeterminate);
void plumtessel_macos_installer_ui_set_progress(void* handle, uint32_t percent);
void plumtessel_macos_installer_ui_complete(void* handle, int success, const char* detail);
void plumtessel_macos_installer_ui_close(void* handle);

// Uninstall prompt: one of the answers below; any other value counts as
// cancel too.
enum {
  PLUMTESSEL_UNINSTALL_PROMPT_CANCEL = 0,  // also when no prompt could be shown
  PLUMTESSEL_UNINSTALL_PROMPT_REMOVE_APP = 1,
  PLUMTESSEL_UNINSTALL_PROMPT_REMOVE_APP_AND_DATA = 2,
};
int plumtessel_show_uninstall_prompt(const char* app_name);
int plumtessel_preview_macos_uninstall_prompt(const char* app_name);

// Makes every running copy of the bundle at `bundle_path` quit (asked first,
// forced after about five seconds) before it returns. 1 when the path was
// usable, 0 when it is not valid UTF-8.
int plumtessel_terminate_app_at_path(const char* bundle_path);

#ifdef __cplusplus
}
#endif
