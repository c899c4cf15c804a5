#pragma once

#include <string_view>

namespace plumtessel::platform {

// Well-formed UTF-8 in the strict sense: no stray continuation byte, no
// overlong form, no surrogate, nothing above U+10FFFF, no sequence cut off
// at the end.
bool isStrictUtf8(std::string_view s) noexcept;

}  // namespace plumtessel::platform
