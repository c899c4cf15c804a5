/*
 * Checks a JSON reader and writer against tables of documents and expected outcomes. A typical
 * helper reads one value and then calls end(), so that leftover text counts as an error, and the
 * value or error name is turned into text for comparison. Records go through one sample reader,
 * run once refusing unknown keys and once skipping them. The writer is held to fixed texts that
 * python3 also reproduces, and its output is fed back to the reader to show that the bytes
 * survive. Reader works on a view, so a document must outlive it.
 */
#include "platform/json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/test_support.h"

namespace plumtessel::json {
namespace {

using Outcome = std::variant<std::uint64_t, Error>;
using TextOutcome = std::variant<std::string, Error>;

// Value and error become one text, so a table can hold either and a failed comparison prints
// something readable. Digits cannot be mistaken for an error name.
std::string describe(const Outcome& o) {
  if (auto* v = std::get_if<std::uint64_t>(&o)) return std::to_string(*v);
  return std::string(errorName(std::get<Error>(o)));
}

// The quotes keep a string apart from an error: the text SyntaxError prints with quotes, the error
// without. Concatenating std::string keeps embedded NULs, so those take part in the comparison.
std::string describe(const TextOutcome& o) {
  if (auto* v = std::get_if<std::string>(&o)) return "\"" + *v + "\"";
  return std::string(errorName(std::get<Error>(o)));
}

std::string describe(const Result<void>& r) { return r ? "ok" : std::string(errorName(r.error())); }

// Reads one unsigned value that must be the whole document. The value's own error wins; end() then
// allows whitespace and refuses other text, so "1 " gives 1.
template <class T>
Outcome readWhole(std::string_view doc) {
  Reader r(doc);
  auto v = r.readUnsigned<T>();
  if (!v) return v.error();
  if (auto e = r.end(); !e) return e.error();
  return std::uint64_t{*v};
}

// ------------------------------------------------------------ unsigned rule

struct UnsignedCase {
  std::string text;
  unsigned bits;   // width of the field
  Outcome number;  // the text as a JSON number token
  Outcome string;  // the text inside a JSON string
};

constexpr std::uint64_t kU64Max = 18446744073709551615ull;

// Where a text is no JSON number, the bare token is malformed JSON while the
// same text inside a string is a string holding no number.
const UnsignedCase kUnsignedCases[] = {
    {"0", 64, 0ull, 0ull},
    {"42", 32, 42ull, 42ull},
    {"1.0", 32, 1ull, 1ull},
    {"1e3", 32, 1000ull, 1000ull},
    {"2.50e1", 32, 25ull, 25ull},
    {"1.0e2", 64, 100ull, 100ull},
    {"1E+2", 64, 100ull, 100ull},
    {"100e-2", 64, 1ull, 1ull},
    {"0.000e-5", 64, 0ull, 0ull},
    {"-0", 32, 0ull, 0ull},
    {"-0.0e7", 32, 0ull, 0ull},
    {"0e99999999999999999999", 64, 0ull, 0ull},
    {"255", 8, 255ull, 255ull},
    {"256", 8, Error::Overflow, Error::Overflow},
    {"65535", 16, 65535ull, 65535ull},
    {"65536", 16, Error::Overflow, Error::Overflow},
    {"4294967295", 32, 4294967295ull, 4294967295ull},
    {"4294967296", 32, Error::Overflow, Error::Overflow},
    {"18446744073709551615", 64, kU64Max, kU64Max},
    {"1.8446744073709551615e19", 64, kU64Max, kU64Max},
    {"18446744073709551616", 64, Error::Overflow, Error::Overflow},
    {"1e20", 64, Error::Overflow, Error::Overflow},
    {"1e400", 64, Error::Overflow, Error::Overflow},
    {"-1", 64, Error::Overflow, Error::Overflow},
    {"-1e400", 64, Error::Overflow, Error::Overflow},
    // A real fraction is reported as such, before its sign or size.
    {"1.5", 64, Error::InvalidNumber, Error::InvalidNumber},
    {"1.23e1", 64, Error::InvalidNumber, Error::InvalidNumber},
    {"1e-1", 64, Error::InvalidNumber, Error::InvalidNumber},
    {"1e-400", 64, Error::InvalidNumber, Error::InvalidNumber},
    {"-1.5", 64, Error::InvalidNumber, Error::InvalidNumber},
    {"1.5e400", 64, Error::Overflow, Error::Overflow},
    // No JSON number at all.
    {"01", 64, Error::SyntaxError, Error::InvalidCharacter},
    {"+1", 64, Error::SyntaxError, Error::InvalidCharacter},
    {".5", 64, Error::SyntaxError, Error::InvalidCharacter},
    {"1.", 64, Error::UnexpectedEndOfInput, Error::InvalidCharacter},
    {"1e", 64, Error::UnexpectedEndOfInput, Error::InvalidCharacter},
    {"-", 64, Error::UnexpectedEndOfInput, Error::InvalidCharacter},
    {"1.e5", 64, Error::SyntaxError, Error::InvalidCharacter},
    {"0x10", 64, Error::SyntaxError, Error::InvalidCharacter},
    {"", 64, Error::UnexpectedEndOfInput, Error::InvalidCharacter},
    {" 1", 64, 1ull, Error::InvalidCharacter},
    {"1 ", 64, 1ull, Error::InvalidCharacter},
    {"abc", 64, Error::SyntaxError, Error::InvalidCharacter},
    {"NaN", 64, Error::SyntaxError, Error::InvalidCharacter},
};

// Turns the table's run-time width into the template argument. A width other than 8, 16 or 32
// reads as 64 bits.
Outcome readAs(unsigned bits, std::string_view doc) {
  switch (bits) {
    case 8: return readWhole<std::uint8_t>(doc);
    case 16: return readWhole<std::uint16_t>(doc);
    case 32: return readWhole<std::uint32_t>(doc);
    default: return readWhole<std::uint64_t>(doc);
  }
}

// A number counts by its value, not its spelling: 2.50e1 is 25 and 100e-2 is 1, both whole, while
// 1.23e1 is 12.3 and refused. 1.5e400 has no fraction left after its exponent, so it overflows.
// Minus zero is 0, but -1 lies below the range and is an overflow.
TEST(JsonUnsigned, NumbersAndNumericStrings) {
  for (const auto& c : kUnsignedCases) {
    EXPECT_EQ(describe(readAs(c.bits, c.text)), describe(c.number)) << "number " << c.text;
    // The quotes are added without escaping, which works because no text in the table has a quote
    // or a backslash. Inside them a space is part of the text, so " 1" is a number when bare and
    // an invalid character when quoted.
    EXPECT_EQ(describe(readAs(c.bits, "\"" + c.text + "\"")), describe(c.string)) << "string \"" << c.text << "\"";
  }
}

// The raw literal hands the backslashes to the reader. U+0031 and U+0032 are the digits 1 and 2,
// so decoding comes before the number rule.
TEST(JsonUnsigned, EscapedDigitsCountAsTheirCharacters) { EXPECT_EQ(describe(readAs(32, R"("\u0031\u0032")")), "12"); }

TEST(JsonUnsigned, OtherTokensAreUnexpected) {
  for (const char* doc : {"true", "false", "null", "[1]", "{}"}) {
    EXPECT_EQ(describe(readAs(64, doc)), "UnexpectedToken") << doc;
  }
  // A wrong token that is itself malformed or cut off reports that instead.
  EXPECT_EQ(describe(readAs(64, "nul")), "UnexpectedEndOfInput");
  EXPECT_EQ(describe(readAs(64, "trve")), "SyntaxError");
}

// ------------------------------------------------------------ strings

TextOutcome readText(std::string_view doc) {
  Reader r(doc);
  auto v = r.readString();
  if (!v) return v.error();
  if (auto e = r.end(); !e) return e.error();
  return *v;
}

struct StringCase {
  std::string doc;
  TextOutcome expected;
};

const StringCase kStringCases[] = {
    {R"("abc")", std::string("abc")},
    {R"("")", std::string()},
    {R"("q\"b\\s\/b\bf\fn\nr\rt\t")", std::string("q\"b\\s/b\bf\fn\nr\rt\t")},
    {R"("\u00e9\u00C9")", std::string("\xC3\xA9\xC3\x89")},
    {R"("\u20ac")", std::string("\xE2\x82\xAC")},
    {R"("\ud83d\ude00")", std::string("\xF0\x9F\x98\x80")},
    {R"("a\u0000b")", std::string("a\0b", 3)},
    {"\"\xFF\xFE\x80 raw\"", std::string("\xFF\xFE\x80 raw")},  // not checked as UTF-8
    {"\"\x7F\"", std::string("\x7F")},
    // Byte arrays, each element by the unsigned rule for 0 to 255.
    {"[104, 105]", std::string("hi")},
    {"[]", std::string()},
    {"[0,255,1.0,\"65\"]", std::string("\0\xFF\x01"
                                       "A",
                                       4)},
    {"[256]", Error::Overflow},
    {"[-1]", Error::Overflow},
    {"[1.5]", Error::InvalidNumber},
    {"[\"x\"]", Error::InvalidCharacter},
    {"[null]", Error::UnexpectedToken},
    {"[[1]]", Error::UnexpectedToken},
    {"[1,]", Error::SyntaxError},
    {"[,1]", Error::SyntaxError},
    {"[1 2]", Error::SyntaxError},
    {"[1", Error::UnexpectedEndOfInput},
    // Other tokens.
    {"1", Error::UnexpectedToken},
    {"true", Error::UnexpectedToken},
    {"null", Error::UnexpectedToken},
    {"{}", Error::UnexpectedToken},
    {"1.", Error::UnexpectedEndOfInput},
    {"tru", Error::UnexpectedEndOfInput},
    // Malformed strings.
    {"\"a\x01\"", Error::SyntaxError},
    {"\"a\nb\"", Error::SyntaxError},
    {"\"tab\there\"", Error::SyntaxError},
    {R"("\x")", Error::SyntaxError},
    {R"("\u12g4")", Error::SyntaxError},
    {R"("\U0041")", Error::SyntaxError},
    // A lone surrogate escape names no character and has no bytes.
    {R"("\ud800")", Error::SyntaxError},
    {R"("\udc00")", Error::SyntaxError},
    {R"("\ud800x")", Error::SyntaxError},
    {R"("\ud800\n")", Error::SyntaxError},
    {R"("\ud800\u0041")", Error::SyntaxError},
    {R"("\ud800\ud800")", Error::SyntaxError},
    {R"("abc)", Error::UnexpectedEndOfInput},
    {R"("\)", Error::UnexpectedEndOfInput},
    {R"("\u12)", Error::UnexpectedEndOfInput},
    {R"("\ud800)", Error::UnexpectedEndOfInput},
    {R"("\ud800\u)", Error::UnexpectedEndOfInput},
    // What may follow the value.
    {"  \"a\" \n\t\r", std::string("a")},
    {"\"a\" \"b\"", Error::SyntaxError},
    {"\"a\"x", Error::SyntaxError},
    {"\"a\"\f", Error::SyntaxError},
    {"", Error::UnexpectedEndOfInput},
    {" \n ", Error::UnexpectedEndOfInput},
    {"\xEF\xBB\xBF\"a\"", Error::SyntaxError},
};

