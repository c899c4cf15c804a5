/*
 * Answers each update request with `NotBuiltYet`; the plan path is not read.
 */
#include "main/modes.h"

namespace plumtessel::main {

Result<void> runApplyUpdateManager(std::string_view) { return fail(Error::NotBuiltYet); }

}  // namespace plumtessel::main
