// The uninstall manager's command line: the eight accepted forms and the
// near misses around them.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "uninstall/uninstall_manager.h"

namespace plumtessel::main {
namespace {

// The result may point into the argument text, so the strings behind the views must outlive it.
// The vector itself need not: it holds only views.
Result<MacosManagerCommand> parse(const std::vector<std::string_view>& args) {
  return parseMacosManagerCommand(std::span(args.data(), args.size()));
}

// No arguments at all mean the same as a lone --uninstall. Data deletion can be asked for only
// right after --quiet, so none of these forms sets `delete_data` without `quiet`.
TEST(ManagerCommandLine, AcceptedFormsGiveTheirUninstallFlags) {
  struct Case {
    std::vector<std::string_view> args;
    bool delete_data;
    bool quiet;
  };
  for (const Case& c : std::vector<Case>{
           {{}, false, false},
           {{"--uninstall"}, false, false},
           {{"--uninstall", "--quiet"}, false, true},
           {{"--uninstall", "--quiet", "--delete-data"}, true, true},
           {{"--quiet"}, false, true},
           {{"--quiet", "--delete-data"}, true, true},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto command = parse(c.args);
    ASSERT_TRUE(command);
    auto* u = std::get_if<UninstallCommand>(&*command);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->delete_data, c.delete_data);
    EXPECT_EQ(u->quiet, c.quiet);
  }
}

TEST(ManagerCommandLine, RefreshAndBootstrap) {
  auto refresh = parse({"--refresh-metadata", "--quiet"});
  ASSERT_TRUE(refresh);
  EXPECT_TRUE(std::holds_alternative<RefreshMetadataCommand>(*refresh));

  const std::string root = "/Users/a/Library/Application Support/com.example/stable";
  // `root` is a named string so that its address can be compared with the parsed one below. Its
  // space does not split it, as it arrives as one argument.
  std::vector<std::string_view> args = {"--bootstrap-install", root, "--quiet"};
  auto bootstrap = parse(args);
  ASSERT_TRUE(bootstrap);
  auto* b = std::get_if<BootstrapInstallCommand>(&*bootstrap);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->root, root);
  // Borrowed, not copied: the root stays the argument's own bytes.
  EXPECT_EQ(b->root.data(), root.data());

  // The root is taken as it stands; checking it is the command's job.
  auto relative = parse({"--bootstrap-install", "relative/", "--quiet"});
  ASSERT_TRUE(relative);
  EXPECT_EQ(std::get<BootstrapInstallCommand>(*relative).root, "relative/");
}

// The forms match by exact text, order and count: a swapped pair, a repeated flag, another letter
// case or an extra argument is refused, and so is an empty root.
TEST(ManagerCommandLine, EverythingElseIsInvalidArguments) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL, making a view of 8 bytes. Without it the view would end at the
  // NUL and be the accepted "--quiet" of 7. A single empty argument likewise differs from the
  // empty list, which is accepted.
  for (const std::vector<std::string_view>& args : std::vector<std::vector<std::string_view>>{
           {"--delete-data"},
           {"--uninstall", "--delete-data"},
           {"--delete-data", "--quiet"},
           {"--quiet", "--uninstall"},
           {"--quiet", "--quiet"},
           {"--uninstall", "--delete-data", "--quiet"},
           {"--refresh-metadata"},
           {"--quiet", "--refresh-metadata"},
           {"--refresh-metadata", "--quiet", "--delete-data"},
           {"--bootstrap-install", "", "--quiet"},
           {"--bootstrap-install", "/root"},
           {"--bootstrap-install", "/root", "--QUIET"},
           {"--bootstrap-install", "/root", "--quiet", "--delete-data"},
           {"--uninstall", "--quiet", "--delete-data", "--quiet"},
           {"--uninstall", "--quiet", "--delete-data", "x", "y"},
           {"--Uninstall"},
           {"--uninstall "},
           {"--quiet\0"sv},
           {"-q"},
           {"--help"},
           {""},
       }) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto command = parse(args);
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error(), Error::InvalidArguments);
  }
}

}  // namespace
}  // namespace plumtessel::main
