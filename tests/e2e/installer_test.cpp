// The self-extracting installer as the built executable runs it, from an
// installer bundle, into a sandboxed home.

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/bundle_fixture.h"
#include "support/test_support.h"

namespace plumtessel::test {
namespace {

// std::getline drops the newline, so a final newline adds no empty element, while a blank line in
// the middle stays as an empty string. The exact stderr comparisons below count on both.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// An application with the kinds of member every tar writer must get right:
// nested and long names, a symbolic link, a hard link, an empty file,
// unusual modes, a read-only directory and a non-ASCII name.
AppBundleDescription richApp() {
  AppBundleDescription app;
  // The file list below brings its own Contents/Resources/uninstall, a small script the tests can
  // compare cheaply.
  app.with_uninstall = false;
  // The long member comes to 20 + 120 + 1 + 94 = 235 characters below the bundle's root, more than
  // the 100 bytes of a tar header's name field, so each tar tool has to fall back on its own way
  // of storing long names.
  app.files = {
      {"Contents/Resources/uninstall", "#!/bin/sh\necho manager\n"},
      {"Contents/Resources/empty", ""},
      {"Contents/Resources/caf\xc3\xa9.txt", "unicode name"},
      {"Contents/Frameworks/" + std::string(120, 'n') + "/" + std::string(90, 'm') + ".dat", "long name"},
      {"Contents/Resources/data.bin", std::string(200000, 'd')},
  };
  return app;
}

// Adds what a plain list of files cannot express. data.bin and hard.bin share one inode, so a tar
// writer can store the second as a link entry. The file f is written before its directory becomes
// 0555, since an ordinary user could not create it afterwards.
void decorate(const std::string& bundle) {
  sh("cd " + shellQuote(bundle) +
     "/Contents && ln -s Resources/data.bin data-link && ln Resources/data.bin hard.bin"
     " && mkdir -p Locked/inner && echo x > Locked/inner/f && chmod 0600 Resources/empty"
     " && chmod 0555 Locked/inner && chmod 0750 Locked");
}

// Each test calls build, or fills bundle_ by hand, and then runs the installer on bundle_. The
// members are public because the damage callbacks further down reach them through an InstallerE2E
// reference, which protected access would refuse inside a derived test class.
class InstallerE2E : public ::testing::Test {
 public:
  // Builds the installer bundle for `app` by hand so the tar and the
  // compression can be chosen freely. Returns the uncompressed tar's path.
  std::string build(const AppBundleDescription& app, TarTool tool, const std::string& compress_script,
                    bool rich = false, const std::string& installer_name = "Demo Installer.app") {
    // The source tree is wiped first, so a second build in the same sandbox cannot pack files of
    // an earlier application.
    const std::string src = box_.work() + "/src";
    removeTree(src);
    writeAppBundle(src + "/" + appFileName(app), app);
    // Decorating comes before the digest, so that tree_ covers the links and modes too. tree_ is
    // taken from the source tree before packing and serves as the expected value for the installed
    // application.
    if (rich) decorate(src + "/" + appFileName(app));
    tree_ = treeDigest(src + "/" + appFileName(app));
    const std::string tar = box_.work() + "/payload.tar";
    makeTar(tool, src, appFileName(app), tar);
    bundle_ = writeInstallerBundle(box_.work() + "/" + installer_name, metadataJson(app));
    // The payload is named after the hash in the metadata: abc123 gives abc123.tar.zst. A test
    // that changes one of the two has to keep the other in step, unless the mismatch is what it
    // tests.
    bundle_.payload = bundle_.resources + "/" + app.hash + ".tar.zst";
    // The script runs in the work directory and must turn $T, a relative name, into "$OUT", an
    // absolute path that has to stay quoted because the default installer name contains a space.
    // It must leave $T in place, as callers may compare against the returned tar.
    sh("cd " + shellQuote(box_.work()) + " && T=payload.tar && OUT=" + shellQuote(bundle_.payload) + " && " +
       compress_script);
    root_ = box_.installRoot(app);
    return tar;
  }

