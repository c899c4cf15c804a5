/*
 * Splits URI text by cutting a view from left to right, then works on the split form: resolving,
 * writing back and comparing. parse builds on parseReference, which passes the part after "//" to
 * parseAuthority; that checks a bracketed host with parseIpv6 or validIpvFuture and the port with
 * validPort. resolve combines two split references through merge and removeDotSegments and cannot
 * fail. The functions share no state: text goes in as views, and results come out as owned copies.
 * Malformed text ends in InvalidUri or nullopt.
 */
#include "platform/uri.h"

#include "platform/ascii.h"
#include "platform/hex.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>
#include <vector>

namespace plumtessel::platform::uri {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isUnreserved(char c) { return isAlpha(c) || isAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=': return true;
    default: return false;
  }
}

bool validScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s) {
    if (!isAlpha(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool validIpvFuture(std::string_view s) {
  // The shortest form has four characters, as in "v1.a".
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  std::size_t i = 1;
  while (i < s.size() && isHexDigit(s[i])) ++i;
  if (i == 1 || i >= s.size() || s[i] != '.') return false;
  ++i;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (!isUnreserved(s[i]) && !isSubDelim(s[i]) && s[i] != ':') return false;
  }
  return true;
}

// Decimal digits only, as std::from_chars reads them; 0 to 65535. An empty
// port is allowed ("host:").
std::optional<std::uint16_t> portValue(std::string_view s) {
  // The 16-bit type is the range check: from_chars reports 65536 as out of range. It takes no sign
  // or leading space, and the test of `end` refuses trailing text such as "80a".
  std::uint16_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool validPort(std::string_view s) { return s.empty() || portValue(s).has_value(); }

// authority = [ userinfo "@" ] host [ ":" port ]
Result<void> parseAuthority(std::string_view auth, Uri& u) {
  u.has_authority = true;
  // Neither userinfo nor host may hold "@", so the last one is the separator.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(auth.substr(0, at));
    auth.remove_prefix(at + 1);
  }
  std::string_view host, rest;
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return fail(Error::InvalidUri);
    std::string_view inner = auth.substr(1, close - 1);
    if (!parseIpv6(inner) && !validIpvFuture(inner)) return fail(Error::InvalidUri);
    host = auth.substr(0, close + 1);
    rest = auth.substr(close + 1);
    // Only a port may follow the bracket: "[::1]:80" passes, "[::1]80" does not.
    if (!rest.empty() && rest[0] != ':') return fail(Error::InvalidUri);
  } else {
    // The first colon ends the host, so an IPv6 address without brackets fails: "::1" gives an
    // empty host and the port ":1", which validPort refuses.
    auto colon = auth.find(':');
    host = auth.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : auth.substr(colon);
    if (host.find_first_of("[]") != std::string_view::npos) return fail(Error::InvalidUri);
  }
  if (!rest.empty()) {
    std::string_view port = rest.substr(1);
    if (!validPort(port)) return fail(Error::InvalidUri);
    // "host:" stores an empty text while "host" leaves nullopt; recompose needs the difference to
    // reproduce the colon.
    u.port_text = std::string(port);
  }
  u.host = std::string(host);
  return {};
}

// Replaces what follows the last "/" of the base path: "/a/b" with "c" gives "/a/c". After an
// authority with an empty path a "/" is supplied, as the reference would otherwise run into the
// host.
std::string merge(const Uri& base, std::string_view ref_path) {
  if (base.has_authority && base.path.empty()) return "/" + std::string(ref_path);
  auto slash = base.path.rfind('/');
  if (slash == std::string::npos) return std::string(ref_path);
  return base.path.substr(0, slash + 1) + std::string(ref_path);
}

// The slash goes with its segment, "/a/b" becoming "/a", because the input left in
// removeDotSegments still starts with "/". With no slash, everything is cleared.
void dropLastSegment(std::string& out) {
  auto slash = out.rfind('/');
  out.erase(slash == std::string::npos ? 0 : slash);
}

std::optional<std::uint16_t> parseH16(std::string_view s) {
  // Four digits at most also keep the value within 16 bits.
  if (s.empty() || s.size() > 4) return std::nullopt;
  std::uint16_t v = 0;
  for (char c : s) {
    if (!isHexDigit(c)) return std::nullopt;
    v = static_cast<std::uint16_t>(v * 16 + hexDigitValue(c));
  }
  return v;
}

// Groups of one side of "::"; the last group may be a dotted IPv4 address
// when `allow_ipv4_tail`.
bool parseGroups(std::string_view s, bool allow_ipv4_tail, std::vector<std::uint8_t>& out) {
  // One side of "::" may be empty, as in "::1". For an address without "::", parseIpv6 refuses the
  // empty result by its size.
  if (s.empty()) return true;
  std::size_t start = 0;
  while (true) {
    auto colon = s.find(':', start);
    std::string_view part = s.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (colon == std::string_view::npos && allow_ipv4_tail && part.find('.') != std::string_view::npos) {
      auto v4 = parseIpv4(part);
      if (!v4) return false;
      out.insert(out.end(), v4->begin(), v4->end());
      return true;
    }
    // A stray colon, as in "1:", yields an empty part, which parseH16 refuses.
    auto g = parseH16(part);
    if (!g) return false;
    // High byte first: "20a1" appends 0x20, then 0xa1.
    out.push_back(static_cast<std::uint8_t>(*g >> 8));
    out.push_back(static_cast<std::uint8_t>(*g & 0xff));
    if (colon == std::string_view::npos) return true;
    start = colon + 1;
  }
}

}  // namespace

