/*
 * Rebuilds archives from a recipe plus a directory tree, and verifies that a tree matches its
 * recipe. sampleTree describes a tree with RecipeBuilder, and TreeTest writes it to a temporary
 * directory and opens it as root. The tests then call reconstruct, which streams literal spans and
 * file contents to a ByteWriter, or verifyTree, which compares the tree with the entries. Failure
 * tests damage a fresh tree or a copy of the recipe and expect one exact error. Tests of hashFile
 * and of recipes built by hand stand beside these.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "archive/archive_recipe.h"
#include "archive/archive_recipe_fixture.h"
#include "platform/digest.h"
#include "support/test_support.h"

namespace plumtessel::archive_recipe {
namespace {

using fixture::RecipeBuilder;

std::pmr::memory_resource* heap() { return std::pmr::new_delete_resource(); }
platform::Io& io() { return platform::posixIo(); }

template <class T>
std::string describe(const Result<T>& r) {
  return r ? std::string("ok") : std::string(errorName(r.error()));
}

// Keeps every byte and the size of each write.
struct RecordingWriter final : ByteWriter {
  Result<void> write(std::string_view bytes) override {
    data.append(bytes);
    sizes.push_back(bytes.size());
    // Called after the bytes and size are recorded, so the callback sees the current write as
    // sizes.back().
    if (on_write) on_write();
    return {};
  }
  std::string data;
  std::vector<std::size_t> sizes;
  std::function<void()> on_write;
};

// One of each kind, an empty file, a file of several chunks, and a
// directory on the way that the recipe does not list ("lib").
RecipeBuilder sampleTree() {
  RecipeBuilder b;
  std::string big(200'000, '\0');
  // The i / 251 term keeps the 64 KiB chunks from being identical. With i * 7 alone the pattern
  // repeats every 256 bytes; with it, byte 0 is 0 while byte 65,536 is 5 (458,752 is a multiple of
  // 256, and 261 leaves 5). Chunks written twice or in the wrong order therefore change the
  // result.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  // A symbolic link's text is relative to the directory holding the link, so "../big" in
  // Contents/Resources means Contents/big. A hard link's target is a full path from the root.
  b.dir("Contents")
      .dir("Contents/MacOS", 0700)
      .file("Contents/MacOS/launcher", "#!/bin/sh\necho hi\n", 0755)
      .file("Contents/empty", "")
      .file("Contents/big", big)
      .dir("Contents/Resources")
      .file("Contents/Resources/caf\xC3\xA9.txt", "accent")
      .symlink("Contents/current", "MacOS")
      .symlink("Contents/Resources/up", "../big")
      .hardlink("Contents/second", "Contents/big")
      .dir("Contents/emptydir")
      .file("lib/deep/x.dylib", "dylib");
  b.build();
  return b;
}

// Holds a tree on disk, the builder that describes it and an open handle on its top directory. The
// members are public because the lambdas in the case tables reach them through a TreeTest&, which
// a derived test class could not do with protected ones.
class TreeTest : public ::testing::Test {
 public:
  void SetUp() override {
    test::makeDirs(root_path());
    builder = sampleTree();
    builder.materialize(root_path());
    auto d = io().openDir(platform::Dir::cwd(), root_path());
    ASSERT_TRUE(d.has_value());
    root = std::move(*d);
  }
  std::string root_path() const { return tmp / "App.app"; }
  std::string at(const std::string& rel) const { return root_path() + "/" + rel; }
  const ArchiveRecipe& recipe() { return builder.build(); }

  test::TempDir tmp;
  RecipeBuilder builder;
  platform::Dir root;
};

TEST_F(TreeTest, ReconstructionGivesTheArchiveBytes) {
  std::string out;
  StringWriter w(out);
  auto r = reconstruct(heap(), io(), recipe(), root, w);
  ASSERT_TRUE(r.has_value()) << describe(r);
  EXPECT_EQ(out.size(), recipe().archive_size);
  // Compared inside EXPECT_TRUE, so a mismatch does not print two archives of more than 200,000
  // bytes each.
  EXPECT_TRUE(out == builder.archive());
}

TEST_F(TreeTest, ReconstructionStreamsInChunks) {
  RecordingWriter w;
  ASSERT_TRUE(reconstruct(heap(), io(), recipe(), root, w).has_value());
  for (std::size_t n : w.sizes) EXPECT_LE(n, kChunkSize);
  // The 200,000-byte file arrives as three full chunks and the rest.
  const std::vector<std::size_t> big = {65536, 65536, 65536, 3392};
  // Looks for the four sizes as one unbroken run, with other writes allowed before and after it.
  // File bytes must therefore not share a write with the literal bytes around them.
  EXPECT_NE(std::search(w.sizes.begin(), w.sizes.end(), big.begin(), big.end()), w.sizes.end());
}

TEST(Reconstruction, LiteralSpansAreCutAt64KiB) {
  // 100,000 + 0 + 65,536 + 352 literal bytes (324 blocks of 512).
  std::string a(100'000, 'a'), b(65'536, 'b'), c(352, 'c');
  // The recipe's text fields are views, so these strings have to stay alive until reconstruct has
  // finished.
  const std::string ha = fixture::hexOf(a), hb = fixture::hexOf(b), hc = fixture::hexOf(c);
  const std::string sha = platform::sha256Hex(a + b + c);
  ArchiveRecipe r;
  r.root = "App.app";
  r.archive_size = a.size() + b.size() + c.size();
  r.archive_sha256 = sha;
  r.spans.push_back(Span{.literal_hex = ha, .size = a.size()});
  r.spans.push_back(Span{.literal_hex = "", .size = 0});
  r.spans.push_back(Span{.literal_hex = hb, .size = b.size()});
  r.spans.push_back(Span{.literal_hex = hc, .size = c.size()});
  RecordingWriter w;
  ASSERT_TRUE(reconstruct(heap(), io(), r, platform::Dir::cwd(), w).has_value());
  // Each span is cut on its own: 100,000 gives 65,536 and 34,464, the empty span gives no write,
  // 65,536 fits in one, and 352 is not joined to the span before it.
  EXPECT_EQ(w.sizes, (std::vector<std::size_t>{65536, 34464, 65536, 352}));
  EXPECT_TRUE(w.data == a + b + c);
}

// Shows how much output exists when a failure is reported. Size, type and lookup errors come
// before any byte of the file is written, but a wrong digest is known only after the whole content
// has gone out. A caller must therefore treat what it received as unusable whenever reconstruct
// fails.
TEST_F(TreeTest, ReconstructionFailures) {
  struct Case {
    const char* name;
    // An empty function, written {} in the table, means that this part is left unchanged.
    std::function<void(TreeTest&)> tamper;
    std::function<void(ArchiveRecipe&, RecipeBuilder&)> edit;
    Error error;
    // How many bytes reached the writer: the file's offset (nothing of it)
    // or its end (all of it); 0 when not checked.
    enum { None, BeforeFile, AfterFile } written;
  };
  const std::string launcher = "Contents/MacOS/launcher";
  // The launcher holds 18 bytes. The first case leaves 10, which the size check catches; the
  // second turns "hi" into "ho" and keeps 18, so only the digest can tell.
  const Case cases[] = {
      {"size differs",
       [&](TreeTest& t) { test::writeFile(t.at(launcher), "#!/bin/sh\n"); },
       {},
       Error::FileSizeMismatch,
       Case::BeforeFile},
      {"content differs",
       [&](TreeTest& t) { test::writeFile(t.at(launcher), "#!/bin/sh\necho ho\n"); },
       {},
       Error::FileHashMismatch,
       Case::AfterFile},
      {"file replaced by a link",
       [&](TreeTest& t) {
         ::unlink(t.at(launcher).c_str());
         ASSERT_EQ(::symlink("../big", t.at(launcher).c_str()), 0);
       },
       {},
       Error::SymLinkLoop,
       Case::BeforeFile},
      {"file replaced by a named pipe",
       [&](TreeTest& t) {
         ::unlink(t.at(launcher).c_str());
         ASSERT_EQ(::mkfifo(t.at(launcher).c_str(), 0644), 0);
       },
       {},
       Error::NotRegularFile,
       Case::BeforeFile},
      {"file deleted",
       [&](TreeTest& t) { ::unlink(t.at(launcher).c_str()); },
       {},
       Error::FileNotFound,
       Case::BeforeFile},
      {"directory on the way is a link",
       [](TreeTest& t) {
         ::rename(t.at("Contents/MacOS").c_str(), t.at("elsewhere").c_str());
         // The link lies in Contents, so "../elsewhere" names the directory just moved to the top.
         // The launcher could still be reached with the right content; the link alone is the
         // reason for refusal.
         ASSERT_EQ(::symlink("../elsewhere", t.at("Contents/MacOS").c_str()), 0);
       },
       {},
       Error::SymLinkLoop,
       Case::BeforeFile},
      {"archive digest differs",
       {},
       [](ArchiveRecipe& r, RecipeBuilder& b) {
         std::string sha(r.archive_sha256);
         // Swapping one digit for another keeps the digest well formed, so the recipe still
         // validates and the failure comes from comparing digests. keep() gives the new text a
         // home that outlives this lambda.
         sha[0] = sha[0] == '0' ? '1' : '0';
         r.archive_sha256 = b.keep(sha);
       },
       Error::ArchiveHashMismatch,
       Case::None},
      {"recipe invalid",
       {},
       [](ArchiveRecipe& r, RecipeBuilder&) { r.schema_version = 2; },
       Error::InvalidRecipe,
       Case::None},
  };
  // The entry's tar_offset is where its content starts in the archive, and so also the number of
  // bytes written before it.
  const Entry* launcher_entry = nullptr;
  for (const Entry& e : recipe().entries)
    if (e.path == launcher) launcher_entry = &e;
  ASSERT_NE(launcher_entry, nullptr);

  for (const auto& c : cases) {
    // A fresh tree per case.
    test::removeTree(root_path());
    test::makeDirs(root_path());
    builder.materialize(root_path());
    // The previous handle still refers to the deleted directory, so root has to be opened again
    // once the tree has been remade.
    root = std::move(*io().openDir(platform::Dir::cwd(), root_path()));
    if (c.tamper) c.tamper(*this);
    // A copy, so that an edit for one case does not reach the builder's recipe and the cases after
    // it.
    ArchiveRecipe r = recipe();
    if (c.edit) c.edit(r, builder);
    RecordingWriter w;
    auto got = reconstruct(heap(), io(), r, root, w);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name << ": " << describe(got);
    if (c.written == Case::BeforeFile) {
      EXPECT_EQ(w.data.size(), launcher_entry->tar_offset) << c.name;
    } else if (c.written == Case::AfterFile) {
      EXPECT_EQ(w.data.size(), launcher_entry->tar_offset + launcher_entry->size) << c.name;
    } else if (c.error == Error::InvalidRecipe) {
      EXPECT_TRUE(w.data.empty());
    }
    test::removeTree(tmp / "elsewhere");
  }
}

TEST_F(TreeTest, AFileThatShrinksWhileReadIsASizeMismatch) {
  RecordingWriter w;
  const std::string big = at("Contents/big");
  bool truncated = false;
  // The size was right when the file was opened, so the loss can show only while reading: the next
  // chunk would begin at 65,536 in a file now 1,000 bytes long. The flag makes the cut happen
  // once, and no earlier write of the sample tree is a full chunk.
  w.on_write = [&] {
    // Once the first chunk of the big file has gone out, cut the file short.
    if (!truncated && w.sizes.back() == kChunkSize) {
      truncated = true;
      ASSERT_EQ(::truncate(big.c_str(), 1000), 0);
    }
  };
  auto got = reconstruct(heap(), io(), recipe(), root, w);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), Error::FileSizeMismatch);
}

TEST_F(TreeTest, WriterErrorsPassThrough) {
  // Refuses the first write, and reconstruct must hand back this very error and not one of its
  // own.
  struct Full final : ByteWriter {
    Result<void> write(std::string_view) override { return fail(Error::NoSpaceLeft); }
  } full;
  auto got = reconstruct(heap(), io(), recipe(), root, full);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), Error::NoSpaceLeft);
}

TEST(HashFile, DigestsAndSizeChecks) {
  test::TempDir tmp;
  test::writeFile(tmp / "empty", "");
  const std::string data(150'000, 'q');
  test::writeFile(tmp / "data", data);
  auto dir = io().openDir(platform::Dir::cwd(), tmp.path());
  ASSERT_TRUE(dir.has_value());

  auto empty = openRegularFile(io(), *dir, "empty");
  ASSERT_TRUE(empty.has_value());
  auto h = hashFile(io(), *empty, 0);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hashFile(io(), *empty, 1).error(), Error::FileSizeMismatch);

  auto full = openRegularFile(io(), *dir, "data");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*hashFile(io(), *full, data.size()), platform::sha256Hex(data));
  // A file longer than expected is a mismatch just like a shorter one, so the size is an exact
  // demand and not an upper limit.
  EXPECT_EQ(hashFile(io(), *full, data.size() - 1).error(), Error::FileSizeMismatch);
  // Positional reads: the handle's own offset stays where it was.
  EXPECT_EQ(::lseek(full->fd(), 0, SEEK_CUR), 0);

  const platform::OpenOptions o{};
  // Opening "." gives a file handle on a directory. Even with an expected size of 0 it must not
  // pass as an empty file.
  auto as_file = io().openFile(*dir, ".", o);
  ASSERT_TRUE(as_file.has_value());
  EXPECT_EQ(hashFile(io(), *as_file, 0).error(), Error::FileSizeMismatch);
}

TEST_F(TreeTest, VerificationAcceptsTheTree) {
  auto r = verifyTree(heap(), io(), recipe(), root);
  EXPECT_TRUE(r.has_value()) << describe(r);
  // Permission bits are not compared.
  ASSERT_EQ(::chmod(at("Contents/big").c_str(), 0600), 0);
  // These modes still let the owner read and search the directories, so the verifier can do its
  // work; only the difference from the recorded modes is under test.
  ASSERT_EQ(::chmod(at("Contents/MacOS").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(root_path().c_str(), 0500), 0);
  r = verifyTree(heap(), io(), recipe(), root);
  EXPECT_TRUE(r.has_value()) << describe(r);
}

TEST_F(TreeTest, VerificationFindsTampering) {
  struct Case {
    const char* name;
    std::function<void(TreeTest&)> tamper;
    Error error;
  };
  // Uses removeTree because the cases replace both files and directories. ASSERT_EQ returns from
  // the enclosing function, which is why these lambdas return nothing.
  auto replaceWithLink = [](const std::string& p, const char* text) {
    test::removeTree(p);
    ASSERT_EQ(::symlink(text, p.c_str()), 0);
  };
  // The error depends on what the recipe lists at the path. A link in place of a regular file
  // gives SymLinkLoop, but in place of a hard link or directory it gives StagedEntryTypeMismatch.
  // Link text is compared byte for byte, so "MacOS/" differs from "MacOS" although both lead to
  // the same directory.
  const Case cases[] = {
      {"content changed", [](TreeTest& t) { test::writeFile(t.at("Contents/Resources/caf\xC3\xA9.txt"), "ACCENT"); },
       Error::FileHashMismatch},
      {"size changed", [](TreeTest& t) { test::writeFile(t.at("Contents/empty"), "x"); }, Error::FileSizeMismatch},
      {"hard link is a copy",
       [](TreeTest& t) {
         const std::string copy = test::readFile(t.at("Contents/big"));
         ::unlink(t.at("Contents/second").c_str());
         // Same bytes but a new inode: content alone does not satisfy a hard link, which must be
         // the same file as its target.
         test::writeFile(t.at("Contents/second"), copy);
       },
       Error::StagedHardlinkTargetMismatch},
      {"hard link is another file",
       [](TreeTest& t) {
         std::string copy = test::readFile(t.at("Contents/big"));
         // Flipping one bit keeps the length. The copy is now wrong in both content and identity,
         // and the content error is the one reported.
         copy[5] ^= 1;
         ::unlink(t.at("Contents/second").c_str());
         test::writeFile(t.at("Contents/second"), copy);
       },
       Error::FileHashMismatch},
      {"hard link is shorter",
       [](TreeTest& t) {
         ::unlink(t.at("Contents/second").c_str());
         test::writeFile(t.at("Contents/second"), "short");
       },
       Error::FileSizeMismatch},
      {"hard link replaced by a link", [&](TreeTest& t) { replaceWithLink(t.at("Contents/second"), "big"); },
       Error::StagedEntryTypeMismatch},
      {"link text changed", [&](TreeTest& t) { replaceWithLink(t.at("Contents/current"), "MacOS/"); },
       Error::StagedLinkTargetMismatch},
      {"link replaced by a file",
       [](TreeTest& t) {
         ::unlink(t.at("Contents/current").c_str());
         // The file's content equals the expected link text, yet the type decides.
         test::writeFile(t.at("Contents/current"), "MacOS");
       },
       Error::StagedEntryTypeMismatch},
      {"link replaced by a directory",
       [](TreeTest& t) {
         ::unlink(t.at("Contents/current").c_str());
         test::makeDirs(t.at("Contents/current"));
       },
       Error::StagedEntryTypeMismatch},
      {"directory replaced by a file",
       [](TreeTest& t) {
         test::removeTree(t.at("Contents/emptydir"));
         test::writeFile(t.at("Contents/emptydir"), "");
       },
       Error::StagedEntryTypeMismatch},
      {"directory replaced by a link to a directory",
       [&](TreeTest& t) { replaceWithLink(t.at("Contents/emptydir"), "MacOS"); }, Error::StagedEntryTypeMismatch},
      {"listed empty directory deleted", [](TreeTest& t) { test::removeTree(t.at("Contents/emptydir")); },
       Error::FileNotFound},
      {"listed file deleted", [](TreeTest& t) { ::unlink(t.at("Contents/empty").c_str()); }, Error::FileNotFound},
      {"link deleted", [](TreeTest& t) { ::unlink(t.at("Contents/Resources/up").c_str()); }, Error::FileNotFound},
      {"file replaced by a link", [&](TreeTest& t) { replaceWithLink(t.at("Contents/empty"), "big"); },
       Error::SymLinkLoop},
      {"file replaced by a named pipe",
       [](TreeTest& t) {
         ::unlink(t.at("Contents/empty").c_str());
         ASSERT_EQ(::mkfifo(t.at("Contents/empty").c_str(), 0644), 0);
       },
       Error::NotRegularFile},
      {"extra file", [](TreeTest& t) { test::writeFile(t.at("Contents/extra"), ""); }, Error::UnexpectedStagedPath},
      {"extra file at the top", [](TreeTest& t) { test::writeFile(t.at(".DS_Store"), ""); },
       Error::UnexpectedStagedPath},
      {"extra empty directory deep down", [](TreeTest& t) { test::makeDirs(t.at("lib/deep/more")); },
       Error::UnexpectedStagedPath},
      {"extra link", [](TreeTest& t) { ASSERT_EQ(::symlink("x", t.at("Contents/emptydir/l").c_str()), 0); },
       Error::UnexpectedStagedPath},
      {"extra name in another case", [](TreeTest& t) { test::writeFile(t.at("Contents/EMPTY"), ""); },
       Error::UnexpectedStagedPath},
      {"unlisted directory on the way is a link",
       [&](TreeTest& t) {
         ::rename(t.at("lib").c_str(), t.at("Contents/emptydir/lib").c_str());
         // The link stands at the top, so its text leads to the moved directory and the file below
         // it can still be found. The moved directory is also an unlisted path, but the link on
         // the way is reported first.
         ASSERT_EQ(::symlink("Contents/emptydir/lib", t.at("lib").c_str()), 0);
       },
       Error::SymLinkLoop},
  };
  for (const auto& c : cases) {
    test::removeTree(root_path());
    test::makeDirs(root_path());
    builder.materialize(root_path());
    root = std::move(*io().openDir(platform::Dir::cwd(), root_path()));
    c.tamper(*this);
    auto got = verifyTree(heap(), io(), recipe(), root);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name << ": " << describe(got);
  }
}

TEST(Verification, AnUnlistedAncestorMustBeADirectory) {
  test::TempDir tmp;
  RecipeBuilder b;
  b.file("a/f", "content");
  b.materialize(tmp.path());  // makes the directory "a" on the way
  auto root = io().openDir(platform::Dir::cwd(), tmp.path());
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(verifyTree(heap(), io(), b.build(), *root).has_value());

  // The same content reached through a link named "a": refused.
  ASSERT_EQ(::rename((tmp / "a").c_str(), (tmp / "real").c_str()), 0);
  ASSERT_EQ(::symlink("real", (tmp / "a").c_str()), 0);
  // The name "real" is not in the recipe either, so the expected error also shows that listed
  // files are checked before stray names. The root handle stays valid, since the rename happened
  // inside it.
  auto got = verifyTree(heap(), io(), b.build(), *root);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), Error::SymLinkLoop);
}

TEST(Verification, ManyFilesAcrossChunksReportTheFirstFailureInArchiveOrder) {
  // Files of every size around the 64 KiB chunks, many small ones sharing a
  // chunk and large ones running through several: a change anywhere is
  // found, and of two damaged files the earlier one is reported.
  RecipeBuilder b;
  std::vector<std::string> names;
  // File i gets sizes[i % 11]. Files 7, 18 and 40 have 300,000 bytes, files 3 and 14 have 40,000,
  // and file 59 has 65,536, so no case below tries to flip a byte in an empty file.
  const std::size_t sizes[] = {0, 1, 511, 40'000, 65'536, 65'537, 100'000, 300'000, 7, 131'072, 5};
  for (std::size_t i = 0; i < 60; ++i) {
    std::string content(sizes[i % std::size(sizes)], '\0');
    for (std::size_t k = 0; k < content.size(); ++k) content[k] = static_cast<char>(k * 31 + i);
    // Neighbours in the archive land in different directories: f0 in d0, f1 in d1, f4 in d0 again.
    // Archive order is thus not the order in which a walk through the directories would meet the
    // files.
    names.push_back("d" + std::to_string(i % 4) + "/f" + std::to_string(i));
    b.file(names.back(), std::move(content));
  }
  b.build();
  struct Case {
    const char* what;
    std::vector<std::pair<std::size_t, const char*>> damage;  // file index, "flip", "grow" or "delete"
    Error error;
  };
  const Case cases[] = {
      {"one byte late in a file that spans chunks", {{7, "flip"}}, Error::FileHashMismatch},
      {"the last file", {{59, "flip"}}, Error::FileHashMismatch},
      {"content before a deletion", {{3, "flip"}, {40, "delete"}}, Error::FileHashMismatch},
      {"a deletion before content", {{3, "delete"}, {40, "flip"}}, Error::FileNotFound},
      {"a size before content", {{14, "grow"}, {18, "flip"}}, Error::FileSizeMismatch},
      {"content before a size", {{14, "flip"}, {18, "grow"}}, Error::FileHashMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp;
    b.materialize(tmp.path());
    auto root = io().openDir(platform::Dir::cwd(), tmp.path());
    ASSERT_TRUE(root.has_value());
    // The untouched tree must pass first, so that the error below can come only from the damage.
    ASSERT_TRUE(verifyTree(heap(), io(), b.build(), *root).has_value());
    for (const auto& [index, how] : c.damage) {
      const std::string p = tmp / names[index];
      std::string content = test::readFile(p);
      if (std::string_view(how) == "delete") {
        ASSERT_EQ(::unlink(p.c_str()), 0);
        continue;
      }
      if (std::string_view(how) == "grow") {
        content.push_back('+');
      } else {
        ASSERT_FALSE(content.empty());
        // Three quarters into 300,000 bytes is offset 225,000, which lies in the fourth 64 KiB
        // chunk. Changing a bit keeps the size, so only the digest can reveal it.
        content[content.size() * 3 / 4] ^= 1;
      }
      test::writeFile(p, content);
    }
    auto got = verifyTree(heap(), io(), b.build(), *root);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(errorName(got.error()), errorName(c.error));
  }
}

TEST(Verification, AnArchiveWithoutMembersIsAnEmptyRoot) {
  test::TempDir tmp;
  RecipeBuilder b;
  auto root = io().openDir(platform::Dir::cwd(), tmp.path());
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(verifyTree(heap(), io(), b.build(), *root).has_value());
  // With nothing listed, even an empty file is one path too many.
  test::writeFile(tmp / "stray", "");
  EXPECT_EQ(verifyTree(heap(), io(), b.build(), *root).error(), Error::UnexpectedStagedPath);
}

}  // namespace
}  // namespace plumtessel::archive_recipe
