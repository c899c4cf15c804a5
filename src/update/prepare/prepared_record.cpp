/*
 * Converts the prepared-update record to JSON bytes and back, with one table of keys and member
 * pointers driving both directions, so the writer and the strict reader agree on the string keys.
 */
#include "update/prepare/prepared_record.h"

#include <array>

#include "platform/json.h"

namespace plumtessel::prepare_update {

namespace {

// The string members in the order of their keys.
template <class Record>
auto stringFields(Record& r) {
  using S = decltype(&r.identifier);
  // `S` is a pointer to const when rendering and to mutable when parsing. Keep the count in step
  // with the rows: a missing row would leave a null pointer, which rendering dereferences.
  return std::array<std::pair<std::string_view, S>, 10>{{
      {"identifier", &r.identifier},
      {"channel", &r.channel},
      {"platform", &r.platform},
      {"arch", &r.arch},
      {"version", &r.version},
      {"hash", &r.hash},
      {"staging_path", &r.staging_path},
      {"recipe_path", &r.recipe_path},
      {"recipe_sha256", &r.recipe_sha256},
      {"artifact_file", &r.artifact_file},
  }};
}

}  // namespace

std::string renderPreparedRecord(const PreparedUpdateRecord& record) {
  json::Writer w(json::Style::Compact);
  w.beginObject();
  w.key("schema_version");
  w.unsignedValue(record.schema_version);
  for (const auto& [key, value] : stringFields(record)) {
    w.key(key);
    w.string(*value);
  }
  w.endObject();
  return w.take();
}

Result<PreparedUpdateRecord> parsePreparedRecord(std::string_view bytes) {
  PreparedUpdateRecord record;
  std::vector<json::Field> fields;
  fields.reserve(11);
  // `false` makes the key optional: when it is absent the setter never runs and the default 2
  // stays.
  fields.push_back({"schema_version", false, [&record](json::Reader& r) -> Result<void> {
                      record.schema_version = PT_TRY(r.readUnsigned<std::uint32_t>());
                      return {};
                    }});
  for (const auto& [key, value] : stringFields(record)) fields.push_back(json::stringField(key, *value));
  json::Reader reader(bytes);
  PT_TRY(json::readRecord(reader, fields, json::UnknownKeys::Refuse));
  // Refuses trailing content, such as a second object.
  PT_TRY(reader.end());
  return record;
}

}  // namespace plumtessel::prepare_update
