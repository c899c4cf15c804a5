// A preparation in which one open, write, rename or sync fails: the installed
// application stays as it was, nothing is left half-published, and the next
// run publishes the build. Runs in-process over the fault wrapper, against a
// loopback server and an application installed by the real installer.

#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/bundle_fixture.h"
#include "support/fault_io.h"
#include "support/http_fixture.h"
#include "support/prepare_fixture.h"
#include "update/prepare/prepare_update.h"

namespace plumtessel::test {
namespace {

std::string nameOf(const Result<void>& r) { return r ? "ok" : std::string(errorName(r.error())); }

TEST(PrepareFaults, OneFailedOperationLeavesNothingTheNextRunCannotClean) {
  TempDir served;
  AppBundleDescription target;
  target.hash = "new1";
  FixtureServer server(fileRoutes({{"/u/" + artifactName(target) + "?cache=" + kTx, served / artifactName(target)}}));
  UpdateSandbox sandbox(AppBundleDescription{}, server.url("/u"));
  const PackedBuild build = sandbox.build("new1", "2.0", "-q", false);
  sh("cp " + shellQuote(build.zst) + " " + shellQuote(served / artifactName(target)));
  const std::string request = sandbox.writeRequest(sandbox.request(build));
  const std::string prepared = sandbox.preparedPath("new1");
  const std::string record = sandbox.selfExtraction() + "/.plumtessel-prepared-update.json";
  const std::string recipe = sandbox.selfExtraction() + "/new1.recipe.json";
  const std::string installed = treeDigest(sandbox.app());
  const std::string expected = treeDigest(build.tree);

  auto prepare = [&](FaultIo& io) {
    MainGlobals globals(io, platform::EnvMap{{"HOME", sandbox.box().home()}});
    return prepare_update::run(std::pmr::get_default_resource(), io, globals.env(), request);
  };
  auto stages = [&] {
    std::vector<std::string> out;
    for (const std::string& name : listDir(sandbox.appParent())) {
      if (name.find(".app.prepare-") != std::string::npos) out.push_back(name);
    }
    return out;
  };
  auto published = [&] {
    return test::exists(record) && test::exists(recipe) && treeDigest(prepared + "/Demo.app") == expected;
  };
  auto unpublish = [&] { sh("rm -rf " + shellQuote(prepared) + " " + shellQuote(record) + " " + shellQuote(recipe)); };

  // How often a clean run calls each operation.
  const std::vector<std::pair<Op, const char*>> ops = {
      {Op::OpenFile, "openFile"},
      {Op::OpenDir, "openDir"},
      {Op::MakeDir, "makeDir"},
      {Op::WriteAll, "writeAll"},
      {Op::PwriteAll, "pwriteAll"},
      {Op::Fsync, "fsync"},
      {Op::SyncFileSystem, "syncFileSystem"},
      {Op::Rename, "rename"},
      {Op::RenameNoReplace, "renameNoReplace"},
      {Op::AtomicWriteFile, "atomicWriteFile"},
      {Op::Lock, "lock"},
      {Op::Chmod, "chmod"},
  };
  std::map<Op, int> counts;
  {
    FaultIo io;
    ASSERT_EQ(nameOf(prepare(io)), "ok");
    ASSERT_TRUE(published());
    for (const auto& [op, name] : ops) counts[op] = io.calls(op);
  }
  unpublish();
  EXPECT_GT(counts[Op::AtomicWriteFile], 1);
  EXPECT_GT(counts[Op::RenameNoReplace], 0);

  for (const auto& [op, name] : ops) {
    for (int n = 1; n <= counts[op]; ++n) {
      SCOPED_TRACE(std::string(name) + " #" + std::to_string(n));
      FaultIo faulty;
      faulty.failNth(op, n, Error::InputOutput);
      const Result<void> r = prepare(faulty);
      EXPECT_EQ(treeDigest(sandbox.app()), installed);
      EXPECT_TRUE(stages().empty());
      if (r) {
        EXPECT_TRUE(published());
      } else {
        // Either published in full or not at all.
        EXPECT_FALSE(test::exists(record));
        EXPECT_FALSE(test::exists(prepared));
      }
      // A failed run may leave the stored recipe of the new build (besides
      // the lock file); the next run must go through it. Without it the state
      // is the one before the run.
      if (!r && test::exists(recipe)) {
        FaultIo clean;
        EXPECT_EQ(nameOf(prepare(clean)), "ok");
        EXPECT_TRUE(published());
      }
      unpublish();
    }
  }
}

}  // namespace
}  // namespace plumtessel::test
