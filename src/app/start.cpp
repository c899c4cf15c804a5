// The process start-up: the runtime, the environment map and the signal
// handlers, then `main::main`, whose error becomes the final line and exit
// status 1.

#include <signal.h>

#include <cstdlib>
#include <new>

#include "app/main.h"
#include "platform/env.h"
#include "platform/io.h"
#include "platform/log.h"

extern char** environ;

namespace {

// Handlers rather than SIG_IGN: an ignored disposition would be inherited by
// every child we start, a handler is reset at exec.
void noOpHandler(int) {}

void installNoOpHandler(int sig) {
  struct sigaction action {};
  action.sa_handler = noOpHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(sig, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  installNoOpHandler(SIGIO);
  installNoOpHandler(SIGPIPE);

  using namespace plumtessel;
  platform::EnvMap env;
  Result<void> result;
  try {
    env = platform::parseEnvironment(environ);
    main::StartupContext ctx;
    ctx.argv = std::span<const char* const>(argv, static_cast<std::size_t>(argc));
    ctx.io = &platform::posixIo();
    ctx.environ_map = &env;
    result = main::main(ctx);
  } catch (const std::bad_alloc&) {
    result = fail(Error::OutOfMemory);
  }
  if (!result) {
    platform::log::finalError(result.error(), env);
    return 1;
  }
  return 0;
}
