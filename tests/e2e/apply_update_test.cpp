// Update application as the built executable runs it: a copy named after
// the transaction, started with `--apply-update <plan> --quiet` in a
// sandboxed home where the real installer installed the application and a
// prepared update waits beside it. A valid plan is applied; every case
// starts again from the installed application and the prepared update.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/digest.h"
#include "support/bundle_fixture.h"
#include "support/test_support.h"
#include "update/apply/apply_fixture.h"

// Starts the updater as a real child process and judges it by what it leaves: exit code, stderr,
// result file, launch log and files on disk. SetUp installs one build, prepares a second beside it
// and saves the whole sandbox; reset() restores that copy and refills plan_. A test then adjusts
// plan_ through set(), calls writePlan() and runs apply(). The order matters: reset() discards
// edits to plan_ and deletes the launch log, so it comes before a RunningApplication is started,
// and writePlan() stores plan_ as it stands at that moment.
extern char** environ;

namespace plumtessel::test {
namespace {

constexpr const char* kTid = "00112233445566778899aabbccddeeff";

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The running application: a child of the test that notes its exit in the
// launch log and is reaped by the test, so its id is gone once it has exited.
class RunningApplication {
 public:
  // The shell stays alive for 0.3 seconds, so that the helper can meet its parent process still
  // running. It writes its log line before it exits, so "app-exited" is in the log before the id
  // is gone.
  explicit RunningApplication(const std::string& log) {
    const std::string script = "sleep 0.3; echo app-exited >> " + shellQuote(log);
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    // An exited child keeps its id until it is waited for. The test's own thread is blocked in
    // apply() at that time, so a second thread does the waiting; otherwise a helper that waits for
    // the id to vanish would go on seeing it. The id is captured by value, so the thread does not
    // touch the object.
    reaper_ = std::thread([pid = pid_] {
      int status = 0;
      // waitpid(-1) would reap whichever child ends first, the helper included, so a failed spawn
      // must not get this far.
      if (pid > 0) ::waitpid(pid, &status, 0);
    });
  }
  // Destroying a std::thread that is still joinable ends the whole test process, so leaving a test
  // early through a failed ASSERT has to join here too.
  ~RunningApplication() { join(); }
  pid_t pid() const { return pid_; }
  void join() {
    if (reaper_.joinable()) reaper_.join();
  }

 private:
  pid_t pid_ = -1;
  std::thread reaper_;
};

// The members are public because the case functions reach them through an ApplyUpdateE2E
// reference; code in the class that TEST_F derives could not use protected members that way.
class ApplyUpdateE2E : public ::testing::Test {
 public:
  void SetUp() override {
    AppBundleDescription app;
    InstallerBundle installer = box_.installer(app);
    ProcessResult installed = box_.runInstaller(installer);
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    // The installer starts the application once. That log line is awaited before the log is
    // deleted, since a late one would look like a relaunch by the run under test.
    ASSERT_EQ(box_.waitForLaunches(1).size(), 1u);
    ::unlink(box_.launchLog().c_str());

    // The plan, result, record, recipe and prepared paths are all built from these two, which
    // gives them one spelling. PlanGivenNotCanonicallyIsNotEvenRead shows that another spelling of
    // the plan's path is refused.
    app_ = applyRealPath(installer.path);
    root_ = applyRealPath(box_.installRoot(app));
    self_extraction_ = root_ + "/self-extraction";
    // The suffix repeats the hash of the prepared build, def456. A plan that names
    // ".prepared-abc123" for this build is refused with InvalidUpdatePath.
    prepared_ = app_ + ".prepared-def456";
    recipe_ = self_extraction_ + "/def456.recipe.json";
    record_ = self_extraction_ + "/.plumtessel-prepared-update.json";
    plan_path_ = root_ + "/.plumtessel-update-" + kTid + ".json";
    result_path_ = root_ + "/.plumtessel-update-" + kTid + ".result.json";
    helper_dir_ = box_.work() + "/helper";
    helper_ = helper_dir_ + "/plumtessel-update-" + kTid;
    makeDirs(helper_dir_);

    // The prepared update as update preparation leaves it: the bundle in
    // its prepared directory, its recipe in self-extraction and the record.
    next_ = app;
    next_.version = "2.0";
    next_.hash = "def456";
    writeAppBundle(prepared_ + "/Demo.app", next_);
    const std::string tar = box_.work() + "/next.tar";
    makeTar(TarTool::Gnu, prepared_, "Demo.app", tar);
    ProcessResult indexed = run({benchTool("archive_tool"), "index", tar, "--recipe", recipe_});
    ASSERT_EQ(indexed.exit_code, 0) << indexed.err;
    recipe_sha256_ = platform::sha256Hex(readFile(recipe_));
    // A case that applies the update consumes the prepared bundle: every
    // case starts from this copy of the whole sandbox.
    saved_ = box_.root() + ".saved";
    // cp -a keeps links, modes and times. The copy lies beside the sandbox and not in it, so
    // reset() can delete the sandbox without losing the copy.
    sh("cp -a " + shellQuote(box_.root()) + " " + shellQuote(saved_));
    reset();
  }
  void TearDown() override {
    // saved_ is still empty when an ASSERT ended SetUp early; there is no copy to remove then.
    if (!saved_.empty()) removeTree(saved_);
  }

