#pragma once
// The path rules of update application. Every path it reads, renames or
// deletes is proven first with these checks: the canonical form, the
// physical child proof (names and real paths compared, so a link cannot
// lead a name out of its directory) and the directory test. They take
// absolute paths, reach the file system through main::g_io and write
// nothing.
//
// Path vocabulary (platform/path.h): the directory part of a path is
// platform::beforeLastSlash, the base name platform::afterLastSlash, and
// joining is platform::joinPath, which never doubles a "/".

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/io.h"

namespace plumtessel::main {

// Real paths are taken into buffers of this size (the terminator included).
inline constexpr std::size_t kApplyUpdateRealPathBytes = 1024;

// Exactly 32 bytes, each 0-9 or a-f.
bool isApplyUpdateTransactionId(std::string_view text) noexcept;

// Non-empty, starting with "/", no NUL byte, and equal byte for byte to its
// own lexical resolution (so no "." or ".." part, no doubled or trailing
// "/"). Otherwise `InvalidUpdatePath`.
Result<void> requireResolvedApplyUpdatePath(std::string_view path);

enum class ApplyUpdateChildKind { RegularFile, Directory };

// Proves that `child` is a direct child of `parent` by name, is of `kind`
// by lstat (a symbolic link never is), and lies physically inside the
// parent's real directory: real(parent) joined with the child's base name
// equals real(child). Both paths must be canonical. A link above the parent
// is accepted. Failures: `InvalidUpdatePath`, and the errors of taking a
// real path (`NameTooLong` for one that does not fit 1,024 bytes).
Result<void> requirePhysicalApplyUpdateChild(std::string_view parent, std::string_view child,
                                             ApplyUpdateChildKind kind);

// `InvalidUpdatePath` unless lstat of `path` succeeds and reports a
// directory.
Result<void> requireApplyUpdateDirectory(std::string_view path);

// The real path of `path`, which must fit 1,024 bytes (`NameTooLong`).
Result<std::string> applyUpdateRealPath(std::string_view path);

// Opens `path` read-only, never through a symbolic link in its last
// component (`SymLinkLoop`) and without blocking on a named pipe.
Result<platform::File> openApplyUpdateFile(std::string_view path);

// Reads an open file to its end; more than `max_bytes` is `StreamTooLong`.
// A failing read reports the file's own error.
Result<std::string> readApplyUpdateFile(const platform::File& file, std::size_t max_bytes);

}  // namespace plumtessel::main
