#include "update/prepare/prepare_update_http.h"

#include <cstring>
#include <new>
#include <stop_token>
#include <utility>

#include "platform/ascii.h"
#include "platform/globals.h"
#include "platform/task.h"

namespace plumtessel::prepare_update_http {
namespace {

namespace http = platform::http;
namespace uri = platform::uri;

constexpr std::size_t kMaxUrlBytes = 8'192;
constexpr std::size_t kResolvedUrlBytes = 24'576;
// Five redirects are followed, so six requests at most; a sixth redirect fails.
constexpr int kMaxRedirects = 5;

constexpr std::string_view kInstallationIdHeader = "X-Plumtessel-Installation-Id";

// Bytes a URL or a redirect location may hold: above the space, and
// neither "\" nor DEL.
bool acceptableUrlText(std::string_view text) {
  if (text.empty() || text.size() > kMaxUrlBytes) return false;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass. Where `char` is signed they would be negative without the cast and
    // be refused as lying below the space.
    if (b <= 0x20 || b == 0x7f || c == '\\') return false;
  }
  return true;
}

bool isLoopbackHost(std::string_view host) {
  if (auto v4 = uri::parseIpv4(host)) return (*v4)[0] == 127;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = uri::parseIpv6(host.substr(1, host.size() - 2));
    std::array<std::uint8_t, 16> loopback{};
    loopback[15] = 1;
    return v6 && *v6 == loopback;
  }
  return false;
}

bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

http::Request requestFor(const uri::Uri& u, const std::optional<std::string>& installation_id) {
  http::Request r;
  r.scheme = u.scheme;
  r.host = u.host;
  r.port = u.port();
  r.target = u.path.empty() ? std::string("/") : u.path;
  if (u.query) {
    r.target += '?';
    r.target += *u.query;
  }
  // Without a content encoding the bytes counted are the bytes `Content-Length` declares, which
  // `runRequest` compares at the end.
  r.headers.push_back({"accept-encoding", "identity"});
  r.headers.push_back({"connection", "close"});
  if (installation_id) r.headers.push_back({std::string(kInstallationIdHeader), *installation_id});
  return r;
}

// The body's own failure wins over what its reader made of it, unless the
// reader failed first, earlier in the body.
Error bodyError(const CountedReader& reader, Error otherwise) {
  if (reader.hasConsumerFailedFirst()) return otherwise;
  if (auto recorded = reader.keptError()) return *recorded;
  return otherwise;
}

// The exchange of one download, from the given URL through its redirects to
// the consumed body.
Result<void> runRequest(const http::ClientFactory& make_client, std::string_view url, const Consumer& consumer,
                        const Options& options) {
  std::unique_ptr<http::Client> client = PT_TRY(make_client());
  PT_TRY(platform::checkCanceled());

  int redirects = 0;
  std::string current(url);
  std::optional<std::string> carried_id = options.installation_id;
  std::unique_ptr<http::Response> response;
  while (true) {
    uri::Uri accepted = PT_TRY(checkedUri(current));
    response = PT_TRY(client->get(requestFor(accepted, carried_id)));
    if (!isRedirect(response->status())) break;

    if (redirects == kMaxRedirects) return fail(Error::TooManyUpdateRedirects);
    auto location = response->header("location");
    if (!location) return fail(Error::UpdateRedirectLocationMissing);
    if (!acceptableUrlText(*location)) return fail(Error::InvalidUpdateRedirect);
    auto reference = uri::parseReference(*location);
    if (!reference) return fail(Error::InvalidUpdateRedirect);
    std::string resolved = uri::recompose(uri::resolve(accepted, *reference));
    // Above 24,576 bytes the error is `InvalidUpdateRedirect`; from 8,193 up to there `checkedUri`
    // refuses the text with `InvalidUpdateUrl`.
    if (resolved.size() > kResolvedUrlBytes) return fail(Error::InvalidUpdateRedirect);

    uri::Uri candidate = PT_TRY(checkedUri(resolved));
    if (accepted.scheme == "https" && candidate.scheme != "https") return fail(Error::UpdateRedirectDowngrade);
    if (candidate.scheme == "http") {
      auto port80 = [](const uri::Uri& u) { return u.port() ? *u.port() : std::uint16_t{80}; };
      if (!platform::equalsIgnoreAsciiCase(candidate.host, accepted.host) || port80(candidate) != port80(accepted))
        return fail(Error::UnsafeUpdateRedirect);
    }
    // Once dropped, the id stays dropped, even when a later hop comes back.
    if (carried_id && !uri::sameOrigin(accepted, candidate)) carried_id.reset();

    response.reset();  // closes the connection; the redirect's body is never read
    ++redirects;
    PT_TRY(platform::checkCanceled());
    current = std::move(resolved);
  }

  if (response->status() == 404) return fail(Error::UpdateArtifactNotFound);
  if (response->status() != 200) return fail(Error::UpdateHttpStatus);
  const std::optional<std::uint64_t> declared = response->contentLength();
  if (declared && *declared > options.max_bytes) return fail(Error::UpdateDownloadTooLarge);

  CountedReader reader(*response, options.max_bytes);
  if (auto r = consumer(reader); !r) return fail(bodyError(reader, r.error()));
  // Reads what the consumer left, so that the count covers the whole body. It also fails when the
  // consumer ignored a read error, since `refill` keeps failing after one.
  if (auto r = reader.discardRest(); !r) return fail(bodyError(reader, r.error()));
  if (reader.count() == 0) return fail(Error::EmptyUpdateDownload);
  if (declared && *declared != reader.count()) return fail(Error::TruncatedUpdateDownload);
  return {};
}

