// The URL policy of artifact downloads, over the input as a URL, and as a URL
// and a redirect location (split at the first newline). What must hold:
// - an accepted URL is https, or http to a loopback address (checked here
//   with the C library's own address parser), never with user information,
//   a fragment, port 0 or a "%" in the host;
// - an accepted URL, written out, is accepted again as the same parts (the
//   policy is idempotent), and differs from the text only where "localhost"
//   became 127.0.0.1;
// - a redirect location resolved against an accepted URL, as the download
//   resolves it, is held to the same policy.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/uri.h"
#include "update/prepare/prepare_update_http.h"

namespace {

using namespace plumtessel;
namespace uri = platform::uri;

bool sameUri(const uri::Uri& a, const uri::Uri& b) {
  return a.scheme == b.scheme && a.has_authority == b.has_authority && a.userinfo == b.userinfo && a.host == b.host &&
         a.port_text == b.port_text && a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

bool loopback(const std::string& host) {
  unsigned char addr[16];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner = host.substr(1, host.size() - 2);
    static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return ::inet_pton(AF_INET6, inner.c_str(), addr) == 1 && std::memcmp(addr, kOne, 16) == 0;
  }
  return ::inet_pton(AF_INET, host.c_str(), addr) == 1 && addr[0] == 127;
}

void checkAccepted(const uri::Uri& u) {
  PT_FUZZ_CHECK(u.scheme == "https" || (u.scheme == "http" && loopback(u.host)), u.scheme + "://" + u.host);
  PT_FUZZ_CHECK(u.has_authority && !u.host.empty() && u.host.find('%') == std::string::npos);
  PT_FUZZ_CHECK(!u.userinfo && !u.fragment);
  PT_FUZZ_CHECK(!u.port_text || u.port_text->empty() || u.port() != 0);
  auto again = prepare_update_http::checkedUri(uri::recompose(u));
  PT_FUZZ_CHECK(again && sameUri(u, *again), uri::recompose(u));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytesOf(data, size);
  const std::size_t newline = input.find('\n');
  const std::string_view url = input.substr(0, newline);

  auto accepted = prepare_update_http::checkedUri(url);
  fuzz::outcome(accepted);
  if (!accepted) {
    PT_FUZZ_CHECK(accepted.error() == Error::InvalidUpdateUrl || accepted.error() == Error::InsecureUpdateUrl);
    return 0;
  }
  checkAccepted(*accepted);
  std::string written = uri::recompose(*accepted);
  if (written != url) {
    auto as_written = uri::parse(url);
    PT_FUZZ_CHECK(as_written && as_written->scheme == "http" && accepted->host == "127.0.0.1");
    as_written->host = "127.0.0.1";
    PT_FUZZ_CHECK(uri::recompose(*as_written) == written);
  }

  if (newline == std::string_view::npos) return 0;
  auto location = uri::parseReference(input.substr(newline + 1));
  if (!location) return 0;
  auto candidate = prepare_update_http::checkedUri(uri::recompose(uri::resolve(*accepted, *location)));
  if (candidate) checkAccepted(*candidate);
  return 0;
}
