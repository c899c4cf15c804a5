/*
 * Reads JSON by pulling one token at a time out of a text held in memory, and writes it by
 * appending to a string. A read looks past whitespace at the first byte of a value, branches on it
 * and moves pos_ beyond the token, while ctx_ tells the next call whether a container was just
 * opened and so needs no comma yet. A caller opens a container, asks for the next key or element
 * until told that it is closed, and reads or skips one value in between. The writer mirrors this
 * with one flag per open container and one for a key awaiting its value, from which beforeValue
 * works out the commas.
 */
#include "platform/json.h"

#include <array>
#include <charconv>
#include <cstring>

#include "platform/hex.h"
#include "platform/utf8.h"

namespace plumtessel::json {

namespace {

constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Bytes that end the plain run of a string while reading: the closing quote,
// the backslash and the raw control bytes that strict JSON refuses.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (std::size_t i = 0; i < 0x20; ++i) t[i] = true;
  t[static_cast<unsigned char>('"')] = true;
  t[static_cast<unsigned char>('\\')] = true;
  return t;
}();

// Bytes the writers escape.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  // The same set as kStringStop, so text the writers copy raw is taken back by scanString as a
  // plain run.
  std::array<bool, 256> t{};
  for (std::size_t i = 0; i < 0x20; ++i) t[i] = true;
  t[static_cast<unsigned char>('"')] = true;
  t[static_cast<unsigned char>('\\')] = true;
  return t;
}();

// Expects cp to be at most 0x10FFFF and no surrogate, which scanString sees to before calling.
// 0xE9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// Checks the whole text against the number grammar first, then works on its significant digits and
// a power of ten. "2.50e1" has the digits 250; dropping the last zero leaves 25 with scale 1 - 2 +
// 1 = 0, so the result is 25.
Result<std::uint64_t> parseUnsigned(std::string_view text, std::uint64_t max) noexcept {
  const std::size_t n = text.size();
  std::size_t i = 0;
  bool negative = false;
  if (i < n && text[i] == '-') {
    negative = true;
    ++i;
  }
  const std::size_t intBegin = i;
  // A leading zero stands alone: for "01" the scan stops at the 1, and the check that the whole
  // text was used refuses it.
  if (i < n && text[i] == '0') {
    ++i;
  } else if (i < n && text[i] >= '1' && text[i] <= '9') {
    while (i < n && isDigit(text[i])) ++i;
  } else {
    return fail(Error::InvalidCharacter);
  }
  const std::size_t intEnd = i;
  std::size_t fracBegin = i, fracEnd = i;
  if (i < n && text[i] == '.') {
    ++i;
    fracBegin = i;
    while (i < n && isDigit(text[i])) ++i;
    fracEnd = i;
    if (fracEnd == fracBegin) return fail(Error::InvalidCharacter);
  }
  // The exponent saturates far beyond anything that could still give an
  // in-range whole value, so a huge exponent cannot overflow the arithmetic.
  constexpr std::int64_t kExpCap = std::int64_t{1} << 40;
  std::int64_t exponent = 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
      expNegative = text[i] == '-';
      ++i;
    }
    const std::size_t expBegin = i;
    while (i < n && isDigit(text[i])) {
      // The cap is tested before the multiplication, so the exponent passes it by one step at most
      // and stays far inside 64 bits. Later digits are still consumed, so that bad text after them
      // is found.
      if (exponent < kExpCap) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (i == expBegin) return fail(Error::InvalidCharacter);
    if (expNegative) exponent = -exponent;
  }
  if (i != n) return fail(Error::InvalidCharacter);

  // The digits of integer and fraction laid end to end; the value is that
  // digit string times 10^(exponent - fraction length).
  const std::size_t intLen = intEnd - intBegin;
  const std::size_t fracLen = fracEnd - fracBegin;
  const std::size_t total = intLen + fracLen;
  auto digitAt = [&](std::size_t k) noexcept {
    return k < intLen ? text[intBegin + k] : text[fracBegin + (k - intLen)];
  };
  std::size_t first = 0;
  while (first < total && digitAt(first) == '0') ++first;
  // Must come before the backward loop below, which has no lower bound and relies on a nonzero
  // digit to stop it. It also comes before the sign test, which is how "-0.0" is accepted.
  if (first == total) return 0;  // zero, whatever its sign or exponent
  std::size_t last = total - 1;
  while (digitAt(last) == '0') --last;

  // Each trailing zero dropped raises the scale by one: "1200e-2" becomes the digits 12 with scale
  // -2 - 0 + 2 = 0, the whole value 12.
  const std::int64_t scale =
      exponent - static_cast<std::int64_t>(fracLen) + static_cast<std::int64_t>(total - 1 - last);
  // The last digit kept is nonzero, so a negative scale means a real fraction. Testing this before
  // the sign makes "-1.5" InvalidNumber and not Overflow.
  if (scale < 0) return fail(Error::InvalidNumber);
  if (negative) return fail(Error::Overflow);
  const std::int64_t digits = static_cast<std::int64_t>(last - first + 1) + scale;
  // The largest 64-bit value has 20 digits. This test also keeps the loop that appends zeros
  // short: without it, 1e999999999 would be left to that loop.
  if (digits > 20) return fail(Error::Overflow);

  std::uint64_t value = 0;
  auto push = [&](unsigned d) noexcept {
    // Rearranged from value * 10 + d <= max so that nothing can wrap; d > max goes first because
    // max - d would wrap otherwise. With max 255 and value 25, the digit 5 passes (250 / 10 = 25)
    // and 6 does not (249 / 10 = 24).
    if (d > max || value > (max - d) / 10) return false;
    value = value * 10 + d;
    return true;
  };
  for (std::size_t k = first; k <= last; ++k)
    if (!push(static_cast<unsigned>(digitAt(k) - '0'))) return fail(Error::Overflow);
  for (std::int64_t k = 0; k < scale; ++k)
    if (!push(0)) return fail(Error::Overflow);
  return value;
}

