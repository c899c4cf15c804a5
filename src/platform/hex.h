#pragma once
// Lowercase hexadecimal text of raw bytes, two digits per byte: digests,
// tokens, temporary names and JSON escapes all use this one form.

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

}  // namespace plumtessel::platform
