/*
 * Checks SHA-256 and XXH64 against fixed values, then checks that feeding data in pieces gives the
 * same digest as hashing it in one call.
 */
#include "platform/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace plumtessel::platform {
namespace {

struct KnownDigest {
  std::string input;
  std::string sha256;
  std::uint64_t xxh64_seed0;
};

// Published reference values (FIPS 180-2 examples; xxHash's own vectors).
const KnownDigest kKnown[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0xEF46DB3751D8E999ull},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", 0x44BC2CF5AD770999ull},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", 0},
};

TEST(Digest, KnownValues) {
  for (const auto& k : kKnown) {
    EXPECT_EQ(sha256Hex(k.input), k.sha256) << k.input;
    // Zero marks an input with no XXH64 reference value here, so that check is skipped.
    if (k.xxh64_seed0 != 0) {
      EXPECT_EQ(xxh64(k.input), k.xxh64_seed0) << k.input;
    }
  }
}

TEST(Digest, IncrementalMatchesOneShotAtEverySplit) {
  std::string data;
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i * 37 + 11));  // NUL and high bytes
  // The splits sit on and beside 32 and 64 bytes, the block sizes of XXH64 and SHA-256, where a
  // partial block has to be buffered; 0 and 300 leave one piece empty.
  for (std::size_t split : {0ul, 1ul, 31ul, 32ul, 33ul, 64ul, 150ul, 299ul, 300ul}) {
    Sha256 s;
    s.update(std::string_view(data).substr(0, split));
    s.update(std::string_view(data).substr(split));
    EXPECT_EQ(s.finish(), sha256(data)) << split;

    Xxh64 x(7);
    x.update(std::string_view(data).substr(0, split));
    x.update(std::string_view(data).substr(split));
    EXPECT_EQ(x.digest(), xxh64(data, 7)) << split;
  }
}

TEST(Digest, Sha256StartsAfreshAfterFinish) {
  Sha256 s;
  s.update("abc");
  (void)s.finish();
  s.update("abc");
  // Equal to the digest of a single "abc", so finish() leaves nothing of the first input behind.
  EXPECT_EQ(hexLower(s.finish()), kKnown[1].sha256);
}

TEST(Digest, SeedChangesXxh64) { EXPECT_NE(xxh64("abc", 0), xxh64("abc", 1)); }

TEST(Digest, HexLower) {
  // 0x0f shows that a leading zero is kept.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hexLower(bytes), "000fa0ff");
}

}  // namespace
}  // namespace plumtessel::platform
