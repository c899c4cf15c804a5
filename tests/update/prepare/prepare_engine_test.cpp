// The engine's store: proving a stage, deleting this run's stage, the record
// of a published bundle, atomic publication, the record's written and read
// forms, and pruning of base archives.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/digest.h"
#include "support/fault_io.h"
#include "support/test_support.h"
#include "update/prepare/prepare_update.h"

namespace plumtessel::prepare_update {
namespace {

// Folds a Result into one string, so a table can expect success and failure alike: "ok" for a
// value, otherwise the error's name. A mismatch then prints the error that really came.
template <class T>
std::string nameOf(const Result<T>& r) {
  return r ? "ok" : std::string(errorName(r.error()));
}

// Writes the text of a version.json for the fixture's application. Both arguments are spliced in
// unescaped, so `extra` must be empty or begin with a comma: identity("new1", "") ends in
// "hash":"new1"} and leaves displayName out.
std::string identity(const std::string& hash, const std::string& extra = ",\"displayName\":\"Demo\"") {
  return R"({"identifier":"com.example.demo","channel":"stable","version":"2.0","hash":")" + hash + "\"" + extra + "}";
}

// An app parent holding stages and a self-extraction directory, and an
// engine over them.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    // The directories are made before they are opened, since both openDir results are dereferenced
    // at once.
    test::makeDirs(dir_ / "parent");
    test::makeDirs(dir_ / "root/self-extraction");
    parent_ = *io_.openDir(platform::Dir::cwd(), dir_ / "parent", false);
    store_ = *io_.openDir(platform::Dir::cwd(), dir_ / "root/self-extraction", false);
    root_path_ = dir_ / "root";
    prepared_path_ = dir_ / "parent/Demo.app.prepared-new1";
    e_.allocator = std::pmr::get_default_resource();
    e_.io = &io_;
    e_.transaction_id = "0123456789abcdef0123456789abcdef";
    e_.identifier = "com.example.demo";
    e_.channel = "stable";
    e_.platform = "macos";
    e_.arch = "x64";
    e_.version = "2.0";
    // This is the hash that identity("new1") puts in a stage's version.json, and it recurs in
    // artifact_file, in prepared_name and in the recipe's file name. Change them together.
    e_.hash = "new1";
    // PruneObsoleteArchives relies on this value: b1.tar is the one well-named regular archive
    // that it expects to survive.
    e_.base_hash = "b1";
    e_.base_url = "https://h/u";
    e_.artifact_file = "stable-macos-x64-new1.tar.zst";
    e_.channel_root = root_path_;
    e_.app_bundle_path = "/x/Demo.app";
    // The stage's name ends in transaction_id, while the prepared name below ends in the hash.
    e_.stage_name = "Demo.app.prepare-0123456789abcdef0123456789abcdef";
    e_.prepared_name = "Demo.app.prepared-new1";
    e_.prepared_path = prepared_path_;
    e_.self_extraction_dir = &store_;
    e_.app_parent_dir = &parent_;
    // Only the root is filled in. That is enough for calls of stageIdentityAt whose last argument
    // is false, which don't compare the tree with the recipe.
    recipe_.root = "Demo.app";
  }

  // A stage `name` holding a bundle Demo.app with `version_json`.
  std::string stage(const std::string& name, const std::string& version_json) {
    // The returned path is the bundle's, not the stage's, so a case reaches the stage itself
    // through "/..".
    const std::string bundle = dir_ / ("parent/" + name + "/Demo.app");
    test::makeDirs(bundle + "/Contents/MacOS");
    test::makeDirs(bundle + "/Contents/Resources");
    test::writeFile(bundle + "/Contents/MacOS/launcher", "#!/bin/sh\n", 0755);
    test::writeFile(bundle + "/Contents/Resources/version.json", version_json);
    return bundle;
  }

  // The next call of `op` fails with `e`.
  void failNext(test::Op op, Error e) { io_.failNth(op, io_.calls(op) + 1, e); }

  // Declaration order matters here: the engine is given pointers to io_, parent_ and store_, so it
  // stands after them and is destroyed before them. The temporary directory comes first and
  // therefore goes last.
  test::TempDir dir_;
  test::FaultIo io_;
  platform::Dir parent_;
  platform::Dir store_;
  std::string root_path_;
  std::string prepared_path_;
  Engine e_;
  ArchiveRecipe recipe_;
};

