#pragma once
// Building application bundles and installer bundles for tests, and a
// sandboxed home to install them into.
//
// An application bundle <name>.app holds:
//   Contents/MacOS/launcher         a shell script appending "launched" (and
//                                   the description's launch tag) to the file named
//                                   by $PT_TEST_LAUNCH_LOG
//   Contents/Resources/version.json the bundle identity
//   Contents/Resources/uninstall    a copy of the built extractor (optional)
// An installer bundle <X>.app holds:
//   Contents/MacOS/<exe>            a copy of the built extractor
//   Contents/Resources/metadata.json
//   Contents/Resources/<hash>.tar.zst

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/io.h"
#include "support/test_support.h"

namespace plumtessel::test {

inline constexpr const char* kLaunchLogVar = "PT_TEST_LAUNCH_LOG";

// The application bundle a test builds: its identity (version.json, the
// installer's metadata.json, the install root it lands in) and its files.
struct AppBundleDescription {
  std::string identifier = "com.example.demo";
  std::string name = "Demo";
  std::string channel = "stable";
  std::string version = "1.0";
  std::string hash = "abc123";
  bool with_uninstall = true;
  // The launcher appends "launched" or, when set, "launched <launch_tag>".
  std::string launch_tag;
  // Further files below the bundle: relative path, content.
  std::vector<std::pair<std::string, std::string>> files;
};

// "<name>.app" for the stable channel, "<name>-<channel>.app" otherwise.
std::string appFileName(const AppBundleDescription& desc);
std::string identityJson(const AppBundleDescription& desc);
std::string metadataJson(const AppBundleDescription& desc);

// Writes the application bundle at `bundle_path` (which must not exist).
void writeAppBundle(const std::string& bundle_path, const AppBundleDescription& desc);

// Debian's python3 (started directly: a version-manager shim on PATH can
// cost more than the rest of a test).
std::string python3();

enum class TarTool { Gnu, Bsd, Python };
const char* tarToolName(TarTool tool);

// Packs `top` (a directory inside `parent`) into the tar file `out` with the
// chosen tool.
void makeTar(TarTool tool, const std::string& parent, const std::string& top, const std::string& out);

// Runs `zstd <args> <in> -o <out>` (`args` may hold several options).
void zstdFile(const std::string& in, const std::string& out, const std::string& args = "-q");

struct InstallerBundle {
  std::string path;        // <dir>/<X>.app
  std::string executable;  // <path>/Contents/MacOS/<exe>
  std::string resources;   // <path>/Contents/Resources
  std::string payload;     // <resources>/<hash>.tar.zst
};

// An installer bundle at `path` with a copy of the extractor, metadata.json
// and no payload yet.
InstallerBundle writeInstallerBundle(const std::string& path, const std::string& metadata_json,
                                     const std::string& exe_name = "Installer");

// A temporary directory holding home/ (the sandboxed HOME), work/ (where
// bundles are built) and launch.log (what fixture launchers append to).
class Sandbox {
 public:
  Sandbox();
  const std::string& root() const { return dir_.path(); }
  std::string home() const { return dir_ / "home"; }
  std::string work() const { return dir_ / "work"; }
  std::string launchLog() const { return dir_ / "launch.log"; }
  std::string installRoot(const AppBundleDescription& desc) const;

  // An installer bundle <work>/<installer_name> whose payload is `app`
  // packed by `tool` and compressed with `zstd_args`.
  InstallerBundle installer(const AppBundleDescription& app, TarTool tool = TarTool::Gnu,
                            const std::string& zstd_args = "-q",
                            const std::string& installer_name = "Demo Installer.app");

  // The environment for running an installer: ours, with HOME and the
  // launch log set and NO_COLOR so error lines carry no colour.
  std::vector<std::string> env(const std::vector<std::string>& overrides = {}) const;
  ProcessResult runInstaller(const InstallerBundle& bundle, const std::vector<std::string>& overrides = {}) const;

  // Lines of the launch log, waiting up to `seconds` for `expected` lines.
  std::vector<std::string> waitForLaunches(std::size_t expected, double seconds = 5.0) const;

 private:
  TempDir dir_;
};

// An Io that forwards every operation to another one, except the running
// executable's own path, which it reports as `exe_path`.
class ExePathIo final : public platform::Io {
 public:
  ExePathIo(platform::Io& inner, std::string exe_path) : inner_(inner), exe_(std::move(exe_path)) {}

  Result<std::string> selfExePath() override { return exe_; }

