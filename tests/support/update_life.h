#pragma once
// The whole life of an update as a user's machine meets it: an application
// installed by the real installer as build b1, builds b2 and b3 served by a
// loopback server (the full artifacts and, when asked for, bsdiff patches
// b1 to b2 and b2 to b3), and the steps the user and the application take:
// start what stands at the application's path, prepare a build with
// `--prepare-update`, apply the prepared update with `--apply-update` through
// a helper copy, as the application writes its request and its plan.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/bundle_fixture.h"
#include "support/http_fixture.h"
#include "support/test_support.h"

namespace plumtessel::test {

class UpdateLife {
 public:
  // The transaction ids the server answers for.
  static constexpr const char* kTxA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  static constexpr const char* kTxB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  static constexpr const char* kTxC = "cccccccccccccccccccccccccccccccc";
  static constexpr const char* kTxD = "dddddddddddddddddddddddddddddddd";

  // Fails the current test when the installation does not work. `extra_env`
  // goes to every run (for example the leak checker's options).
  explicit UpdateLife(bool with_patches, std::vector<std::string> extra_env = {});

  const Sandbox& box() const { return box_; }
  std::string app() const { return box_.work() + "/Demo.app"; }
  std::string appParent() const { return box_.work(); }
  std::string root() const;
  std::string selfExtraction() const { return root() + "/self-extraction"; }
  std::string requestPath(const std::string& tx) const { return root() + "/.plumtessel-prepare-" + tx + ".json"; }
  std::string planPath(const std::string& tx) const { return root() + "/.plumtessel-update-" + tx + ".json"; }
  std::string helperPath(const std::string& tx) const { return root() + "/plumtessel-update-" + tx; }
  std::string prepared(const std::string& hash) const { return app() + ".prepared-" + hash; }
  // The uncompressed tar of a build ("b1" to "b3").
  std::string tarOf(const std::string& hash) const { return assets_ / (hash + ".tar"); }
  RunOptions options() const;

  // The command lines of the two modes, for the run of a test's choice.
  std::vector<std::string> prepareArgv(const std::string& tx) const;
  std::vector<std::string> applyArgv(const std::string& tx) const;

  // The application's request for `hash` from the build installed now.
  void writeRequest(const std::string& hash, const std::string& tx) const;
  // The application's plan for the prepared update its record describes
  // (schema 2), or for a retained `<hash>.tar` it placed (schema 1), and
  // the helper copy; the application itself has quit.
  void writePlanFromRecord(const std::string& tx, std::optional<std::uint32_t> parent_pid = std::nullopt) const;
  void retain(const std::string& hash, const std::string& tx) const;

  // The user's steps. `start` runs the launcher of what stands at the path
  // and returns the hash its identity names (nullopt when it does not run).
  std::optional<std::string> start() const;
  ProcessResult prepare(const std::string& hash, const std::string& tx) const;
  ProcessResult apply(const std::string& tx) const;

  // The downloads the server was asked for with transaction `tx`.
  std::vector<std::string> downloadsOf(const std::string& tx) const;

  // The bundle at `path` is exactly build `hash`.
  bool isBuild(const std::string& path, const std::string& hash) const;
  // Build `hash` whole at the path and integrated, and nothing of any update
  // beside the application, in the install root or in self-extraction but
  // what the application keeps: the recipe of the installed build, the
  // requests it wrote and the results it reads.
  void expectUpdatedTo(const std::string& hash) const;

  // The id of a process that has already gone: the application has quit.
  static std::uint32_t gonePid();

 private:
  void build(const std::string& hash, const std::string& version, int edits);

  TempDir assets_;
  Sandbox box_;
  std::optional<FixtureServer> server_;
  std::vector<std::string> extra_env_;
  std::uint32_t gone_ = gonePid();
};

}  // namespace plumtessel::test
