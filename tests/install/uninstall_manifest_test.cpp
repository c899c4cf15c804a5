// The uninstall manifest: its written form, the reader's checks, and
// installing the manager into an install root.

#include "install/uninstall_manifest.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "install/install_rules.h"
#include "platform/io.h"
#include "support/bundle_fixture.h"
#include "support/fault_io.h"
#include "support/test_support.h"

namespace plumtessel::test {
namespace {

constexpr const char* kId = "com.example.demo";

// Pins the file byte for byte: key order, two-space indent, null for an unset root name and no
// newline after the last brace. schema_version and data_path_versions are not set here, so the 1
// and [1] below are the struct's defaults.
TEST(UninstallManifestForm, WrittenForm) {
  main::MacosUninstallManifest m;
  m.install_nonce = "0123456789abcdef0123456789abcdef";
  m.identifier = "com.example.demo";
  // The two UTF-8 bytes of é go out as they are, while the quotes, the backslash and the tab are
  // escaped. Rendering does not refuse the tab, though the reader does.
  m.name = "D\xc3\xa9mo \"quoted\" \\ tab\t";
  m.channel = "stable";
  m.version = "1.0";
  m.app_bundle_path = "/Applications/Demo.app";
  m.app_path_token = std::string(64, 'a');
  const std::string expected =
      "{\n"
      "  \"schema_version\": 1,\n"
      "  \"install_nonce\": \"0123456789abcdef0123456789abcdef\",\n"
      "  \"identifier\": \"com.example.demo\",\n"
      "  \"name\": \"D\xc3\xa9mo \\\"quoted\\\" \\\\ tab\\t\",\n"
      "  \"channel\": \"stable\",\n"
      "  \"version\": \"1.0\",\n"
      "  \"app_bundle_path\": \"/Applications/Demo.app\",\n"
      "  \"app_path_token\": \"" +
      std::string(64, 'a') +
      "\",\n"
      "  \"data_path_versions\": [\n"
      "    1\n"
      "  ],\n"
      "  \"install_root_name\": null\n"
      "}";
  EXPECT_EQ(main::renderMacosUninstallManifest(m), expected);
  m.install_root_name = "stable";
  EXPECT_NE(main::renderMacosUninstallManifest(m).find("\"install_root_name\": \"stable\"\n}"), std::string::npos);
}

// Without the NULs, "ab", "c" and "a", "bc" followed by the same "d" and "e" would both hash abcde
// and share a token. The literal digest pins the byte layout: with another order of values,
// manifests already on disk would stop matching.
TEST(UninstallManifestForm, TokenOverTheFourValues) {
  // sha256 of "n\0i\0c\0/p.app\0"
  const std::string t = main::macosAppPathToken("n", "i", "c", "/p.app");
  EXPECT_EQ(t, "ffff8146e6eeb80396f9c1d26db84e8b45cbbb9d1041fb616e3a324fd507d3cf");
  EXPECT_EQ(t.size(), 64u);
  // The separators keep the values apart.
  EXPECT_NE(main::macosAppPathToken("ab", "c", "d", "e"), main::macosAppPathToken("a", "bc", "d", "e"));
}

// Gives a test its own temporary home with an empty install root named "stable", and an
// application bundle outside that root. Tests either install through fault_, where a chosen I/O
// call can be made to fail, or write a manifest by hand and load it.
class ManifestRoot : public ::testing::Test {
 protected:
  ManifestRoot() : fault_(platform::posixIo()), globals_(fault_, {}) {
    makeDirs(root());
    // The directory is resolved before the bundle's path is built on it, because the manifest
    // records a real path and the tests compare it with app_. The two would differ if the
    // temporary directory lay behind a symlink.
    app_ = real(dir_.path()) + "/Apps/Demo.app";
    AppBundleDescription desc;
    desc.identifier = kId;
    writeAppBundle(app_, desc);
  }

  // p has to exist, since realpath returns null for a missing path. With a null second argument it
  // allocates the result, which is copied into s and then freed here.
  static std::string real(const std::string& p) {
    char* r = ::realpath(p.c_str(), nullptr);
    std::string s = r;
    ::free(r);
    return s;
  }
  std::string home() const { return dir_ / "home"; }
  std::string root(const std::string& name = "stable") const {
    return home() + "/Library/Application Support/" + kId + "/" + name;
  }
  std::string manifestPath() const { return root() + "/.plumtessel-uninstall.json"; }

