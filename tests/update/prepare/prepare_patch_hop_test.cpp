// The pieces of one hop of delta preparation on real archives: GNU tar
// writes them, the indexer extracts the "installed" build as the installer
// would, and Debian's bsdiff makes the patch content (re-packed as Zstandard
// frames by the fixture script the patch reader's tests use).

#include "update/prepare/prepare_patch_chain.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory_resource>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_recipe.h"
#include "platform/task.h"
#include "support/bundle_fixture.h"
#include "support/fault_io.h"
#include "support/test_support.h"

namespace plumtessel::prepare_update {
namespace {

platform::Io& io() { return platform::posixIo(); }
std::pmr::memory_resource* heap() { return std::pmr::new_delete_resource(); }

// Turns a result into one string, "ok" or the error's name, so a table of cases can state success
// and failure in the same column. The value itself is dropped, so tests that need it check it
// separately.
template <class T>
std::string nameOf(const Result<T>& r) {
  return r ? std::string("ok") : std::string(errorName(r.error()));
}

std::string q(const std::string& s) { return test::shellQuote(s); }

// Refuses every allocation of `refuse_from` bytes or more and counts the
// attempts, so a test sees whether the buffer was asked for at all.
class LimitedResource final : public std::pmr::memory_resource {
 public:
  explicit LimitedResource(std::size_t refuse_from) : refuse_from_(refuse_from) {}
  int big_attempts = 0;

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    // The limit is inclusive: a request of exactly `refuse_from_` bytes is refused. Smaller
    // requests go on to the global heap, so minor bookkeeping still works while the one large
    // buffer fails. Refused requests throw, so `do_deallocate` only gets blocks that came from the
    // global heap.
    if (bytes >= refuse_from_) {
      ++big_attempts;
      throw std::bad_alloc();
    }
    return std::pmr::new_delete_resource()->allocate(bytes, align);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    std::pmr::new_delete_resource()->deallocate(p, bytes, align);
  }
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
  std::size_t refuse_from_;
};

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  // Repeatable bytes without a plain 256-byte cycle. The shifted index changes the mix every 128
  // bytes: with seed 1, index 0 gives 0 ^ 0 ^ 1 = 1, while index 256 gives 768 ^ 2 ^ 1 = 771,
  // whose low byte is 3.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * (seed * 2 + 1)) ^ (i >> 7) ^ seed);
  return s;
}

void tarOf(const std::string& parent, const std::string& out) {
  // Sorting the names and fixing the owner to 0 keep the entry order and ownership independent of
  // the file system and of the user running the test. `-C` makes every entry name start at
  // App.app.
  test::sh("tar --sort=name --owner=0 --group=0 --numeric-owner -cf " + q(out) + " -C " + q(parent) + " App.app");
}

