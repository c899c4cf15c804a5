#include "platform/http.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <stop_token>

#include "platform/ascii.h"
#include "platform/task.h"

namespace plumtessel::platform::http {
namespace {

constexpr std::string_view kUserAgent = "plumtessel-updater";
// How long one wait on the network may last before cancellation is looked
// at again; a cancelled task also wakes the wait at once.
constexpr int kPollMs = 100;
// Body bytes that may wait for the reader before the transfer is paused.
constexpr std::size_t kSpillLimit = 256 * 1024;
constexpr long kReceiveBuffer = 256 * 1024;

std::string_view trimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// A length too long for 64 bits is still a declared length, larger than any
// limit: reading it as no length would let the body run until the close and
// a short one pass for complete.
std::optional<std::uint64_t> parseLength(std::string_view s) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits only, all of them (an empty text is no length).
  if (end != s.data() + s.size() || ec == std::errc::invalid_argument) return std::nullopt;
  return ec == std::errc::result_out_of_range ? UINT64_MAX : v;
}

Error errorOfErrno(long os_errno, Error otherwise) {
  switch (os_errno) {
    case ECONNREFUSED: return Error::ConnectionRefused;
    case ENETUNREACH:
    case EHOSTUNREACH: return Error::NetworkUnreachable;
    case ETIMEDOUT: return Error::ConnectionTimedOut;
    case ECONNRESET: return Error::ConnectionResetByPeer;
    case EPIPE: return Error::BrokenPipe;
    default: return otherwise;
  }
}

Error errorOf(CURLcode code, CURL* easy) {
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  switch (code) {
    case CURLE_OUT_OF_MEMORY: return Error::OutOfMemory;
    case CURLE_URL_MALFORMAT: return Error::UnsupportedUrl;
    case CURLE_COULDNT_RESOLVE_HOST: return Error::UnknownHostName;
    case CURLE_COULDNT_CONNECT: return errorOfErrno(os_errno, Error::ConnectionFailed);
    case CURLE_OPERATION_TIMEDOUT: return Error::ConnectionTimedOut;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return errorOfErrno(os_errno, Error::ReadFailed);
    case CURLE_GOT_NOTHING: return Error::HttpNoResponse;
    // Only http and https are ever asked for, so this is an answer that is
    // no HTTP/1.x response (HTTP/0.9 is not accepted).
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_BAD_CONTENT_ENCODING: return Error::HttpHeadersInvalid;
    case CURLE_PARTIAL_FILE: return Error::ReadFailed;
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify = X509_V_OK;
      curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
      switch (verify) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID: return Error::TlsCertificateExpired;
        // The chain verified, so the name check failed. libcurl checks the
        // name after the handshake and leaves its "not verified yet" value
        // (1) in place when that check fails.
        case X509_V_OK:
        case X509_V_ERR_UNSPECIFIED:
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH: return Error::TlsCertificateHostMismatch;
        default: return Error::TlsCertificateUntrusted;
      }
    }
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE: return Error::TlsTrustStoreUnavailable;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED: return Error::TlsFailure;
    default: return Error::Unexpected;
  }
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Wakes a wait on the network when the task is cancelled.
struct Waker {
  CURLM* multi;
  void operator()() const noexcept { curl_multi_wakeup(multi); }
};

class CurlResponse final : public Response {
 public:
  CurlResponse() = default;
  CurlResponse(const CurlResponse&) = delete;
  CurlResponse& operator=(const CurlResponse&) = delete;