  Result<void> install(main::MacosInstallIdentity identity = {kId, "Demo", "stable", std::nullopt},
                       const std::string& at = "") {
    // An empty at selects root(), because a default argument cannot call a member function of the
    // object. The bundle is passed for both application paths.
    return main::installMacosUninstallManagerAtRoot(at.empty() ? root() : at, app_, app_, identity);
  }

  // A manifest whose token is right for its values.
  main::MacosUninstallManifest valid() const {
    main::MacosUninstallManifest m;
    m.install_nonce = "00112233445566778899aabbccddeeff";
    m.identifier = kId;
    m.name = "Demo";
    m.channel = "stable";
    m.version = "1.0";
    m.app_bundle_path = app_;
    m.install_root_name = "stable";
    sign(m);
    return m;
  }
  // Makes the token right again after an edit. The name, version, schema version, path versions
  // and root name lie outside it, so changing them needs no new token.
  static void sign(main::MacosUninstallManifest& m) {
    m.app_path_token = main::macosAppPathToken(m.install_nonce, m.identifier, m.channel, m.app_bundle_path);
  }
  Result<main::MacosUninstallManifest> loadText(const std::string& text) {
    writeFile(manifestPath(), text);
    return main::loadAndValidateMacosManifest(manifestPath(), root());
  }

