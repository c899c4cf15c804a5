/*
 * Fails with `NotBuiltYet` before reading the request or touching any file.
 */
#include "update/prepare/prepare_update.h"

namespace plumtessel::prepare_update {

Result<void> run(platform::Io&, const platform::EnvMap&, std::string_view) { return fail(Error::NotBuiltYet); }

}  // namespace plumtessel::prepare_update
