// The apply plan: loading it strictly, proving every field and path in it
// (with how far the plan and result paths were proven), and the lenient
// reading of the prepared-update record.

#include "update/apply/apply_plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "install/uninstall_manifest.h"
#include "platform/digest.h"
#include "support/bundle_fixture.h"
#include "support/fault_io.h"
#include "support/test_support.h"
#include "update/apply/apply_fixture.h"

namespace plumtessel::test {
namespace {

// Works for a Result of any value type, since only the success state and the error are read.
template <class T>
std::string errorOf(const Result<T>& r) {
  return r ? "ok" : std::string(errorName(r.error()));
}

// Tests edit the plan or the files of an ApplyWorld, write the plan out and then load or validate
// it. validate() runs both steps in order and leaves in flags_ how far the proof came.
class ApplyPlan : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  // A new world for each case that changes more than the plan.
  void fresh() {
    world_ = std::make_unique<ApplyWorld>();
    world_->build();
    // The expected install root is derived from HOME, so HOME must follow each new world;
    // otherwise the plan's paths would be compared with the previous world's.
    globals_.env()["HOME"] = world_->home;
  }

  // The flags are cleared before loading, so a plan that fails to load reports nothing proven
  // instead of keeping the flags of an earlier case.
  Result<main::ValidatedApplyUpdateContext> validate() {
    flags_ = {};
    auto loaded = main::loadApplyUpdatePlan(w().plan_path);
    if (!loaded) return fail(loaded.error());
    return main::validateApplyUpdatePlanAndPaths(w().plan_path, loaded->plan, flags_);
  }
  // Gives "plan/result" when both paths were proven, "plan/-" when only the plan path was, and
  // "-/-" when neither was.
  std::string bothFlags() const {
    return std::string(flags_.plan_proven ? "plan" : "-") + "/" + (flags_.result_proven ? "result" : "-");
  }

