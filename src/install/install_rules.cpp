/*
 * Decides whether names, paths and bundles belong to a given installation. Checks on the text come
 * before any file access, so a malformed argument is refused without touching the disk. What
 * passes is then examined without following a final link. The two identity checks share one
 * bounded reader and one JSON parser but treat failure in opposite ways: one lets an unreadable
 * identity pass, the other returns an error. Nothing is cached, so each answer holds only for the
 * moment of the call, and the file checks need `g_io` to be set.
 */
#include "install/install_rules.h"

#include <array>
#include <vector>

#include "platform/globals.h"
#include "platform/io.h"
#include "platform/json.h"
#include "platform/path.h"

namespace plumtessel::main {

namespace {

constexpr std::size_t kMaxIdentityFileBytes = 1048576;

platform::Io& io() { return *g_io; }

bool hasControlByte(std::string_view s) noexcept {
  for (char c : s) {
    // Where `char` is signed, a UTF-8 byte such as 0xC3 would be -61 and count as below 0x20; as
    // unsigned it is 195 and passes.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

struct IdentityFields {
  std::string identifier;
  std::string channel;
  std::string version;
};

// The identity file's subset of keys that the caller asks for; every other
// key is skipped whatever its value.
Result<IdentityFields> parseIdentity(std::string_view text, bool with_version) {
  IdentityFields out;
  json::Reader r(text);
  std::vector<json::Field> fields{json::stringField("identifier", out.identifier),
                                  json::stringField("channel", out.channel)};
  // Without this field "version" is just another unknown key, so the lenient caller does not
  // depend on it and `out.version` stays empty.
  if (with_version) fields.push_back(json::stringField("version", out.version));
  PT_TRY(json::readRecord(r, std::span<const json::Field>(fields), json::UnknownKeys::Skip));
  PT_TRY(r.end());
  return out;
}

}  // namespace

bool isSafeMacosComponent(std::string_view s) noexcept {
  // "." and ".." are refused because they would name another level of the path; a name such as
  // "..." is ordinary and passes.
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}

bool isBuildChannel(std::string_view s) noexcept { return s == "stable" || s == "canary" || s == "dev"; }

bool isValidDisplayName(std::string_view s) noexcept { return !s.empty() && !hasControlByte(s); }

Result<void> requirePlainDirectory(std::string_view path) {
  platform::Stat st = PT_TRY(io().statAt(platform::Dir::cwd(), path, false));
  if (st.kind != platform::FileKind::Directory) return fail(Error::InvalidUninstallLocation);
  return {};
}

Result<MacosManagedPaths> macosManagedPathsFromInstallRoot(std::string_view install_root, std::string_view identifier,
                                                           std::string_view channel) {
  const auto bad = [] { return fail(Error::InvalidUninstallLocation); };
  if (install_root.empty() || install_root.front() != '/' || identifier.empty()) return bad();
  if (!isSafeMacosComponent(identifier)) return bad();
  if (channel.empty() || !isSafeMacosComponent(channel)) return bad();

  MacosManagedPaths out;
  // The steps below take views into `out.root`, so it must not change until `home` has been copied
  // out of it.
  out.root = platform::resolveLexically(install_root);
  const std::string_view root_name = platform::baseName(out.root);
  if (!isSafeMacosComponent(root_name)) return bad();

  // The path is climbed from its end. For "/Users/a/Library/Application Support/com.x/dev" the
  // base names met are "dev", "com.x", "Application Support" and "Library", which leaves
  // "/Users/a" as the home.
  auto identifier_root = platform::parentPath(out.root);
  if (!identifier_root || platform::baseName(*identifier_root) != identifier) return bad();
  auto support = platform::parentPath(*identifier_root);
  if (!support || platform::baseName(*support) != "Application Support") return bad();
  auto library = platform::parentPath(*support);
  if (!library || platform::baseName(*library) != "Library") return bad();
  auto home = platform::parentPath(*library);
  // A home of "/" is refused, so a root below the system-wide "/Library" never qualifies.
  if (!home || home->empty() || home->front() != '/' || *home == "/") return bad();

  // The home itself is not in this list, so it may be a symbolic link.
  for (std::string_view level : {*library, *support, *identifier_root, std::string_view(out.root)}) {
    PT_TRY(requirePlainDirectory(level));
  }

  out.home = std::string(*home);
  // The cache and log paths are only composed, not looked up; either directory may be absent.
  out.caches = platform::joinPath(
      platform::joinPath(platform::joinPath(platform::joinPath(out.home, "Library"), "Caches"), identifier), root_name);
  out.logs = platform::joinPath(
      platform::joinPath(platform::joinPath(platform::joinPath(out.home, "Library"), "Logs"), identifier), root_name);
  return out;
}

Result<void> validateRecordedMacosAppPath(std::string_view app_path, std::string_view install_root) {
  const auto bad = [] { return fail(Error::InvalidUninstallManifest); };
  // A NUL would make the C string name a shorter path: a user's own folder
  // instead of "<folder>\0.app".
  if (app_path.find('\0') != std::string_view::npos) return bad();
  if (app_path.empty() || app_path.front() != '/') return bad();
  const std::string_view base = platform::baseName(app_path);
  // The suffix alone takes four bytes, so "A.app" is the shortest name accepted and ".app" is
  // refused.
  if (base.size() < 5 || !base.ends_with(".app")) return bad();
  if (!platform::isLexicallyResolved(app_path)) return bad();
  if (app_path == install_root) return bad();
  // The slash test separates a parent from a mere common prefix: "/x/A.app" is refused for the
  // root "/x/A.app/r" but not for "/x/A.apple/r". The size comparison comes first and keeps the
  // index in range.
  if (install_root.size() > app_path.size() && install_root.starts_with(app_path) &&
      install_root[app_path.size()] == '/') {
    return bad();
  }
  return {};
}

Result<std::string> readBoundedFile(std::string_view path, std::size_t max_bytes) {
  // Opening a FIFO for reading would otherwise wait for a writer, before the kind check below
  // could refuse it.
  const platform::OpenOptions options{.access = platform::Access::Read, .follow = false, .nonblock = true};
  platform::File file = PT_TRY(io().openFile(platform::Dir::cwd(), path, options));
  // The open handle is examined rather than the path, so the file checked is the very one that is
  // read.
  platform::Stat st = PT_TRY(io().stat(file));
  if (st.kind != platform::FileKind::Regular) return fail(Error::NotRegularFile);

  std::string out;
  // The reported size is only a hint for the reservation. Taking the smaller value also matters
  // for a caller that passes SIZE_MAX, where adding 1 to the limit itself would wrap to 0.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(st.size, max_bytes)) + 1);
  std::array<char, 65536> buf;
  for (;;) {
    std::size_t n = PT_TRY(io().read(file, buf));
    if (n == 0) break;
    // The limit counts bytes actually read, so a file that grows meanwhile is still bounded. With
    // a limit of 1048576, exactly that many bytes pass and one more fails.
    if (out.size() + n > max_bytes) return fail(Error::StreamTooLong);
    out.append(buf.data(), n);
  }
  return out;
}

Result<void> validateExistingMacosAppIdentityIfReadable(std::string_view app_path, std::string_view identifier,
                                                        std::string_view channel) {
  auto st = io().statAt(platform::Dir::cwd(), app_path, false);
  if (!st) {
    // `NotDir` means that a parent in the path is not a directory, so no bundle can exist there
    // either.
    if (st.error() == Error::FileNotFound || st.error() == Error::NotDir) return {};
    return fail(st.error());
  }
  if (st->kind != platform::FileKind::Directory) return fail(Error::InvalidUninstallManifest);

  const std::string identity_path = platform::joinPath(app_path, "Contents/Resources/version.json");
  auto text = readBoundedFile(identity_path, kMaxIdentityFileBytes);
  // Any read failure counts as nothing to check, including a file over the limit or a link in its
  // place; only an identity that was read and differs is refused.
  if (!text) return {};
  auto fields = parseIdentity(*text, false);
  if (!fields) return {};
  if (fields->identifier != identifier || fields->channel != channel) {
    return fail(Error::InvalidUninstallManifest);
  }
  return {};
}

Result<std::string> readAndValidateInstalledMacosIdentity(std::string_view app_path, std::string_view identifier,
                                                          std::string_view channel) {
  const auto bad = [] { return fail(Error::InvalidInstalledIdentity); };
  if (app_path.empty() || app_path.front() != '/') return bad();
  const std::string_view base = platform::baseName(app_path);
  if (base.size() < 4 || !base.ends_with(".app")) return bad();
  if (!platform::isLexicallyResolved(app_path)) return bad();

  // Here a missing bundle is an error, unlike in the lenient check, and a bundle path that is
  // itself a link is refused.
  platform::Stat st = PT_TRY(io().statAt(platform::Dir::cwd(), app_path, false));
  if (st.kind != platform::FileKind::Directory) return bad();

  const std::string identity_path = platform::joinPath(app_path, "Contents/Resources/version.json");
  std::string text = PT_TRY(readBoundedFile(identity_path, kMaxIdentityFileBytes));
  IdentityFields fields = PT_TRY(parseIdentity(text, true));
  // A version can be present and still empty; callers rely on getting a usable one.
  if (fields.version.empty()) return bad();
  if (fields.identifier != identifier) return bad();
  if (fields.channel != channel) return bad();
  return std::move(fields.version);
}

bool macosRootMatchesInstallIdentity(std::string_view install_root, std::string_view channel, std::string_view name,
                                     std::optional<std::string_view> install_root_name) {
  const std::string_view root_name = platform::baseName(install_root);
  if (root_name == channel) return true;
  // A present but empty `install_root_name` still replaces `name`, then fails the component check.
  // With channel "stable" and name "My App", a root ending in "My App" matches only if
  // `install_root_name` is absent or also "My App".
  const std::string_view candidate = install_root_name ? *install_root_name : name;
  if (!isSafeMacosComponent(candidate)) return false;
  return root_name == candidate;
}

}  // namespace plumtessel::main
