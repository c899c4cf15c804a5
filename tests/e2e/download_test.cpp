// Downloads against real loopback servers (tests/fixtures/http_server.py):
// what the server sees, redirects, bodies, deadlines and TLS, through the
// download_tool harness and, where the caller's view matters, in-process.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_support.h"
#include "update/prepare/prepare_update_http.h"

// Runs download scenarios against a Python fixture server and checks both what the client reports
// and what the server logged. A test hands a JSON scenario to Server, whose constructor starts the
// process and learns its ports. url() then builds addresses for downloadTool, which runs the
// harness as a child process and boils the run down to an Outcome. Afterwards requests() parses
// the log, so claims about headers, targets and connections rest on what arrived. Pki supplies
// certificates to both sides: to servers through the scenario text, to the harness through its
// environment.
extern char** environ;

namespace plumtessel {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Has the form the downloader accepts, in contrast to the "ABC" that the policy test expects to be
// refused.
const std::string kId = "0123456789abcdef0123456789abcdef";

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // expanded again: "aba" with "a" to "aa" gives "aabaa". `from` must not be empty, since an empty
  // string is found at each position.
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

std::string unhex(const std::string& h) {
  // The log writes an empty value as "-", which keeps its tab-separated field from being blank.
  if (h == "-") return "";
  std::string out;
  // Takes two digits at a time, so "4869" becomes "Hi". The bound i + 1 drops a lone last digit
  // instead of reading past the end.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Keeps empty parts: n separators give n + 1 parts, and an empty string gives one empty part.
// requests() depends on that when it looks at f[0] without checking the size first.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    // When no separator is left, `at` is npos and the length is huge; substr cuts it down to the
    // rest of the string, so the last part needs no case of its own.
    parts.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

std::string lower(std::string s) {
  // The cast to unsigned char matters because std::tolower is undefined for negative values, which
  // bytes above 127 are where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Test certificates made by the openssl CLI: two authorities and leaves that
// are good, from the other authority, expired or for another name.
class Pki {
 public:
  // The certificates are made on the first call and then shared by the whole test process, since
  // running openssl for each server would be slow. The directory lives until the process exits.
  static const Pki& get() {
    static Pki pki;
    return pki;
  }
  std::string path(const std::string& name) const { return dir_ / name; }
  // Trusts our test authority only.
  std::vector<std::string> env() const {
    // Both variables are needed: the file names the one trusted authority, and the empty directory
    // takes the place of the system's certificate directory. other_ca.pem is left out, which is
    // what makes the "stranger" leaf untrusted.
    return test::environWith({"SSL_CERT_FILE=" + path("ca.pem"), "SSL_CERT_DIR=" + path("no-certs")});
  }

 private:
  Pki() {
    // `set -e` stops the script at the first failing command. A leaf given a start and an end goes
    // through `openssl ca`, which takes explicit dates and so can issue a certificate that has
    // already expired; the others are valid for two days from now. "good" lists both loopback
    // addresses and localhost because tests reach it under all three.
    test::sh("cd '" + dir_.path() + R"(' && mkdir no-certs && set -e
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
ca() {
  key $1.key
  openssl req -x509 -new -key $1.key -out $1.pem -days 2 -subj "/CN=$1" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
}
leaf() {  # name authority subjectAltName [start end]
  key $1.key
  openssl req -new -key $1.key -out $1.csr -subj "/CN=$1" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" > $1.ext
  if [ -n "$4" ]; then
    mkdir db.$1; : > db.$1/index.txt; echo 01 > db.$1/serial
    printf '[ca]\ndefault_ca=d\n[d]\ndatabase=db.%s/index.txt\nnew_certs_dir=db.%s\nserial=db.%s/serial\ndefault_md=sha256\npolicy=p\nunique_subject=no\n[p]\ncommonName=supplied\n' $1 $1 $1 > $1.cnf
    openssl ca -batch -notext -config $1.cnf -cert $2.pem -keyfile $2.key -in $1.csr -out $1.pem \
      -startdate "$4" -enddate "$5" -extfile $1.ext 2>/dev/null
  else
    openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -CAcreateserial -out $1.pem -days 2 -extfile $1.ext 2>/dev/null
  fi
}
ca ca
ca other_ca
leaf good ca "IP:127.0.0.1,IP:127.0.0.2,DNS:localhost"
leaf stranger other_ca "IP:127.0.0.1"
leaf expired ca "IP:127.0.0.1" 20200101000000Z 20200102000000Z
leaf misnamed ca "DNS:other.example"
)");
  }
  test::TempDir dir_;
};

struct SeenRequest {
  // Index into the scenario's "listeners" array, the same index that port() and url() take.
  int listener = 0;
  // Used alone to match headers to their request, so the number must be unique across all
  // listeners of a server.
  int connection = 0;
  std::string line;                                          // "GET <target> HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  // Names compare without regard to case and the first match wins. A missing header gives nullopt,
  // which differs from a header sent with an empty value.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (lower(n) == lower(name)) return v;
    return std::nullopt;
  }
  // The middle word of the request line, exactly as received. A line without a space makes at(1)
  // throw, which fails the test.
  std::string target() const { return split(line, ' ').at(1); }
};

// One fixture server process, stopped when the object goes away (and by
// itself after its lifetime).
class Server {
 public:
  // `@PKI@` in the scenario stands for the certificate directory.
  explicit Server(const std::string& scenario) {
    // The certificate paths are known now and go in before the file is written. Placeholders such
    // as {port0} stay as they are, since no port is known until the server runs.
    std::string text = replaceAll(scenario, "@PKI@", Pki::get().path(""));
    test::writeFile(dir_ / "scenario.json", text);
    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of later children. If a download tool inherited
    // the write end of `in`, closing it here would no longer give the server end of input. The
    // dup2 actions below give the server its own copies as descriptors 0 and 1, without the flag.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string script = test::sourceDir() + "/tests/fixtures/http_server.py";
    std::string scenario_path = dir_ / "scenario.json", log_path = dir_ / "log";
    const char* argv[] = {"/usr/bin/python3", script.c_str(), scenario_path.c_str(), log_path.c_str(), nullptr};
    // posix_spawn returns the error number itself rather than setting errno. The result is checked
    // after the child's pipe ends are closed, so they are released on failure too.
    int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // Held open for the object's whole life, because closing it is the signal for the server to
    // exit.
    stdin_ = in[1];
    if (rc != 0) throw std::runtime_error("cannot start the fixture server");
    std::string first;
    // Reads the server's first line a byte at a time. The ten seconds apply to each wait, and a
    // timeout, end of file or error ends the loop with whatever has arrived, which then goes into
    // the exception message below.
    pollfd p{out[0], POLLIN, 0};
    char c;
    while (first.find('\n') == std::string::npos && ::poll(&p, 1, 10'000) > 0 && ::read(out[0], &c, 1) == 1) first += c;
    ::close(out[0]);
    // Collects the numbers after the first '[' in order. With "[8001, 8002]" the first pass finds
    // a digit at 1, stoi reports 4 characters used and i becomes 5; the next pass finds 7 and
    // moves i to 11, where no digit is left. Without a '[' the loop is skipped and no port is
    // recorded.
    for (std::size_t i = first.find('['); i != std::string::npos && i < first.size();) {
      auto next = first.find_first_of("0123456789", i);
      if (next == std::string::npos) break;
      std::size_t end = next;
      ports_.push_back(std::stoi(first.substr(next), &end));
      i = next + end;
    }
    if (ports_.empty()) throw std::runtime_error("the fixture server did not start: " + first);
  }
  ~Server() {
    ::close(stdin_);  // the server exits when its input closes
    // Gives the server 100 tries of 20 ms, about two seconds, to leave by itself. After that it is
    // killed, and the blocking waitpid collects it so that no zombie stays behind.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int port(std::size_t i = 0) const { return ports_.at(i); }
  // The target is appended unchanged, with no escaping, so a test controls the exact bytes. An
  // unknown listener index throws from port().
  std::string url(const std::string& target, std::size_t listener = 0, const std::string& scheme = "http",
                  const std::string& host = "127.0.0.1") const {
    return scheme + "://" + host + ":" + std::to_string(port(listener)) + target;
  }

  // Parses the whole log anew on each call, so the result grows over a test: a second download's
  // requests follow those of the first.
  std::vector<SeenRequest> requests() const {
    std::vector<SeenRequest> out;
    std::map<int, std::size_t> by_connection;
    // The text after the last newline comes out as an empty part and matches neither record type.
    // Checking for four fields also skips lines that are incomplete.
    for (const auto& line : split(test::readFile(dir_ / "log"), '\n')) {
      auto f = split(line, '\t');
      // An "R" record holds listener, connection and request line. The line is in hex, so tabs or
      // newlines sent by a client cannot upset the splitting.
      if (f[0] == "R" && f.size() == 4) {
        SeenRequest r;
        r.listener = std::stoi(f[1]);
        r.connection = std::stoi(f[2]);
        r.line = unhex(f[3]);
        // Remembers the position rather than a pointer, since `out` may move its elements as it
        // grows. A later request on the same connection replaces the entry, and the headers after
        // it go to that request.
        by_connection[r.connection] = out.size();
        out.push_back(r);
      } else if (f[0] == "H" && f.size() == 4) {
        // An "H" record names just its connection, so its request must have been logged before it;
        // otherwise at() throws.
        out.at(by_connection.at(std::stoi(f[1]))).headers.emplace_back(unhex(f[2]), unhex(f[3]));
      }
    }
    return out;
  }

 private:
  // Destroyed after the destructor body, so the server has ended before its scenario and log are
  // removed.
  test::TempDir dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::vector<int> ports_;
};

struct Outcome {
  std::string result;  // "ok" or the error's name from the last stderr line
  // Empty both when the file is missing and when it has no bytes.
  std::string body;
  // Wall time of the whole child process, start-up included, so upper bounds on it need some
  // slack.
  milliseconds took{0};
};

Outcome downloadTool(const std::string& url, std::vector<std::string> args = {}) {
  // A new directory for each call, so a body left by an earlier download cannot be mistaken for
  // this one's.
  test::TempDir out_dir;
  std::vector<std::string> argv{test::benchTool("download_tool"), url, out_dir / "out"};
  argv.insert(argv.end(), args.begin(), args.end());
  test::RunOptions options;
  options.env = Pki::get().env();
  // Stops a hung tool from blocking the suite; it is far above the deadlines that the tests pass
  // in themselves.
  options.timeout_seconds = 30;
  auto start = steady_clock::now();
  auto r = test::run(argv, options);
  Outcome o;
  o.took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
  if (r.exit_code == 0) {
    o.result = "ok";
  } else {
    std::string last = r.lastErrLine();
    // The prefix "error: " has 7 characters, and what follows is the bare name. Any other ending,
    // such as a crash, puts the exit code and the full stderr into the result, so a failed
    // comparison prints the cause.
    o.result = last.starts_with("error: ") ? last.substr(7) : "exit " + std::to_string(r.exit_code) + ": " + r.err;
  }
  // Read after failures as well, which lets Bodies check the partial "abc" of a truncated
  // download.
  if (test::exists(out_dir / "out")) o.body = test::readFile(out_dir / "out");
  return o;
}

// The bytes the fixture generates for `body_size`.
std::string generated(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // The pattern starts again every 65536 bytes and must match the fixture's formula exactly.
    // Offsets 0, 1 and 2 give 0, 131 and 6 (262 & 255), and offset 251 gives 114 (32881 + 1, low
    // byte). Without the j / 251 term it would repeat every 256 bytes, and blocks swapped within
    // it could go unnoticed.
    std::size_t j = i % 65536;
    s[i] = static_cast<char>((j * 131 + j / 251) & 0xff);
  }
  return s;
}

class Download : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A write to a connection the peer has closed then returns an error instead of ending the test
    // process, which matters because one test downloads in-process.
    signal(SIGPIPE, SIG_IGN);
    Pki::get();
  }
};

// ------------------------------------------------------------ requests

TEST_F(Download, ServerSeesTheExactTargetAndOnlyOurHeaders) {
  // Each JSON escape names one byte, C3 and A4, as a character of its own. The raw literal passes
  // the escapes on for the JSON parser to decode.
  Server s(R"({"listeners": [{}], "routes": {
    "/a/../b//%7e%zz/\u00c3\u00a4?cache=x&y=%20": [{"body": "hello"}]}})");
  // The argument is the raw UTF-8 bytes of that target.
  std::string url = "http://LocalHost:" + std::to_string(s.port()) + "/a/../b//%7e%zz/\xc3\xa4?cache=x&y=%20";
  auto o = downloadTool(url, {"--installation-id", kId});
  EXPECT_EQ(o.result, "ok");
  auto seen = s.requests();
  ASSERT_EQ(seen.size(), 1u);
  // Dot segments, the double slash, the lower-case %7e and the malformed %zz must all arrive
  // untouched; normalizing any of them would change this line.
  EXPECT_EQ(seen[0].line, "GET /a/../b//%7e%zz/\xc3\xa4?cache=x&y=%20 HTTP/1.1");
  std::vector<std::string> headers;
  // Lower-casing and sorting make the check independent of header case and order, while comparing
  // complete lists still catches an extra header.
  for (const auto& [n, v] : seen[0].headers) headers.push_back(lower(n) + ": " + v);
  std::sort(headers.begin(), headers.end());
  EXPECT_EQ(headers, (std::vector<std::string>{
                         "accept-encoding: identity",
                         "connection: close",
                         "host: 127.0.0.1:" + std::to_string(s.port()),
                         "user-agent: plumtessel-updater",
                         "x-plumtessel-installation-id: " + kId,
                     }));
}