  ~CurlResponse() override {
    waker_.reset();
    if (multi_ && easy_ && added_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (headers_) curl_slist_free_all(headers_);
  }

  Result<void> start(const Request& request, const TrustStore& trust);

  unsigned status() const override { return status_; }

  std::optional<std::string_view> header(std::string_view name) const override {
    for (const auto& h : response_headers_) {
      if (equalsIgnoreAsciiCase(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
  }

  std::optional<std::uint64_t> contentLength() const override { return content_length_; }

  Result<std::size_t> read(std::span<char> buf) override;

 private:
  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self) {
    static_cast<CurlResponse*>(self)->headerLine(std::string_view(data, size * n));
    return size * n;
  }
  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* self) {
    return static_cast<CurlResponse*>(self)->body(data, size * n);
  }

  void headerLine(std::string_view line);
  std::size_t body(const char* data, std::size_t n);
  std::size_t takeSpill(std::span<char> buf);
  // Runs the transfer until `ready()` holds or the transfer has ended.
  template <class Ready>
  Result<void> drive(Ready ready);
  // The result of an ended transfer for the body's reader.
  Result<std::size_t> ending();

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  bool added_ = false;
  std::optional<std::stop_callback<Waker>> waker_;

  bool head_done_ = false;
  unsigned status_ = 0;
  unsigned line_status_ = 0;  // status of the head being read (1xx heads come first)
  std::vector<Header> response_headers_;
  std::optional<std::uint64_t> content_length_;

  std::span<char> target_;  // the reader's buffer while a read is waiting
  std::size_t target_filled_ = 0;
  std::string spill_;  // body bytes beyond what the reader asked for
  std::size_t spill_pos_ = 0;
  bool paused_ = false;

  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

void CurlResponse::headerLine(std::string_view line) {
  if (head_done_) return;  // trailers of a chunked body
  if (line.starts_with("HTTP/")) {
    response_headers_.clear();
    line_status_ = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      // Three digits; what follows them is the reason phrase.
      const char* digits = line.data() + sp + 1;
      unsigned v = 0;
      const auto [end, ec] = std::from_chars(digits, digits + 3, v);
      if (ec == std::errc() && end == digits + 3) line_status_ = v;
    }
    return;
  }
  std::string_view t = trimLine(line);
  if (t.empty()) {
    if (line_status_ >= 200) {
      head_done_ = true;
      status_ = line_status_;
      // A chunked body has no declared length, whatever else the head says.
      if (!header("transfer-encoding")) {
        if (auto cl = header("content-length")) content_length_ = parseLength(*cl);
      }
    }
    return;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !response_headers_.empty()) {
    response_headers_.back().value += ' ';
    response_headers_.back().value += t;
    return;
  }
  auto colon = t.find(':');
  if (colon == std::string_view::npos) return;
  response_headers_.push_back({std::string(trimLine(t.substr(0, colon))), std::string(trimLine(t.substr(colon + 1)))});
}

std::size_t CurlResponse::body(const char* data, std::size_t n) {
  std::size_t room = target_.size() - target_filled_;
  if (room == 0 && spill_.size() - spill_pos_ >= kSpillLimit) {
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  std::size_t direct = std::min(room, n);
  if (direct) {
    std::memcpy(target_.data() + target_filled_, data, direct);
    target_filled_ += direct;
  }
  if (direct < n) {
    if (spill_pos_ == spill_.size()) {
      spill_.clear();
      spill_pos_ = 0;
    }
    spill_.append(data + direct, n - direct);
  }
  return n;
}

std::size_t CurlResponse::takeSpill(std::span<char> buf) {
  std::size_t n = std::min(buf.size(), spill_.size() - spill_pos_);
  if (n) {
    std::memcpy(buf.data(), spill_.data() + spill_pos_, n);
    spill_pos_ += n;
  }
  return n;
}

template <class Ready>
Result<void> CurlResponse::drive(Ready ready) {
  while (true) {
    PT_TRY(checkCanceled());
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc == CURLM_OUT_OF_MEMORY) return fail(Error::OutOfMemory);
    if (mc != CURLM_OK) return fail(Error::Unexpected);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (ready() || done_) return {};
    mc = curl_multi_poll(multi_, nullptr, 0, kPollMs, nullptr);
    if (mc != CURLM_OK) return fail(Error::Unexpected);
  }
}

Result<std::size_t> CurlResponse::ending() {
  if (result_ == CURLE_OK) return 0;
  // A connection closed cleanly before the declared length is the end of
  // the body; the caller's count tells it is short. Without a declared
  // length the same code means a chunked body was cut off.
  if (result_ == CURLE_PARTIAL_FILE && content_length_) return 0;
  return fail(errorOf(result_, easy_));
}

Result<std::size_t> CurlResponse::read(std::span<char> buf) {
  if (buf.empty()) return 0;
  std::size_t n = takeSpill(buf);
  if (n) return n;
  if (done_) return ending();
  target_ = buf;
  target_filled_ = 0;
  struct Clear {
    CurlResponse* self;
    ~Clear() { self->target_ = {}; }
  } clear{this};
  if (paused_) {
    paused_ = false;
    // Hands the held-back bytes to the write callback right here.
    CURLcode c = curl_easy_pause(easy_, CURLPAUSE_CONT);
    if (c != CURLE_OK) return fail(errorOf(c, easy_));
  }
  if (target_filled_ == 0) {
    PT_TRY(drive([this] { return target_filled_ > 0 || spill_pos_ < spill_.size() || paused_; }));
  }
  if (target_filled_) return target_filled_;
  n = takeSpill(buf);
  if (n) return n;
  if (done_) return ending();
  return 0;  // unreachable: drive() returns only with bytes or at the end
}

Result<void> CurlResponse::start(const Request& request, const TrustStore& trust) {
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
  if (!multi_ || !easy_) return fail(Error::OutOfMemory);

  std::string url = request.scheme + "://" + request.host;
  if (request.port) url += ":" + std::to_string(*request.port);
  url += "/";
  std::string target = request.target.empty() ? std::string("/") : request.target;

  for (const auto& h : request.headers) {
    std::string line = h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(headers_, line.c_str());
    if (!next) return fail(Error::OutOfMemory);
    headers_ = next;
  }
  // curl adds "Accept: */*" on its own; an empty value removes it.
  if (curl_slist* next = curl_slist_append(headers_, "Accept:"))
    headers_ = next;
  else
    return fail(Error::OutOfMemory);

  bool ok = true;
  auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(easy_, opt, value) == CURLE_OK; };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_REQUEST_TARGET, target.c_str());
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PROXY, "");
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  // A cancelled download must not wait for a name lookup that hangs: the
  // lookup thread is left to finish on its own.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_VERBOSE, 0L);
  set(CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  set(CURLOPT_HTTPHEADER, headers_);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
  if (trust.ca_file) set(CURLOPT_CAINFO, trust.ca_file->c_str());
  if (trust.ca_dir) set(CURLOPT_CAPATH, trust.ca_dir->c_str());
  set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
  set(CURLOPT_HEADERFUNCTION, &CurlResponse::onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &CurlResponse::onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  if (!ok) return fail(Error::Unexpected);

  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return fail(Error::Unexpected);
  added_ = true;
  waker_.emplace(currentStopToken(), Waker{multi_});

  PT_TRY(drive([this] { return head_done_; }));
  if (!head_done_) {
    if (result_ != CURLE_OK) return fail(errorOf(result_, easy_));
    return fail(Error::HttpNoResponse);
  }
  return {};
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(TrustStore trust) : trust_(std::move(trust)) {}
  Result<std::unique_ptr<Response>> get(const Request& request) override {
    auto response = std::make_unique<CurlResponse>();
    PT_TRY(response->start(request, trust_));
    return std::unique_ptr<Response>(std::move(response));
  }

 private:
  TrustStore trust_;
};

}  // namespace

TrustStore trustStoreFrom(const EnvMap& env) {
  TrustStore t;
  if (const std::string* f = envGet(env, "SSL_CERT_FILE"); f && !f->empty()) t.ca_file = *f;
  if (const std::string* d = envGet(env, "SSL_CERT_DIR"); d && !d->empty()) t.ca_dir = *d;
  return t;
}

Result<std::unique_ptr<Client>> curlClient(const TrustStore& trust) {
  globalInit();
  return std::unique_ptr<Client>(std::make_unique<CurlClient>(trust));
}

}  // namespace plumtessel::platform::http
