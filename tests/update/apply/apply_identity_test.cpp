// The bundle identity checks of update application: the installed bundle
// read against the plan, the install-root name rule and the new bundle's
// check before the swap.

#include "update/apply/apply_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/io.h"
#include "support/bundle_fixture.h"
#include "support/test_support.h"

namespace plumtessel::test {
namespace {

// The JSON literals below spell this identifier out again, so a change here has to be made in them
// too.
constexpr const char* kId = "com.example.demo";

// With a null buffer realpath allocates the answer, so it is freed here after the copy; free
// accepts the null of a failed call, which comes back as an empty string. Resolving the temporary
// directory first keeps the machine's own links, such as /var on macOS, out of paths whose checks
// refuse links.
std::string realPathOrEmpty(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  std::string out = r ? r : "";
  ::free(r);
  return out;
}

// Folds success and failure into one string, so a table can hold both in one column. The value
// itself is dropped; tests that need it look at the result directly.
template <class T>
std::string errorOf(const Result<T>& r) {
  return r ? "ok" : std::string(errorName(r.error()));
}

// Starts from a complete installed bundle whose version.json the tests then overwrite. The checks
// take no I/O argument, so globals_ has to be alive while they run; as the last member it is also
// destroyed before the temporary directory.
class ApplyIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = realPathOrEmpty(tmp_.path());
    app_ = base_ + "/Demo.app";
    writeAppBundle(app_, AppBundleDescription{});
  }
  // Replaces the whole file, so the text passed must carry the identifier, channel and version
  // again.
  void writeIdentity(const std::string& json) { writeFile(app_ + "/Contents/Resources/version.json", json); }

  TempDir tmp_;
  std::string base_;
  std::string app_;
  MainGlobals globals_{platform::posixIo(), {}};
};

TEST_F(ApplyIdentity, InstalledIdentityFile) {
  // Holds fields without braces: a row adds its own name fields and the closing brace, or writes a
  // whole object when one of these three is what it varies.
  const std::string ok = R"("identifier":"com.example.demo","channel":"stable","version":"1.0")";
  struct Case {
    const char* what;
    std::string json;
    const char* error;
    std::string name = "Demo";
    // Unset stands for both an absent displayName and an explicit null, which the reader must not
    // tell apart.
    std::optional<std::string> display;
  } cases[] = {
      {"with display name", "{" + ok + R"(,"name":"Demo","displayName":"My Demo"})", "ok", "Demo", "My Demo"},
      {"display name null", "{" + ok + R"(,"name":"Demo","displayName":null})", "ok"},
      {"without display name", "{" + ok + R"(,"name":"Demo"})", "ok"},
      {"name as byte array", "{" + ok + R"(,"name":[68,101,109,111]})", "ok"},
      {"keys outside the subset",
       "{" + ok + R"(,"name":"Demo","hash":7,"baseUrl":null,"managed":{"a":[1,{}]},"x":true})", "ok"},
      {"display name with / and non-ASCII", "{" + ok + R"(,"name":"Demo","displayName":"A/B \u00e9"})", "ok", "Demo",
       "A/B \xc3\xa9"},
      {"empty display name", "{" + ok + R"(,"name":"Demo","displayName":""})", "InvalidUpdateIdentity"},
      {"tab in the name", "{" + ok + R"(,"name":"De\tmo"})", "InvalidUpdateIdentity"},
      {"0x7f in the name", "{" + ok + ",\"name\":\"De\x7fmo\"}", "InvalidUpdateIdentity"},
      {"0x7f in the display name", "{" + ok + ",\"name\":\"Demo\",\"displayName\":\"\x7f\"}", "InvalidUpdateIdentity"},
      {"empty version", R"({"identifier":"com.example.demo","channel":"stable","version":"","name":"Demo"})",
       "InvalidUpdateIdentity"},
      {"identifier in other case", R"({"identifier":"com.example.Demo","channel":"stable","version":"1","name":"D"})",
       "InvalidUpdateIdentity"},
      {"channel in other case", R"({"identifier":"com.example.demo","channel":"Stable","version":"1","name":"D"})",
       "InvalidUpdateIdentity"},
      {"name twice", "{" + ok + R"(,"name":"Demo","name":"Demo"})", "DuplicateField"},
      {"version missing", R"({"identifier":"com.example.demo","channel":"stable","name":"Demo"})", "MissingField"},
      {"name a number", "{" + ok + R"(,"name":5})", "UnexpectedToken"},
      {"display name a number", "{" + ok + R"(,"name":"Demo","displayName":5})", "UnexpectedToken"},
      {"not an object", "[]", "UnexpectedToken"},
      {"more after the object", "{" + ok + R"(,"name":"Demo"} x)", "SyntaxError"},
      {"empty file", "", "UnexpectedEndOfInput"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeIdentity(c.json);
    auto got = main::currentApplyUpdateIdentity(app_, kId, "stable");
    ASSERT_EQ(errorOf(got), c.error);
    // A refused row has no value to look at; its error was compared just above.
    if (!got) continue;
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->displayName, c.display);
  }
}

