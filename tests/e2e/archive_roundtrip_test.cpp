// Archives written by real tools (GNU tar, bsdtar, python's tarfile) go
// through archive_tool: indexed and extracted, the tree compared with what
// GNU tar extracts, rebuilt byte for byte, verified; then tampered trees and
// hostile archives fail with their named error and never write outside the
// destination.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/digest.h"
#include "support/test_support.h"

namespace plumtessel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Judges archive_tool from outside by its exit code, its last stderr line and the files it writes.
// In the round trip buildTree() makes a bundle, a writer packs it, and extract() turns the archive
// into a recipe and a tree, from which rebuild and verify then work. describeTree() renders a tree
// as text so that two extractions can be compared as strings, and listOutside() does so for what a
// refused archive leaves behind. The other tests damage the tree, the archive or the arguments and
// compare the name of the error.
std::string tool() { return test::benchTool("archive_tool"); }
std::string fixtures() { return test::sourceDir() + "/tests/fixtures/archives/tarfixtures.py"; }

// Tools run with a UTF-8 locale so that they keep non-ASCII names as they are.
test::RunOptions toolOptions() {
  test::RunOptions o;
  o.env = test::environWith({"LC_ALL=C.UTF-8"});
  o.timeout_seconds = 60;
  return o;
}

test::ProcessResult archiveTool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {tool()};
  argv.insert(argv.end(), args.begin(), args.end());
  test::RunOptions o;
  o.timeout_seconds = 30;  // a hang is a failure, not a stuck suite
  return test::run(argv, o);
}

