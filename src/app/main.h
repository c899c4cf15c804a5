#pragma once
// The process entry of the product: `main::main` decides which role the
// process plays and hands over to it.

#include <memory_resource>
#include <span>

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

Result<void> main(const StartupContext& ctx);

}  // namespace plumtessel::main
