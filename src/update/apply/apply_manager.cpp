#include "update/apply/apply_manager.h"

namespace plumtessel::main {

Result<void> runApplyUpdateManager(std::string_view) { return fail(Error::NotBuiltYet); }

}  // namespace plumtessel::main
