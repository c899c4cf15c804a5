// Two runs on one installation at once, as a user's machine meets them: a
// preparation started by the application while an update is applied, an
// update helper started twice, an installer or an uninstall while an update
// is applied, an uninstall while an installer runs, the launched
// application's own bootstrap install while the installer ends, an update
// while a bootstrap install runs.
//
// One run is held inside its work at a chosen system call, delayed by
// strace; the other starts once the held run's trace shows it inside that
// call. Every run ends with exit 0 or a named error, a success is reported
// only over a whole result, the application is whole (or gone where an
// uninstall removed it), nothing outside the installation changes, and the
// user's next step (apply the newest build, install or uninstall again)
// works.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "install/uninstall_manifest.h"
#include "platform/digest.h"
#include "platform/globals.h"
#include "platform/hex.h"
#include "platform/io.h"
#include "support/bundle_fixture.h"
#include "support/http_fixture.h"
#include "support/prepare_fixture.h"
#include "support/test_support.h"

namespace plumtessel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStrace = "/usr/bin/strace";
// Long enough for the other run to go from start to end inside it, also in a
// sanitized build on a machine busy with the rest of the suite.
constexpr const char* kHoldMicros = "10000000";

// Transactions: the preparations, the applies and the user's next steps.
const std::string kTxPrepared = "00000000000000000000000000000001";
const std::string kTxPrepareSame = "00000000000000000000000000000002";
const std::string kTxPrepareNewer = "00000000000000000000000000000003";
const std::string kTxPrepareNewerAgain = "00000000000000000000000000000004";
const std::string kTxPrepareNext = "00000000000000000000000000000005";
const std::string kTxApply = "0000000000000000000000000000000a";
const std::string kTxApplyAgain = "0000000000000000000000000000000b";
const std::string kTxApplyNext = "0000000000000000000000000000000c";

std::string sha256Hex(const std::string& bytes) {
  platform::Sha256 sha;
  sha.update(bytes);
  return platform::hexLower(sha.finish());
}

// An error's name: a capital letter, then letters and digits.
bool isErrorName(std::string_view name) {
  if (name.empty() || name.front() < 'A' || name.front() > 'Z') return false;
  return std::ranges::all_of(
      name, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// "ok", the error's name, or what the run did instead of either.
std::string outcomeOf(const ProcessResult& r) {
  if (r.exit_code == 0) return "ok";
  const std::string last = r.lastErrLine();
  if (r.exit_code == 1 && last.starts_with("error: ") && isErrorName(std::string_view(last).substr(7))) {
    return last.substr(7);
  }
  return "exit " + std::to_string(r.exit_code) + " signal " + std::to_string(r.signal) + ": " + r.err;
}

// A run under strace, its delays given by `strace_args`; held once its
// trace shows one of `inside` (texts of the trace).
class TracedRun {
 public:
  TracedRun(const std::vector<std::string>& argv, std::vector<std::string> env, std::string trace,
            const std::vector<std::string>& strace_args)
      : trace_(std::move(trace)) {
    std::vector<std::string> full = {kStrace, "-f", "--seccomp-bpf", "-qq", "-o", trace_};
    full.insert(full.end(), strace_args.begin(), strace_args.end());
    full.insert(full.end(), argv.begin(), argv.end());
    RunOptions options;
    options.env = std::move(env);
    options.timeout_seconds = 180;
    done_ = std::async(std::launch::async, [full, options] { return run(full, options); });
  }

  bool traceShows(const std::string& text) const {
    return exists(trace_) && readFile(trace_).find(text) != std::string::npos;
  }
  // Waits until `reached` holds, or the run ends.
  template <class Reached>
  bool waitUntil(Reached reached) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (reached()) return true;
      if (done_.wait_for(10ms) == std::future_status::ready) return reached();
    }
    return false;
  }
  bool waitUntilTraceShows(const std::string& text) {
    return waitUntil([&] { return traceShows(text); });
  }
  bool stillRunning() { return done_.wait_for(0s) != std::future_status::ready; }
  ProcessResult finish() {
    if (!result_) result_ = done_.get();
    return *result_;
  }

 private:
  std::string trace_;
  std::future<ProcessResult> done_;
  std::optional<ProcessResult> result_;
};