  Sandbox box_;
  InstallerBundle bundle_;
  std::string root_;
  std::string tree_;
};

// compression is just a label for the test name; script is what actually runs, with T and OUT set
// by build.
struct Variant {
  TarTool tool;
  const char* compression;
  const char* script;
};

// GoogleTest accepts letters, digits and underscores in these names and wants them unique, so the
// labels use underscores and "default" may repeat only with a different tool.
std::string variantName(const ::testing::TestParamInfo<Variant>& info) {
  return std::string(tarToolName(info.param.tool)) + "_" + info.param.compression;
}

// Inherits the fixture and the parameter interface separately, so the plain TEST_F tests can use
// InstallerE2E without a parameter.
class PayloadVariants : public InstallerE2E, public ::testing::WithParamInterface<Variant> {};

// A skippable frame (magic 0x184D2A50, 4 bytes of user data) in front of
// the real frame.
constexpr const char* kSkippable = "printf 'P*M\\030\\004\\000\\000\\000abcd' > \"$OUT\" && zstd -q -c $T >> \"$OUT\"";
// tail counts from 1, so +5001 continues right after the 5000 bytes head took, and the two pieces
// join without gap or overlap. 5000 is 9 * 512 + 392, so the frame boundary falls inside a
// 512-byte tar block and the reader has to carry a partial block across frames.
constexpr const char* kTwoFrames =
    "head -c 5000 $T > a && tail -c +5001 $T > b && zstd -q -c a > \"$OUT\" && zstd -q -c b >> \"$OUT\"";

// Each tar tool runs once with default compression; the other frame shapes are paired with one
// tool each rather than crossed with all three. Compressing from standard input gives a frame
// without a content size, and --no-check one without a checksum.
INSTANTIATE_TEST_SUITE_P(Installer, PayloadVariants,
                         ::testing::Values(Variant{TarTool::Gnu, "default", "zstd -q $T -o \"$OUT\""},
                                           Variant{TarTool::Bsd, "default", "zstd -q $T -o \"$OUT\""},
                                           Variant{TarTool::Python, "default", "zstd -q $T -o \"$OUT\""},
                                           Variant{TarTool::Gnu, "level19", "zstd -q -19 $T -o \"$OUT\""},
                                           Variant{TarTool::Bsd, "level1_stdin", "zstd -q -1 -c < $T > \"$OUT\""},
                                           Variant{TarTool::Python, "no_checksum", "zstd -q --no-check $T -o \"$OUT\""},
                                           Variant{TarTool::Gnu, "two_frames", kTwoFrames},
                                           Variant{TarTool::Python, "skippable_first", kSkippable}),
                         variantName);

// Checks both results of an extraction: the tree on disk and the recipe from which the original
// tar can be made again.
TEST_P(PayloadVariants, InstallTheSameTreeAndARecipeThatRebuildsThePayload) {
  AppBundleDescription app = richApp();
  const std::string tar = build(app, GetParam().tool, GetParam().script, true);
  ProcessResult r = box_.runInstaller(bundle_);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // The installer replaces its own bundle, so the application is looked for at bundle_.path and
  // not in a separate target directory.
  EXPECT_EQ(treeDigest(bundle_.path), tree_);
  ASSERT_EQ(listDir(root_ + "/self-extraction"), std::vector<std::string>{"abc123.recipe.json"});
  const std::string rebuilt = box_.work() + "/rebuilt.tar";
  // The rebuild gets the recipe and the installed tree but not the payload, so headers, member
  // order and padding have to come out of the recipe while file contents come from the installed
  // files.
  ProcessResult rb =
      run({benchTool("archive_tool"), "rebuild", root_ + "/self-extraction/abc123.recipe.json", bundle_.path, rebuilt});
  ASSERT_EQ(rb.exit_code, 0) << rb.err;
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two archives of more than 200,000
  // bytes each.
  EXPECT_TRUE(readFile(rebuilt) == readFile(tar)) << "the recipe does not rebuild the payload's tar";
}

// The full successful run with a non-ASCII name and a dev channel: files on disk, manifest, launch
// and the exact stderr text.
TEST_F(InstallerE2E, InstallsOverTheInstallerBundle) {
  AppBundleDescription app;
  app.name = "D\xc3\xa9mo App";
  app.channel = "dev";
  app.version = "2.5 beta";
  // build also writes a metadata.json from app; the handwritten one below replaces it, so it has
  // to come after this call.
  build(app, TarTool::Gnu, "zstd -q $T -o \"$OUT\"");
  // A key outside the four is skipped.
  writeFile(bundle_.resources + "/metadata.json",
            R"({"version":"2.5","identifier":"com.example.demo","name":"D\u00e9mo App","channel":"dev",)"
            R"("hash":"abc123","extra":[1,{"x":null}]})");
  ProcessResult r = box_.runInstaller(bundle_);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // Where the installer bundle stood, the application now stands.
  EXPECT_EQ(readFile(bundle_.path + "/Contents/Resources/version.json"), identityJson(app));
  // The old executable must be gone, which shows that the bundle was replaced as a whole and not
  // merged with the application.
  EXPECT_FALSE(exists(bundle_.executable));
  EXPECT_FALSE(exists(bundle_.path + ".previous"));
  // Comparing the whole listing also catches leftovers, such as a self-extraction.partial or
  // self-extraction.previous directory.
  EXPECT_EQ(listDir(root_), (std::vector<std::string>{".plumtessel-uninstall.json", "self-extraction", "uninstall"}));
  EXPECT_EQ(listDir(root_ + "/self-extraction"), std::vector<std::string>{"abc123.recipe.json"});
  EXPECT_EQ(readFile(root_ + "/uninstall"), readFile(bundle_.path + "/Contents/Resources/uninstall"));
  // The installed uninstaller is a byte-for-byte copy of the bundle's, which in this test is the
  // extractor program itself.
  EXPECT_EQ(readFile(root_ + "/uninstall"), readFile(extractorPath()));

  const std::string manifest = readFile(root_ + "/.plumtessel-uninstall.json");
  // Python loads the manifest and writes it again with a two-space indent. json keeps the key
  // order it read, so equality pins down the spacing, separators and unescaped non-ASCII text, but
  // not which keys come first. PYTHONIOENCODING makes the output UTF-8 whatever the locale.
  const std::string python_form = sh("PYTHONIOENCODING=utf-8 " + python3() +
                                     " -c 'import json, sys\n"
                                     "d = json.load(open(sys.argv[1], encoding=\"utf-8\"))\n"
                                     "sys.stdout.write(json.dumps(d, indent=2, ensure_ascii=False))' " +
                                     shellQuote(root_ + "/.plumtessel-uninstall.json"));
  EXPECT_EQ(manifest, python_form);
  EXPECT_NE(manifest.find("\"app_bundle_path\": \"" + bundle_.path + "\""), std::string::npos) << manifest;
  // The metadata says 2.5 while the application was built as 2.5 beta, so this value has to come
  // from the extracted application and not from metadata.json.
  EXPECT_NE(manifest.find("\"version\": \"2.5 beta\""), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("\"name\": \"D\xc3\xa9mo App\""), std::string::npos) << manifest;

  EXPECT_EQ(box_.waitForLaunches(1), std::vector<std::string>{"launched"});

  std::vector<std::string> err = lines(r.err);
  // This has to be an ASSERT, because err[6] is read next and would be out of range in a shorter
  // list.
  ASSERT_EQ(err.size(), 12u) << r.err;
  const std::string prefix = "Time taken to decompress and extract: ";
  ASSERT_TRUE(err[6].starts_with(prefix) && err[6].ends_with(" ns")) << err[6];
  // The 3 is the length of " ns". With a time of 42 the line has 43 characters and the prefix 38,
  // so 43 - 38 - 3 = 2 characters remain: "42".
  const std::string ns = err[6].substr(prefix.size(), err[6].size() - prefix.size() - 3);
  EXPECT_TRUE(!ns.empty() && ns.find_first_not_of("0123456789") == std::string::npos) << err[6];
  // The measured time differs from run to run; with a fixed word in its place the whole output can
  // be compared at once.
  err[6] = "time";
  EXPECT_EQ(err, (std::vector<std::string>{
                     "Self-extractor v1.3 starting...",
                     "",
                     "Installing D\xc3\xa9mo App...",
                     "Preparing installation...",
                     "compressedBundleFileName: abc123.tar.zst",
                     "Extracting application files...",
                     "time",
                     "bundleFileName: D\xc3\xa9mo App-dev.app",
                     "Installing application files...",
                     "Creating shortcuts and integration...",
                     "Installed macOS uninstaller: " + root_ + "/uninstall",
                     "Installation completed successfully.",
                 }));
  // Launched exactly once.
  usleep(200000);
  // After a pause of 0.2 seconds this asks for two launches without waiting any longer, so a
  // second launch would show up as a size of 2.
  EXPECT_EQ(box_.waitForLaunches(2, 0.0).size(), 1u);
}

// Each case builds a working installer, spoils one thing and expects a named error, with the
// bundle unchanged and nothing left in the install root.
TEST_F(InstallerE2E, FailuresLeaveTheInstallerBundleAsItWas) {
  const std::string plain = "zstd -q $T -o \"$OUT\"";
  // damage runs after build and may change the bundle through the fixture; error is the name
  // expected after "error: " on the last stderr line.
  struct Case {
    const char* what;
    std::function<void(InstallerE2E&)> damage;
    std::string error;
  } cases[] = {
      {"missing metadata", [](InstallerE2E& t) { ::unlink((t.bundle_.resources + "/metadata.json").c_str()); },
       "FileNotFound"},
      {"metadata no JSON", [](InstallerE2E& t) { writeFile(t.bundle_.resources + "/metadata.json", "{nope"); },
       "SyntaxError"},
      {"metadata key missing",
       [](InstallerE2E& t) {
         // Both version and hash are absent, while the text is still valid JSON, so the failure
         // comes from the missing fields and not from parsing.
         writeFile(t.bundle_.resources + "/metadata.json", R"({"identifier":"com.example.demo","name":"Demo",)"
                                                           R"("channel":"stable"})");
       },
       "MissingField"},
      {"channel outside the three",
       [](InstallerE2E& t) {
         AppBundleDescription a;
         a.channel = "beta";
         // The metadata is complete and parses; just the channel's value is refused. The tab case
         // below works the same way for the name.
         writeFile(t.bundle_.resources + "/metadata.json", metadataJson(a));
       },
       "InvalidInstallIdentity"},
      {"name with a tab",
       [](InstallerE2E& t) {
         AppBundleDescription a;
         a.name = "De\tmo";
         writeFile(t.bundle_.resources + "/metadata.json", metadataJson(a));
       },
       "InvalidInstallIdentity"},
      {"missing payload", [](InstallerE2E& t) { ::unlink(t.bundle_.payload.c_str()); }, "FileNotFound"},
      {"bad hash",
       [](InstallerE2E& t) {
         AppBundleDescription a;
         a.hash = "a.b";
         writeFile(t.bundle_.resources + "/metadata.json", metadataJson(a));
         // The payload is also placed under the name the bad hash would lead to. Without this copy
         // a missing file could explain the failure, and the check of the hash itself would go
         // untested.
         sh("cp " + shellQuote(t.bundle_.payload) + " " + shellQuote(t.bundle_.resources + "/a.b.tar.zst"));
       },
       "InvalidArchiveHash"},
      {"damaged payload",
       [](InstallerE2E& t) {
         std::string p = readFile(t.bundle_.payload);
         // XOR with a nonzero value always changes the byte, so the payload is damaged whatever it
         // held there, and its size stays the same.
         p[p.size() / 2] ^= 0x55;
         writeFile(t.bundle_.payload, p);
       },
       "ReadFailed"},
      {"truncated payload",
       [](InstallerE2E& t) {
         std::string p = readFile(t.bundle_.payload);
         // The zstd tool ends a frame with a four-byte checksum, so cutting 7 bytes removes that
         // and reaches into the last block.
         writeFile(t.bundle_.payload, p.substr(0, p.size() - 7));
       },
       "ReadFailed"},
      {"wrong top-level name",
       [](InstallerE2E& t) {
         AppBundleDescription a;
         a.name = "Other";
         // The payload still holds the application under its earlier name, so the directory this
         // metadata leads to is not in the archive.
         writeFile(t.bundle_.resources + "/metadata.json", metadataJson(a));
       },
       "FileNotFound"},
      {"identity of another channel",
       [](InstallerE2E& t) {
         // The name the dev channel expects, with a canary identity inside.
         AppBundleDescription a;
         a.channel = "dev";
         const std::string src = t.box_.work() + "/wrong";
         AppBundleDescription inside = a;
         inside.channel = "canary";
         writeAppBundle(src + "/Demo-dev.app", inside);
         makeTar(TarTool::Gnu, src, "Demo-dev.app", src + ".tar");
         // Overwrites the payload build made. The directory name matches the metadata, so the run
         // gets past the name lookup and fails on the identity inside.
         zstdFile(src + ".tar", t.bundle_.payload);
         writeFile(t.bundle_.resources + "/metadata.json", metadataJson(a));
       },
       "InvalidInstalledIdentity"},
      {"two top-level directories",
       [](InstallerE2E& t) {
         const std::string src = t.box_.work() + "/two";
         // Demo.app is the name the metadata leads to, so the extra root beside it is what makes
         // the archive unacceptable.
         makeDirs(src + "/Demo.app");
         makeDirs(src + "/Extra.app");
         sh("tar -C " + shellQuote(src) + " -cf " + shellQuote(src + ".tar") + " Demo.app Extra.app");
         zstdFile(src + ".tar", t.bundle_.payload);
       },
       "MultipleArchiveRoots"},
      {"payload is not zstd", [](InstallerE2E& t) { writeFile(t.bundle_.payload, std::string(4096, 'x')); },
       "ReadFailed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one fixture, so home and work are emptied each time; otherwise files from
    // one case could decide the outcome of the next.
    removeTree(box_.home());
    makeDirs(box_.home());
    removeTree(box_.work());
    makeDirs(box_.work());
    AppBundleDescription app;
    app.with_uninstall = false;
    app.files = {{"Contents/Resources/uninstall", "m"}};
    build(app, TarTool::Gnu, plain);
    c.damage(*this);
    // Taken after the damage, since the comparison is about what the installer changed and not
    // about what the case spoiled.
    const std::string before = treeDigest(bundle_.path);
    ProcessResult r = box_.runInstaller(bundle_);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.lastErrLine(), "error: " + c.error) << r.err;
    EXPECT_EQ(treeDigest(bundle_.path), before);
    EXPECT_FALSE(exists(bundle_.path + ".previous"));
    // Some cases fail while the payload is being read, so the partial extraction directory must be
    // cleaned up on the error path too.
    EXPECT_FALSE(exists(root_ + "/self-extraction.partial"));
    EXPECT_FALSE(exists(root_ + "/self-extraction"));
    EXPECT_FALSE(exists(root_ + "/uninstall"));
    // The newlines on both sides make this match a whole line of its own.
    EXPECT_NE(r.err.find("\nInstallation failed.\n"), std::string::npos) << r.err;
    EXPECT_TRUE(box_.waitForLaunches(1, 0.0).empty());
  }
}

// Without metadata the application's name is unknown, so the output falls back to "Application".
// The run still prints its usual opening lines before it ends with the error.
TEST_F(InstallerE2E, MissingMetadataIsReportedWithItsPath) {
  build(AppBundleDescription{}, TarTool::Gnu, "zstd -q $T -o \"$OUT\"");
  ::unlink((bundle_.resources + "/metadata.json").c_str());
  ProcessResult r = box_.runInstaller(bundle_);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(lines(r.err),
            (std::vector<std::string>{
                "Self-extractor v1.3 starting...",
                "Failed to read metadata.json at " + bundle_.resources + "/metadata.json: error.FileNotFound",
                "",
                "Installing Application...",
                "Preparing installation...",
                "Installation failed.",
                "error: FileNotFound",
            }));
}

TEST_F(InstallerE2E, LaunchFailureStillExitsZero) {
  AppBundleDescription app;
  app.with_uninstall = false;
  app.files = {{"Contents/Resources/uninstall", "m"}};
  // Does the work of build by hand, because the launcher must be removed from the source tree
  // between writing and packing it.
  const std::string src = box_.work() + "/src";
  writeAppBundle(src + "/Demo.app", app);
  ::unlink((src + "/Demo.app/Contents/MacOS/launcher").c_str());
  makeTar(TarTool::Gnu, src, "Demo.app", box_.work() + "/p.tar");
  bundle_ = writeInstallerBundle(box_.work() + "/Demo Installer.app", metadataJson(app));
  // The file name has to carry the default hash, abc123, which the metadata of this application
  // also holds.
  zstdFile(box_.work() + "/p.tar", bundle_.resources + "/abc123.tar.zst");

  ProcessResult r = box_.runInstaller(bundle_);
  // The exit code stays 0 although the last line says that the installation failed: by then the
  // files are in place and just the launch went wrong.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto err = lines(r.err);
  // Guards the index below; with fewer than two lines, size() - 2 would wrap around.
  ASSERT_GE(err.size(), 2u);
  EXPECT_EQ(err[err.size() - 2], "Failed to spawn child process: error.FileNotFound");
  EXPECT_EQ(err.back(), "Installation failed.");
  // The uninstaller is still there, so a failed launch does not roll the installation back.
  EXPECT_TRUE(exists(box_.installRoot(app) + "/uninstall"));
}

// Every combination of what `self-extraction` and `self-extraction.previous`
// may be when the installer starts.
TEST_F(InstallerE2E, PublicationStateMatrix) {
  // The values index names[], so both lists must keep the same order.
  enum class State { Absent, Directory, File, Link };
  const State all[] = {State::Absent, State::Directory, State::File, State::Link};
  const char* names[] = {"absent", "directory", "file", "link"};
  for (State s : all) {
    for (State v : all) {
      SCOPED_TRACE(std::string("self-extraction ") + names[int(s)] + ", previous " + names[int(v)]);
      removeTree(box_.home());
      makeDirs(box_.home());
      removeTree(box_.work());
      makeDirs(box_.work());
      AppBundleDescription app;
      app.with_uninstall = false;
      app.files = {{"Contents/Resources/uninstall", "m"}};
      build(app, TarTool::Gnu, "zstd -q $T -o \"$OUT\"");
      makeDirs(root_);
      // An empty directory outside the install root. If the installer followed a link and wrote
      // through it, the files would turn up here.
      const std::string target = box_.work() + "/link-target";
      makeDirs(target);
      // The ASSERT in the Link case needs a function returning void, and on failure it leaves just
      // this lambda, not the test.
      auto place = [&](State st, const std::string& path) {
        switch (st) {
          case State::Absent: break;
          case State::Directory:
            makeDirs(path);
            // A recipe under another name, so that old contents surviving the run would show up in
            // the listing below.
            writeFile(path + "/old.recipe.json", "old");
            break;
          case State::File: writeFile(path, "file"); break;
          case State::Link: ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); break;
        }
      };
      place(s, root_ + "/self-extraction");
      place(v, root_ + "/self-extraction.previous");
      // A leftover of an interrupted extraction is always cleared.
      makeDirs(root_ + "/self-extraction.partial/Stale.app");

      const std::string before = treeDigest(bundle_.path);
      ProcessResult r = box_.runInstaller(bundle_);
      // A file or link in either place is enough to refuse. Of the 16 combinations 12 are refused;
      // the 4 made of absent and directory go through.
      const bool refused = s == State::File || s == State::Link || v == State::File || v == State::Link;
      if (refused) {
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(r.lastErrLine(), "error: InvalidUninstallLocation");
        EXPECT_EQ(treeDigest(bundle_.path), before);
        // What stood there before must still be there after a refusal; a place that began absent
        // is not checked.
        EXPECT_TRUE(s == State::Absent || exists(root_ + "/self-extraction"));
        EXPECT_TRUE(v == State::Absent || exists(root_ + "/self-extraction.previous"));
        EXPECT_TRUE(listDir(target).empty());
      } else {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(listDir(root_ + "/self-extraction"), std::vector<std::string>{"abc123.recipe.json"});
        EXPECT_FALSE(exists(root_ + "/self-extraction.previous"));
        EXPECT_FALSE(exists(root_ + "/self-extraction.partial"));
      }
    }
  }
}

// A default ACL on the user's folders takes the place of the umask when a
// file is created; every extracted member still ends with its own mode.
TEST_F(InstallerE2E, ADefaultAclChangesNoRecordedMode) {
  ASSERT_EQ(run({"/usr/bin/setfacl", "--version"}).exit_code, 0) << "setfacl is needed (scripts/install-deps.sh)";
  build(richApp(), TarTool::Gnu, "zstd -q $T -o \"$OUT\"", true);
  sh("setfacl -d -m u::rwx,g::r-x,o::--- " + shellQuote(box_.home()));
  ProcessResult r = box_.runInstaller(bundle_);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(treeDigest(bundle_.path), tree_);
}

// Bundles may carry read-only directories (extraction gives members their
// modes exactly); replacing them must still work for an ordinary user.
TEST_F(InstallerE2E, ReadOnlyDirectoriesDoNotBlockAReinstall) {
  // The test has to start as root to give the files to another user, but the installer must not
  // run as root, which ignores permission bits and would pass regardless.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  if (run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/true"}).exit_code != 0) {
    GTEST_SKIP() << "setpriv cannot switch users here";
  }
  AppBundleDescription app;
  app.with_uninstall = false;
  app.files = {{"Contents/Resources/uninstall", "m"}};
  build(app, TarTool::Gnu, "zstd -q $T -o \"$OUT\"");
  // The installer bundle itself is read-only inside, and an interrupted
  // earlier run left a read-only extraction behind.
  makeDirs(root_ + "/self-extraction.partial/Old.app/Contents");
  // Removing a file needs write permission on its directory, so Resources at 0555 cannot be
  // emptied until its mode is changed. The owner may change it, which is why ownership is handed
  // over next.
  sh("chmod 0555 " + shellQuote(root_ + "/self-extraction.partial/Old.app/Contents") + " " +
     shellQuote(bundle_.resources));
  sh("chown -R 65534:65534 " + shellQuote(box_.root()) + " && chmod 0755 " + shellQuote(box_.root()));