  std::string recordJson(const std::string& version = "2.0") const {
    return std::string("{\"schema_version\":2,\"identifier\":\"com.example.demo\",\"channel\":\"stable\",") +
           "\"platform\":\"macos\",\"arch\":\"x64\",\"version\":" + jsonText(version) +
           ",\"hash\":\"def456\",\"staging_path\":" + jsonText(prepared_) + ",\"recipe_path\":" + jsonText(recipe_) +
           ",\"recipe_sha256\":" + jsonText(recipe_sha256_) + ",\"artifact_file\":\"stable-macos-x64.tar.zst\"}";
  }

  // Plan, record, helper and logs as before a run.
  void reset() {
    // The old root must be gone before the copy: cp -a onto an existing directory would put the
    // saved tree inside it instead of in its place.
    sh("rm -rf " + shellQuote(box_.root()) + " && cp -a " + shellQuote(saved_) + " " + shellQuote(box_.root()));
    // Each value is raw JSON text: strings carry their quotes and numbers have none, so a case can
    // put in any token. The tests set their own parent_pid over the 1 before they write the plan.
    plan_ = {
        {"transaction_id", jsonText(kTid)},
        {"identifier", "\"com.example.demo\""},
        {"channel", "\"stable\""},
        {"platform", "\"macos\""},
        {"arch", "\"x64\""},
        {"version", "\"2.0\""},
        {"hash", "\"def456\""},
        {"channel_root", jsonText(root_)},
        {"app_bundle_path", jsonText(app_)},
        {"staging_path", jsonText(prepared_)},
        {"recipe_path", jsonText(recipe_)},
        {"recipe_sha256", jsonText(recipe_sha256_)},
        {"result_path", jsonText(result_path_)},
        {"schema_version", "2"},
        {"parent_pid", "1"},
    };
    // The saved copy was made before the record and the helper were written, so both are created
    // here on each call.
    writeFile(record_, recordJson(), 0600);
    removeTree(helper_dir_);
    makeDirs(helper_dir_);
    // An applied update removes its helper, so each run gets a new copy of the executable, with
    // the mode it needs to be started.
    writeFile(helper_, readFile(extractorPath()), 0755);
    removeTree(result_path_);
    ::unlink(box_.launchLog().c_str());
  }
  // A present key gets the new text, or is dropped when raw holds no value. A key the plan lacks
  // is appended, which is how artifact_file gets in as an unknown field.
  void set(const std::string& key, std::optional<std::string> raw) {
    for (auto it = plan_.begin(); it != plan_.end(); ++it) {
      if (it->first != key) continue;
      if (raw) {
        it->second = *raw;
      } else {
        // erase invalidates the iterator; the return below leaves before the loop would advance
        // it.
        plan_.erase(it);
      }
      return;
    }
    if (raw) plan_.emplace_back(key, *raw);
  }
  void writePlan() const {
    std::string text = "{";
    // The text starts as one brace, so a size above 1 means that a pair is already there: two
    // pairs give {"a":1,"b":2} with no leading comma. Values go in as they are, being JSON
    // already.
    for (const auto& [k, v] : plan_) text += (text.size() > 1 ? "," : "") + jsonText(k) + ":" + v;
    writeFile(plan_path_, text + "}");
  }