TEST_F(Download, PolicyRefusesBeforeAnyConnection) {
  struct Case {
    std::string url;
    std::string expect;
  };
  // Hosts that are still this machine should the policy let them through
  // (0.0.0.0 is no loopback address but connects here; curl resolves names
  // ending in ".localhost" to loopback itself), so a regression never sends
  // traffic away.
  const Case cases[] = {
      {"http://0.0.0.0:1/x", "InsecureUpdateUrl"},   {"http://a.localhost:1/x", "InsecureUpdateUrl"},
      {"HTTP://127.0.0.1:1/x", "InsecureUpdateUrl"}, {"https://u:p@127.0.0.1:1/x", "InvalidUpdateUrl"},
      {"https://127.0.0.1:0/x", "InvalidUpdateUrl"}, {"https://127.0.0.1:1/x#f", "InvalidUpdateUrl"},
  };
  for (const auto& c : cases) EXPECT_EQ(downloadTool(c.url).result, c.expect) << c.url;
  // The URL here is acceptable, so the id alone can be the reason for the refusal.
  EXPECT_EQ(downloadTool("https://127.0.0.1:1/", {"--installation-id", "ABC"}).result, "InvalidInstallationId");
}

TEST_F(Download, Ipv6LoopbackOverHttp) {
  // The scenario takes the bare address, while the URL below needs it in brackets to tell its
  // colons from the one before the port.
  Server s(R"({"listeners": [{"host": "::1"}], "routes": {"/v6": [{"body": "six"}]}})");
  auto o = downloadTool("http://[::1]:" + std::to_string(s.port()) + "/v6");
  EXPECT_EQ(o.result, "ok");
  EXPECT_EQ(o.body, "six");
}

