// Stopping the running copies of a bundle: which processes count as copies,
// how the bundle path may be spelled, and the forced end of a copy that
// ignores the request.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bridge/native_bridge.h"
#include "support/test_support.h"

extern char** environ;

namespace plumtessel {
namespace {

using namespace std::chrono_literals;

std::string exeOf(pid_t pid) {
  char buf[4096];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// A child started from `program`; reaped (killed first if need be) when the
// object goes away, so no zombie outlives the test.
class Child {
 public:
  Child(const std::string& program, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  pid_t pid() const { return pid_; }

  // Until the child runs `exe` (after its exec, and after any exec of its
  // own), so that the termination sees what the test means it to see.
  void awaitExe(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    ASSERT_NE(real, nullptr) << path;
    const std::string exe = real;
    ::free(real);
    for (int i = 0; i < 500 && exeOf(pid_) != exe; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(exeOf(pid_), exe);
  }
  bool running() {
    if (reaped_) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    reaped_ = true;
    status_ = status;
    return false;
  }
  // The signal that ended the child (0 when it exited normally).
  int wait() {
    if (!reaped_) {
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
    return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

class TerminateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_ = dir_ / "Fixture.app";
    decoy_ = dir_ / "Fixture.app-decoy";
    for (const auto& b : {bundle_, decoy_}) {
      test::makeDirs(b + "/Contents/MacOS");
      test::sh("cp /bin/sleep '" + b + "/Contents/MacOS/sleeper' && cp /bin/sh '" + b + "/Contents/MacOS/shell'");
    }
    test::sh("ln -s Fixture.app '" + dir_.path() + "/Link.app'");
  }
  std::string sleeper(const std::string& bundle) const { return bundle + "/Contents/MacOS/sleeper"; }

  test::TempDir dir_;
  std::string bundle_;
  std::string decoy_;
};

TEST_F(TerminateTest, StopsCopiesInsideTheBundleWhateverTheSpellingAndNothingElse) {
  const std::string base = dir_.path();
  for (const std::string& spelling : {
           bundle_,
           bundle_ + "/",
           base + "/Link.app",
           base + "/./Contents/../Fixture.app",
           base + "//Fixture.app/Contents/..",
       }) {
    SCOPED_TRACE(spelling);
    Child inside(sleeper(bundle_), {"sleeper", "60"});
    Child decoy(sleeper(decoy_), {"sleeper", "60"});
    Child outside("/bin/sleep", {"sleep", "60"});
    inside.awaitExe(sleeper(bundle_));
    decoy.awaitExe(sleeper(decoy_));
    outside.awaitExe("/bin/sleep");

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(plumtessel_terminate_app_at_path(spelling.c_str()), 1);
    auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(inside.wait(), SIGTERM);
    EXPECT_TRUE(decoy.running());
    EXPECT_TRUE(outside.running());
    // The copy is our own child and stays a zombie until we reap it after
    // the call: an exited copy must end the wait, not run it to the force.
    EXPECT_LT(elapsed, 4s);
  }
}

TEST_F(TerminateTest, NoCopyRunningReturnsAtOnce) {
  Child outside("/bin/sleep", {"sleep", "60"});
  outside.awaitExe("/bin/sleep");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(plumtessel_terminate_app_at_path(bundle_.c_str()), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(plumtessel_terminate_app_at_path((dir_ / "Missing.app").c_str()), 1);
  EXPECT_TRUE(outside.running());
}

TEST_F(TerminateTest, PathThatIsNotUtf8IsRefusedAndTouchesNothing) {
  test::makeDirs(dir_ / "Bad\xff.app/Contents/MacOS");
  test::sh("cp /bin/sleep '" + dir_.path() + "/Bad\xff.app/Contents/MacOS/sleeper'");
  const std::string bad = dir_ / "Bad\xff.app";
  Child copy(sleeper(bad), {"sleeper", "60"});
  copy.awaitExe(sleeper(bad));
  EXPECT_EQ(plumtessel_terminate_app_at_path(bad.c_str()), 0);
  EXPECT_EQ(plumtessel_terminate_app_at_path(nullptr), 0);
  EXPECT_TRUE(copy.running());
}

TEST_F(TerminateTest, EmptyPathNamesNoBundleNotTheWorkingDirectory) {
  Child inside(sleeper(bundle_), {"sleeper", "60"});
  inside.awaitExe(sleeper(bundle_));
  char* previous = ::getcwd(nullptr, 0);
  ASSERT_NE(previous, nullptr);
  ASSERT_EQ(::chdir(bundle_.c_str()), 0);
  const int result = plumtessel_terminate_app_at_path("");
  EXPECT_EQ(::chdir(previous), 0);
  ::free(previous);
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(inside.running());
}

TEST_F(TerminateTest, CopyIgnoringTheRequestIsKilledAfterAboutFiveSeconds) {
  // The shell ignores SIGTERM and execs the sleeper, which inherits that.
  Child stubborn(bundle_ + "/Contents/MacOS/shell",
                 {"shell", "-c", "trap '' TERM; exec '" + sleeper(bundle_) + "' 60"});
  stubborn.awaitExe(sleeper(bundle_));

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(plumtessel_terminate_app_at_path(bundle_.c_str()), 1);
  auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(stubborn.wait(), SIGKILL);
  EXPECT_GE(elapsed, 4500ms);
}

}  // namespace
}  // namespace plumtessel