  FaultIo io_;
  // Built from io_, so it must stay below it in the declaration order.
  MainGlobals globals_{io_, {}};
  std::unique_ptr<ApplyWorld> world_;
  ApplyWorld& w() { return *world_; }
  main::ApplyUpdateValidationFlags flags_;
};

TEST_F(ApplyPlan, LoadingIsStrict) {
  struct Case {
    const char* what;
    // Setting a key to {} leaves it out of the plan, which is different from setting it to the
    // JSON text null.
    std::function<void(ApplyWorld&)> change;
    const char* error;
  } cases[] = {
      {"as written", [](ApplyWorld&) {}, "ok"},
      {"numbers as strings and whole fractions",
       [](ApplyWorld& w) {
         // Loading takes a number in quotes, and 4.242e3 is accepted because its value is the
         // whole number 4242. A value of 1.5 is refused as InvalidNumber.
         w.set("schema_version", "\"2\"");
         w.set("parent_pid", "4.242e3");
       },
       "ok"},
      {"null optional paths", [](ApplyWorld& w) { w.set("staging_path", "null"); }, "ok"},
      {"absent optional keys",
       [](ApplyWorld& w) {
         for (const char* k : {"retained_tar_path", "staging_path", "recipe_path", "recipe_sha256"}) w.set(k, {});
       },
       "ok"},
      {"a key more", [](ApplyWorld& w) { w.set("artifact_file", "\"x\""); }, "UnknownField"},
      {"without parent_pid", [](ApplyWorld& w) { w.set("parent_pid", {}); }, "MissingField"},
      {"without result_path", [](ApplyWorld& w) { w.set("result_path", {}); }, "MissingField"},
      {"hash twice", [](ApplyWorld& w) { w.plan.emplace_back("hash", "\"def456\""); }, "DuplicateField"},
      {"retained_tar_path null", [](ApplyWorld& w) { w.set("retained_tar_path", "null"); }, "UnexpectedToken"},
      {"parent_pid negative", [](ApplyWorld& w) { w.set("parent_pid", "-1"); }, "Overflow"},
      {"parent_pid above 32 bits", [](ApplyWorld& w) { w.set("parent_pid", "4294967296"); }, "Overflow"},
      {"parent_pid a fraction", [](ApplyWorld& w) { w.set("parent_pid", "1.5"); }, "InvalidNumber"},
      {"parent_pid no number", [](ApplyWorld& w) { w.set("parent_pid", "\"x\""); }, "InvalidCharacter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Changes here touch only the plan, so restoring the default plan is enough and the world can
    // be shared. The duplicate hash is appended to the list directly, so that the key is written
    // twice.
    w().plan = w().defaultPlan();
    // The parent_pid cases mark the edges of an unsigned 32 bit value: -1 lies below it, and
    // 4294967296 is 2^32, one more than the largest value. Both are Overflow, whereas text that is
    // no number is InvalidCharacter.
    c.change(w());
    w().writePlan();
    EXPECT_EQ(errorOf(main::loadApplyUpdatePlan(w().plan_path)), c.error);
  }
  // Valid JSON of the wrong shape and text that breaks off inside an object are told apart by
  // their errors.
  writeFile(w().plan_path, "[]");
  EXPECT_EQ(errorOf(main::loadApplyUpdatePlan(w().plan_path)), "UnexpectedToken");
  writeFile(w().plan_path, "{\"hash\":");
  EXPECT_EQ(errorOf(main::loadApplyUpdatePlan(w().plan_path)), "UnexpectedEndOfInput");
}

TEST_F(ApplyPlan, LoadedValues) {
  // An optional path set to null and one whose key is absent must both load as nullopt.
  w().set("staging_path", "null");
  w().set("recipe_path", {});
  w().set("version", "\"2.0 \\u00e9\"");
  w().writePlan();
  auto loaded = main::loadApplyUpdatePlan(w().plan_path);
  ASSERT_TRUE(loaded) << errorName(loaded.error());
  const main::ApplyUpdatePlan& p = loaded->plan;
  EXPECT_EQ(p.transaction_id, ApplyWorld::kTid);
  EXPECT_EQ(p.version, "2.0 \xc3\xa9");
  EXPECT_EQ(p.channel_root, w().root);
  // This field is a plain string, not an optional: no tar is the empty string, and null is refused
  // on loading.
  EXPECT_EQ(p.retained_tar_path, "");
  EXPECT_EQ(p.staging_path, std::nullopt);
  EXPECT_EQ(p.recipe_path, std::nullopt);
  EXPECT_EQ(p.recipe_sha256, platform::sha256Hex(w().recipe_bytes));
  EXPECT_EQ(p.result_path, w().result_path);
  EXPECT_EQ(p.schema_version, 2u);
  EXPECT_EQ(p.parent_pid, 4242u);
}

TEST_F(ApplyPlan, LoadingTheFile) {
  const std::string text = w().planJson();
  // Spaces after the object are legal JSON, so padding changes only the size. A file of exactly
  // the maximum loads, and one byte more is refused.
  writeFile(w().plan_path, text + std::string(main::kMaxApplyUpdatePlanBytes - text.size(), ' '));
  EXPECT_EQ(errorOf(main::loadApplyUpdatePlan(w().plan_path)), "ok");
  writeFile(w().plan_path, text + std::string(main::kMaxApplyUpdatePlanBytes - text.size() + 1, ' '));
  EXPECT_EQ(errorOf(main::loadApplyUpdatePlan(w().plan_path)), "InvalidUpdatePlan");

  w().writePlan();
  // A fresh count makes the first read after this point the one that fails. Read and open errors
  // reach the caller unchanged, unlike path errors.
  io_.reset();
  io_.failNth(Op::Read, 1, Error::InputOutput);
  EXPECT_EQ(errorOf(main::loadApplyUpdatePlan(w().plan_path)), "InputOutput");
  io_.reset();
  io_.failIf(
      Op::OpenFile, [](std::string_view) { return true; }, Error::AccessDenied);
  EXPECT_EQ(errorOf(main::loadApplyUpdatePlan(w().plan_path)), "AccessDenied");
  io_.reset();

  // Moving the plan away leaves its path missing, which is reported as InvalidUpdatePath and not
  // as a file that was not found. The moved file then serves as an intact target for the link.
  const std::string real = w().root + "/real.json";
  ASSERT_EQ(::rename(w().plan_path.c_str(), real.c_str()), 0);
  EXPECT_EQ(errorOf(main::loadApplyUpdatePlan(w().plan_path)), "InvalidUpdatePath");
  ASSERT_EQ(::symlink(real.c_str(), w().plan_path.c_str()), 0);
  // Without the reset, the opens made by the earlier loads would be counted in the check that a
  // link is never opened.
  io_.reset();
  EXPECT_EQ(errorOf(main::loadApplyUpdatePlan(w().plan_path)), "InvalidUpdatePath");
  EXPECT_EQ(io_.calls(Op::OpenFile), 0) << "a link is refused before it is opened";
  ASSERT_EQ(::unlink(w().plan_path.c_str()), 0);
  // A plain open of a pipe for reading waits for a writer, so the kind of the file has to be
  // settled before it is opened.
  ASSERT_EQ(::mkfifo(w().plan_path.c_str(), 0600), 0);
  EXPECT_EQ(errorOf(main::loadApplyUpdatePlan(w().plan_path)), "InvalidUpdatePath");
  // The doubled slash makes the path non-canonical, which is refused whatever lies there.
  EXPECT_EQ(errorOf(main::loadApplyUpdatePlan(w().root + "//" + main::applyUpdatePlanName(ApplyWorld::kTid).value())),
            "InvalidUpdatePath");
}

// Each row breaks one field while all paths stay valid. The errors, and flags that show nothing
// proven, confirm that fields are checked before any path.
TEST_F(ApplyPlan, FieldRulesComeFirst) {
  struct Case {
    const char* key;
    // This is raw JSON, quotes included, so a row can hold a number, an escape or a bare byte. A
    // version may have 256 bytes but not 257. Bytes above ASCII pass, even an invalid \xff, but
    // control characters such as a tab or \x7f do not.
    std::string raw;
    const char* error;
  } cases[] = {
      {"version", "\"" + std::string(256, 'v') + "\"", "ok"},
      {"version", "\"2.0 \xc3\xa9 \xff\"", "ok"},
      {"version", "\"" + std::string(257, 'v') + "\"", "InvalidUpdatePlan"},
      {"version", "\"\"", "InvalidUpdatePlan"},
      {"version", "\"2.0\\t\"", "InvalidUpdatePlan"},
      {"version", "\"2.0\x7f\"", "InvalidUpdatePlan"},
      {"hash", "\"Def456\"", "InvalidUpdatePlan"},
      {"hash", "\"" + std::string(14, 'a') + "\"", "InvalidUpdatePlan"},
      {"hash", "\"\"", "InvalidUpdatePlan"},
      {"hash", "\"de-456\"", "InvalidUpdatePlan"},
      {"parent_pid", "0", "InvalidUpdatePlan"},
      {"schema_version", "3", "InvalidUpdatePlan"},
      {"schema_version", "0", "InvalidUpdatePlan"},
      {"transaction_id", "\"0123456789ABCDEF0123456789abcdef\"", "InvalidUpdatePlan"},
      {"platform", "\"linux\"", "InvalidUpdatePlan"},
      {"arch", "\"arm64\"", "InvalidUpdatePlan"},
      // The channel is a field rule, so it fails before the identifier's.
      {"channel", "\"beta\"", "InvalidUpdatePlan"},
      {"identifier", "\"..\"", "InvalidUpdateIdentity"},
      {"identifier", "\"a/b\"", "InvalidUpdateIdentity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.raw.substr(0, 40));
    w().plan = w().defaultPlan();
    // A hash has to be lowercase letters and digits: "Def456" and "de-456" fail on one character
    // each, while 14 valid letters fail on length.
    w().set(c.key, c.raw);
    // A version of its own is recorded in the prepared update too.
    const bool version = std::string(c.key) == "version";
    // Cutting off the first and last character removes the quotes around the version. The record
    // then agrees with the plan, so the long and non-ASCII versions are not refused for a
    // mismatch.
    writeFile(w().record, w().recordJson(version ? c.raw.substr(1, c.raw.size() - 2) : "2.0"));
    w().writePlan();
    EXPECT_EQ(errorOf(validate()), c.error);
    if (std::string(c.error) != "ok") {
      // A failed field rule must leave both flags unset, since no path has been looked at by then.
      EXPECT_EQ(bothFlags(), "-/-");
    }
  }
}

TEST_F(ApplyPlan, ValidPlanAndItsContext) {
  auto context = validate();
  ASSERT_TRUE(context) << errorName(context.error());
  // With a manifest present, the display name comes from it. The next test removes the manifest to
  // reach the other source of the name.
  EXPECT_EQ(context->previous_display_name, "Demo");
  EXPECT_EQ(context->install_root_name, "stable");
  EXPECT_TRUE(context->had_uninstall_manifest);
  EXPECT_EQ(bothFlags(), "plan/result");
  // An earlier result is replaced later, so it may be there.
  writeFile(w().result_path, "{}");
  EXPECT_EQ(errorOf(validate()), "ok");
}

TEST_F(ApplyPlan, WithoutAManifestTheInstalledBundleNamesTheApplication) {
  ASSERT_EQ(::unlink((w().root + "/.plumtessel-uninstall.json").c_str()), 0);
  // The name and the display name differ on purpose: the expected "Demo App" proves that the
  // display name is the one taken.
  writeFile(w().app + "/Contents/Resources/version.json",
            R"({"identifier":"com.example.demo","name":"Demo","displayName":"Demo App","channel":"stable",)"
            R"("version":"1.0","hash":"abc123"})");
  auto context = validate();
  ASSERT_TRUE(context) << errorName(context.error());
  EXPECT_EQ(context->previous_display_name, "Demo App");
  EXPECT_FALSE(context->had_uninstall_manifest);

  // A manifest that is there but cannot be read is no missing manifest.
  writeFile(w().root + "/.plumtessel-uninstall.json", "{not json");
  EXPECT_EQ(errorOf(validate()), "SyntaxError");
}

// The proof runs in stages: first the plan's own place in the expected install root, then the
// result path, then everything else. The flags must be right on failure as well, because they tell
// which of the two paths were proven by then.
TEST_F(ApplyPlan, PathsAndFlags) {
  const std::string other_id_root = w().home + "/Library/Application Support/com.example.other";
  struct Case {
    const char* what;
    std::function<void(ApplyWorld&)> change;
    const char* error;
    // Written in the form that bothFlags() returns.
    const char* flags;
  } cases[] = {
      {"channel_root not canonical", [](ApplyWorld& w) { w.set("channel_root", jsonText(w.root + "/")); },
       "InvalidUpdatePath", "-/-"},
      {"channel_root of another application",
       [&](ApplyWorld& w) {
         makeDirs(other_id_root + "/stable");
         w.set("channel_root", jsonText(other_id_root + "/stable"));
       },
       "InvalidUpdatePath", "-/-"},
      {"channel_root one level deeper",
       [](ApplyWorld& w) { w.set("channel_root", jsonText(w.root + "/self-extraction")); }, "InvalidUpdatePath", "-/-"},
      {"result_path outside the install root",
       [](ApplyWorld& w) {
         // The file name is the right one and only the directory is wrong. By then the plan path
         // is proven, so only the result flag is missing.
         w.set("result_path", jsonText(w.home + "/.plumtessel-update-" + ApplyWorld::kTid + ".result.json"));
       },
       "InvalidUpdatePath", "plan/-"},
      {"result_path of another transaction",
       [](ApplyWorld& w) {
         // Thirty-two times "f" is a well-formed transaction id, so the path fails only because
         // the id is not the plan's own.
         w.set("result_path", jsonText(w.root + "/.plumtessel-update-" + std::string(32, 'f') + ".result.json"));
       },
       "InvalidUpdatePath", "plan/-"},
      {"result_path a directory", [](ApplyWorld& w) { makeDirs(w.result_path); }, "InvalidUpdatePath", "plan/-"},
      {"result_path a link",
       [](ApplyWorld& w) {
         writeFile(w.root + "/elsewhere.json", "{}");
         // The link target is an ordinary file in the same directory, which shows that being a
         // link is enough to be refused.
         sh("ln -s elsewhere.json " + shellQuote(w.result_path));
       },
       "InvalidUpdatePath", "plan/-"},
      {"recipe_sha256 in capitals",
       [](ApplyWorld& w) {
         // The digest is the correct one for the recipe and only its letter case changes, so the
         // refusal concerns the spelling. The cast to unsigned char is needed because toupper is
         // undefined for negative values.
         std::string upper = platform::sha256Hex(w.recipe_bytes);
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         w.set("recipe_sha256", jsonText(upper));
       },
       "InvalidUpdatePlan", "plan/result"},
      {"schema 1 with the fields of schema 2", [](ApplyWorld& w) { w.set("schema_version", "1"); }, "InvalidUpdatePlan",
       "plan/result"},
      {"schema 2 with a retained tar",
       [](ApplyWorld& w) { w.set("retained_tar_path", jsonText(w.self_extraction + "/def456.tar")); },
       "InvalidUpdatePlan", "plan/result"},
      {"recipe of another build",
       [](ApplyWorld& w) { w.set("recipe_path", jsonText(w.self_extraction + "/abc123.recipe.json")); },
       "InvalidUpdatePath", "plan/result"},
      {"recipe outside self-extraction",
       [](ApplyWorld& w) { w.set("recipe_path", jsonText(w.root + "/def456.recipe.json")); }, "InvalidUpdatePath",
       "plan/result"},
      {"staging_path of another build",
       [](ApplyWorld& w) { w.set("staging_path", jsonText(w.app + ".prepared-abc123")); }, "InvalidUpdatePath",
       "plan/result"},
      {"staging_path the stage", [](ApplyWorld& w) { w.set("staging_path", jsonText(w.app + ".prepare-x")); },
       "InvalidUpdatePath", "plan/result"},
      {"prepared bundle missing", [](ApplyWorld& w) { removeTree(w.prepared); }, "InvalidUpdatePath", "plan/result"},
      {"prepared bundle a link",
       [](ApplyWorld& w) {
         // The bundle keeps its contents and stays in the same directory under another name, so
         // nothing but the link can cause the refusal.
         sh("mv " + shellQuote(w.prepared) + " " + shellQuote(w.apps + "/elsewhere") + " && ln -s elsewhere " +
            shellQuote(w.prepared));
       },
       "InvalidUpdatePath", "plan/result"},
      {"record missing", [](ApplyWorld& w) { ::unlink(w.record.c_str()); }, "InvalidPreparedUpdate", "plan/result"},
      {"record of another version", [](ApplyWorld& w) { writeFile(w.record, w.recordJson("2.1")); },
       "InvalidPreparedUpdate", "plan/result"},
      {"manifest of another bundle path",
       [](ApplyWorld& w) {
         const std::string manifest = w.root + "/.plumtessel-uninstall.json";
         // Starting from the valid manifest keeps every other field correct.
         auto m = main::loadAndValidateMacosManifest(manifest, w.root).value();
         m.app_bundle_path = w.apps + "/Other.app";
         // The token is computed from the bundle path among other fields, so it has to be made
         // anew. With the old token the manifest would no longer be consistent in itself, and the
         // case would not reach the comparison with the plan.
         m.app_path_token = main::macosAppPathToken(m.install_nonce, m.identifier, m.channel, m.app_bundle_path);
         writeFile(manifest, main::renderMacosUninstallManifest(m));
       },
       "InvalidUpdateIdentity", "plan/result"},
      {"installed bundle of another channel",
       [](ApplyWorld& w) {
         ::unlink((w.root + "/.plumtessel-uninstall.json").c_str());
         // The manifest was removed first, so the identity is read from the installed bundle,
         // whose channel now disagrees with the plan's.
         AppBundleDescription s = w.installedSpec();
         s.channel = "canary";
         writeFile(w.app + "/Contents/Resources/version.json", identityJson(s));
       },
       "InvalidUpdateIdentity", "plan/result"},
      {"self-extraction a link",
       [](ApplyWorld& w) {
         // The link leads to the moved directory in the same root, so every file below it can
         // still be reached. The directory has to be a physical one all the same.
         sh("mv " + shellQuote(w.self_extraction) + " " + shellQuote(w.root + "/moved") + " && ln -s moved " +
            shellQuote(w.self_extraction));
       },
       "InvalidUpdatePath", "plan/result"},
      {"recipe a link",
       [](ApplyWorld& w) {
         // The recipe's bytes stay reachable under its expected name, yet the name is now a link
         // and is refused.
         sh("cd " + shellQuote(w.self_extraction) + " && mv def456.recipe.json r && ln -s r def456.recipe.json");
       },
       "InvalidUpdatePath", "plan/result"},
      {"recipe a hard link to a file elsewhere",
       [](ApplyWorld& w) {
         writeFile(w.home + "/recipe", w.recipe_bytes);
         // The -f replaces the existing recipe with a second name for the file in the home
         // directory. Unlike a symbolic link it is a regular file in its own right, so it passes.
         sh("ln -f " + shellQuote(w.home + "/recipe") + " " + shellQuote(w.recipe));
       },
       "ok", "plan/result"},
      {"recipe missing", [](ApplyWorld& w) { ::unlink(w.recipe.c_str()); }, "InvalidUpdatePath", "plan/result"},
      {"application bundle missing",
       [](ApplyWorld& w) {
         ::unlink((w.root + "/.plumtessel-uninstall.json").c_str());
         // With the manifest gone as well, neither source can name the application, and the error
         // of the missing file is passed on.
         removeTree(w.app);
       },
       "FileNotFound", "plan/result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // These cases move, replace and delete files, so every one needs a new world. The order
    // matters: the change edits the plan in memory, and only writePlan() afterwards puts it on
    // disk.
    fresh();
    c.change(*world_);
    world_->writePlan();
    EXPECT_EQ(errorOf(validate()), c.error);
    // Valid only after the validate() call above, which clears the flags and then sets them.
    EXPECT_EQ(bothFlags(), c.flags);
  }
}

TEST_F(ApplyPlan, PreparedRecordIsReadLeniently) {
  // One plan is loaded once and held fixed, while the record on disk varies from case to case.
  const main::ApplyUpdatePlan plan = main::loadApplyUpdatePlan(w().plan_path).value().plan;
  const std::string exact = w().recordJson();
  auto without = [&](const std::string& key_and_value) {
    std::string text = exact;
    // The text must occur exactly as given, commas included. The check names a fragment that no
    // longer fits the record's layout, so that the case cannot pass for the wrong reason.
    const auto at = text.find(key_and_value);
    EXPECT_NE(at, std::string::npos) << key_and_value;
    text.erase(at, key_and_value.size());
    return text;
  };
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = exact;
    // If the text is not found, replace is given npos and throws, so a stale pattern cannot leave
    // the record unchanged unnoticed.
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Drops the closing brace, so that a case can append further keys and close the object itself.
  const std::string body = exact.substr(0, exact.size() - 1);
  struct Case {
    const char* what;
    std::string text;
    bool match;
  } cases[] = {
      {"as update preparation writes it", exact, true},
      {"keys outside the record", body + R"(,"more":{"a":[1,null]},"retained_tar_path":""})", true},
      {"strings as byte arrays", replaced("\"macos\"", "[109,97,99,111,115]"), true},
      {"padded to the bound", exact + std::string(main::kMaxApplyUpdatePreparedRecordBytes - exact.size(), ' '), true},
      {"above the bound", exact + std::string(main::kMaxApplyUpdatePreparedRecordBytes - exact.size() + 1, ' '), false},
      {"another version", w().recordJson("2.1"), false},
      {"another hash", replaced("\"hash\":\"def456\"", "\"hash\":\"def457\""), false},
      {"schema 1", replaced("\"schema_version\":2", "\"schema_version\":1"), false},
      {"without schema_version", without("\"schema_version\":2,"), false},
      {"staging_path null", replaced("\"staging_path\":" + jsonText(w().prepared), "\"staging_path\":null"), false},
      {"without recipe_sha256", without(",\"recipe_sha256\":" + jsonText(platform::sha256Hex(w().recipe_bytes))),
       false},
      {"a retained tar", body + R"(,"retained_tar_path":"x"})", false},
      {"hash twice", body + R"(,"hash":"def456"})", false},
      {"trailing text", exact + "x", false},
  };
  // The leniency covers unknown keys, an empty retained tar, and strings given as byte arrays:
  // 109, 97, 99, 111, 115 spells "macos". It does not cover repeated keys, trailing text or a
  // missing schema_version, which gets no default.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(w().record, c.text);
    // The answer is only yes or no, so an unreadable, oversized or malformed record is simply no
    // match.
    EXPECT_EQ(
        main::applyUpdatePreparedStateMatchesPlan(w().self_extraction, main::kApplyUpdatePreparedRecordName, plan),
        c.match);
  }
  // The same bytes are first reached through a link under the record's name and then directly as
  // "copy". Only the second matches, so the link is the reason for the refusal and not the
  // contents.
  writeFile(w().self_extraction + "/copy", exact);
  ::unlink(w().record.c_str());
  ASSERT_EQ(::symlink("copy", w().record.c_str()), 0);
  EXPECT_FALSE(
      main::applyUpdatePreparedStateMatchesPlan(w().self_extraction, main::kApplyUpdatePreparedRecordName, plan));
  EXPECT_TRUE(main::applyUpdatePreparedStateMatchesPlan(w().self_extraction, "copy", plan));
}

TEST_F(ApplyPlan, IdentifierRootAndNames) {
  EXPECT_EQ(main::expectedApplyUpdateChannelRoot("com.x", "dev").value_or("?"),
            w().home + "/Library/Application Support/com.x");
  globals_.env()["HOME"] = w().home + "//";
  EXPECT_EQ(main::expectedApplyUpdateChannelRoot("com.x", "dev").value_or("?"),
            w().home + "/Library/Application Support/com.x");
  for (const char* bad : {"..", ".", "", "a/b", "a\\b", "a\x01"}) {
    EXPECT_EQ(errorOf(main::expectedApplyUpdateChannelRoot(bad, "stable")), "InvalidUpdateIdentity") << bad;
  }
  EXPECT_EQ(errorOf(main::expectedApplyUpdateChannelRoot("com.x", "beta")), "InvalidUpdateIdentity");
  globals_.env()["HOME"] = "";  // the root here, unlike preparation's relative result
  EXPECT_EQ(main::expectedApplyUpdateChannelRoot("com.x", "dev").value_or("?"), "/Library/Application Support/com.x");
  globals_.env().erase("HOME");
  EXPECT_EQ(errorOf(main::expectedApplyUpdateChannelRoot("com.x", "dev")), "EnvironmentVariableNotFound");
  EXPECT_EQ(errorOf(validate()), "EnvironmentVariableNotFound");

  EXPECT_EQ(main::applyUpdatePlanName(ApplyWorld::kTid).value_or("?"),
            std::string(".plumtessel-update-") + ApplyWorld::kTid + ".json");
  EXPECT_EQ(main::applyUpdateResultName(ApplyWorld::kTid).value_or("?"),
            std::string(".plumtessel-update-") + ApplyWorld::kTid + ".result.json");
  EXPECT_EQ(errorOf(main::applyUpdatePlanName("x")), "InvalidUpdatePlan");
  EXPECT_EQ(errorOf(main::applyUpdateResultName(std::string(32, 'A'))), "InvalidUpdatePlan");
}

// Schema 1 delivers a tar and schema 2 a recipe with a staging path and digest. The payload path
// is the one belonging to the schema, and a mixture of both sets is refused. The plans are filled
// in by hand and their paths need not exist, as only the fields are judged.
TEST(ApplyPayload, FieldsMustFitTheSchema) {
  const std::string sha(64, 'a');
  struct Case {
    const char* what;
    std::uint32_t schema;
    std::string tar;
    std::optional<std::string> staging, recipe, recipe_sha;
    // A null pointer means that the plan must be refused as InvalidUpdatePlan.
    const char* payload;
  } cases[] = {
      {"schema 1", 1, "/r/self-extraction/h.tar", std::nullopt, std::nullopt, std::nullopt, "/r/self-extraction/h.tar"},
      {"schema 1 without a tar", 1, "", std::nullopt, std::nullopt, std::nullopt, nullptr},
      {"schema 1 with a staging path", 1, "/t", "/s", std::nullopt, std::nullopt, nullptr},
      {"schema 1 with an empty recipe path", 1, "/t", std::nullopt, "", std::nullopt, nullptr},
      {"schema 2", 2, "", "/s", "/r.recipe.json", sha, "/r.recipe.json"},
      {"schema 2 with a tar", 2, "/t", "/s", "/r", sha, nullptr},
      {"schema 2 without staging", 2, "", std::nullopt, "/r", sha, nullptr},
      {"schema 2 without a recipe", 2, "", "/s", std::nullopt, sha, nullptr},
      {"schema 2 with a short digest", 2, "", "/s", "/r", std::string(63, 'a'), nullptr},
      {"schema 2 with a capital digit", 2, "", "/s", "/r", "A" + std::string(63, 'a'), nullptr},
      {"schema 3", 3, "/t", std::nullopt, std::nullopt, std::nullopt, nullptr},
  };
  // An empty recipe path in schema 1 is refused as well: for the optional fields it counts whether
  // they are set, not whether they hold text. The digest needs 64 lowercase hex digits, so 63
  // digits or one capital are too little.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    main::ApplyUpdatePlan p;
    p.schema_version = c.schema;
    p.retained_tar_path = c.tar;
    p.staging_path = c.staging;
    p.recipe_path = c.recipe;
    p.recipe_sha256 = c.recipe_sha;
    auto got = main::applyUpdatePayloadPath(p);
    if (c.payload) {
      EXPECT_EQ(got.value_or("?"), c.payload);
    } else {
      EXPECT_EQ(errorOf(got), "InvalidUpdatePlan");
    }
  }
}

TEST_F(ApplyPlan, InstallRootNamedAfterTheApplication) {
  // A root named otherwise than the installer names it, without a manifest:
  // only the installed bundle's names can vouch for it.
  for (const auto& [name, error] :
       std::vector<std::pair<std::string, std::string>>{{"Demo", "ok"}, {"Somebody Else", "InvalidUpdatePath"}}) {
    SCOPED_TRACE(name);
    fresh();
    // The directory carries the application's name where the default world has the channel's,
    // "stable".
    const std::string root = w().id_root + "/" + name;
    makeDirs(root + "/self-extraction");
    // Schema 1 has this tar as its payload, so it must exist in the new root.
    writeFile(root + "/self-extraction/def456.tar", "tar");
    const std::string plan_path = root + "/.plumtessel-update-" + ApplyWorld::kTid + ".json";
    w().set("schema_version", "1");
    w().set("channel_root", jsonText(root));
    w().set("retained_tar_path", jsonText(root + "/self-extraction/def456.tar"));
    // A schema 1 plan that still carried these schema 2 fields would be refused before the root's
    // name could decide anything.
    for (const char* k : {"staging_path", "recipe_path", "recipe_sha256"}) w().set(k, {});
    w().set("result_path", jsonText(root + "/.plumtessel-update-" + ApplyWorld::kTid + ".result.json"));
    // The plan must lie in the root that it names. It therefore goes to a path of its own, and the
    // fixture's validate(), which is tied to the world's plan path, cannot be used.
    writeFile(plan_path, w().planJson());
    auto loaded = main::loadApplyUpdatePlan(plan_path);
    ASSERT_TRUE(loaded);
    // Cleared by hand here, since validate() is bypassed.
    flags_ = {};
    auto context = main::validateApplyUpdatePlanAndPaths(plan_path, loaded->plan, flags_);
    EXPECT_EQ(errorOf(context), error);
    if (context) {
      // The context reports the directory's actual name, "Demo", and not the name of the channel.
      EXPECT_EQ(context->install_root_name, name);
    }
  }
}

}  // namespace
}  // namespace plumtessel::test