// ------------------------------------------------------------ redirects

TEST_F(Download, FiveRedirectsOfEveryKindEachOnANewConnection) {
  // Every redirect keeps its connection open for more, and none is reused.
  Server s(R"({"listeners": [{}], "routes": {
    "/r0": [{"status": 301, "headers": [["Location", "http://127.0.0.1:{port0}/r1"]], "end": "keep"}],
    "/r1": [{"status": 302, "headers": [["Location", "r2"]], "end": "keep"}],
    "/r2": [{"status": 303, "headers": [["Location", "/x/../r3?q"]], "end": "keep"}],
    "/r3?q": [{"status": 307, "headers": [["Location", "//localhost:{port0}/r4"]], "end": "keep"}],
    "/r4": [{"status": 308, "headers": [["location", "./r5"]], "end": "keep"}],
    "/r5": [{"body": "arrived"}],
    "/s0": [{"status": 302, "headers": [["Location", "/s1"]]}],
    "/s1": [{"status": 302, "headers": [["Location", "/s2"]]}],
    "/s2": [{"status": 302, "headers": [["Location", "/s3"]]}],
    "/s3": [{"status": 302, "headers": [["Location", "/s4"]]}],
    "/s4": [{"status": 302, "headers": [["Location", "/s5"]]}],
    "/s5": [{"status": 302, "headers": [["Location", "/s6"]]}],
    "/s6": [{"body": "never"}]}})");
  auto o = downloadTool(s.url("/r0"), {"--installation-id", kId});
  EXPECT_EQ(o.result, "ok");
  EXPECT_EQ(o.body, "arrived");
  auto seen = s.requests();
  // The original request plus five redirects, the most that are followed.
  ASSERT_EQ(seen.size(), 6u);
  std::vector<std::string> targets;
  for (const auto& r : seen) {
    targets.push_back(r.target());
    EXPECT_EQ(r.header("X-Plumtessel-Installation-Id"), kId) << r.line;  // one origin throughout
    // Holds for /r4 and /r5 too, although the redirect to /r4 names localhost.
    EXPECT_EQ(r.header("host"), "127.0.0.1:" + std::to_string(s.port())) << r.line;
  }
  // The Location "/x/../r3?q" arrives as "/r3?q": dot segments are resolved in a redirect, unlike
  // in the first URL, which is sent as given.
  EXPECT_EQ(targets, (std::vector<std::string>{"/r0", "/r1", "/r2", "/r3?q", "/r4", "/r5"}));
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i].connection, seen[i - 1].connection);

  EXPECT_EQ(downloadTool(s.url("/s0")).result, "TooManyUpdateRedirects");
  // The log still holds the six requests of the first chain. The second adds /s0 to /s5; following
  // one more redirect would add /s6 and make 13.
  EXPECT_EQ(s.requests().size(), 6u + 6u);  // the sixth redirect is not followed
}

