// The bundle identity a bootstrap install reads, and the walk to the
// per-application directories that an uninstall deletes in.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/globals.h"
#include "platform/io.h"
#include "support/test_support.h"
#include "uninstall/uninstall_manager.h"

namespace plumtessel::main {
namespace {

// Runs the reader on real files. Each readText() overwrites the same version.json, so the cases of
// a loop do not build on each other.
class BootstrapMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override { g_io = &platform::posixIo(); }
  Result<BootstrapMetadata> readText(const std::string& json) {
    test::writeFile(path_, json);
    return readBootstrapMetadata(path_);
  }

  // `path_` is built from `dir_`, so `dir_` has to stay declared before it.
  test::TempDir dir_;
  std::string path_ = dir_ / "version.json";
};

// A displayName string wins over name, while a null or absent one falls back to it: "Plain" with
// "Shown Name" gives "Shown Name", "Plain" with null gives "Plain". A null hash and an absent hash
// both read as no hash.
TEST_F(BootstrapMetadataTest, ChoosesTheNameAndKeepsTheHash) {
  struct Case {
    std::string json;
    std::string name;
    std::optional<std::string> hash;
  };
  // Holds no braces, so that each case can append its own fields before closing the object.
  const std::string common = R"("identifier":"com.example.app","channel":"canary","version":"1.2")";
  for (const Case& c : std::vector<Case>{
           {"{" + common + R"(,"name":"Plain","displayName":"Shown Name","hash":"abc123"})", "Shown Name", "abc123"},
           {"{" + common + R"(,"name":"Plain","displayName":null,"hash":null})", "Plain", std::nullopt},
           {"{" + common + R"(,"name":"Plain"})", "Plain", std::nullopt},
           // Keys outside the reader's subset are skipped whatever they hold.
           {"{" + common + R"(,"name":"Plain","managed":{"appId":[1,{"x":null}]},"baseUrl":7})", "Plain", std::nullopt},
       }) {
    SCOPED_TRACE(c.json);
    auto m = readText(c.json);
    ASSERT_TRUE(m) << errorName(m.error());
    EXPECT_EQ(m->identifier, "com.example.app");
    EXPECT_EQ(m->channel, "canary");
    EXPECT_EQ(m->name, c.name);
    EXPECT_EQ(m->hash, c.hash);
  }
}

// Each document departs from a readable one in one respect, so the expected error can be pinned to
// it. Values that parse but cannot serve as an identity give InvalidInstalledIdentity; the
// structural faults each have their own error.
TEST_F(BootstrapMetadataTest, RefusedDocuments) {
  struct Case {
    std::string json;
    Error error;
  };
  const std::string id = R"("identifier":"com.example.app")";
  const std::string rest = R"("channel":"stable","version":"1","name":"App")";
  // The raw string keeps the backslash in "Tab\there", so the reader sees a valid JSON escape and
  // the decoded tab is what gets refused, as an identity and not as a syntax error. In the
  // duplicate case `rest` has already given a name before "Again" follows.
  for (const Case& c : std::vector<Case>{
           {"{" + id + "," + rest + R"(,"hash":".."})", Error::InvalidInstalledIdentity},
           {"{" + id + "," + rest + R"(,"hash":"a/b"})", Error::InvalidInstalledIdentity},
           {"{" + id + "," + rest + R"(,"displayName":""})", Error::InvalidInstalledIdentity},
           {"{" + id + "," + rest + R"(,"displayName":"Tab\there"})", Error::InvalidInstalledIdentity},
           {"{" + id + R"(,"channel":"stable","version":"","name":"App"})", Error::InvalidInstalledIdentity},
           {"{" + id + R"(,"channel":"beta","version":"1","name":"App"})", Error::InvalidInstalledIdentity},
           {R"({"identifier":"..",)" + rest + "}", Error::InvalidInstalledIdentity},
           {R"({"identifier":"com/example",)" + rest + "}", Error::InvalidInstalledIdentity},
           {"{" + id + R"(,"channel":"stable","name":"App"})", Error::MissingField},
           {"{" + id + "," + rest + R"(,"name":"Again"})", Error::DuplicateField},
           {"{" + id + "," + rest + R"(,"hash":7})", Error::UnexpectedToken},
           {"[" + id + "]", Error::UnexpectedToken},
           {"{" + id + "," + rest + "} x", Error::SyntaxError},
           {"{" + id + "," + rest, Error::UnexpectedEndOfInput},
       }) {
    SCOPED_TRACE(c.json);
    auto m = readText(c.json);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), c.error) << errorName(m.error());
  }
}

