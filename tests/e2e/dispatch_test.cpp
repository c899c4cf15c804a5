// Mode selection of the built executable, run as a subprocess: which role a
// command line, the environment and the executable's own name select.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace plumtessel::test {
namespace {

// Variables that would steer the process in ways a case does not ask for.
std::vector<std::string> cleanEnv(std::vector<std::string> extra = {}) {
  std::vector<std::string> overrides = {"PLUMTESSEL_INSTALLER_UI_PREVIEW", "PLUMTESSEL_BOOTSTRAP_TRACE", "NO_COLOR=1",
                                        "CLICOLOR_FORCE"};
  for (auto& e : extra) overrides.push_back(e);
  return environWith(overrides);
}

struct Case {
  const char* name;
  std::vector<std::string> args;  // after the program
  std::vector<std::string> env;
  bool as_manager;    // run the copy named `uninstall`
  const char* error;  // the expected final error name
};

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // A copy named `uninstall` is the uninstall manager; a link of that name
    // resolves to the real file name and is not.
    copy_ = dir_ / "uninstall";
    sh("cp '" + extractorPath() + "' '" + copy_ + "'");
  }
  ProcessResult runCase(const Case& c) {
    std::vector<std::string> argv = {c.as_manager ? copy_ : extractorPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunOptions options;
    options.env = cleanEnv(c.env);
    options.cwd = dir_.path();
    return run(argv, options);
  }

  TempDir dir_;
  std::string copy_;
};