TEST_F(Download, RedirectAndStatusFailures) {
  // Listener 0 is the usual origin, listener 1 is a plain port that must never be contacted, and
  // listener 2 speaks TLS. Targets that should not be followed mostly point at a working /ok, so
  // following them by mistake would show up as "ok".
  Server s(R"({"listeners": [{}, {}, {"tls": {"cert": "@PKI@good.pem", "key": "@PKI@good.key"}}], "routes": {
    "/no-location": [{"status": 302}],
    "/bad-location": [{"status": 302, "headers": [["Location", "/a b"]]}],
    "/other-port": [{"status": 302, "headers": [["Location", "http://127.0.0.1:{port1}/ok"]]}],
    "/other-host": [{"status": 302, "headers": [["Location", "http://127.0.0.2:{port0}/ok"]]}],
    "/downgrade": [{"status": 302, "headers": [["Location", "http://127.0.0.1:{port0}/ok"]]}],
    "/upgrade": [{"status": 302, "headers": [["Location", "https://127.0.0.1:{port2}/ok"]]}],
    "/fragment": [{"status": 302, "headers": [["Location", "/ok#f"]]}],
    "/300": [{"status": 300, "headers": [["Location", "/ok"]]}],
    "/304": [{"status": 304, "headers": [["Location", "/ok"]], "length": null}],
    "/500": [{"status": 500, "body": "oops"}],
    "/to-404": [{"status": 307, "headers": [["Location", "/missing"]]}],
    "/ok": [{"body": "fine"}]}})");
  struct Case {
    std::string url;
    std::string expect;
  };
  // Moving from http to https on the same host is accepted although the port changes, while a new
  // port or host within http is refused. Statuses 300 and 304 are not followed even with a
  // Location. A fragment in a redirect is reported as a bad URL, not as a bad redirect.
  const Case cases[] = {
      {s.url("/no-location"), "UpdateRedirectLocationMissing"},
      {s.url("/bad-location"), "InvalidUpdateRedirect"},
      {s.url("/other-port"), "UnsafeUpdateRedirect"},
      {s.url("/other-host"), "UnsafeUpdateRedirect"},
      {s.url("/downgrade", 2, "https"), "UpdateRedirectDowngrade"},
      {s.url("/upgrade"), "ok"},
      {s.url("/fragment"), "InvalidUpdateUrl"},
      {s.url("/300"), "UpdateHttpStatus"},
      {s.url("/304"), "UpdateHttpStatus"},
      {s.url("/500"), "UpdateHttpStatus"},
      {s.url("/to-404"), "UpdateArtifactNotFound"},
  };
  for (const auto& c : cases) EXPECT_EQ(downloadTool(c.url).result, c.expect) << c.url;
  // The reported error alone would not reveal a request sent before the refusal; the log does.
  for (const auto& r : s.requests()) EXPECT_NE(r.listener, 1) << "followed to another port: " << r.line;
}

