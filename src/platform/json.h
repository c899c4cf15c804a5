#pragma once
// JSON records: a strict pull reader over a whole document held in memory,
// the typed field rules every record of the system is read with, and the two
// writers (compact, and the two-space form).
//
// Reading rules shared by every record:
// - Unsigned fields take a JSON number or a JSON string holding one. The text
//   must be a JSON number (no sign other than "-", no leading zeros, no
//   spaces, no hexadecimal). A whole value written with a fraction or an
//   exponent (1.0, 1e3, 2.50e1) is accepted, "-0" reads as 0. A value with a
//   real fraction is `InvalidNumber`; a negative or too large value is
//   `Overflow`; text that is no number is `InvalidCharacter`. Values are
//   computed exactly in decimal, never through floating point.
// - String fields take a JSON string, or a JSON array of numbers 0 to 255
//   (each read by the unsigned rule) taken as the string's bytes. Any other
//   token is `UnexpectedToken`.
// - Malformed JSON is `SyntaxError`, a document that ends early is
//   `UnexpectedEndOfInput`, a well-formed token of the wrong kind is
//   `UnexpectedToken`. Errors come in document order.
// - Strings are decoded fully; raw bytes below 0x20 and escapes that name a
//   lone UTF-16 surrogate are `SyntaxError`. Bytes >= 0x80 are taken as they
//   are (no UTF-8 validation here).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.h"

namespace plumtessel::json {

// The unsigned rule applied to the text of a number (a JSON number token, or
// the decoded content of a JSON string). `max` is the largest value allowed.
Result<std::uint64_t> parseUnsigned(std::string_view text, std::uint64_t max) noexcept;

class Reader {
 public:
  explicit Reader(std::string_view text) noexcept : text_(text) {}

  // '{' (anything else that is a value: UnexpectedToken).
  Result<void> beginObject();
  // The next key of the current object, or nullopt once its '}' is consumed.
  Result<std::optional<std::string>> nextKey();
  // As nextKey; the view points into the document, or into `scratch` when
  // the key holds escapes. Valid until `scratch` changes.
  Result<std::optional<std::string_view>> nextKeyView(std::string& scratch);

  // '['.
  Result<void> beginArray();
  // true: an element follows; false: the array's ']' was consumed.
  Result<bool> nextElement();

  template <class T>
  Result<T> readUnsigned() {
    static_assert(std::is_unsigned_v<T> && !std::is_same_v<T, bool>);
    auto v = readUnsignedUpTo(std::numeric_limits<T>::max());
    if (!v) return std::unexpected(v.error());
    return static_cast<T>(*v);
  }
  // null, or the unsigned rule.
  template <class T>
  Result<std::optional<T>> readOptionalUnsigned() {
    if (PT_TRY(readNullOr())) return std::optional<T>{};
    return std::optional<T>{PT_TRY(readUnsigned<T>())};
  }

  // A string or a byte array.
  Result<std::string> readString();
  // As readString; the view points into the document when the string needs
  // no decoding, otherwise into `scratch`. Valid until `scratch` changes.
  Result<std::string_view> readStringView(std::string& scratch);
  // null, or a string or a byte array.
  Result<std::optional<std::string>> readOptionalString();

  Result<bool> readBool();
  // Consumes `null` and returns true; otherwise returns false and leaves the
  // next token in place.
  Result<bool> readNullOr();

  // An enumeration given by its name (exact case) or its index, as a JSON
  // number or a string of decimal digits. Other numbers or text:
  // InvalidEnumTag; any other token: UnexpectedToken.
  Result<std::size_t> readEnum(std::span<const std::string_view> names);

  // Any value, nested objects and arrays included, checked as strictly as
  // everything else.
  Result<void> skipValue();

  // Only whitespace may be left (SyntaxError otherwise).
  Result<void> end();

  // Offset of the next unread byte (diagnostics).
  std::size_t offset() const noexcept { return pos_; }

 private:
  enum class Ctx : std::uint8_t { Value, ArrayFirst, ObjectFirst };

