#pragma once
// Lowercase hexadecimal text of raw bytes, two digits per byte: digests,
// tokens, temporary names and JSON escapes all use this one form.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace plumtessel::platform {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// Writes 2 * bytes.size() digits at `out` and returns the end.
inline char* hexInto(char* out, std::span<const std::uint8_t> bytes) noexcept {
  for (std::uint8_t b : bytes) {
    *out++ = kLowerHexDigits[b >> 4];
    *out++ = kLowerHexDigits[b & 0x0f];
  }
  return out;
}

inline std::span<const std::uint8_t> byteSpan(std::string_view bytes) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

inline char* hexInto(char* out, std::string_view bytes) noexcept { return hexInto(out, byteSpan(bytes)); }

inline void appendHex(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  hexInto(out.data() + at, bytes);
}

inline std::string hexLower(std::span<const std::uint8_t> bytes) {
  std::string out;
  appendHex(out, bytes);
  return out;
}

inline std::string hexLower(std::string_view bytes) { return hexLower(byteSpan(bytes)); }

// The value of a hex digit of either case, -1 for any other byte.
inline constexpr std::array<std::int8_t, 256> kHexDigitValue = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (std::size_t c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
  for (std::size_t c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
  for (std::size_t c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::int8_t>(c - 'A' + 10);
  return t;
}();

constexpr int hexDigitValue(char c) noexcept { return kHexDigitValue[static_cast<unsigned char>(c)]; }

// 0-9, a-f or A-F.
constexpr bool isHexDigit(char c) noexcept { return hexDigitValue(c) >= 0; }

// Writes the hex.size() / 2 bytes that `hex` spells at `out`. The digits
// must have been checked already (a recipe's literals are, by validation).
inline void unhexInto(char* out, std::string_view hex) noexcept {
  const std::size_t pairs = hex.size() / 2;
  for (std::size_t i = 0; i < pairs; ++i) {
    const auto hi = kHexDigitValue[static_cast<unsigned char>(hex[2 * i])];
    const auto lo = kHexDigitValue[static_cast<unsigned char>(hex[2 * i + 1])];
    out[i] = static_cast<char>((hi << 4) | lo);
  }
}

}  // namespace plumtessel::platform