TEST_F(Download, RedirectBodyIsNotRead) {
  // The redirect's body would take minutes to arrive.
  Server s(R"({"listeners": [{}], "routes": {
    "/slow": [{"status": 302, "headers": [["Location", "/next"]], "body_size": 100000000, "trickle": [1000, 0.05]}],
    "/next": [{"body": "quick"}]}})");
  // Waiting for the first body would run into this limit and give UpdateDownloadTimeout instead of
  // "ok".
  auto o = downloadTool(s.url("/slow"), {"--timeout-ms", "5000"});
  EXPECT_EQ(o.result, "ok");
  EXPECT_EQ(o.body, "quick");
}

TEST_F(Download, InstallationIdStaysBehindOnceTheOriginChanged) {
  Server s(R"({"listeners": [
      {"tls": {"cert": "@PKI@good.pem", "key": "@PKI@good.key"}},
      {"host": "127.0.0.2", "tls": {"cert": "@PKI@good.pem", "key": "@PKI@good.key"}},
      {}], "routes": {
    "/o1": [{"status": 302, "headers": [["Location", "https://127.0.0.2:{port1}/o2"]]}],
    "/o2": [{"status": 302, "headers": [["Location", "https://127.0.0.1:{port0}/o3"]]}],
    "/o3": [{"body": "back home"}],
    "/u1": [{"status": 301, "headers": [["Location", "https://127.0.0.1:{port0}/o3"]]}]}})");
  auto o = downloadTool(s.url("/o1", 0, "https"), {"--installation-id", kId});
  ASSERT_EQ(o.result, "ok");
  EXPECT_EQ(o.body, "back home");
  auto seen = s.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("X-Plumtessel-Installation-Id"), kId);
  EXPECT_FALSE(seen[1].header("X-Plumtessel-Installation-Id"));
  EXPECT_EQ(seen[1].listener, 1);
  // The third request goes back to the very origin that first got the id, and still goes without
  // it: once dropped, the id is not restored.
  EXPECT_FALSE(seen[2].header("X-Plumtessel-Installation-Id"));
  EXPECT_EQ(seen[2].listener, 0);

  // From http to https on the same host is a change of origin too.
  ASSERT_EQ(downloadTool(s.url("/u1", 2), {"--installation-id", kId}).result, "ok");
  // The log continues from the first download, so the new requests are at 3 and 4.
  seen = s.requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[3].header("X-Plumtessel-Installation-Id"), kId);
  EXPECT_FALSE(seen[4].header("X-Plumtessel-Installation-Id"));
}

