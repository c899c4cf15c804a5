// The reader of a retained tar (the payload of a schema-1 apply plan): the
// input is read from a file and written below a scratch tree, next to a
// sibling directory that nothing may touch. What must hold for any input:
// - every file-system call names a plain relative path below a directory
//   handle, never an absolute path, "." or ".." (ConfinedIo);
// - nothing is written through a symbolic link, wherever the links the
//   archive created point: the sibling holds its one file, unchanged, and
//   the scratch directory holds only the tree, the sibling and the payload;
// - reading the same payload again into a fresh tree ends the same way.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/globals.h"
#include "update/apply/apply_tar_payload.h"

namespace {

using namespace plumtessel;

constexpr std::string_view kSentinel = "left alone";

void writeFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  PT_FUZZ_CHECK(fd >= 0, path);
  PT_FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

std::string readFile(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// One read of the payload into a fresh tree; the outcome's name.
std::string extractOnce(const std::string& run, const std::string& payload_path) {
  const std::string tree = run + "/tree";
  fuzz::removeTree(tree);
  PT_FUZZ_CHECK(::mkdir(tree.c_str(), 0755) == 0);
  auto& posix = platform::posixIo();
  auto payload = posix.openFile(platform::Dir::cwd(), payload_path, {});
  auto dir = posix.openDir(platform::Dir::cwd(), tree, false);
  PT_FUZZ_CHECK(payload.has_value() && dir.has_value());
  const auto r = main::extractApplyUpdateTarPayload(*payload, *dir);
  fuzz::outcome(r);
  return r ? "accepted" : fuzz::errorText(r.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ConfinedIo io;
  main::g_io = &io;

  const std::string run = fuzz::scratchRoot() + "/run";
  const std::string outside = run + "/outside";
  const std::string payload = run + "/payload.tar";
  fuzz::removeTree(run);
  PT_FUZZ_CHECK(::mkdir(run.c_str(), 0755) == 0 && ::mkdir(outside.c_str(), 0755) == 0);
  writeFile(outside + "/sentinel", kSentinel);
  writeFile(payload, fuzz::bytesOf(data, size));

  const std::string first = extractOnce(run, payload);
  const std::string second = extractOnce(run, payload);
  PT_FUZZ_CHECK(first == second, first + " then " + second);

  PT_FUZZ_CHECK(fuzz::listing(run) == std::optional<std::string>(std::string("outside\0payload.tar\0tree\0", 25)));
  PT_FUZZ_CHECK(fuzz::listing(outside) == std::optional<std::string>(std::string("sentinel\0", 9)));
  PT_FUZZ_CHECK(readFile(outside + "/sentinel") == kSentinel);
  return 0;
}
