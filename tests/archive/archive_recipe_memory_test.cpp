// The rebuild straight into memory must be `reconstruct` by another road:
// the same bytes, and for every damaged tree or recipe the same error.

#include "archive/archive_recipe_memory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "archive/archive_recipe.h"
#include "archive/archive_recipe_fixture.h"
#include "support/test_support.h"

namespace plumtessel::archive_recipe {
namespace {

using fixture::RecipeBuilder;

std::pmr::memory_resource* heap() { return std::pmr::new_delete_resource(); }
platform::Io& io() { return platform::posixIo(); }

// Both rebuilds are compared through this name, so a mismatch prints the two error names, and
// success gets the name "ok" that the loop below tests for.
std::string nameOf(const Result<void>& r) { return r ? std::string("ok") : std::string(errorName(r.error())); }

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The multiplier is odd, so the low byte runs through 256 values before it repeats, and the
  // shifted term changes that run every 2048 bytes. With seed 1, index 0 gives 0 but index 2048
  // gives 1. The same size and seed give the same bytes again, which the in-place edit case relies
  // on.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * (2 * seed + 1)) ^ (i >> 11));
  return s;
}

// Several files larger than the step at which the digest is told to move
// on, literals between them, and one of each other kind.
RecipeBuilder sample() {
  RecipeBuilder b;
  b.dir("Contents")
      .dir("Contents/MacOS")
      .file("Contents/MacOS/launcher", "#!/bin/sh\n", 0755)
      .file("Contents/big", pattern(3'300'000, 1))
      .file("Contents/empty", "")
      .dir("Contents/Resources")
      .file("Contents/Resources/one.bin", pattern(1'048'576, 2))
      .file("Contents/Resources/two.bin", pattern(70'000, 3))
      .symlink("Contents/current", "MacOS")
      .hardlink("Contents/second", "Contents/big");
  b.build();
  return b;
}

struct Outcome {
  std::string result;
  std::string bytes;  // what a success wrote
};

TEST(MemoryRebuild, SameBytesAndSameErrorsAsTheWriterRebuild) {
  struct Case {
    const char* name;
    // Changes the tree on disk after it has been laid out; left empty, the tree stays as it is.
    std::function<void(const std::string& root)> tamper;
    // Changes the recipe alone, leaving the tree as it is; may be empty too.
    std::function<void(ArchiveRecipe&, RecipeBuilder&)> edit;
  };
  const Case cases[] = {
      {"the tree as recorded", {}, {}},
      {"a file of another size",
       [](const std::string& root) { test::writeFile(root + "/Contents/Resources/two.bin", "short"); },
       {}},
      {"a file edited in place",
       [](const std::string& root) {
         std::string s = pattern(3'300'000, 1);
         // Flips one bit deep inside the file and keeps its length, so a size check can't notice
         // it.
         s[2'000'000] = static_cast<char>(s[2'000'000] ^ 1);
         test::writeFile(root + "/Contents/big", s);
       },
       {}},
      {"a file replaced by a link",
       [](const std::string& root) {
         ::unlink((root + "/Contents/Resources/one.bin").c_str());
         ASSERT_EQ(::symlink("two.bin", (root + "/Contents/Resources/one.bin").c_str()), 0);
       },
       {}},
      {"a file replaced by a named pipe",
       [](const std::string& root) {
         ::unlink((root + "/Contents/MacOS/launcher").c_str());
         // Opening a pipe for blocking reads waits for a writer, and none ever comes, so a rebuild
         // that did so would hang here.
         ASSERT_EQ(::mkfifo((root + "/Contents/MacOS/launcher").c_str(), 0644), 0);
       },
       {}},
      {"a file gone", [](const std::string& root) { ::unlink((root + "/Contents/empty").c_str()); }, {}},
      {"an archive digest that is not the archive's",
       {},
       [](ArchiveRecipe& r, RecipeBuilder& b) { r.archive_sha256 = b.keep(std::string(64, 'a')); }},
      {"an invalid recipe", {}, [](ArchiveRecipe& r, RecipeBuilder&) { r.schema_version = 2; }},
      {"a digest fault in a later file behind an earlier size fault",
       [](const std::string& root) {
         // This makes the file 12 bytes instead of 10, while two.bin below keeps its 70,000 bytes
         // and differs only in content. Both rebuilds must then pick the same one of the two
         // faults to report.
         test::writeFile(root + "/Contents/MacOS/launcher", "#!/bin/bash\n");
         test::writeFile(root + "/Contents/Resources/two.bin", pattern(70'000, 4));
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own tree, so damage from one can't reach the next.
    test::TempDir tmp;
    RecipeBuilder b = sample();
    test::makeDirs(tmp / "App.app");
    b.materialize(tmp / "App.app");
    if (c.tamper) c.tamper(tmp / "App.app");
    ArchiveRecipe recipe = b.build();
    if (c.edit) c.edit(recipe, b);
    const platform::Dir root = *io().openDir(platform::Dir::cwd(), tmp / "App.app");

    std::string by_writer;
    StringWriter writer(by_writer);
    // Braced initialisers are evaluated left to right, so the rebuild has filled by_writer before
    // it is copied into the outcome.
    const Outcome want{nameOf(reconstruct(heap(), io(), recipe, root, writer)), by_writer};
    std::string into(recipe.archive_size, '\0');
    Outcome got{nameOf(reconstructInto(heap(), io(), recipe, root, into)), ""};
    // After a failure the buffer's contents are not compared, only the error name.
    if (got.result == "ok") got.bytes = into;
    EXPECT_EQ(got.result, want.result);
    if (want.result == "ok") {
      // EXPECT_EQ would print both multi-megabyte strings on a mismatch.
      EXPECT_TRUE(got.bytes == want.bytes);
    }
  }
}

TEST(MemoryRebuild, TheBufferMustBeExactlyTheArchiveSize) {
  test::TempDir tmp;
  RecipeBuilder b = sample();
  test::makeDirs(tmp / "App.app");
  b.materialize(tmp / "App.app");
  const platform::Dir root = *io().openDir(platform::Dir::cwd(), tmp / "App.app");
  // One byte short and one byte over, with an intact tree, so the buffer size is the only thing
  // wrong.
  for (std::size_t size : {b.build().archive_size - 1, b.build().archive_size + 1}) {
    std::string into(size, '\0');
    EXPECT_EQ(nameOf(reconstructInto(heap(), io(), b.build(), root, into)), "ArchiveSizeMismatch") << size;
  }
}

}  // namespace
}  // namespace plumtessel::archive_recipe
