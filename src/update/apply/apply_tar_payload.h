#pragma once
// The reader of a retained uncompressed tar (an apply plan of schema 1).
// It is deliberately not the recipe indexer: it hashes nothing and builds no
// recipe, and it keeps its own small set of rules. Numbers are octal text
// only; PAX extension headers are skipped unread; GNU long names, hard links
// and every other special type are refused; a symbolic link's target is the
// entry's data, not the header's link-name field. Nothing is ever written
// through a symbolic link, and no name may climb out of the tree.

#include <cstdint>
#include <string_view>

#include "platform/error.h"
#include "platform/io.h"

namespace plumtessel::main {

// Writes the directories, regular files and symbolic links of the archive in
// `payload` below `tree`, reading the payload from its current position
// through main::g_io. Both handles stay the caller's; on failure what was
// written stays for the caller to delete. Failures: `UnexpectedEndOfStream`,
// `PathTraversal`, `TarUnsupportedFileType`, `TarHeadersTooBig`, a size
// field's `InvalidCharacter` or `Overflow`, `ReadFailed` for a failing read,
// and the errors of creating and writing. A symbolic link that cannot be
// created is a warning line, not a failure.
Result<void> extractApplyUpdateTarPayload(const platform::File& payload, const platform::Dir& tree);

// A numeric header field as this reader reads it: leading "0"s dropped, then
// trailing NUL and space bytes; what is left is an octal number with an
// optional sign and "_" between digits (nothing left is 0).
// `InvalidCharacter` or `Overflow` otherwise.
Result<std::uint64_t> parseApplyUpdateTarOctal(std::string_view field, std::uint64_t max);

}  // namespace plumtessel::main
