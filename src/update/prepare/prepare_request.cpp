// The request phase of update preparation: the value rules, the strict
// request reader, the bundle identity and the proof that request, install root
// and installed bundle belong together. Nothing here creates, changes or
// deletes anything, and no lock is taken.

#include <array>
#include <memory>
#include <vector>

#include "install/install_rules.h"
#include "platform/ascii.h"
#include "platform/digest.h"
#include "platform/json.h"
#include "platform/path.h"
#include "platform/uri.h"
#include "platform/utf8.h"
#include "update/prepare/prepare_update.h"
#include "update/prepare/prepare_update_http.h"

namespace plumtessel::prepare_update {

namespace {

// Read size for `readFile` alone; the byte limit is checked after every read, so changing this
// affects the number of reads and not what is accepted.
constexpr std::size_t kReadChunk = 4'096;
constexpr std::size_t kMaxVersionBytes = 256;
constexpr std::size_t kMaxAppIdBytes = 240;
// Written without a trailing slash because it is compared with paths whose trailing slashes have
// been stripped, and "/apps/..." is appended to it.
constexpr std::string_view kManagedServicePath = "/v1/plumtessel";

bool isAsciiAlnum(char c) { return platform::isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The result is a view into the caller's text, which must outlive it. Several slashes go at once,
// and "/" alone becomes empty, so a bare root path equals a missing one.
std::string_view withoutTrailingSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// Device names that Windows reserves whatever the extension.
bool reservedStem(std::string_view stem) {
  for (std::string_view word : {"CON", "PRN", "AUX", "NUL"}) {
    if (platform::equalsIgnoreAsciiCase(stem, word)) return true;
  }
  // "COM1" to "COM9" and "LPT1" to "LPT9" match in either case; "COM0" and "COM10" pass.
  if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9') {
    return platform::equalsIgnoreAsciiCase(stem.substr(0, 3), "COM") ||
           platform::equalsIgnoreAsciiCase(stem.substr(0, 3), "LPT");
  }
  return false;
}

// The URL policy for a configured base URL, which may not carry a query.
Result<void> checkBaseUrl(std::string_view url) {
  const platform::uri::Uri u = PT_TRY(prepare_update_http::checkedUri(url));
  if (u.query) return fail(Error::InvalidUpdateUrl);
  return {};
}

// Percent-encoding of an app id: letters, digits and "-_.~" stay.
std::string encodedAppId(std::string_view app_id) {
  std::string out;
  platform::uri::percentEncode(app_id, out);
  return out;
}

// Accepts an id that can stand as one segment of the download path. Since "/" is not in the
// permitted set, an id cannot add a level to that path.
bool validAppId(std::string_view id) {
  if (id.empty() || id.size() > kMaxAppIdBytes) return false;
  if (!isAsciiAlnum(id.front())) return false;
  // Two dots in a row are refused anywhere, so "a.b" passes and "a..b" does not.
  if (id.find("..") != std::string_view::npos) return false;
  if (id.back() == ' ' || id.back() == '.') return false;
  for (char c : id) {
    if (!(isAsciiAlnum(c) || c == '+' || c == '_' || c == '.' || c == '-' || c == ' ')) return false;
  }
  return true;
}

// Whether the root name is one the installed identity vouches for.
bool rootNameAccepted(std::string_view root_name, const PrepareRequest& request, const BundleIdentity& identity) {
  // There are three ways to match: the channel itself, the bundle's `name`, or its display name,
  // which gets a channel suffix unless the channel is "stable". With display name "Foo", stable
  // expects "Foo" and a channel "beta" would expect "Foo-beta". The plain `name` never gets a
  // suffix.
  bool accepted = root_name == request.channel;
  if (identity.name && validComponent(*identity.name) && root_name == *identity.name) accepted = true;
  if (identity.display_name) {
    std::string candidate =
        request.channel == "stable" ? *identity.display_name : *identity.display_name + "-" + request.channel;
    if (validComponent(candidate) && root_name == candidate) accepted = true;
  }
  return accepted;
}

}  // namespace

// ---- Value rules ------------------------------------------------------------

Result<void> requireCanonical(std::string_view path) {
  if (!platform::isCanonicalPath(path)) return fail(Error::InvalidUpdatePath);
  return {};
}

bool validComponent(std::string_view text) {
  if (!archive_recipe::validatePathFor(text)) return false;
  if (text.find('/') != std::string_view::npos) return false;
  if (text.back() == ' ' || text.back() == '.') return false;
  if (text.find_first_of("\"*:<>?\\|") != std::string_view::npos) return false;
  // The stem ends at the first dot, not the last: "aux.tar.zst" gives "aux" and is refused, while
  // "auxiliary.zst" passes. Without a dot, `find` returns npos and the whole text is the stem.
  return !reservedStem(text.substr(0, text.find('.')));
}

bool validVersion(std::string_view text) {
  if (text.empty() || text.size() > kMaxVersionBytes) return false;
  for (char c : text) {
    // Where `char` is signed, the bytes of multi-byte UTF-8 characters are negative and would be
    // taken for control characters; the cast prevents that.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
  }
  return platform::isStrictUtf8(text);
}

bool validBuildHash(std::string_view text) noexcept { return platform::isBuildHash(text); }

bool validTransactionId(std::string_view text) noexcept { return platform::isLowerHexId(text); }

bool validSha256Text(std::string_view text) noexcept { return platform::isLowerSha256Hex(text); }

std::string sha256(std::string_view bytes) { return platform::sha256Hex(bytes); }

// `validateRequest` insists on this name, which ties the file to the transaction id written inside
// it.
std::string requestFileName(std::string_view transaction_id) {
  return ".plumtessel-prepare-" + std::string(transaction_id) + ".json";
}

// ---- Files ------------------------------------------------------------------

Result<std::string> readFile(platform::Io& io, const platform::Dir& dir, std::string_view name, std::uint64_t limit) {
  const platform::File file = PT_TRY(archive_recipe::openRegularFile(io, dir, name));
  const platform::Stat st = PT_TRY(io.stat(file));
  // Refuses an oversized file before memory is reserved for it, so the reservation below is
  // bounded by `limit`. The size is only a snapshot; the loop still counts what it actually reads.
  if (st.size > limit) return fail(Error::UpdateDocumentTooLarge);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.size));
  std::array<char, kReadChunk> buf;
  while (true) {
    const std::size_t n = PT_TRY(io.read(file, buf));
    if (n == 0) return out;
    // Catches a file that grew after `stat`. `out` never exceeds `limit`, so the subtraction
    // cannot wrap, whereas adding to a very large limit could. With a limit of 10,000 and 8,192
    // bytes held, a read of 1,808 fits and one of 1,809 fails.
    if (n > limit - out.size()) return fail(Error::StreamTooLong);
    out.append(buf.data(), n);
  }
}

