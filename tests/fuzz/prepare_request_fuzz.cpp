// The prepare request: its strict reader, its field rules and the whole
// request phase, over the input as the request file of a real install in a
// scratch home:
//   <home>/Library/Application Support/com.example.demo/<root>
// for the roots "stable", "Demo", "Demo App" and "Other", beside two
// installed bundles in <home>/Applications: Demo.app, and Managed.app whose
// identity is that of a managed installation. Seeds cannot know the scratch
// path, so every "@HOME@" is replaced by it first. The request is written to
// <root>/.plumtessel-prepare-<id>.json of the root it names (else "stable"),
// for the one transaction id below. What must hold:
// - the request phase changes nothing on disk (ReadOnlyIo);
// - a request the reader and the field rules accept has every value rule,
//   re-checked here by plain scans;
// - up to the field rules the phase fails as the reader and the rules do;
// - an accepted request is the one the reader gives, its paths are the
//   expected ones below the home, it matches the bundle it names, and its
//   install root is one the bundle's identity vouches for.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/env.h"
#include "platform/globals.h"
#include "update/prepare/prepare_update.h"

namespace {

using namespace plumtessel;
using fuzz::makeDirs;
using fuzz::writeFile;
namespace pu = prepare_update;

constexpr std::string_view kTx = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kIdentifier = "com.example.demo";
constexpr std::string_view kBaseUrl = "https://updates.example.com/demo";
constexpr std::string_view kRoots[] = {"stable", "Demo", "Demo App", "Other"};
constexpr std::string_view kManagedPath = "/v1/plumtessel/apps/My%20App%2B1/updates";

struct Home {
  std::string home;
  std::string id_root;
  std::string demo_app;
  std::string managed_app;
  platform::EnvMap env;
};

const Home& home() {
  static const Home h = [] {
    Home out;
    out.home = fuzz::scratchRoot() + "/home";
    out.id_root = out.home + "/Library/Application Support/" + std::string(kIdentifier);
    for (std::string_view root : kRoots) makeDirs(out.id_root + "/" + std::string(root));
    out.demo_app = out.home + "/Applications/Demo.app";
    out.managed_app = out.home + "/Applications/Managed.app";
    const std::string common = R"("identifier":"com.example.demo","channel":"stable","version":"1.0",)"
                               R"("hash":"abc123","name":"Demo","displayName":"Demo App",)"
                               R"("baseUrl":"https://updates.example.com/demo/")";
    for (const auto& [app, extra] : {std::pair{out.demo_app, std::string()},
                                     std::pair{out.managed_app, std::string(R"(,"managed":{"appId":"My App+1"})")}}) {
      makeDirs(app + "/Contents/Resources");
      makeDirs(app + "/Contents/MacOS");
      writeFile(app + "/Contents/Resources/version.json", "{" + common + extra + "}");
      writeFile(app + "/Contents/MacOS/launcher", "#!/bin/sh\n");
    }
    out.env["HOME"] = out.home;
    return out;
  }();
  return h;
}

void replaceAll(std::string& text, std::string_view marker, std::string_view by) {
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + by.size()))
    text.replace(at, marker.size(), by);
}

// ---- The value rules, written out again ---------------------------------------

bool lowerHex(std::string_view s, std::size_t size) {
  if (s.size() != size) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool buildHash(std::string_view s) {
  if (s.empty() || s.size() > 13) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

// Strict UTF-8 by the code points' ranges.
bool utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0, min = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xe0) == 0xc0) {
      n = 1, cp = b & 0x1fu, min = 0x80;
    } else if ((b & 0xf0) == 0xe0) {
      n = 2, cp = b & 0x0fu, min = 0x800;
    } else if ((b & 0xf8) == 0xf0) {
      n = 3, cp = b & 0x07u, min = 0x10000;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3fu);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

bool noControlBytes(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
}

bool portableComponent(std::string_view s) {
  if (s.empty() || s.size() > 4096 || s == "." || s == ".." || !utf8(s) || !noControlBytes(s)) return false;
  if (s.find_first_of("/\\\"*:<>?|") != std::string_view::npos) return false;
  if (s.back() == ' ' || s.back() == '.') return false;
  const std::string_view stem = s.substr(0, s.find('.'));
  for (std::string_view word : {"CON", "PRN", "AUX", "NUL"})
    if (iequals(stem, word)) return false;
  if (stem.size() == 4 && (iequals(stem.substr(0, 3), "COM") || iequals(stem.substr(0, 3), "LPT")) && stem[3] >= '1' &&
      stem[3] <= '9')
    return false;
  return true;
}

