// Value rules, lexical resolution, the install-root layout proof and the two
// readers of a bundle's identity file.

#include "install/install_rules.h"
#include "platform/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/io.h"
#include "support/bundle_fixture.h"
#include "support/test_support.h"

namespace plumtessel::test {
namespace {

using main::isBuildChannel;
using main::isSafeMacosComponent;
using main::isValidDisplayName;

// A safe component is a single file name. Only the exact names "." and ".." are special, so "..."
// passes, as do spaces and bytes from 0x80 up. Slash, backslash, control bytes and 0x7f are
// refused. The NUL case passes its length of 5 because a plain literal would stop at the NUL and
// test "nul" instead.
TEST(InstallValueRules, SafeComponent) {
  struct Case {
    std::string value;
    bool safe;
  } cases[] = {
      {"com.example.app", true},
      {"a", true},
      {"...", true},
      {"caf\xc3\xa9", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"tab\there", false},
      {"del\x7f", false},
      {std::string("nul\0x", 5), false},
      {"\x1f", false},
      {"sp ace", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isSafeMacosComponent(c.value), c.safe) << c.value;
}

// Channels are compared whole, with no case folding or trimming, so "Stable" and "dev " fail. A
// display name is looser than a path component: slashes, backslashes and bytes that are not UTF-8
// pass, while an empty name or a control byte does not.
TEST(InstallValueRules, BuildChannelAndDisplayName) {
  for (std::string_view ch : {"stable", "canary", "dev"}) EXPECT_TRUE(isBuildChannel(ch)) << ch;
  for (std::string_view ch : {"Stable", "beta", "", "dev "}) EXPECT_FALSE(isBuildChannel(ch)) << ch;

  for (std::string_view n : {"Demo", "A/B \\ C", "\xff\xfe", "x"}) EXPECT_TRUE(isValidDisplayName(n)) << n;
  for (std::string_view n : {"", "tab\t", "line\n", "del\x7f"}) EXPECT_FALSE(isValidDisplayName(n)) << n;
}

class InstallRulesFs : public ::testing::Test {
 protected:
  InstallRulesFs() : globals_(platform::posixIo(), {}) {}

  std::string home() const { return dir_ / "home"; }
  // Only composes the path. makeRoot also creates it, so a test that needs a well-formed root that
  // is absent from disk calls this one.
  std::string rootFor(const std::string& identifier, const std::string& name = "stable") const {
    return home() + "/Library/Application Support/" + identifier + "/" + name;
  }
  std::string makeRoot(const std::string& identifier = "com.example.app", const std::string& name = "stable") {
    makeDirs(rootFor(identifier, name));
    return rootFor(identifier, name);
  }
  // Writes the JSON as given, so a test can plant malformed text. Two bundles in one test need
  // different names, or the second write lands on the first one's version.json.
  std::string bundle(const std::string& json, const std::string& name = "App.app") {
    const std::string path = dir_ / name;
    makeDirs(path + "/Contents/Resources");
    writeFile(path + "/Contents/Resources/version.json", json);
    return path;
  }

  TempDir dir_;
  MainGlobals globals_;
};

TEST_F(InstallRulesFs, ManagedPathsOfAProvenRoot) {
  const std::string root = makeRoot();
  // All three spellings must give the same root. The directory "x" is never created, so the kernel
  // could not resolve "/x/.."; the answer has to come from working on the text.
  for (const std::string& given : {root, root + "/", root + "/x/.."}) {
    auto paths = main::macosManagedPathsFromInstallRoot(given, "com.example.app", "stable");
    // GoogleTest evaluates the streamed operands only when the assertion fails, so error() is not
    // called on a successful result.
    ASSERT_TRUE(paths) << given << ": " << errorName(paths.error());
    // The home is what remains above Library/Application Support/<identifier>/<name>. The caches
    // and logs directories below are derived from it and are not created here, so their absence
    // must not matter.
    EXPECT_EQ(paths->home, home());
    EXPECT_EQ(paths->root, root);
    EXPECT_EQ(paths->caches, home() + "/Library/Caches/com.example.app/stable");
    EXPECT_EQ(paths->logs, home() + "/Library/Logs/com.example.app/stable");
  }
  // The root name is free here; the channel argument is only a safe
  // component.
  makeRoot("com.example.app", "Example");
  EXPECT_TRUE(
      main::macosManagedPathsFromInstallRoot(rootFor("com.example.app", "Example"), "com.example.app", "nightly"));
}

TEST_F(InstallRulesFs, ManagedPathsRefusals) {
  const std::string root = makeRoot();
  // The layout is judged on the text before the disk is asked: the misspelled "Application
  // support" is never created, yet it reports InvalidUninstallLocation and not FileNotFound. Only
  // the last case, whose layout is right, gets as far as FileNotFound. "/Library/..." fails for
  // want of a home above it, and root + "/.." resolves to the identifier directory, which shifts
  // each expected level by one.
  struct Case {
    std::string root, identifier, channel;
    Error error;
  } cases[] = {
      {root, "com.other.app", "stable", Error::InvalidUninstallLocation},
      {home() + "/Library/Application support/com.example.app/stable", "com.example.app", "stable",
       Error::InvalidUninstallLocation},
      {"relative/Library/Application Support/com.example.app/stable", "com.example.app", "stable",
       Error::InvalidUninstallLocation},
      {"/Library/Application Support/com.example.app/stable", "com.example.app", "stable",
       Error::InvalidUninstallLocation},
      {root, "com.example.app", "", Error::InvalidUninstallLocation},
      {root, "", "stable", Error::InvalidUninstallLocation},
      {root, "com.example.app", "a/b", Error::InvalidUninstallLocation},
      {"", "com.example.app", "stable", Error::InvalidUninstallLocation},
      {root + "/..", "com.example.app", "stable", Error::InvalidUninstallLocation},
      {rootFor("com.example.app", "missing"), "com.example.app", "stable", Error::FileNotFound},
  };
  for (const auto& c : cases) {
    auto r = main::macosManagedPathsFromInstallRoot(c.root, c.identifier, c.channel);
    ASSERT_FALSE(r) << c.root;
    EXPECT_EQ(r.error(), c.error) << c.root;
  }
}

TEST_F(InstallRulesFs, ManagedPathsRefuseALinkedLevel) {
  makeRoot();
  const std::string elsewhere = dir_ / "elsewhere";
  makeDirs(elsewhere + "/com.example.app/stable");
  const std::string home2 = dir_ / "home2";
  makeDirs(home2 + "/Library");
  // The link stands in for a middle level, and the path through it ends in a real directory. A
  // check of the last component alone would accept it, so this case fails if the levels above the
  // root stop being examined.
  ASSERT_EQ(::symlink(elsewhere.c_str(), (home2 + "/Library/Application Support").c_str()), 0);
  auto r = main::macosManagedPathsFromInstallRoot(home2 + "/Library/Application Support/com.example.app/stable",
                                                  "com.example.app", "stable");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::InvalidUninstallLocation);
}

// Something of the wrong kind, even a link to a good directory, is InvalidUninstallLocation. A
// failed lookup keeps its own error: FileNotFound for a missing name, NotDir when a parent is a
// regular file. Callers can therefore tell absence from refusal.
TEST_F(InstallRulesFs, RequirePlainDirectory) {
  const std::string d = dir_ / "d";
  makeDirs(d);
  writeFile(dir_ / "f", "x");
  ASSERT_EQ(::symlink(d.c_str(), (dir_ / "l").c_str()), 0);
  EXPECT_TRUE(main::requirePlainDirectory(d));
  EXPECT_EQ(main::requirePlainDirectory(dir_ / "f").error(), Error::InvalidUninstallLocation);
  EXPECT_EQ(main::requirePlainDirectory(dir_ / "l").error(), Error::InvalidUninstallLocation);
  EXPECT_EQ(main::requirePlainDirectory(dir_ / "none").error(), Error::FileNotFound);
  EXPECT_EQ(main::requirePlainDirectory(dir_ / "f/x").error(), Error::NotDir);
}

TEST(InstallRecordedAppPath, Rule) {
  const std::string root = "/Users/u/Library/Application Support/com.example.app/stable";
  // The path must be absolute, already in normal form, and end in a lower-case ".app" with
  // something before it. The NUL case is 18 bytes long and does end in ".app", but a C call would
  // see only "/Users/u/Docs". The stable-x.app and Library.app cases share leading text with the
  // install root without being the root or a directory above it.
  struct Case {
    std::string app;
    bool ok;
  } cases[] = {
      {"/Applications/Demo.app", true},
      {"/Applications/D.app", true},
      {root + "/Demo.app", true},  // inside the install root is allowed
      {"/Users/u/Library/Application Support/com.example.app/stable-x.app", true},
      {"/Applications/Demo.app/", false},
      {"/Applications/.app", false},
      {"/Applications/Demo.App", false},
      {"Applications/Demo.app", false},
      {"", false},
      {"/Applications/../Demo.app", false},
      {"/Users/u/Library.app", true},
      {std::string("/Users/u/Docs\0.app", 18), false},
  };
  for (const auto& c : cases) {
    auto r = main::validateRecordedMacosAppPath(c.app, root);
    EXPECT_EQ(r.has_value(), c.ok) << c.app;
    if (!r) {
      EXPECT_EQ(r.error(), Error::InvalidUninstallManifest);
    }
  }
  // Equal to the install root, or a directory that holds it.
  EXPECT_FALSE(main::validateRecordedMacosAppPath("/x/Y.app", "/x/Y.app"));
  EXPECT_FALSE(main::validateRecordedMacosAppPath("/x/Y.app", "/x/Y.app/Contents/root"));
}

// This check refuses only on proof of a different identity: both fields read and one differs.
// Anything that cannot be read as such a record passes, including a missing bundle.
TEST_F(InstallRulesFs, LenientIdentityCheck) {
  const std::string good =
      bundle(R"({"identifier":"com.example.app","channel":"stable","x":[1,{"a":null}]})", "Good.app");
  const std::string other = bundle(R"({"identifier":"com.other","channel":"stable"})", "Other.app");
  const std::string dev = bundle(R"({"identifier":"com.example.app","channel":"dev"})", "Dev.app");
  const std::string junk = bundle("not json", "Junk.app");
  // Neither identifier matches, yet the bundle passes: the duplicate key makes the record
  // unreadable, so no mismatch can be concluded. The next case passes likewise, because without a
  // channel the foreign identifier alone does not count.
  const std::string dup = bundle(R"({"identifier":"com.other","identifier":"x","channel":"stable"})", "Dup.app");
  const std::string missing = bundle(R"({"identifier":"com.other"})", "Missing.app");
  const std::string empty_dir = dir_ / "Empty.app";
  makeDirs(empty_dir);
  writeFile(dir_ / "File.app", "x");

  // File.app exists but is not a directory, which is refused. File.app/Inner.app cannot exist
  // below a regular file, so it is treated like the absent Gone.app.
  struct Case {
    std::string app;
    std::optional<Error> error;
  } cases[] = {
      {good, std::nullopt},
      {other, Error::InvalidUninstallManifest},
      {dev, Error::InvalidUninstallManifest},
      {junk, std::nullopt},
      {dup, std::nullopt},
      {missing, std::nullopt},
      {empty_dir, std::nullopt},
      {dir_ / "Gone.app", std::nullopt},
      {dir_ / "File.app", Error::InvalidUninstallManifest},
      {dir_ / "File.app/Inner.app", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = main::validateExistingMacosAppIdentityIfReadable(c.app, "com.example.app", "stable");
    if (c.error) {
      ASSERT_FALSE(r) << c.app;
      EXPECT_EQ(r.error(), *c.error) << c.app;
    } else {
      EXPECT_TRUE(r) << c.app << ": " << errorName(r.error());
    }
  }
}

// Unlike the lenient check, this reader reports parse failures under their own errors, including
// the duplicate key the other one lets pass. InvalidInstalledIdentity is kept for records that
// parse but hold the wrong values, an empty version among them.
TEST_F(InstallRulesFs, StrictIdentityReader) {
  struct Case {
    std::string json;
    std::optional<Error> error;
  } cases[] = {
      {R"({"identifier":"com.example.app","channel":"stable","version":"1.2","extra":{}})", std::nullopt},
      {R"({"identifier":"com.example.app","channel":"stable","version":""})", Error::InvalidInstalledIdentity},
      {R"({"identifier":"com.example.app","channel":"stable"})", Error::MissingField},
      {R"({"identifier":"com.other","channel":"stable","version":"1"})", Error::InvalidInstalledIdentity},
      {R"({"identifier":"com.example.app","channel":"dev","version":"1"})", Error::InvalidInstalledIdentity},
      {R"({"identifier":"com.example.app","channel":"stable","version":1})", Error::UnexpectedToken},
      {R"({"identifier":"com.example.app","channel":"stable","version":"1","version":"2"})", Error::DuplicateField},
      {R"([])", Error::UnexpectedToken},
      {R"({"identifier":"com.example.app","channel":"stable","version":"1"} x)", Error::SyntaxError},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives each case its own bundle (S0.app, S1.app and so on), so no case can read
    // JSON left by an earlier one.
    const std::string app = bundle(c.json, "S" + std::to_string(n++) + ".app");
    auto r = main::readAndValidateInstalledMacosIdentity(app, "com.example.app", "stable");
    if (c.error) {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), *c.error) << c.json;
    } else {
      ASSERT_TRUE(r) << c.json << ": " << errorName(r.error());
      // On success the reader returns the version. The expected value is fixed because a single
      // case succeeds; another accepted case with a different version would need its own expected
      // value in the table.
      EXPECT_EQ(*r, "1.2");
    }
  }
}

TEST_F(InstallRulesFs, StrictIdentityReaderPathRules) {
  const std::string json = R"({"identifier":"com.example.app","channel":"stable","version":"1"})";
  const std::string app = bundle(json, "App.app");
  ASSERT_EQ(::symlink(app.c_str(), (dir_ / "Link.app").c_str()), 0);
  const std::string bare = bundle(json, ".app");
  // The path must already be in normal form: "x/../App.app" is refused, not resolved as an install
  // root would be. The name is judged before the disk, since App.bundle does not exist and still
  // reports InvalidInstalledIdentity, while Gone.app, with a proper name, reports FileNotFound.
  struct Case {
    std::string path;
    std::optional<Error> error;
  } cases[] = {
      {app, std::nullopt},
      {bare, std::nullopt},  // the base name ".app" alone passes this reader
      {app + "/", Error::InvalidInstalledIdentity},
      {dir_ / "x/../App.app", Error::InvalidInstalledIdentity},
      {dir_ / "Link.app", Error::InvalidInstalledIdentity},
      {dir_ / "App.bundle", Error::InvalidInstalledIdentity},
      {"App.app", Error::InvalidInstalledIdentity},
      {dir_ / "Gone.app", Error::FileNotFound},
  };
  for (const auto& c : cases) {
    auto r = main::readAndValidateInstalledMacosIdentity(c.path, "com.example.app", "stable");
    if (c.error) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), *c.error) << c.path;
    } else {
      EXPECT_TRUE(r) << c.path << ": " << errorName(r.error());
    }
  }
  // A version.json that is a link is not followed.
  const std::string linked = dir_ / "Linked.app";
  makeDirs(linked + "/Contents/Resources");
  // The link leads to a version.json that was accepted above, so the refusal can only come from
  // the link itself.
  ASSERT_EQ(::symlink((app + "/Contents/Resources/version.json").c_str(),
                      (linked + "/Contents/Resources/version.json").c_str()),
            0);
  EXPECT_EQ(main::readAndValidateInstalledMacosIdentity(linked, "com.example.app", "stable").error(),
            Error::SymLinkLoop);
}