// The size limit is inclusive, and the file must be a real one at its own name.
TEST_F(ApplyIdentity, SizeBoundAndOpening) {
  const std::string head = R"({"identifier":"com.example.demo","channel":"stable","version":"1","name":"Demo"})";
  // Trailing spaces are valid JSON, so size alone decides. The padding is the limit minus the
  // object's length, which makes the file exactly the limit and accepted; one more space gives
  // StreamTooLong instead.
  writeIdentity(head + std::string(main::kMaxApplyUpdateIdentityBytes - head.size(), ' '));
  EXPECT_EQ(errorOf(main::currentApplyUpdateIdentity(app_, kId, "stable")), "ok");
  writeIdentity(head + std::string(main::kMaxApplyUpdateIdentityBytes - head.size() + 1, ' '));
  EXPECT_EQ(errorOf(main::currentApplyUpdateIdentity(app_, kId, "stable")), "StreamTooLong");

  const std::string resources = app_ + "/Contents/Resources";
  writeFile(base_ + "/real.json", head);
  // The name has to be free before symlink can take it, and the gap between the two also shows the
  // error for a missing file.
  ASSERT_EQ(::unlink((resources + "/version.json").c_str()), 0);
  EXPECT_EQ(errorOf(main::currentApplyUpdateIdentity(app_, kId, "stable")), "FileNotFound");
  // The link leads to the same valid text that passed above, so the refusal comes from the link
  // and not from the content.
  ASSERT_EQ(::symlink((base_ + "/real.json").c_str(), (resources + "/version.json").c_str()), 0);
  EXPECT_EQ(errorOf(main::currentApplyUpdateIdentity(app_, kId, "stable")), "SymLinkLoop");
}

// A plan's empty app_bundle_path reaches the identity read before its path
// check. It names the root, never a bundle in the helper's working directory.
TEST_F(ApplyIdentity, EmptyPathIsNeverTheWorkingDirectory) {
  // An empty bundle path followed by /Contents/Resources/version.json is looked up from the root,
  // so a real /Contents could change the expected FileNotFound.
  if (::access("/Contents", F_OK) == 0) GTEST_SKIP() << "this machine has a /Contents";
  writeIdentity(R"({"identifier":"com.example.demo","channel":"stable","version":"1","name":"Demo"})");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // Inside the bundle a relative Contents/Resources/version.json would find the valid identity
  // just written, and a wrong lookup would show up as "ok".
  ASSERT_EQ(::chdir(app_.c_str()), 0);
  const auto got = main::currentApplyUpdateIdentity("", kId, "stable");
  const auto legacy = main::legacyApplyUpdateDisplayName("", kId, "stable");
  // The working directory belongs to the whole process, so it is put back before the results are
  // compared and before later tests run.
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(errorOf(got), "FileNotFound");
  EXPECT_EQ(errorOf(legacy), "FileNotFound");
}

// The display name wins when it is set; null or absent falls back to the name. The channel is
// still compared, so a bundle of another channel yields an error and not a name.
TEST_F(ApplyIdentity, LegacyDisplayName) {
  // The closing brace is left off so that the lines below can append a field first.
  const std::string ok = R"({"identifier":"com.example.demo","channel":"stable","version":"1","name":"Demo")";
  writeIdentity(ok + R"(,"displayName":"My Demo"})");
  EXPECT_EQ(main::legacyApplyUpdateDisplayName(app_, kId, "stable").value_or("?"), "My Demo");
  writeIdentity(ok + R"(,"displayName":null})");
  EXPECT_EQ(main::legacyApplyUpdateDisplayName(app_, kId, "stable").value_or("?"), "Demo");
  writeIdentity(ok + "}");
  EXPECT_EQ(main::legacyApplyUpdateDisplayName(app_, kId, "canary").error(), Error::InvalidUpdateIdentity);
}