TEST_F(Download, TransportFailuresPassThrough) {
  Server s(R"({"listeners": [{}], "routes": {
    "/not-http": [{"raw": "SSH-2.0-x\r\n\r\n"}],
    "/nothing": [{"raw": ""}],
    "/cut-head": [{"raw": "HTTP/1.1 200 OK\r\nContent-Le"}]}})");
  // Bytes that cannot be a response head are told apart from a connection that ends before the
  // head is complete. The third case counts as no response even though its status line arrived
  // whole.
  EXPECT_EQ(downloadTool(s.url("/not-http")).result, "HttpHeadersInvalid");
  EXPECT_EQ(downloadTool(s.url("/nothing")).result, "HttpNoResponse");
  EXPECT_EQ(downloadTool(s.url("/cut-head")).result, "HttpNoResponse");

  // A port bound but not listening refuses connections; holding it keeps a
  // server of a test running beside this one from taking it meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind lets the kernel choose a free one; getsockname then reads
  // back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(downloadTool("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/").result, "ConnectionRefused");
  ::close(fd);
}

// ------------------------------------------------------------ bodies

TEST_F(Download, Bodies) {
  Server s(R"({"listeners": [{}], "routes": {
    "/length": [{"body": "exactly this"}],
    "/big": [{"body_size": 3000000}],
    "/chunked": [{"chunks": [[";name=value", "hello "], ["; a ; b=\"q\"", "chunked "], ["", "world"]],
                  "trailers": [["X-Checksum", "none"], ["X-More", "1"]]}],
    "/close": [{"body": "until the end", "length": null}],
    "/empty": [{"body": ""}],
    "/empty-chunked": [{"chunks": []}],
    "/short": [{"body": "abc", "length": 10}],
    "/reset": [{"body_size": 1000000, "send_limit": 200000, "end": "reset"}],
    "/reset-close": [{"body_size": 1000000, "send_limit": 200000, "length": null, "end": "reset"}],
    "/cut": [{"chunks": [["", "first "], ["", "second"]], "last_chunk": false}],
    "/over": [{"body_size": 1001}],
    "/over-chunked": [{"chunks": [["", "0123456789"], ["", "0123456789"]]}],
    "/over-close": [{"body_size": 1001, "length": null}],
    "/over-declared": [{"body": "x", "length": 17179869185, "stall": 20}],
    "/over-64-bits": [{"body": "x", "length": 18446744073709551616, "stall": 20}]}})");
  struct Case {
    std::string target;
    std::string expect;
    std::string body;  // what the file holds afterwards
    std::vector<std::string> args = {};
  };
  // A missing end is judged by the framing: fewer bytes than Content-Length is a truncation, a
  // missing last chunk is a read failure, and without a length the close itself is the end. The
  // size limit is inclusive, as 1001 bytes pass with 1001 and fail with 1000. The two declared
  // lengths are 2^34 + 1, refused by the built-in limit, and 2^64, one more than an unsigned
  // 64-bit number can hold.
  const Case cases[] = {
      {"/length", "ok", "exactly this"},
      {"/big", "ok", generated(3'000'000)},
      {"/chunked", "ok", "hello chunked world"},
      {"/close", "ok", "until the end"},
      {"/empty", "EmptyUpdateDownload", ""},
      {"/empty-chunked", "EmptyUpdateDownload", ""},
      {"/short", "TruncatedUpdateDownload", "abc"},
      {"/reset", "ReadFailed", ""},
      {"/reset-close", "ReadFailed", ""},
      {"/cut", "ReadFailed", ""},
      {"/over", "UpdateDownloadTooLarge", "", {"--max-bytes", "1000"}},
      {"/over", "ok", generated(1001), {"--max-bytes", "1001"}},
      {"/over-chunked", "UpdateDownloadTooLarge", "", {"--max-bytes", "19"}},
      {"/over-close", "UpdateDownloadTooLarge", "", {"--max-bytes", "1000"}},
      // Refused on the head alone: the body would come only after the deadline.
      {"/over-declared", "UpdateDownloadTooLarge", "", {"--timeout-ms", "5000"}},
      {"/over-64-bits", "UpdateDownloadTooLarge", "", {"--timeout-ms", "5000"}},
  };
  for (const auto& c : cases) {
    auto o = downloadTool(s.url(c.target), c.args);
    EXPECT_EQ(o.result, c.expect) << c.target;
    // Partial bodies may or may not have reached the file before the failure.
    if (c.expect == "ok" || !c.body.empty()) {
      // Sizes are compared first for a readable message. The contents use EXPECT_TRUE because
      // EXPECT_EQ would print up to three million bytes on a mismatch.
      EXPECT_EQ(o.body.size(), c.body.size()) << c.target;
      EXPECT_TRUE(o.body == c.body) << c.target;
    }
  }
}