TEST_F(InstallRulesFs, IdentityFileSizeBound) {
  const std::string head = R"({"identifier":"com.example.app","channel":"stable","version":"1","pad":")";
  const std::string tail = "\"}";
  const std::size_t limit = 1048576;
  // The limit is inclusive. With a head of 72 bytes and a tail of 2, the padding is 1048502 bytes
  // here and 1048503 in the oversized file. Both are valid JSON with an ignored "pad" key, so the
  // size alone decides.
  const std::string exact = head + std::string(limit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), limit);
  EXPECT_TRUE(main::readAndValidateInstalledMacosIdentity(bundle(exact, "Exact.app"), "com.example.app", "stable"));
  const std::string over = head + std::string(limit + 1 - head.size() - tail.size(), 'x') + tail;
  EXPECT_EQ(main::readAndValidateInstalledMacosIdentity(bundle(over, "Over.app"), "com.example.app", "stable").error(),
            Error::StreamTooLong);
}

// A root name matches if it equals the channel, whatever the recorded root name says. Otherwise it
// must equal the recorded root name, or the display name when none is recorded. "Other" thus
// matches through the record although the display name is "Example", and ".." fails even when it
// equals the name.
TEST(InstallRootName, MatchesInstallIdentity) {
  const std::string base = "/h/Library/Application Support/com.example.app/";
  struct Case {
    std::string root_name, channel, name;
    std::optional<std::string> install_root_name;
    bool match;
  } cases[] = {
      {"stable", "stable", "Example", "Whatever", true},    {"Example", "canary", "Example", "Example", true},
      {"Example", "canary", "Example", std::nullopt, true}, {"Example", "canary", "Example", "", false},
      {"Example", "canary", "Other", std::nullopt, false},  {"Other", "canary", "Example", "Other", true},
      {"..", "canary", "..", std::nullopt, false},          {"stable", "canary", "Example", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // An absent root name and an empty one must stay distinct: absent falls back to the display
    // name, empty matches nothing here. Replacing this with a default of "" would break the third
    // case.
    std::optional<std::string_view> irn;
    if (c.install_root_name) irn = *c.install_root_name;
    EXPECT_EQ(main::macosRootMatchesInstallIdentity(base + c.root_name, c.channel, c.name, irn), c.match)
        << c.root_name << " " << c.channel << " " << c.name;
  }
}

}  // namespace
}  // namespace plumtessel::test