  // Does what runInstaller does for the other tests, but through setpriv. The sandbox's
  // environment has to be passed along by hand, or the installer would not see the sandboxed home.
  auto as_nobody = [&] {
    RunOptions options;
    options.env = box_.env();
    return run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", bundle_.executable}, options);
  };
  ProcessResult first = as_nobody();
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // An exit code of 0 is not enough here: a WARNING on stderr also fails the test.
  EXPECT_EQ(first.err.find("WARNING"), std::string::npos) << first.err;
  EXPECT_FALSE(exists(bundle_.path + ".previous"));
  EXPECT_FALSE(exists(root_ + "/self-extraction.partial"));
  EXPECT_TRUE(box_.waitForLaunches(1).size() == 1);
}

TEST_F(InstallerE2E, InterruptedSwapOfTheApplicationIsUndoneFirst) {
  // An earlier run moved its bundle to "<A>.previous" and stopped. Here the
  // installer bundle is the one at "<A>", so the leftover is the backup of
  // an older application, removed before the swap.
  AppBundleDescription app;
  app.with_uninstall = false;
  app.files = {{"Contents/Resources/uninstall", "m"}};
  build(app, TarTool::Gnu, "zstd -q $T -o \"$OUT\"");
  makeDirs(bundle_.path + ".previous/Contents/Locked");
  sh("chmod 0555 " + shellQuote(bundle_.path + ".previous/Contents/Locked"));
  ProcessResult r = box_.runInstaller(bundle_);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(exists(bundle_.path + ".previous"));
  // The installed application has a version.json at this path, so the swap went through after the
  // leftover was removed.
  EXPECT_TRUE(exists(bundle_.path + "/Contents/Resources/version.json"));
}

}  // namespace
}  // namespace plumtessel::test
