/*
 * Reads the version.json inside an application bundle and decides whether that bundle is the one
 * an update expects. The check of the current bundle and the check of a new bundle share one
 * bounded read and one JSON parse, then compare the fields with the caller's values. The new
 * bundle is held to more: its directories and files are checked level by level, and its version
 * and hash must match too. The remaining functions pick a display name, match an install root's
 * name against an identity, and build paths inside a bundle.
 */
#include "update/apply/apply_identity.h"

#include "install/install_rules.h"
#include "platform/globals.h"
#include "platform/json.h"
#include "platform/path.h"
#include "update/apply/apply_paths.h"

namespace plumtessel::main {

namespace {

using Kind = ApplyUpdateChildKind;

constexpr std::string_view kIdentityFile = "Contents/Resources/version.json";

Result<std::string> readIdentityFile(std::string_view path) {
  const platform::File file = PT_TRY(openApplyUpdateFile(path));
  return readApplyUpdateFile(file, kMaxApplyUpdateIdentityBytes);
}

// Unknown keys are passed over, but the text must also end after the record. The fields may
// already be filled when this fails, so callers use them only after success.
Result<void> parseIdentity(std::string_view text, std::span<const json::Field> fields) {
  json::Reader r(text);
  PT_TRY(json::readRecord(r, fields, json::UnknownKeys::Skip));
  return r.end();
}

}  // namespace

// A missing displayName is accepted, but one that is present must pass the display-name rule, and
// it does not excuse an invalid name. Callers can therefore use either without checking again.
Result<CurrentApplyUpdateIdentity> currentApplyUpdateIdentity(std::string_view app_path,
                                                              std::string_view expected_identifier,
                                                              std::string_view expected_channel) {
  // A plan's app_bundle_path is read here before its own check: an empty one
  // names the root, never a bundle in the helper's working directory.
  const std::string_view bundle = app_path.empty() ? std::string_view("/") : app_path;
  const std::string text = PT_TRY(readIdentityFile(platform::joinPath(bundle, kIdentityFile)));
  CurrentApplyUpdateIdentity out;
  // These three are only tested; the two names are what goes back to the caller.
  std::string identifier, version, channel;
  const json::Field fields[] = {
      json::stringField("name", out.name),
      json::stringField("identifier", identifier),
      json::stringField("version", version),
      json::stringField("channel", channel),
      json::optionalStringField("displayName", out.displayName),
  };
  PT_TRY(parseIdentity(text, fields));

  // The plan's identifier and channel have been validated: equality with
  // them is the whole test of these two.
  if (version.empty() || identifier != expected_identifier || channel != expected_channel ||
      !isValidDisplayName(out.name) || (out.displayName && !isValidDisplayName(*out.displayName))) {
    return fail(Error::InvalidUpdateIdentity);
  }
  return out;
}

Result<std::string> legacyApplyUpdateDisplayName(std::string_view app_path, std::string_view expected_identifier,
                                                 std::string_view expected_channel) {
  CurrentApplyUpdateIdentity identity =
      PT_TRY(currentApplyUpdateIdentity(app_path, expected_identifier, expected_channel));
  // displayName wins over name when present.
  if (identity.displayName) return std::move(*identity.displayName);
  return std::move(identity.name);
}

bool applyUpdateRootMatchesIdentity(std::string_view root_name, std::string_view channel, std::string_view name,
                                    std::optional<std::string_view> display_name) {
  // Tested first because the next line accepts a root equal to the channel, whatever its text.
  if (!isBuildChannel(channel)) return false;
  if (root_name == channel || root_name == name) return true;
  if (!display_name) return false;
  if (channel == "stable") return root_name == *display_name;
  // Outside "stable" the root must be the display name, a dash and the channel: "Foo" with a
  // four-letter channel needs 3 + 1 + 4 = 8 characters. The size comparison runs first, which
  // keeps the index and both substr calls in range.
  const std::size_t n = display_name->size();
  return root_name.size() == n + 1 + channel.size() && root_name.substr(0, n) == *display_name && root_name[n] == '-' &&
         root_name.substr(n + 1) == channel;
}

std::string applyUpdateLauncherPath(std::string_view app_path) {
  return platform::joinPath(app_path, "Contents/MacOS/launcher");
}

std::string applyUpdateBundleResourcePath(std::string_view app_path, std::string_view name) {
  return platform::joinPath(platform::joinPath(app_path, "Contents/Resources"), name);
}

Result<std::string> checkApplyUpdateNewBundleIdentity(std::string_view new_bundle, std::string_view identifier,
                                                      std::string_view channel, std::string_view version,
                                                      std::string_view hash) {
  const auto st = g_io->statAt(platform::Dir::cwd(), new_bundle, false);
  // A failed stat and a wrong kind give the same error; the cause of the stat failure is not
  // passed on.
  if (!st || st->kind != platform::FileKind::Directory) return fail(Error::InvalidUpdatePath);
  const auto tree = platform::beforeLastSlash(new_bundle);
  if (!tree) return fail(Error::InvalidUpdatePath);
  PT_TRY(requirePhysicalApplyUpdateChild(*tree, new_bundle, Kind::Directory));

  // Each level is checked against its already checked parent, and version.json is read only after
  // the last of these checks.
  const std::string contents = platform::joinPath(new_bundle, "Contents");
  PT_TRY(requirePhysicalApplyUpdateChild(new_bundle, contents, Kind::Directory));
  const std::string resources = platform::joinPath(contents, "Resources");
  PT_TRY(requirePhysicalApplyUpdateChild(contents, resources, Kind::Directory));
  const std::string identity_path = platform::joinPath(resources, "version.json");
  PT_TRY(requirePhysicalApplyUpdateChild(resources, identity_path, Kind::RegularFile));

  const std::string text = PT_TRY(readIdentityFile(identity_path));
  // Unlike in the current bundle, displayName is required here, and name is not read at all.
  std::string got_hash, got_identifier, got_version, display_name, got_channel;
  const json::Field fields[] = {
      json::stringField("hash", got_hash),       json::stringField("identifier", got_identifier),
      json::stringField("version", got_version), json::stringField("displayName", display_name),
      json::stringField("channel", got_channel),
  };
  PT_TRY(parseIdentity(text, fields));
  // The display name has no expected value to compare with, so it only has to pass its rule before
  // it is returned.
  if (got_identifier != identifier || got_channel != channel || got_version != version || got_hash != hash ||
      !isValidDisplayName(display_name)) {
    return fail(Error::InvalidUpdateIdentity);
  }

  const std::string launcher = applyUpdateLauncherPath(new_bundle);
  // For "/u/Foo.app" this yields "/u/Foo.app/Contents/MacOS", a direct child of the Contents
  // directory checked above.
  const auto macos = platform::beforeLastSlash(launcher);
  if (!macos) return fail(Error::InvalidUpdatePath);
  PT_TRY(requirePhysicalApplyUpdateChild(contents, *macos, Kind::Directory));
  PT_TRY(requirePhysicalApplyUpdateChild(*macos, launcher, Kind::RegularFile));
  PT_TRY(requirePhysicalApplyUpdateChild(resources, applyUpdateBundleResourcePath(new_bundle, "uninstall"),
                                         Kind::RegularFile));
  return display_name;
}

}  // namespace plumtessel::main
