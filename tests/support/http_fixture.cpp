/*
 * Runs a scripted Python server as a child process for the life of one object. The constructor
 * stores the scenario in a temporary directory, spawns the script with pipes on its stdin and
 * stdout, and takes the ports from the first line it prints. Requests come back through a log file
 * in that directory, which targets() reads afresh on each call. The pipe to the child's stdin
 * carries no data: closing it is how the destructor asks the server to stop.
 */
#include "support/http_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace plumtessel::test {

namespace {

// A lone "-" is an empty field. Otherwise two digits make one byte, so "474554" gives "GET"; an
// odd last digit is ignored.
std::string unhex(const std::string& h) {
  if (h == "-") return "";
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

FixtureServer::FixtureServer(const std::string& scenario) {
  writeFile(dir_ / "scenario.json", scenario);
  int in[2], out[2];
  // Close-on-exec leaves the child only the copies made by dup2 as 0 and 1. If it also inherited
  // in[1], it would hold its own stdin open and never see the end of file that stops it.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const std::string script = sourceDir() + "/tests/fixtures/http_server.py";
  const std::string scenario_path = dir_ / "scenario.json", log_path = dir_ / "log";
  const char* argv[] = {"/usr/bin/python3", script.c_str(), scenario_path.c_str(), log_path.c_str(), nullptr};
  const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
  // Once spawned, the child has its own ends. With out[1] still open here, a child that died early
  // would give no end of file, and the read below would wait out its timeout.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  if (rc != 0) throw std::runtime_error("cannot start the fixture server");
  std::string first;
  // The ten seconds apply to each byte, not to the whole line. A timeout or end of file leaves the
  // partial text for the error message below.
  pollfd p{out[0], POLLIN, 0};
  char c;
  while (first.find('\n') == std::string::npos && ::poll(&p, 1, 10'000) > 0 && ::read(out[0], &c, 1) == 1) first += c;
  ::close(out[0]);
  // {"ports": [a, b, ...]}
  for (std::size_t i = first.find('['); i != std::string::npos && i < first.size();) {
    const std::size_t digit = first.find_first_of("0123456789", i);
    if (digit == std::string::npos) break;
    std::size_t len = 0;
    // stoi stops at the first non-digit and reports the length it used: for "[8001, 8002]" it
    // takes 8001 with len 4, and the next search starts at the comma.
    ports_.push_back(std::stoi(first.substr(digit), &len));
    i = digit + len;
  }
  if (ports_.empty()) throw std::runtime_error("the fixture server did not start: " + first);
}

FixtureServer::~FixtureServer() {
  ::close(stdin_);  // the server exits when its input closes
  // Allows about two seconds (100 times 20 ms) for a voluntary exit before SIGKILL. Either way
  // waitpid reaps the child, so no zombie stays behind.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string FixtureServer::url(const std::string& target, std::size_t listener) const {
  return "http://127.0.0.1:" + std::to_string(port(listener)) + target;
}

std::vector<std::string> FixtureServer::targets() const {
  std::vector<std::string> out;
  const std::string log = exists(dir_ / "log") ? readFile(dir_ / "log") : std::string();
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    // A last line without a newline still counts and runs to the end of the log.
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with("R\t")) continue;
    // The last tab-separated field is the request line in hex. For "GET /a HTTP/1.1" the spaces
    // are at 3 and 6, so the target is the 2 characters from 4, "/a".
    const std::string request_line = unhex(line.substr(line.rfind('\t') + 1));
    const std::size_t a = request_line.find(' ');
    const std::size_t b = request_line.find(' ', a + 1);
    out.push_back(request_line.substr(a + 1, b - a - 1));
  }
  return out;
}

std::string fileRoutes(const std::vector<FileRoute>& routes) {
  std::string text = R"({"lifetime": 600, "listeners": [{}], "routes": {)";
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (i > 0) text += ", ";
    text += jsonText(routes[i].target) + R"(: [{"body_file": )" + jsonText(routes[i].file);
    // `extra` is spliced in unquoted, so it must already be valid JSON members without a leading
    // comma.
    if (!routes[i].extra.empty()) text += ", " + routes[i].extra;
    text += "}]";
  }
  return text + "}}";
}

}  // namespace plumtessel::test
