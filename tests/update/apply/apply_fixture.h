#pragma once
// A sandboxed home as an apply run finds it: an installed application with
// its install root, uninstall manager and manifest, a prepared update beside
// it (prepared bundle, recipe and prepared-update record as update
// preparation publishes them) and an apply plan that names all of it. The
// plan is kept as its fields, so a test can change one and write it again.

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "install/uninstall_manifest.h"
#include "platform/digest.h"
#include "platform/io.h"
#include "support/bundle_fixture.h"
#include "support/test_support.h"

namespace plumtessel::test {

inline std::string applyRealPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  std::string out = r ? r : "";
  ::free(r);
  return out;
}

// A JSON string of plain bytes (paths and names of the fixture need no
// more than quotes and backslashes escaped).
inline std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

struct ApplyWorld {
  static constexpr const char* kTid = "0123456789abcdef0123456789abcdef";
  static constexpr const char* kId = "com.example.demo";

  TempDir tmp;
  std::string home = applyRealPath(tmp.path()) + "/home";
  std::string apps = home + "/Applications";
  std::string app = apps + "/Demo.app";
  std::string id_root = home + "/Library/Application Support/" + kId;
  std::string root = id_root + "/stable";
  std::string self_extraction = root + "/self-extraction";
  std::string prepared = app + ".prepared-def456";
  std::string recipe = self_extraction + "/def456.recipe.json";
  std::string record = self_extraction + "/.plumtessel-prepared-update.json";
  std::string plan_path = root + "/.plumtessel-update-" + kTid + ".json";
  std::string result_path = root + "/.plumtessel-update-" + kTid + ".result.json";
  std::string recipe_bytes = R"({"root":"Demo.app"})";
  // Raw JSON values, in the order the application writes them.
  std::vector<std::pair<std::string, std::string>> plan;

  AppBundleDescription installedSpec() const {
    AppBundleDescription s;
    s.with_uninstall = false;
    s.files = {{"Contents/Resources/uninstall", "manager"}};
    return s;
  }
  AppBundleDescription nextSpec() const {
    AppBundleDescription s = installedSpec();
    s.version = "2.0";
    s.hash = "def456";
    return s;
  }

  // The bundle, the install root with the installed build's recipe, the
  // prepared update and the plan. The manifest is written by the uninstall
  // integration itself when `with_manifest` (needs main::g_io).
  void build(bool with_manifest = true) {
    writeAppBundle(app, installedSpec());
    makeDirs(self_extraction);
    writeFile(self_extraction + "/abc123.recipe.json", recipe_bytes);
    writeAppBundle(prepared + "/Demo.app", nextSpec());
    writeFile(recipe, recipe_bytes);
    writeFile(record, recordJson());
    if (with_manifest) {
      main::MacosInstallIdentity identity{kId, "Demo", "stable", std::nullopt};
      auto installed = main::installMacosUninstallManagerAtRoot(root, app, app, identity);
      if (!installed) throw std::runtime_error(std::string(errorName(installed.error())));
    }
    plan = defaultPlan();
    writePlan();
  }

  std::vector<std::pair<std::string, std::string>> defaultPlan() const {
    return {
        {"transaction_id", jsonText(kTid)},
        {"identifier", jsonText(kId)},
        {"channel", "\"stable\""},
        {"platform", "\"macos\""},
        {"arch", "\"x64\""},
        {"version", "\"2.0\""},
        {"hash", "\"def456\""},
        {"channel_root", jsonText(root)},
        {"app_bundle_path", jsonText(app)},
        {"retained_tar_path", "\"\""},
        {"staging_path", jsonText(prepared)},
        {"recipe_path", jsonText(recipe)},
        {"recipe_sha256", jsonText(platform::sha256Hex(recipe_bytes))},
        {"result_path", jsonText(result_path)},
        {"schema_version", "2"},
        {"parent_pid", "4242"},
    };
  }

  // The prepared-update record exactly as update preparation writes it.
  std::string recordJson(const std::string& version = "2.0") const {
    return "{\"schema_version\":2,\"identifier\":" + jsonText(kId) +
           ",\"channel\":\"stable\",\"platform\":\"macos\",\"arch\":\"x64\",\"version\":" + jsonText(version) +
           ",\"hash\":\"def456\",\"staging_path\":" + jsonText(prepared) + ",\"recipe_path\":" + jsonText(recipe) +
           ",\"recipe_sha256\":" + jsonText(platform::sha256Hex(recipe_bytes)) +
           ",\"artifact_file\":\"demo-macos-x64.tar.zst\"}";
  }

  // Sets a key to a raw JSON value (added when absent); nullopt removes it.
  void set(const std::string& key, std::optional<std::string> raw) {
    for (auto it = plan.begin(); it != plan.end(); ++it) {
      if (it->first != key) continue;
      if (raw) {
        it->second = *raw;
      } else {
        plan.erase(it);
      }
      return;
    }
    if (raw) plan.emplace_back(key, *raw);
  }

  std::string planJson() const {
    std::string out = "{";
    for (const auto& [k, v] : plan) out += (out.size() > 1 ? "," : "") + jsonText(k) + ":" + v;
    return out + "}";
  }
  void writePlan() const { writeFile(plan_path, planJson()); }

  std::vector<std::string> env() const { return {"HOME=" + home}; }
  platform::EnvMap envMap() const { return {{"HOME", home}}; }
};

}  // namespace plumtessel::test
