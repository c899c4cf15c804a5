/*
 * Scans the bytes from left to right, skipping eight ASCII bytes at a time where it can and
 * otherwise checking one whole sequence per step, and stops at the first ill-formed one.
 */
#include "platform/utf8.h"

#include <cstdint>
#include <cstring>

namespace plumtessel::platform {
namespace {

bool isPlainAscii8(const unsigned char* p) {
  std::uint64_t w;
  // Copying avoids a misaligned read, and the mask tests the top bit of each byte, so byte order
  // does not matter.
  std::memcpy(&w, p, 8);
  return (w & 0x8080808080808080ull) == 0;
}

}  // namespace

bool isStrictUtf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n && isPlainAscii8(p + i)) {
      i += 8;
      continue;
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0)
        lo = 0xA0;  // overlong
      else if (c == 0xED)
        hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0)
        lo = 0x90;  // overlong
      else if (c == 0xF4)
        hi = 0x8F;  // above U+10FFFF
    } else {
      return false;  // stray continuation, C0, C1, F5..FF
    }
    // Must come before the reads of later bytes: E2 82 at the end leaves 2 bytes where 3 are
    // needed.
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace plumtessel::platform
