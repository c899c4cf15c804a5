// Applying real patches with the patch_tool harness: patch contents made by
// Debian's bsdiff and re-packed as Zstandard frames by the zstd CLI; the
// output must equal the new file and what bspatch makes of the original.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/zstd_source.h"
#include "support/test_support.h"

namespace plumtessel::test {
namespace {

// The C++ standard fixes the output of mt19937, so a given seed yields the same bytes on each run.
// Each byte is the low 8 bits of one generated number.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string text(int lines, int seed) {
  std::string s;
  for (int i = 0; i < lines; ++i) s += "line " + std::to_string(i * seed) + " of a resource file\n";
  return s;
}

// Plain quoting without escapes: the path itself must not contain a single quote.
std::string q(const std::string& path) { return "'" + path + "'"; }

// Returns the result unchecked, because the failure tests need the exit code and stderr of runs
// that go wrong.
ProcessResult patchTool(const std::string& old_path, const std::string& patch, const std::string& out) {
  return run({benchTool("patch_tool"), "apply", old_path, patch, out});
}

// Re-packs a bsdiff patch as frames made by the zstd CLI (see the helper
// for `flags`); returns the new patch's path.
std::string repack(const std::string& bsdiff_patch, const std::string& flags) {
  // The name depends on the input patch alone, so repacking the same patch with other flags reuses
  // the path. Use a result before asking for the next one.
  const std::string out = bsdiff_patch + ".trdiff";
  // flags is left unquoted so that the shell splits "--stdin --no-check" into separate arguments.
  sh("python3 " + q(sourceDir() + "/tests/fixtures/bsdiff_to_zstd.py") + " " + q(bsdiff_patch) + " " + q(out) + " " +
     flags);
  return out;
}

// Lowest byte first: 0x0102 becomes 02 01 followed by six zero bytes.
std::string u64le(std::uint64_t v) {
  std::string s(8, '\0');
  for (std::size_t i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// The three frames as they stand, behind a header.
std::string trdiff(const std::string& control, const std::string& diff, const std::string& extra, std::uint64_t n) {
  // The header is 8 bytes of magic and three 8-byte numbers, 32 in all: the compressed sizes of
  // the control and diff frames, then the size of the new file. The extra frame has no size of its
  // own and takes the rest.
  return "TRDIFF10" + u64le(control.size()) + u64le(diff.size()) + u64le(n) + control + diff + extra;
}

// One bsdiff control record of 24 bytes. bsdiff stores negative numbers as sign and magnitude,
// which u64le does not do, so this is for non-negative values.
std::string record(std::uint64_t x, std::uint64_t y, std::uint64_t z) { return u64le(x) + u64le(y) + u64le(z); }

// Writes an application tree in `root` and packs it as `tar_path`.
void packTree(const std::string& root, const std::string& tar_path) {
  // Sorted names, a fixed time and numeric owner 0 keep file system order, clock and user out of
  // the archive, so two tars differ just where the trees do.
  sh("tar --sort=name --mtime=@1700000000 --owner=0 --group=0 --numeric-owner -cf " + q(tar_path) + " -C " + q(root) +
     " App.app");
}

void writeBaseTree(const std::string& root) {
  makeDirs(root + "/App.app/Contents/MacOS");
  makeDirs(root + "/App.app/Contents/Resources/lang");
  // Random bytes hardly compress and do not repeat, so a patch can stay small here only by
  // matching against the old file.
  writeFile(root + "/App.app/Contents/MacOS/launcher", randomBytes(400000, 1), 0755);
  writeFile(root + "/App.app/Contents/Resources/version.json", "{\"version\":\"1.0.0\"}\n");
  writeFile(root + "/App.app/Contents/Resources/strings.txt", text(4000, 3));
  writeFile(root + "/App.app/Contents/Resources/lang/de.txt", text(500, 7));
  writeFile(root + "/App.app/Contents/Resources/lang/fr.txt", text(700, 11));
  writeFile(root + "/App.app/Contents/Resources/data.bin", randomBytes(200000, 2));
}

// change edits a copy of the base tree in place; root is the directory that contains App.app.
struct Variant {
  const char* name;
  void (*change)(const std::string& root);
};

const Variant kTarVariants[] = {
    {"small edits",
     [](const std::string& root) {
       std::string exe = readFile(root + "/App.app/Contents/MacOS/launcher");
       // Six bytes replace six, so the file keeps its length and nothing after the edits moves.
       for (std::size_t p : {1000ul, 150000ul, 390000ul}) exe.replace(p, 6, "PATCH!");
       writeFile(root + "/App.app/Contents/MacOS/launcher", exe, 0755);
       writeFile(root + "/App.app/Contents/Resources/version.json", "{\"version\":\"1.0.1\"}\n");
     }},
    {"insertions",
     [](const std::string& root) {
       std::string s = readFile(root + "/App.app/Contents/Resources/strings.txt");
       // Everything after byte 20000 shifts, so the rest of the file matches the old one at a new
       // offset. The two new files add whole members to the tar.
       s.insert(20000, text(300, 5));
       writeFile(root + "/App.app/Contents/Resources/strings.txt", s);
       writeFile(root + "/App.app/Contents/Resources/lang/it.txt", text(600, 13));
       writeFile(root + "/App.app/Contents/Resources/new.bin", randomBytes(30000, 9));
     }},
    {"deletions",
     [](const std::string& root) {
       std::string d = readFile(root + "/App.app/Contents/Resources/data.bin");
       // data.bin shrinks from 200,000 to 160,000 bytes and its tail moves down, while removing
       // fr.txt takes out a complete member.
       d.erase(50000, 40000);
       writeFile(root + "/App.app/Contents/Resources/data.bin", d);
       sh("rm " + q(root + "/App.app/Contents/Resources/lang/fr.txt"));
     }},
};

// Frame variants of the same content: with and without a content checksum,
// compressed from a file or from standard input (then without content size).
const char* const kFrameFlags[] = {"", "--no-check", "--stdin", "--stdin --no-check --level 19"};

// Makes one bsdiff patch, confirms it with bspatch, then applies it in each frame variant. It
// returns void because ASSERT needs that; a failed ASSERT leaves this function, not the calling
// test.
void expectApplies(const TempDir& dir, const std::string& old_path, const std::string& new_path,
                   const std::string& label) {
  const std::string bsdiff_patch = dir / "p.bsdiff";
  sh("bsdiff " + q(old_path) + " " + q(new_path) + " " + q(bsdiff_patch));
  const std::string want = readFile(new_path);

  sh("bspatch " + q(old_path) + " " + q(dir / "by_bspatch") + " " + q(bsdiff_patch));
  // If bspatch does not reproduce the new file, the patch itself is unusable and the results below
  // would mean nothing.
  ASSERT_TRUE(readFile(dir / "by_bspatch") == want) << label << ": the oracle disagrees";

  for (const char* flags : kFrameFlags) {
    const std::string patch = repack(bsdiff_patch, flags);
    // The same output path serves all variants, so from the second run on the tool writes over an
    // existing file.
    const std::string out = dir / "out";
    ProcessResult r = patchTool(old_path, patch, out);
    ASSERT_EQ(r.exit_code, 0) << label << " [" << flags << "]: " << r.err;
    EXPECT_EQ(r.err, "") << label;
    EXPECT_TRUE(readFile(out) == want) << label << " [" << flags << "]";
  }
}

TEST(PatchTool, AppliesBsdiffContentOfTarArchives) {
  for (const Variant& v : kTarVariants) {
    TempDir dir;
    writeBaseTree(dir / "old");
    packTree(dir / "old", dir / "old.tar");
    // In a fresh directory "new" does not exist yet, so cp makes it a copy of "old" rather than
    // placing "old" inside it. -a keeps the modes, which the tar records.
    sh("cp -a " + q(dir / "old") + " " + q(dir / "new"));
    v.change(dir / "new");
    packTree(dir / "new", dir / "new.tar");
    expectApplies(dir, dir / "old.tar", dir / "new.tar", v.name);
  }
}

TEST(PatchTool, AppliesBsdiffContentOfRandomData) {
  TempDir dir;
  std::string old_bytes = randomBytes(3u << 20, 21);
  std::string new_bytes = old_bytes;
  std::mt19937 rng(22);
  // The bound keeps all 8 replaced bytes inside the string. "scattered" has 9 letters, so each
  // edit also shifts what follows by one byte. With the insertion and removal below, the size goes
  // from 3,145,728 to 3,145,728 + 30 + 20,000 - 50,000 = 3,115,758.
  for (int i = 0; i < 30; ++i) new_bytes.replace(rng() % (new_bytes.size() - 8), 8, "scattered");
  new_bytes.insert(100000, randomBytes(20000, 23));
  new_bytes.erase(2000000, 50000);
  writeFile(dir / "old", old_bytes);
  writeFile(dir / "new", new_bytes);
  expectApplies(dir, dir / "old", dir / "new", "random data");
}

TEST(PatchTool, StandardInputFramesCarryNoContentSize) {
  // The premise of the "--stdin" variant above.
  TempDir dir;
  writeFile(dir / "a", "some bytes");
  writeFile(dir / "b", "some other bytes");
  sh("bsdiff " + q(dir / "a") + " " + q(dir / "b") + " " + q(dir / "p.bsdiff"));
  std::string patch = readFile(repack(dir / "p.bsdiff", "--stdin"));
  // Skips the 32-byte header, which leaves the control frame first. The view points into patch, so
  // patch has to be a named string that outlives it.
  auto probe = platform::probeZstdFrameHeader(std::string_view(patch).substr(32));
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->header.content_size, std::nullopt);
}

// Failures reach the last stderr line with their own cause, never as the
// byte source's ReadFailed.
TEST(PatchTool, FailuresEndWithTheirCause) {
  TempDir dir;
  const std::string old_bytes = randomBytes(100000, 31);
  std::string new_bytes = old_bytes;
  // An edit of equal length, followed by appended text that the old file lacks, so the extra block
  // has content of its own.
  new_bytes.replace(5000, 5, "HELLO");
  new_bytes += "appended tail";
  writeFile(dir / "old", old_bytes);
  writeFile(dir / "new", new_bytes);
  sh("bsdiff " + q(dir / "old") + " " + q(dir / "new") + " " + q(dir / "p.bsdiff"));
  const std::string good = readFile(repack(dir / "p.bsdiff", ""));

  // A real trained dictionary and a real long window, both from the CLI.
  makeDirs(dir / "samples");
  // The samples run from 65 to 260 lines and resemble each other, which gives the trainer enough
  // shared text to build a dictionary from.
  for (int i = 1; i <= 40; ++i) writeFile(dir / ("samples/s" + std::to_string(i)), text(60 + i * 5, i));
  sh("cd " + q(dir.path()) + " && zstd -q --train samples/* -o dict --maxdict=4096");
  // Takes nothing from the diff block and 3 bytes from the extra block, so with "abc" as extra the
  // new file is "abc" and 3 is the one size that fits. The cases below vary one thing around this
  // patch.
  writeFile(dir / "control", record(0, 3, 0));
  writeFile(dir / "empty", "");
  writeFile(dir / "extra", "abc");
  sh("cd " + q(dir.path()) + " && zstd -q -D dict -c control > control.dict.zst" +
     " && zstd -q -c control > control.zst && zstd -q -c empty > empty.zst" + " && zstd -q -c extra > extra.zst");
  const std::string control = readFile(dir / "control.zst"), empty = readFile(dir / "empty.zst"),
                    extra = readFile(dir / "extra.zst");

  // Over 8 MiB read from standard input: a window descriptor of 16 MiB.
  const std::uint64_t big = 9u << 20;
  writeFile(dir / "control.big", record(0, big, 0));
  // --long=24 asks for a window of 2^24 bytes. As the input is piped, zstd does not know its size
  // and cannot shrink the window to fit the 9 MiB.
  sh("cd " + q(dir.path()) + " && zstd -q -c control.big > control.big.zst" + " && head -c " + std::to_string(big) +
     " /dev/zero | zstd -q --long=24 -1 -c > extra.big.zst");

  std::string flipped = good;
  flipped.back() = static_cast<char>(flipped.back() ^ 0x10);  // the extra frame's checksum

  struct Case {
    const char* name;
    std::string patch;
    const char* error;
  };
  // With a valid size of 3, a claim of 4 leaves one byte missing and a claim of 2 is overrun by
  // the record. The second frame and the stray "x" lie within the extra block, which runs to the
  // end of the patch. 31 bytes is one short of the header.
  const std::vector<Case> cases = {
      {"dictionary", trdiff(readFile(dir / "control.dict.zst"), empty, extra, 3), "UnsupportedPatchDictionary"},
      {"window over 8 MiB", trdiff(readFile(dir / "control.big.zst"), empty, readFile(dir / "extra.big.zst"), big),
       "PatchWindowTooLarge"},
      {"flipped checksum", flipped, "PatchChecksumMismatch"},
      {"fewer bytes than the new size", trdiff(control, empty, extra, 4), "CorruptPatch"},
      {"record beyond the new size", trdiff(control, empty, extra, 2), "CorruptPatch"},
      {"second frame in a block", trdiff(control, empty, extra + extra, 3), "CorruptPatch"},
      {"trailing bytes", trdiff(control, empty, extra + "x", 3), "CorruptPatch"},
      {"31 bytes", good.substr(0, 31), "CorruptPatch"},
  };
  for (const Case& c : cases) {
    writeFile(dir / "case.patch", c.patch);
    ProcessResult r = patchTool(dir / "old", dir / "case.patch", dir / "out");
    EXPECT_EQ(r.exit_code, 1) << c.name;
    // The last line is compared in full, so a more general error printed in its place fails the
    // case.
    EXPECT_EQ(r.lastErrLine(), std::string("error: ") + c.error) << c.name;
  }

  // p.bsdiff is not in the repacked format either, yet the missing old file is the error that must
  // be reported.
  ProcessResult missing = patchTool(dir / "absent", dir / "p.bsdiff", dir / "out");
  EXPECT_EQ(missing.lastErrLine(), "error: FileNotFound");
}

}  // namespace
}  // namespace plumtessel::test