// Each row makes a sound stage, spoils one thing in it and compares the name of the error that
// comes back.
TEST_F(EngineTest, StageIdentity) {
  struct Case {
    const char* name;
    std::function<void(const std::string& bundle)> arrange;  // after a sound stage "s" was made
    const char* expect;
  };
  // The expected errors fall into three groups. A stage that doesn't hold exactly one real
  // directory named Demo.app gives InvalidUpdateStage, a version.json with unacceptable values
  // gives InvalidUpdateIdentity, and a missing or linked file inside the bundle gives the I/O
  // error under its own name.
  const Case cases[] = {
      {"sound", nullptr, "ok"},
      {"without displayName",
       [](const std::string& b) { test::writeFile(b + "/Contents/Resources/version.json", identity("new1", "")); },
       "ok"},
      {"another entry beside the bundle", [](const std::string& b) { test::writeFile(b + "/../.hidden", ""); },
       "InvalidUpdateStage"},
      {"bundle under another name",
       [](const std::string& b) { test::sh("mv " + test::shellQuote(b) + " " + test::shellQuote(b + "x")); },
       "InvalidUpdateStage"},
      {"empty stage", [](const std::string& b) { test::removeTree(b); }, "InvalidUpdateStage"},
      {"bundle is a link to a directory",
       [](const std::string& b) {
         // From the bundle's path, "/../../real" is parent/real, and "../real" read from inside
         // the stage is the same directory. The link thus leads to a complete bundle, and what is
         // refused is the link itself.
         test::sh("mv " + test::shellQuote(b) + " " + test::shellQuote(b + "/../../real") + " && ln -s ../real " +
                  test::shellQuote(b));
       },
       "InvalidUpdateStage"},
      {"bundle is a file",
       [](const std::string& b) {
         // The bundle's directory has to go before a regular file can take its name.
         test::removeTree(b);
         test::writeFile(b, "");
       },
       "InvalidUpdateStage"},
      {"hash in capitals",
       [](const std::string& b) { test::writeFile(b + "/Contents/Resources/version.json", identity("New1")); },
       "InvalidUpdateIdentity"},
      {"hash of 14",
       [](const std::string& b) {
         test::writeFile(b + "/Contents/Resources/version.json", identity("abcdefghijklmn"));
       },
       "InvalidUpdateIdentity"},
      {"another channel",
       [](const std::string& b) {
         // Written out in full because identity() fixes the channel to stable. The other values
         // match the engine's.
         test::writeFile(b + "/Contents/Resources/version.json",
                         R"({"identifier":"com.example.demo","channel":"dev","version":"2.0","hash":"new1"})");
       },
       "InvalidUpdateIdentity"},
      {"version with a control byte",
       [](const std::string& b) {
         test::writeFile(b + "/Contents/Resources/version.json",
                         R"({"identifier":"com.example.demo","channel":"stable","version":"2\u0001","hash":"new1"})");
       },
       "InvalidUpdateIdentity"},
      {"identity missing", [](const std::string& b) { ::unlink((b + "/Contents/Resources/version.json").c_str()); },
       "FileNotFound"},
      {"launcher is a link",
       [](const std::string& b) {
         // The link resolves to the real launcher beside it, so this row doesn't fail for want of
         // a target.
         test::sh("cd " + test::shellQuote(b + "/Contents/MacOS") + " && mv launcher real && ln -s real launcher");
       },
       "SymLinkLoop"},
      {"launcher missing", [](const std::string& b) { ::unlink((b + "/Contents/MacOS/launcher").c_str()); },
       "FileNotFound"},
  };
  for (const Case& c : cases) {
    // A row may leave a link, a file or a renamed bundle behind, and stage() would otherwise build
    // on top of it.
    test::removeTree(dir_ / "parent/s");
    test::removeTree(dir_ / "real");
    const std::string bundle = stage("s", identity("new1"));
    // The "sound" row has an empty function, and calling one would throw std::bad_function_call.
    if (c.arrange) c.arrange(bundle);
    const auto r = e_.stageIdentityAt(recipe_, "s", false);
    EXPECT_EQ(nameOf(r), c.expect) << c.name;
    if (r) {
      EXPECT_EQ(r->hash, "new1");
      EXPECT_EQ(r->version, "2.0");
    }
  }
  // A stage that doesn't exist is told apart from an empty one, which gives InvalidUpdateStage
  // above.
  EXPECT_EQ(nameOf(e_.stageIdentityAt(recipe_, "absent", false)), "FileNotFound");
}