void symlinkAt(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// The application bundle every writer archives. `portable` leaves out what
// the plain ustar layout cannot hold (a name component over 100 bytes and
// link texts over 100 bytes).
void buildTree(const std::string& app, bool portable) {
  test::makeDirs(app + "/Contents/MacOS", 0755);
  test::writeFile(app + "/Contents/MacOS/launcher", "#!/bin/sh\necho hi\n", 0755);
  std::string big;
  // Gives a fixed pattern of values 0 to 250 that repeats every 251 bytes and starts 0, 138, 25.
  // The arithmetic must be unsigned: the last product, 299,999 * 7919 = 2,375,692,081, fits 32
  // unsigned bits but would overflow a signed int.
  for (unsigned i = 0; i < 300'000; ++i) big += static_cast<char>((i * 7919u) % 251u);
  test::writeFile(app + "/Contents/big.bin", big, 0644);
  test::makeDirs(app + "/Contents/Resources", 0755);
  test::writeFile(app + "/Contents/Resources/strings.txt", "strings", 0444);
  symlinkAt("MacOS/launcher", app + "/Contents/current");
  symlinkAt("Contents", app + "/Top");
  test::writeFile(app + "/empty", "", 0600);
  // Nothing lies below this directory, so it survives only if the archive has an entry for the
  // directory itself.
  test::makeDirs(app + "/empty-dir", 0700);
  test::writeFile(app + "/R\xc3\xa9sum\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt", "non-ascii", 0644);
  // Both names share one inode, so a writer stores the content once and the second name as a link
  // entry. describeTree() notices if extraction makes two separate files of them.
  ASSERT_EQ(::link((app + "/Contents/MacOS/launcher").c_str(), (app + "/hard").c_str()), 0);
  // A path over 100 bytes made of short components: ustar's prefix holds it.
  std::string deep = app + "/deep";
  // Twelve times 11 characters after "App.app/deep" make 144, and "/file" makes 149. That is over
  // the 100 bytes of the ustar name field, but it can be split at a slash between prefix and name.
  for (int i = 0; i < 12; ++i) deep += "/abcdefghij";
  test::makeDirs(deep, 0755);
  test::writeFile(deep + "/file", "deep", 0640);
  if (!portable) {
    const std::string long_name(150, 'n');
    test::writeFile(app + "/" + long_name, "long", 0644);
    // The link text is 3 + 150 + 4 + 150 = 307 characters long. The hard link below gives the
    // archive a link entry whose target is over 100 bytes as well.
    symlinkAt("../" + long_name + "/../" + long_name, app + "/deep/longlink");
    ASSERT_EQ(::link((app + "/" + long_name).c_str(), (app + "/deep/hardlong").c_str()), 0);
  }
  // Read-only directories last, once their content is in place.
  ASSERT_EQ(::chmod((app + "/Contents/Resources").c_str(), 0555), 0);
  // Without write permission an ordinary user could no longer create the deep path or the links in
  // it, so this mode has to wait until they exist.
  ASSERT_EQ(::chmod((app + "/deep").c_str(), 0500), 0);
  ASSERT_EQ(::chmod(app.c_str(), 0755), 0);
}

// One line per name below `root`: kind, permission bits, link text or
// content digest, and which earlier name it shares its inode with.
std::string describeTree(const std::string& root) {
  std::vector<std::string> lines;
  std::map<std::pair<dev_t, ino_t>, std::string> first_name;
  std::vector<std::string> paths;
  // The iterator does not follow links to directories by default, so Top is listed as a link and
  // the content of Contents appears once.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    paths.push_back(fs::relative(it->path(), root).string());
  // Directory order differs between file systems. Sorting makes the text comparable and also fixes
  // which of several linked names counts as the first.
  std::sort(paths.begin(), paths.end());
  for (const std::string& rel : paths) {
    std::string full = root + "/" + rel;
    struct stat st {};
    // lstat describes a link itself; stat would report the file it leads to.
    EXPECT_EQ(::lstat(full.c_str(), &st), 0);
    char mode[8];
    // The mask drops the file type and keeps permission, setuid, setgid and sticky bits: 0100644
    // is printed as "644". At most four digits and the terminator are needed.
    std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
    std::string line = rel;
    if (S_ISLNK(st.st_mode)) {
      line += " symlink -> " + fs::read_symlink(full).string();
    } else if (S_ISDIR(st.st_mode)) {
      line += std::string(" dir ") + mode;
    } else if (S_ISREG(st.st_mode)) {
      line += std::string(" file ") + mode + " " + platform::sha256Hex(test::readFile(full));
      // emplace fails when the inode is already known and then yields the earlier name.
      // "App.app/Contents/MacOS/launcher" sorts before "App.app/hard", so the latter's line ends
      // in "same-as" and the launcher's path.
      auto [pos, fresh] = first_name.emplace(std::pair{st.st_dev, st.st_ino}, rel);
      if (!fresh) line += " same-as " + pos->second;
    } else {
      line += " other";
    }
    lines.push_back(line);
  }
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

struct Writer {
  const char* name;
  std::vector<std::string> command;  // followed by the source's parent, the archive and the name
  bool portable;                     // needs the tree without long components
};

std::vector<std::string> writeCommand(const Writer& w, const std::string& parent, const std::string& out) {
  std::vector<std::string> argv = w.command;
  // The script takes the bundle's path and the archive. The tar programs change into the parent
  // directory first, so that the stored names begin with "App.app" and not with the temporary
  // path.
  if (argv[0] == "/usr/bin/python3") {
    argv.insert(argv.end(), {parent + "/App.app", out});
  } else {
    argv.insert(argv.end(), {"-C", parent, "-cf", out, "App.app"});
  }
  return argv;
}

const std::vector<Writer>& writers() {
  // Built on the first call and kept until the program ends, so references to its elements stay
  // valid. The three ustar writers are the ones that need the portable tree.
  static const std::vector<Writer> all = {
      {"gnu tar, gnu", {"/usr/bin/tar", "--format=gnu"}, false},
      {"gnu tar, oldgnu", {"/usr/bin/tar", "--format=oldgnu"}, false},
      {"gnu tar, ustar", {"/usr/bin/tar", "--format=ustar"}, true},
      {"gnu tar, posix", {"/usr/bin/tar", "--format=posix"}, false},
      {"bsdtar, ustar", {"/usr/bin/bsdtar", "--format=ustar"}, true},
      {"bsdtar, pax", {"/usr/bin/bsdtar", "--format=pax"}, false},
      {"tarfile, ustar", {"/usr/bin/python3", fixtures(), "write", "USTAR"}, true},
      {"tarfile, gnu", {"/usr/bin/python3", fixtures(), "write", "GNU"}, false},
      {"tarfile, pax with a global header", {"/usr/bin/python3", fixtures(), "write", "PAX"}, false},
  };
  return all;
}

class ArchiveRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::exists(tool())) GTEST_SKIP() << "archive_tool is not built";
    for (bool portable : {false, true}) {
      std::string parent = tmp_ / (portable ? "src-portable" : "src-full");
      test::makeDirs(parent, 0755);
      buildTree(parent + "/App.app", portable);
    }
  }

  // Writes the archive with `w`; returns its path.
  std::string write(const Writer& w) {
    std::string parent = tmp_ / (w.portable ? "src-portable" : "src-full");
    std::string out = tmp_ / (std::string(w.name) + ".tar");
    // Spaces are replaced only behind the temporary directory's own path, which must stay as it
    // is: "gnu tar, gnu.tar" becomes "gnu_tar,_gnu.tar".
    std::replace(out.begin() + static_cast<long>(tmp_.path().size()), out.end(), ' ', '_');
    auto r = test::run(writeCommand(w, parent, out), toolOptions());
    EXPECT_EQ(r.exit_code, 0) << w.name << ": " << r.err;
    return out;
  }

  // Indexes and extracts `archive` into a fresh directory; returns it.
  std::string extract(const std::string& archive, const std::string& recipe, const std::string& label) {
    std::string dest = tmp_ / ("out-" + label);
    // The same label is used for many archives, and files left from the last one would show up as
    // extra paths.
    test::removeTree(dest);
    test::makeDirs(dest, 0755);
    auto r = archiveTool({"index", archive, "--recipe", recipe, "--extract", dest});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return dest;
  }

  TempDir tmp_;
};