// ---- The request ------------------------------------------------------------

Result<PrepareRequest> parseRequest(std::string_view bytes) {
  PrepareRequest q;
  const json::Field fields[] = {
      {"schema_version", true,
       [&q](json::Reader& r) -> Result<void> {
         q.schema_version = PT_TRY(r.readUnsigned<std::uint32_t>());
         return {};
       }},
      json::stringField("transaction_id", q.transaction_id),
      json::stringField("identifier", q.identifier),
      json::stringField("channel", q.channel),
      json::stringField("version", q.version),
      json::stringField("hash", q.hash),
      json::stringField("base_hash", q.base_hash),
      json::stringField("platform", q.platform),
      json::stringField("arch", q.arch),
      json::stringField("base_url", q.base_url),
      json::optionalStringField("download_base_url", q.download_base_url),
      json::optionalStringField("installation_id", q.installation_id),
      json::stringField("artifact_file", q.artifact_file),
      json::optionalStringField("tar_sha256", q.tar_sha256),
      {"tar_size", false,
       [&q](json::Reader& r) -> Result<void> {
         q.tar_size = PT_TRY(r.readOptionalUnsigned<std::uint64_t>());
         return {};
       }},
      json::stringField("channel_root", q.channel_root),
      json::stringField("app_bundle_path", q.app_bundle_path),
  };
  json::Reader reader(bytes);
  PT_TRY(json::readRecord(reader, fields, json::UnknownKeys::Refuse));
  PT_TRY(reader.end());
  return q;
}