// A process standing for the running application, which an apply waits
// for; gone once ended (a pid of a process already reaped when never
// started).
class Application {
 public:
  void start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  void quit() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      ended_ = pid_;
      pid_ = -1;
    }
  }
  ~Application() { quit(); }
  // The pid the plan names.
  pid_t pid() {
    if (pid_ > 0) return pid_;
    if (ended_ < 0) {
      const pid_t p = ::fork();
      if (p == 0) ::_exit(0);
      ::waitpid(p, nullptr, 0);
      ended_ = p;
    }
    return ended_;
  }

 private:
  pid_t pid_ = -1;
  pid_t ended_ = -1;
};

enum class Actor {
  PrepareSame,          // a preparation of the build already prepared
  PrepareNewer,         // a preparation of a newer build, which proves the prepared one stale
  PrepareNewerAgain,    // the same, under another transaction
  Apply,                // the helper applying the prepared build
  ApplySecondHelper,    // the same helper of the same plan, started a second time
  Installer,            // an installer of the application started from another folder
  Uninstall,            // `uninstall --quiet` of the install root
  Bootstrap,            // the installed application's manager installing itself
  BootstrapOfReinstall  // the same, by the application the installer has just put in place
};

// Where the held run stands still.
enum class Hold {
  RemovingStalePrepared,    // a preparation deleting the stale prepared bundle
  WaitingForApplication,    // an apply waiting for the application to quit
  Swapping,                 // an apply entering its swap
  BothWaitingThenSwapping,  // an apply waiting, then held between the moves of its swap
  CleaningUp,               // an apply that has published its success, removing the previous build
  InstallerExtracting,
  InstallerSwapping,
  InstallerPublishing,
  InstallerIntegrating,
  InstallerLaunching,
  BootstrapPublishing,
};

enum class NextStep { None, ApplyNewest, InstallAgain, UninstallAgain, ApplyAgain };

struct Trial {
  const char* what;
  Actor held;
  Hold hold;
  Actor other;
  std::vector<std::string> other_outcomes;  // "ok" or the names it may end with
  NextStep next;
  // The other run is held too, where it would do its harm, and the
  // application quits only once it is there (or has ended).
  bool other_held = false;
};

void PrintTo(const Trial& t, std::ostream* os) { *os << t.what; }

class UpdateRace : public ::testing::TestWithParam<Trial> {
 protected:
  UpdateRace() : sandbox_(AppBundleDescription{}, server_.url("/u")) {}

  static std::vector<FileRoute> routes(const TempDir& dir) {
    std::vector<FileRoute> out;
    for (const std::string& tx : {kTxPrepared, kTxPrepareSame, kTxPrepareNewer, kTxPrepareNewerAgain, kTxPrepareNext}) {
      for (const char* hash : {"b2", "c3"}) {
        const std::string name = std::string("stable-macos-x64-") + hash + ".tar.zst";
        out.push_back({"/u/" + name + "?cache=" + tx, dir / name});
      }
    }
    return out;
  }