TEST_F(ArchiveRoundTrip, RealToolsArchivesRebuildByteForByte) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    std::string archive = write(w);
    std::string recipe = archive + ".json";
    std::string ours = extract(archive, recipe, "ours");
    std::string theirs = tmp_ / "out-gnu-tar";
    test::removeTree(theirs);
    test::makeDirs(theirs, 0755);
    // With -p tar applies the archived modes without the umask, so the tree can be compared mode
    // by mode.
    auto x = test::run({"/usr/bin/tar", "-xpf", archive, "-C", theirs}, toolOptions());
    ASSERT_EQ(x.exit_code, 0) << x.err;
    EXPECT_EQ(describeTree(ours), describeTree(theirs));

    std::string rebuilt = archive + ".rebuilt";
    auto rb = archiveTool({"rebuild", recipe, ours + "/App.app", rebuilt});
    ASSERT_EQ(rb.exit_code, 0) << rb.err;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two archives of over 300,000
    // bytes.
    EXPECT_TRUE(test::readFile(rebuilt) == test::readFile(archive)) << "rebuilt archive differs";

    auto v = archiveTool({"verify", recipe, ours + "/App.app"});
    EXPECT_EQ(v.exit_code, 0) << v.err;
    auto p = archiveTool({"parse", recipe});
    EXPECT_EQ(p.exit_code, 0) << p.err;

    // The same archive with its exact length as the limit gives the same
    // recipe (and, with a target, is probed for one byte more).
    std::string limited_dest = tmp_ / "out-limit";
    test::removeTree(limited_dest);
    test::makeDirs(limited_dest, 0755);
    auto limited = archiveTool({"index", archive, "--recipe", recipe + ".limit", "--extract", limited_dest, "--limit",
                                std::to_string(fs::file_size(archive))});
    EXPECT_EQ(limited.exit_code, 0) << limited.err;
    EXPECT_TRUE(test::readFile(recipe + ".limit") == test::readFile(recipe));
  }
}

