#pragma once
// The scripted loopback server tests/fixtures/http_server.py as a test object:
// started with a scenario, asked for its ports and for the requests it saw,
// and stopped when the object goes away.

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace plumtessel::test {

class FixtureServer {
 public:
  // `scenario` is the server's JSON scenario (see the script's header).
  explicit FixtureServer(const std::string& scenario);
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  int port(std::size_t listener = 0) const { return ports_.at(listener); }
  // "http://127.0.0.1:<port><target>".
  std::string url(const std::string& target, std::size_t listener = 0) const;
  // The request target of every request seen so far, in order.
  std::vector<std::string> targets() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::vector<int> ports_;
};

// A route that serves a file with status 200; `extra` holds further members
// of the answer as raw JSON (for example `"send_limit": 100`).
struct FileRoute {
  std::string target;
  std::string file;
  std::string extra = {};
};

// A scenario with one plain listener and `routes`. A target without a route
// gets 404.
std::string fileRoutes(const std::vector<FileRoute>& routes);

}  // namespace plumtessel::test