TEST(JsonString, StringsAndByteArrays) {
  for (const auto& c : kStringCases) {
    EXPECT_EQ(describe(readText(c.doc)), describe(c.expected)) << c.doc;
  }
}

TEST(JsonString, PlainStringsAreViewsIntoTheDocument) {
  const std::string doc = R"(["plain", "esc\naped", [65]])";
  Reader r(doc);
  // Needed where the text differs from the document's bytes, as after an escape or in a byte
  // array. The checks compare such a view at once, before scratch is used again.
  std::string scratch;
  ASSERT_TRUE(r.beginArray());
  // nextElement moves to the next value and says whether there is one; it must come before a read,
  // the first included.
  ASSERT_TRUE(*r.nextElement());
  auto plain = r.readStringView(scratch);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "plain");
  // A pointer inside doc's own buffer shows that a string without escapes is not copied.
  EXPECT_GE(plain->data(), doc.data());
  EXPECT_LT(plain->data(), doc.data() + doc.size());
  ASSERT_TRUE(*r.nextElement());
  EXPECT_EQ(*r.readStringView(scratch), "esc\naped");
  ASSERT_TRUE(*r.nextElement());
  EXPECT_EQ(*r.readStringView(scratch), "A");
  EXPECT_FALSE(*r.nextElement());
  EXPECT_TRUE(r.end());
}