// The update modes take exactly "<path> --quiet"; anything else is refused
// before the mode runs, with nothing else printed.
TEST_F(Dispatch, RefusedShapesPrintOnlyTheErrorLine) {
  const std::vector<Case> cases = {
      {"prepare without quiet", {"--prepare-update", "/x"}, {}, false, "InvalidArguments"},
      {"prepare without path", {"--prepare-update"}, {}, false, "InvalidArguments"},
      {"prepare with extra", {"--prepare-update", "/x", "--quiet", "more"}, {}, false, "InvalidArguments"},
      {"prepare quiet in capitals", {"--prepare-update", "/x", "--QUIET"}, {}, false, "InvalidArguments"},
      {"apply alone", {"--apply-update"}, {}, false, "InvalidArguments"},
      {"apply without quiet", {"--apply-update", "/x"}, {}, false, "InvalidArguments"},
      {"apply from the manager", {"--apply-update", "/x", "--quiet", "x"}, {}, true, "InvalidArguments"},
      {"preview empty", {}, {"PLUMTESSEL_INSTALLER_UI_PREVIEW="}, false, "InvalidInstallerUiPreview"},
      {"preview in capitals", {}, {"PLUMTESSEL_INSTALLER_UI_PREVIEW=ALL"}, false, "InvalidInstallerUiPreview"},
      {"preview before the name", {}, {"PLUMTESSEL_INSTALLER_UI_PREVIEW=x"}, true, "InvalidInstallerUiPreview"},
      {"five manager arguments", {"a", "b", "c", "d", "e"}, {}, true, "InvalidArguments"},
      {"five manager arguments that parse",
       {"--uninstall", "--quiet", "--delete-data", "--quiet", "--quiet"},
       {},
       true,
       "InvalidArguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = runCase(c);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, std::string("error: ") + c.error + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// Shapes that reach a mode: the mode decides the outcome, never the
// dispatcher's refusal.
TEST_F(Dispatch, AcceptedShapesReachTheirMode) {
  const std::string missing = dir_ / "missing.json";
  const std::vector<Case> cases = {
      {"prepare", {"--prepare-update", missing, "--quiet"}, {}, false, nullptr},
      {"prepare with empty path", {"--prepare-update", "", "--quiet"}, {}, false, nullptr},
      {"apply", {"--apply-update", missing, "--quiet"}, {}, false, nullptr},
      {"update modes before the preview",
       {"--apply-update", missing, "--quiet"},
       {"PLUMTESSEL_INSTALLER_UI_PREVIEW=all"},
       false,
       nullptr},
      {"update modes before the manager", {"--prepare-update", missing, "--quiet"}, {}, true, nullptr},
      {"installer ignores its arguments", {"--help", "a", "b", "c", "d", "e"}, {}, false, nullptr},
      {"mode word in capitals goes to the installer", {"--PREPARE-UPDATE", "/x", "--quiet"}, {}, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = runCase(c);
    EXPECT_NE(r.lastErrLine(), "error: InvalidArguments");
    EXPECT_NE(r.lastErrLine(), "error: InvalidInstallerUiPreview");
    EXPECT_EQ(r.out, "");
  }
}

// The manager is chosen by the executable's resolved path, not by argv[0]
// and not by the name of a link to it.
TEST_F(Dispatch, ManagerChosenByResolvedExecutableName) {
  const std::vector<std::string> five = {"a", "b", "c", "d", "e"};
  auto runWithFive = [&](const std::string& program, const std::string& argv0) {
    std::string script = "exec -a '" + argv0 + "' '" + program + "'";
    for (auto& a : five) script += " " + a;
    RunOptions options;
    options.env = cleanEnv();
    options.cwd = dir_.path();
    return run({"/bin/bash", "-c", script}, options);
  };

  // A real file named `uninstall`: the manager refuses five arguments.
  EXPECT_EQ(runWithFive(copy_, "whatever").lastErrLine(), "error: InvalidArguments");

  // argv[0] "uninstall" on a file with another name: the installer.
  EXPECT_NE(runWithFive(extractorPath(), "uninstall").lastErrLine(), "error: InvalidArguments");

  // A link named `uninstall` to a file with another name: the installer.
  const std::string link = dir_ / "link/uninstall";
  makeDirs(dir_ / "link");
  ASSERT_EQ(::symlink(extractorPath().c_str(), link.c_str()), 0);
  EXPECT_NE(runWithFive(link, "uninstall").lastErrLine(), "error: InvalidArguments");

  // Names that differ in letter case or add an extension: the installer.
  for (const char* name : {"Uninstall", "uninstall.exe", "uninstall-"}) {
    SCOPED_TRACE(name);
    const std::string other = dir_ / name;
    sh("cp '" + extractorPath() + "' '" + other + "'");
    EXPECT_NE(runWithFive(other, name).lastErrLine(), "error: InvalidArguments");
  }
}

// The executable's own path must fit 1,024 bytes; a longer one is refused
// before the name is looked at.
TEST_F(Dispatch, ExecutablePathOverTheBoundIsNameTooLong) {
  std::string deep = dir_.path();
  while (deep.size() <= 1100) deep += "/" + std::string(200, 'd');
  makeDirs(deep);
  const std::string program = deep + "/uninstall";
  sh("cp '" + extractorPath() + "' '" + program + "'");
  RunOptions options;
  options.env = cleanEnv();
  ProcessResult r = run({program}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: NameTooLong\n");
}

// The colour rule of the final line, with stderr on a real terminal.
TEST(FinalErrorLine, ColourRule) {
  struct ColourCase {
    const char* name;
    bool tty;
    std::vector<std::string> env;
    bool colour;
  };
  const std::vector<ColourCase> cases = {
      {"terminal", true, {"TERM=xterm"}, true},
      {"terminal without TERM", true, {"TERM"}, true},
      {"dumb terminal", true, {"TERM=dumb"}, false},
      {"NO_COLOR on a terminal", true, {"TERM=xterm", "NO_COLOR=1"}, false},
      {"empty NO_COLOR counts", true, {"TERM=xterm", "NO_COLOR="}, false},
      {"NO_COLOR beats CLICOLOR_FORCE", true, {"TERM=xterm", "NO_COLOR=1", "CLICOLOR_FORCE=1"}, false},
      {"CLICOLOR_FORCE on a dumb terminal", true, {"TERM=dumb", "CLICOLOR_FORCE=1"}, true},
      {"file", false, {"TERM=xterm"}, false},
      {"CLICOLOR_FORCE to a file", false, {"TERM=xterm", "CLICOLOR_FORCE=1"}, true},
      {"empty CLICOLOR_FORCE counts", false, {"TERM=xterm", "CLICOLOR_FORCE="}, true},
  };
  // Runs the program with stderr on a pseudo-terminal (or a pipe) and
  // prints what arrived there.
  const std::string driver = R"PY(
import os, pty, sys, subprocess
tty = sys.argv[1] == "1"
cmd = sys.argv[2:]
if tty:
    master, slave = pty.openpty()
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    out = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    p.wait()
else:
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    out = p.stderr
sys.stdout.buffer.write(out)
)PY";
  for (const ColourCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> overrides = {"NO_COLOR", "CLICOLOR_FORCE", "PLUMTESSEL_INSTALLER_UI_PREVIEW"};
    overrides.insert(overrides.end(), c.env.begin(), c.env.end());
    RunOptions options;
    options.env = environWith(overrides);
    ProcessResult r =
        run({"/usr/bin/python3", "-c", driver, c.tty ? "1" : "0", extractorPath(), "--prepare-update", "x"}, options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    bool has_escape = r.out.find('\x1b') != std::string::npos;
    EXPECT_EQ(has_escape, c.colour) << r.out;
    EXPECT_NE(r.out.find("InvalidArguments"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace plumtessel::test