// The recipe is indexed from a tar of the stage itself, so the two agree until the test adds a
// file.
TEST_F(EngineTest, StageVerifiedAgainstItsRecipe) {
  const std::string bundle = stage("s", identity("new1"));
  // With -C the archive's entries start at Demo.app, the name the bundle has in the stage.
  test::sh("tar --format=gnu -C " + test::shellQuote(dir_ / "parent/s") + " -cf " + test::shellQuote(dir_ / "s.tar") +
           " Demo.app");
  const std::string tar = test::readFile(dir_ / "s.tar");
  platform::MemoryByteSource source(tar);
  auto owned = archive_recipe::indexStream(std::pmr::get_default_resource(), source, std::nullopt, nullptr);
  ASSERT_TRUE(owned) << nameOf(owned);
  EXPECT_EQ(nameOf(e_.stageIdentityAt(owned->recipe(), "s", true)), "ok");
  // Added after the tar was made, so the recipe doesn't know this path. The check with true
  // rejects it, while the one with false accepts the same tree.
  test::writeFile(bundle + "/Contents/extra", "");
  EXPECT_EQ(nameOf(e_.stageIdentityAt(owned->recipe(), "s", true)), "UnexpectedStagedPath");
  EXPECT_EQ(nameOf(e_.stageIdentityAt(owned->recipe(), "s", false)), "ok");
}

TEST_F(EngineTest, ClearStage) {
  const std::string path = dir_ / ("parent/" + std::string(e_.stage_name));
  // Not staged: nothing is touched.
  stage(std::string(e_.stage_name), identity("new1"));
  e_.clearStage();
  EXPECT_TRUE(test::exists(path));
  // Staged, with a read-only directory inside.
  ::chmod((path + "/Demo.app/Contents").c_str(), 0500);
  e_.staged = true;
  // Unless the test runs as root, entries can't be unlinked from a directory of mode 0500, so the
  // deletion has to cope with the permissions too.
  e_.clearStage();
  EXPECT_FALSE(test::exists(path));
  EXPECT_FALSE(e_.staged);
  // A file in place of the stage is never deleted.
  test::writeFile(path, "");
  e_.staged = true;
  e_.clearStage();
  EXPECT_TRUE(test::exists(path));
  // The flag stays set because nothing was removed. clearStage returns no result, so the flag is
  // what tells a caller whether a stage remains.
  EXPECT_TRUE(e_.staged);
  // A failed deletion keeps the flag.
  ::unlink(path.c_str());
  stage(std::string(e_.stage_name), identity("new1"));
  failNext(test::Op::DeleteTree, Error::AccessDenied);
  e_.clearStage();
  EXPECT_TRUE(e_.staged);
  // The injected failure hits one call only. This second call deletes the stage because the flag
  // survived the first; had it been cleared, the call would have touched nothing, as in the first
  // step.
  e_.clearStage();
  EXPECT_FALSE(e_.staged);
}

TEST_F(EngineTest, PreparedRecord) {
  // The record can't be made without the recipe file, because it carries that file's hash.
  EXPECT_EQ(nameOf(e_.prepared()), "FileNotFound");
  const std::string recipe_path = dir_ / "root/self-extraction/new1.recipe.json";
  test::writeFile(recipe_path, "{\"recipe\":1}", 0600);
  const auto r = e_.prepared();
  ASSERT_TRUE(r) << nameOf(r);
  // Comparing the whole text also pins the order of the keys and shows that the hash is taken over
  // the recipe's raw bytes, which here aren't a real recipe.
  EXPECT_EQ(renderPreparedRecord(*r),
            "{\"schema_version\":2,\"identifier\":\"com.example.demo\",\"channel\":\"stable\",\"platform\":\"macos\","
            "\"arch\":\"x64\",\"version\":\"2.0\",\"hash\":\"new1\",\"staging_path\":\"" +
                prepared_path_ + "\",\"recipe_path\":\"" + recipe_path + "\",\"recipe_sha256\":\"" +
                platform::sha256Hex("{\"recipe\":1}") + "\",\"artifact_file\":\"stable-macos-x64-new1.tar.zst\"}");

  // The bound: exactly 128 MiB is hashed, one byte more is refused unread.
  ASSERT_EQ(::truncate(recipe_path.c_str(), 134'217'728), 0);
  // 128 times 1,048,576 is 134,217,728. The truncate call extends the short file with zero bytes
  // up to that size.
  const auto at_limit = e_.prepared();
  ASSERT_TRUE(at_limit) << nameOf(at_limit);
  // sha256sum prints 64 hex digits and then the input's name. The cut keeps the digits but ends
  // the line, hence the newline added on the left.
  EXPECT_EQ(at_limit->recipe_sha256 + "\n", test::sh("sha256sum < " + test::shellQuote(recipe_path) + " | cut -c1-64"));
  ASSERT_EQ(::truncate(recipe_path.c_str(), 134'217'729), 0);
  const int reads = io_.calls(test::Op::Read);
  EXPECT_EQ(nameOf(e_.prepared()), "RecipeTooLarge");
  // An unchanged count of reads shows that the size is checked before any content is read.
  EXPECT_EQ(io_.calls(test::Op::Read), reads);
  ::unlink(recipe_path.c_str());
  test::sh("ln -s elsewhere " + test::shellQuote(recipe_path));
  // The link's target doesn't exist, so following it would have given FileNotFound. The error
  // shows that the link is refused as such.
  EXPECT_EQ(nameOf(e_.prepared()), "SymLinkLoop");
}

