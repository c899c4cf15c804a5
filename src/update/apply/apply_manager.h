#pragma once
// Update application (`--apply-update`).

#include <string_view>

#include "platform/error.h"

namespace plumtessel::main {

// Update application of the plan at `plan_path`.
Result<void> runApplyUpdateManager(std::string_view plan_path);

}  // namespace plumtessel::main
