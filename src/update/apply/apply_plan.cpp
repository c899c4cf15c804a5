#include "update/apply/apply_plan.h"

#include <span>

#include "install/install_rules.h"
#include "install/uninstall_manifest.h"
#include "platform/ascii.h"
#include "platform/globals.h"
#include "platform/json.h"
#include "platform/path.h"
#include "update/apply/apply_identity.h"
#include "update/apply/apply_paths.h"

namespace plumtessel::main {

namespace {

using Kind = ApplyUpdateChildKind;

constexpr std::size_t kMaxVersionBytes = 256;

json::Field number(std::string_view key, std::uint32_t& into) {
  return {key, true, [&into](json::Reader& r) -> Result<void> {
            into = PT_TRY(r.readUnsigned<std::uint32_t>());
            return {};
          }};
}

bool isVersionText(std::string_view v) noexcept {
  if (v.empty() || v.size() > kMaxVersionBytes) return false;
  for (char c : v) {
    // Plain char may be signed. Without the cast a UTF-8 byte such as 0xC3 would be negative, fall
    // below 0x20 and be refused as a control character.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
  }
  return true;
}

Result<void> checkFieldRules(const ApplyUpdatePlan& p) {
  if ((p.schema_version != 1 && p.schema_version != 2) || !isApplyUpdateTransactionId(p.transaction_id) ||
      !isBuildChannel(p.channel) || p.platform != "macos" || p.arch != "x64" || !isVersionText(p.version) ||
      !platform::isBuildHash(p.hash) || p.parent_pid == 0) {
    return fail(Error::InvalidUpdatePlan);
  }
  return {};
}

Result<std::string> namedAfterTransaction(std::string_view transaction_id, std::string_view suffix) {
  // Checked here too, because the two public name functions can be called with an id that has not
  // been through checkFieldRules. A valid id keeps "/" out of the file name.
  if (!isApplyUpdateTransactionId(transaction_id)) return fail(Error::InvalidUpdatePlan);
  std::string out(".plumtessel-update-");
  out.append(transaction_id);
  out.append(suffix);
  return out;
}

// `path` must be canonical and be exactly <dir>/<name>.
Result<void> requireExpectedPath(std::string_view path, std::string_view dir, std::string_view name) {
  PT_TRY(requireResolvedApplyUpdatePath(path));
  if (platform::afterLastSlash(path) != name || path != platform::joinPath(dir, name)) {
    return fail(Error::InvalidUpdatePath);
  }
  return {};
}

Result<std::string_view> existingDirectoryPart(std::string_view path) {
  const auto dir = platform::beforeLastSlash(path);
  if (!dir) return fail(Error::InvalidUpdatePath);
  return *dir;
}

// The uninstall manifest when the install has one; otherwise the installed
// bundle's own display name stands in for the manifest's.
Result<ValidatedApplyUpdateContext> previousIntegration(const ApplyUpdatePlan& p) {
  ValidatedApplyUpdateContext context;
  const std::string manifest_path = platform::joinPath(p.channel_root, kUninstallManifestName);
  auto manifest = loadAndValidateMacosManifest(manifest_path, p.channel_root);
  if (manifest) {
    if (manifest->identifier != p.identifier || manifest->channel != p.channel ||
        manifest->app_bundle_path != p.app_bundle_path) {
      return fail(Error::InvalidUpdateIdentity);
    }
    context.previous_display_name = std::move(manifest->name);
    context.had_uninstall_manifest = true;
    return context;
  }
  if (manifest.error() != Error::FileNotFound) return fail(manifest.error());
  context.previous_display_name = PT_TRY(legacyApplyUpdateDisplayName(p.app_bundle_path, p.identifier, p.channel));
  context.had_uninstall_manifest = false;
  return context;
}

// Two absent values are equal, but nullopt and "" are not.
bool sameOptional(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

}  // namespace

Result<ApplyUpdatePlan> parseApplyUpdatePlan(std::string_view bytes) {
  ApplyUpdatePlan p;
  const json::Field fields[] = {
      json::stringField("transaction_id", p.transaction_id),
      json::stringField("identifier", p.identifier),
      json::stringField("channel", p.channel),
      json::stringField("platform", p.platform),
      json::stringField("arch", p.arch),
      json::stringField("version", p.version),
      json::stringField("hash", p.hash),
      json::stringField("channel_root", p.channel_root),
      json::stringField("app_bundle_path", p.app_bundle_path),
      json::stringField("retained_tar_path", p.retained_tar_path, false),
      json::optionalStringField("staging_path", p.staging_path),
      json::optionalStringField("recipe_path", p.recipe_path),
      json::optionalStringField("recipe_sha256", p.recipe_sha256),
      json::stringField("result_path", p.result_path),
      number("schema_version", p.schema_version),
      number("parent_pid", p.parent_pid),
  };
  json::Reader r(bytes);
  PT_TRY(json::readRecord(r, std::span<const json::Field>(fields), json::UnknownKeys::Refuse));
  PT_TRY(r.end());
  return p;
}

Result<LoadedApplyUpdatePlan> loadApplyUpdatePlan(std::string_view plan_path) {
  PT_TRY(requireResolvedApplyUpdatePath(plan_path));
  const auto st = g_io->statAt(platform::Dir::cwd(), plan_path, false);
  if (!st || st->kind != platform::FileKind::Regular) return fail(Error::InvalidUpdatePath);

  const platform::File file = PT_TRY(openApplyUpdateFile(plan_path));
  // The path may name another file by now than it did at the lstat, so kind and size are taken
  // again from the open file, the one that is read.
  const platform::Stat opened = PT_TRY(g_io->stat(file));
  if (opened.kind != platform::FileKind::Regular || opened.size > kMaxApplyUpdatePlanBytes) {
    return fail(Error::InvalidUpdatePlan);
  }
  // The limit is passed again because the file can grow after its size was taken.
  const std::string bytes = PT_TRY(readApplyUpdateFile(file, kMaxApplyUpdatePlanBytes));
  return LoadedApplyUpdatePlan{PT_TRY(parseApplyUpdatePlan(bytes))};
}

Result<std::string> expectedApplyUpdateChannelRoot(std::string_view identifier, std::string_view channel) {
  if (!isBuildChannel(channel) || !isSafeMacosComponent(identifier)) return fail(Error::InvalidUpdateIdentity);
  const std::string home = PT_TRY(getEnvOwned());
  // An empty HOME stands for the root here, so the result stays absolute
  // (joinPath alone would leave "Library/..." relative).
  std::string joined = platform::joinPath(home.empty() ? std::string_view("/") : std::string_view(home), "Library");
  joined = platform::joinPath(joined, "Application Support");
  joined = platform::joinPath(joined, identifier);
  return platform::resolveLexically(joined);
}

Result<std::string> applyUpdatePlanName(std::string_view transaction_id) {
  return namedAfterTransaction(transaction_id, ".json");
}

Result<std::string> applyUpdateResultName(std::string_view transaction_id) {
  return namedAfterTransaction(transaction_id, ".result.json");
}

Result<std::string_view> applyUpdatePayloadPath(const ApplyUpdatePlan& p) {
  if (p.schema_version == 1 && !p.retained_tar_path.empty() && !p.staging_path && !p.recipe_path && !p.recipe_sha256) {
    return std::string_view(p.retained_tar_path);
  }
  if (p.schema_version == 2 && p.retained_tar_path.empty() && p.staging_path && p.recipe_sha256 &&
      platform::isLowerSha256Hex(*p.recipe_sha256) && p.recipe_path) {
    return std::string_view(*p.recipe_path);
  }
  return fail(Error::InvalidUpdatePlan);
}

Result<ValidatedApplyUpdateContext> validateApplyUpdatePlanAndPaths(std::string_view plan_path,
                                                                    const ApplyUpdatePlan& p,
                                                                    ApplyUpdateValidationFlags& flags) {
  PT_TRY(checkFieldRules(p));
  const std::string identifier_root = PT_TRY(expectedApplyUpdateChannelRoot(p.identifier, p.channel));

  PT_TRY(requireResolvedApplyUpdatePath(p.channel_root));
  const auto root_parent = platform::beforeLastSlash(p.channel_root);
  const std::string_view root_name = platform::afterLastSlash(p.channel_root);
  if (!root_parent || *root_parent != identifier_root || !isSafeMacosComponent(root_name)) {
    return fail(Error::InvalidUpdatePath);
  }

  const std::string plan_name = PT_TRY(applyUpdatePlanName(p.transaction_id));
  if (platform::afterLastSlash(plan_path) != plan_name || plan_path != platform::joinPath(p.channel_root, plan_name)) {
    return fail(Error::InvalidUpdatePath);
  }
  PT_TRY(requirePhysicalApplyUpdateChild(p.channel_root, plan_path, Kind::RegularFile));
  flags.plan_proven = true;

  const std::string result_name = PT_TRY(applyUpdateResultName(p.transaction_id));
  PT_TRY(requireExpectedPath(p.result_path, p.channel_root, result_name));
  const auto result_st = g_io->statAt(platform::Dir::cwd(), p.result_path, false);
  if (result_st) {
    if (result_st->kind != platform::FileKind::Regular) return fail(Error::InvalidUpdatePath);
    PT_TRY(requirePhysicalApplyUpdateChild(p.channel_root, p.result_path, Kind::RegularFile));
  } else if (result_st.error() != Error::FileNotFound) {
    return fail(result_st.error());
  }
  flags.result_proven = true;

  const std::string self_extraction = platform::joinPath(p.channel_root, "self-extraction");
  const std::string payload_name = p.hash + (p.schema_version == 1 ? ".tar" : ".recipe.json");
  const std::string_view payload = PT_TRY(applyUpdatePayloadPath(p));
  PT_TRY(requireExpectedPath(payload, self_extraction, payload_name));

  if (p.schema_version == 2) {
    if (!p.staging_path) return fail(Error::InvalidUpdatePlan);
    PT_TRY(requireResolvedApplyUpdatePath(*p.staging_path));
    if (*p.staging_path != p.app_bundle_path + ".prepared-" + p.hash) return fail(Error::InvalidUpdatePath);
    const std::string_view app_dir = PT_TRY(existingDirectoryPart(p.app_bundle_path));
    PT_TRY(requirePhysicalApplyUpdateChild(app_dir, *p.staging_path, Kind::Directory));
    if (!applyUpdatePreparedStateMatchesPlan(self_extraction, kApplyUpdatePreparedRecordName, p)) {
      return fail(Error::InvalidPreparedUpdate);
    }
  }

  PT_TRY(macosManagedPathsFromInstallRoot(p.channel_root, p.identifier, p.channel));
  ValidatedApplyUpdateContext context = PT_TRY(previousIntegration(p));

  const CurrentApplyUpdateIdentity identity =
      PT_TRY(currentApplyUpdateIdentity(p.app_bundle_path, p.identifier, p.channel));
  std::optional<std::string_view> display_name;
  if (identity.displayName) display_name = *identity.displayName;
  if (!applyUpdateRootMatchesIdentity(root_name, p.channel, identity.name, display_name)) {
    return fail(Error::InvalidUpdatePath);
  }
  context.install_root_name = std::string(root_name);

  PT_TRY(requirePhysicalApplyUpdateChild(p.channel_root, self_extraction, Kind::Directory));
  PT_TRY(requirePhysicalApplyUpdateChild(self_extraction, payload, Kind::RegularFile));
  PT_TRY(requireResolvedApplyUpdatePath(p.app_bundle_path));
  PT_TRY(requireApplyUpdateDirectory(p.app_bundle_path));
  const std::string_view app_dir = PT_TRY(existingDirectoryPart(p.app_bundle_path));
  PT_TRY(requirePhysicalApplyUpdateChild(app_dir, p.app_bundle_path, Kind::Directory));
  return context;
}

Result<ApplyUpdatePreparedRecord> parseApplyUpdatePreparedRecord(std::string_view bytes) {
  ApplyUpdatePreparedRecord rec;
  const json::Field fields[] = {
      number("schema_version", rec.schema_version),
      json::stringField("identifier", rec.identifier),
      json::stringField("channel", rec.channel),
      json::stringField("platform", rec.platform),
      json::stringField("arch", rec.arch),
      json::stringField("version", rec.version),
      json::stringField("hash", rec.hash),
      json::stringField("retained_tar_path", rec.retained_tar_path, false),
      json::optionalStringField("staging_path", rec.staging_path),
      json::optionalStringField("recipe_path", rec.recipe_path),
      json::optionalStringField("recipe_sha256", rec.recipe_sha256),
  };
  json::Reader r(bytes);
  PT_TRY(json::readRecord(r, std::span<const json::Field>(fields), json::UnknownKeys::Skip));
  PT_TRY(r.end());
  return rec;
}

bool applyUpdatePreparedStateMatchesPlan(std::string_view dir, std::string_view name, const ApplyUpdatePlan& p) {
  auto read = [&]() -> Result<ApplyUpdatePreparedRecord> {
    const platform::File file = PT_TRY(openApplyUpdateFile(platform::joinPath(dir, name)));
    const platform::Stat st = PT_TRY(g_io->stat(file));
    if (st.kind != platform::FileKind::Regular || st.size > kMaxApplyUpdatePreparedRecordBytes) {
      return fail(Error::InvalidPreparedUpdate);
    }
    const std::string bytes = PT_TRY(readApplyUpdateFile(file, kMaxApplyUpdatePreparedRecordBytes));
    return parseApplyUpdatePreparedRecord(bytes);
  };
  const auto rec = read();
  return rec && rec->schema_version == p.schema_version && rec->identifier == p.identifier &&
         rec->channel == p.channel && rec->platform == p.platform && rec->arch == p.arch && rec->version == p.version &&
         rec->hash == p.hash && rec->retained_tar_path == p.retained_tar_path &&
         sameOptional(rec->staging_path, p.staging_path) && sameOptional(rec->recipe_path, p.recipe_path) &&
         sameOptional(rec->recipe_sha256, p.recipe_sha256);
}

}  // namespace plumtessel::main
