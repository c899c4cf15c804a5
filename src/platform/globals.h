#pragma once
// The process-wide I/O runtime and environment, set once by the process entry
// before any mode runs. Layers below the entry reach them here rather than
// through the entry's own header.

#include <string>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/io.h"

namespace plumtessel::main {

extern platform::Io* g_io;
extern const platform::EnvMap* g_environ_map;

// An owned copy of HOME; `EnvironmentVariableNotFound` when it is not set.
Result<std::string> getEnvOwned();

}  // namespace plumtessel::main
