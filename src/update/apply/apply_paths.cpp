/*
 * Splits, joins and checks absolute paths, and reads files within a size limit.
 * requirePhysicalApplyUpdateChild is where the pieces meet: both strings must pass as text before
 * the disk is asked, then an lstat and a comparison of real paths decide. Nothing is kept between
 * calls, but g_io must be set before a function that touches the disk runs. Opening and reading
 * are separate steps so that a caller can examine the open file in between.
 */
#include "update/apply/apply_paths.h"

#include <array>

#include "platform/globals.h"
#include "platform/path.h"

namespace plumtessel::main {

namespace {

constexpr std::size_t kReadBufferBytes = 4096;

platform::Io& io() { return *g_io; }

}  // namespace

bool isApplyUpdateTransactionId(std::string_view text) noexcept {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string_view> applyUpdateDirectoryPart(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  // "/" is refused first, because the next line would otherwise make it its own parent. "/a" gives
  // "/", "/a/b" gives "/a" and "a" gives nothing.
  if (slash == std::string_view::npos || path == "/") return std::nullopt;
  if (slash == 0) return std::string_view("/");
  return path.substr(0, slash);
}

std::string_view applyUpdateBaseName(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  // A path that ends in "/" has an empty base name.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string joinApplyUpdatePath(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  // A bundle directly below "/" has the real parent "/": a doubled "/" would
  // never equal the child's real path, and such a bundle could never be
  // updated.
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

Result<void> requireResolvedApplyUpdatePath(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
    return fail(Error::InvalidUpdatePath);
  }
  // A path such as "/a/../b" is refused rather than rewritten to "/b", so later string comparisons
  // work on the caller's own text.
  if (platform::resolveLexically(path) != path) return fail(Error::InvalidUpdatePath);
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
  const auto dir = applyUpdateDirectoryPart(child);
  if (!dir || *dir != parent) return fail(Error::InvalidUpdatePath);

  // The link itself is examined, not its target. A missing child ends in the same error as one of
  // the wrong kind.
  const auto st = io().statAt(platform::Dir::cwd(), child, false);
  const platform::FileKind expected =
      kind == ApplyUpdateChildKind::Directory ? platform::FileKind::Directory : platform::FileKind::Regular;
  if (!st || st->kind != expected) return fail(Error::InvalidUpdatePath);

  const std::string real_parent = PT_TRY(applyUpdateRealPath(parent));
  const std::string real_child = PT_TRY(applyUpdateRealPath(child));
  // With "/l" linking to "/r", parent "/l/p" and child "/l/p/c" resolve to "/r/p" and "/r/p/c" and
  // pass, since the link lies above both.
  if (joinApplyUpdatePath(real_parent, applyUpdateBaseName(child)) != real_child) {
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
