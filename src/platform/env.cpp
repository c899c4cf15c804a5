/*
 * Turns a null-terminated array of environment strings into a map.
 */
#include "platform/env.h"

#include <cstring>

namespace plumtessel::platform {

EnvMap parseEnvironment(char** envp) {
  EnvMap env;
  if (!envp) return env;
  for (char** p = envp; *p; ++p) {
    std::string_view entry(*p);
    // Only the first '=' splits, so A=b=c maps A to b=c.
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

}  // namespace plumtessel::platform