// ------------------------------------------------------------ bool, null, enum

TEST(JsonScalars, BoolAndNull) {
  struct Case {
    std::string doc;
    std::string expected;
  };
  const Case cases[] = {
      {"true", "true"},
      {"false", "false"},
      {"null", "UnexpectedToken"},
      {"\"true\"", "UnexpectedToken"},
      {"1", "UnexpectedToken"},
      {"tru", "UnexpectedEndOfInput"},
      {"fals3", "SyntaxError"},
      {"True", "SyntaxError"},
  };
  for (const auto& c : cases) {
    Reader r(c.doc);
    auto b = r.readBool();
    // Success and the value are separate questions: b says whether a bool was read, *b which one,
    // so a false that was read is not taken for an error.
    std::string got = b ? (*b ? "true" : "false") : std::string(errorName(b.error()));
    EXPECT_EQ(got, c.expected) << c.doc;
  }

  Reader n("null");
  EXPECT_EQ(n.readNullOr(), Result<bool>(true));
  EXPECT_TRUE(n.end());
  // Anything else stays in place for the next read.
  Reader v(" 7");
  EXPECT_EQ(v.readNullOr(), Result<bool>(false));
  EXPECT_EQ(v.readUnsigned<std::uint32_t>(), Result<std::uint32_t>(7));
  // Once the value begins with n it has to be null: cut short it is an early end, and misspelled,
  // as in the next line, a syntax error. Neither returns false for a later read.
  EXPECT_EQ(Reader("nul").readNullOr(), Result<bool>(fail(Error::UnexpectedEndOfInput)));
  EXPECT_EQ(Reader("nulL").readNullOr(), Result<bool>(fail(Error::SyntaxError)));
}