// ------------------------------------------------------------ deadlines

TEST_F(Download, DeadlineEndsEveryKindOfSlowServer) {
  // On the listener that never accepts, the kernel still completes the connection from its
  // backlog, so the client connects and then waits for an answer. The trickling routes keep
  // sending data, so a limit on idle time alone would not end them; the deadline has to cover the
  // whole download.
  Server s(R"({"lifetime": 30, "listeners": [{}, {"never_accept": true}], "routes": {
    "/stall": [{"body_size": 100000, "stall": 30}],
    "/trickle": [{"body_size": 10000000, "trickle": [100, 0.02]}],
    "/late": [{"body": "too late", "delay": 2}],
    "/chunk-trickle": [{"chunks": [["", "a"], ["", "b"], ["", "c"], ["", "d"], ["", "e"], ["", "f"],
                                   ["", "g"], ["", "h"], ["", "i"], ["", "j"]], "trickle": [1, 0.2]}]}})");
  const std::pair<std::string, std::size_t> cases[] = {
      {"/never", 1}, {"/stall", 0}, {"/trickle", 0}, {"/late", 0}, {"/chunk-trickle", 0},
  };
  for (const auto& [target, listener] : cases) {
    auto o = downloadTool(s.url(target, listener), {"--timeout-ms", "300"});
    EXPECT_EQ(o.result, "UpdateDownloadTimeout") << target;
    // The lower bound shows that the deadline itself ended the run and not an earlier error. The
    // upper one allows a second for starting and ending the process.
    EXPECT_GE(o.took, milliseconds(300)) << target;
    EXPECT_LT(o.took, milliseconds(1300)) << target;
  }
}

