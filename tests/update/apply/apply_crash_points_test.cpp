// Every I/O call of an update application fails once, in order, through
// the manager's whole run: a clean run counts them, then one run per point
// fails exactly that call. After each, one whole build is at the
// application's path (the old one after a failure, the new one after a
// success), the result names the failure, and the next update of the
// application (prepared again, as the relaunched application does it)
// goes through.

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
#include "support/update_fixture.h"
#include "update/apply/apply_manager.h"

namespace plumtessel::test {
namespace {

constexpr std::uint32_t kGone = 424242;
constexpr Error kInjected = Error::InputOutput;
constexpr int kMaxPoints = 30;

std::string field(const std::string& json, const std::string& key) {
  const std::string k = "\"" + key + "\": ";
  auto at = json.find(k);
  if (at == std::string::npos) return "<none>";
  at += k.size();
  auto end = json.find_first_of(",\n", at);
  std::string v = json.substr(at, end - at);
  if (!v.empty() && v.front() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

class ApplyCrashPoints : public ::testing::TestWithParam<int> {
 protected:
  ApplyCrashPoints() : f_(false) {}
  void SetUp() override {
    fault_.skipSyncs();
    update();
    pristine_ = f_.box().root() + ".pristine";
    sh("cp -a " + shellQuote(f_.box().root()) + " " + shellQuote(pristine_));
  }
  void TearDown() override {
    globals_.reset();
    main::g_io = &platform::posixIo();
    removeTree(pristine_);
  }

  int schema() const { return GetParam(); }
  // The new build prepared (or retained) beside the installed one, with
  // its plan and the helper copy, as the application leaves them.
  void update() { schema() == 2 ? f_.prepare(kGone) : f_.retain(kGone); }
  void restore() {
    const std::string root = f_.box().root();
    sh("rm -rf " + shellQuote(root) + " && cp -a " + shellQuote(pristine_) + " " + shellQuote(root));
  }

  Result<void> apply() {
    globals_.reset();
    exe_io_.emplace(fault_, f_.helper());
    globals_.emplace(*exe_io_, platform::EnvMap{{"HOME", f_.box().home()}, {"PATH", "/usr/bin:/bin"}});
    main::ApplyUpdateHooks hooks;
    hooks.probe = [](pid_t) { return ESRCH; };
    auto r = main::runApplyUpdateManager(f_.planPath(), hooks);
    globals_.reset();
    main::g_io = &platform::posixIo();
    return r;
  }
  std::string result() const { return exists(f_.resultPath()) ? readFile(f_.resultPath()) : ""; }
  bool integrated() const {
    auto m = main::loadAndValidateMacosManifest(f_.root() + "/.plumtessel-uninstall.json", f_.root());
    return m && m->app_bundle_path == f_.app();
  }

  MemoryTempDirs memory_;
  UpdateFixture f_;
  FaultIo fault_;
  std::string pristine_;
  std::optional<ExePathIo> exe_io_;
  std::optional<MainGlobals> globals_;
};

TEST_P(ApplyCrashPoints, EveryFailedCallLeavesOneWholeBuildAndTheNextUpdateGoesThrough) {
  ASSERT_TRUE(apply());
  ASSERT_TRUE(f_.newAtApp());
  const int count = fault_.failableCalls();

  int failed = 0;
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
      EXPECT_TRUE(f_.newAtApp());
      EXPECT_EQ(field(res, "success"), "true");
      EXPECT_TRUE(integrated());
      continue;
    }
    ++failed;
    EXPECT_TRUE(f_.oldAtApp()) << errorName(r.error());
    EXPECT_TRUE(integrated());
    // The result names the failure, unless it is the result's own
    // publication that failed.
    if (!res.empty()) {
      EXPECT_EQ(field(res, "success"), "false");
      EXPECT_EQ(field(res, "message"), errorName(r.error()));
    }
    // Path checks give their own names to a failed look at a path.
    ++names[std::string(errorName(r.error()))];

    // The relaunched old build prepares the update again and applies it.
    removeTree(f_.prepared());
    removeTree(f_.resultPath());
    update();
    auto again = apply();
    ASSERT_TRUE(again) << errorName(again.error());
    EXPECT_TRUE(f_.newAtApp());
    EXPECT_FALSE(exists(f_.backup()));
    EXPECT_TRUE(integrated());
    if (::testing::Test::HasFailure()) break;
  }
  std::string seen;
  for (const auto& [name, n] : names) seen += " " + name + ":" + std::to_string(n);
  std::printf("apply schema %d (failed calls): %d calls, %zu fault points tried, %d failed:%s\n", schema(), count,
              points.size(), failed, seen.c_str());
}

INSTANTIATE_TEST_SUITE_P(Apply, ApplyCrashPoints, ::testing::Values(2, 1),
                         [](const ::testing::TestParamInfo<int>& p) { return "Schema" + std::to_string(p.param); });

}  // namespace
}  // namespace plumtessel::test