TEST(JsonScalars, EnumByNameOrIndex) {
  // The index readEnum returns is the position here, so "symlink" and 2 both give 2.
  constexpr std::string_view kinds[] = {"file", "directory", "symlink", "hardlink"};
  struct Case {
    std::string doc;
    std::string expected;
  };
  // A bare number follows its value, so 3.0 is 3, but text must be a name or plain digits, so
  // "2.0" is refused. Out of range, negative and fractional values report InvalidEnumTag here, not
  // the Overflow or InvalidNumber of readUnsigned.
  const Case cases[] = {
      {"\"file\"", "0"},
      {"\"symlink\"", "2"},
      {"2", "2"},
      {"\"2\"", "2"},
      {"3.0", "3"},
      {"\"Symlink\"", "InvalidEnumTag"},
      {"\"symlink \"", "InvalidEnumTag"},
      {"4", "InvalidEnumTag"},
      {"\"4\"", "InvalidEnumTag"},
      {"\"99999999999999999999999\"", "InvalidEnumTag"},
      {"-1", "InvalidEnumTag"},
      {"1.5", "InvalidEnumTag"},
      {"\"\"", "InvalidEnumTag"},
      {"\"2.0\"", "InvalidEnumTag"},
      {"null", "UnexpectedToken"},
      {"true", "UnexpectedToken"},
      {"[\"file\"]", "UnexpectedToken"},
      {"01", "SyntaxError"},
  };
  for (const auto& c : cases) {
    Reader r(c.doc);
    auto v = r.readEnum(kinds);
    std::string got = v ? std::to_string(*v) : std::string(errorName(v.error()));
    if (v) {
      // end() is consulted after a successful read alone, so it cannot hide the error of the
      // value.
      if (auto e = r.end(); !e) got = std::string(errorName(e.error()));
    }
    EXPECT_EQ(got, c.expected) << c.doc;
  }
}

// ------------------------------------------------------------ records

struct Sample {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> note;
  std::vector<std::uint32_t> list;
  // The nested record's one value, stored flat. It stays unset both when "inner" is missing and
  // when it is null.
  std::optional<std::string> inner_id;
};

// A record of the shape the system's records have: a required string, an
// unsigned with a default, an optional string, a list and a nested record
// that may be null.
Result<Sample> readSample(std::string_view doc, UnknownKeys unknown) {
  Sample s;
  Reader r(doc);
  // An entry holds the key, whether it is required, and the reader for its value. The readers fill
  // s by reference in the document's order of keys, so they must not rely on one another having
  // run.
  PT_TRY(readRecord(r,
                    {
                        {"name", true,
                         [&](Reader& rd) -> Result<void> {
                           // PT_TRY returns from the lambda here; the error then travels through
                           // readRecord to the outer PT_TRY, which returns it from readSample.
                           s.name = PT_TRY(rd.readString());
                           return {};
                         }},
                        {"size", false,
                         [&](Reader& rd) -> Result<void> {
                           s.size = PT_TRY(rd.readUnsigned<std::uint64_t>());
                           return {};
                         }},
                        {"note", false,
                         [&](Reader& rd) -> Result<void> {
                           s.note = PT_TRY(rd.readOptionalString());
                           return {};
                         }},
                        {"list", false,
                         [&](Reader& rd) -> Result<void> {
                           // Takes the opening bracket; a null is refused, unlike for note and
                           // inner.
                           PT_TRY(rd.beginArray());
                           while (PT_TRY(rd.nextElement())) s.list.push_back(PT_TRY(rd.readUnsigned<std::uint32_t>()));
                           return {};
                         }},
                        {"inner", false,
                         [&](Reader& rd) -> Result<void> {
                           // A null is consumed and leaves inner_id unset. Otherwise the value is
                           // still in place for readRecord, which gets the same unknown setting,
                           // so the nested record is as strict as the outer one.
                           if (PT_TRY(rd.readNullOr())) return {};
                           return readRecord(rd,
                                             {{"id", true,
                                               [&](Reader& ri) -> Result<void> {
                                                 s.inner_id = PT_TRY(ri.readString());
                                                 return {};
                                               }}},
                                             unknown);
                         }},
                    },
                    unknown));
  // Runs after readRecord has checked the required keys, so {"size":1} followed by stray text
  // reports MissingField, not SyntaxError.
  PT_TRY(r.end());
  return s;
}