// An installed build (extracted by the indexer from GNU tar's archive, with
// its recipe) and a next build with scattered edits, a new and a removed
// file, and the patch between their archives.
struct Hop {
  Hop() {
    const std::string a = dir / "a", b = dir / "b";
    test::makeDirs(a + "/App.app/Contents/MacOS");
    test::makeDirs(a + "/App.app/Contents/Resources");
    test::writeFile(a + "/App.app/Contents/MacOS/launcher", "#!/bin/sh\nexit 0\n", 0755);
    test::writeFile(a + "/App.app/Contents/Resources/big.bin", pattern(300'000, 1));
    test::writeFile(a + "/App.app/Contents/Resources/old.txt", "going away\n");
    test::sh("ln -s big.bin " + q(a + "/App.app/Contents/Resources/link"));
    tarOf(a, dir / "a.tar");
    // `cp -a` keeps times, modes and the symbolic link, so files left alone below have the same
    // metadata in both archives. The target must not exist yet, or the copy would land inside it
    // as b/a.
    test::sh("cp -a " + q(a) + " " + q(b));
    std::string big = pattern(300'000, 1);
    // Each edit replaces five bytes with five, so the file stays at 300,000 bytes; the last one
    // ends at 299,005, inside the file.
    for (std::size_t at : {10ul, 70'000ul, 299'000ul}) big.replace(at, 5, "EDIT!");
    test::writeFile(b + "/App.app/Contents/Resources/big.bin", big);
    test::writeFile(b + "/App.app/Contents/Resources/new.txt", "arrived\n");
    test::sh("rm " + q(b + "/App.app/Contents/Resources/old.txt"));
    tarOf(b, dir / "b.tar");
    // bsdiff takes the old file, the new file and the output, in that order. The conversion runs
    // only if bsdiff succeeded.
    test::sh("bsdiff " + q(dir / "a.tar") + " " + q(dir / "b.tar") + " " + q(dir / "p.bsdiff") + " && " +
             test::python3() + " " + q(test::sourceDir() + "/tests/fixtures/bsdiff_to_zstd.py") + " " +
             q(dir / "p.bsdiff") + " " + q(dir / "p.patch"));

    test::makeDirs(dir / "installed");
    // The recipe and the installed tree come from the same pass over a.tar, so they agree until a
    // test changes one of them. The target directory has to exist first because `indexInto` opens
    // it and does not create it.
    installed_recipe = indexInto(dir / "a.tar", dir / "installed");
  }

  // Indexes (and, with `dest`, extracts) the archive at `tar`.
  archive_recipe::Owned indexInto(const std::string& tar, const std::string& dest = "") {
    platform::File f = *io().openFile(platform::Dir::cwd(), tar, {});
    platform::FileSource src(io(), f);
    // Both optionals live at function scope, so the directory handle stays open until
    // `indexStream` has returned. With an empty `dest` they stay unset and a null target is
    // passed.
    std::optional<platform::Dir> d;
    std::optional<archive_recipe::ExtractionTarget> target;
    if (!dest.empty()) {
      d = *io().openDir(platform::Dir::cwd(), dest);
      target.emplace(archive_recipe::ExtractionTarget{io(), *d});
    }
    auto r = archive_recipe::indexStream(heap(), src, std::nullopt, target ? &*target : nullptr);
    EXPECT_TRUE(r) << nameOf(r);
    return std::move(*r);
  }

  std::string installedTree() const { return dir / "installed/App.app"; }

  // Runs the whole hop: rebuild the old archive from the installed tree, open the patch against
  // those bytes, then extract the new archive into the stage. `PT_TRY` returns the first error,
  // which is what the failure tests compare. `old` and `patch` are declared before `opened`, so
  // they outlive it.
  Result<archive_recipe::Owned> applyTo(const std::string& patch_path, const std::string& stage_path) {
    ArchiveBuffer old = PT_TRY(rebuildArchive(heap(), io(), installed_recipe.recipe(), installedTree()));
    platform::File patch = PT_TRY(io().openFile(platform::Dir::cwd(), patch_path, {}));
    auto opened = PT_TRY(OpenedPatch::open(io(), patch, old.bytes()));
    test::makeDirs(stage_path, 0700);
    platform::Dir stage = PT_TRY(io().openDir(platform::Dir::cwd(), stage_path));
    return opened->extractInto(heap(), io(), stage);
  }

  test::TempDir dir;
  archive_recipe::Owned installed_recipe;
};

// Each test on builds of its own.
class HopTest : public ::testing::Test, public Hop {};

TEST_F(HopTest, TheInstalledTreeRebuildsIntoItsArchive) {
  auto old = rebuildArchive(heap(), io(), installed_recipe.recipe(), installedTree());
  ASSERT_TRUE(old) << nameOf(old);
  EXPECT_EQ(old->size(), installed_recipe.recipe().archive_size);
  // Every byte has to match, since the patch was computed against a.tar and refers to positions in
  // it. Comparing inside EXPECT_TRUE keeps a failure from printing over 300,000 bytes.
  EXPECT_TRUE(old->bytes() == test::readFile(dir / "a.tar"));
}

TEST_F(HopTest, RebuildFailures) {
  struct Case {
    const char* name;
    std::function<void(Hop&)> change;  // to the installed tree or its recipe
    std::string expect;
  };
  const std::string res = "/Contents/Resources/";
  // The first two cases separate the size check from the hash check: "going AWAY" keeps the 11
  // bytes of the original, while the added "!" makes 12. Both links point at something that
  // exists, so their error shows that links are refused, not followed.
  const Case cases[] = {
      {"a file edited in place, same size",
       [&](Hop& h) { test::writeFile(h.installedTree() + res + "old.txt", "going AWAY\n"); }, "FileHashMismatch"},
      {"a file that grew", [&](Hop& h) { test::writeFile(h.installedTree() + res + "old.txt", "going away!\n"); },
       "FileSizeMismatch"},
      {"a file replaced by a link",
       [&](Hop& h) { test::sh("cd " + q(h.installedTree() + res) + " && rm old.txt && ln -s big.bin old.txt"); },
       "SymLinkLoop"},
      {"the bundle directory is a link",
       [&](Hop& h) { test::sh("cd " + q(h.dir / "installed") + " && mv App.app Real.app && ln -s Real.app App.app"); },
       "SymLinkLoop"},
      {"the bundle is gone", [&](Hop& h) { test::removeTree(h.installedTree()); }, "FileNotFound"},
      {"a recipe whose digest is not the archive's",
       [&](Hop& h) { h.installed_recipe.recipe().archive_sha256 = h.installed_recipe.copy(std::string(64, '0')); },
       "ArchiveHashMismatch"},
  };
  for (const Case& c : cases) {
    // Each change damages the tree or the recipe, so every case builds its own `Hop`.
    Hop h;
    c.change(h);
    EXPECT_EQ(nameOf(rebuildArchive(heap(), io(), h.installed_recipe.recipe(), h.installedTree())), c.expect) << c.name;
  }
}

TEST_F(HopTest, TheOldArchiveBufferComesFromTheAllocatorOrFailsAsOutOfMemory) {
  const std::uint64_t size = installed_recipe.recipe().archive_size;

  LimitedResource refusing(static_cast<std::size_t>(size));
  EXPECT_EQ(nameOf(rebuildArchive(&refusing, io(), installed_recipe.recipe(), installedTree())), "OutOfMemory");
  // One attempt means the failed allocation is reported and not retried.
  EXPECT_EQ(refusing.big_attempts, 1);

  // Above 16 GiB nothing is asked for.
  LimitedResource counting(static_cast<std::size_t>(size));
  // One tar block of 512 bytes above the limit. `size` was read before this change, so `counting`
  // would still notice a request as large as the real archive; a count of zero shows that the
  // limit is checked before allocating.
  installed_recipe.recipe().archive_size = kMaxTarBytes + 512;
  EXPECT_EQ(nameOf(rebuildArchive(&counting, io(), installed_recipe.recipe(), installedTree())),
            "UpdateArchiveTooLarge");
  EXPECT_EQ(counting.big_attempts, 0);
}

TEST(PatchNames, Forms) {
  EXPECT_EQ(partialFileName("0123456789abcdef0123456789abcdef", 0),
            ".patch-0123456789abcdef0123456789abcdef-0.partial");
  EXPECT_EQ(partialFileName("t", 63), ".patch-t-63.partial");
  EXPECT_EQ(patchFileName("stable", "macos", "x64", "abc123"), "stable-macos-x64-abc123.patch");
}

TEST(PartialFile, ExclusiveOwnerOnlyAndGoneAfterwards) {
  test::TempDir dir;
  platform::Dir d = *io().openDir(platform::Dir::cwd(), dir.path());
  {
    auto p = PartialFile::create(io(), d, ".patch-t-0.partial");
    ASSERT_TRUE(p) << nameOf(p);
    struct stat st {};
    ASSERT_EQ(::stat((dir / ".patch-t-0.partial").c_str(), &st), 0);
    // The mask includes the set-id and sticky bits, so the mode must be exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_TRUE(io().writeAll(p->file(), "bytes"));
  }
  // Nothing called `remove()`; the end of the block destroyed the object, and that deletes the
  // file.
  EXPECT_EQ(test::listDir(dir.path()), std::vector<std::string>{});

  // A leftover of that name is neither reused nor removed.
  test::writeFile(dir / ".patch-t-0.partial", "leftover");
  EXPECT_EQ(nameOf(PartialFile::create(io(), d, ".patch-t-0.partial")), "PathAlreadyExists");
  // The failed `create` must leave alone a file it does not own.
  EXPECT_EQ(test::readFile(dir / ".patch-t-0.partial"), "leftover");
}

// A cancelled task refuses every I/O operation; what it created itself is
// still deleted on the way out.
TEST(CancelledCleanup, ThePartialFileAndTheStageGo) {
  test::TempDir dir;
  test::makeDirs(dir / "parent/App.app.prepare-t/App.app/Contents");
  test::writeFile(dir / "parent/App.app.prepare-t/App.app/Contents/f", "x");
  platform::Dir self = *io().openDir(platform::Dir::cwd(), dir.path());
  platform::Dir parent = *io().openDir(platform::Dir::cwd(), dir / "parent");
  Engine e;
  e.io = &io();
  e.allocator = heap();
  e.stage_name = "App.app.prepare-t";
  e.app_parent_dir = &parent;
  e.staged = true;

  std::string created, refused;
  // Lets the main thread cancel only after the partial file was created; an earlier cancel could
  // refuse the creation itself.
  std::atomic<bool> ready{false};
  auto task = platform::Task::start([&] {
    auto partial = PartialFile::create(io(), self, ".patch-t-0.partial");
    created = nameOf(partial);
    ready = true;
    while (!platform::currentStopToken().stop_requested()) std::this_thread::yield();
    // Shows that ordinary I/O is already refused here, so the two removals below have to work
    // despite the cancellation.
    refused = nameOf(io().statAt(self, ".patch-t-0.partial", false));
    if (partial) partial->remove();
    e.clearStage();
  });
  ASSERT_TRUE(task);
  while (!ready) std::this_thread::yield();
  task->cancel();
  task->join();
  // The task wrote both strings, so they may be read only after `join`.
  EXPECT_EQ(created, "ok");
  EXPECT_EQ(refused, "Canceled");
  EXPECT_EQ(test::listDir(dir.path()), std::vector<std::string>{"parent"});
  EXPECT_EQ(test::listDir(dir / "parent"), std::vector<std::string>{});
  EXPECT_FALSE(e.staged);
}

TEST_F(HopTest, APatchStreamsIntoTheNextBuild) {
  auto recipe = applyTo(dir / "p.patch", dir / "stage");
  ASSERT_TRUE(recipe) << nameOf(recipe);
  // Indexing b.tar directly, without extracting, gives the expected digest and size independently
  // of the patch.
  const archive_recipe::Owned want = indexInto(dir / "b.tar");
  EXPECT_EQ(recipe->recipe().archive_sha256, want.recipe().archive_sha256);
  EXPECT_EQ(recipe->recipe().archive_size, want.recipe().archive_size);
  EXPECT_EQ(test::listDir(dir / "stage"), std::vector<std::string>{"App.app"});
  platform::Dir root = *io().openDir(platform::Dir::cwd(), dir / "stage/App.app");
  // The digest covers the archive stream; this checks the files that reached the disk.
  EXPECT_EQ(nameOf(archive_recipe::verifyTree(heap(), io(), recipe->recipe(), root)), "ok");
}

// The reader's own cause, never the indexer's view of it (`ReadFailed`, a
// truncated archive).
TEST_F(HopTest, PatchFailuresAreReportedByTheirCause) {
  const std::string good = test::readFile(dir / "p.patch");
  auto withNewSize = [&](std::uint64_t n) {
    std::string p = good;
    // Writes the new size as eight little-endian bytes at offsets 24 to 31, the end of the 32-byte
    // header. For 512 (0x200), byte 25 becomes 2 and the others 0. The "31 bytes" case cuts this
    // header one byte short.
    for (std::size_t i = 0; i < 8; ++i) p[24 + i] = static_cast<char>(n >> (8 * i));
    return p;
  };
  std::string flipped = good;
  flipped.back() = static_cast<char>(flipped.back() ^ 0x40);  // the extra frame's checksum
  std::string magic = good;
  magic[7] = '1';
  struct Case {
    const char* name;
    std::string patch;
    std::string expect;
  };
  const Case cases[] = {
      {"the extra frame's checksum is wrong", flipped, "PatchChecksumMismatch"},
      {"not this format", magic, "CorruptPatch"},
      {"31 bytes", good.substr(0, 31), "CorruptPatch"},
      {"records that stop before the new size", withNewSize(test::readFile(dir / "b.tar").size() + 512),
       "CorruptPatch"},
  };
  for (const Case& c : cases) {
    test::writeFile(dir / "bad.patch", c.patch);
    // An earlier case may have left extracted files in the stage, and `applyTo` makes it again.
    test::removeTree(dir / "stage");
    EXPECT_EQ(nameOf(applyTo(dir / "bad.patch", dir / "stage")), c.expect) << c.name;
  }
}

// A failure of the extraction is reported even when the reader, which runs
// ahead of the indexer, fails later in the stream.
TEST_F(HopTest, AnExtractionFailureBeforeTheReadersOwnIsTheOneReported) {
  std::string p = test::readFile(dir / "p.patch");
  const std::uint64_t n = test::readFile(dir / "b.tar").size() + 512;  // records stop before it
  for (std::size_t i = 0; i < 8; ++i) p[24 + i] = static_cast<char>(n >> (8 * i));
  test::writeFile(dir / "bad.patch", p);
  // The steps of `applyTo` are written out because only `extractInto` may get the failing I/O;
  // rebuilding and opening need the real one.
  ArchiveBuffer old = *rebuildArchive(heap(), io(), installed_recipe.recipe(), installedTree());
  platform::File patch = *io().openFile(platform::Dir::cwd(), dir / "bad.patch", {});
  auto opened = *OpenedPatch::open(io(), patch, old.bytes());
  test::makeDirs(dir / "stage", 0700);
  platform::Dir stage = *io().openDir(platform::Dir::cwd(), dir / "stage");
  test::FaultIo faulty;
  // The launcher sorts first and is only 17 bytes, so this write fails near the start of the
  // stream, whereas the reader's own error lies past the end of b.tar.
  faulty.failNth(test::Op::WriteAll, 1, Error::NoSpaceLeft);  // the first file's content
  EXPECT_EQ(nameOf(opened->extractInto(heap(), faulty, stage)), "NoSpaceLeft");
}

}  // namespace
}  // namespace plumtessel::prepare_update