bool isValidUtf8(std::string_view s) noexcept { return platform::isStrictUtf8(s); }

// ---------------------------------------------------------------- Reader

void Reader::skipWs() noexcept {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    // Just the four whitespace bytes of JSON; std::isspace would also let form feed and vertical
    // tab through.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Skips whitespace and checks that a value can start here; returns its first
// byte without consuming it.
Result<char> Reader::peekValueStart() {
  skipWs();
  if (pos_ >= text_.size()) return fail(Error::UnexpectedEndOfInput);
  char c = text_[pos_];
  switch (c) {
    case '{':
    case '[':
    case '"':
    case '-':
    case 't':
    case 'f':
    case 'n': return c;
    default:
      if (isDigit(c)) return c;
      return fail(Error::SyntaxError);
  }
}

// The token starting with `c` is of the wrong kind for the caller. It is
// still read to its end, so that a malformed or cut-off token reports that
// first, as it comes first in the document.
Error Reader::wrongToken(char c) {
  Result<void> token;
  switch (c) {
    case '"': {
      std::string scratch;
      bool decoded = false;
      if (auto s = scanString(scratch, decoded); !s) token = fail(s.error());
      break;
    }
    case 't': token = scanLiteral("true"); break;
    case 'f': token = scanLiteral("false"); break;
    case 'n': token = scanLiteral("null"); break;
    // A bracket is a complete token by itself, so nothing inside the container is examined before
    // UnexpectedToken is reported.
    case '{':
    case '[': break;
    default:
      // peekValueStart lets nothing but '-' and digits get this far, which is what scanNumber
      // needs.
      if (auto s = scanNumber(); !s) token = fail(s.error());
      break;
  }
  return token ? Error::UnexpectedToken : token.error();
}

Result<void> Reader::scanLiteral(std::string_view word) {
  for (char w : word) {
    // Tested for each byte, so that a cut-off "tru" reports the early end and "trux" a syntax
    // error. What follows the word is not looked at: in "truex" the x is left for the next call to
    // refuse.
    if (pos_ >= text_.size()) return fail(Error::UnexpectedEndOfInput);
    if (text_[pos_] != w) return fail(Error::SyntaxError);
    ++pos_;
  }
  return {};
}

Result<std::string_view> Reader::scanNumber() {
  const std::size_t begin = pos_;
  const std::size_t n = text_.size();
  auto needDigit = [&]() -> Result<void> {
    if (pos_ >= n) return fail(Error::UnexpectedEndOfInput);
    if (!isDigit(text_[pos_])) return fail(Error::SyntaxError);
    return {};
  };
  // No bounds check is needed, because callers come here with pos_ on a '-' or a digit.
  if (text_[pos_] == '-') ++pos_;
  PT_TRY(needDigit());
  if (text_[pos_] == '0') {
    ++pos_;  // a digit after a leading zero is left for the caller to refuse
  } else {
    while (pos_ < n && isDigit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && text_[pos_] == '.') {
    ++pos_;
    PT_TRY(needDigit());
    while (pos_ < n && isDigit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    PT_TRY(needDigit());
    while (pos_ < n && isDigit(text_[pos_])) ++pos_;
  }
  return text_.substr(begin, pos_ - begin);
}

// Reads the string at pos_ (on its opening quote). Without escapes the result
// is a view into the document; otherwise it is decoded into `scratch`.
Result<std::string_view> Reader::scanString(std::string& scratch, bool& decoded) {
  const std::size_t n = text_.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  // Steps over the opening quote, so start is the first byte of the content.
  std::size_t start = ++pos_;
  while (pos_ < n && !kStringStop[bytes[pos_]]) ++pos_;
  if (pos_ >= n) return fail(Error::UnexpectedEndOfInput);
  if (text_[pos_] == '"') {
    decoded = false;
    // The length uses pos_ before its increment, which leaves the closing quote out of the view
    // but consumes it. For "ab" at offset 0, start is 1, the length is 3 - 1 = 2 and pos_ ends at
    // 4.
    return text_.substr(start, pos_++ - start);
  }

  decoded = true;
  // Assigning rather than appending discards what an earlier string left in a reused scratch. The
  // stop may also have been a control byte, which the loop below refuses.
  scratch.assign(text_.data() + start, pos_ - start);
  // Takes exactly four hex digits in either case the digit lookup accepts, and leaves pos_ just
  // past them.
  auto read4 = [&]() -> Result<std::uint32_t> {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= n) return fail(Error::UnexpectedEndOfInput);
      const int h = platform::hexDigitValue(text_[pos_]);
      if (h < 0) return fail(Error::SyntaxError);
      v = (v << 4) | static_cast<std::uint32_t>(h);
      ++pos_;
    }
    return v;
  };
  for (;;) {
    if (pos_ >= n) return fail(Error::UnexpectedEndOfInput);
    unsigned char c = bytes[pos_];
    if (c == '"') {
      ++pos_;
      return std::string_view(scratch);
    }
    if (c < 0x20) return fail(Error::SyntaxError);
    if (c != '\\') {
      // Copies a whole plain run at once. The byte at pos_ is no stop byte here, so the run is
      // never empty and the loop advances.
      start = pos_;
      while (pos_ < n && !kStringStop[bytes[pos_]]) ++pos_;
      scratch.append(text_.data() + start, pos_ - start);
      continue;
    }
    ++pos_;
    if (pos_ >= n) return fail(Error::UnexpectedEndOfInput);
    char e = text_[pos_++];
    switch (e) {
      case '"': scratch += '"'; break;
      case '\\': scratch += '\\'; break;
      case '/': scratch += '/'; break;
      case 'b': scratch += '\b'; break;
      case 'f': scratch += '\f'; break;
      case 'n': scratch += '\n'; break;
      case 'r': scratch += '\r'; break;
      case 't': scratch += '\t'; break;
      case 'u': {
        std::uint32_t cp = PT_TRY(read4());
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(Error::SyntaxError);  // lone low half
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high half must be followed at once by the escape of a low half;
          // a lone half stands for no character and has no bytes.
          if (pos_ >= n) return fail(Error::UnexpectedEndOfInput);
          if (text_[pos_] != '\\') return fail(Error::SyntaxError);
          ++pos_;
          if (pos_ >= n) return fail(Error::UnexpectedEndOfInput);
          if (text_[pos_] != 'u') return fail(Error::SyntaxError);
          ++pos_;
          std::uint32_t low = PT_TRY(read4());
          if (low < 0xDC00 || low > 0xDFFF) return fail(Error::SyntaxError);
          // Each half carries ten bits. For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(scratch, cp);
        break;
      }
      default: return fail(Error::SyntaxError);
    }
  }
}

Result<void> Reader::beginObject() {
  char c = PT_TRY(peekValueStart());
  if (c != '{') return fail(wrongToken(c));
  ++pos_;
  ctx_ = Ctx::ObjectFirst;
  return {};
}

Result<void> Reader::beginArray() {
  char c = PT_TRY(peekValueStart());
  if (c != '[') return fail(wrongToken(c));
  ++pos_;
  ctx_ = Ctx::ArrayFirst;
  return {};
}

// One ctx_ is enough for any nesting depth: a container leaves it at Value when it closes, and its
// parent by then has a member, so the parent rightly expects a comma next.
Result<std::optional<std::string_view>> Reader::nextKeyView(std::string& scratch) {
  skipWs();
  if (pos_ >= text_.size()) return fail(Error::UnexpectedEndOfInput);
  char c = text_[pos_];
  // Tested before the comma and not again after it, so "{}" closes here while the '}' in {"a":1,}
  // meets the quote check and is refused.
  if (c == '}') {
    ++pos_;
    ctx_ = Ctx::Value;
    return std::optional<std::string_view>{};
  }
  if (ctx_ != Ctx::ObjectFirst) {
    if (c != ',') return fail(Error::SyntaxError);
    ++pos_;
    skipWs();
    if (pos_ >= text_.size()) return fail(Error::UnexpectedEndOfInput);
    c = text_[pos_];
  }
  ctx_ = Ctx::Value;
  if (c != '"') return fail(Error::SyntaxError);
  bool decoded = false;
  std::string_view key = PT_TRY(scanString(scratch, decoded));
  skipWs();
  if (pos_ >= text_.size()) return fail(Error::UnexpectedEndOfInput);
  if (text_[pos_] != ':') return fail(Error::SyntaxError);
  ++pos_;
  return std::optional<std::string_view>{key};
}

Result<std::optional<std::string>> Reader::nextKey() {
  std::string scratch;
  auto key = PT_TRY(nextKeyView(scratch));
  if (!key) return std::optional<std::string>{};
  // The key must be copied, as the view may point into the local scratch that ends with this call.
  return std::optional<std::string>{std::string(*key)};
}

Result<bool> Reader::nextElement() {
  skipWs();
  if (pos_ >= text_.size()) return fail(Error::UnexpectedEndOfInput);
  char c = text_[pos_];
  const bool first = ctx_ == Ctx::ArrayFirst;
  ctx_ = Ctx::Value;
  if (c == ']') {
    ++pos_;
    return false;
  }
  // In "[,1]" this returns true with pos_ on the comma, and in "[1,]" the last return leaves it on
  // the bracket; peekValueStart then refuses either byte as no start of a value.
  if (first) return true;  // the element itself is checked by whoever reads it
  if (c != ',') return fail(Error::SyntaxError);
  ++pos_;
  return true;
}

Result<std::uint64_t> Reader::readUnsignedUpTo(std::uint64_t max) {
  char c = PT_TRY(peekValueStart());
  ctx_ = Ctx::Value;
  if (c == '"') {
    std::string scratch;
    bool decoded = false;
    std::string_view s = PT_TRY(scanString(scratch, decoded));
    return parseUnsigned(s, max);
  }
  // scanNumber has already reported bad grammar as SyntaxError, so what parseUnsigned can still
  // return as an error is InvalidNumber or Overflow. InvalidCharacter comes from the quoted form
  // above.
  if (c == '-' || isDigit(c)) return parseUnsigned(PT_TRY(scanNumber()), max);
  return fail(wrongToken(c));
}

Result<std::string_view> Reader::readByteArray(std::string& scratch) {
  // The caller has already peeked at the bracket, so it is stepped over without another check.
  ++pos_;  // '['
  scratch.clear();
  ctx_ = Ctx::ArrayFirst;
  while (PT_TRY(nextElement())) {
    // Elements follow the full unsigned rule, so [72,"105"] yields the two bytes of "Hi", and 256
    // is Overflow.
    scratch += static_cast<char>(PT_TRY(readUnsignedUpTo(0xFF)));
  }
  return std::string_view(scratch);
}

Result<std::string_view> Reader::readStringView(std::string& scratch) {
  char c = PT_TRY(peekValueStart());
  ctx_ = Ctx::Value;
  if (c == '"') {
    bool decoded = false;
    return scanString(scratch, decoded);
  }
  if (c == '[') return readByteArray(scratch);
  return fail(wrongToken(c));
}

Result<std::string> Reader::readString() {
  std::string scratch;
  std::string_view v = PT_TRY(readStringView(scratch));
  // Comparing addresses tells where the text lives. If it is scratch itself, the buffer is
  // returned directly; a view into the document has to be copied.
  if (v.data() == scratch.data() && v.size() == scratch.size()) return scratch;
  return std::string(v);
}

Result<std::optional<std::string>> Reader::readOptionalString() {
  // When this is false no part of the value has been consumed, so readString sees the token from
  // its first byte.
  if (PT_TRY(readNullOr())) return std::optional<std::string>{};
  return std::optional<std::string>{PT_TRY(readString())};
}

Result<bool> Reader::readBool() {
  char c = PT_TRY(peekValueStart());
  ctx_ = Ctx::Value;
  if (c == 't') {
    PT_TRY(scanLiteral("true"));
    return true;
  }
  if (c == 'f') {
    PT_TRY(scanLiteral("false"));
    return false;
  }
  return fail(wrongToken(c));
}

Result<bool> Reader::readNullOr() {
  char c = PT_TRY(peekValueStart());
  // No other value starts with n, so from here on a misspelt word is an error and not a false
  // result.
  if (c != 'n') return false;
  PT_TRY(scanLiteral("null"));
  ctx_ = Ctx::Value;
  return true;
}

Result<std::size_t> Reader::readEnum(std::span<const std::string_view> names) {
  char c = PT_TRY(peekValueStart());
  ctx_ = Ctx::Value;
  if (c == '"') {
    std::string scratch;
    bool decoded = false;
    std::string_view s = PT_TRY(scanString(scratch, decoded));
    // Names are tried before digits, so a name made of digits wins over the index it spells.
    for (std::size_t i = 0; i < names.size(); ++i)
      if (s == names[i]) return i;
    // Without this test the digit loop would run zero times and leave index 0, the first name.
    if (s.empty()) return fail(Error::InvalidEnumTag);
    std::size_t index = 0;
    for (char d : s) {
      if (!isDigit(d)) return fail(Error::InvalidEnumTag);
      // Growth stops once the index is out of range, which prevents overflow on long digit
      // strings, while the remaining bytes are still checked. With 12 names "999" goes 9, 99 and
      // stays 99. Unlike in parseUnsigned, leading zeros pass: "007" is index 7.
      if (index < names.size()) index = index * 10 + static_cast<std::size_t>(d - '0');
    }
    if (index >= names.size()) return fail(Error::InvalidEnumTag);
    return index;
  }
  if (c == '-' || isDigit(c)) {
    std::string_view token = PT_TRY(scanNumber());
    // With no names, names.size() - 1 below would wrap round to the largest value and admit any
    // index.
    if (names.empty()) return fail(Error::InvalidEnumTag);
    auto index = parseUnsigned(token, names.size() - 1);
    // Replaces whichever error parseUnsigned gave, so -1, 1.5 and an index past the end are all
    // InvalidEnumTag.
    if (!index) return fail(Error::InvalidEnumTag);
    return static_cast<std::size_t>(*index);
  }
  return fail(wrongToken(c));
}

// Iterative, so that deeply nested input cannot exhaust the stack; the stack
// of open containers is one byte per level.
Result<void> Reader::skipValue() {
  // Holds the closing byte each open container waits for, innermost last: after {"a":[ it is "}]".
  std::string open;
  std::string scratch;
  bool decoded = false;
  auto keyAndColon = [&]() -> Result<void> {
    skipWs();
    if (pos_ >= text_.size()) return fail(Error::UnexpectedEndOfInput);
    if (text_[pos_] != '"') return fail(Error::SyntaxError);
    PT_TRY(scanString(scratch, decoded));
    skipWs();
    if (pos_ >= text_.size()) return fail(Error::UnexpectedEndOfInput);
    if (text_[pos_] != ':') return fail(Error::SyntaxError);
    ++pos_;
    return {};
  };
  for (;;) {
    // A value.
    char c = PT_TRY(peekValueStart());
    switch (c) {
      case '{':
        ++pos_;
        open += '}';
        skipWs();
        // An empty object has to be recognised here, because keyAndColon accepts nothing but a
        // quote.
        if (pos_ < text_.size() && text_[pos_] == '}') {
          ++pos_;
          open.pop_back();
        } else {
          PT_TRY(keyAndColon());
          // Goes back to read the member's value; a break would go on to the code for a finished
          // value.
          continue;
        }
        break;
      case '[':
        ++pos_;
        open += ']';
        skipWs();
        if (pos_ < text_.size() && text_[pos_] == ']') {
          ++pos_;
          open.pop_back();
        } else {
          // Also taken at the end of the text, where peekValueStart then reports the early end.
          continue;
        }
        break;
      case '"': PT_TRY(scanString(scratch, decoded)); break;
      case 't': PT_TRY(scanLiteral("true")); break;
      case 'f': PT_TRY(scanLiteral("false")); break;
      case 'n': PT_TRY(scanLiteral("null")); break;
      default: PT_TRY(scanNumber()); break;
    }
    // After a value: close containers or move to the next member.
    for (;;) {
      // The outermost value is complete; a lone scalar gets here at once.
      if (open.empty()) {
        ctx_ = Ctx::Value;
        return {};
      }
      skipWs();
      if (pos_ >= text_.size()) return fail(Error::UnexpectedEndOfInput);
      char d = text_[pos_];
      // Comparing with the innermost container catches mismatched brackets: in "[1}" the '}' is
      // neither the awaited ']' nor a comma.
      if (d == open.back()) {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (d != ',') return fail(Error::SyntaxError);
      ++pos_;
      if (open.back() == '}') PT_TRY(keyAndColon());
      // Leaves just the inner loop, so the outer one reads the next value. A closing bracket right
      // after the comma is refused there or by keyAndColon.
      break;
    }
  }
}

Result<void> Reader::end() {
  skipWs();
  if (pos_ != text_.size()) return fail(Error::SyntaxError);
  return {};
}

Field stringField(std::string_view key, std::string& into, bool required) {
  // The lambda keeps a reference, so the string must outlive the Field. It is assigned after a
  // successful read, so a failed one leaves it unchanged.
  return {key, required, [&into](Reader& r) -> Result<void> {
            into = PT_TRY(r.readString());
            return {};
          }};
}

Field optionalStringField(std::string_view key, std::optional<std::string>& into) {
  return {key, false, [&into](Reader& r) -> Result<void> {
            into = PT_TRY(r.readOptionalString());
            return {};
          }};
}

Result<void> readRecord(Reader& r, std::span<const Field> fields, UnknownKeys unknown) {
  // The lambda as fourth argument selects the template, which takes the span as its key table; i
  // is thus an index into the same fields.
  return readRecord(r, fields, unknown, [&](std::size_t i) -> Result<void> {
    if (fields[i].read) return fields[i].read(r);
    return r.skipValue();
  });
}

// ---------------------------------------------------------------- Writer

void Writer::newline(std::size_t depth) {
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

void Writer::beforeValue() {
  // A value after its key takes no comma or line break, since key() already placed them for the
  // pair.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (nonEmpty_.empty()) return;
  if (nonEmpty_.back()) out_ += ',';
  // Set after the comma test, so the first member gets no comma and later ones do.
  nonEmpty_.back() = true;
  if (style_ == Style::Indent2) newline(nonEmpty_.size());
}

void Writer::open(char c) {
  // Must run before the push, because the separator depends on the parent's flag and not on that
  // of the new container.
  beforeValue();
  out_ += c;
  nonEmpty_.push_back(false);
}

void Writer::close(char c) {
  // Needs a container that is still open, since back() on an empty vector is undefined.
  const bool nonEmpty = nonEmpty_.back();
  nonEmpty_.pop_back();
  // The flag was popped first, so the bracket lines up with the parent's depth. An empty container
  // stays on one line, as [] or {}.
  if (nonEmpty && style_ == Style::Indent2) newline(nonEmpty_.size());
  out_ += c;
}

void Writer::beginObject() { open('{'); }
void Writer::endObject() { close('}'); }
void Writer::beginArray() { open('['); }
void Writer::endArray() { close(']'); }

namespace {

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  // Start of the bytes not yet copied. Plain stretches are appended whole when an escape or the
  // end is reached; between adjacent escapes the stretch is empty.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = p[i];
    if (!kNeedsEscape[c]) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += platform::kLowerHexDigits[c >> 4];
        out += platform::kLowerHexDigits[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

}  // namespace

void Writer::key(std::string_view k) {
  beforeValue();
  appendQuoted(out_, k);
  out_ += style_ == Style::Compact ? ":" : ": ";
  afterKey_ = true;
}

void Writer::string(std::string_view s) {
  if (!isValidUtf8(s)) {
    // beforeValue is left to beginArray in this branch; calling it here as well would write a
    // second comma.
    beginArray();
    // The cast keeps a negative char from widening to a huge 64-bit number: byte 0xFF is written
    // as 255.
    for (char c : s) unsignedValue(static_cast<unsigned char>(c));
    endArray();
    return;
  }
  beforeValue();
  appendQuoted(out_, s);
}

void Writer::unsignedValue(std::uint64_t v) {
  beforeValue();
  // The largest 64-bit value has 20 digits and to_chars writes no terminator, so the conversion
  // always fits.
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

}  // namespace plumtessel::json
