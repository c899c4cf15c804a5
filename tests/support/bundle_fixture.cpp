/*
 * Builds throwaway application and installer bundles on disk and runs the installers in a
 * sandboxed home. Sandbox::installer drives the build: it writes an application tree from a
 * description, packs it with a chosen tar tool, compresses it into the installer's Resources
 * directory and removes the unpacked tree. The installer runs with an environment naming the
 * sandbox home and a launch log; the fixture launcher appends to that log and waitForLaunches
 * polls it. MainGlobals serves tests that use the process-wide globals in place, setting them on
 * construction and clearing them on destruction.
 */
#include "support/bundle_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "install/installer_progress.h"
#include "platform/globals.h"
#include "platform/log.h"

namespace plumtessel::test {

namespace {

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

// Does nothing for a bare file name or a file directly below "/", as neither has a parent to
// create.
void parentDirs(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) makeDirs(path.substr(0, slash));
}

}  // namespace

std::string appFileName(const AppBundleDescription& desc) {
  return desc.channel == "stable" ? desc.name + ".app" : desc.name + "-" + desc.channel + ".app";
}

std::string identityJson(const AppBundleDescription& desc) {
  return "{\"identifier\":" + jsonString(desc.identifier) + ",\"name\":" + jsonString(desc.name) +
         ",\"displayName\":" + jsonString(desc.name) + ",\"channel\":" + jsonString(desc.channel) +
         ",\"version\":" + jsonString(desc.version) + ",\"hash\":" + jsonString(desc.hash) + "}";
}

// Shares identifier, name, channel and hash with identityJson but leaves out version and
// displayName. The name stays without the channel suffix: for "Demo" on "beta" it is "Demo" while
// the bundle on disk is Demo-beta.app.
std::string metadataJson(const AppBundleDescription& desc) {
  return "{\"identifier\":" + jsonString(desc.identifier) + ",\"name\":" + jsonString(desc.name) +
         ",\"channel\":" + jsonString(desc.channel) + ",\"hash\":" + jsonString(desc.hash) + "}";
}

void writeAppBundle(const std::string& bundle_path, const AppBundleDescription& desc) {
  makeDirs(bundle_path + "/Contents/MacOS");
  makeDirs(bundle_path + "/Contents/Resources");
  // The closing "exit 0" keeps the launcher's status at success even when the log variable is
  // unset and the test before "&&" fails. The launch tag goes in as unquoted shell text, so it has
  // to consist of plain words.
  writeFile(bundle_path + "/Contents/MacOS/launcher",
            std::string("#!/bin/sh\n[ -n \"$") + kLaunchLogVar + "\" ] && echo launched" +
                (desc.launch_tag.empty() ? "" : " " + desc.launch_tag) + " >> \"$" + kLaunchLogVar + "\"\nexit 0\n",
            0755);
  writeFile(bundle_path + "/Contents/Resources/version.json", identityJson(desc));
  if (desc.with_uninstall) {
    writeFile(bundle_path + "/Contents/Resources/uninstall", readFile(extractorPath()), 0755);
  }
  for (const auto& [rel, content] : desc.files) {
    const std::string path = bundle_path + "/" + rel;
    parentDirs(path);
    writeFile(path, content);
  }
}