  Result<std::uint64_t> readUnsignedUpTo(std::uint64_t max);
  Result<char> peekValueStart();
  void skipWs() noexcept;
  Result<std::string_view> scanString(std::string& scratch, bool& decoded);
  Result<std::string_view> scanNumber();
  Result<void> scanLiteral(std::string_view word);
  Error wrongToken(char c);
  Result<std::string_view> readByteArray(std::string& scratch);

  std::string_view text_;
  std::size_t pos_ = 0;
  Ctx ctx_ = Ctx::Value;
};

enum class UnknownKeys { Refuse, Skip };

// One key of a record and whether it must appear.
struct Key {
  std::string_view key;
  bool required;
};

// Reads one object whose keys are `keys` (at most 64; any table whose
// elements have `key` and `required`), in any order. For each key met,
// `read(i)` reads the value of keys[i]: it is called with the reader placed
// on the value and must consume exactly that value. A key given twice:
// DuplicateField; a key outside `keys`: UnknownField (Refuse) or skipped with
// its whole value (Skip); once the object is closed, a required key that did
// not appear: MissingField. A value that is no object: UnexpectedToken.
//
// A template so that records read by the thousand (the recipe's entries)
// pay for no indirect call or per-record table.
template <class Keys, class ReadValue>
Result<void> readRecord(Reader& r, const Keys& keys, UnknownKeys unknown, ReadValue&& read) {
  PT_TRY(r.beginObject());
  const std::size_t count = std::size(keys);
  if (count > 64) return fail(Error::InvalidArgument);
  std::uint64_t seen = 0;
  std::string scratch;
  for (;;) {
    const auto key = PT_TRY(r.nextKeyView(scratch));
    if (!key) break;
    std::size_t i = 0;
    while (i < count && keys[i].key != *key) ++i;
    if (i == count) {
      if (unknown == UnknownKeys::Refuse) return fail(Error::UnknownField);
      PT_TRY(r.skipValue());
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (seen & bit) return fail(Error::DuplicateField);
    seen |= bit;
    PT_TRY(read(i));
  }
  for (std::size_t i = 0; i < count; ++i)
    if (keys[i].required && !(seen & (std::uint64_t{1} << i))) return fail(Error::MissingField);
  return {};
}

// One key of a record with the reader of its value (none: the value is
// skipped).
struct Field {
  std::string_view key;
  bool required;
  std::function<Result<void>(Reader&)> read;
};

// A string value (readString's rule) stored in `into`.
Field stringField(std::string_view key, std::string& into, bool required = true);
// A string or null (readOptionalString's rule), never required: an absent
// key leaves `into` as it was.
Field optionalStringField(std::string_view key, std::optional<std::string>& into);

// readRecord above, each field reading its own value.
Result<void> readRecord(Reader& r, std::span<const Field> fields, UnknownKeys unknown);
inline Result<void> readRecord(Reader& r, std::initializer_list<Field> fields, UnknownKeys unknown) {
  return readRecord(r, std::span<const Field>(fields.begin(), fields.size()), unknown);
}

// Compact: python's json.dumps(v, separators=(",", ":"), ensure_ascii=False).
// Indent2: python's json.dumps(v, indent=2, ensure_ascii=False).
enum class Style { Compact, Indent2 };

class Writer {
 public:
  explicit Writer(Style style) : style_(style) {}

  void beginObject();
  void endObject();
  // A key of the current object; its value is written next.
  void key(std::string_view k);
  // A byte string. Escapes \" \\ \b \f \n \r \t, other bytes below 0x20 as
  // \u00xx; everything else raw. A byte string that is not valid UTF-8 is
  // written as an array of its byte values, which the reader reads back as
  // the same bytes.
  void string(std::string_view s);
  void unsignedValue(std::uint64_t v);
  void boolean(bool b);
  void null();
  void beginArray();
  void endArray();

  // The text written so far.
  std::string_view view() const noexcept { return out_; }
  std::size_t size() const noexcept { return out_.size(); }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void open(char c);
  void close(char c);
  void newline(std::size_t depth);

  Style style_;
  std::string out_;
  std::vector<bool> nonEmpty_;  // one per open container
  bool afterKey_ = false;
};

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing
// beyond U+10FFFF).
bool isValidUtf8(std::string_view s) noexcept;

}  // namespace plumtessel::json
