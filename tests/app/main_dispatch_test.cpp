// What the entry sets up before any mode runs, and the one case a process
// cannot show: an empty argument vector (the kernel always supplies one).

#include <gtest/gtest.h>

#include "app/main.h"
#include "platform/globals.h"
#include "platform/io.h"
#include "uninstall/uninstall_manager.h"

namespace plumtessel::main {
namespace {

TEST(MainEntry, EmptyArgumentVectorIsRefused) {
  platform::EnvMap env;
  StartupContext ctx;
  ctx.io = &platform::posixIo();
  ctx.environ_map = &env;
  auto result = main::main(ctx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::InvalidArguments);
  EXPECT_EQ(g_io, &platform::posixIo());
  EXPECT_EQ(g_environ_map, &env);
}

TEST(MainEntry, BootstrapTraceFollowsPresenceNotValue) {
  for (auto [env, expected] : std::vector<std::pair<platform::EnvMap, bool>>{
           {{{"PLUMTESSEL_BOOTSTRAP_TRACE", ""}}, true},
           {{{"PLUMTESSEL_BOOTSTRAP_TRACE", "0"}}, true},
           {{{"PLUMTESSEL_BOOTSTRAP_TRACEX", "1"}}, false},
           {{}, false},
       }) {
    StartupContext ctx;
    ctx.io = &platform::posixIo();
    ctx.environ_map = &env;
    (void)main::main(ctx);
    EXPECT_EQ(g_bootstrap_trace_enabled, expected);
  }
}

TEST(MainEntry, HomeIsCopiedOrMissing) {
  platform::EnvMap env = {{"HOME", ""}};
  g_environ_map = &env;
  auto empty = getEnvOwned();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  env.clear();
  auto missing = getEnvOwned();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error::EnvironmentVariableNotFound);
}

}  // namespace
}  // namespace plumtessel::main
