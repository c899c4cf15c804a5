// The uninstall manifest reader and its checks, over the input as the
// manifest of a real install root in a scratch home:
//   <home>/Library/Application Support/com.example.demo/stable
// with the application bundle <home>/Applications/Demo.app beside it.
// Seeds cannot know the scratch path nor a token over it, so two markers are
// filled in first: every "@HOME@" becomes the home's path, and an
// "@TOKEN@" the token over the document's own nonce, identifier, channel and
// application path (when those can be read). What must hold:
// - the reader changes nothing on disk (ReadOnlyIo);
// - an accepted manifest has what the checks promise: schema 1, a 32-digit
//   hexadecimal nonce, the token over its values, [1] as data path versions,
//   a safe identifier, a build channel;
// - its written form reads back, from the same place, as the same record.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "install/install_rules.h"
#include "install/uninstall_manifest.h"
#include "platform/globals.h"
#include "platform/json.h"

namespace {

using namespace plumtessel;
using fuzz::makeDirs;
using fuzz::writeFile;

struct Home {
  std::string home;
  std::string root;
  std::string manifest;
};

const Home& home() {
  static const Home h = [] {
    Home out;
    out.home = fuzz::scratchRoot() + "/home";
    out.root = out.home + "/Library/Application Support/com.example.demo/stable";
    out.manifest = out.root + "/" + std::string(main::kUninstallManifestName);
    makeDirs(out.root);
    makeDirs(out.home + "/Applications/Demo.app/Contents/Resources");
    writeFile(out.home + "/Applications/Demo.app/Contents/Resources/version.json",
              R"({"identifier":"com.example.demo","name":"Demo","displayName":"Demo","channel":"stable",)"
              R"("version":"1.0","hash":"abc123"})");
    return out;
  }();
  return h;
}

void replaceAll(std::string& text, std::string_view marker, std::string_view by) {
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + by.size()))
    text.replace(at, marker.size(), by);
}

// The token over the document's own values, when it is a readable object.
std::optional<std::string> tokenOf(std::string_view text) {
  std::string nonce, identifier, channel, app;
  auto str = [](std::string& into) {
    return [&into](json::Reader& r) -> Result<void> {
      into = PT_TRY(r.readString());
      return {};
    };
  };
  json::Reader r(text);
  auto read = json::readRecord(r,
                               {{"install_nonce", false, str(nonce)},
                                {"identifier", false, str(identifier)},
                                {"channel", false, str(channel)},
                                {"app_bundle_path", false, str(app)}},
                               json::UnknownKeys::Skip);
  if (!read) return std::nullopt;
  return main::macosAppPathToken(nonce, identifier, channel, app);
}

bool isHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool sameManifest(const main::MacosUninstallManifest& a, const main::MacosUninstallManifest& b) {
  return a.schema_version == b.schema_version && a.install_nonce == b.install_nonce && a.identifier == b.identifier &&
         a.name == b.name && a.channel == b.channel && a.version == b.version &&
         a.app_bundle_path == b.app_bundle_path && a.app_path_token == b.app_path_token &&
         a.data_path_versions == b.data_path_versions && a.install_root_name == b.install_root_name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ReadOnlyIo io;
  static const platform::EnvMap env;
  main::g_io = &io;
  main::g_environ_map = &env;
  const Home& h = home();

  std::string text(fuzz::bytesOf(data, size));
  replaceAll(text, "@HOME@", h.home);
  if (text.find("@TOKEN@") != std::string::npos) {
    std::string probe = text;
    replaceAll(probe, "@TOKEN@", "");
    if (auto token = tokenOf(probe)) replaceAll(text, "@TOKEN@", *token);
  }
  writeFile(h.manifest, text);

  auto loaded = main::loadAndValidateMacosManifest(h.manifest, h.root);
  fuzz::outcome(loaded);
  if (!loaded) return 0;
  const main::MacosUninstallManifest& m = *loaded;
  PT_FUZZ_CHECK(m.schema_version == 1);
  PT_FUZZ_CHECK(m.install_nonce.size() == 32 && isHex(m.install_nonce));
  PT_FUZZ_CHECK(m.app_path_token ==
                main::macosAppPathToken(m.install_nonce, m.identifier, m.channel, m.app_bundle_path));
  PT_FUZZ_CHECK(m.data_path_versions == std::vector<std::uint32_t>{1});
  PT_FUZZ_CHECK(main::isSafeMacosComponent(m.identifier) && main::isBuildChannel(m.channel));
  PT_FUZZ_CHECK(!m.version.empty() && main::isValidDisplayName(m.name));

  const std::string written = main::renderMacosUninstallManifest(m);
  writeFile(h.manifest, written);
  auto again = main::loadAndValidateMacosManifest(h.manifest, h.root);
  PT_FUZZ_CHECK(again.has_value(), again ? "" : fuzz::errorText(again.error()));
  PT_FUZZ_CHECK(sameManifest(m, *again));
  PT_FUZZ_CHECK(main::renderMacosUninstallManifest(*again) == written);
  return 0;
}
