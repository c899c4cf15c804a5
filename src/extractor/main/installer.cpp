/*
 * Ends the installer role at once with `NotBuiltYet`, changing nothing on disk.
 */
#include "main/modes.h"

namespace plumtessel::main {

Result<void> runInstaller() { return fail(Error::NotBuiltYet); }

}  // namespace plumtessel::main