  void SetUp() override {
    main::g_io = &platform::posixIo();
    ASSERT_EQ(run({kStrace, "-V"}).exit_code, 0) << "strace is needed (scripts/install-deps.sh)";
    app_ = realPathOf(sandbox_.app());
    root_ = realPathOf(sandbox_.root());
    work_ = realPathOf(sandbox_.box().work());

    v2_ = build("b2", "2.0");
    v3_ = build("c3", "3.0");
    for (const PackedBuild* b : {&v2_, &v3_}) {
      sh("cp " + shellQuote(b->zst) + " " + shellQuote(served_ / artifactName(b->desc)));
      ProcessResult indexed = run({benchTool("archive_tool"), "index", b->tar, "--recipe", recipeCopy(b->desc.hash)});
      ASSERT_EQ(indexed.exit_code, 0) << indexed.err;
    }
    sh("cp " + shellQuote(root_ + "/self-extraction/abc123.recipe.json") + " " + shellQuote(recipeCopy("abc123")));

    // The application reports that its build is outdated; the update is
    // prepared before anything else happens.
    ProcessResult prepared = prepare(v2_, kTxPrepared);
    ASSERT_EQ(outcomeOf(prepared), "ok") << prepared.err;

    // The application's helper tools: an xattr that only notes its start.
    makeDirs(bin());
    writeFile(bin() + "/xattr", "#!/bin/sh\necho \"$*\" >> " + shellQuote(traces_ / "xattr.log") + "\n", 0755);

    // What belongs to the user or to other software, which no run may touch.
    makeDirs(work_ + "/Other.app/Contents/Resources");
    writeFile(work_ + "/Other.app/Contents/Resources/data.txt", "another application");
    writeFile(work_ + "/Demo Installer.app.notes", "the user's own file beside the application");
    makeDirs(sandbox_.box().home() + "/Documents");
    writeFile(sandbox_.box().home() + "/Documents/letter.txt", "the user's letter");
    makeDirs(realPathOf(root_ + "/..") + "/beta");
    writeFile(realPathOf(root_ + "/..") + "/beta/settings.json", "{}");
    neighbours_ = neighbourDigest();

    reinstaller_ = writeReinstaller();
  }

  // A newer build of the application, packed for download; its manager is
  // the real one, so that an uninstall after an update removes it.
  PackedBuild build(const std::string& hash, const std::string& version) const {
    PackedBuild b;
    b.desc = sandbox_.installed();
    b.desc.hash = hash;
    b.desc.version = version;
    b.desc.files = {{"Contents/Resources/version.json", identityWithBaseUrl(b.desc, sandbox_.baseUrl())},
                    {"Contents/Resources/data.bin", std::string(300000, 'd') + version},
                    {"Contents/Frameworks/Core.framework/core.dat", "core " + version},
                    {"Contents/Resources/en.lproj/strings.txt", "strings " + version}};
    const std::string dir = work_ + "/build-" + hash;
    b.tree = dir + "/" + appFileName(b.desc);
    writeAppBundle(b.tree, b.desc);
    b.tar = dir + ".tar";
    makeTar(TarTool::Gnu, dir, appFileName(b.desc), b.tar);
    b.zst = dir + ".tar.zst";
    zstdFile(b.tar, b.zst);
    return b;
  }

