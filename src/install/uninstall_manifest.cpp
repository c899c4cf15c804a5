#include "install/uninstall_manifest.h"

#include <array>

#include "install/install_root.h"
#include "install/install_rules.h"
#include "platform/digest.h"
#include "platform/globals.h"
#include "platform/hex.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/path.h"

namespace plumtessel::main {

namespace {

// A resolved path of exactly this length is already refused; the longest accepted one has 1023
// bytes.
constexpr std::size_t kMaxRealPathBytes = 1024;
constexpr std::size_t kCopyBufferBytes = 65536;

platform::Io& io() { return *g_io; }

// Every byte is looked at, so the time taken says nothing about where two
// tokens first differ.
bool equalAllBytes(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Differences accumulate and cannot cancel out: 'a' ^ 'b' is 3, and later equal bytes only OR
    // in zero. Only a length mismatch returns early.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

Result<std::string> boundedRealPath(std::string_view path) {
  std::string real = PT_TRY(io().realPath(path));
  if (real.size() >= kMaxRealPathBytes) return fail(Error::NameTooLong);
  return real;
}

// `bytes` must not exceed the 32 bytes of the local buffer. The result has two digits per byte, so
// 8 bytes give 16 digits and 16 bytes give 32.
Result<std::string> randomHex(std::size_t bytes) {
  std::array<char, 32> raw{};
  std::span<char> out(raw.data(), bytes);
  PT_TRY(io().randomBytes(out));
  return platform::hexLower(std::string_view(out.data(), out.size()));
}

// Copies `source` to `name` in `dir` through a temporary file beside it, so
// that `name` is either the old file or the complete new one.
Result<void> atomicCopyFile(const platform::File& source, const platform::Dir& dir, std::string_view name,
                            std::uint32_t mode) {
  std::string temp;
  platform::File out;
  const platform::OpenOptions create{
      .access = platform::Access::Write, .create = true, .exclusive = true, .mode = mode};
  // Exclusive creation means an existing file is not reused. Only a name collision is retried,
  // with a fresh random suffix, and the eighth attempt (index 7) returns the error.
  for (int attempt = 0;; ++attempt) {
    temp = "." + std::string(name) + "-" + PT_TRY(randomHex(8));
    auto opened = io().openFile(dir, temp, create);
    if (opened) {
      out = std::move(*opened);
      break;
    }
    if (opened.error() != Error::PathAlreadyExists || attempt == 7) return fail(opened.error());
  }

  // Wrapped in a lambda so that an early return from any step still reaches the cleanup below.
  auto copy = [&]() -> Result<void> {
    std::vector<char> buf(kCopyBufferBytes);
    for (;;) {
      std::size_t n = PT_TRY(io().read(source, buf));
      if (n == 0) break;
      PT_TRY(io().writeAll(out, std::string_view(buf.data(), n)));
    }
    // The data is flushed before the rename, so `name` is not switched to a file whose contents
    // have yet to reach the disk.
    PT_TRY(io().fsync(out));
    out.reset();
    return io().rename(dir, temp, dir, name);
  };
  auto result = copy();
  // Removes the temporary file after a failed read, write, flush or rename. A failure to unlink is
  // ignored so that the caller sees the original error.
  if (!result) {
    out.reset();
    (void)io().unlinkAt(dir, temp);
  }
  return result;
}

Result<MacosUninstallManifest> parseManifest(std::string_view text) {
  MacosUninstallManifest m;
  m.data_path_versions.clear();
  json::Reader r(text);
  PT_TRY(json::readRecord(r,
                          {
                              {"schema_version", true,
                               [&](json::Reader& rd) -> Result<void> {
                                 m.schema_version = PT_TRY(rd.readUnsigned<std::uint32_t>());
                                 return {};
                               }},
                              json::stringField("install_nonce", m.install_nonce),
                              json::stringField("identifier", m.identifier),
                              json::stringField("name", m.name),
                              json::stringField("channel", m.channel),
                              json::stringField("version", m.version),
                              json::stringField("app_bundle_path", m.app_bundle_path),
                              json::stringField("app_path_token", m.app_path_token),
                              {"data_path_versions", true,
                               [&](json::Reader& rd) -> Result<void> {
                                 PT_TRY(rd.beginArray());
                                 while (PT_TRY(rd.nextElement())) {
                                   m.data_path_versions.push_back(PT_TRY(rd.readUnsigned<std::uint32_t>()));
                                 }
                                 return {};
                               }},
                              json::optionalStringField("install_root_name", m.install_root_name),
                          },
                          json::UnknownKeys::Skip));
  PT_TRY(r.end());
  return m;
}

}  // namespace

std::string renderMacosUninstallManifest(const MacosUninstallManifest& m) {
  json::Writer w(json::Style::Indent2);
  w.beginObject();
  w.key("schema_version");
  w.unsignedValue(m.schema_version);
  w.key("install_nonce");
  w.string(m.install_nonce);
  w.key("identifier");
  w.string(m.identifier);
  w.key("name");
  w.string(m.name);
  w.key("channel");
  w.string(m.channel);
  w.key("version");
  w.string(m.version);
  w.key("app_bundle_path");
  w.string(m.app_bundle_path);
  w.key("app_path_token");
  w.string(m.app_path_token);
  w.key("data_path_versions");
  w.beginArray();
  for (std::uint32_t v : m.data_path_versions) w.unsignedValue(v);
  w.endArray();
  w.key("install_root_name");
  // The key is written even without a value, as null, so the set of keys in the file does not
  // vary.
  if (m.install_root_name) {
    w.string(*m.install_root_name);
  } else {
    w.null();
  }
  w.endObject();
  return w.take();
}

Result<void> writeMacosUninstallManifest(const platform::Dir& install_root, const MacosUninstallManifest& m) {
  const std::string text = renderMacosUninstallManifest(m);
  return io().atomicWriteFile(install_root, kUninstallManifestName, text, 0666);
}

std::string macosAppPathToken(std::string_view nonce, std::string_view identifier, std::string_view channel,
                              std::string_view app_path) {
  platform::Sha256 h;
  // The explicit length is needed: built from the literal alone, the view would stop at the NUL
  // and be empty.
  const std::string_view zero("\0", 1);
  for (std::string_view part : {nonce, identifier, channel, app_path}) {
    h.update(part);
    // The separator keeps part boundaries in the hash. Without it, "ab" followed by "c" would give
    // the same token as "a" followed by "bc".
    h.update(zero);
  }
  const platform::Sha256Digest d = h.finish();
  return platform::hexLower(d);
}

Result<MacosUninstallManifest> loadAndValidateMacosManifest(std::string_view manifest_path,
                                                            std::string_view install_root) {
  const auto bad = [] { return fail(Error::InvalidUninstallManifest); };
  const std::string text = PT_TRY(readBoundedFile(manifest_path, kMaxUninstallManifestBytes));
  MacosUninstallManifest m = PT_TRY(parseManifest(text));

  if (m.schema_version != 1 || m.install_nonce.size() != 32) return bad();
  // Either case is read, though the manager writes lowercase.
  for (char c : m.install_nonce) {
    if (!platform::isHexDigit(c)) return bad();
  }
  if (!isSafeMacosComponent(m.identifier)) return bad();
  if (!isBuildChannel(m.channel)) return bad();
  if (!isValidDisplayName(m.name)) return bad();
  std::optional<std::string_view> root_name;
  if (m.install_root_name) root_name = *m.install_root_name;
  if (!macosRootMatchesInstallIdentity(install_root, m.channel, m.name, root_name)) return bad();
  if (m.version.empty()) return bad();
  if (m.data_path_versions.size() != 1 || m.data_path_versions[0] != 1) return bad();

  const MacosManagedPaths paths = PT_TRY(macosManagedPathsFromInstallRoot(install_root, m.identifier, m.channel));
  PT_TRY(validateRecordedMacosAppPath(m.app_bundle_path, paths.root));

  const std::string expected = macosAppPathToken(m.install_nonce, m.identifier, m.channel, m.app_bundle_path);
  if (m.app_path_token.size() != 64 || !equalAllBytes(m.app_path_token, expected)) return bad();

  PT_TRY(validateExistingMacosAppIdentityIfReadable(m.app_bundle_path, m.identifier, m.channel));
  return m;
}

Result<void> installMacosUninstallManagerAtRoot(std::string_view install_root, std::string_view source_bundle_path,
                                                std::string_view recorded_app_path,
                                                const MacosInstallIdentity& identity, InstallRootLock lock) {
  if (!isSafeMacosComponent(identity.identifier) || !isBuildChannel(identity.channel) ||
      !isValidDisplayName(identity.name)) {
    return fail(Error::InvalidInstallIdentity);
  }
  if (!macosRootMatchesInstallIdentity(install_root, identity.channel, identity.name, identity.install_root_name)) {
    return fail(Error::InvalidInstallLocation);
  }

  const platform::Dir root_dir = PT_TRY(io().openDir(platform::Dir::cwd(), install_root, false));
  if (lock == InstallRootLock::Take) PT_TRY(lockInstallRoot(root_dir));
  const MacosManagedPaths paths =
      PT_TRY(macosManagedPathsFromInstallRoot(install_root, identity.identifier, identity.channel));

  const std::string real_source = PT_TRY(boundedRealPath(source_bundle_path));
  const std::string real_recorded = PT_TRY(boundedRealPath(recorded_app_path));
  PT_TRY(validateRecordedMacosAppPath(real_recorded, paths.root));
  const std::string version =
      PT_TRY(readAndValidateInstalledMacosIdentity(real_source, identity.identifier, identity.channel));

  const platform::OpenOptions read_options{.access = platform::Access::Read, .nonblock = true};
  const platform::File manager = PT_TRY(io().openFile(
      platform::Dir::cwd(), platform::joinPath(real_source, "Contents/Resources/uninstall"), read_options));
  const platform::Stat st = PT_TRY(io().stat(manager));
  if (st.kind != platform::FileKind::Regular) return fail(Error::InvalidUninstallManager);

  PT_TRY(atomicCopyFile(manager, root_dir, kUninstallManagerName, 0755));

  MacosUninstallManifest m;
  m.install_nonce = PT_TRY(randomHex(16));
  m.identifier = std::string(identity.identifier);
  m.name = std::string(identity.name);
  m.channel = std::string(identity.channel);
  m.version = version;
  m.app_bundle_path = real_recorded;
  m.app_path_token = macosAppPathToken(m.install_nonce, m.identifier, m.channel, m.app_bundle_path);
  m.data_path_versions = {1};
  m.install_root_name = std::string(platform::baseName(install_root));
  PT_TRY(writeMacosUninstallManifest(root_dir, m));

  platform::log::line("Installed macOS uninstaller: " + platform::joinPath(install_root, kUninstallManagerName));
  return {};
}

}  // namespace plumtessel::main
