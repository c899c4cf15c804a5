#pragma once
// URI references (RFC 3986): splitting into components, reference
// resolution and recomposition, percent-encoding, and the IP literal forms.
//
// Components are kept exactly as written, percent-escapes and letter case
// included: the download policy must judge what was written, and a request
// must carry the path its URL named, not a normalised one. The parser checks
// the structure (scheme, authority, port, IP literals) and leaves every other
// byte alone; callers decide which bytes they allow.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace plumtessel::platform::uri {

struct Uri {
  std::string scheme;                    // without ":"; empty for a relative reference
  bool has_authority = false;            // "//" was written
  std::optional<std::string> userinfo;   // before "@", when an "@" was written
  std::string host;                      // IP literals keep their brackets
  std::optional<std::string> port_text;  // after ":", when a ":" was written (may be empty)
  std::string path;
  std::optional<std::string> query;     // after "?", when a "?" was written
  std::optional<std::string> fragment;  // after "#", when a "#" was written

  // The port as a number; nullopt when none or an empty one was written.
  std::optional<std::uint16_t> port() const;
  bool isAbsolute() const { return !scheme.empty(); }
};

// A URI reference: an absolute URI or a relative reference. `InvalidUri`
// when the text fits neither form.
Result<Uri> parseReference(std::string_view text);

// An absolute URI: a scheme followed by ":". `InvalidUri` otherwise.
Result<Uri> parse(std::string_view text);

// Resolves `ref` against the absolute `base` (section 5.2.2, strict: a
// reference with a scheme keeps it even when it equals the base's).
Uri resolve(const Uri& base, const Uri& ref);

// Section 5.2.4.
std::string removeDotSegments(std::string_view path);

// Section 5.3: the components written out whole.
std::string recompose(const Uri& u);

// Every byte other than A-Z, a-z, 0-9, "-", "_", ".", "~" becomes "%" and two
// uppercase hexadecimal digits; appended to `out`.
void percentEncode(std::string_view bytes, std::string& out);

// "a.b.c.d" with each part a decimal 0-255 written without leading zeros.
std::optional<std::array<std::uint8_t, 4>> parseIpv4(std::string_view text);

// An IPv6 address as RFC 3986 writes it inside brackets (no brackets here,
// no zone identifier).
std::optional<std::array<std::uint8_t, 16>> parseIpv6(std::string_view text);

// The port a URL reaches: its own, else the scheme's default (443 for
// "https", 80 otherwise).
std::uint16_t effectivePort(const Uri& u);

// Same scheme, host (both without regard to ASCII case) and effective port.
bool sameOrigin(const Uri& a, const Uri& b);

}  // namespace plumtessel::platform::uri