TEST_F(Download, NothingIsWrittenAfterATimeout) {
  Server s(R"({"listeners": [{}], "routes": {
    "/trickle": [{"body_size": 100000000, "trickle": [16384, 0.01]}]}})");
  test::TempDir dir;
  std::string path = dir / "out";
  // Created beforehand because the options below ask for write access and nothing more.
  test::writeFile(path, "");
  platform::Io& io = platform::posixIo();
  const platform::OpenOptions open{.access = platform::Access::Write};
  auto file = io.openFile(platform::Dir::cwd(), path, open);
  ASSERT_TRUE(file);
  prepare_update_http::Options options;
  options.timeout_ms = 400;
  auto start = steady_clock::now();
  // Called in-process because a tool's exit would also end any transfer still running in the
  // background, and so hide the late writes this test looks for.
  auto r = prepare_update_http::download(io, s.url("/trickle"), *file, options);
  auto took = steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(errorName(r.error()), "UpdateDownloadTimeout");
  EXPECT_LT(took, milliseconds(1400));
  auto size = [&] {
    struct stat st;
    ::stat(path.c_str(), &st);
    return st.st_size;
  };
  auto after = size();
  EXPECT_GT(after, 0);  // the trickle did reach the file
  // The server is still up and has plenty left to send, so a transfer that outlived the call would
  // make the file grow during this pause.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(size(), after);
}

// ------------------------------------------------------------ TLS

TEST_F(Download, Tls) {
  // The first two listeners are pinned to one protocol version each, so both TLS 1.2 and 1.3 must
  // work. The other three each present a certificate with a different defect: wrong authority,
  // expired, wrong name.
  Server s(R"({"listeners": [
      {"tls": {"cert": "@PKI@good.pem", "key": "@PKI@good.key", "min": "1.2", "max": "1.2"}},
      {"tls": {"cert": "@PKI@good.pem", "key": "@PKI@good.key", "min": "1.3", "max": "1.3"}},
      {"tls": {"cert": "@PKI@stranger.pem", "key": "@PKI@stranger.key"}},
      {"tls": {"cert": "@PKI@expired.pem", "key": "@PKI@expired.key"}},
      {"tls": {"cert": "@PKI@misnamed.pem", "key": "@PKI@misnamed.key"}}],
    "routes": {"/t": [{"body": "secret"}]}})");
  const std::pair<std::size_t, std::string> cases[] = {
      {0, "ok"},
      {1, "ok"},
      {2, "TlsCertificateUntrusted"},
      {3, "TlsCertificateExpired"},
      {4, "TlsCertificateHostMismatch"},
  };
  for (const auto& [listener, expect] : cases) {
    auto o = downloadTool(s.url("/t", listener, "https"));
    EXPECT_EQ(o.result, expect) << listener;
    if (expect == "ok") {
      EXPECT_EQ(o.body, "secret");
    }
  }
  // A name the certificate carries, resolved by the client.
  EXPECT_EQ(downloadTool(s.url("/t", 1, "https", "localhost")).result, "ok");
  // Only loopback ever sees these requests, and no plain-http fallback.
  for (const auto& r : s.requests()) EXPECT_LT(r.listener, 2) << r.line;
}

}  // namespace
}  // namespace plumtessel
