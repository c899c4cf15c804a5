// The prepared-update record's strict reader and its writer. What must hold
// for any input:
// - an accepted record, written, reads back as the same record, and writing
//   that again gives the same bytes;
// - the written form is what the record file promises: one compact object
//   that starts with the schema version and ends with the artifact file, no
//   whitespace outside strings, no trailing newline;
// - the written form of any record (the accepted one with its strings
//   swapped for arbitrary bytes of the input) reads back as itself: the
//   writer never produces what its reader refuses.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "update/prepare/prepared_record.h"

namespace {

using namespace plumtessel;
namespace pu = prepare_update;

bool sameRecord(const pu::PreparedUpdateRecord& a, const pu::PreparedUpdateRecord& b) {
  return a.schema_version == b.schema_version && a.identifier == b.identifier && a.channel == b.channel &&
         a.platform == b.platform && a.arch == b.arch && a.version == b.version && a.hash == b.hash &&
         a.staging_path == b.staging_path && a.recipe_path == b.recipe_path && a.recipe_sha256 == b.recipe_sha256 &&
         a.artifact_file == b.artifact_file;
}

// Outside strings (tracked by quotes and backslash escapes) there is no
// whitespace at all.
bool compact(std::string_view text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      return false;
    }
  }
  return !in_string;
}

void roundTrip(const pu::PreparedUpdateRecord& record) {
  const std::string written = pu::renderPreparedRecord(record);
  PT_FUZZ_CHECK(written.starts_with("{\"schema_version\":" + std::to_string(record.schema_version) + ","), written);
  PT_FUZZ_CHECK(written.ends_with("}") && compact(written), written);
  PT_FUZZ_CHECK(written.find(",\"artifact_file\":") != std::string::npos);
  auto again = pu::parsePreparedRecord(written);
  PT_FUZZ_CHECK(again.has_value(), again ? "" : fuzz::errorText(again.error()));
  PT_FUZZ_CHECK(sameRecord(record, *again), written);
  PT_FUZZ_CHECK(pu::renderPreparedRecord(*again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytesOf(data, size);
  auto record = pu::parsePreparedRecord(input);
  fuzz::outcome(record);
  if (!record) {
    PT_FUZZ_CHECK(fuzz::isRecordReadError(record.error()), fuzz::errorText(record.error()));
    return 0;
  }
  roundTrip(*record);

  // The same record with every string cut from the raw input, whatever its
  // bytes (NUL, controls, invalid UTF-8), and the input's length as version.
  pu::PreparedUpdateRecord raw = *record;
  std::string* strings[] = {&raw.identifier,    &raw.channel,      &raw.platform,     &raw.arch,
                            &raw.version,       &raw.hash,         &raw.staging_path, &raw.recipe_path,
                            &raw.recipe_sha256, &raw.artifact_file};
  const std::size_t piece = size / 10 + 1;
  for (std::size_t i = 0; i < 10; ++i) *strings[i] = std::string(input.substr(std::min(size, i * piece), piece));
  raw.schema_version = static_cast<std::uint32_t>(size * 2654435761u);
  roundTrip(raw);
  return 0;
}
