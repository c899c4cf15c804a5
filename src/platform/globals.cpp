/*
 * Holds the process-wide pointers and copies HOME out of the environment, turning a failed
 * allocation into an error value.
 */
#include "platform/globals.h"

#include <new>

namespace plumtessel::main {

platform::Io* g_io = nullptr;
const platform::EnvMap* g_environ_map = nullptr;

Result<std::string> getEnvOwned() {
  // Needs g_environ_map to be set already; an empty HOME counts as found.
  const std::string* home = platform::envGet(*g_environ_map, "HOME");
  if (!home) return fail(Error::EnvironmentVariableNotFound);
  try {
    return std::string(*home);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace plumtessel::main