Result<void> sleepUntil(platform::Io& io, std::uint64_t deadline) {
  for (std::uint64_t now = io.monotonicNanos(); now < deadline; now = io.monotonicNanos()) {
    PT_TRY(io.sleep(std::chrono::nanoseconds(deadline - now)));
  }
  return {};
}

Result<std::unique_ptr<http::Client>> defaultClient() {
  http::TrustStore trust;
  if (main::g_environ_map) trust = http::trustStoreFrom(*main::g_environ_map);
  return http::curlClient(trust);
}

}  // namespace

bool validInstallationId(std::string_view text) { return platform::isLowerHexId(text); }

Result<uri::Uri> checkedUri(std::string_view text) {
  if (!acceptableUrlText(text)) return fail(Error::InvalidUpdateUrl);
  auto parsed = uri::parse(text);
  if (!parsed) return fail(Error::InvalidUpdateUrl);
  uri::Uri u = std::move(*parsed);
  if (u.userinfo || u.fragment) return fail(Error::InvalidUpdateUrl);
  if (u.port_text && !u.port_text->empty() && u.port() == 0) return fail(Error::InvalidUpdateUrl);
  if (!u.has_authority || u.host.empty() || u.host.find('%') != std::string::npos) return fail(Error::InvalidUpdateUrl);

  if (u.scheme == "https") return u;
  if (u.scheme == "http") {
    if (platform::equalsIgnoreAsciiCase(u.host, "localhost")) {
      // A fixed address leaves no name lookup to decide where plain HTTP goes.
      u.host = "127.0.0.1";
      return u;
    }
    if (isLoopbackHost(u.host)) return u;
  }
  return fail(Error::InsecureUpdateUrl);
}

Result<void> fetch(platform::Io& io, std::string_view url, const Consumer& consumer, const Options& options) {
  return fetch(io, http::ClientFactory(defaultClient), url, consumer, options);
}