  TempDir dir_;
  FaultIo fault_;
  MainGlobals globals_;
  std::string app_;
};

TEST_F(ManifestRoot, InstallThenLoad) {
  ASSERT_TRUE(install());
  EXPECT_EQ(readFile(root() + "/uninstall"), readFile(app_ + "/Contents/Resources/uninstall"));
  struct stat st {};
  ASSERT_EQ(::stat((root() + "/uninstall").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u);
  EXPECT_EQ(listDir(root()), (std::vector<std::string>{".plumtessel-uninstall.json", "uninstall"}));
  ASSERT_FALSE(globals_.lines().empty());
  EXPECT_EQ(globals_.lines().back(), "Installed macOS uninstaller: " + root() + "/uninstall");

  auto m = main::loadAndValidateMacosManifest(manifestPath(), root());
  ASSERT_TRUE(m) << errorName(m.error());
  EXPECT_EQ(m->identifier, kId);
  EXPECT_EQ(m->name, "Demo");
  EXPECT_EQ(m->channel, "stable");
  EXPECT_EQ(m->version, "1.0");
  EXPECT_EQ(m->app_bundle_path, app_);
  EXPECT_EQ(m->install_root_name, std::optional<std::string>("stable"));
  // The search stops at an upper-case digit as well as at a non-hex character. The reader would
  // take upper case, so this is what holds the writer to lower case.
  EXPECT_EQ(m->install_nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(readFile(manifestPath()), main::renderMacosUninstallManifest(*m));
}

TEST_F(ManifestRoot, ReinstallReplacesBothFilesWithANewNonce) {
  ASSERT_TRUE(install());
  auto first = main::loadAndValidateMacosManifest(manifestPath(), root());
  ASSERT_TRUE(first);
  writeFile(app_ + "/Contents/Resources/uninstall", "new manager", 0755);
  ASSERT_TRUE(install());
  auto second = main::loadAndValidateMacosManifest(manifestPath(), root());
  ASSERT_TRUE(second);
  EXPECT_NE(first->install_nonce, second->install_nonce);
  // The identifier, channel and bundle path are unchanged, so the new nonce alone makes the token
  // differ.
  EXPECT_NE(first->app_path_token, second->app_path_token);
  EXPECT_EQ(readFile(root() + "/uninstall"), "new manager");
}

TEST_F(ManifestRoot, RecordsTheRealPathOfTheApplication) {
  const std::string link = dir_ / "Linked.app";
  ASSERT_EQ(::symlink(app_.c_str(), link.c_str()), 0);
  ASSERT_TRUE(main::installMacosUninstallManagerAtRoot(root(), link, link, {kId, "Demo", "stable", std::nullopt}));
  auto m = main::loadAndValidateMacosManifest(manifestPath(), root());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->app_bundle_path, app_);
}

// A case starts from a manifest that loads and changes one value. The location is judged before
// the token: "identifier changed" keeps the old token, yet reports InvalidUninstallLocation
// because the directory no longer fits.
TEST_F(ManifestRoot, ReaderChecks) {
  using Edit = std::function<void(main::MacosUninstallManifest&)>;
  const auto inval = Error::InvalidUninstallManifest;
  // The upper-case nonce loads because the token covers the nonce as written; folding it to lower
  // case before hashing would make the two disagree. A recorded bundle path that does not exist
  // loads too.
  struct Case {
    const char* what;
    Edit edit;
    // Recomputes the token after the edit, so that a failure comes from the value's own check and
    // not from a stale token. It stays false where the stale token is the point, where the value
    // lies outside the token, or where signing would undo the edit.
    bool resign;
    std::optional<Error> error;
  } cases[] = {
      {"valid", [](auto&) {}, false, std::nullopt},
      {"app path changed", [](auto& m) { m.app_bundle_path.back() = 'x'; }, false, inval},
      {"identifier changed", [](auto& m) { m.identifier += "x"; }, false, Error::InvalidUninstallLocation},
      {"channel changed", [](auto& m) { m.channel = "dev"; }, false, inval},
      {"nonce changed", [](auto& m) { m.install_nonce[0] = '9'; }, false, inval},
      {"upper-case nonce", [](auto& m) { m.install_nonce = "00112233445566778899AABBCCDDEEFF"; }, true, std::nullopt},
      {"short nonce", [](auto& m) { m.install_nonce.pop_back(); }, true, inval},
      {"non-hex nonce", [](auto& m) { m.install_nonce[5] = 'g'; }, true, inval},
      {"schema 2", [](auto& m) { m.schema_version = 2; }, false, inval},
      {"versions [1,1]",
       [](auto& m) {
         // The list must be exactly [1]: a repeat is refused here, and a 2 or an empty list in the
         // cases after it.
         m.data_path_versions = {1, 1};
       },
       false, inval},
      {"versions [2]", [](auto& m) { m.data_path_versions = {2}; }, false, inval},
      {"versions []", [](auto& m) { m.data_path_versions = {}; }, false, inval},
      {"empty version", [](auto& m) { m.version.clear(); }, false, inval},
      {"name with a tab", [](auto& m) { m.name = "De\tmo"; }, false, inval},
      {"unsafe identifier", [](auto& m) { m.identifier = "a/b"; }, true, inval},
      {"channel no build channel", [](auto& m) { m.channel = "beta"; }, true, inval},
      {"root name not recorded", [](auto& m) { m.install_root_name.reset(); }, false, std::nullopt},
      {"app path gone", [](auto& m) { m.app_bundle_path = "/nowhere/Gone.app"; }, true, std::nullopt},
      {"app path relative", [](auto& m) { m.app_bundle_path = "Demo.app"; }, true, inval},
      {"app path with NUL", [](auto& m) { m.app_bundle_path = std::string("/tmp\0.app", 9); }, true, inval},
      {"short token", [](auto& m) { m.app_path_token.pop_back(); }, false, inval},
  };
  for (const auto& c : cases) {
    auto m = valid();
    c.edit(m);
    if (c.resign) sign(m);
    auto r = loadText(main::renderMacosUninstallManifest(m));
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what << ": " << errorName(r.error());
    } else {
      EXPECT_TRUE(r) << c.what << ": " << errorName(r.error());
    }
  }
}

TEST_F(ManifestRoot, ReaderChecksAnExistingBundleAndTheLayout) {
  // A bundle at the recorded path that belongs to another application.
  const std::string other = dir_ / "Other.app";
  AppBundleDescription desc;
  desc.identifier = "com.other";
  writeAppBundle(other, desc);
  auto m = valid();
  // With the path resolved and the token renewed, the bundle's own identifier, com.other, is what
  // is left to refuse. ReaderChecks accepts a missing bundle; one that exists must match.
  m.app_bundle_path = real(other);
  sign(m);
  EXPECT_EQ(loadText(main::renderMacosUninstallManifest(m)).error(), Error::InvalidUninstallManifest);

  // The install root is not where the layout says.
  writeFile(manifestPath(), main::renderMacosUninstallManifest(valid()));
  // The manifest file and the install root are separate arguments: the file stays where it is
  // valid while the root's last component becomes "stable2".
  EXPECT_EQ(main::loadAndValidateMacosManifest(manifestPath(), root() + "/../stable2").error(),
            Error::InvalidUninstallManifest);  // root name "stable2" matches neither channel nor name
  makeDirs(dir_ / "x/Library/Application Support/com.other/stable");
  EXPECT_EQ(main::loadAndValidateMacosManifest(manifestPath(), dir_ / "x/Library/Application Support/com.other/stable")
                .error(),
            Error::InvalidUninstallLocation);
}

TEST_F(ManifestRoot, ReaderJsonRules) {
  const std::string good = main::renderMacosUninstallManifest(valid());
  // Replaces the first match of from, which has to occur, since std::string::replace throws on
  // npos. The leading quote in the search for "version" keeps it from matching inside
  // "schema_version".
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The edits leave the values under the token alone, so the outcome rests on the JSON itself.
  // Unknown keys are skipped, a repeated name is an error, and install_root_name may be absent
  // while version may not.
  struct Case {
    const char* what;
    std::string text;
    std::optional<Error> error;
  } cases[] = {
      {"unknown key", replaced("{", "{\"extra\": {\"deep\": [1, null]},"), std::nullopt},
      {"no install_root_name", replaced(",\n  \"install_root_name\": \"stable\"", ""), std::nullopt},
      {"versions null", replaced("[\n    1\n  ]", "null"), Error::UnexpectedToken},
      {"versions text", replaced("[\n    1\n  ]", "\"1\""), Error::UnexpectedToken},
      {"missing version", replaced("\"version\": \"1.0\",", ""), Error::MissingField},
      {"repeated name", replaced("\"name\": \"Demo\",", "\"name\": \"Demo\", \"name\": \"Demo\","),
       Error::DuplicateField},
      {"not an object", "[]", Error::UnexpectedToken},
      {"trailing content", good + " {}", Error::SyntaxError},
  };
  for (const auto& c : cases) {
    auto r = loadText(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what << ": " << errorName(r.error());
    } else {
      EXPECT_TRUE(r) << c.what << ": " << errorName(r.error());
    }
  }
  EXPECT_EQ(main::loadAndValidateMacosManifest(root() + "/none.json", root()).error(), Error::FileNotFound);
}

TEST_F(ManifestRoot, ReaderSizeBound) {
  const std::string good = main::renderMacosUninstallManifest(valid());
  const std::string head = "{\"pad\": \"";
  const std::string mid = "\",";
  const std::string rest = good.substr(1);
  // Builds a valid manifest of exactly total bytes by filling an unknown key with spaces. total
  // must be at least the size of the other parts together, or the unsigned subtraction wraps to a
  // huge length.
  auto padded = [&](std::size_t total) {
    return head + std::string(total - head.size() - mid.size() - rest.size(), ' ') + mid + rest;
  };
  ASSERT_EQ(padded(65536).size(), 65536u);
  EXPECT_TRUE(loadText(padded(65536)));
  EXPECT_EQ(loadText(padded(65537)).error(), Error::StreamTooLong);
}

// "beta" is refused as a channel, whereas "canary" is a known channel that fails because the root
// is called "stable".
TEST_F(ManifestRoot, InstallRefusals) {
  struct Case {
    const char* what;
    main::MacosInstallIdentity identity;
    Error error;
  } cases[] = {
      {"channel", {kId, "Demo", "beta", std::nullopt}, Error::InvalidInstallIdentity},
      {"identifier", {"a/b", "Demo", "stable", std::nullopt}, Error::InvalidInstallIdentity},
      {"name", {kId, "", "stable", std::nullopt}, Error::InvalidInstallIdentity},
      {"root named after nothing", {kId, "Demo", "canary", std::nullopt}, Error::InvalidInstallLocation},
      {"identifier of another root", {"com.other", "Demo", "stable", std::nullopt}, Error::InvalidUninstallLocation},
  };
  for (const auto& c : cases) {
    auto r = install(c.identity);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    // The refusal comes before a file is written, which also leaves the root empty for the next
    // case.
    EXPECT_TRUE(listDir(root()).empty()) << c.what;
  }
  AppBundleDescription other;
  other.identifier = "com.other";
  // The bundle now declares com.other while the requested identity says kId. This follows the loop
  // because the change stays for the rest of the test.
  writeFile(app_ + "/Contents/Resources/version.json", identityJson(other));
  EXPECT_EQ(install().error(), Error::InvalidInstalledIdentity);
  EXPECT_TRUE(listDir(root()).empty());
}

TEST_F(ManifestRoot, RootNamedAfterTheApplication) {
  makeDirs(root("Demo"));
  // Neither the channel nor the name is "Demo" and no root name is given, so nothing ties the
  // identity to this directory. The next two installs supply the tie, first by root name, then by
  // application name.
  EXPECT_EQ(install({kId, "Other", "canary", std::nullopt}, root("Demo")).error(), Error::InvalidInstallLocation);
  ASSERT_TRUE(install({kId, "Other", "stable", "Demo"}, root("Demo")));
  ASSERT_TRUE(install({kId, "Demo", "stable", std::nullopt}, root("Demo")));
  auto m = main::loadAndValidateMacosManifest(root("Demo") + "/.plumtessel-uninstall.json", root("Demo"));
  ASSERT_TRUE(m) << errorName(m.error());
  // The last install gave no root name and its channel is "stable", yet "Demo" is recorded.
  EXPECT_EQ(m->install_root_name, std::optional<std::string>("Demo"));
}

TEST_F(ManifestRoot, ManagerSourceMustBeARegularFile) {
  const std::string source = app_ + "/Contents/Resources/uninstall";
  ::unlink(source.c_str());
  makeDirs(source);
  EXPECT_EQ(install().error(), Error::InvalidUninstallManager);
  ::rmdir(source.c_str());
  ASSERT_EQ(::symlink(extractorPath().c_str(), source.c_str()), 0);
  EXPECT_EQ(install().error(), Error::SymLinkLoop);
  EXPECT_TRUE(listDir(root()).empty());
}

TEST_F(ManifestRoot, FailedCopyKeepsThePreviousManager) {
  writeFile(root() + "/uninstall", "old manager", 0755);
  fault_.failNth(Op::WriteAll, 1, Error::NoSpaceLeft);
  EXPECT_EQ(install().error(), Error::NoSpaceLeft);
  // The old manager is the sole entry: the partial copy is gone, and no manifest was written
  // because the manager is installed first.
  EXPECT_EQ(listDir(root()), std::vector<std::string>{"uninstall"});
  EXPECT_EQ(readFile(root() + "/uninstall"), "old manager");

  fault_.reset();
  // This time the write succeeds and the rename fails. The old content surviving shows that the
  // copy is made under another name before it takes the manager's place.
  fault_.failNth(Op::Rename, 1, Error::AccessDenied);
  EXPECT_EQ(install().error(), Error::AccessDenied);
  EXPECT_EQ(listDir(root()), std::vector<std::string>{"uninstall"});
  EXPECT_EQ(readFile(root() + "/uninstall"), "old manager");
}

TEST_F(ManifestRoot, FailedManifestWriteKeepsThePreviousManifest) {
  writeFile(manifestPath(), "previous manifest");
  writeFile(root() + "/uninstall", "old manager", 0755);
  fault_.failNth(Op::AtomicWriteFile, 1, Error::NoSpaceLeft);
  EXPECT_EQ(install().error(), Error::NoSpaceLeft);
  EXPECT_EQ(readFile(manifestPath()), "previous manifest");
  // The manager was replaced before the manifest write failed, so the new manager stands beside
  // the old manifest.
  EXPECT_EQ(readFile(root() + "/uninstall"), readFile(app_ + "/Contents/Resources/uninstall"));
}

}  // namespace
}  // namespace plumtessel::test
