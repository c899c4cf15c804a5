#pragma once
// ASCII-only case folding, for the protocol texts that are case-insensitive
// (URL schemes and hosts, HTTP header names, reserved file names); other
// bytes compare as they are.

#include <string_view>

namespace plumtessel::platform {

constexpr char asciiLower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace plumtessel::platform
