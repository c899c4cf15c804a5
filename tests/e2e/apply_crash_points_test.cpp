// Every I/O call of an update application fails once, in order, through
// the manager's whole run: a clean run counts them, then one run per point
// fails exactly that call. After each, one whole build is at the
// application's path (the old one after a failure, the new one after a
// success) and the result names the failure. Then the user's next steps,
// with the built executable: start what stands at the path, prepare the
// build the application is after (the same one after a failure, the next
// one after a success), apply it through a helper copy, and find that
// build whole and nothing of any update left behind.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "install/uninstall_manifest.h"
#include "platform/globals.h"
#include "platform/io.h"
#include "support/bundle_fixture.h"
#include "support/fault_io.h"
#include "support/test_support.h"
#include "support/update_life.h"
#include "update/apply/apply_manager.h"

namespace plumtessel::test {
namespace {

constexpr Error kInjected = Error::InputOutput;
constexpr int kMaxPoints = 30;

class ApplyCrashPoints : public ::testing::TestWithParam<int> {
 protected:
  using L = UpdateLife;

  // Build b1 installed, and b2 ready to be applied as transaction B:
  // prepared by a real preparation (schema 2), or retained as a tar
  // (schema 1), with its plan and the helper copy, the application gone.
  void SetUp() override {
    fault_.skipSyncs();
    life_.emplace(false);
    if (schema() == 2) {
      const ProcessResult prepared = life_->prepare("b2", L::kTxA);
      ASSERT_EQ(prepared.exit_code, 0) << prepared.err;
      life_->writePlanFromRecord(L::kTxB);
    } else {
      life_->retain("b2", L::kTxB);
    }
    pristine_ = traces_ / "pristine";
    sh("cp -a " + shellQuote(life_->box().root()) + " " + shellQuote(pristine_));
  }
  void TearDown() override {
    globals_.reset();
    main::g_io = &platform::posixIo();
  }

  int schema() const { return GetParam(); }
  void restore() const {
    removeTree(life_->box().root());
    sh("cp -a " + shellQuote(pristine_) + " " + shellQuote(life_->box().root()));
  }

  // The helper's run of transaction B, in-process through the faulty Io.
  Result<void> apply() {
    globals_.reset();
    exe_io_.emplace(fault_, life_->helperPath(L::kTxB));
    globals_.emplace(*exe_io_, platform::EnvMap{{"HOME", life_->box().home()}, {"PATH", "/usr/bin:/bin"}});
    main::ApplyUpdateHooks hooks;
    hooks.probe = [](pid_t) { return ESRCH; };
    auto r = main::runApplyUpdateManager(life_->planPath(L::kTxB), hooks);
    globals_.reset();
    main::g_io = &platform::posixIo();
    return r;
  }
  std::string resultPath() const {
    return life_->root() + "/.plumtessel-update-" + std::string(L::kTxB) + ".result.json";
  }
  std::string result() const { return exists(resultPath()) ? readFile(resultPath()) : ""; }
  bool integrated() const {
    auto m = main::loadAndValidateMacosManifest(life_->root() + "/.plumtessel-uninstall.json", life_->root());
    return m && m->app_bundle_path == realPathOf(life_->app());
  }

  // What the user and the application do next: start what stands at the
  // path, which must be `at`, then prepare `next` and apply it.
  void nextUpdate(const std::string& at, const std::string& next) {
    const std::optional<std::string> started = life_->start();
    ASSERT_TRUE(started) << "no whole build runs at " << life_->app();
    EXPECT_EQ(*started, at);
    const ProcessResult prepared = life_->prepare(next, L::kTxC);
    ASSERT_EQ(prepared.exit_code, 0) << prepared.err;
    life_->writePlanFromRecord(L::kTxD);
    const ProcessResult applied = life_->apply(L::kTxD);
    ASSERT_EQ(applied.exit_code, 0) << applied.err;
    life_->expectUpdatedTo(next);
  }

  MemoryTempDirs memory_;
  TempDir traces_;
  std::optional<UpdateLife> life_;
  FaultIo fault_;
  std::string pristine_;
  std::optional<ExePathIo> exe_io_;
  std::optional<MainGlobals> globals_;
};

TEST_P(ApplyCrashPoints, EveryFailedCallLeavesOneWholeBuildAndTheNextUpdateGoesThrough) {
  ASSERT_TRUE(apply());
  ASSERT_TRUE(life_->isBuild(life_->app(), "b2"));
  const int count = fault_.failableCalls();

  int failed = 0;
  // The calls whose failure the run rides out: it still succeeds.
  std::string ridden_out;
  std::map<std::string, int> names;
  const std::vector<int> points = sweepPoints(count, kMaxPoints);
  for (int k : points) {
    restore();
    fault_.reset();
    fault_.failNthOfAny(k, kInjected);
    auto r = apply();
    const auto call = fault_.failedCall();
    ASSERT_TRUE(call) << "point " << k << " was not reached";
    SCOPED_TRACE("schema " + std::to_string(schema()) + ", point " + std::to_string(k) + " of " +
                 std::to_string(count) + ": " + opName(call->first) + " " + call->second);
    fault_.reset();
    const std::string res = result();
    if (r) {
      ridden_out += std::string(" ") + opName(call->first);
      EXPECT_TRUE(life_->isBuild(life_->app(), "b2"));
      EXPECT_EQ(resultField(res, "success"), "true");
      EXPECT_TRUE(integrated());
      // The new build runs and takes the next update.
      nextUpdate("b2", "b3");
    } else {
      ++failed;
      EXPECT_TRUE(life_->isBuild(life_->app(), "b1")) << errorName(r.error());
      EXPECT_TRUE(integrated());
      // The result names the failure, unless it is the result's own
      // publication that failed.
      if (!res.empty()) {
        EXPECT_EQ(resultField(res, "success"), "false");
        EXPECT_EQ(resultField(res, "message"), errorName(r.error()));
      }
      // Path checks give their own names to a failed look at a path.
      ++names[std::string(errorName(r.error()))];
      // The relaunched old build prepares the same update again and
      // applies it.
      nextUpdate("b1", "b2");
    }
    if (::testing::Test::HasFailure()) break;
  }
  std::string seen;
  for (const auto& [name, n] : names) seen += " " + name + ":" + std::to_string(n);
  std::printf(
      "apply schema %d (failed calls): %d calls, %zu fault points tried, %d failed (the old build at the path):%s; "
      "succeeded (the new build at the path) despite a failed:%s\n",
      schema(), count, points.size(), failed, seen.c_str(), ridden_out.c_str());
}

INSTANTIATE_TEST_SUITE_P(Apply, ApplyCrashPoints, ::testing::Values(2, 1),
                         [](const ::testing::TestParamInfo<int>& p) { return "Schema" + std::to_string(p.param); });

}  // namespace
}  // namespace plumtessel::test