TEST_F(ArchiveRoundTrip, TamperedTreesFailWithTheirError) {
  const Writer& gnu = writers().front();
  std::string archive = write(gnu);
  std::string recipe = archive + ".json";
  struct Case {
    const char* what;
    std::string change;  // shell commands run in the extracted App.app
    const char* verify_error;
    // A changed link text, a missing directory or an extra file still gives the original archive,
    // so the rebuild does not take those from the tree. File content does come from there, and
    // damage to it is an error.
    const char* rebuild_error;  // nullptr: the rebuild still succeeds
  };
  // In the first case the byte at offset 1000 is (1000 * 7919) % 251 = 201, so writing X, which is
  // 88, really changes it. conv=notrunc keeps dd from cutting the file off there, which would be a
  // size error instead.
  const Case cases[] = {
      {"content changed, same size", "printf X | dd of=Contents/big.bin bs=1 seek=1000 conv=notrunc 2>/dev/null",
       "FileHashMismatch", "FileHashMismatch"},
      {"size changed", "printf X >> empty", "FileSizeMismatch", "FileSizeMismatch"},
      {"hard link broken into a copy", "rm hard && cp Contents/MacOS/launcher hard", "StagedHardlinkTargetMismatch",
       nullptr},
      {"link text changed", "rm Contents/current && ln -s MacOS/other Contents/current", "StagedLinkTargetMismatch",
       nullptr},
      {"extra file", "touch empty-dir/extra", "UnexpectedStagedPath", nullptr},
      {"extra directory", "mkdir Contents/new", "UnexpectedStagedPath", nullptr},
      {"missing directory", "rmdir empty-dir", "FileNotFound", nullptr},
      {"missing file", "rm Contents/Resources/strings.txt", "FileNotFound", "FileNotFound"},
      {"missing link", "rm Top", "FileNotFound", nullptr},
      {"file replaced by a link", "rm empty && ln -s hard empty", "SymLinkLoop", "SymLinkLoop"},
      {"file replaced by a named pipe", "rm empty && mkfifo empty", "NotRegularFile", "NotRegularFile"},
      {"directory replaced by a link", "mv empty-dir moved && ln -s moved empty-dir", "StagedEntryTypeMismatch",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dest = extract(archive, recipe, "tamper");
    std::string app = dest + "/App.app";
    // Read-only directories must accept the change.
    test::sh("cd '" + app + "' && chmod -R u+w . && " + c.change);
    // The chmod has also changed modes, for instance Contents/Resources from 0555 to 0755, yet
    // each case expects the error of its own change and not one about modes.
    auto v = archiveTool({"verify", recipe, app});
    EXPECT_EQ(v.exit_code, 1);
    EXPECT_EQ(v.lastErrLine(), std::string("error: ") + c.verify_error);
    auto rb = archiveTool({"rebuild", recipe, app, tmp_ / "tampered.tar"});
    if (c.rebuild_error) {
      EXPECT_EQ(rb.lastErrLine(), std::string("error: ") + c.rebuild_error);
    } else {
      EXPECT_EQ(rb.exit_code, 0) << rb.err;
      // Each case writes this same path, so the file is read only after a rebuild that should have
      // succeeded.
      EXPECT_TRUE(test::readFile(tmp_ / "tampered.tar") == test::readFile(archive));
    }
  }
}

// What the sandbox holds besides the destination's own content.
std::string listOutside(const std::string& sandbox) {
  std::string out;
  std::vector<std::string> names;
  for (auto it = fs::recursive_directory_iterator(sandbox); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), sandbox).string();
    // rfind with position 0 tests for a prefix. The directory "dest" itself lacks the slash and is
    // listed like anything else in the sandbox.
    if (rel.rfind("dest/", 0) == 0) {
      if (rel.rfind("dest/App.app", 0) != 0) names.push_back(rel);  // only the top-level directory may appear
      continue;
    }
    names.push_back(rel);
  }
  std::sort(names.begin(), names.end());
  for (auto& n : names) out += n + "\n";
  return out;
}

TEST_F(ArchiveRoundTrip, HostileArchivesFailAndWriteNothingOutside) {
  struct Case {
    const char* name;
    const char* error;
  };
  const Case cases[] = {
      {"escaping-symlink", "InvalidLinkTarget"},       {"absolute-symlink", "InvalidLinkTarget"},
      {"dotdot-name", "InvalidArchivePath"},           {"absolute-name", "InvalidArchivePath"},
      {"second-root", "MultipleArchiveRoots"},         {"through-symlink", "NonDirectoryArchiveAncestor"},
      {"hardlink-outside", "InvalidLinkTarget"},       {"char-device", "UnsupportedTarType"},
      {"block-device", "UnsupportedTarType"},          {"fifo", "UnsupportedTarType"},
      {"bad-checksum", "InvalidTarChecksum"},          {"truncated", "TruncatedTar"},
      {"trailing-garbage", "InvalidTarTrailer"},       {"oversized-pax", "TarExtensionTooLarge"},
      {"oversized-long-name", "TarExtensionTooLarge"},
  };
  // Archives and recipes are written next to the sandbox, not in it, so they do not show up in
  // listOutside().
  const std::string sandbox = tmp_ / "sandbox";
  test::makeDirs(sandbox + "/outside", 0755);
  test::makeDirs(sandbox + "/dest", 0755);
  const std::string before = listOutside(sandbox);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive = tmp_ / (std::string(c.name) + ".tar");
    auto made = test::run({"/usr/bin/python3", fixtures(), "hostile", c.name, archive}, toolOptions());
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // A refused archive may leave part of its tree behind; each case has to start with an empty
    // destination.
    test::removeTree(sandbox + "/dest/App.app");
    auto r = archiveTool({"index", archive, "--recipe", tmp_ / "hostile.json", "--extract", sandbox + "/dest"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.lastErrLine(), std::string("error: ") + c.error);
    EXPECT_EQ(listOutside(sandbox), before);
    // This count covers dest/App.app too, which listOutside() leaves out.
    EXPECT_EQ(test::sh("find '" + sandbox + "' -type l | wc -l"), "0\n") << "no link was made";
  }
}