  // The directories of a prepared bundle, as they stand at `at` once it
  // has been moved there.
  std::vector<std::string> directoriesOf(const std::string& hash, const std::string& at) const {
    const std::string from = prepared(hash) + "/Demo.app";
    const std::string dirs = sh("find " + shellQuote(from) + " -type d");
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < dirs.size()) {
      const std::size_t end = dirs.find('\n', start);
      out.push_back(at + dirs.substr(start + from.size(), end - start - from.size()));
      start = end + 1;
    }
    return out;
  }

  // ---- The pieces of the installation ----

  std::string bin() const { return sandbox_.box().root() + "/bin"; }
  std::string recipeCopy(const std::string& hash) const { return sandbox_.box().root() + "/" + hash + ".recipe"; }
  std::string prepared(const std::string& hash) const { return app_ + ".prepared-" + hash; }
  std::string recipeOf(const std::string& hash) const { return root_ + "/self-extraction/" + hash + ".recipe.json"; }
  std::string helper(const std::string& tx) const { return root_ + "/plumtessel-update-" + tx; }
  std::string planPath(const std::string& tx) const { return root_ + "/.plumtessel-update-" + tx + ".json"; }
  std::string resultPath(const std::string& tx) const { return root_ + "/.plumtessel-update-" + tx + ".result.json"; }
  std::string reinstalledApp() const { return work_ + "/Demo Reinstall.app"; }

  bool isBuild(const std::string& path, const std::string& hash) const {
    if (!exists(path + "/Contents")) return false;
    return run({benchTool("archive_tool"), "verify", recipeCopy(hash), path}).exit_code == 0;
  }
  // The hash of the whole build at `path`, or "" when none is.
  std::string buildAt(const std::string& path) const {
    for (const char* hash : {"abc123", "b2", "c3"}) {
      if (isBuild(path, hash)) return hash;
    }
    return "";
  }

  std::string neighbourDigest() const {
    return treeDigest(work_ + "/Other.app") + readFile(work_ + "/Demo Installer.app.notes") +
           treeDigest(sandbox_.box().home() + "/Documents") + treeDigest(realPathOf(root_ + "/..") + "/beta");
  }

  std::vector<std::string> env(const std::vector<std::string>& more = {}) const {
    const char* path = std::getenv("PATH");
    std::vector<std::string> overrides = {"PATH=" + bin() + ":" + (path ? path : "/usr/bin:/bin")};
    overrides.insert(overrides.end(), more.begin(), more.end());
    return sandbox_.box().env(overrides);
  }
  std::vector<std::string> tracedEnv() const { return env({leaksUnchecked()}); }

  // ---- What the application and the user start ----

  std::vector<std::string> prepareArgv(const PackedBuild& build, const std::string& tx) const {
    // The application names its own build as the base.
    const std::string installed = buildAt(app_);
    JsonObject request = sandbox_.request(build, tx);
    if (!installed.empty()) request.set("base_hash", jsonQuote(installed));
    return {extractorPath(), "--prepare-update", sandbox_.writeRequest(request, tx), "--quiet"};
  }
  ProcessResult prepare(const PackedBuild& build, const std::string& tx) const {
    return run(prepareArgv(build, tx), RunOptions{.env = env()});
  }

  // The plan and the helper as the application writes them for the
  // prepared build `build` before it quits.
  std::vector<std::string> applyArgv(const PackedBuild& build, const std::string& tx, pid_t parent) const {
    const std::string recipe = recipeOf(build.desc.hash);
    const std::string plan =
        "{\"transaction_id\":\"" + tx + "\",\"identifier\":" + jsonQuote(build.desc.identifier) +
        ",\"channel\":" + jsonQuote(build.desc.channel) +
        ",\"platform\":\"macos\",\"arch\":\"x64\",\"version\":" + jsonQuote(build.desc.version) +
        ",\"hash\":" + jsonQuote(build.desc.hash) + ",\"channel_root\":" + jsonQuote(root_) +
        ",\"app_bundle_path\":" + jsonQuote(app_) + ",\"result_path\":" + jsonQuote(resultPath(tx)) +
        ",\"schema_version\":2,\"parent_pid\":" + std::to_string(parent) +
        ",\"staging_path\":" + jsonQuote(prepared(build.desc.hash)) + ",\"recipe_path\":" + jsonQuote(recipe) +
        ",\"recipe_sha256\":\"" + sha256Hex(readFile(recipe)) + "\"}";
    writeFile(planPath(tx), plan);
    writeFile(helper(tx), readFile(extractorPath()), 0755);
    return {helper(tx), "--apply-update", planPath(tx), "--quiet"};
  }

  // An installer of the same application in another folder: the user
  // downloaded it again.
  InstallerBundle writeReinstaller() const {
    const AppBundleDescription& app = sandbox_.installed();
    const std::string src = work_ + "/reinstall-src";
    writeAppBundle(src + "/" + appFileName(app), app);
    makeTar(TarTool::Gnu, src, appFileName(app), src + ".tar");
    InstallerBundle b = writeInstallerBundle(reinstalledApp(), metadataJson(app));
    b.payload = b.resources + "/" + app.hash + ".tar.zst";
    zstdFile(src + ".tar", b.payload);
    removeTree(src);
    removeTree(src + ".tar");
    return b;
  }

  std::vector<std::string> argvOf(Actor a) {
    switch (a) {
      case Actor::PrepareSame: return prepareArgv(v2_, kTxPrepareSame);
      case Actor::PrepareNewer: return prepareArgv(v3_, kTxPrepareNewer);
      case Actor::PrepareNewerAgain: return prepareArgv(v3_, kTxPrepareNewerAgain);
      case Actor::Apply:
        if (apply_argv_.empty()) apply_argv_ = applyArgv(v2_, kTxApply, application_.pid());
        return apply_argv_;
      case Actor::ApplySecondHelper: return apply_argv_;
      case Actor::Installer: return {reinstaller_.executable};
      case Actor::Uninstall: return {root_ + "/uninstall", "--quiet"};
      case Actor::Bootstrap: return {app_ + "/Contents/Resources/uninstall", "--bootstrap-install", root_, "--quiet"};
      case Actor::BootstrapOfReinstall:
        return {reinstalledApp() + "/Contents/Resources/uninstall", "--bootstrap-install", root_, "--quiet"};
    }
    return {};
  }

  // The strace options that hold a run, and the trace text that shows it
  // held (or, for a wait, standing in it).
  std::pair<std::vector<std::string>, std::string> holdOf(Hold h) const {
    auto delayed = [](const std::string& call, int when = 1, const std::string& micros = kHoldMicros) {
      return "inject=" + call + ":delay_enter=" + micros + ":when=" + std::to_string(when);
    };
    switch (h) {
      case Hold::RemovingStalePrepared: {
        // The first deletion inside the stale bundle's tree, whichever
        // directory the deletion reaches first.
        std::vector<std::string> args = {"-e", "trace=unlinkat", "-e", delayed("unlinkat")};
        for (const std::string& dir : directoriesOf("b2", prepared("b2") + "/Demo.app")) {
          args.insert(args.begin(), {"-P", dir});
        }
        return {args, "unlinkat("};
      }
      case Hold::WaitingForApplication: return {{"-e", "trace=kill"}, "kill("};
      case Hold::Swapping: return {{"-e", "trace=renameat2", "-e", delayed("renameat2")}, "renameat2("};
      case Hold::BothWaitingThenSwapping:
        // The second move of the swap waits a while, long enough for another
        // run to act between the two.
        return {{"-e", "trace=kill,renameat2", "-e", delayed("renameat2", 2, "4000000")}, "kill("};
      case Hold::CleaningUp:
        return {{"-P", app_ + ".previous", "-e", "trace=unlinkat", "-e", delayed("unlinkat")}, "unlinkat("};
      case Hold::InstallerExtracting:
        return {{"-P", root_ + "/self-extraction.partial", "-e", "trace=openat", "-e", delayed("openat")}, "openat("};
      case Hold::InstallerSwapping:
        return {{"-P", reinstalledApp(), "-e", "trace=renameat", "-e", delayed("renameat")}, "renameat("};
      case Hold::InstallerPublishing:
        return {{"-P", root_ + "/self-extraction.partial", "-e", "trace=renameat", "-e", delayed("renameat")},
                "renameat("};
      case Hold::InstallerIntegrating:
        return {{"-P", root_, "-e", "trace=renameat", "-e", delayed("renameat")}, "renameat("};
      case Hold::InstallerLaunching:
        return {{"-P", reinstalledApp() + "/Contents/MacOS/launcher", "-e", "trace=execve", "-e", delayed("execve")},
                "execve("};
      case Hold::BootstrapPublishing: return {{"-e", "trace=renameat", "-e", delayed("renameat")}, "renameat("};
    }
    return {};
  }

  // The second helper of one plan, held where it would take the first
  // one's bundle, moved aside, for a leftover and delete it: its look at the
  // backup's name waits until the first has moved its bundle there, and
  // its first deletion inside waits until the first has exchanged it into
  // place.
  std::vector<std::string> secondHelperHold() const {
    const std::string backup = app_ + ".previous";
    std::vector<std::string> args = {"-P", backup, "-P", root_ + "/.plumtessel-prepare.lock"};
    for (const std::string& dir : directoriesOf("b2", backup)) {
      if (dir != backup) args.insert(args.end(), {"-P", dir});
    }
    args.insert(args.end(),
                {"-e", "trace=newfstatat,unlinkat,flock", "-e", "inject=newfstatat:delay_enter=2000000:when=1", "-e",
                 std::string("inject=unlinkat:delay_enter=") + kHoldMicros + ":when=1"});
    return args;
  }

  std::size_t xattrRuns() const {
    const std::string log = traces_ / "xattr.log";
    if (!exists(log)) return 0;
    const std::string text = readFile(log);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // ---- What every trial checks ----

  // A run's success stands for a whole result.
  void expectSuccessOverAWholeResult(Actor a, const ProcessResult& r) {
    if (r.exit_code != 0) return;
    SCOPED_TRACE(std::string("the successful run's result: ") + r.err);
    switch (a) {
      case Actor::PrepareSame:
        // Its prepared bundle stands ready, or the apply has put it in place.
        EXPECT_TRUE(isBuild(prepared("b2") + "/Demo.app", "b2") || isBuild(app_, "b2"));
        break;
      case Actor::PrepareNewer:
      case Actor::PrepareNewerAgain:
        EXPECT_TRUE(isBuild(prepared("c3") + "/Demo.app", "c3"));
        EXPECT_TRUE(exists(recipeOf("c3")));
        EXPECT_NE(readFile(root_ + "/self-extraction/.plumtessel-prepared-update.json").find("\"c3\""),
                  std::string::npos);
        break;
      case Actor::Apply:
      case Actor::ApplySecondHelper:
        EXPECT_TRUE(isBuild(app_, "b2"));
        EXPECT_NE(readFile(resultPath(kTxApply)).find("\"success\": true"), std::string::npos);
        break;
      case Actor::Installer:
        EXPECT_EQ(run({benchTool("archive_tool"), "verify", recipeOf("abc123"), reinstalledApp()}).exit_code, 0);
        expectIntegration();
        break;
      case Actor::Bootstrap:
      case Actor::BootstrapOfReinstall: expectIntegration(); break;
      case Actor::Uninstall: EXPECT_FALSE(exists(app_)); break;
    }
  }

  void expectIntegration() {
    EXPECT_TRUE(exists(root_ + "/uninstall"));
    auto m = main::loadAndValidateMacosManifest(root_ + "/.plumtessel-uninstall.json", root_);
    EXPECT_TRUE(m) << errorName(m.error());
  }

  // The application is a whole build, or gone where an uninstall said it
  // removed it.
  void expectApplicationWhole(bool uninstalled) {
    if (uninstalled && !exists(app_)) return;
    EXPECT_NE(buildAt(app_), "") << "no whole build at the application's path: " << treeDigest(app_);
  }

  // ---- The user's next step ----

  void applyNewest() {
    if (!isBuild(prepared("c3") + "/Demo.app", "c3")) {
      ProcessResult p = prepare(v3_, kTxPrepareNext);
      ASSERT_EQ(outcomeOf(p), "ok") << p.err;
    }
    ProcessResult a = run(applyArgv(v3_, kTxApplyNext, application_.pid()), RunOptions{.env = env()});
    ASSERT_EQ(outcomeOf(a), "ok") << a.err;
    EXPECT_TRUE(isBuild(app_, "c3"));
  }

  TempDir served_;
  FixtureServer server_{fileRoutes(routes(served_))};
  UpdateSandbox sandbox_;
  TempDir traces_;
  PackedBuild v2_;
  PackedBuild v3_;
  InstallerBundle reinstaller_;
  std::string app_;
  std::string root_;
  std::string work_;
  std::string neighbours_;
  Application application_;
  std::vector<std::string> apply_argv_;
};

