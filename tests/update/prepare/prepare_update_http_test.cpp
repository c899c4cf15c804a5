/*
 * Checks the update downloader over HTTP without a network: the URL policy, the counting body
 * reader, the consumer that appends to a file, and the whole fetch with its redirects, size limits
 * and deadline. Fetch tests queue replies in a Script, from which a fake client answers requests
 * in order while recording what it was asked. The body then passes from a piecewise source through
 * the counted reader to a collecting consumer. Tests look at the result, the recorded requests and
 * the collected bytes once the fetch has returned. The Script and the consumer's owner are held by
 * reference, so both must outlive the fetch.
 */
#include "update/prepare/prepare_update_http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/task.h"
#include "support/fault_io.h"
#include "support/test_support.h"
#include "update/prepare/prepare_update.h"

namespace plumtessel::prepare_update_http {
namespace {

namespace http = platform::http;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Turns a result into the text used in the expect columns, "ok" or the error's name, so success
// and failure fit in one table and a mismatch prints readable names. The template below does the
// same for results that carry a value and ignores that value.
std::string nameOf(const Result<void>& r) { return r ? "ok" : std::string(errorName(r.error())); }
template <class T>
std::string nameOf(const Result<T>& r) {
  return r ? "ok" : std::string(errorName(r.error()));
}

// 32 lowercase hex digits, the one form the installation id tests accept; the bad ids are mostly
// built by altering it.
const std::string kId = "0123456789abcdef0123456789abcdef";

TEST(InstallationId, Rule) {
  EXPECT_TRUE(validInstallationId(kId));
  // Each bad id breaks one part of the rule: empty, 31 digits, 33 digits, uppercase digits, a
  // letter past f, and a trailing space that still brings the length to 32.
  for (std::string bad :
       std::vector<std::string>{std::string(), kId.substr(1), kId + "0", "0123456789ABCDEF0123456789abcdef",
                                "0123456789abcdef0123456789abcdeg", std::string(31, 'a') + " "}) {
    EXPECT_FALSE(validInstallationId(bad)) << bad;
  }
}

// ---------------------------------------------------------------- URL policy

TEST(CheckedUri, Policy) {
  struct Case {
    std::string url;
    std::string expect;  // "ok" or the error's name
  };
  // The prefix is 10 characters, so the whole URL is exactly 8192 bytes, the longest accepted. One
  // more "a" makes 8193, which the table expects to be refused.
  std::string long_ok = "https://h/" + std::string(8192 - 10, 'a');
  const Case cases[] = {
      {"https://example.com/a/b?q=1", "ok"},
      {long_ok, "ok"},
      {long_ok + "a", "InvalidUpdateUrl"},
      {"", "InvalidUpdateUrl"},
      {"https://h/a b", "InvalidUpdateUrl"},
      {"https://h/a\tb", "InvalidUpdateUrl"},
      {"https://h/a\\b", "InvalidUpdateUrl"},
      {"https://h/a\x7f", "InvalidUpdateUrl"},
      {"https://h/\xc3\xa4\xff", "ok"},  // bytes from 0x80 up are allowed
      {"example.com/a", "InvalidUpdateUrl"},
      {"https:/a", "InvalidUpdateUrl"},
      {"https:///a", "InvalidUpdateUrl"},
      {"https://u@h/", "InvalidUpdateUrl"},
      {"https://u:p@h/", "InvalidUpdateUrl"},
      {"https://@h/", "InvalidUpdateUrl"},
      {"https://h/#f", "InvalidUpdateUrl"},
      {"https://h/#", "InvalidUpdateUrl"},
      {"https://h:0/", "InvalidUpdateUrl"},
      {"https://h:000/", "InvalidUpdateUrl"},
      {"https://h:443/", "ok"},
      {"https://h%41/", "InvalidUpdateUrl"},
      {"https://[fe80::1%25en0]/", "InvalidUpdateUrl"},
      {"http://[fe80::1%25en0]/", "InvalidUpdateUrl"},
      {"https://localhost/", "ok"},
      {"HTTPS://h/", "InsecureUpdateUrl"},
      {"Http://127.0.0.1/", "InsecureUpdateUrl"},
      {"ftp://h/", "InsecureUpdateUrl"},
      {"file:///etc/passwd", "InvalidUpdateUrl"},
      {"http://127.0.0.1:8080/x", "ok"},
      {"http://127.9.9.9/", "ok"},
      {"http://[::1]/", "ok"},
      {"http://[0:0:0:0:0:0:0:1]:81/", "ok"},
      {"http://LocalHost:8080/", "ok"},
      {"http://[::2]/", "InsecureUpdateUrl"},
      {"http://[::ffff:127.0.0.1]/", "InsecureUpdateUrl"},
      {"http://10.0.0.1/", "InsecureUpdateUrl"},
      {"http://128.0.0.1/", "InsecureUpdateUrl"},
      {"http://0127.0.0.1/", "InsecureUpdateUrl"},  // octal to some resolvers
      {"http://127.0.0.1./", "InsecureUpdateUrl"},
      {"http://example.com/", "InsecureUpdateUrl"},
      {"http://localhost.example/", "InsecureUpdateUrl"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nameOf(checkedUri(c.url)), c.expect) << c.url;
  }
}

// A plain-http localhost is replaced by the literal address, so no name lookup decides where the
// unencrypted request goes. Under https the host keeps its spelling, capitals included.
TEST(CheckedUri, LocalhostBecomesLoopbackAddressOtherHostsStay) {
  auto u = checkedUri("http://LocalHost:8080/p?q");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "127.0.0.1");
  EXPECT_EQ(u->port(), 8080);
  EXPECT_EQ(u->path, "/p");
  EXPECT_EQ(u->query, "q");