  // Runs `program` on the plan while the application is still running.
  ProcessResult apply(const std::string& program, const std::string& plan_arg = "") {
    RunOptions options;
    options.env = box_.env();
    options.cwd = box_.home();
    return run({program, "--apply-update", plan_arg.empty() ? plan_path_ : plan_arg, "--quiet"}, options);
  }

  // The launch log after the application has exited: "app-exited", then
  // "launched" when the installed application was started again.
  std::vector<std::string> launchesAfter(RunningApplication& running, bool expect_launch) {
    // Joining first guarantees that "app-exited" is in the log, so only a relaunch is left to wait
    // for.
    running.join();
    // An expected second line gets a long limit for slow machines. When none is expected, the
    // short limit still leaves time for an unwanted launch to show up.
    return box_.waitForLaunches(2, expect_launch ? 5.0 : 0.3);
  }
  static std::vector<std::string> expectedLaunches(bool relaunched) {
    // The order is part of the check: "launched" ahead of "app-exited" would mean that the helper
    // did not wait for the application to end.
    if (relaunched) return {"app-exited", "launched"};
    return {"app-exited"};
  }

  std::string result() const { return exists(result_path_) ? readFile(result_path_) : "<none>"; }
  static std::string successJson() {
    return std::string("{\n  \"schema_version\": 1,\n  \"transaction_id\": \"") + kTid +
           "\",\n  \"success\": true,\n  \"phase\": \"complete\",\n  \"message\": \"Update applied successfully.\"" +
           ",\n  \"identifier\": \"com.example.demo\",\n  \"channel\": \"stable\",\n  \"version\": \"2.0\"" +
           ",\n  \"hash\": \"def456\"\n}";
  }
  // The update is in place: the prepared build at the application's path.
  void expectApplied() const {
    EXPECT_EQ(readFile(app_ + "/Contents/Resources/version.json"), identityJson(next_));
    EXPECT_FALSE(exists(prepared_));
    EXPECT_FALSE(exists(app_ + ".previous"));
  }
  std::string resultJson(const std::string& message, const std::string& version = "2.0") const {
    return std::string("{\n  \"schema_version\": 1,\n  \"transaction_id\": \"") + kTid +
           "\",\n  \"success\": false,\n  \"phase\": \"validating\",\n  \"message\": \"" + message +
           "\",\n  \"identifier\": \"com.example.demo\",\n  \"channel\": \"stable\",\n  \"version\": \"" + version +
           "\",\n  \"hash\": \"def456\"\n}";
  }
  // Besides the plan and the result, the install root holds only what the
  // installer put there: no temporary file of a torn write.
  void expectRootUntouched() const {
    std::vector<std::string> names;
    for (const auto& n : listDir(root_)) {
      if (n != applyUpdateBaseNameOf(plan_path_) && n != applyUpdateBaseNameOf(result_path_)) names.push_back(n);
    }
    EXPECT_EQ(names, (std::vector<std::string>{".plumtessel-uninstall.json", "self-extraction", "uninstall"}));
    EXPECT_EQ(listDir(self_extraction_), (std::vector<std::string>{".plumtessel-prepared-update.json",
                                                                   "abc123.recipe.json", "def456.recipe.json"}));
    EXPECT_TRUE(exists(prepared_ + "/Demo.app/Contents/MacOS/launcher"));
    EXPECT_EQ(readFile(app_ + "/Contents/Resources/version.json"), identityJson(AppBundleDescription{}));
  }
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string comes back;
  // "/a/b.json" gives "b.json".
  static std::string applyUpdateBaseNameOf(const std::string& p) { return p.substr(p.rfind('/') + 1); }

