/*
 * Declares the single entry point, which receives its file access, environment and request path
 * from the caller.
 */
#pragma once
// Update preparation (`--prepare-update`).

#include <string_view>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/io.h"

namespace plumtessel::prepare_update {

Result<void> run(platform::Io& io, const platform::EnvMap& env, std::string_view request_path);

}  // namespace plumtessel::prepare_update