  Result<platform::Dir> openDir(const platform::Dir& at, std::string_view path, bool follow) override {
    return inner_.openDir(at, path, follow);
  }
  Result<void> makeDir(const platform::Dir& at, std::string_view path, std::uint32_t mode) override {
    return inner_.makeDir(at, path, mode);
  }
  Result<std::vector<platform::DirEntry>> readDir(const platform::Dir& dir) override { return inner_.readDir(dir); }
  Result<platform::File> openFile(const platform::Dir& at, std::string_view path,
                                  const platform::OpenOptions& options) override {
    return inner_.openFile(at, path, options);
  }
  Result<std::size_t> read(const platform::File& f, std::span<char> buf) override { return inner_.read(f, buf); }
  Result<std::size_t> pread(const platform::File& f, std::span<char> buf, std::uint64_t offset) override {
    return inner_.pread(f, buf, offset);
  }
  Result<void> writeAll(const platform::File& f, std::string_view bytes) override { return inner_.writeAll(f, bytes); }
  Result<void> pwriteAll(const platform::File& f, std::string_view bytes, std::uint64_t offset) override {
    return inner_.pwriteAll(f, bytes, offset);
  }
  Result<void> truncate(const platform::File& f, std::uint64_t size) override { return inner_.truncate(f, size); }
  Result<platform::Stat> statAt(const platform::Dir& at, std::string_view path, bool follow) override {
    return inner_.statAt(at, path, follow);
  }
  Result<platform::Stat> stat(const platform::Handle& h) override { return inner_.stat(h); }
  Result<void> chmod(const platform::Handle& h, std::uint32_t mode) override { return inner_.chmod(h, mode); }
  Result<void> fsync(const platform::Handle& h) override { return inner_.fsync(h); }
  Result<void> syncFileSystem(const platform::Handle& h) override { return inner_.syncFileSystem(h); }
  Result<void> lock(const platform::Handle& h, platform::LockMode mode, bool nonblocking) override {
    return inner_.lock(h, mode, nonblocking);
  }
  Result<void> unlinkAt(const platform::Dir& at, std::string_view path) override { return inner_.unlinkAt(at, path); }
  Result<void> removeDirAt(const platform::Dir& at, std::string_view path) override {
    return inner_.removeDirAt(at, path);
  }
  Result<void> rename(const platform::Dir& from_dir, std::string_view from, const platform::Dir& to_dir,
                      std::string_view to) override {
    return inner_.rename(from_dir, from, to_dir, to);
  }
  Result<void> renameNoReplace(const platform::Dir& from_dir, std::string_view from, const platform::Dir& to_dir,
                               std::string_view to) override {
    return inner_.renameNoReplace(from_dir, from, to_dir, to);
  }
  Result<void> exchange(const platform::Dir& a_dir, std::string_view a, const platform::Dir& b_dir,
                        std::string_view b) override {
    return inner_.exchange(a_dir, a, b_dir, b);
  }
  Result<void> symlinkAt(std::string_view target, const platform::Dir& at, std::string_view path) override {
    return inner_.symlinkAt(target, at, path);
  }
  Result<void> linkAt(const platform::Dir& from_dir, std::string_view from, const platform::Dir& to_dir,
                      std::string_view to) override {
    return inner_.linkAt(from_dir, from, to_dir, to);
  }
  Result<std::string> readLinkAt(const platform::Dir& at, std::string_view path) override {
    return inner_.readLinkAt(at, path);
  }
  Result<void> accessAt(const platform::Dir& at, std::string_view path, int mode) override {
    return inner_.accessAt(at, path, mode);
  }
  Result<std::string> realPath(std::string_view path) override { return inner_.realPath(path); }
  Result<void> deleteTree(const platform::Dir& at, std::string_view path) override {
    return inner_.deleteTree(at, path);
  }
  Result<void> atomicWriteFile(const platform::Dir& at, std::string_view name, std::string_view bytes,
                               std::uint32_t mode) override {
    return inner_.atomicWriteFile(at, name, bytes, mode);
  }
  std::uint64_t monotonicNanos() override { return inner_.monotonicNanos(); }
  std::int64_t wallClockNanos() override { return inner_.wallClockNanos(); }
  Result<void> sleep(std::chrono::nanoseconds d) override { return inner_.sleep(d); }
  Result<void> randomBytes(std::span<char> out) override { return inner_.randomBytes(out); }
  Result<pid_t> spawn(const platform::SpawnRequest& request) override { return inner_.spawn(request); }
  Result<platform::ExitStatus> wait(pid_t pid) override { return inner_.wait(pid); }

 private:
  platform::Io& inner_;
  std::string exe_;
};

// Points main::g_io and main::g_environ_map at the given runtime and
// environment for the lifetime of the object, and captures stderr lines.
class MainGlobals {
 public:
  MainGlobals(platform::Io& io, platform::EnvMap env);
  ~MainGlobals();
  MainGlobals(const MainGlobals&) = delete;
  MainGlobals& operator=(const MainGlobals&) = delete;

  platform::EnvMap& env() { return env_; }
  const std::vector<std::string>& lines() const { return lines_; }
  void clearLines() { lines_.clear(); }

 private:
  platform::EnvMap env_;
  std::vector<std::string> lines_;
};

}  // namespace plumtessel::test
