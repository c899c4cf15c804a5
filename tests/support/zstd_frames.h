/*
 * Compresses a whole buffer in one call into a frame whose level and checksum flag the caller
 * picks.
 */
#pragma once
// Zstandard frames made in-process for the decoder and patch tests.

#include <zstd.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace plumtessel::test {

inline std::string zstdCompress(std::string_view data, int level, bool checksum) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  std::string out(ZSTD_compressBound(data.size()), '\0');
  std::size_t n = ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(c);
  EXPECT_FALSE(ZSTD_isError(n));
  // After an error `n` is an error code, not a length, so the result is made empty.
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

}  // namespace plumtessel::test
