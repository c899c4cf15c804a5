/*
 * Rejects "all" and "error" alike with `NotBuiltYet`, since the variant is ignored.
 */
#include "main/modes.h"

namespace plumtessel::main {

Result<void> runInstallerUiPreview(std::string_view) { return fail(Error::NotBuiltYet); }

}  // namespace plumtessel::main