std::string outcome(std::string_view doc, UnknownKeys unknown) {
  auto s = readSample(doc, unknown);
  return s ? "ok" : std::string(errorName(s.error()));
}

struct RecordCase {
  std::string doc;
  std::string strict;   // UnknownKeys::Refuse
  std::string lenient;  // UnknownKeys::Skip
};

// The two columns part at an unknown key. Strict reading stops at the key and does not judge its
// value; lenient reading has to parse the value to skip it, so "extra":01 is UnknownField in one
// and SyntaxError in the other. A required key in the wrong case, "Name", is unknown to the first
// and leaves a missing field in the second.
const RecordCase kRecordCases[] = {
    {R"({"name":"a"})", "ok", "ok"},
    {R"( { "inner" : null , "name" : "a" , "size" : "7" } )", "ok", "ok"},
    {R"({"name":"a","note":null,"list":[],"inner":{"id":"x"}})", "ok", "ok"},
    // Keys outside the record, with values of every shape.
    {R"({"name":"a","extra":1})", "UnknownField", "ok"},
    {R"({"extra":{"x":[1,{"y":null,"z":[true,false,"s\"]"]}],"w":{}},"name":"a"})", "UnknownField", "ok"},
    {R"({"name":"a","inner":{"id":"x","more":[[]]}})", "UnknownField", "ok"},
    {R"({"name":"a","extra":"\ud800"})", "UnknownField", "SyntaxError"},
    {R"({"name":"a","extra":[1,2}})", "UnknownField", "SyntaxError"},
    {R"({"name":"a","extra":{"k" 1}})", "UnknownField", "SyntaxError"},
    {R"({"name":"a","extra":{1:2}})", "UnknownField", "SyntaxError"},
    {R"({"name":"a","extra":[1,]})", "UnknownField", "SyntaxError"},
    {R"({"name":"a","extra":01})", "UnknownField", "SyntaxError"},
    // Repeated keys, in document order with the other errors.
    {R"({"name":"a","name":"b"})", "DuplicateField", "DuplicateField"},
    {R"({"name":"a","note":null,"note":"x"})", "DuplicateField", "DuplicateField"},
    {R"({"name":"a","bogus":1,"name":"b"})", "UnknownField", "DuplicateField"},
    {R"({"name":"a","inner":{"id":"x","id":"y"}})", "DuplicateField", "DuplicateField"},
    // Only the record's own keys are tracked; a skipped key may repeat.
    {R"({"name":"a","bogus":1,"bogus":2})", "UnknownField", "ok"},
    // Missing keys are known only once the object is closed.
    {R"({"size":1})", "MissingField", "MissingField"},
    {R"({})", "MissingField", "MissingField"},
    {R"({"name":"a","inner":{}})", "MissingField", "MissingField"},
    {R"({"size":1.5})", "InvalidNumber", "InvalidNumber"},
    {R"({"size":1} trailing)", "MissingField", "MissingField"},
    {R"({"size":1,"name":)", "UnexpectedEndOfInput", "UnexpectedEndOfInput"},
    // Wrong kinds of value.
    {R"({"name":null})", "UnexpectedToken", "UnexpectedToken"},
    {R"({"name":"a","note":5})", "UnexpectedToken", "UnexpectedToken"},
    {R"({"name":"a","list":null})", "UnexpectedToken", "UnexpectedToken"},
    {R"({"name":"a","list":[1,"x"]})", "InvalidCharacter", "InvalidCharacter"},
    {R"({"name":"a","inner":[]})", "UnexpectedToken", "UnexpectedToken"},
    {R"([])", "UnexpectedToken", "UnexpectedToken"},
    {R"(null)", "UnexpectedToken", "UnexpectedToken"},
    {R"("name")", "UnexpectedToken", "UnexpectedToken"},
    {R"(7)", "UnexpectedToken", "UnexpectedToken"},
    // Malformed objects.
    {R"({"name" "a"})", "SyntaxError", "SyntaxError"},
    {R"({"name":"a",})", "SyntaxError", "SyntaxError"},
    {R"({,"name":"a"})", "SyntaxError", "SyntaxError"},
    {R"({"name":"a" "size":1})", "SyntaxError", "SyntaxError"},
    {R"({name:"a"})", "SyntaxError", "SyntaxError"},
    {R"({"name":"a"])", "SyntaxError", "SyntaxError"},
    {R"({"name":})", "SyntaxError", "SyntaxError"},
    {R"({"na\me":"a"})", "SyntaxError", "SyntaxError"},
    {R"({"name":"a"}})", "SyntaxError", "SyntaxError"},
    {R"({"name":"a"}{})", "SyntaxError", "SyntaxError"},
    {R"({"name":"a"} x)", "SyntaxError", "SyntaxError"},
    {"{\"name\":\"a\"}\n\t\r ", "ok", "ok"},
    {"", "UnexpectedEndOfInput", "UnexpectedEndOfInput"},
    {"  ", "UnexpectedEndOfInput", "UnexpectedEndOfInput"},
    // A key is matched after decoding, exactly and with case.
    {R"({"n\u0061me":"a"})", "ok", "ok"},
    {R"({"Name":"a"})", "UnknownField", "MissingField"},
};

