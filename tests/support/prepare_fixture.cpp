/*
 * Makes the inputs of an update preparation and runs the extractor on them. The constructor of the
 * sandbox installs an application whose identity carries the base URL; build() then packs another
 * version of it, and request() describes that build relative to the installed one. writeRequest()
 * stores the JSON under the install root, and prepare() passes its path to the extractor. JSON is
 * put together as text, and JsonObject takes values raw, so callers quote their strings first.
 */
#include "support/prepare_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>

namespace plumtessel::test {

std::string jsonQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string identityWithBaseUrl(const AppBundleDescription& desc, const std::string& base_url,
                                const std::string& extra) {
  std::string text = identityJson(desc);
  // Relies on the identity ending in "}" with no newline after it and having at least one member:
  // {"a":1} becomes {"a":1,"baseUrl":"..."}.
  text.pop_back();  // "}"
  text += ",\"baseUrl\":" + jsonQuote(base_url);
  if (!extra.empty()) text += "," + extra;
  return text + "}";
}

// Replaces the first match in place, keeping its position. Further members with the same key, made
// by add(), stay as they are.
JsonObject& JsonObject::set(const std::string& key, const std::string& raw) {
  for (auto& [k, v] : members) {
    if (k == key) {
      v = raw;
      return *this;
    }
  }
  return add(key, raw);
}

JsonObject& JsonObject::remove(const std::string& key) {
  // Drops every member with this key, repeated ones included.
  std::erase_if(members, [&](const auto& m) { return m.first == key; });
  return *this;
}

JsonObject& JsonObject::add(const std::string& key, const std::string& raw) {
  members.emplace_back(key, raw);
  return *this;
}

std::string JsonObject::text() const {
  std::string out = "{";
  for (const auto& [k, v] : members) {
    if (out.size() > 1) out += ",";
    out += jsonQuote(k) + ":" + v;
  }
  return out + "}";
}

std::string artifactName(const AppBundleDescription& desc) {
  return desc.channel + "-macos-x64-" + desc.hash + ".tar.zst";
}

UpdateSandbox::UpdateSandbox(AppBundleDescription installed, std::string base_url, const std::string& identity_extra)
    : installed_(std::move(installed)), base_url_(std::move(base_url)) {
  // The parameters have been moved from, so the body reads the members instead. The identity file
  // must join the list before installer() is called with the description.
  installed_.files.emplace_back("Contents/Resources/version.json",
                                identityWithBaseUrl(installed_, base_url_, identity_extra));
  InstallerBundle bundle = box_.installer(installed_);
  ProcessResult r = box_.runInstaller(bundle);
  if (r.exit_code != 0) throw std::runtime_error("the installation failed: " + r.err);
  app_ = bundle.path;
}

std::string UpdateSandbox::requestPath(const std::string& tx) const {
  return root() + "/.plumtessel-prepare-" + tx + ".json";
}

PackedBuild UpdateSandbox::build(const std::string& hash, const std::string& version, const std::string& zstd_args,
                                 bool rich) const {
  PackedBuild b;
  // Identifier and channel carry over from the installed application. Hash and version have to be
  // set before the file list, because the identity file is generated from them.
  b.desc = installed_;
  b.desc.hash = hash;
  b.desc.version = version;
  b.desc.with_uninstall = false;
  // Replaces the whole list, so neither the installed files nor the constructor's `identity_extra`
  // reach the new build. The payload is the same 300000 bytes in each build, with only the version
  // at its end differing.
  b.desc.files = {
      {"Contents/Resources/version.json", identityWithBaseUrl(b.desc, base_url_)},
      {"Contents/Resources/data.bin", std::string(300000, 'd') + version},
  };
  if (rich) {
    b.desc.files.insert(
        b.desc.files.end(),
        {
            {"Contents/Resources/uninstall", "#!/bin/sh\necho manager " + version + "\n"},
            {"Contents/Resources/empty", ""},
            {"Contents/Resources/caf\xc3\xa9.txt", "unicode name " + version},
            {"Contents/Frameworks/" + std::string(120, 'n') + "/" + std::string(90, 'm') + ".dat", "long name"},
        });
  }
  // Paths depend on the hash alone, so a second build with the same hash reuses the files of the
  // first.
  const std::string dir = box_.work() + "/build-" + hash;
  makeDirs(dir);
  b.tree = dir + "/" + appFileName(b.desc);
  writeAppBundle(b.tree, b.desc);
  if (rich) {
    // Locked/inner becomes 0555 only after f is written, since a directory without write
    // permission takes no new entries from an ordinary user.
    sh("cd " + shellQuote(b.tree) +
       "/Contents && ln -s Resources/data.bin data-link && ln Resources/data.bin hard.bin"
       " && mkdir -p Locked/inner && echo x > Locked/inner/f && chmod 0600 Resources/empty"
       " && chmod 0555 Locked/inner && chmod 0750 Locked");
  }
  b.tar = dir + ".tar";
  makeTar(TarTool::Gnu, dir, appFileName(b.desc), b.tar);
  b.zst = dir + ".tar.zst";
  zstdFile(b.tar, b.zst, zstd_args);
  return b;
}

JsonObject UpdateSandbox::request(const PackedBuild& target, const std::string& tx) const {
  JsonObject q;
  // Version, hash and artifact name come from the target, the rest from the installed application,
  // whose hash is the base. The schema version is a bare number, so it is not quoted.
  q.set("schema_version", "1")
      .set("transaction_id", jsonQuote(tx))
      .set("identifier", jsonQuote(installed_.identifier))
      .set("channel", jsonQuote(installed_.channel))
      .set("version", jsonQuote(target.desc.version))
      .set("hash", jsonQuote(target.desc.hash))
      .set("base_hash", jsonQuote(installed_.hash))
      .set("platform", "\"macos\"")
      .set("arch", "\"x64\"")
      .set("base_url", jsonQuote(base_url_))
      .set("artifact_file", jsonQuote(artifactName(target.desc)))
      .set("channel_root", jsonQuote(root()))
      .set("app_bundle_path", jsonQuote(app_));
  return q;
}

std::string UpdateSandbox::writeRequest(const JsonObject& request, const std::string& tx) const {
  // The name follows `tx`, not the transaction_id inside the request, so the two agree only when
  // the same value went to request().
  const std::string path = requestPath(tx);
  writeFile(path, request.text());
  return path;
}

ProcessResult UpdateSandbox::prepare(const std::string& request_path,
                                     const std::vector<std::string>& env_overrides) const {
  RunOptions options;
  options.env = box_.env(env_overrides);
  // A run that exceeds this gets SIGKILL from run() and comes back with exit_code -1.
  options.timeout_seconds = 60;
  return run({extractorPath(), "--prepare-update", request_path, "--quiet"}, options);
}

}  // namespace plumtessel::test