std::string python3() { return exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

const char* tarToolName(TarTool tool) {
  switch (tool) {
    case TarTool::Gnu: return "gnu";
    case TarTool::Bsd: return "bsd";
    case TarTool::Python: return "python";
  }
  return "?";
}

// The archive's entries start with `top`, not with the full path, because each variant changes to
// `parent` first. Pass `out` as an absolute path: the Python variant runs cd before opening it, so
// a relative one would land inside `parent`.
void makeTar(TarTool tool, const std::string& parent, const std::string& top, const std::string& out) {
  switch (tool) {
    case TarTool::Gnu:
      sh("tar --format=gnu -C " + shellQuote(parent) + " -cf " + shellQuote(out) + " " + shellQuote(top));
      break;
    case TarTool::Bsd:
      sh("bsdtar --format=pax -C " + shellQuote(parent) + " -cf " + shellQuote(out) + " " + shellQuote(top));
      break;
    case TarTool::Python:
      // The script needs a real newline because Python does not accept a "with" statement after a
      // semicolon. Single quotes shield it from the shell, so its own strings use double quotes.
      sh("cd " + shellQuote(parent) + " && " + python3() +
         " -c 'import sys, tarfile\n"
         "with tarfile.open(sys.argv[1], \"w\", format=tarfile.PAX_FORMAT) as t: t.add(sys.argv[2])' " +
         shellQuote(out) + " " + shellQuote(top));
      break;
  }
}

void zstdFile(const std::string& in, const std::string& out, const std::string& args) {
  // `args` stays unquoted so the shell splits it into separate options; -f lets a repeated build
  // replace an earlier output file.
  sh("zstd -f " + args + " " + shellQuote(in) + " -o " + shellQuote(out));
}

InstallerBundle writeInstallerBundle(const std::string& path, const std::string& metadata_json,
                                     const std::string& exe_name) {
  InstallerBundle b;
  b.path = path;
  b.executable = path + "/Contents/MacOS/" + exe_name;
  b.resources = path + "/Contents/Resources";
  makeDirs(path + "/Contents/MacOS");
  makeDirs(b.resources);
  writeFile(b.executable, readFile(extractorPath()), 0755);
  writeFile(b.resources + "/metadata.json", metadata_json);
  return b;
}

Sandbox::Sandbox() {
  makeDirs(home());
  makeDirs(work());
}

std::string Sandbox::installRoot(const AppBundleDescription& desc) const {
  return home() + "/Library/Application Support/" + desc.identifier + "/" + desc.channel;
}

InstallerBundle Sandbox::installer(const AppBundleDescription& app, TarTool tool, const std::string& zstd_args,
                                   const std::string& installer_name) {
  // The process id and tool name keep trees of different processes and tools apart; removing the
  // tree first clears what an earlier call with the same pair left behind.
  const std::string src = work() + "/src-" + std::to_string(::getpid()) + "-" + tarToolName(tool);
  removeTree(src);
  makeDirs(src);
  writeAppBundle(src + "/" + appFileName(app), app);
  const std::string tar = src + ".tar";
  makeTar(tool, src, appFileName(app), tar);
  InstallerBundle b = writeInstallerBundle(work() + "/" + installer_name, metadataJson(app));
  // The payload is named after the same hash that metadataJson records, so "abc123" gives
  // Resources/abc123.tar.zst.
  b.payload = b.resources + "/" + app.hash + ".tar.zst";
  zstdFile(tar, b.payload, zstd_args);
  removeTree(src);
  return b;
}

std::vector<std::string> Sandbox::env(const std::vector<std::string>& overrides) const {
  std::vector<std::string> all{"HOME=" + home(), std::string(kLaunchLogVar) + "=" + launchLog(), "NO_COLOR=1",
                               "PLUMTESSEL_INSTALLER_UI_PREVIEW", "PLUMTESSEL_BOOTSTRAP_TRACE"};
  // Overrides go after the defaults, so an entry such as HOME=... follows the sandbox's own in the
  // list given to environWith.
  all.insert(all.end(), overrides.begin(), overrides.end());
  return environWith(all);
}

ProcessResult Sandbox::runInstaller(const InstallerBundle& bundle, const std::vector<std::string>& overrides) const {
  RunOptions options;
  options.env = env(overrides);
  return run({bundle.executable}, options);
}

// Returns as soon as at least `expected` lines exist, so the result can be longer; on timeout it
// holds whatever was there, and the caller has to check the size.
std::vector<std::string> Sandbox::waitForLaunches(std::size_t expected, double seconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::string> lines;
  for (;;) {
    // Each round rereads the whole log, so lines kept from the previous round would be counted
    // twice.
    lines.clear();
    if (exists(launchLog())) {
      std::istringstream in(readFile(launchLog()));
      for (std::string l; std::getline(in, l);) lines.push_back(l);
    }
    // Checked after reading, so even a zero timeout looks at the log once.
    if (lines.size() >= expected || std::chrono::steady_clock::now() > deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The globals point at `io` and at the env_ member, and the sink captures `this`, so `io` must
// outlive the object. Use one instance at a time: the destructor sets the pointers to null and
// does not restore earlier values.
MainGlobals::MainGlobals(platform::Io& io, platform::EnvMap env) : env_(std::move(env)) {
  main::g_io = &io;
  main::g_environ_map = &env_;
  main::g_installer_failure_presented = false;
  platform::log::setSinkForTesting([this](std::string_view l) { lines_.emplace_back(l); });
}

MainGlobals::~MainGlobals() {
  // Drops the sink that writes into lines_ before that member is destroyed.
  platform::log::setSinkForTesting({});
  main::g_io = nullptr;
  main::g_environ_map = nullptr;
  main::g_installer_failure_presented = false;
}

}  // namespace plumtessel::test