TEST(JsonRecord, KeysStrictAndLenient) {
  for (const auto& c : kRecordCases) {
    EXPECT_EQ(outcome(c.doc, UnknownKeys::Refuse), c.strict) << c.doc;
    EXPECT_EQ(outcome(c.doc, UnknownKeys::Skip), c.lenient) << c.doc;
  }
}

TEST(JsonRecord, ValuesAndDefaults) {
  // The keys come in another order than the field list, and values use the alternate forms: "1e3"
  // reads as 1000, [97,98] as "ab" and 5e0 as 5.
  auto s = readSample(R"({"list":[3,"4",5e0],"inner":{"id":"x"},"size":"1e3","name":[97,98]})", UnknownKeys::Refuse);
  ASSERT_TRUE(s) << errorName(s.error());
  EXPECT_EQ(s->name, "ab");
  EXPECT_EQ(s->size, 1000u);
  EXPECT_EQ(s->note, std::nullopt);
  EXPECT_EQ(s->list, (std::vector<std::uint32_t>{3, 4, 5}));
  EXPECT_EQ(s->inner_id, "x");

  // Required means that the key is present; an empty string satisfies it.
  auto d = readSample(R"({"name":"","note":"n"})", UnknownKeys::Refuse);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size, 0u);
  EXPECT_EQ(d->note, "n");
  EXPECT_EQ(d->inner_id, std::nullopt);
}

// Every cut of a well-formed document is an early end, never another error:
// a reader that guessed at a truncated number, literal or escape would show
// here.
TEST(JsonRecord, EveryTruncationIsUnexpectedEnd) {
  // The text must end with its closing brace: trailing whitespace would give a cut that is already
  // complete and reads as ok.
  const std::string doc = R"({"name":"a\"\u00e9\ud83d\ude00","size":-0.0e1,"note":null,"list":[1,2.0e0,"3"],)"
                          R"("inner":{"id":[104]},"skip":{"a":[true,false,null,"x",{}],"b":-1.5E-3}})";
  ASSERT_EQ(outcome(doc, UnknownKeys::Skip), "ok");
  for (std::size_t n = 0; n < doc.size(); ++n) {
    const std::string cut = doc.substr(0, n);
    EXPECT_EQ(outcome(cut, UnknownKeys::Skip), "UnexpectedEndOfInput") << cut;
  }
}

TEST(JsonRecord, DeepNestingIsSkippedWithoutRecursion) {
  // Deep enough that a skipper making a call per level would risk running out of stack.
  const std::size_t depth = 200000;
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_EQ(outcome(R"({"name":"a","deep":)" + deep + "}", UnknownKeys::Skip), "ok");
  // One bracket short, so the final brace meets an open array.
  std::string unclosed = std::string(depth, '[') + std::string(depth - 1, ']');
  EXPECT_EQ(outcome(R"({"name":"a","deep":)" + unclosed + "}", UnknownKeys::Skip), "SyntaxError");
  // An object needs a key, so the second brace of the run is already a syntax error and the reader
  // does not get to the missing end.
  EXPECT_EQ(outcome(R"({"name":"a","deep":)" + std::string(depth, '{'), UnknownKeys::Skip), "SyntaxError");
}