TEST_P(UpdateRace, EachRunEndsSoundlyAndTheNextStepWorks) {
  const Trial& t = GetParam();
  const bool waits = t.hold == Hold::WaitingForApplication || t.hold == Hold::BothWaitingThenSwapping;
  if (waits) application_.start();

  // Requests and plans are written before either run starts, as the
  // application writes them before it starts a run.
  const std::vector<std::string> held_argv = argvOf(t.held);
  const std::vector<std::string> other_argv = argvOf(t.other);
  const auto [hold_args, inside] = holdOf(t.hold);
  TracedRun held(held_argv, tracedEnv(), traces_ / "held.trace", hold_args);
  ASSERT_TRUE(held.waitUntilTraceShows(inside)) << held.finish().err;

  ProcessResult other;
  if (t.other_held) {
    // Started while the first waits. A preparation is held inside the stale
    // bundle's deletion; a second helper once it has either been refused or
    // verified the bundle too.
    const bool second_helper = t.other == Actor::ApplySecondHelper;
    TracedRun second(other_argv, tracedEnv(), traces_ / "other.trace",
                     second_helper ? secondHelperHold() : holdOf(Hold::RemovingStalePrepared).first);
    ASSERT_TRUE(second.waitUntil([&] {
      if (second_helper) return second.traceShows("flock(") || xattrRuns() >= 2;
      return second.traceShows("unlinkat(");
    }) || !second.stillRunning())
        << second.finish().err;
    application_.quit();
    other = second.finish();
  } else {
    other = run(other_argv, RunOptions{.env = env(), .timeout_seconds = 180});
    EXPECT_TRUE(held.stillRunning()) << "the other run did not end while the first was held";
    application_.quit();
  }
  const ProcessResult first = held.finish();

  EXPECT_EQ(outcomeOf(first), "ok") << first.err;
  const std::string other_outcome = outcomeOf(other);
  EXPECT_TRUE(std::ranges::find(t.other_outcomes, other_outcome) != t.other_outcomes.end())
      << "the other run ended with " << other_outcome << "\n"
      << other.err;
  expectSuccessOverAWholeResult(t.held, first);
  expectSuccessOverAWholeResult(t.other, other);
  const bool uninstalled =
      (t.held == Actor::Uninstall && first.exit_code == 0) || (t.other == Actor::Uninstall && other.exit_code == 0);
  expectApplicationWhole(uninstalled);
  EXPECT_EQ(neighbourDigest(), neighbours_);
  if (t.other == Actor::Apply && other_outcome == "InstallationInProgress") {
    // Refused before anything moved: the prepared update stays for the next
    // try, and the application's build is the one it was.
    EXPECT_TRUE(isBuild(prepared("b2") + "/Demo.app", "b2"));
    EXPECT_TRUE(exists(recipeOf("b2")));
    EXPECT_TRUE(exists(root_ + "/self-extraction/.plumtessel-prepared-update.json"));
    EXPECT_TRUE(isBuild(app_, "abc123"));
    EXPECT_NE(readFile(resultPath(kTxApply)).find("\"success\": false"), std::string::npos);
  }
  if (t.other == Actor::ApplySecondHelper && other_outcome == "UpdatePreparationBusy") {
    // The plan and the helper were the first run's, which removed them.
    EXPECT_FALSE(exists(planPath(kTxApply)));
    EXPECT_FALSE(exists(helper(kTxApply)));
  }
  if (HasFailure()) return;

  switch (t.next) {
    case NextStep::None: break;
    case NextStep::ApplyNewest: applyNewest(); break;
    case NextStep::InstallAgain: {
      ProcessResult again = run(argvOf(Actor::Installer), RunOptions{.env = env()});
      EXPECT_EQ(outcomeOf(again), "ok") << again.err;
      expectSuccessOverAWholeResult(Actor::Installer, again);
      break;
    }
    case NextStep::UninstallAgain: {
      auto manifest = main::loadAndValidateMacosManifest(root_ + "/.plumtessel-uninstall.json", root_);
      ASSERT_TRUE(manifest) << errorName(manifest.error());
      ProcessResult again = run(argvOf(Actor::Uninstall), RunOptions{.env = env()});
      EXPECT_EQ(outcomeOf(again), "ok") << again.err;
      EXPECT_FALSE(exists(manifest->app_bundle_path));
      EXPECT_FALSE(exists(root_ + "/self-extraction"));
      break;
    }
    case NextStep::ApplyAgain: {
      ProcessResult again = run(applyArgv(v2_, kTxApplyAgain, application_.pid()), RunOptions{.env = env()});
      EXPECT_EQ(outcomeOf(again), "ok") << again.err;
      EXPECT_TRUE(isBuild(app_, "b2"));
      break;
    }
  }
  EXPECT_EQ(neighbourDigest(), neighbours_);
  EXPECT_FALSE(isFlocked(root_));
}

