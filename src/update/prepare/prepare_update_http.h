#pragma once
// Artifact downloads of update preparation: the URL policy, one download
// raced against its deadline, the counted body and the file download of
// patches.
//
// `fetch` and `download` are functions; the structs of the same names only
// scope their types (`fetch::Outcome`, `download::Context`), as `struct stat`
// sits beside `stat()`.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/byte_source.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/io.h"
#include "platform/uri.h"

namespace plumtessel::prepare_update_http {

// What both callers pass: 16 GiB and 10 minutes.
inline constexpr std::uint64_t kMaxDownloadBytes = 17'179'869'184ull;
inline constexpr std::uint32_t kDownloadTimeoutMs = 600'000;

struct Options {
  std::uint64_t max_bytes = kMaxDownloadBytes;    // largest accepted body
  std::optional<std::string> installation_id;     // managed installations only
  std::uint32_t timeout_ms = kDownloadTimeoutMs;  // for the whole download
};

class CountedReader;

// Takes the body and returns nothing or an error. Runs on the request
// task's thread; what it changes may be looked at only after `fetch` has
// returned.
using Consumer = std::function<Result<void>(CountedReader& body)>;

// Exactly 32 bytes, each 0-9 or a-f.
bool validInstallationId(std::string_view text);

// The URL policy: `InvalidUpdateUrl` or `InsecureUpdateUrl`, else the parsed
// URL, with the host "localhost" (any case) of an http URL replaced by
// "127.0.0.1".
Result<platform::uri::Uri> checkedUri(std::string_view text);

struct fetch {
  // What a task of one download puts into its result queue.
  struct Outcome {
    enum class Kind { Request, Timer };
    Kind kind = Kind::Timer;
    Result<void> result;            // the request's result
    std::uint64_t finished_ns = 0;  // monotonic time at which the request task finished
  };
};

// One download of `url` into `consumer`: the request and a deadline timer on
// threads of their own, the first to finish wins and the other is cancelled
// and waited for. The trusted authorities come from `main::g_environ_map`
// when it is set (`SSL_CERT_FILE`, `SSL_CERT_DIR`), else from the system.
// The function shares its name with the struct of its nested types
// (`fetch::Outcome`), which -Wshadow reports as hiding a constructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
Result<void> fetch(platform::Io& io, std::string_view url, const Consumer& consumer, const Options& options);
#pragma GCC diagnostic pop

// The same over a client of the caller's choice; a fresh one is made for
// the download.
Result<void> fetch(platform::Io& io, const platform::http::ClientFactory& make_client, std::string_view url,
                   const Consumer& consumer, const Options& options);

// The response body as a byte source that counts what it hands on and
// refuses to go beyond `limit`. It keeps the cause of its first failure
// (`UpdateDownloadTooLarge`, or `ReadFailed` when the body could not be
// read) and reports `ReadFailed` to its reader from then on.
class CountedReader final : public platform::ByteSource {
 public:
  static constexpr std::size_t kBufferSize = 65'536;

  CountedReader(platform::ByteSource& body, std::uint64_t limit);
  Result<std::size_t> read(std::span<char> buf) override;
  // Reads the body to its end, dropping the bytes but counting them.
  Result<void> discardRest();

  std::uint64_t count() const { return count_; }
  std::optional<Error> keptError() const noexcept override { return error_; }

  // A failed body usually is what made its consumer fail, so its own cause
  // is the download's result. A consumer that reads ahead of what it has
  // judged marks a failure of its own, met earlier in the body than
  // anything the body met beyond it: then its error is the result.
  void consumerFailedFirst() noexcept { consumer_failed_first_ = true; }
  bool hasConsumerFailedFirst() const noexcept { return consumer_failed_first_; }

 private:
  Result<bool> refill();

  platform::ByteSource& body_;
  std::unique_ptr<char[]> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::uint64_t limit_;
  std::uint64_t count_ = 0;
  std::optional<Error> error_;
  bool consumer_failed_first_ = false;
};

struct download {
  // Copies a body into an open file at its position and syncs it at the end.
  struct Context {
    platform::Io& io;
    const platform::File& file;
    Result<void> consume(platform::ByteSource& body);
  };
};

// `fetch` into `file`, which stays the caller's (neither closed nor deleted).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
Result<void> download(platform::Io& io, std::string_view url, const platform::File& file, const Options& options);
#pragma GCC diagnostic pop

}  // namespace plumtessel::prepare_update_http