TEST(JsonRecord, FieldWithoutReaderSkipsItsValue) {
  Reader r(R"({"keep":1,"ignored":{"a":[1,2]}})");
  std::uint32_t keep = 0;
  // The empty third member leaves "ignored" without a reader. The key still counts as known, so
  // Refuse accepts it, and its value is skipped whole, which lets end() succeed below.
  auto res = readRecord(r,
                        {{"keep", true,
                          [&](Reader& rd) -> Result<void> {
                            keep = PT_TRY(rd.readUnsigned<std::uint32_t>());
                            return {};
                          }},
                         {"ignored", false, {}}},
                        UnknownKeys::Refuse);
  EXPECT_EQ(describe(res), "ok");
  EXPECT_EQ(keep, 1u);
  EXPECT_TRUE(r.end());
}

// ------------------------------------------------------------ writers

// A record touching every form the writers have: nested objects and arrays,
// empty ones, null, booleans, the largest number, and strings with every
// escape and raw non-ASCII text.
void writeFixture(Writer& w) {
  // In an object a key() comes before its value; the writer puts in commas, line breaks and
  // indentation itself. Both expected texts below depend on this order of calls, so a change here
  // means changing them too.
  w.beginObject();
  w.key("schema_version");
  w.unsignedValue(1);
  w.key("name");
  w.string("Caf\xC3\xA9 \"Plum\" \\ \xF0\x9F\x98\x80");
  w.key("controls");
  w.string(std::string("\x00\x01\x08\x09\x0A\x0B\x0C\x0D\x1F\x7F/", 11));
  w.key("size");
  w.unsignedValue(18446744073709551615ull);
  w.key("ok");
  w.boolean(true);
  w.key("failed");
  w.boolean(false);
  w.key("absent");
  w.null();
  w.key("versions");
  w.beginArray();
  w.unsignedValue(1);
  w.endArray();
  w.key("empty_list");
  w.beginArray();
  w.endArray();
  w.key("empty_object");
  w.beginObject();
  w.endObject();
  w.key("entries");
  w.beginArray();
  w.beginObject();
  w.key("path");
  w.string("a/b");
  w.key("list");
  w.beginArray();
  w.string("");
  w.null();
  w.beginArray();
  w.endArray();
  w.endArray();
  w.endObject();
  w.beginObject();
  w.endObject();
  w.endArray();
  w.endObject();
}

// Both checked against python3's json.dumps (indent=2, and
// separators=(",", ":"), each with ensure_ascii=False).
const std::string kFixtureIndent2 =
    "{\n"
    "  \"schema_version\": 1,\n"
    "  \"name\": \"Caf\xC3\xA9 \\\"Plum\\\" \\\\ \xF0\x9F\x98\x80\",\n"
    "  \"controls\": \"\\u0000\\u0001\\b\\t\\n\\u000b\\f\\r\\u001f\x7F/\",\n"
    "  \"size\": 18446744073709551615,\n"
    "  \"ok\": true,\n"
    "  \"failed\": false,\n"
    "  \"absent\": null,\n"
    "  \"versions\": [\n"
    "    1\n"
    "  ],\n"
    "  \"empty_list\": [],\n"
    "  \"empty_object\": {},\n"
    "  \"entries\": [\n"
    "    {\n"
    "      \"path\": \"a/b\",\n"
    "      \"list\": [\n"
    "        \"\",\n"
    "        null,\n"
    "        []\n"
    "      ]\n"
    "    },\n"
    "    {}\n"
    "  ]\n"
    "}";

// The same document without spaces. It also serves as python3's input, so it must match the
// indented text value for value.
const std::string kFixtureCompact =
    "{\"schema_version\":1,\"name\":\"Caf\xC3\xA9 \\\"Plum\\\" \\\\ \xF0\x9F\x98\x80\","
    "\"controls\":\"\\u0000\\u0001\\b\\t\\n\\u000b\\f\\r\\u001f\x7F/\","
    "\"size\":18446744073709551615,\"ok\":true,\"failed\":false,\"absent\":null,"
    "\"versions\":[1],\"empty_list\":[],\"empty_object\":{},"
    "\"entries\":[{\"path\":\"a/b\",\"list\":[\"\",null,[]]},{}]}";

