// The update records as docs/update-records.md gives them: its example
// request and plans, with only the values the document marks as the
// machine's own put in, drive a whole preparation and application by the
// built executable against a loopback server, and what the runs write is
// the document's example record and result. An integrator who copies the
// examples therefore gets a working update.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bundle_fixture.h"
#include "support/http_fixture.h"
#include "support/test_support.h"
#include "update/apply/apply_plan.h"
#include "update/prepare/prepare_update.h"

extern char** environ;

namespace plumtessel::test {
namespace {

// The fenced ```json blocks of a markdown text, by the word after "json".
std::map<std::string, std::string> jsonBlocks(const std::string& markdown) {
  std::map<std::string, std::string> out;
  std::istringstream in(markdown);
  std::string line;
  std::string name;
  std::string body;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside && line.starts_with("```json ")) {
      inside = true;
      name = line.substr(8);
      body.clear();
    } else if (inside && line == "```") {
      inside = false;
      out[name] = body;
    } else if (inside) {
      body += line + "\n";
    }
  }
  return out;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A block wrapped for reading, as the one line the file holds.
std::string unwrapped(const std::string& block) {
  std::istringstream in(block);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    out += line.substr(line.find_first_not_of(' '));
  }
  return out;
}

std::string realPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  std::string out = r ? r : "";
  ::free(r);
  return out;
}

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string dirName(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The running application: a child that exits soon and is reaped at once,
// so its process id is gone when it has exited.
class RunningApplication {
 public:
  RunningApplication() {
    const char* argv[] = {"/bin/sh", "-c", "sleep 0.3", nullptr};
    if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    reaper_ = std::thread([pid = pid_] {
      int status = 0;
      if (pid > 0) ::waitpid(pid, &status, 0);
    });
  }
  ~RunningApplication() { reaper_.join(); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::thread reaper_;
};

class UpdateRecordsDoc : public ::testing::Test {
 protected:
  void SetUp() override {
    blocks_ = jsonBlocks(readFile(sourceDir() + "/docs/update-records.md"));
    for (const char* name :
         {"prepare-request", "prepared-update-record", "apply-plan-schema-2", "apply-plan-schema-1", "apply-result"}) {
      ASSERT_TRUE(blocks_.contains(name)) << "no example " << name;
    }
    home_ = realPath(box_.home());
    apps_ = realPath(box_.work());
  }

  // A document's example with the machine's own values in place of the
  // document's stand-ins.
  std::string filled(const std::string& name, const std::string& base_url, const std::string& recipe_sha256 = "",
                     pid_t parent = 0) const {
    std::string text = blocks_.at(name);
    text = replaceAll(text, "/Users/ada", home_);
    text = replaceAll(text, "/Applications/", apps_ + "/");
    text = replaceAll(text, "https://updates.example.com/sketchpad", base_url);
    text = replaceAll(text, "<recipe_sha256 of the record>", recipe_sha256);
    text = replaceAll(text, "\"parent_pid\": 4242", "\"parent_pid\": " + std::to_string(parent));
    return text;
  }

  // The application as the request describes it, installed by the real
  // installer at the request's app_bundle_path; its identity names
  // `base_url` as its update address.
  void install(const prepare_update::PrepareRequest& q, const std::string& base_url) {
    installed_.identifier = q.identifier;
    installed_.channel = q.channel;
    installed_.name = baseName(q.app_bundle_path).substr(0, baseName(q.app_bundle_path).size() - 4);
    installed_.version = "1.4.2";
    installed_.hash = q.base_hash;
    installed_.files = {{"Contents/Resources/version.json", identity(installed_, base_url)}};
    ASSERT_EQ(appFileName(installed_), baseName(q.app_bundle_path));
    InstallerBundle installer = box_.installer(installed_, TarTool::Gnu, "-q", baseName(q.app_bundle_path));
    ProcessResult r = box_.runInstaller(installer, env());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(box_.waitForLaunches(1).size(), 1u);
    ::unlink(box_.launchLog().c_str());
    ASSERT_EQ(realPath(installer.path), q.app_bundle_path);
    ASSERT_EQ(realPath(box_.installRoot(installed_)), q.channel_root);
  }

  // The new build of the request: its tree, packed as a tar and compressed.
  std::string packNew(const prepare_update::PrepareRequest& q, const std::string& base_url) {
    next_ = installed_;
    next_.version = q.version;
    next_.hash = q.hash;
    next_.launch_tag = q.version;
    next_.files = {{"Contents/Resources/version.json", identity(next_, base_url)},
                   {"Contents/Resources/notes.txt", "what is new in " + q.version + "\n"}};
    const std::string dir = box_.work() + "/next";
    writeAppBundle(dir + "/" + appFileName(next_), next_);
    const std::string tar = box_.work() + "/next.tar";
    makeTar(TarTool::Gnu, dir, appFileName(next_), tar);
    return tar;
  }

  static std::string identity(const AppBundleDescription& desc, const std::string& base_url) {
    std::string text = identityJson(desc);
    text.pop_back();
    return text + ",\"baseUrl\":\"" + base_url + "\"}";
  }

  std::vector<std::string> env() const { return box_.env({"HOME=" + home_}); }

  // The application's part of an apply: the plan in place, the helper
  // copied and started; the application quits meanwhile.
  ProcessResult apply(const std::string& plan_text) {
    const main::ApplyUpdatePlan plan = *main::parseApplyUpdatePlan(plan_text);
    const std::string plan_path = plan.channel_root + "/.plumtessel-update-" + plan.transaction_id + ".json";
    writeFile(plan_path, plan_text, 0600);
    const std::string helper = apps_ + "/helper/plumtessel-update-" + plan.transaction_id;
    makeDirs(dirName(helper));
    writeFile(helper, readFile(extractorPath()), 0755);
    RunOptions options;
    options.env = env();
    ProcessResult r = run({helper, "--apply-update", plan_path, "--quiet"}, options);
    EXPECT_FALSE(exists(plan_path));
    EXPECT_FALSE(exists(helper));
    return r;
  }

  // The update is in place and started; the result is the document's.
  void expectApplied(const main::ApplyUpdatePlan& plan, const std::string& base_url) {
    EXPECT_EQ(readFile(plan.app_bundle_path + "/Contents/Resources/version.json"), identity(next_, base_url));
    EXPECT_EQ(box_.waitForLaunches(1), std::vector<std::string>{"launched " + next_.version});
    std::string result = blocks_.at("apply-result");
    result.pop_back();  // the file ends with its closing brace
    EXPECT_EQ(readFile(plan.result_path), result);
  }

  Sandbox box_;
  std::map<std::string, std::string> blocks_;
  std::string home_;
  std::string apps_;
  AppBundleDescription installed_;
  AppBundleDescription next_;
};

TEST_F(UpdateRecordsDoc, TheExamplesPrepareAndApplyAnUpdate) {
  // The server's routes are known before its port: the request's values
  // with a stand-in address name them.
  const prepare_update::PrepareRequest shape = *prepare_update::parseRequest(filled("prepare-request", "x"));
  TempDir served;
  const std::string artifact = served / shape.artifact_file;
  FixtureServer server(
      fileRoutes({{"/sketchpad/" + shape.artifact_file + "?cache=" + shape.transaction_id, artifact}}));
  const std::string base_url = server.url("/sketchpad");

  const std::string request_text = filled("prepare-request", base_url);
  const auto request = prepare_update::parseRequest(request_text);
  ASSERT_TRUE(request) << errorName(request.error());
  ASSERT_NO_FATAL_FAILURE(install(*request, base_url));
  zstdFile(packNew(*request, base_url), artifact);

  const std::string request_path =
      request->channel_root + "/" + prepare_update::requestFileName(request->transaction_id);
  writeFile(request_path, request_text, 0600);
  RunOptions options;
  options.env = env();
  ProcessResult prepared = run({extractorPath(), "--prepare-update", request_path, "--quiet"}, options);
  ASSERT_EQ(prepared.exit_code, 0) << prepared.err;
  EXPECT_EQ(prepared.err, "Delta preparation unavailable (UpdateArtifactNotFound); streaming the full update.\n");
  EXPECT_TRUE(exists(request_path));

  // The record is the document's, its recipe's digest aside, which the
  // plan copies.
  const std::string record_text =
      readFile(request->channel_root + "/self-extraction/" + std::string(prepare_update::kPreparedRecordName));
  const auto record = prepare_update::parsePreparedRecord(record_text);
  ASSERT_TRUE(record) << record_text;
  EXPECT_EQ(record_text, unwrapped(filled("prepared-update-record", base_url, record->recipe_sha256)));

  RunningApplication running;
  const std::string plan_text = filled("apply-plan-schema-2", base_url, record->recipe_sha256, running.pid());
  ProcessResult applied = apply(plan_text);
  EXPECT_EQ(applied.exit_code, 0) << applied.err;
  const main::ApplyUpdatePlan plan = *main::parseApplyUpdatePlan(plan_text);
  expectApplied(plan, base_url);
  // The applied build's recipe stays as the base of the next delta; the
  // record and the prepared bundle are gone.
  EXPECT_EQ(listDir(request->channel_root + "/self-extraction"),
            std::vector<std::string>{request->hash + ".recipe.json"});
  EXPECT_FALSE(exists(record->staging_path));
}

TEST_F(UpdateRecordsDoc, TheSchemaOnePlanAppliesARetainedTar) {
  const std::string base_url = "https://updates.example.com/sketchpad";
  const auto request = prepare_update::parseRequest(filled("prepare-request", base_url));
  ASSERT_TRUE(request) << errorName(request.error());
  ASSERT_NO_FATAL_FAILURE(install(*request, base_url));
  const std::string tar = packNew(*request, base_url);

  RunningApplication running;
  const std::string plan_text = filled("apply-plan-schema-1", base_url, "", running.pid());
  const main::ApplyUpdatePlan plan = *main::parseApplyUpdatePlan(plan_text);
  sh("cp " + shellQuote(tar) + " " + shellQuote(plan.retained_tar_path));
  ProcessResult applied = apply(plan_text);
  EXPECT_EQ(applied.exit_code, 0) << applied.err;
  expectApplied(plan, base_url);
  EXPECT_TRUE(exists(plan.retained_tar_path));
}

}  // namespace
}  // namespace plumtessel::test