TEST_F(EngineTest, AtomicJson) {
  PreparedUpdateRecord record;
  record.identifier = "id";
  const std::string target = dir_ / "root/self-extraction/.plumtessel-prepared-update.json";
  ASSERT_EQ(nameOf(atomicJson(io_, store_, kPreparedRecordName, record)), "ok");
  EXPECT_EQ(test::readFile(target), renderPreparedRecord(record));
  struct stat st {};
  ::lstat(target.c_str(), &st);
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so the mode
  // must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // An existing regular file is replaced; a failed write leaves it as it was.
  test::writeFile(target, "old", 0644);
  // The fault is used up by the first write, so the same call succeeds right after it.
  failNext(test::Op::AtomicWriteFile, Error::NoSpaceLeft);
  EXPECT_EQ(nameOf(atomicJson(io_, store_, kPreparedRecordName, record)), "NoSpaceLeft");
  EXPECT_EQ(test::readFile(target), "old");
  EXPECT_EQ(nameOf(atomicJson(io_, store_, kPreparedRecordName, record)), "ok");
  EXPECT_EQ(test::readFile(target), renderPreparedRecord(record));

  // Anything but a regular file stays untouched.
  for (const std::string make : {"mkdir", "ln -s elsewhere", "ln -s .", "mkfifo"}) {
    ::unlink(target.c_str());
    // The target becomes in turn a directory, a dangling link, a link to a directory and a FIFO.
    // The rm -rf is needed because unlink doesn't remove the directory of the first round.
    test::sh("rm -rf " + test::shellQuote(target) + " && " + make + " " + test::shellQuote(target));
    EXPECT_EQ(nameOf(atomicJson(io_, store_, kPreparedRecordName, record)), "InvalidUpdatePath") << make;
    // The target must be the only entry, so a refused write leaves no temporary file beside it.
    EXPECT_EQ(test::listDir(dir_ / "root/self-extraction"), std::vector<std::string>{kPreparedRecordName.data()})
        << make;
  }
}