TEST_F(ArchiveRoundTrip, SparseMembersOfGnuTarAreRefused) {
  // A file with a hole, archived with --sparse in both of GNU tar's sparse
  // layouts (the old "S" type and the pax GNU.sparse keys).
  std::string parent = tmp_ / "sparse";
  test::makeDirs(parent + "/App.app", 0755);
  // truncate extends the file without writing data, which leaves the hole. The result is 4,194,307
  // bytes long, of which the test writes only "start" and "end".
  test::sh("cd '" + parent + "/App.app' && printf start > holes && truncate -s 4M holes && printf end >> holes");
  for (const char* format : {"--format=gnu", "--format=posix"}) {
    SCOPED_TRACE(format);
    std::string archive = tmp_ / "sparse.tar";
    auto made = test::run({"/usr/bin/tar", format, "--sparse", "-C", parent, "-cf", archive, "App.app"}, toolOptions());
    ASSERT_EQ(made.exit_code, 0) << made.err;
    std::string dest = tmp_ / "sparse-out";
    test::removeTree(dest);
    test::makeDirs(dest, 0755);
    auto r = archiveTool({"index", archive, "--recipe", tmp_ / "sparse.json", "--extract", dest});
    EXPECT_EQ(r.lastErrLine(), "error: UnsupportedTarType");
  }
}

TEST_F(ArchiveRoundTrip, LayoutsWithoutOneTopLevelDirectoryAreRefused) {
  // What tar writes when it is not given the bundle's directory itself.
  std::string src = tmp_ / "src-portable";
  struct Case {
    const char* what;
    std::vector<std::string> command;
    const char* error;
  };
  // Here "{}" marks the place of the archive's path. -P keeps the leading slash that tar would
  // otherwise strip from absolute names.
  const Case cases[] = {
      {"the bundle's content as ./", {"/usr/bin/tar", "-C", src + "/App.app", "-cf", "{}", "."}, "InvalidArchivePath"},
      {"two top-level names",
       {"/usr/bin/tar", "-C", src + "/App.app", "-cf", "{}", "Contents", "empty"},
       "MultipleArchiveRoots"},
      {"absolute names", {"/usr/bin/tar", "-P", "-cf", "{}", src + "/App.app/empty"}, "InvalidArchivePath"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string archive = tmp_ / "layout.tar";
    std::vector<std::string> argv = c.command;
    // std::replace compares whole arguments, so only an argument that is exactly "{}" is
    // exchanged.
    std::replace(argv.begin(), argv.end(), std::string("{}"), archive);
    auto made = test::run(argv, toolOptions());
    ASSERT_EQ(made.exit_code, 0) << made.err;
    std::string dest = tmp_ / "layout-out";
    test::removeTree(dest);
    test::makeDirs(dest, 0755);
    auto r = archiveTool({"index", archive, "--recipe", tmp_ / "layout.json", "--extract", dest});
    EXPECT_EQ(r.lastErrLine(), std::string("error: ") + c.error);
  }
}

TEST_F(ArchiveRoundTrip, ArgumentsAndMissingInputs) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const std::string json = tmp_ / "r.json";
  // The archive none.tar does not exist, yet a missing --recipe, a repeated one or a limit of
  // "12x" is reported as InvalidArguments: arguments are checked before the archive is opened.
  // Only the complete command gets as far as FileNotFound.
  const Case cases[] = {
      {{}, "InvalidArguments"},
      {{"index", tmp_ / "none.tar"}, "InvalidArguments"},
      {{"index", tmp_ / "none.tar", "--recipe", json, "--limit", "12x"}, "InvalidArguments"},
      {{"index", tmp_ / "none.tar", "--recipe", json, "--recipe", json}, "InvalidArguments"},
      {{"index", tmp_ / "none.tar", "--recipe", json}, "FileNotFound"},
      {{"verify", json}, "InvalidArguments"},
      {{"parse", tmp_ / "none.json"}, "FileNotFound"},
      {{"rebuild", json, tmp_.path()}, "InvalidArguments"},
  };
  for (const Case& c : cases) {
    auto r = archiveTool(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.lastErrLine(), std::string("error: ") + c.error);
  }
}

}  // namespace
}  // namespace plumtessel
