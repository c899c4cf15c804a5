#pragma once
// The apply plan: the one input of update application, written by the
// running application as <install root>/.plumtessel-update-<transaction id>.json.
// It is read strictly and every value and path in it is proven before
// anything is changed on disk. Also here: the apply side's lenient reading
// of the prepared-update record that update preparation publishes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "update/prepare/prepared_record.h"

namespace plumtessel::main {

inline constexpr std::size_t kMaxApplyUpdatePlanBytes = 65536;
// The record is the one update preparation publishes: its name and bound.
inline constexpr std::size_t kMaxApplyUpdatePreparedRecordBytes = prepare_update::kMaxPreparedRecordBytes;
inline constexpr std::string_view kApplyUpdatePreparedRecordName = prepare_update::kPreparedRecordName;

// Members in the order of the plan's keys. An absent optional string is
// nullopt, which is not the same as an empty one.
struct ApplyUpdatePlan {
  std::string transaction_id;
  std::string identifier;
  std::string channel;
  std::string platform;
  std::string arch;
  std::string version;
  std::string hash;
  std::string channel_root;
  std::string app_bundle_path;
  std::string retained_tar_path;  // "" when absent
  std::optional<std::string> staging_path;
  std::optional<std::string> recipe_path;
  std::optional<std::string> recipe_sha256;
  std::string result_path;
  std::uint32_t schema_version = 0;
  std::uint32_t parent_pid = 0;
};

// A plan as loaded from its file. The plan owns its strings, so nothing of
// the file needs to be kept alongside it.
struct LoadedApplyUpdatePlan {
  ApplyUpdatePlan plan;
};

// The strict reader: an object of the sixteen keys in any order, each at
// most once (`DuplicateField`), nothing else (`UnknownField`), the twelve
// required ones present (`MissingField`); the JSON reader's errors pass.
Result<ApplyUpdatePlan> parseApplyUpdatePlan(std::string_view text);

// Loads the plan at `plan_path`: canonical (else its error), a regular file
// by lstat (else `InvalidUpdatePath`), opened without following a link,
// regular and at most 64 KiB by fstat (else `InvalidUpdatePlan`), read
// whole (`StreamTooLong` if it grew) and parsed strictly.
Result<LoadedApplyUpdatePlan> loadApplyUpdatePlan(std::string_view plan_path);

// What validation hands on to the transaction.
struct ValidatedApplyUpdateContext {
  std::string previous_display_name;  // the manifest's name, or the installed display name
  std::string install_root_name;      // base name of channel_root
  bool had_uninstall_manifest = false;
};

// How far validation proved the two paths the manager may touch after a
// failed validation. Both start false and stay set when a later check fails.
struct ApplyUpdateValidationFlags {
  // The plan path is <channel_root>/.plumtessel-update-<id>.json, a regular
  // file physically inside the install root.
  bool plan_proven = false;
  // result_path is <channel_root>/.plumtessel-update-<id>.result.json and
  // absent or a regular file physically inside the install root.
  bool result_proven = false;
};

// Proves every field and path of `plan` (loaded from `plan_path`), in the
// order the proofs build on each other, setting `flags` as it goes. Changes
// nothing on disk. Failures: `InvalidUpdatePlan`, `InvalidUpdatePath`,
// `InvalidUpdateIdentity`, `InvalidPreparedUpdate`, and the errors of the
// install layout, manifest and identity readers.
Result<ValidatedApplyUpdateContext> validateApplyUpdatePlanAndPaths(std::string_view plan_path,
                                                                    const ApplyUpdatePlan& plan,
                                                                    ApplyUpdateValidationFlags& flags);

// <HOME>/Library/Application Support/<identifier>, lexically resolved: the
// directory that holds the application's install roots (the parent of
// channel_root, whatever the name says). `InvalidUpdateIdentity` for a
// channel outside the three or an identifier that is no safe component;
// `EnvironmentVariableNotFound` without HOME.
Result<std::string> expectedApplyUpdateChannelRoot(std::string_view identifier, std::string_view channel);

// ".plumtessel-update-<id>.json" and ".plumtessel-update-<id>.result.json";
// `InvalidUpdatePlan` for an id that is no transaction id.
Result<std::string> applyUpdatePlanName(std::string_view transaction_id);
Result<std::string> applyUpdateResultName(std::string_view transaction_id);

// The apply payload: `retained_tar_path` for schema 1 (non-empty, the three
// schema-2 fields null), `recipe_path` for schema 2 (no retained tar,
// staging path present, a 64-digit lowercase `recipe_sha256`). Anything else
// is `InvalidUpdatePlan`. A view of the plan's own string.
Result<std::string_view> applyUpdatePayloadPath(const ApplyUpdatePlan& plan);

// The prepared-update record as update application reads it: these keys,
// every other key skipped with its value, none twice.
struct ApplyUpdatePreparedRecord {
  std::uint32_t schema_version = 0;
  std::string identifier;
  std::string channel;
  std::string platform;
  std::string arch;
  std::string version;
  std::string hash;
  std::string retained_tar_path;  // "" when absent
  std::optional<std::string> staging_path;
  std::optional<std::string> recipe_path;
  std::optional<std::string> recipe_sha256;
};

Result<ApplyUpdatePreparedRecord> parseApplyUpdatePreparedRecord(std::string_view text);

// Whether <dir>/<name> is a prepared-update record (a regular file of at
// most 64 KiB, not reached through a link) that describes exactly this
// plan's update. Any failure on the way is the answer false.
bool applyUpdatePreparedStateMatchesPlan(std::string_view dir, std::string_view name, const ApplyUpdatePlan& plan);

}  // namespace plumtessel::main