const std::vector<std::string> kOk = {"ok"};
const std::vector<std::string> kPreparationBusy = {"UpdatePreparationBusy"};
const std::vector<std::string> kInstallationBusy = {"InstallationInProgress"};

INSTANTIATE_TEST_SUITE_P(
    Trials, UpdateRace,
    ::testing::Values(Trial{"TwoPreparations", Actor::PrepareNewer, Hold::RemovingStalePrepared,
                            Actor::PrepareNewerAgain, kPreparationBusy, NextStep::ApplyNewest},
                      // The record may already be gone when the helper reads it.
                      Trial{"ApplyWhileAPreparationRemovesTheStaleBundle",
                            Actor::PrepareNewer,
                            Hold::RemovingStalePrepared,
                            Actor::Apply,
                            {"UpdatePreparationBusy", "InvalidPreparedUpdate"},
                            NextStep::ApplyNewest},
                      Trial{"SameBuildPreparedWhileAnApplyWaits", Actor::Apply, Hold::WaitingForApplication,
                            Actor::PrepareSame, kPreparationBusy, NextStep::None},
                      // The application quits while the preparation deletes the
                      // bundle the helper has verified.
                      Trial{"NewerBuildPreparedWhileAnApplyWaits", Actor::Apply, Hold::WaitingForApplication,
                            Actor::PrepareNewer, kPreparationBusy, NextStep::ApplyNewest, true},
                      Trial{"PreparationWhileAnApplySwaps", Actor::Apply, Hold::Swapping, Actor::PrepareNewer,
                            kPreparationBusy, NextStep::ApplyNewest},
                      Trial{"TwoAppliesOfOnePlan", Actor::Apply, Hold::BothWaitingThenSwapping,
                            Actor::ApplySecondHelper, kPreparationBusy, NextStep::ApplyNewest, true},
                      // Refused, it leaves the first one's published outcome.
                      Trial{"SecondHelperWhileTheFirstCleansUp",
                            Actor::Apply,
                            Hold::CleaningUp,
                            Actor::ApplySecondHelper,
                            {"UpdatePreparationBusy", "InvalidUpdatePath"},
                            NextStep::ApplyNewest},
                      Trial{"InstallerDuringAnApply", Actor::Apply, Hold::Swapping, Actor::Installer, kInstallationBusy,
                            NextStep::InstallAgain},
                      Trial{"UninstallDuringAnApply", Actor::Apply, Hold::Swapping, Actor::Uninstall, kInstallationBusy,
                            NextStep::UninstallAgain},
                      Trial{"UninstallWhileTheInstallerExtracts", Actor::Installer, Hold::InstallerExtracting,
                            Actor::Uninstall, kInstallationBusy, NextStep::UninstallAgain},
                      Trial{"UninstallWhileTheInstallerSwapsTheBundle", Actor::Installer, Hold::InstallerSwapping,
                            Actor::Uninstall, kInstallationBusy, NextStep::UninstallAgain},
                      Trial{"UninstallWhileTheInstallerPublishesItsRecipe", Actor::Installer, Hold::InstallerPublishing,
                            Actor::Uninstall, kInstallationBusy, NextStep::UninstallAgain},
                      Trial{"UninstallWhileTheInstallerInstallsTheManager", Actor::Installer,
                            Hold::InstallerIntegrating, Actor::Uninstall, kInstallationBusy, NextStep::UninstallAgain},
                      Trial{"BootstrapOfTheLaunchedApplicationWhileTheInstallerEnds", Actor::Installer,
                            Hold::InstallerLaunching, Actor::BootstrapOfReinstall, kOk, NextStep::None},
                      Trial{"ApplyWhileABootstrapInstalls", Actor::Bootstrap, Hold::BootstrapPublishing, Actor::Apply,
                            kInstallationBusy, NextStep::ApplyAgain}),
    [](const ::testing::TestParamInfo<Trial>& p) { return std::string(p.param.what); });

}  // namespace
}  // namespace plumtessel::test
