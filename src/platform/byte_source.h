#pragma once
// A byte source: the tar indexer reads from any of them (a file, a Zstandard
// decoder, the patch reader, a download body). A source that fails keeps its
// cause and may report `ReadFailed` to its reader; its owner then reports the
// kept cause instead.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "platform/error.h"
#include "platform/io.h"

namespace plumtessel::platform {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `buf.size()` bytes into `buf`. Returns 0 only at a clean end
  // (for a non-empty `buf`).
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
  // The first cause of a failure this source kept while it reported
  // `ReadFailed` (or its own error) to its reader; nullopt while none.
  virtual std::optional<Error> keptError() const noexcept { return std::nullopt; }
};

// Fills `buf` completely; a clean end before that is `EndOfStream`.
Result<void> readExact(ByteSource& src, std::span<char> buf);

// A plain file read from its current position through the I/O runtime.
class FileSource final : public ByteSource {
 public:
  FileSource(Io& io, const File& file) noexcept : io_(io), file_(file) {}
  Result<std::size_t> read(std::span<char> buf) override;

 private:
  Io& io_;
  const File& file_;
};

// Bytes held in memory.
class MemoryByteSource final : public ByteSource {
 public:
  explicit MemoryByteSource(std::string_view bytes) noexcept : bytes_(bytes) {}
  Result<std::size_t> read(std::span<char> buf) override;

 private:
  std::string_view bytes_;
};

}  // namespace plumtessel::platform
