#pragma once
// Update preparation (`--prepare-update`).

#include <string>
#include <string_view>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/io.h"

namespace plumtessel::prepare_update {

Result<void> run(platform::Io& io, const platform::EnvMap& env, std::string_view request_path);

// `<base without trailing "/">/<name percent-encoded>?cache=<transaction id>`.
std::string artifactUrl(std::string_view base, std::string_view name, std::string_view transaction_id);

}  // namespace plumtessel::prepare_update
