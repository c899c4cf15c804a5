#pragma once
// Update preparation as the application drives it: an application installed
// by the real installer into a sandboxed home, new builds packed by GNU tar and
// the zstd CLI, and prepare requests written as the application writes them.

#include <string>
#include <utility>
#include <vector>

#include "support/bundle_fixture.h"
#include "support/test_support.h"

namespace plumtessel::test {

inline constexpr const char* kTx = "0123456789abcdef0123456789abcdef";

// `s` as a JSON string.
std::string jsonQuote(const std::string& s);

// The identity of `desc` with a "baseUrl" and, when given, further members
// (raw JSON, e.g. `"managed":{...}`).
std::string identityWithBaseUrl(const AppBundleDescription& desc, const std::string& base_url,
                                const std::string& extra = "");

// A JSON object kept as its members (key, raw JSON value) in order, so a test
// can replace, drop or repeat one.
struct JsonObject {
  std::vector<std::pair<std::string, std::string>> members;
  JsonObject& set(const std::string& key, const std::string& raw);  // replaces, or appends
  JsonObject& remove(const std::string& key);
  JsonObject& add(const std::string& key, const std::string& raw);  // appends even when present
  std::string text() const;
};

// A build packed for download: the bundle tree it was made from, its tar
// (GNU tar) and the tar compressed by the zstd CLI.
struct PackedBuild {
  AppBundleDescription desc;
  std::string tree;  // <dir>/<appFileName>
  std::string tar;
  std::string zst;
};

// An application installed into a sandboxed home; its identity names
// `base_url` as its update address.
class UpdateSandbox {
 public:
  UpdateSandbox(AppBundleDescription installed, std::string base_url, const std::string& identity_extra = "");

  const Sandbox& box() const { return box_; }
  const AppBundleDescription& installed() const { return installed_; }
  const std::string& baseUrl() const { return base_url_; }
  std::string root() const { return box_.installRoot(installed_); }
  std::string app() const { return app_; }
  std::string appParent() const { return box_.work(); }
  std::string selfExtraction() const { return root() + "/self-extraction"; }
  std::string requestPath(const std::string& tx = kTx) const;
  std::string preparedPath(const std::string& hash) const { return app_ + ".prepared-" + hash; }

  // A build of the same application (`hash` and `version` given); a rich
  // one adds a symbolic link, a hard link, an empty file, unusual modes, a
  // read-only directory, long and non-ASCII names. `zstd_args` go to the zstd
  // CLI.
  PackedBuild build(const std::string& hash, const std::string& version, const std::string& zstd_args = "-q",
                    bool rich = true) const;

  // The request the application writes for `target`, served as
  // `artifact_file` from this sandbox's base URL.
  JsonObject request(const PackedBuild& target, const std::string& tx = kTx) const;
  // Writes the request to requestPath(tx) and returns that path.
  std::string writeRequest(const JsonObject& request, const std::string& tx = kTx) const;
  // `extractor --prepare-update <path> --quiet` with the sandbox's environment.
  ProcessResult prepare(const std::string& request_path, const std::vector<std::string>& env_overrides = {}) const;

 private:
  Sandbox box_;
  AppBundleDescription installed_;
  std::string base_url_;
  std::string app_;
};

// "<channel>-macos-x64-<hash>.tar.zst".
std::string artifactName(const AppBundleDescription& desc);

}  // namespace plumtessel::test
