#include "update/apply/apply_paths.h"

#include <array>

#include "platform/ascii.h"
#include "platform/globals.h"
#include "platform/path.h"

namespace plumtessel::main {

namespace {

constexpr std::size_t kReadBufferBytes = 4096;

platform::Io& io() { return *g_io; }

}  // namespace

bool isApplyUpdateTransactionId(std::string_view text) noexcept { return platform::isLowerHexId(text); }

Result<void> requireResolvedApplyUpdatePath(std::string_view path) {
  if (!platform::isCanonicalPath(path)) return fail(Error::InvalidUpdatePath);
  return {};
}

Result<std::string> applyUpdateRealPath(std::string_view path) {
  std::string real = PT_TRY(io().realPath(path));
  // The limit counts the terminator: 1023 bytes pass, 1024 do not.
  if (real.size() >= kApplyUpdateRealPathBytes) return fail(Error::NameTooLong);
  return real;
}

Result<void> requirePhysicalApplyUpdateChild(std::string_view parent, std::string_view child,
                                             ApplyUpdateChildKind kind) {
  PT_TRY(requireResolvedApplyUpdatePath(parent));
  PT_TRY(requireResolvedApplyUpdatePath(child));
  const auto dir = platform::beforeLastSlash(child);
  if (!dir || *dir != parent) return fail(Error::InvalidUpdatePath);

  const auto st = io().statAt(platform::Dir::cwd(), child, false);
  const platform::FileKind expected =
      kind == ApplyUpdateChildKind::Directory ? platform::FileKind::Directory : platform::FileKind::Regular;
  if (!st || st->kind != expected) return fail(Error::InvalidUpdatePath);

  const std::string real_parent = PT_TRY(applyUpdateRealPath(parent));
  const std::string real_child = PT_TRY(applyUpdateRealPath(child));
  // A bundle directly below "/" has the real parent "/": joinPath never
  // doubles the "/", or such a bundle could never be updated.
  if (platform::joinPath(real_parent, platform::afterLastSlash(child)) != real_child) {
    return fail(Error::InvalidUpdatePath);
  }
  return {};
}

Result<void> requireApplyUpdateDirectory(std::string_view path) {
  const auto st = io().statAt(platform::Dir::cwd(), path, false);
  if (!st || st->kind != platform::FileKind::Directory) return fail(Error::InvalidUpdatePath);
  return {};
}

Result<platform::File> openApplyUpdateFile(std::string_view path) {
  const platform::OpenOptions options{.access = platform::Access::Read, .follow = false, .nonblock = true};
  return io().openFile(platform::Dir::cwd(), path, options);
}

Result<std::string> readApplyUpdateFile(const platform::File& file, std::size_t max_bytes) {
  std::string out;
  std::array<char, kReadBufferBytes> buf;
  for (;;) {
    const std::size_t n = PT_TRY(io().read(file, buf));
    if (n == 0) break;
    // Tested before appending, so the result never exceeds the limit. A file of exactly max_bytes
    // passes, because the next read returns 0.
    if (out.size() + n > max_bytes) return fail(Error::StreamTooLong);
    out.append(buf.data(), n);
  }
  return out;
}

}  // namespace plumtessel::main
