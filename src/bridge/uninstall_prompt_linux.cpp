// The uninstall prompt of the native bridge where AppKit is not available.
// No prompt can be shown here: both functions answer Cancel, so nothing is
// ever removed without a person's answer (a quiet uninstall asks nobody).

#include "bridge/native_bridge.h"

extern "C" {

int plumtessel_show_uninstall_prompt(const char*) { return PLUMTESSEL_UNINSTALL_PROMPT_CANCEL; }

int plumtessel_preview_macos_uninstall_prompt(const char*) { return PLUMTESSEL_UNINSTALL_PROMPT_CANCEL; }

}  // extern "C"
