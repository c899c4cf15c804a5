/*
 * Collects short reads into full ones, and serves bytes from a file or from a view of memory that
 * shrinks as it is read.
 */
#include "platform/byte_source.h"

#include <algorithm>
#include <cstring>

namespace plumtessel::platform {

Result<void> readExact(ByteSource& src, std::span<char> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    std::size_t n = PT_TRY(src.read(buf.subspan(done)));
    // The span passed to read is never empty here, so zero can only mean the end.
    if (n == 0) return fail(Error::EndOfStream);
    done += n;
  }
  return {};
}

Result<std::size_t> FileSource::read(std::span<char> buf) { return io_.read(file_, buf); }

Result<std::size_t> MemoryByteSource::read(std::span<char> buf) {
  std::size_t n = std::min(buf.size(), bytes_.size());
  if (n) std::memcpy(buf.data(), bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

}  // namespace plumtessel::platform