// Judges each value on its own, or against other values of the request, without touching the file
// system. Every refusal gives the same error, so the caller cannot tell which rule failed.
Result<void> checkRequestFields(const PrepareRequest& q) {
  const auto refuse = [] { return fail(Error::InvalidPrepareRequest); };
  if (q.schema_version != 1 || q.transaction_id.size() != 32) return refuse();
  // The identifier becomes a directory name in `identifierRoot`, so it must be a single path
  // component.
  if (!validComponent(q.identifier)) return refuse();
  if (!validVersion(q.version)) return refuse();
  if (!validBuildHash(q.hash)) return refuse();
  if (!validBuildHash(q.base_hash)) return refuse();
  if (q.platform != "macos" || q.arch != "x64") return refuse();
  if (!validTransactionId(q.transaction_id)) return refuse();
  if (!main::isBuildChannel(q.channel)) return refuse();
  if (!validComponent(q.artifact_file) || q.artifact_file.size() < 8 || !q.artifact_file.ends_with(".tar.zst"))
    return refuse();
  // The artifact must belong to the requested build line: channel "stable" requires a name
  // starting with "stable-macos-x64-".
  const std::string prefix = q.channel + "-" + q.platform + "-" + q.arch + "-";
  if (!q.artifact_file.starts_with(prefix)) return refuse();
  if (q.tar_sha256 && !validSha256Text(*q.tar_sha256)) return refuse();
  // A tar archive consists of 512-byte blocks, so another length cannot be a whole archive: 10,240
  // is 20 blocks, 10,300 is refused.
  if (q.tar_size && (*q.tar_size < kMinTarBytes || *q.tar_size > kMaxTarBytes || *q.tar_size % 512 != 0))
    return refuse();
  // Digest and size come together or not at all.
  if (q.tar_sha256.has_value() != q.tar_size.has_value()) return refuse();
  return {};
}

Result<std::string> identifierRoot(const platform::EnvMap& env, std::string_view identifier) {
  const std::string* home = platform::envGet(env, "HOME");
  if (home == nullptr) return fail(Error::MissingUpdateHome);
  // An empty or relative HOME leaves the result relative (joinPath adds no
  // "/" after an empty part), and no canonical path can match it later.
  return platform::joinPath(
      platform::joinPath(platform::joinPath(platform::resolveLexically(*home), "Library"), "Application Support"),
      identifier);
}

// ---- The bundle identity ----------------------------------------------------

Result<BundleIdentity> parseIdentity(std::string_view bytes) {
  BundleIdentity id;
  const json::Field managed_field{"managed", false, [&id](json::Reader& r) -> Result<void> {
                                    if (PT_TRY(r.readNullOr())) return {};
                                    ManagedIdentity m;
                                    const json::Field fields[] = {
                                        json::stringField("appId", m.app_id),
                                        {"apiUrl", false,
                                         // may be absent (the built-in address), never null
                                         [&m](json::Reader& rr) -> Result<void> {
                                           m.api_url = PT_TRY(rr.readString());
                                           return {};
                                         }},
                                        json::optionalStringField("baseUrl", m.base_url),
                                    };
                                    PT_TRY(json::readRecord(r, fields, json::UnknownKeys::Skip));
                                    id.managed = std::move(m);
                                    return {};
                                  }};
  const json::Field fields[] = {
      json::stringField("identifier", id.identifier),    json::stringField("channel", id.channel),
      json::stringField("version", id.version),          json::stringField("hash", id.hash),
      json::optionalStringField("name", id.name),        json::optionalStringField("displayName", id.display_name),
      json::optionalStringField("baseUrl", id.base_url), managed_field,
  };
  json::Reader reader(bytes);
  PT_TRY(json::readRecord(reader, fields, json::UnknownKeys::Skip));
  PT_TRY(reader.end());
  return id;
}

Result<BundleIdentity> readIdentity(platform::Io& io, const platform::Dir& bundle) {
  const std::string bytes = PT_TRY(readFile(io, bundle, kIdentityPath, kMaxIdentityBytes));
  return parseIdentity(bytes);
}