// Absolute, no NUL, no empty, "." or ".." component, no trailing "/".
bool canonical(std::string_view p) {
  if (p == "/") return true;
  if (p.empty() || p.front() != '/' || p.back() == '/' || p.find('\0') != std::string_view::npos) return false;
  for (std::size_t start = 1;;) {
    const std::size_t slash = p.find('/', start);
    const std::string_view c = p.substr(start, slash == std::string_view::npos ? p.npos : slash - start);
    if (c.empty() || c == "." || c == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string_view withoutTrailingSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// What the URL rules promise of a base URL: no query before a fragment.
bool noQuery(std::string_view url) { return url.substr(0, url.find('#')).find('?') == std::string_view::npos; }

void checkFieldRules(const pu::PrepareRequest& q) {
  PT_FUZZ_CHECK(q.schema_version == 1);
  PT_FUZZ_CHECK(lowerHex(q.transaction_id, 32), q.transaction_id);
  PT_FUZZ_CHECK(portableComponent(q.identifier), q.identifier);
  PT_FUZZ_CHECK(!q.version.empty() && q.version.size() <= 256 && noControlBytes(q.version) && utf8(q.version));
  PT_FUZZ_CHECK(buildHash(q.hash) && buildHash(q.base_hash));
  PT_FUZZ_CHECK(q.platform == "macos" && q.arch == "x64");
  PT_FUZZ_CHECK(q.channel == "stable" || q.channel == "canary" || q.channel == "dev", q.channel);
  PT_FUZZ_CHECK(portableComponent(q.artifact_file) && q.artifact_file.ends_with(".tar.zst") &&
                    q.artifact_file.starts_with(q.channel + "-macos-x64-"),
                q.artifact_file);
  PT_FUZZ_CHECK(q.tar_sha256.has_value() == q.tar_size.has_value());
  if (q.tar_sha256) PT_FUZZ_CHECK(lowerHex(*q.tar_sha256, 64), *q.tar_sha256);
  if (q.tar_size)
    PT_FUZZ_CHECK(*q.tar_size >= 1024 && *q.tar_size <= (std::uint64_t{16} << 30) && *q.tar_size % 512 == 0);
}

bool sameRequest(const pu::PrepareRequest& a, const pu::PrepareRequest& b) {
  return a.schema_version == b.schema_version && a.transaction_id == b.transaction_id && a.identifier == b.identifier &&
         a.channel == b.channel && a.version == b.version && a.hash == b.hash && a.base_hash == b.base_hash &&
         a.platform == b.platform && a.arch == b.arch && a.base_url == b.base_url &&
         a.download_base_url == b.download_base_url && a.installation_id == b.installation_id &&
         a.artifact_file == b.artifact_file && a.tar_sha256 == b.tar_sha256 && a.tar_size == b.tar_size &&
         a.channel_root == b.channel_root && a.app_bundle_path == b.app_bundle_path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ReadOnlyIo io;
  const Home& h = home();
  main::g_io = &io;
  main::g_environ_map = &h.env;

  std::string text(fuzz::bytesOf(data, size));
  replaceAll(text, "@HOME@", h.home);

  // The reader and the rules alone.
  const auto parsed = pu::parseRequest(text);
  if (!parsed) PT_FUZZ_CHECK(fuzz::isRecordReadError(parsed.error()), fuzz::errorText(parsed.error()));
  Result<void> fields = parsed ? pu::checkRequestFields(*parsed) : Result<void>(std::unexpected(parsed.error()));
  if (fields) checkFieldRules(*parsed);

  // The request phase, from the request's own install root when it names one.
  std::string root = h.id_root + "/stable";
  if (parsed) {
    for (std::string_view r : kRoots)
      if (parsed->channel_root == h.id_root + "/" + std::string(r)) root = parsed->channel_root;
  }
  const std::string request_path = root + "/" + pu::requestFileName(kTx);
  writeFile(request_path, text);
  auto validated = pu::validateRequest(io, h.env, request_path);
  ::unlink(request_path.c_str());
  fuzz::outcome(validated);

  if (!fields) {
    PT_FUZZ_CHECK(!validated.has_value());
    if (text.size() > pu::kMaxRequestBytes) return 0;  // refused by its size, unread
    PT_FUZZ_CHECK(
        validated.error() == fields.error(),
        fuzz::errorText(validated.error()) + " where the reader or the rules say " + fuzz::errorText(fields.error()));
    return 0;
  }
  if (!validated) return 0;

  const pu::PrepareRequest& q = validated->request;
  PT_FUZZ_CHECK(sameRequest(q, *parsed));
  PT_FUZZ_CHECK(validated->request_dir.valid());

  // Where everything lies.
  PT_FUZZ_CHECK(q.identifier == kIdentifier && q.channel == "stable" && q.base_hash == "abc123");
  PT_FUZZ_CHECK(q.transaction_id == kTx);
  PT_FUZZ_CHECK(q.channel_root == root, q.channel_root);
  PT_FUZZ_CHECK(canonical(q.app_bundle_path) && canonical(q.channel_root));
  const bool managed_app = q.app_bundle_path == h.managed_app;
  PT_FUZZ_CHECK(managed_app || q.app_bundle_path == h.demo_app, q.app_bundle_path);

  // What the bundle's identity must vouch for.
  PT_FUZZ_CHECK(withoutTrailingSlashes(q.base_url) == kBaseUrl, q.base_url);
  PT_FUZZ_CHECK(noQuery(q.base_url));
  PT_FUZZ_CHECK(q.download_base_url.has_value() == managed_app);
  PT_FUZZ_CHECK(q.installation_id.has_value() == managed_app);
  if (managed_app) {
    PT_FUZZ_CHECK(lowerHex(*q.installation_id, 32), *q.installation_id);
    PT_FUZZ_CHECK(noQuery(*q.download_base_url));
    PT_FUZZ_CHECK(withoutTrailingSlashes(*q.download_base_url).ends_with(kManagedPath), *q.download_base_url);
  }
  const std::string_view root_name = std::string_view(q.channel_root).substr(h.id_root.size() + 1);
  PT_FUZZ_CHECK(root_name == "stable" || root_name == "Demo" || root_name == "Demo App", root_name);
  return 0;
}