  auto s = checkedUri("https://LocalHost/");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->host, "LocalHost");
}

// The base loses all its trailing slashes before one is added. The name is encoded as a single
// path segment, so even its "/" becomes %2F, while "~", "-" and "." stay as they are. The third
// argument ends up as the cache query value.
TEST(ArtifactUrl, TrailingSlashesGoNameIsEncoded) {
  EXPECT_EQ(prepare_update::artifactUrl("https://h/base///", "a b+c.patch", "t"),
            "https://h/base/a%20b%2Bc.patch?cache=t");
  EXPECT_EQ(prepare_update::artifactUrl("https://h", "dev-macos-x64-1.tar.zst", kId),
            "https://h/dev-macos-x64-1.tar.zst?cache=" + kId);
  EXPECT_EQ(prepare_update::artifactUrl("https://h/", "x/\xc3\xa4~", "t"), "https://h/x%2F%C3%A4~?cache=t");
}

// --------------------------------------------------------------- body source

// Hands out its bytes a few at a time, then ends or fails.
class PieceSource final : public platform::ByteSource {
 public:
  // The error is given back only after all the bytes have been handed out, and again on each later
  // read. Without one, the end is a read of 0. With no bytes, the first read already ends or
  // fails.
  PieceSource(std::string bytes, std::size_t piece, std::optional<Error> fail_at_end = std::nullopt)
      : bytes_(std::move(bytes)), piece_(piece), fail_(fail_at_end) {}
  Result<std::size_t> read(std::span<char> buf) override {
    if (pos_ == bytes_.size()) {
      if (fail_) return plumtessel::fail(*fail_);
      return 0;
    }
    // The smallest of three bounds: the caller's buffer, the piece size and what is left. A piece
    // size of 0 would look like the end of the body, so it has to be at least 1.
    std::size_t n = std::min({buf.size(), piece_, bytes_.size() - pos_});
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::size_t taken() const { return pos_; }

 private:
  std::string bytes_;
  std::size_t piece_;
  std::size_t pos_ = 0;
  std::optional<Error> fail_;
};

// Multiplying by 131 alone would repeat every 256 bytes; i / 251 shifts the sequence so that lost,
// doubled or swapped blocks show up. For example s[0] is 0, but s[256] is 1, since 256 * 131 is 0
// modulo 256 and 256 / 251 adds 1.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + i / 251);
  return s;
}