// Ties the download URL to the installed managed identity. With its own `baseUrl`, service and
// download URL must share an origin and have no path. Otherwise the service is `apiUrl` or the
// default, and the download path must name this app: id "my app" requires
// "/v1/plumtessel/apps/my%20app/updates".
Result<void> validateManagedDownload(const BundleIdentity& identity, std::string_view download_base_url) {
  namespace uri = platform::uri;
  const auto refuse = [] { return fail(Error::InvalidManagedUpdateIdentity); };
  if (!identity.managed) return refuse();
  const ManagedIdentity& m = *identity.managed;
  if (!validAppId(m.app_id)) return refuse();
  const std::string encoded = encodedAppId(m.app_id);

  const std::string_view service =
      m.base_url ? std::string_view(*m.base_url) : (m.api_url ? std::string_view(*m.api_url) : kDefaultManagedApiUrl);
  // These two calls only apply the URL policy; their results are dropped because the comparisons
  // below use the text as written.
  PT_TRY(prepare_update_http::checkedUri(service));
  PT_TRY(prepare_update_http::checkedUri(download_base_url));
  // Judged as written: the policy's replacement of "localhost" does not apply.
  const uri::Uri service_uri = PT_TRY(uri::parse(service));
  const uri::Uri download_uri = PT_TRY(uri::parse(download_base_url));
  if (service_uri.query || download_uri.query) return fail(Error::InvalidUpdateUrl);

  if (m.base_url) {
    if (!service_uri.path.empty() && service_uri.path != "/") return refuse();
    // An explicit port 443 is the https default and passes; another explicit port with https is
    // refused.
    if (service_uri.scheme == "https" && service_uri.port() && *service_uri.port() != 443) return refuse();
  } else {
    // A service URL may give just the host or the full service path, with or without trailing
    // slashes.
    const std::string_view path = withoutTrailingSlashes(service_uri.path);
    if (!path.empty() && path != kManagedServicePath) return refuse();
  }
  if (!platform::uri::sameOrigin(download_uri, service_uri)) return refuse();
  if (m.base_url) {
    if (!download_uri.path.empty() && download_uri.path != "/") return refuse();
  } else {
    const std::string expected = std::string(kManagedServicePath) + "/apps/" + encoded + "/updates";
    if (withoutTrailingSlashes(download_uri.path) != expected) return refuse();
  }
  return {};
}

// ---- The request phase ------------------------------------------------------

Result<ValidatedRequest> validateRequest(platform::Io& io, const platform::EnvMap& env, std::string_view request_path) {
  PT_TRY(requireCanonical(request_path));
  const std::optional<std::string_view> request_dir_path = platform::parentPath(request_path);
  if (!request_dir_path) return fail(Error::InvalidUpdatePath);
  platform::Dir request_dir = PT_TRY(io.openDir(platform::Dir::cwd(), *request_dir_path, false));
  const std::string_view request_name = platform::baseName(request_path);
  const std::string bytes = PT_TRY(readFile(io, request_dir, request_name, kMaxRequestBytes));

  PrepareRequest q = PT_TRY(parseRequest(bytes));
  PT_TRY(checkRequestFields(q));

  PT_TRY(checkBaseUrl(q.base_url));
  PT_TRY(checkBaseUrl(q.download_base_url ? *q.download_base_url : q.base_url));

  PT_TRY(requireCanonical(request_path));
  PT_TRY(requireCanonical(q.channel_root));
  PT_TRY(requireCanonical(q.app_bundle_path));

  const std::string id_root = PT_TRY(identifierRoot(env, q.identifier));
  const std::optional<std::string_view> root_parent = platform::parentPath(q.channel_root);
  if (!root_parent || *root_parent != id_root) return fail(Error::InvalidUpdatePath);
  if (*request_dir_path != q.channel_root || request_name != requestFileName(q.transaction_id))
    return fail(Error::InvalidUpdatePath);

  const std::string_view root_name = platform::baseName(q.channel_root);
  BundleIdentity identity;
  {
    const platform::Dir id_dir = PT_TRY(io.openDir(platform::Dir::cwd(), id_root, false));
    const platform::Dir install_root = PT_TRY(io.openDir(id_dir, root_name, false));
    PT_TRY(archive_recipe::openRegularFile(io, install_root, request_name));
    const platform::Dir bundle = PT_TRY(io.openDir(platform::Dir::cwd(), q.app_bundle_path, false));
    identity = PT_TRY(readIdentity(io, bundle));
  }

  const auto mismatch = [] { return fail(Error::InvalidUpdateIdentity); };
  if (identity.identifier != q.identifier || identity.channel != q.channel || identity.hash != q.base_hash)
    return mismatch();
  if (!identity.base_url) return mismatch();
  if (withoutTrailingSlashes(*identity.base_url) != withoutTrailingSlashes(q.base_url)) return mismatch();

  if (q.download_base_url) {
    PT_TRY(validateManagedDownload(identity, *q.download_base_url));
    if (!q.installation_id || !prepare_update_http::validInstallationId(*q.installation_id))
      return fail(Error::InvalidInstallationId);
  } else if (q.installation_id || identity.managed) {
    return fail(Error::InvalidManagedUpdateIdentity);
  }

  if (!rootNameAccepted(root_name, q, identity)) return fail(Error::InvalidUpdatePath);
  return ValidatedRequest{std::move(q), std::move(request_dir)};
}

}  // namespace plumtessel::prepare_update