std::optional<std::uint16_t> Uri::port() const {
  if (!port_text || port_text->empty()) return std::nullopt;
  return portValue(*port_text);
}

Result<Uri> parseReference(std::string_view text) {
  Uri u;
  std::string_view rest = text;
  // The earliest delimiter decides: in "a/b:c" the "/" comes first, so the colon belongs to the
  // path.
  auto first = text.find_first_of(":/?#");
  if (first != std::string_view::npos && text[first] == ':') {
    // A relative reference cannot have ":" in its first segment, so this
    // must be a scheme.
    std::string_view scheme = text.substr(0, first);
    if (!validScheme(scheme)) return fail(Error::InvalidUri);
    u.scheme = std::string(scheme);
    rest.remove_prefix(first + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    PT_TRY(parseAuthority(rest.substr(0, end), u));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  auto path_end = rest.find_first_of("?#");
  u.path = std::string(rest.substr(0, path_end));
  rest = path_end == std::string_view::npos ? std::string_view() : rest.substr(path_end);
  if (!rest.empty() && rest[0] == '?') {
    auto hash = rest.find('#');
    u.query = std::string(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
    rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
  }
  // Whatever is left here starts with "#", since the path and query steps stopped at it.
  if (!rest.empty()) u.fragment = std::string(rest.substr(1));
  return u;
}

Result<Uri> parse(std::string_view text) {
  Uri u = PT_TRY(parseReference(text));
  if (!u.isAbsolute()) return fail(Error::InvalidUri);
  return u;
}

Uri resolve(const Uri& base, const Uri& ref) {
  Uri t;
  auto copyAuthority = [&t](const Uri& from) {
    t.has_authority = from.has_authority;
    t.userinfo = from.userinfo;
    t.host = from.host;
    t.port_text = from.port_text;
  };
  if (ref.isAbsolute()) {
    t.scheme = ref.scheme;
    copyAuthority(ref);
    t.path = removeDotSegments(ref.path);
    t.query = ref.query;
  } else {
    if (ref.has_authority) {
      copyAuthority(ref);
      t.path = removeDotSegments(ref.path);
      t.query = ref.query;
    } else {
      if (ref.path.empty()) {
        t.path = base.path;
        // Tests presence, not content: a bare "?" replaces the base's query with an empty one.
        t.query = ref.query ? ref.query : base.query;
      } else {
        t.path = ref.path.starts_with('/') ? removeDotSegments(ref.path) : removeDotSegments(merge(base, ref.path));
        t.query = ref.query;
      }
      copyAuthority(base);
    }
    t.scheme = base.scheme;
  }
  t.fragment = ref.fragment;
  return t;
}

// Moves segments from `in` to `out`, and each pass shortens `in`, so the loop ends. For
// "/a/b/../c", `out` grows to "/a/b", falls back to "/a" at "/../", and ends as "/a/c".
std::string removeDotSegments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);  // leaves "/"
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      // Keeps the "/" that starts the next segment. At the root nothing is left to drop, so
      // "/../a" becomes "/a".
      in.remove_prefix(3);
      dropLastSegment(out);
    } else if (in == "/..") {
      in = "/";
      dropLastSegment(out);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Searching from 1 keeps a leading "/" with its segment.
      auto next = in.find('/', 1);
      std::string_view seg = in.substr(0, next);
      out += seg;
      in.remove_prefix(seg.size());
    }
  }
  return out;
}