// The source gives at most 1000 bytes a call, yet the reader must gather them into full blocks.
// With 64 KiB blocks, 200000 bytes make three of 65536 and a last one of 3392.
TEST(CountedReader, RefillsWholeBlocksFromSmallPieces) {
  std::string body = pattern(200'000);
  PieceSource src(body, 1000);
  CountedReader reader(src, body.size());
  std::string got;
  std::vector<std::size_t> sizes;
  // Larger than the reader's block, so the sizes seen below are set by the reader and not by this
  // buffer.
  std::vector<char> buf(1 << 20);
  while (true) {
    auto n = reader.read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    sizes.push_back(*n);
    got.append(buf.data(), *n);
  }
  EXPECT_EQ(got, body);
  EXPECT_EQ(reader.count(), body.size());
  ASSERT_EQ(sizes.size(), 4u);
  EXPECT_EQ(sizes[0], CountedReader::kBufferSize);
  EXPECT_EQ(sizes[3], body.size() - 3 * CountedReader::kBufferSize);
  EXPECT_FALSE(reader.keptError());
}

TEST(CountedReader, LimitIsExactAndTheCrossingBytesAreNotHandedOn) {
  std::string body = pattern(1000);
  {
    // A body of exactly the limit passes, and discardRest counts bytes that nobody asked for.
    PieceSource src(body, 300);
    CountedReader reader(src, 1000);
    EXPECT_TRUE(reader.discardRest());
    EXPECT_EQ(reader.count(), 1000u);
  }
  PieceSource src(body, 300);
  // One byte too few. The caller asks for 10 bytes, but the reader fills its block first and meets
  // the 1000th byte while doing so, so the very first read fails and the count stays 0. The read
  // itself says ReadFailed; the real reason is held in keptError.
  CountedReader reader(src, 999);
  char buf[10];
  auto r = reader.read(buf);
  EXPECT_EQ(nameOf(r), "ReadFailed");
  EXPECT_EQ(reader.keptError(), Error::UpdateDownloadTooLarge);
  EXPECT_EQ(reader.count(), 0u);
  // The failure stays.
  EXPECT_EQ(nameOf(reader.read(buf)), "ReadFailed");
  EXPECT_EQ(reader.keptError(), Error::UpdateDownloadTooLarge);
}

TEST(CountedReader, BodyFailureIsRecordedAsReadFailed) {
  // The first full block succeeds. The refill after it gets the remaining bytes and then the
  // error, and the read fails without handing those bytes on. The source's ConnectionResetByPeer
  // is kept as plain ReadFailed, unlike the size limit, which keeps its own name.
  PieceSource src(pattern(70'000), 4096, Error::ConnectionResetByPeer);
  CountedReader reader(src, 1 << 20);
  std::vector<char> buf(CountedReader::kBufferSize);
  auto first = reader.read(buf);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, CountedReader::kBufferSize);
  EXPECT_EQ(nameOf(reader.read(buf)), "ReadFailed");
  EXPECT_EQ(reader.keptError(), Error::ReadFailed);
}

// ----------------------------------------------------------- patch consumer

struct FileFixture {
  test::TempDir dir;
  std::string path = dir / "out";
  platform::File file;
  // The file is written first and then opened for appending, so the initial content stays in front
  // of whatever the test adds. dir is declared first because path is built from it, and it is
  // destroyed last, after the file has been closed.
  explicit FileFixture(const std::string& initial = "") {
    test::writeFile(path, initial);
    const platform::OpenOptions o{.access = platform::Access::Write, .append = true};
    file = std::move(*platform::posixIo().openFile(platform::Dir::cwd(), path, o));
  }
};

TEST(DownloadConsume, AppendsAtThePositionAndSyncsOnce) {
  FileFixture f("head:");
  test::FaultIo io;
  // 150000 bytes are two full chunks of 65536 and one of 18928, hence three writes even though the
  // source hands out 7000 bytes at a time.
  std::string body = pattern(150'000);
  PieceSource src(body, 7000);
  download::Context ctx{io, f.file};
  ASSERT_TRUE(ctx.consume(src));
  EXPECT_EQ(test::readFile(f.path), "head:" + body);
  EXPECT_EQ(io.calls(test::Op::Fsync), 1);
  EXPECT_EQ(io.calls(test::Op::WriteAll), 3);  // 64 KiB chunks
}

TEST(DownloadConsume, Failures) {
  struct Case {
    const char* what;
    std::optional<test::Op> failing_op;
    std::optional<Error> body_fails;
    std::string expect;
  };
  const Case cases[] = {
      {"write", test::Op::WriteAll, std::nullopt, "NoSpaceLeft"},
      {"sync", test::Op::Fsync, std::nullopt, "NoSpaceLeft"},
      {"body", std::nullopt, Error::UpdateDownloadTooLarge, "ReadFailed"},
  };
  // Write and sync errors come back unchanged, while any error from the body becomes ReadFailed:
  // the third case puts in UpdateDownloadTooLarge and expects it to be replaced. A fresh FaultIo
  // for each case keeps the call counts, and so the "first call fails" setting, separate.
  for (const auto& c : cases) {
    FileFixture f;
    test::FaultIo io;
    if (c.failing_op) io.failNth(*c.failing_op, 1, Error::NoSpaceLeft);
    PieceSource src(pattern(1000), 1000, c.body_fails);
    download::Context ctx{io, f.file};
    EXPECT_EQ(nameOf(ctx.consume(src)), c.expect) << c.what;
  }
}

// No write is issued for zero bytes, but the sync still happens. Refusing an empty download is
// left to fetch, which reports EmptyUpdateDownload.
TEST(DownloadConsume, EmptyBodyOnlySyncs) {
  FileFixture f;
  test::FaultIo io;
  PieceSource src("", 1);
  download::Context ctx{io, f.file};
  ASSERT_TRUE(ctx.consume(src));
  EXPECT_EQ(io.calls(test::Op::WriteAll), 0);
  EXPECT_EQ(io.calls(test::Op::Fsync), 1);
}

// ------------------------------------------------------------- fake client

struct Reply {
  unsigned status = 200;
  std::vector<http::Header> headers;
  std::string body;
  // Left unset, the response reports no length, so the size limit can only be noticed while the
  // body is being read.
  std::optional<std::uint64_t> declared;  // Content-Length
  std::optional<Error> body_fails;        // after the body's bytes
  // Larger than any scripted body here, so by default a read is bounded by the caller's buffer
  // alone.
  std::size_t piece = 1 << 20;
  milliseconds head_delay{0};  // waits without looking at cancellation
  bool hang = false;           // waits for cancellation before the head
};

Reply ok(std::string body) {
  Reply r;
  // The size must be taken before the body is moved from on the next line.
  r.declared = body.size();
  r.body = std::move(body);
  return r;
}
Reply redirect(std::string location, unsigned status = 302) {
  Reply r;
  r.status = status;
  r.headers.push_back({"Location", std::move(location)});
  return r;
}

// State shared between a test and the fakes, which hold references to it. The lock covers the
// reply queue and the recorded requests, so that a test can poll for a request while the fetch is
// still running. The other tests read the fields after fetch has returned.
struct Script {
  std::mutex lock;
  std::deque<Reply> replies;
  std::vector<http::Request> seen;
  int clients = 0;
  int responses_alive = 0;
  std::size_t body_taken = 0;  // by the last response
};

class FakeResponse final : public http::Response {
 public:
  FakeResponse(Script& s, Reply r)
      : script_(s), reply_(std::move(r)), src_(reply_.body, reply_.piece, reply_.body_fails) {
    ++script_.responses_alive;
  }
  // The amount read is stored only on destruction, so it becomes visible once fetch has let go of
  // the response, and each later response overwrites it.
  ~FakeResponse() override {
    --script_.responses_alive;
    script_.body_taken = src_.taken();
  }
  unsigned status() const override { return reply_.status; }
  // Names match without regard to case, and the first match wins. The view points into reply_ and
  // is valid as long as this response lives.
  std::optional<std::string_view> header(std::string_view name) const override {
    for (const auto& h : reply_.headers) {
      if (h.name.size() == name.size() && std::equal(h.name.begin(), h.name.end(), name.begin(),
                                                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return std::string_view(h.value);
    }
    return std::nullopt;
  }
  std::optional<std::uint64_t> contentLength() const override { return reply_.declared; }
  Result<std::size_t> read(std::span<char> buf) override { return src_.read(buf); }

 private:
  Script& script_;
  Reply reply_;
  // Must stay declared after reply_, because members are initialized in declaration order and this
  // one is built from reply_'s fields.
  PieceSource src_;
};

class FakeClient final : public http::Client {
 public:
  explicit FakeClient(Script& s) : script_(s) {}
  // Records the request before choosing an answer, so a refused connection also shows up in seen.
  // The lock is released before any delay or hang; otherwise a test polling seen would block for
  // as long as the request hangs.
  Result<std::unique_ptr<http::Response>> get(const http::Request& request) override {
    Reply reply;
    {
      std::lock_guard g(script_.lock);
      script_.seen.push_back(request);
      if (script_.replies.empty()) return fail(Error::ConnectionRefused);
      reply = std::move(script_.replies.front());
      script_.replies.pop_front();
    }
    if (reply.head_delay.count()) std::this_thread::sleep_for(reply.head_delay);
    if (reply.hang) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock g(m);
      // The predicate is always false, so only a stop request on the current task's token ends the
      // wait. It returns only if fetch runs the request under a token that it, or its caller,
      // cancels.
      cv.wait(g, platform::currentStopToken(), [] { return false; });
      return fail(Error::Canceled);
    }
    return std::unique_ptr<http::Response>(std::make_unique<FakeResponse>(script_, std::move(reply)));
  }

 private:
  Script& script_;
};

// Counts calls to the factory, not requests. This lets tests show that redirects reuse one client
// and that a refused URL never creates one.
http::ClientFactory factoryFor(Script& s) {
  return [&s]() -> Result<std::unique_ptr<http::Client>> {
    ++s.clients;
    return std::unique_ptr<http::Client>(std::make_unique<FakeClient>(s));
  };
}

// Collects what it is given.
struct Collect {
  std::string got;
  std::size_t calls = 0;
  std::optional<std::size_t> stop_after;  // returns early, successfully
  std::optional<Error> fail_with;         // after reading all
  bool failed_first = false;              // marks its failure as its own
  // The returned function captures this, so the Collect must stay alive and in place while the
  // fetch runs.
  Consumer consumer() {
    return [this](CountedReader& body) -> Result<void> {
      ++calls;
      char buf[4096];
      while (true) {
        // Checked before each read, so more than stop_after bytes may be collected: with 10 and a
        // 4096-byte buffer, one whole read is taken before stopping.
        if (stop_after && got.size() >= *stop_after) return {};
        auto n = body.read(buf);
        // Must be said before returning, while the body is still at hand; it makes fetch keep this
        // consumer's error in place of the body's.
        if (!n && failed_first) body.consumerFailedFirst();
        // A scripted error hides the read error here, which is how the tests create a conflict
        // between the two.
        if (!n) return fail(fail_with.value_or(n.error()));
        if (*n == 0) break;
        got.append(buf, *n);
      }
      if (fail_with) return fail(*fail_with);
      return {};
    };
  }
};

struct Download {
  Script script;
  Collect sink;
  Options options;
  Result<void> result;
  // Long enough that the deadline plays no part in ordinary tests; those about time set their own.
  Download() { options.timeout_ms = 10'000; }
  Download& reply(Reply r) {
    script.replies.push_back(std::move(r));
    return *this;
  }
  // Blocks until the download has ended, then leaves the outcome in result. A test can pass its
  // own io to make platform calls fail.
  Download& go(std::string_view url, platform::Io& io = platform::posixIo()) {
    result = fetch(io, factoryFor(script), url, sink.consumer(), options);
    return *this;
  }
  std::string targetOf(std::size_t i) const { return script.seen.at(i).target; }
  std::optional<std::string> idSentTo(std::size_t i) const {
    for (const auto& h : script.seen.at(i).headers)
      if (h.name == "X-Plumtessel-Installation-Id") return h.value;
    return std::nullopt;
  }
};

TEST(Fetch, RequestCarriesTheExactTargetAndTheHeaders) {
  Download run;
  run.options.installation_id = kId;
  // Dot segments, the double slash and the lowercase escape must reach the server as written. Only
  // the host changes, from LocalHost to its address.
  run.reply(ok("body")).go("http://LocalHost:8080/a/../b//%7e?cache=x");
  ASSERT_TRUE(run.result) << nameOf(run.result);
  EXPECT_EQ(run.sink.got, "body");
  ASSERT_EQ(run.script.seen.size(), 1u);
  const auto& r = run.script.seen[0];
  EXPECT_EQ(r.scheme, "http");
  EXPECT_EQ(r.host, "127.0.0.1");
  EXPECT_EQ(r.port, 8080);
  EXPECT_EQ(r.target, "/a/../b//%7e?cache=x");
  ASSERT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(r.headers[0].name + ": " + r.headers[0].value, "accept-encoding: identity");
  EXPECT_EQ(r.headers[1].name + ": " + r.headers[1].value, "connection: close");
  EXPECT_EQ(r.headers[2].name + ": " + r.headers[2].value, "X-Plumtessel-Installation-Id: " + kId);
  EXPECT_EQ(run.script.clients, 1);
}

TEST(Fetch, EmptyPathIsRequestedAsRoot) {
  Download run;
  run.reply(ok("x")).go("https://h?q");
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.targetOf(0), "/?q");
  EXPECT_FALSE(run.idSentTo(0));
}

TEST(Fetch, RefusedBeforeAnyRequest) {
  struct Case {
    std::string url;
    std::optional<std::string> id;
    std::string expect;
  };
  const Case cases[] = {
      {"http://example.com/", std::nullopt, "InsecureUpdateUrl"},
      {"https://h/#f", std::nullopt, "InvalidUpdateUrl"},
      {"https://h/", kId.substr(1), "InvalidInstallationId"},
      {"https://h/", "0123456789ABCDEF0123456789abcdef", "InvalidInstallationId"},
  };
  for (const auto& c : cases) {
    Download run;
    run.options.installation_id = c.id;
    // A reply is queued although none should be needed: if a check were skipped, the fetch would
    // succeed and the mismatch would be plain.
    run.reply(ok("x")).go(c.url);
    EXPECT_EQ(nameOf(run.result), c.expect) << c.url;
    EXPECT_EQ(run.script.clients, 0) << c.url;
  }
}

TEST(Fetch, RedirectStatusesAndLocations) {
  for (unsigned status : {301u, 302u, 303u, 307u, 308u}) {
    Download run;
    // Resolved against /a/b/c: dropping the last segment gives /a/b/, ".." goes up to /a/, and the
    // result is /a/z with the new query k.
    run.reply(redirect("../z?k", status)).reply(ok("done")).go("https://h/a/b/c");
    ASSERT_TRUE(run.result) << status << " " << nameOf(run.result);
    ASSERT_EQ(run.script.seen.size(), 2u);
    EXPECT_EQ(run.targetOf(1), "/a/z?k") << status;
    EXPECT_EQ(run.sink.got, "done");
  }
  // Not redirects.
  for (unsigned status : {300u, 304u, 305u, 500u, 201u, 206u}) {
    Download run;
    // The Location header is present, so the status alone must decide. 201 and 206 fail too,
    // although they are in the success range.
    run.reply(redirect("/z", status)).go("https://h/a");
    EXPECT_EQ(nameOf(run.result), "UpdateHttpStatus") << status;
    EXPECT_EQ(run.script.seen.size(), 1u);
    EXPECT_EQ(run.sink.calls, 0u);
  }
}

TEST(Fetch, RedirectCount) {
  // Five redirects mean six requests, r0 to r5, and the last gets the body. With six, the sixth
  // request is itself answered by a redirect and the fetch stops there, so both runs show six
  // requests.
  for (int hops : {5, 6}) {
    Download run;
    for (int i = 0; i < hops; ++i) run.reply(redirect("/r" + std::to_string(i + 1)));
    run.reply(ok("end"));
    run.go("https://h/r0");
    if (hops == 5) {
      EXPECT_TRUE(run.result) << nameOf(run.result);
      EXPECT_EQ(run.script.seen.size(), 6u);
    } else {
      EXPECT_EQ(nameOf(run.result), "TooManyUpdateRedirects");
      EXPECT_EQ(run.script.seen.size(), 6u);  // the sixth redirect is not followed
    }
    EXPECT_EQ(run.script.clients, 1);
  }
}

TEST(Fetch, RedirectRules) {
  struct Case {
    std::string from;
    std::string location;  // "" for none
    std::string expect;
    std::string next_host = "";  // host of the followed request
  };
  const Case cases[] = {
      {"https://a/x", "", "UpdateRedirectLocationMissing"},
      {"https://a/x", "/has space", "InvalidUpdateRedirect"},
      {"https://a/x", "/back\\slash", "InvalidUpdateRedirect"},
      {"https://a/x", "/" + std::string(8192, 'l'), "InvalidUpdateRedirect"},
      {"https://a/x", "1a:b", "InvalidUpdateRedirect"},
      {"https://a/x", "https://[::1/", "InvalidUpdateRedirect"},
      {"https://a/x", "/y#frag", "InvalidUpdateUrl"},
      {"https://a/x", "https://u@b/", "InvalidUpdateUrl"},
      {"https://a/x", "ftp://b/", "InsecureUpdateUrl"},
      {"https://a/x", "HTTPS://b/", "InsecureUpdateUrl"},
      {"https://a/x", "http://127.0.0.1/", "UpdateRedirectDowngrade"},
      {"https://127.0.0.1/x", "http://127.0.0.1:443/", "UpdateRedirectDowngrade"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8081/", "UnsafeUpdateRedirect"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.2:8080/", "UnsafeUpdateRedirect"},
      {"http://127.0.0.1:80/x", "http://127.0.0.1/", "ok", "127.0.0.1"},
      {"http://127.0.0.1/x", "http://127.0.0.1:0080/", "ok", "127.0.0.1"},
      {"http://127.0.0.1:8080/x", "http://localhost:8080/y", "ok", "127.0.0.1"},
      {"http://localhost:8080/x", "//LOCALHOST:8080/y", "ok", "127.0.0.1"},
      {"http://[::1]:8080/x", "http://[0::1]:8080/", "UnsafeUpdateRedirect"},
      {"http://127.0.0.1:8080/x", "https://b/", "ok", "b"},
      {"https://a/x", "https://b:8443/", "ok", "b"},
  };
  for (const auto& c : cases) {
    Download run;
    // An empty location stands for a redirect with no Location header at all, not for a header
    // with an empty value.
    Reply r = c.location.empty() ? Reply{.status = 301} : redirect(c.location);
    run.reply(r).reply(ok("z")).go(c.from);
    EXPECT_EQ(nameOf(run.result), c.expect) << c.from << " -> " << c.location;
    if (c.expect == "ok") {
      ASSERT_EQ(run.script.seen.size(), 2u);
      EXPECT_EQ(run.script.seen[1].host, c.next_host) << c.location;
    } else {
      EXPECT_EQ(run.script.seen.size(), 1u) << c.location;
    }
  }
}

TEST(Fetch, RedirectBodyIsNotRead) {
  Download run;
  Reply r = redirect("/next");
  r.body = pattern(100'000);
  r.declared = r.body.size();
  run.reply(r).reply(ok("z")).go("https://h/");
  ASSERT_TRUE(run.result);
  // Both responses, the redirect's and the final one, must have been destroyed by the time fetch
  // returns.
  EXPECT_EQ(run.script.responses_alive, 0);
  EXPECT_EQ(run.sink.got, "z");
}

TEST(Fetch, InstallationIdStaysOnTheFirstOrigin) {
  struct Case {
    std::vector<std::string> hops;  // the URL, then each redirect location
    std::vector<bool> sent;         // whether the id went with each request
  };
  const Case cases[] = {
      {{"https://a/1", "/2", "https://A:443/3"}, {true, true, true}},
      {{"https://a/1", "https://b/2", "https://a/3"}, {true, false, false}},
      {{"https://a/1", "https://a:8443/2", "https://a/3"}, {true, false, false}},
      {{"http://127.0.0.1:80/1", "https://127.0.0.1:80/2", "/3"}, {true, false, false}},
      {{"http://localhost/1", "http://127.0.0.1:80/2"}, {true, true}},
  };
  for (const auto& c : cases) {
    Download run;
    run.options.installation_id = kId;
    for (std::size_t i = 1; i < c.hops.size(); ++i) run.reply(redirect(c.hops[i]));
    run.reply(ok("z")).go(c.hops[0]);
    ASSERT_TRUE(run.result) << c.hops[1] << " " << nameOf(run.result);
    ASSERT_EQ(run.script.seen.size(), c.sent.size());
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
      EXPECT_EQ(run.idSentTo(i).has_value(), c.sent[i]) << c.hops[1] << " request " << i;
    }
  }
}

// 404 has an error of its own, while other failing statuses share one. In neither case is there a
// body for the consumer.
TEST(Fetch, FinalStatus) {
  Download missing;
  missing.reply(Reply{.status = 404}).go("https://h/");
  EXPECT_EQ(nameOf(missing.result), "UpdateArtifactNotFound");
  Download server;
  server.reply(Reply{.status = 503}).go("https://h/");
  EXPECT_EQ(nameOf(server.result), "UpdateHttpStatus");
  EXPECT_EQ(server.sink.calls, 0u);
}

TEST(Fetch, Bodies) {
  struct Case {
    const char* what;
    Reply reply;
    std::uint64_t max_bytes;
    std::string expect;
    std::size_t consumer_calls;
  };
  Reply over = ok(pattern(1001));
  Reply chunked_over;
  chunked_over.body = pattern(70'000);
  chunked_over.piece = 999;
  Reply empty = ok("");
  Reply short_body = ok(pattern(100));
  short_body.declared = 101;
  Reply broken = ok(pattern(100));
  broken.body_fails = Error::ConnectionResetByPeer;
  Reply unframed;
  unframed.body = pattern(5000);
  // A declared length over the limit is refused before the consumer runs, hence 0 calls. Without
  // one, the consumer has already started when byte 70000 crosses the limit of 69999. The short
  // body declares 101 bytes and delivers 100, which can be noticed only at its end. The limit is
  // inclusive: 1000 of 1000 and 5000 of 5000 pass.
  const Case cases[] = {
      {"declared length over the limit", over, 1000, "UpdateDownloadTooLarge", 0},
      {"declared length at the limit", ok(pattern(1000)), 1000, "ok", 1},
      {"chunked over the limit", chunked_over, 69'999, "UpdateDownloadTooLarge", 1},
      {"empty", empty, 1000, "EmptyUpdateDownload", 1},
      {"short", short_body, 1000, "TruncatedUpdateDownload", 1},
      {"broken", broken, 1000, "ReadFailed", 1},
      {"no length", unframed, 5000, "ok", 1},
  };
  for (const auto& c : cases) {
    Download run;
    run.options.max_bytes = c.max_bytes;
    run.reply(c.reply).go("https://h/");
    EXPECT_EQ(nameOf(run.result), c.expect) << c.what;
    EXPECT_EQ(run.sink.calls, c.consumer_calls) << c.what;
  }
}

TEST(Fetch, BodyFailureWinsOverTheConsumersError) {
  Download run;
  Reply r = ok(pattern(100));
  r.body_fails = Error::ConnectionResetByPeer;
  // The consumer turns the failed read into CorruptPatch, as a patch decoder cut off midway might.
  // Fetch must report the cause instead; in the second run the body is intact, so CorruptPatch
  // stands.
  run.sink.fail_with = Error::CorruptPatch;
  run.reply(r).go("https://h/");
  EXPECT_EQ(nameOf(run.result), "ReadFailed");

  Download own;
  own.sink.fail_with = Error::CorruptPatch;
  own.reply(ok("fine")).go("https://h/");
  EXPECT_EQ(nameOf(own.result), "CorruptPatch");
}

// A consumer that reads ahead of what it has judged (the indexer) may meet
// the body's failure after a failure of its own, earlier in the stream.
TEST(Fetch, AConsumerThatFailedFirstKeepsItsError) {
  Download run;
  Reply r = ok(pattern(100));
  r.body_fails = Error::ConnectionResetByPeer;
  run.sink.fail_with = Error::InvalidTarChecksum;
  run.sink.failed_first = true;
  run.reply(r).go("https://h/");
  EXPECT_EQ(nameOf(run.result), "InvalidTarChecksum");
}

TEST(Fetch, RestOfTheBodyIsReadAfterAnEarlyStop) {
  Download fits;
  fits.sink.stop_after = 10;
  fits.reply(ok(pattern(200'000))).go("https://h/");
  EXPECT_TRUE(fits.result) << nameOf(fits.result);
  // The consumer stopped after its first read, so the rest was drained by fetch. In the second run
  // that draining crosses the limit, and the download fails although the consumer reported
  // success.
  EXPECT_EQ(fits.script.body_taken, 200'000u);

  Download over;
  over.options.max_bytes = 100'000;
  over.sink.stop_after = 10;
  Reply r;
  r.body = pattern(200'000);  // no declared length
  over.reply(r).go("https://h/");
  EXPECT_EQ(nameOf(over.result), "UpdateDownloadTooLarge");
}

TEST(Fetch, ClientErrorsPassThrough) {
  Download run;  // no reply scripted: the fake refuses the connection
  run.go("https://h/");
  EXPECT_EQ(nameOf(run.result), "ConnectionRefused");

  Script s;
  // Here the factory itself fails, so no client exists and no request is made; its error must
  // still come out unchanged.
  auto failing = []() -> Result<std::unique_ptr<http::Client>> { return fail(Error::TlsTrustStoreUnavailable); };
  Collect sink;
  EXPECT_EQ(nameOf(fetch(platform::posixIo(), failing, "https://h/", sink.consumer(), Options{})),
            "TlsTrustStoreUnavailable");
}

// ------------------------------------------------------------------ deadline

TEST(Fetch, TimerEndsAHangingRequestAndTheLoserIsAwaited) {
  Download run;
  run.options.timeout_ms = 200;
  Reply r;
  r.hang = true;
  auto start = steady_clock::now();
  run.reply(r).go("https://h/");
  auto took = steady_clock::now() - start;
  EXPECT_EQ(nameOf(run.result), "UpdateDownloadTimeout");
  EXPECT_GE(took, milliseconds(200));
  // Allows a second of slack on top of the timeout. The request ends with Canceled once the timer
  // cancels it, but the caller must see the timeout. Fetch also has to wait for that request to
  // finish, since it still uses the Script.
  EXPECT_LT(took, milliseconds(1200));
  EXPECT_EQ(run.sink.calls, 0u);
}

TEST(Fetch, RequestFinishingAfterTheDeadlineIsATimeoutEvenWhenComplete) {
  // The timer cannot sleep here, so only the request's completion time can
  // make the download late.
  test::FaultIo io;
  io.failNth(test::Op::Sleep, 1, Error::Unexpected, true);
  Download run;
  run.options.timeout_ms = 50;
  Reply r = ok("whole body");
  // The head arrives after about 150 ms against a limit of 50. The body is then delivered in full,
  // as the sink shows, yet the result must be a timeout because the finishing time is what counts.
  r.head_delay = milliseconds(150);
  run.reply(r).go("https://h/", io);
  EXPECT_EQ(nameOf(run.result), "UpdateDownloadTimeout");
  EXPECT_EQ(run.sink.got, "whole body");
}

TEST(Fetch, CancelledCallerEndsTheDownload) {
  Script script;
  Reply r;
  r.hang = true;
  script.replies.push_back(r);
  Collect sink;
  Options options;
  Result<void> result;
  // The task uses these locals by reference, so it must be joined before they go away and before
  // result is read.
  auto task = platform::Task::start(
      [&] { result = fetch(platform::posixIo(), factoryFor(script), "https://h/", sink.consumer(), options); });
  ASSERT_TRUE(task);
  // Waits until the request has reached the client, so the cancellation hits a download in
  // progress and not one that has yet to start. The lock is dropped before sleeping so that the
  // client can record its request.
  while (true) {
    {
      std::lock_guard g(script.lock);
      if (!script.seen.empty()) break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  task->cancel();
  task->join();
  // The caller's cancellation must reach the hanging request, and must be reported as such and not
  // as a timeout.
  EXPECT_EQ(nameOf(result), "Canceled");
}

}  // namespace
}  // namespace plumtessel::prepare_update_http