TEST(JsonWriter, MatchesTheReferenceForms) {
  Writer indent(Style::Indent2);
  writeFixture(indent);
  EXPECT_EQ(indent.take(), kFixtureIndent2);
  Writer compact(Style::Compact);
  writeFixture(compact);
  EXPECT_EQ(compact.take(), kFixtureCompact);
}

// Python rebuilds both expected texts from the compact one, so the constants are checked here and
// the writer is checked against the constants in the test above.
TEST(JsonWriter, PythonWritesTheSameText) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
  // A NUL separates the two forms; it cannot occur in either, since control characters are written
  // as escapes. The doubled backslash leaves \0 for Python to interpret.
  const char* script =
      "import json,sys\n"
      "v=json.loads(sys.stdin.buffer.read())\n"
      "a=json.dumps(v,indent=2,ensure_ascii=False)\n"
      "b=json.dumps(v,separators=(',',':'),ensure_ascii=False)\n"
      "sys.stdout.buffer.write((a+'\\0'+b).encode())\n";
  test::RunOptions opts;
  opts.stdin_data = kFixtureCompact;
  auto res = test::run({"/usr/bin/python3", "-c", script}, opts);
  ASSERT_EQ(res.exit_code, 0) << res.err;
  // Built with a count, as the literal "\0" would append an empty string.
  EXPECT_EQ(res.out, kFixtureIndent2 + std::string(1, '\0') + kFixtureCompact);
}

TEST(JsonWriter, TopLevelScalarsAndEmptyContainers) {
  // A document need not be an object, and an empty array stays [] in the indented style too.
  for (Style style : {Style::Compact, Style::Indent2}) {
    Writer a(style);
    a.unsignedValue(0);
    EXPECT_EQ(a.take(), "0");
    Writer b(style);
    b.beginArray();
    b.endArray();
    EXPECT_EQ(b.take(), "[]");
    Writer c(style);
    c.string("x");
    EXPECT_EQ(c.take(), "\"x\"");
  }
}

// Text that is not UTF-8 cannot be a JSON string; it is written as its byte
// values, which the reader takes back as the same bytes.
TEST(JsonWriter, NonUtf8TextBecomesByteArray) {
  struct Case {
    std::string bytes;
    bool utf8;
  };
  const Case cases[] = {
      {"plain", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", true},
      {"\xFF", false},
      {"a\x80", false},
      {"\xC3", false},              // cut off
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xF0\x9F\x98", false},      // cut off
      {"\xE2\x28\xA1", false},      // bad continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUtf8(c.bytes), c.utf8) << testing::PrintToString(c.bytes);
    Writer w(Style::Compact);
    w.beginObject();
    w.key("s");
    w.string(c.bytes);
    w.endObject();
    const std::string text = w.take();
    // Both sides are booleans: the array form must appear exactly when the bytes are not UTF-8. In
    // that case the whole text becomes numbers, so "a\x80" is [97,128].
    EXPECT_EQ(text.find("\"s\":[") != std::string::npos, !c.utf8) << text;
    Reader r(text);
    std::string back;
    auto res = readRecord(r,
                          {{"s", true,
                            [&](Reader& rd) -> Result<void> {
                              back = PT_TRY(rd.readString());
                              return {};
                            }}},
                          UnknownKeys::Refuse);
    ASSERT_TRUE(res) << text;
    EXPECT_EQ(back, c.bytes);
  }
  Writer w(Style::Indent2);
  // One bad byte turns the whole string into an array, so the valid 0x01 is written as a number as
  // well.
  w.string("\xFF\x01");
  EXPECT_EQ(w.take(), "[\n  255,\n  1\n]");
}

// Every byte value survives writing and reading in both forms.
TEST(JsonWriter, EveryByteRoundTrips) {
  std::string all;
  // The single-byte characters, followed by é as two bytes. This keeps the text valid UTF-8, so
  // the writer uses the string form and its escapes; a lone byte from 0x80 up would switch it to
  // the array form.
  for (int b = 0; b < 0x80; ++b) all += static_cast<char>(b);
  all += "\xC3\xA9";
  for (Style style : {Style::Compact, Style::Indent2}) {
    Writer w(style);
    w.string(all);
    const std::string text = w.take();
    EXPECT_EQ(describe(readText(text)), describe(TextOutcome(all)));
  }
}

}  // namespace
}  // namespace plumtessel::json
