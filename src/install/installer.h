#pragma once
// The self-extracting installer and its UI preview.

#include <string_view>

#include "platform/error.h"

namespace plumtessel::main {

// The self-extracting installer (the command line is ignored).
Result<void> runInstaller();

// The installer UI preview; `variant` is "all" or "error".
Result<void> runInstallerUiPreview(std::string_view variant);

}  // namespace plumtessel::main
