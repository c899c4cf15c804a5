// The progress-panel half of the native bridge where AppKit is not
// available. No panel can be opened here: the start function answers null,
// and the installer reports through its stderr lines alone. The other four
// are only ever called with a handle from the start function, so they have
// nothing to do.

#include "bridge/native_bridge.h"

extern "C" {

void* plumtessel_macos_installer_ui_start(const char*) { return nullptr; }

void plumtessel_macos_installer_ui_set_phase(void*, const char*, int) {}

void plumtessel_macos_installer_ui_set_progress(void*, uint32_t) {}

void plumtessel_macos_installer_ui_complete(void*, int, const char*) {}

void plumtessel_macos_installer_ui_close(void*) {}

}  // extern "C"
