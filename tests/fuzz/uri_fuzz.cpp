// The URI parser, over the input as a URI reference. What must hold:
// - a parsed reference is kept exactly as written: its recomposition is the
//   input, and parses again to the same parts;
// - it parses as an absolute URI exactly when it has a scheme;
// - a written port is digits only and fits 16 bits; a host in brackets is an
//   IPv6 address or a future IP literal, and is the whole host;
// - removing dot segments from an absolute path leaves an absolute path with
//   no "." or ".." segment;
// - resolving it against a fixed base gives an absolute URI whose written
//   form parses again to the same parts, unless its path begins with "//"
//   without an authority (RFC 3986 5.3: such a result cannot be written
//   unambiguously).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/uri.h"

namespace {

using namespace plumtessel;
namespace uri = platform::uri;

bool sameUri(const uri::Uri& a, const uri::Uri& b) {
  return a.scheme == b.scheme && a.has_authority == b.has_authority && a.userinfo == b.userinfo && a.host == b.host &&
         a.port_text == b.port_text && a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

bool hasDotSegment(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (seg == "." || seg == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytesOf(data, size);

  auto ref = uri::parseReference(text);
  auto absolute = uri::parse(text);
  PT_FUZZ_CHECK(absolute.has_value() == (ref.has_value() && ref->isAbsolute()));

  if (!text.empty() && text.front() == '/') {
    const std::string removed = uri::removeDotSegments(text);
    PT_FUZZ_CHECK(!removed.empty() && removed.front() == '/' && !hasDotSegment(removed), removed);
  }
  fuzz::outcome(ref);
  if (!ref) return 0;

  PT_FUZZ_CHECK(uri::recompose(*ref) == text);
  auto again = uri::parseReference(uri::recompose(*ref));
  PT_FUZZ_CHECK(again && sameUri(*ref, *again));
  if (ref->port_text) {
    PT_FUZZ_CHECK(ref->port_text->find_first_not_of("0123456789") == std::string::npos);
    if (!ref->port_text->empty()) PT_FUZZ_CHECK(ref->port().has_value() && std::to_string(*ref->port()).size() <= 5);
  }
  if (ref->host.starts_with('[')) {
    PT_FUZZ_CHECK(ref->host.ends_with(']') && ref->host.find(']') == ref->host.size() - 1);
    const std::string_view inner = std::string_view(ref->host).substr(1, ref->host.size() - 2);
    PT_FUZZ_CHECK(uri::parseIpv6(inner).has_value() || inner.starts_with('v') || inner.starts_with('V'));
  }

  static const uri::Uri base = *uri::parse("https://user@a.example:8443/b/c/d;p?q");
  const uri::Uri resolved = uri::resolve(base, *ref);
  PT_FUZZ_CHECK(resolved.isAbsolute());
  if (resolved.has_authority || !resolved.path.starts_with("//")) {
    auto reparsed = uri::parseReference(uri::recompose(resolved));
    PT_FUZZ_CHECK(reparsed && sameUri(resolved, *reparsed), uri::recompose(resolved));
  }
  return 0;
}