Result<void> fetch(platform::Io& io, const http::ClientFactory& make_client, std::string_view url,
                   const Consumer& consumer, const Options& options) {
  PT_TRY(checkedUri(url));
  if (options.installation_id && !validInstallationId(*options.installation_id))
    return fail(Error::InvalidInstallationId);
  const std::uint64_t deadline = io.monotonicNanos() + static_cast<std::uint64_t>(options.timeout_ms) * 1'000'000u;

  enum : std::size_t { kRequest, kTimer, kCallerCanceled };
  // Declared before the tasks: they post into it until they have been joined.
  platform::ResultQueue<fetch::Outcome> queue;

  auto request = platform::Task::start([&] {
    Result<void> result;
    try {
      result = runRequest(make_client, url, consumer, options);
    } catch (const std::bad_alloc&) {
      result = fail(Error::OutOfMemory);
    }
    queue.post(kRequest, fetch::Outcome{fetch::Outcome::Kind::Request, result, io.monotonicNanos()});
  });
  if (!request) return fail(request.error());

  auto timer = platform::Task::start([&] {
    // A cancelled sleep posts nothing, so a timer stopped early cannot look like a timeout.
    if (sleepUntil(io, deadline)) queue.post(kTimer, fetch::Outcome{fetch::Outcome::Kind::Timer, {}, 0});
  });
  if (!timer) {
    // The request task refers to locals of this call and must have ended before they go away.
    request->cancel();
    request->join();
    return fail(timer.error());
  }

  // If the stop was requested already, the callback runs at once, so an earlier cancellation is
  // not missed. Its destructor waits for a callback in progress on another thread, so none can
  // post after the queue is gone.
  auto [who, outcome] = [&] {
    // A download started from a task ends when that task is cancelled.
    std::stop_callback on_cancel(platform::currentStopToken(), [&] { queue.post(kCallerCanceled, fetch::Outcome{}); });
    return queue.waitFirst();
  }();
  request->cancel();
  timer->cancel();
  request->join();
  timer->join();

  if (who == kCallerCanceled) return fail(Error::Canceled);
  if (outcome.kind == fetch::Outcome::Kind::Timer) return fail(Error::UpdateDownloadTimeout);
  // The request may be first in the queue and still be late: an exchange that ended exactly at the
  // deadline is a timeout, even a successful one.
  if (outcome.finished_ns >= deadline) return fail(Error::UpdateDownloadTimeout);
  return outcome.result;
}

CountedReader::CountedReader(platform::ByteSource& body, std::uint64_t limit)
    : body_(body), buffer_(new char[kBufferSize]), limit_(limit) {}

// Returns true with new bytes, false at the end of the body. Callers see `ReadFailed` for any
// failure while `error_` keeps the cause, and once it is set every further call fails without
// touching the body.
Result<bool> CountedReader::refill() {
  if (error_) return fail(Error::ReadFailed);
  if (pos_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  std::size_t gained = 0;
  while (end_ + gained < kBufferSize) {
    auto n = body_.read(std::span<char>(buffer_.get() + end_ + gained, kBufferSize - end_ - gained));
    if (!n) {
      error_ = Error::ReadFailed;
      return fail(Error::ReadFailed);
    }
    if (*n == 0) break;
    gained += *n;
  }
  if (gained == 0) return false;
  // With a limit of 100 and 90 counted, 10 more pass and 11 fail. A refill that fails is not
  // handed out even in part, since `end_` stays.
  if (gained > limit_ - count_) {
    error_ = Error::UpdateDownloadTooLarge;
    return fail(Error::ReadFailed);
  }
  count_ += gained;
  end_ += gained;
  return true;
}

Result<std::size_t> CountedReader::read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (pos_ == end_ && !PT_TRY(refill())) return 0;
  std::size_t n = std::min(buf.size(), end_ - pos_);
  std::memcpy(buf.data(), buffer_.get() + pos_, n);
  pos_ += n;
  return n;
}

// Buffered bytes are dropped without loss to the count: `refill` counted them when they arrived.
Result<void> CountedReader::discardRest() {
  do {
    pos_ = end_ = 0;
  } while (PT_TRY(refill()));
  return {};
}

Result<void> download::Context::consume(platform::ByteSource& body) {
  auto chunk = std::make_unique<char[]>(CountedReader::kBufferSize);
  while (true) {
    std::size_t filled = 0;
    while (filled < CountedReader::kBufferSize) {
      auto n = body.read(std::span<char>(chunk.get() + filled, CountedReader::kBufferSize - filled));
      if (!n) return fail(Error::ReadFailed);
      if (*n == 0) break;
      filled += *n;
    }
    // Reached at the end of the body, after the last write, so success means the data was synced.
    if (filled == 0) return io.fsync(file);
    PT_TRY(io.writeAll(file, std::string_view(chunk.get(), filled)));
  }
}

// On failure the bytes already written stay in `file`; the caller has to discard them.
Result<void> download(platform::Io& io, std::string_view url, const platform::File& file, const Options& options) {
  download::Context context{io, file};
  return fetch(
      io, url, [&context](platform::ByteSource& body) { return context.consume(body); }, options);
}

}  // namespace plumtessel::prepare_update_http