std::string recompose(const Uri& u) {
  std::string s;
  if (!u.scheme.empty()) {
    s += u.scheme;
    s += ':';
  }
  if (u.has_authority) {
    s += "//";
    if (u.userinfo) {
      s += *u.userinfo;
      s += '@';
    }
    s += u.host;
    if (u.port_text) {
      s += ':';
      s += *u.port_text;
    }
  }
  s += u.path;
  if (u.query) {
    s += '?';
    s += *u.query;
  }
  if (u.fragment) {
    s += '#';
    s += *u.fragment;
  }
  return s;
}

void percentEncode(std::string_view bytes, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : bytes) {
    if (isUnreserved(c)) {
      out += c;
    } else {
      // char may be signed; without the cast a byte such as 0xE9 could give a negative index into
      // kHex.
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
}

std::optional<std::array<std::uint8_t, 4>> parseIpv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    auto dot = text.find('.');
    // The first three parts need a dot after them and the last must have none, which refuses both
    // "1.2.3" and "1.2.3.4.5".
    if ((i < 3) != (dot != std::string_view::npos)) return std::nullopt;
    std::string_view part = text.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    std::uint8_t v = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    out[static_cast<std::size_t>(i)] = v;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parseIpv6(std::string_view text) {
  std::vector<std::uint8_t> left, right;
  auto gap = text.find("::");
  bool compressed = gap != std::string_view::npos;
  if (compressed) {
    std::string_view l = text.substr(0, gap), r = text.substr(gap + 2);
    if (r.find("::") != std::string_view::npos) return std::nullopt;
    // A dotted IPv4 part may only end the address, so the left side never allows one.
    if (!parseGroups(l, false, left) || !parseGroups(r, true, right)) return std::nullopt;
    // "::" stands for at least one group of zeros.
    if (left.size() + right.size() > 14) return std::nullopt;
  } else {
    if (!parseGroups(text, true, left) || left.size() != 16) return std::nullopt;
  }
  std::array<std::uint8_t, 16> out{};
  std::copy(left.begin(), left.end(), out.begin());
  // Right-aligned, with zeros left between: "fe80::1" fills bytes 0-1 and 14-15. Without "::",
  // `right` is empty and nothing is copied.
  std::copy(right.begin(), right.end(), out.end() - static_cast<std::ptrdiff_t>(right.size()));
  return out;
}

std::uint16_t effectivePort(const Uri& u) {
  if (auto p = u.port()) return *p;
  return equalsIgnoreAsciiCase(u.scheme, "https") ? 443 : 80;
}

bool sameOrigin(const Uri& a, const Uri& b) {
  return equalsIgnoreAsciiCase(a.scheme, b.scheme) && equalsIgnoreAsciiCase(a.host, b.host) &&
         effectivePort(a) == effectivePort(b);
}

}  // namespace plumtessel::platform::uri
