#pragma once
// The prepared-update record: ".plumtessel-prepared-update.json" in an install
// root's self-extraction directory, published by update preparation after the
// prepared bundle and its recipe exist. Update application reads the same file
// with a lenient reader of its own; this header is the one it may include.
//
// Written form: one compact JSON object (no whitespace, no trailing newline)
// with exactly the eleven keys below, in this order.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace plumtessel::prepare_update {

inline constexpr std::string_view kPreparedRecordName = ".plumtessel-prepared-update.json";
inline constexpr std::uint32_t kPreparedRecordSchema = 2;
inline constexpr std::size_t kMaxPreparedRecordBytes = 65'536;

struct PreparedUpdateRecord {
  std::uint32_t schema_version = kPreparedRecordSchema;
  std::string identifier;
  std::string channel;
  std::string platform;
  std::string arch;
  std::string version;
  std::string hash;
  std::string staging_path;   // the prepared bundle "<app_bundle_path>.prepared-<hash>", never the stage
  std::string recipe_path;    // "<channel_root>/self-extraction/<hash>.recipe.json"
  std::string recipe_sha256;  // of that file's bytes, 64 lowercase hex digits
  std::string artifact_file;
};

// The exact bytes that are written.
std::string renderPreparedRecord(const PreparedUpdateRecord& record);

// The strict reader of update preparation: one object, nothing after it but
// whitespace; a key outside the record is `UnknownField`, a repeated one
// `DuplicateField`; every string key is required (`MissingField`), while a
// missing `schema_version` reads as 2. Values are taken as they are: callers
// judge schema version, hash and paths.
Result<PreparedUpdateRecord> parsePreparedRecord(std::string_view bytes);

}  // namespace plumtessel::prepare_update