// A root may be named after the channel, the bundle name, or the display name. The display name
// stands bare on stable and takes a "-canary" suffix on canary: "My App" matches on stable and not
// on canary, while "My App-stable" matches on neither. For beta even a root equal to the channel
// is refused.
TEST(ApplyRootName, MatchesChannelNameOrDisplayName) {
  struct Case {
    std::string root, channel;
    std::optional<std::string_view> display;
    bool match;
  } cases[] = {
      {"canary", "canary", "My App", true},
      {"App", "canary", "My App", true},
      {"My App-canary", "canary", "My App", true},
      {"My App", "canary", "My App", false},
      {"My App-stable", "canary", "My App", false},
      {"My App-canar", "canary", "My App", false},
      {"My Ap-canary", "canary", "My App", false},
      {"My App_canary", "canary", "My App", false},
      {"stable", "stable", "My App", true},
      {"App", "stable", "My App", true},
      {"My App", "stable", "My App", true},
      {"My App-stable", "stable", "My App", false},
      {"My App", "stable", std::nullopt, false},
      {"App", "dev", std::nullopt, true},
      {"beta", "beta", "My App", false},
      {"App", "beta", "My App", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(main::applyUpdateRootMatchesIdentity(c.root, c.channel, "App", c.display), c.match)
        << c.root << " / " << c.channel;
  }
}

// The new bundle inside the transaction's new tree.
class NewBundle : public ::testing::Test {
 protected:
  // The version and hash match what check() passes as the plan's. The name differs from the
  // directory name Demo.app, so a returned "Demo Two" must have been read from the bundle.
  void SetUp() override {
    tree_ = realPathOrEmpty(tmp_.path()) + "/Demo.app.prepared-def456";
    bundle_ = tree_ + "/Demo.app";
    AppBundleDescription other_bundle;
    other_bundle.version = "2.0";
    other_bundle.hash = "def456";
    other_bundle.name = "Demo Two";
    writeAppBundle(bundle_, other_bundle);
  }
  // Holds the plan's side constant, so a test varies just the bundle on disk or its path.
  Result<std::string> check(const std::string& bundle) {
    return main::checkApplyUpdateNewBundleIdentity(bundle, kId, "stable", "2.0", "def456");
  }
  // Identifier and channel are fixed here; cases that vary those two write the whole file
  // themselves.
  void writeIdentity(const std::string& fields) {
    writeFile(bundle_ + "/Contents/Resources/version.json",
              R"({"identifier":"com.example.demo","channel":"stable",)" + fields + "}");
  }

  TempDir tmp_;
  std::string tree_;
  std::string bundle_;
  MainGlobals globals_{platform::posixIo(), {}};
};

// On success the check returns the new bundle's display name. Unlike the installed bundle's reader
// it requires that field: absent is MissingField and null is UnexpectedToken. Version and hash are
// compared exactly, so "2.0 " with a trailing space is refused.
TEST_F(NewBundle, IdentityOfThePlan) {
  auto ok = check(bundle_);
  ASSERT_TRUE(ok) << errorName(ok.error());
  EXPECT_EQ(*ok, "Demo Two");

  struct Case {
    const char* what;
    std::string fields;
    const char* error;
  } cases[] = {
      {"no display name", R"("version":"2.0","hash":"def456","name":"Demo")", "MissingField"},
      {"display name null", R"("version":"2.0","hash":"def456","displayName":null)", "UnexpectedToken"},
      {"display name with a newline", R"("version":"2.0","hash":"def456","displayName":"a\nb")",
       "InvalidUpdateIdentity"},
      {"other hash", R"("version":"2.0","hash":"def457","displayName":"D")", "InvalidUpdateIdentity"},
      {"other version", R"("version":"2.0 ","hash":"def456","displayName":"D")", "InvalidUpdateIdentity"},
      {"no hash", R"("version":"2.0","displayName":"D")", "MissingField"},
      {"keys outside the subset", R"("version":"2.0","hash":"def456","displayName":"D","name":1,"managed":{})", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeIdentity(c.fields);
    EXPECT_EQ(errorOf(check(bundle_)), c.error);
  }
  // The remaining fields agree with the plan, so the channel alone causes this refusal, and the
  // identifier alone the next one.
  writeFile(
      bundle_ + "/Contents/Resources/version.json",
      R"({"identifier":"com.example.demo","channel":"canary","version":"2.0","hash":"def456","displayName":"D"})");
  EXPECT_EQ(errorOf(check(bundle_)), "InvalidUpdateIdentity");
  writeFile(
      bundle_ + "/Contents/Resources/version.json",
      R"({"identifier":"com.example.other","channel":"stable","version":"2.0","hash":"def456","displayName":"D"})");
  EXPECT_EQ(errorOf(check(bundle_)), "InvalidUpdateIdentity");
}

// A link is refused even when it stays inside the bundle and leads to an object of the right kind.
// A check that followed links would accept these rows.
TEST_F(NewBundle, EveryLevelIsAPhysicalChildOfTheRightKind) {
  struct Case {
    const char* what;
    std::function<void(const std::string& b)> damage;
    const char* error;
  } cases[] = {
      {"launcher a link to a file inside",
       [](const std::string& b) {
         sh("cd " + shellQuote(b) + "/Contents/MacOS && mv launcher real && ln -s real launcher");
       },
       "InvalidUpdatePath"},
      {"launcher a directory",
       [](const std::string& b) { sh("cd " + shellQuote(b) + "/Contents/MacOS && rm launcher && mkdir launcher"); },
       "InvalidUpdatePath"},
      {"MacOS missing", [](const std::string& b) { removeTree(b + "/Contents/MacOS"); }, "InvalidUpdatePath"},
      {"uninstall missing", [](const std::string& b) { ::unlink((b + "/Contents/Resources/uninstall").c_str()); },
       "InvalidUpdatePath"},
      {"uninstall a link",
       [](const std::string& b) {
         // The target is an existing regular file, so the link cannot be mistaken for a missing
         // uninstall.
         sh("cd " + shellQuote(b) + "/Contents/Resources && rm uninstall && ln -s version.json uninstall");
       },
       "InvalidUpdatePath"},
      {"version.json a link",
       [](const std::string& b) {
         sh("cd " + shellQuote(b) + "/Contents/Resources && mv version.json v && ln -s v version.json");
       },
       "InvalidUpdatePath"},
      {"Contents a link to a directory inside",
       [](const std::string& b) { sh("cd " + shellQuote(b) + " && mv Contents Inner && ln -s Inner Contents"); },
       "InvalidUpdatePath"},
      {"Resources missing", [](const std::string& b) { removeTree(b + "/Contents/Resources"); }, "InvalidUpdatePath"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Damage is not undone row by row. The tree is removed and built again, so leftovers such as
    // "real" or "Inner" do not reach the next row.
    removeTree(tree_);
    AppBundleDescription other_bundle;
    other_bundle.version = "2.0";
    other_bundle.hash = "def456";
    writeAppBundle(bundle_, other_bundle);
    c.damage(bundle_);
    EXPECT_EQ(errorOf(check(bundle_)), c.error);
  }
}

// The bundle's own path follows the same rule as the levels below it: it must name a real
// directory, in plain form.
TEST_F(NewBundle, TheBundleItself) {
  EXPECT_EQ(errorOf(check(tree_ + "/Missing.app")), "InvalidUpdatePath");
  writeFile(tree_ + "/File.app", "x");
  EXPECT_EQ(errorOf(check(tree_ + "/File.app")), "InvalidUpdatePath");
  // The relative target resolves beside the link to the intact Demo.app, so nothing but the link
  // can be the reason for refusal.
  ASSERT_EQ(::symlink("Demo.app", (tree_ + "/Link.app").c_str()), 0);
  EXPECT_EQ(errorOf(check(tree_ + "/Link.app")), "InvalidUpdatePath");
  // The kernel would open the same directory with the trailing slash; the spelling is what is
  // refused.
  EXPECT_EQ(errorOf(check(tree_ + "/Demo.app/")), "InvalidUpdatePath");
}

// These are pure string joins: no such bundle exists, and no fixture or globals are needed.
TEST(ApplyBundlePaths, LauncherAndResources) {
  EXPECT_EQ(main::applyUpdateLauncherPath("/A/Demo.app"), "/A/Demo.app/Contents/MacOS/launcher");
  EXPECT_EQ(main::applyUpdateBundleResourcePath("/A/Demo.app", "uninstall"),
            "/A/Demo.app/Contents/Resources/uninstall");
}

}  // namespace
}  // namespace plumtessel::test
