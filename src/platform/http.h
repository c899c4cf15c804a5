#pragma once
// A plain HTTP/1.1 exchange over HTTP or HTTPS: one GET on a connection of
// its own, the response head, then the body pulled by its reader on the
// calling thread. No redirects are followed, no proxy is used, nothing is
// decoded beyond the transfer framing, and no connection is ever reused.
//
// Inside a cancelled task (platform/task.h) waiting for the network ends at
// once with `Canceled`.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/byte_source.h"
#include "platform/env.h"
#include "platform/error.h"

namespace plumtessel::platform::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string scheme;                 // "http" or "https"
  std::string host;                   // as in a URL: IP-v6 literals in brackets
  std::optional<std::uint16_t> port;  // nullopt: the scheme's default
  std::string target;                 // the request target, sent exactly as it stands
  std::vector<Header> headers;        // sent in this order after the client's own
};

// The response of one exchange. Dropping it closes the connection; an
// unread body is never drained.
class Response : public ByteSource {
 public:
  ~Response() override = default;
  virtual unsigned status() const = 0;
  // The first header of that name (ASCII letters of either case).
  virtual std::optional<std::string_view> header(std::string_view name) const = 0;
  // The declared length of the body, when the response gives one; one too
  // long for 64 bits reads as the largest value.
  virtual std::optional<std::uint64_t> contentLength() const = 0;
  // Body bytes with the transfer framing removed; 0 at the end of the body.
  // A body that ends before its declared length ends cleanly here (the
  // caller compares what it counted); a broken chunked framing or a broken
  // connection is an error.
  Result<std::size_t> read(std::span<char> buf) override = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  // Connects, sends the request and returns once the response head is in.
  virtual Result<std::unique_ptr<Response>> get(const Request& request) = 0;
};

using ClientFactory = std::function<Result<std::unique_ptr<Client>>()>;

// Trusted certificate authorities: the system's store, replaced part by part
// by `SSL_CERT_FILE` (a bundle) and `SSL_CERT_DIR` (hashed directories,
// ":"-separated) as OpenSSL-based programs do.
struct TrustStore {
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;
};
TrustStore trustStoreFrom(const EnvMap& env);

// The client over libcurl: HTTP/1.1 only, TLS 1.2 or later with the peer's
// certificate and name verified, the user-agent "plumtessel-updater".
Result<std::unique_ptr<Client>> curlClient(const TrustStore& trust);

}  // namespace plumtessel::platform::http
