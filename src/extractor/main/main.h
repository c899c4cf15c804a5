#pragma once
// The process entry of the product: `main::main` decides which role the
// process plays and hands over to it.

#include <memory_resource>
#include <span>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/io.h"

namespace plumtessel::main {

struct StartupContext {
  std::span<const char* const> argv;  // the program name first
  std::pmr::memory_resource* allocator = std::pmr::new_delete_resource();
  platform::Io* io = nullptr;
  const platform::EnvMap* environ_map = nullptr;
};

// Set once by `main`, before any mode runs.
extern platform::Io* g_io;
extern const platform::EnvMap* g_environ_map;
extern bool g_bootstrap_trace_enabled;
extern std::string_view g_bootstrap_stage;
extern bool g_installer_failure_presented;

Result<void> main(const StartupContext& ctx);

// An owned copy of HOME; `EnvironmentVariableNotFound` when it is not set.
Result<std::string> getEnvOwned();

}  // namespace plumtessel::main