TEST(PreparedRecordForm, WrittenAndRead) {
  PreparedUpdateRecord r;
  // The quote, backslash and newline must come out escaped, whereas the two UTF-8 bytes in the
  // version below pass through unchanged.
  r.identifier = "a\"b\\c\n";
  r.channel = "dev";
  r.platform = "macos";
  r.arch = "x64";
  r.version = "caf\xc3\xa9 1";
  r.hash = "h";
  r.staging_path = "/p/A B.app.prepared-h";
  r.recipe_path = "/r/self-extraction/h.recipe.json";
  r.recipe_sha256 = std::string(64, 'a');
  r.artifact_file = "dev-macos-x64-h.tar.zst";
  const std::string text = renderPreparedRecord(r);
  EXPECT_EQ(text,
            "{\"schema_version\":2,\"identifier\":\"a\\\"b\\\\c\\n\",\"channel\":\"dev\",\"platform\":\"macos\","
            "\"arch\":\"x64\",\"version\":\"caf\xc3\xa9 1\",\"hash\":\"h\",\"staging_path\":\"/p/A "
            "B.app.prepared-h\",\"recipe_path\":\"/r/self-extraction/h.recipe.json\",\"recipe_sha256\":\"" +
                std::string(64, 'a') + "\",\"artifact_file\":\"dev-macos-x64-h.tar.zst\"}");
  const auto back = parsePreparedRecord(text);
  ASSERT_TRUE(back) << nameOf(back);
  // Rendering the parsed record again compares every written field at once.
  EXPECT_EQ(renderPreparedRecord(*back), text);

  // Replaces the first occurrence of `from`, which must be present: otherwise find gives npos and
  // replace throws std::out_of_range.
  auto edited = [&](std::string from, std::string to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    const char* name;
    std::string text;
    const char* expect;
  };
  // The schema number may come as text and isn't held to 2, as "7" is accepted. 2.0 passes as a
  // whole number and 2.5 doesn't, and 4294967296 is 2^32, one more than 32 bits hold. The array
  // 120, 54, 52 is the bytes of x64, so a string may also be given that way.
  const Case cases[] = {
      {"schema as text", edited("\"schema_version\":2", "\"schema_version\":\"7\""), "ok"},
      {"schema 2.0", edited("\"schema_version\":2", "\"schema_version\":2.0"), "ok"},
      {"schema 2.5", edited("\"schema_version\":2", "\"schema_version\":2.5"), "InvalidNumber"},
      {"schema too large", edited("\"schema_version\":2", "\"schema_version\":4294967296"), "Overflow"},
      {"schema as a word", edited("\"schema_version\":2", "\"schema_version\":\"two\""), "InvalidCharacter"},
      {"schema null", edited("\"schema_version\":2", "\"schema_version\":null"), "UnexpectedToken"},
      {"unknown key", edited("{", "{\"retained_tar_path\":\"x\","), "UnknownField"},
      {"hash twice", edited("\"hash\":\"h\"", "\"hash\":\"h\",\"hash\":\"h\""), "DuplicateField"},
      {"artifact missing", edited(",\"artifact_file\":\"dev-macos-x64-h.tar.zst\"", ""), "MissingField"},
      {"string as byte array", edited("\"arch\":\"x64\"", "\"arch\":[120,54,52]"), "ok"},
      {"string as number", edited("\"arch\":\"x64\"", "\"arch\":64"), "UnexpectedToken"},
      {"not an object", "[" + text + "]", "UnexpectedToken"},
      {"text after it", text + " x", "SyntaxError"},
      {"cut short", text.substr(0, 40), "UnexpectedEndOfInput"},
  };
  for (const Case& c : cases) EXPECT_EQ(nameOf(parsePreparedRecord(c.text)), c.expect) << c.name;

  // Unlike artifact_file, the schema version may be left out and then reads as 2.
  const auto no_schema = parsePreparedRecord(edited("\"schema_version\":2,", ""));
  ASSERT_TRUE(no_schema);
  EXPECT_EQ(no_schema->schema_version, 2u);
}

TEST_F(EngineTest, PruneObsoleteArchives) {
  const std::string store = dir_ / "root/self-extraction/";
  // Pruning takes regular files named with 1 to 13 lowercase letters or digits and ".tar", except
  // the base archive. So abcdefghijklm.tar (13), c3d.tar and zz9.tar go, while abcdefghijklmn.tar
  // (14), B2.tar, .tar and b1.tar stay.
  for (const std::string name : {"b1.tar", "B2.tar", "abcdefghijklm.tar", "abcdefghijklmn.tar", ".tar", "x.tar.zst",
                                 "c3d.tar", "zz9.tar", "new1.recipe.json"}) {
    test::writeFile(store + name, "");
  }
  // The names c3.tar and d4.tar would qualify; they stay because one is a directory and the other
  // a link.
  test::makeDirs(store + "c3.tar");
  test::sh("ln -s b1.tar " + test::shellQuote(store + "d4.tar"));
  ASSERT_EQ(nameOf(e_.pruneObsoleteArchives()), "ok");
  EXPECT_EQ(test::listDir(store), (std::vector<std::string>{".tar", "B2.tar", "abcdefghijklmn.tar", "b1.tar", "c3.tar",
                                                            "d4.tar", "new1.recipe.json", "x.tar.zst"}));

  // The first failure ends the walk and is returned.
  test::writeFile(store + "e5.tar", "");
  // After the first pass e5.tar is the only file left to prune, so the failing unlink is the one
  // meant for it.
  failNext(test::Op::UnlinkAt, Error::AccessDenied);
  EXPECT_EQ(nameOf(e_.pruneObsoleteArchives()), "AccessDenied");
  EXPECT_TRUE(test::exists(store + "e5.tar"));
  // A failure to list the directory is returned too, not taken for the end of the entries.
  failNext(test::Op::ReadDir, Error::InputOutput);
  EXPECT_EQ(nameOf(e_.pruneObsoleteArchives()), "InputOutput");
}

}  // namespace
}  // namespace plumtessel::prepare_update