  Sandbox box_;
  std::string app_, root_, self_extraction_, prepared_, recipe_, record_, plan_path_, result_path_;
  std::string helper_dir_, helper_, recipe_sha256_, saved_;
  std::vector<std::pair<std::string, std::string>> plan_;
  AppBundleDescription next_;
};

TEST_F(ApplyUpdateE2E, PlanTable) {
  const std::string refuse = "Warning: Refusing to relaunch an unvalidated update target: error.";
  std::string other_sha = recipe_sha256_;
  // One changed digit keeps the length and the hex form: a leading 0 becomes 1, anything else
  // becomes 0. The digest is still well formed but no longer that of the recipe.
  other_sha[0] = other_sha[0] == '0' ? '1' : '0';
  struct Case {
    const char* what;
    // Runs after parent_pid is set and before the plan is written, so it can alter the disk, the
    // plan or the process id itself.
    std::function<void(ApplyUpdateE2E&)> change;
    std::function<void(ApplyUpdateE2E&)> undo;
    const char* error;   // "": applied
    std::string result;  // "<none>": not written
    bool plan_left;
    bool helper_left;
    bool relaunched;
    std::vector<std::string> warnings;
  } cases[] = {
      {"valid plan", nullptr, nullptr, "", successJson(), false, false, true, {}},
      {"legacy install without a manifest",
       [](ApplyUpdateE2E& t) { sh("cd " + shellQuote(t.root_) + " && mv .plumtessel-uninstall.json ../manifest"); },
       nullptr,
       "",
       successJson(),
       false,
       false,
       true,
       {}},
      {"version of 300 bytes: neither path proven",
       [](ApplyUpdateE2E& t) { t.set("version", "\"" + std::string(300, 'v') + "\""); },
       nullptr,
       "InvalidUpdatePlan",
       "<none>",
       true,
       false,
       true,
       {}},
      {"schema 1 with the fields of schema 2",
       [](ApplyUpdateE2E& t) { t.set("schema_version", "1"); },
       nullptr,
       "InvalidUpdatePlan",
       resultJson("InvalidUpdatePlan"),
       false,
       false,
       true,
       {}},
      {"result path outside the install root",
       [](ApplyUpdateE2E& t) {
         // The file name is the right one and only the directory is wrong; the loop checks
         // afterwards that no result appeared there.
         t.set("result_path", jsonText(t.box_.home() + "/.plumtessel-update-" + kTid + ".result.json"));
       },
       nullptr,
       "InvalidUpdatePath",
       "<none>",
       false,
       false,
       true,
       {}},
      {"result path a directory",
       [](ApplyUpdateE2E& t) { makeDirs(t.result_path_); },
       nullptr,
       "InvalidUpdatePath",
       "<dir>",
       false,
       false,
       true,
       {}},
      {"prepared update of another version",
       [](ApplyUpdateE2E& t) { writeFile(t.record_, t.recordJson("1.9")); },
       nullptr,
       "InvalidPreparedUpdate",
       resultJson("InvalidPreparedUpdate"),
       false,
       false,
       true,
       {}},
      {"recipe digest of other bytes",
       [&](ApplyUpdateE2E& t) { t.set("recipe_sha256", jsonText(other_sha)); },
       nullptr,
       "InvalidPreparedUpdate",
       resultJson("InvalidPreparedUpdate"),
       false,
       false,
       true,
       {}},
      {"prepared bundle of another build",
       [](ApplyUpdateE2E& t) { t.set("staging_path", jsonText(t.app_ + ".prepared-abc123")); },
       nullptr,
       "InvalidUpdatePath",
       resultJson("InvalidUpdatePath"),
       false,
       false,
       true,
       {}},
      {"installed identity file missing",
       [](ApplyUpdateE2E& t) { sh("cd " + shellQuote(t.app_) + "/Contents/Resources && mv version.json ../v"); },
       [](ApplyUpdateE2E& t) { sh("cd " + shellQuote(t.app_) + "/Contents/Resources && mv ../v version.json"); },
       "FileNotFound",
       resultJson("FileNotFound"),
       false,
       false,
       false,
       {refuse + "FileNotFound"}},
      {"application path not a directory",
       [](ApplyUpdateE2E& t) { t.set("app_bundle_path", jsonText(t.app_ + "/Contents/Resources/version.json")); },
       nullptr,
       "InvalidUpdatePath",
       resultJson("InvalidUpdatePath"),
       false,
       false,
       false,
       {refuse + "InvalidUpdatePath"}},
      {"another application's identifier",
       [](ApplyUpdateE2E& t) { t.set("identifier", "\"com.example.other\""); },
       nullptr,
       "InvalidUpdatePath",
       "<none>",
       true,
       false,
       false,
       {refuse + "InvalidUpdatePath"}},
      {"no process to wait for",
       [](ApplyUpdateE2E& t) { t.set("parent_pid", "0"); },
       nullptr,
       "InvalidUpdatePlan",
       "<none>",
       true,
       false,
       false,
       {refuse + "InvalidUpdatePlan"}},
      {"a key outside the plan: not loaded",
       [](ApplyUpdateE2E& t) { t.set("artifact_file", "\"x\""); },
       nullptr,
       "UnknownField",
       "<none>",
       true,
       true,
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    // Started after reset(), which would otherwise delete its log. The object lives for one
    // iteration, so the next case begins with this child reaped.
    RunningApplication running(box_.launchLog());
    ASSERT_GT(running.pid(), 0);
    set("parent_pid", std::to_string(running.pid()));
    if (c.change) c.change(*this);
    writePlan();

    ProcessResult r = apply(helper_);
    EXPECT_EQ(r.out, "");
    // An empty error marks a case that applies the update. That uses up the prepared bundle, so
    // the checks for a refused plan are skipped.
    if (*c.error == '\0') {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(result(), c.result);
      expectApplied();
      EXPECT_EQ(exists(plan_path_), c.plan_left);
      EXPECT_EQ(exists(helper_), c.helper_left);
      EXPECT_EQ(launchesAfter(running, c.relaunched), expectedLaunches(c.relaunched));
      continue;
    }
    EXPECT_EQ(r.exit_code, 1);
    std::vector<std::string> expected_err = c.warnings;
    expected_err.push_back(std::string("error: ") + c.error);
    EXPECT_EQ(linesOf(r.err), expected_err);
    if (c.result == "<dir>") {
      // The directory must stay as it was: a result written inside it would be as wrong as one
      // that replaced it.
      EXPECT_TRUE(listDir(result_path_).empty());
    } else {
      EXPECT_EQ(result(), c.result);
    }
    EXPECT_FALSE(exists(box_.home() + "/.plumtessel-update-" + kTid + ".result.json"));
    EXPECT_EQ(exists(plan_path_), c.plan_left);
    EXPECT_EQ(exists(helper_), c.helper_left);
    EXPECT_EQ(launchesAfter(running, c.relaunched), expectedLaunches(c.relaunched));
    // Has to come before expectRootUntouched(), which reads the version.json that one case moves
    // away.
    if (c.undo) c.undo(*this);
    if (c.result == "<dir>") removeTree(result_path_);
    expectRootUntouched();
  }
}

TEST_F(ApplyUpdateE2E, PlanGivenNotCanonicallyIsNotEvenRead) {
  RunningApplication running(box_.launchLog());
  set("parent_pid", std::to_string(running.pid()));
  writePlan();
  // The "/./" leads to the same file, so only the spelling of the path can cause the refusal.
  ProcessResult r = apply(helper_, root_ + "/./" + applyUpdateBaseNameOf(plan_path_));
  EXPECT_EQ(r.err, "error: InvalidUpdatePath\n");
  EXPECT_TRUE(exists(plan_path_));
  EXPECT_TRUE(exists(helper_));
  EXPECT_EQ(result(), "<none>");
  EXPECT_EQ(launchesAfter(running, false), std::vector<std::string>{"app-exited"});
}

TEST_F(ApplyUpdateE2E, OnlyTheHelperNamedForTheTransactionMayAct) {
  // A binary of another name, which a link or a hard link may lead to.
  const std::string other = box_.work() + "/extractor-copy";
  struct Case {
    const char* what;
    std::function<std::string(ApplyUpdateE2E&)> place;  // returns the program to start
    bool valid_plan;
    const char* error;
    std::string result;
    bool plan_left;
    bool program_left;
    bool relaunched;
  } cases[] = {
      {"a copy under another name",
       [](ApplyUpdateE2E& t) {
         sh("mv " + shellQuote(t.helper_) + " " + shellQuote(t.helper_dir_ + "/renamed"));
         return t.helper_dir_ + "/renamed";
       },
       true, "InvalidUpdateHelper", resultJson("InvalidUpdateHelper"), false, true, true},
      {"a link under the right name to a binary of another name",
       [&](ApplyUpdateE2E& t) {
         ::unlink(t.helper_.c_str());
         // EXPECT is used because a failed ASSERT returns without a value, and this lambda has to
         // return the program's path.
         EXPECT_EQ(::symlink(other.c_str(), t.helper_.c_str()), 0);
         return t.helper_;
       },
       true, "InvalidUpdateHelper", resultJson("InvalidUpdateHelper"), false, true, true},
      {"a hard link under the right name",
       [&](ApplyUpdateE2E& t) {
         ::unlink(t.helper_.c_str());
         // A hard link is a full name of the file and points to no other name, so this case is
         // accepted where the symbolic link is refused. Removing the helper takes away this one
         // name; the file stays reachable as extractor-copy.
         EXPECT_EQ(::link(other.c_str(), t.helper_.c_str()), 0);
         return t.helper_;
       },
       true, "", successJson(), false, false, true},
      {"another name and a refused plan: nothing is touched",
       [](ApplyUpdateE2E& t) {
         sh("mv " + shellQuote(t.helper_) + " " + shellQuote(t.helper_dir_ + "/renamed"));
         // The program's name and the plan are both wrong here. The path error is the one
         // expected, and with it the plan stays, no result is written and the application is not
         // started again.
         t.set("result_path", jsonText(t.box_.home() + "/elsewhere.json"));
         return t.helper_dir_ + "/renamed";
       },
       false, "InvalidUpdatePath", "<none>", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    writeFile(other, readFile(extractorPath()), 0755);
    RunningApplication running(box_.launchLog());
    set("parent_pid", std::to_string(running.pid()));
    const std::string program = c.place(*this);
    writePlan();
    ProcessResult r = apply(program);
    if (*c.error == '\0') {
      EXPECT_EQ(r.exit_code, 0) << r.err;
    } else {
      EXPECT_EQ(r.err, std::string("error: ") + c.error + "\n");
    }
    EXPECT_EQ(result(), c.result);
    EXPECT_EQ(exists(plan_path_), c.plan_left);
    EXPECT_EQ(exists(program), c.program_left);
    EXPECT_TRUE(exists(other)) << "a binary of another name is never removed";
    EXPECT_EQ(launchesAfter(running, c.relaunched), expectedLaunches(c.relaunched));
    if (*c.error == '\0') {
      expectApplied();
    } else {
      expectRootUntouched();
    }
  }
}

// A result left by an earlier run is replaced whole: a reader polling the
// file while runs replace it sees one complete result or the other.
TEST_F(ApplyUpdateE2E, AnEarlierResultIsReplacedAtomically) {
  // Version, message and phase differ from the success text, so a mix of the two equals neither.
  const std::string earlier = resultJson("ParentProcessWaitTimedOut", "1.9");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    reset();
    writeFile(result_path_, earlier);
    set("parent_pid", "2147483647");  // no such process: gone at the first probe
    writePlan();
    std::atomic<bool> stop{false};
    std::atomic<bool> first_read{false};
    // The reader alone changes this while it runs and the test looks at it after join(), so no
    // lock is needed.
    std::vector<std::string> seen;
    std::thread reader([&] {
      while (!stop) {
        std::string now = readFile(result_path_);
        // Equal neighbours are kept once: reads of A, A, B, B leave A, B.
        if (seen.empty() || seen.back() != now) seen.push_back(now);
        first_read = true;
      }
    });
    // On a busy machine the reader may otherwise start only after the run.
    while (!first_read) std::this_thread::yield();
    ProcessResult r = apply(helper_);
    stop = true;
    reader.join();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), earlier);
    EXPECT_EQ(seen.back(), successJson());
    // A torn read would add an entry: earlier, partial, new makes three.
    EXPECT_LE(seen.size(), 2u) << "a reader saw a result that was neither";
    expectApplied();
  }
}

}  // namespace
}  // namespace plumtessel::test
