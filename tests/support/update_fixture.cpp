/*
 * Sets up an installed old build and a new one waiting to replace it. The constructor runs the
 * installer for the old build and finds the application through the manifest. A test then calls
 * prepare(), which leaves an extracted tree, its recipe, a record and a schema 2 plan, or
 * retain(), which leaves the plain tar and a schema 1 plan. Both start from packNew() and end by
 * writing the helper. isBuild() tells whether a directory matches a recipe.
 */
#include "support/update_fixture.h"

#include <gtest/gtest.h>

#include <memory_resource>

#include "archive/archive_recipe.h"
#include "install/uninstall_manifest.h"
#include "platform/byte_source.h"
#include "platform/digest.h"
#include "platform/globals.h"
#include "platform/hex.h"
#include "platform/io.h"

namespace plumtessel::test {

namespace {

platform::Io& io() { return platform::posixIo(); }

std::string sha256Hex(const std::string& bytes) {
  platform::Sha256 sha;
  sha.update(bytes);
  return platform::hexLower(sha.finish());
}

// Indexes `tar` into a recipe file, extracting it below `dest` when given.
void indexTar(const std::string& tar, const std::string& recipe, const std::string& dest) {
  auto file = io().openFile(platform::Dir::cwd(), tar, {});
  // ASSERT_* leaves only this function, so after a failure the caller runs on with the failure
  // recorded.
  ASSERT_TRUE(file) << tar;
  platform::FileSource source(io(), *file);
  // With an empty `dest` both stay empty and indexStream gets a null target, so the tar is only
  // indexed. `dir` is declared first because `target` is built from it and must be destroyed
  // before it.
  std::optional<platform::Dir> dir;
  std::optional<archive_recipe::ExtractionTarget> target;
  if (!dest.empty()) {
    makeDirs(dest);
    auto opened = io().openDir(platform::Dir::cwd(), dest, true);
    ASSERT_TRUE(opened);
    dir.emplace(std::move(*opened));
    target.emplace(archive_recipe::ExtractionTarget{io(), *dir});
  }
  auto owned =
      archive_recipe::indexStream(std::pmr::get_default_resource(), source, std::nullopt, target ? &*target : nullptr);
  ASSERT_TRUE(owned) << errorName(owned.error());
  writeFile(recipe, archive_recipe::toJson(owned->recipe()));
}

}  // namespace

// Escapes quotes and backslashes only, so the text must hold no control characters.
std::string jsonQuoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

UpdateFixture::UpdateFixture(bool real_manager) {
  old_.version = "1.0";
  old_.hash = "abc123";
  old_.launch_tag = "1.0";
  old_.files = {{"Contents/Resources/data.txt", "old data"}, {"Contents/Resources/only-old.txt", "gone after"}};
  // The copy gives both builds the same identifier and channel. The file lists then differ in
  // three ways: data.txt changes, only-old.txt disappears and only-new.txt is added.
  new_ = old_;
  new_.version = "2.0";
  new_.hash = "def456";
  new_.launch_tag = "2.0";
  new_.files = {{"Contents/Resources/data.txt", "new data"}, {"Contents/Resources/only-new.txt", "added"}};
  // Small scripts take the place of the manager, and their differing comments show which build a
  // file came from.
  if (!real_manager) {
    old_.with_uninstall = new_.with_uninstall = false;
    old_.files.push_back({"Contents/Resources/uninstall", "#!/bin/sh\n# manager of 1.0\n"});
    new_.files.push_back({"Contents/Resources/uninstall", "#!/bin/sh\n# manager of 2.0\n"});
  }

  ProcessResult installed = box_.runInstaller(box_.installer(old_));
  EXPECT_EQ(installed.exit_code, 0) << installed.err;
  // Waiting before the log is removed keeps the launch made by the installer out of what a test
  // finds there later.
  box_.waitForLaunches(1);
  removeTree(box_.launchLog());
  root_ = box_.installRoot(old_);
  // This pointer is shared by the whole process and is set before the first call into main:: here.
  main::g_io = &io();
  auto manifest = main::loadAndValidateMacosManifest(root_ + "/.plumtessel-uninstall.json", root_);
  EXPECT_TRUE(manifest) << errorName(manifest.error());
  if (manifest) app_ = manifest->app_bundle_path;
  EXPECT_TRUE(isBuild(app_, oldRecipe())) << "the installer left no whole old build at " << app_;
  // The copy lets a test check for the old build with isBuild() even when the installed recipe is
  // gone.
  old_recipe_copy_ = box_.work() + "/old.recipe.json";
  writeFile(old_recipe_copy_, readFile(oldRecipe()));
}

std::string UpdateFixture::packNew() {
  const std::string src = box_.work() + "/new-src";
  // Clears leftovers of an earlier call, which would otherwise be packed too. The source goes
  // again after packing, so the new build then exists only as the tar.
  removeTree(src);
  writeAppBundle(src + "/" + appFileName(new_), new_);
  const std::string tar = box_.work() + "/new.tar";
  makeTar(TarTool::Gnu, src, appFileName(new_), tar);
  removeTree(src);
  new_recipe_copy_ = box_.work() + "/new.recipe.json";
  indexTar(tar, new_recipe_copy_, "");
  return tar;
}

void UpdateFixture::prepare(std::uint32_t parent_pid) {
  const std::string tar = packNew();
  // Indexes the same tar a second time, now extracting it. This must come before the record and
  // the plan, as both contain the digest of the recipe file written here.
  indexTar(tar, newRecipe(), prepared());
  const std::string record = "{\"schema_version\":2,\"identifier\":" + jsonQuoted(new_.identifier) +
                             ",\"channel\":" + jsonQuoted(new_.channel) +
                             ",\"platform\":\"macos\",\"arch\":\"x64\",\"version\":" + jsonQuoted(new_.version) +
                             ",\"hash\":" + jsonQuoted(new_.hash) + ",\"staging_path\":" + jsonQuoted(prepared()) +
                             ",\"recipe_path\":" + jsonQuoted(newRecipe()) + ",\"recipe_sha256\":\"" +
                             sha256Hex(readFile(newRecipe())) + "\",\"artifact_file\":\"" + new_.hash + ".tar.zst\"}";
  writeFile(selfExtraction() + "/.plumtessel-prepared-update.json", record);
  schema_ = 2;
  writePlan(2, parent_pid);
  writeHelper();
}

void UpdateFixture::retain(std::uint32_t parent_pid) {
  const std::string tar = packNew();
  // The tar is stored uncompressed, and nothing is extracted on this path.
  writeFile(retainedTar(), readFile(tar));
  schema_ = 1;
  writePlan(1, parent_pid);
  writeHelper();
}

std::string UpdateFixture::planJson(int schema, std::uint32_t parent_pid) const {
  std::string j = "{\"transaction_id\":\"" + transactionId() + "\",\"identifier\":" + jsonQuoted(new_.identifier) +
                  ",\"channel\":" + jsonQuoted(new_.channel) +
                  ",\"platform\":\"macos\",\"arch\":\"x64\",\"version\":" + jsonQuoted(new_.version) +
                  ",\"hash\":" + jsonQuoted(new_.hash) + ",\"channel_root\":" + jsonQuoted(root_) +
                  ",\"app_bundle_path\":" + jsonQuoted(app_) + ",\"result_path\":" + jsonQuoted(resultPath()) +
                  ",\"schema_version\":" + std::to_string(schema) + ",\"parent_pid\":" + std::to_string(parent_pid);
  // Any schema other than 1 takes the second branch, which reads newRecipe() for its digest;
  // readFile() throws if prepare() has not written it yet.
  if (schema == 1) {
    j += ",\"retained_tar_path\":" + jsonQuoted(retainedTar());
  } else {
    j += ",\"staging_path\":" + jsonQuoted(prepared()) + ",\"recipe_path\":" + jsonQuoted(newRecipe()) +
         ",\"recipe_sha256\":\"" + sha256Hex(readFile(newRecipe())) + "\"";
  }
  return j + "}";
}

void UpdateFixture::writePlan(int schema, std::uint32_t parent_pid) const {
  writeFile(planPath(), planJson(schema, parent_pid));
}

// The helper is a byte copy of the extractor, with 0755 so that it can be executed.
void UpdateFixture::writeHelper() const { writeFile(helper(), readFile(extractorPath()), 0755); }

bool UpdateFixture::isBuild(const std::string& path, const std::string& recipe) {
  // Checked first because readFile() throws for a missing file. A missing or unreadable recipe, a
  // directory that cannot be opened and a tree that differs are meant to look alike to the caller:
  // false says only that no whole build was confirmed.
  if (!exists(recipe)) return false;
  auto owned = archive_recipe::parse(std::pmr::get_default_resource(), readFile(recipe));
  if (!owned) return false;
  auto root = io().openDir(platform::Dir::cwd(), path, false);
  if (!root) return false;
  return archive_recipe::verifyTree(std::pmr::get_default_resource(), io(), owned->recipe(), *root).has_value();
}

}  // namespace plumtessel::test
