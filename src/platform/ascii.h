#pragma once
// ASCII-only character rules. Case folding, for the protocol texts that are
// case-insensitive (URL schemes and hosts, HTTP header names, reserved file
// names); other bytes compare as they are. And the fixed-alphabet texts this
// system writes and checks: lowercase hex digests and ids, build hashes.

#include <cstddef>
#include <string_view>

namespace plumtessel::platform {

constexpr bool isAsciiDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// 0-9 or a-f: the hex this system writes. Readers that also take A-F use
// isHexDigit (platform/hex.h).
constexpr bool isLowerHexDigit(char c) noexcept { return isAsciiDigit(c) || (c >= 'a' && c <= 'f'); }

// Exactly `digits` characters, each 0-9 or a-f.
constexpr bool isLowerHex(std::string_view s, std::size_t digits) noexcept {
  if (s.size() != digits) return false;
  for (char c : s) {
    if (!isLowerHexDigit(c)) return false;
  }
  return true;
}

// A SHA-256 digest as text: 64 lowercase hex digits.
inline constexpr std::size_t kSha256HexDigits = 64;
constexpr bool isLowerSha256Hex(std::string_view s) noexcept { return isLowerHex(s, kSha256HexDigits); }

// Transaction ids and installation ids: 32 lowercase hex digits (16 random
// bytes).
inline constexpr std::size_t kIdHexDigits = 32;
constexpr bool isLowerHexId(std::string_view s) noexcept { return isLowerHex(s, kIdHexDigits); }

// A build hash: 1 to 13 characters, each 0-9 or a-z.
inline constexpr std::size_t kMaxBuildHashChars = 13;
constexpr bool isBuildHash(std::string_view s) noexcept {
  if (s.empty() || s.size() > kMaxBuildHashChars) return false;
  for (char c : s) {
    if (!(isAsciiDigit(c) || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

constexpr char asciiLower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace plumtessel::platform
