#pragma once
// An installed application and an update of it, ready to be applied: the
// old build installed by the real installer into a sandboxed home, the new
// build either prepared (the bundle <app>.prepared-<hash>, its recipe and
// the prepared-update record, as update preparation leaves them) or
// retained as <hash>.tar, the helper copy and the plan. The old launcher
// logs "launched 1.0", the new one "launched 2.0".

#include <cstdint>
#include <string>
#include <vector>

#include "support/bundle_fixture.h"

namespace plumtessel::test {

class UpdateFixture {
 public:
  // Installs the old build; fails the current test when that does not work.
  // Without `real_manager` the bundles carry a small script as their
  // uninstall manager (one write to copy), telling the builds apart.
  explicit UpdateFixture(bool real_manager = true);

  Sandbox& box() { return box_; }
  const Sandbox& box() const { return box_; }
  const AppBundleDescription& oldApp() const { return old_; }
  const AppBundleDescription& newApp() const { return new_; }
  AppBundleDescription& newApp() { return new_; }

  const std::string& app() const { return app_; }
  const std::string& root() const { return root_; }
  std::string selfExtraction() const { return root_ + "/self-extraction"; }
  std::string transactionId() const { return "0123456789abcdef0123456789abcdef"; }
  std::string helper() const { return root_ + "/plumtessel-update-" + transactionId(); }
  std::string planPath() const { return root_ + "/.plumtessel-update-" + transactionId() + ".json"; }
  std::string resultPath() const { return root_ + "/.plumtessel-update-" + transactionId() + ".result.json"; }
  std::string backup() const { return app_ + ".previous"; }
  std::string prepared() const { return app_ + ".prepared-" + new_.hash; }
  std::string oldRecipe() const { return selfExtraction() + "/" + old_.hash + ".recipe.json"; }
  std::string newRecipe() const { return selfExtraction() + "/" + new_.hash + ".recipe.json"; }
  std::string retainedTar() const { return selfExtraction() + "/" + new_.hash + ".tar"; }

  // The new build as update preparation leaves it (schema 2), or as a
  // retained tar (schema 1). Either writes the plan for `parent_pid` and
  // the helper copy of the extractor.
  void prepare(std::uint32_t parent_pid);
  void retain(std::uint32_t parent_pid);

  // The plan's JSON for the current build, schema and parent.
  std::string planJson(int schema, std::uint32_t parent_pid) const;
  void writePlan(int schema, std::uint32_t parent_pid) const;

  // Whether the bundle at `path` is exactly the build that `recipe` (a
  // recipe file) describes.
  static bool isBuild(const std::string& path, const std::string& recipe);
  // The old build at the application's path, or the new one, whole.
  bool oldAtApp() const { return isBuild(app_, old_recipe_copy_); }
  bool newAtApp() const { return isBuild(app_, new_recipe_copy_); }
  bool oldAt(const std::string& path) const { return isBuild(path, old_recipe_copy_); }

  // The environment of an apply run.
  std::vector<std::string> env(const std::vector<std::string>& overrides = {}) const { return box_.env(overrides); }

 private:
  // The new bundle packed as a tar in the work directory.
  std::string packNew();
  void writeHelper() const;

  Sandbox box_;
  AppBundleDescription old_;
  AppBundleDescription new_;
  std::string app_;
  std::string root_;
  // Copies of both recipes outside the install root, which a run cleans up.
  std::string old_recipe_copy_;
  std::string new_recipe_copy_;
  int schema_ = 2;
};

std::string jsonQuoted(const std::string& s);

}  // namespace plumtessel::test