TEST_F(BootstrapMetadataTest, FileLimitsAndKinds) {
  const std::string doc = R"({"identifier":"a","channel":"dev","version":"1","name":"A"})";
  const std::size_t limit = 1048576;
  // Trailing blanks are allowed after the document, so padding sets the exact size: 1048576 bytes
  // still pass, and one more blank makes 1048577 and StreamTooLong.
  EXPECT_TRUE(readText(doc + std::string(limit - doc.size(), ' ')));
  auto over = readText(doc + std::string(limit - doc.size() + 1, ' '));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), Error::StreamTooLong);

  test::writeFile(dir_ / "real.json", doc);
  // The link leads to a document that would read well, so only its being a link can cause the
  // refusal.
  test::sh("ln -s real.json '" + (dir_ / "link.json") + "'");
  auto link = readBootstrapMetadata(dir_ / "link.json");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), Error::SymLinkLoop);

  auto missing = readBootstrapMetadata(dir_ / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error::FileNotFound);
}

// The walk has three outcomes: an opened directory, an empty optional when a level does not exist,
// and an error when a level exists but is not a real directory.
TEST(ScopedIdentifierDir, OpensEachLevelWithoutFollowingLinks) {
  g_io = &platform::posixIo();
  test::TempDir home;
  test::makeDirs(home / "Library/Caches/com.example");
  test::writeFile(home / "Library/Caches/com.example/marker", "x");
  test::makeDirs(home / "Library/Logs");
  test::writeFile(home / "Library/Logs/com.example", "a file");
  test::makeDirs(home / "elsewhere/com.example");
  // The link target is relative to Library and so reaches home/elsewhere, which does hold a
  // com.example directory. A walk that followed links would succeed there, and the case below
  // would catch it.
  test::sh("ln -s ../elsewhere '" + (home / "Library/Application Support") + "'");

  auto caches = openMacosScopedIdentifierDir(home.path(), "Caches", "com.example");
  ASSERT_TRUE(caches);
  ASSERT_TRUE(caches->has_value());
  // Finding the marker through the returned handle shows that it is the identifier's directory and
  // not one of its parents.
  EXPECT_TRUE(g_io->statAt(**caches, "marker"));

  struct Case {
    std::string home;
    std::string category;
    std::string identifier;
    std::optional<Error> error;  // nullopt: nothing opened, no error
  };
  // The first three cases lack the identifier, the category and the home in turn. The last two
  // meet a plain file as the last level and a link as the category.
  for (const Case& c : std::vector<Case>{
           {home.path(), "Caches", "com.other", std::nullopt},
           {home.path(), "Preferences", "com.example", std::nullopt},
           {home / "nobody", "Caches", "com.example", std::nullopt},
           {home.path(), "Logs", "com.example", Error::InvalidUninstallLocation},
           {home.path(), "Application Support", "com.example", Error::InvalidUninstallLocation},
       }) {
    SCOPED_TRACE(c.home + " " + c.category + " " + c.identifier);
    auto dir = openMacosScopedIdentifierDir(c.home, c.category, c.identifier);
    if (c.error) {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error(), *c.error);
    } else {
      ASSERT_TRUE(dir) << errorName(dir.error());
      EXPECT_FALSE(dir->has_value());
    }
  }
}

}  // namespace
}  // namespace plumtessel::main
