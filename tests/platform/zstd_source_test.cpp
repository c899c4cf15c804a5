/*
 * Decodes zstd frames through ZstdSource and compares the bytes or the error with what is
 * expected. Frames come from the library, from the zstd command, or from helpers that lay them out
 * byte by byte for cases an encoder would not readily produce. Most tests go through decodeBytes,
 * which wraps the input in a memory source, and decodeAll, which reads until a zero-byte read or
 * an error. The last test reads frame headers alone, without decoding.
 */
#include "platform/zstd_source.h"

#include <gtest/gtest.h>

#include <zstd.h>
#include <ostream>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/zstd_frames.h"

namespace plumtessel {
// Error names in failure messages instead of raw bytes.
inline void PrintTo(Error e, std::ostream* os) { *os << errorName(e); }
}  // namespace plumtessel

namespace plumtessel::platform {
namespace {

using test::readFile;
using test::sh;
using test::TempDir;
using test::writeFile;

// Text-like data that compresses but not to nothing.
std::string sampleData(std::size_t size, unsigned seed = 1) {
  // A fixed seed gives the same bytes on each run. The generator's raw output is used without a
  // library distribution, whose results may differ between standard libraries.
  std::mt19937 rng(seed);
  static const char* words[] = {"alpha ", "bravo ", "charlie ", "delta\n", "echo ", "\0\xff "};
  std::string out;
  while (out.size() < size) out += words[rng() % 6];
  // The last word may overshoot, so the text is cut to the exact size that the tests count on.
  out.resize(size);
  return out;
}

std::string compress(std::string_view data, int level, bool checksum) {
  return test::zstdCompress(data, level, checksum);
}

std::string skippableFrame(std::string_view payload) {
  std::string f = "\x50\x2a\x4d\x18";  // magic 0x184D2A50
  std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  // The payload length follows the magic as four little-endian bytes: "ignored" has 7 bytes,
  // giving 07 00 00 00.
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>(n >> (8 * i)));
  return f + std::string(payload);
}

// A frame built by hand: `fhd` and `header_rest` follow the magic, then one
// last raw block holding `content`.
std::string handFrame(unsigned char fhd, std::string_view header_rest, std::string_view content) {
  std::string f = "\x28\xb5\x2f\xfd";
  f.push_back(static_cast<char>(fhd));
  f += header_rest;
  // Bit 0 marks the last block, bits 1 and 2 are the type, where zero means raw, and the size
  // starts at bit 3. For one byte of content this is 1 | (1 << 3) = 9, stored as 09 00 00.
  std::uint32_t bh = 1u | (static_cast<std::uint32_t>(content.size()) << 3);
  for (int i = 0; i < 3; ++i) f.push_back(static_cast<char>(bh >> (8 * i)));
  return f + std::string(content);
}

// On failure, bytes still holds what was decoded before the error.
struct Decoded {
  std::string bytes;
  std::optional<Error> error;
};

// The source must outlive the call, because decoding pulls from it as it goes. A failed open lands
// in the same error field as a failed read, so callers need not tell the two apart.
Decoded decodeAll(ByteSource& inner, const ZstdOptions& options = {}, std::size_t chunk = 65536) {
  Decoded d;
  auto src = ZstdSource::open(inner, options);
  if (!src) {
    d.error = src.error();
    return d;
  }
  std::vector<char> buf(chunk);
  for (;;) {
    auto n = (*src)->read(buf);
    if (!n) {
      d.error = n.error();
      // The failure stays.
      auto again = (*src)->read(buf);
      EXPECT_FALSE(again.has_value());
      if (!again) {
        EXPECT_EQ(again.error(), n.error());
      }
      EXPECT_EQ((*src)->keptError(), n.error());
      return d;
    }
    // The buffer is not empty, so zero bytes can only mean the end. A chunk of 0 would break that
    // reading.
    if (*n == 0) return d;
    d.bytes.append(buf.data(), *n);
  }
}

Decoded decodeBytes(std::string_view compressed, const ZstdOptions& options = {}, std::size_t chunk = 65536) {
  MemoryByteSource inner(compressed);
  return decodeAll(inner, options, chunk);
}

TEST(ZstdSource, DecodesLibraryFramesAtEveryReadSize) {
  const std::string data = sampleData(300000);
  struct Case {
    int level;
    bool checksum;
    std::size_t chunk;
    std::size_t input_buffer;
  };
  // Tiny chunks make decoded output wait across many reads, and input buffers of 1 and 13 bytes
  // split headers and blocks at awkward places. The negative level is one of zstd's fast modes.
  const Case cases[] = {
      {1, true, 65536, 0}, {3, false, 65536, 0}, {19, true, 4096, 0},
      {3, true, 7, 0},     {3, true, 1, 13},     {-5, false, 100000, 1},
  };
  for (const Case& c : cases) {
    std::string z = compress(data, c.level, c.checksum);
    Decoded d = decodeBytes(z, {.input_buffer = c.input_buffer}, c.chunk);
    EXPECT_FALSE(d.error) << c.level << " " << c.chunk;
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 300000 bytes.
    EXPECT_TRUE(d.bytes == data) << c.level << " " << c.chunk;
  }
}

TEST(ZstdSource, ReadEndingExactlyAtTheFrameEndIsNoTruncation) {
  // The last read fills the caller's buffer exactly; the decoder then stands
  // between frames and must not be taken for one cut short.
  const std::string data = sampleData(24 * 1000, 10);
  for (bool checksum : {true, false}) {
    // 24000 bytes are exactly 1000 reads of 24, or one read of the whole size. In both cases a
    // full buffer can coincide with the end of the frame, and only the following read returns
    // zero.
    for (std::size_t chunk : {std::size_t{24}, data.size()}) {
      std::string z = compress(data, 3, checksum);
      Decoded d = decodeBytes(z, {}, chunk);
      EXPECT_FALSE(d.error) << chunk << " " << checksum;
      EXPECT_TRUE(d.bytes == data) << chunk;
      // Here the frame boundary falls between two reads, so the next read has to start the second
      // frame and not report the end.
      Decoded two = decodeBytes(z + z, {}, chunk);
      EXPECT_FALSE(two.error) << chunk << " " << checksum;
      EXPECT_TRUE(two.bytes == data + data) << chunk;
    }
  }
}

TEST(ZstdSource, DecodesCliFrames) {
  TempDir tmp;
  const std::string data = sampleData(200000, 2);
  writeFile(tmp / "data", data);
  struct Case {
    const char* name;
    const char* command;
  };
  const Case cases[] = {
      {"from a file", "zstd -q -19 -o out.zst data"},
      {"without checksum", "zstd -q --no-check -o out.zst data"},
      {"from standard input (no content size)", "zstd -q -c < data > out.zst"},
      {"two concatenated frames", "zstd -q -c data > out.zst && zstd -q -c -1 data >> out.zst"},
  };
  for (const Case& c : cases) {
    // The old output is removed first, so zstd does not meet an existing file and each case
    // decodes only its own result.
    sh("cd " + tmp.path() + " && rm -f out.zst && " + c.command);
    Decoded d = decodeBytes(readFile(tmp / "out.zst"));
    // Concatenated frames decode to their contents joined together, even when their levels differ.
    std::string want = std::string(c.name) == "two concatenated frames" ? data + data : data;
    EXPECT_FALSE(d.error) << c.name;
    EXPECT_TRUE(d.bytes == want) << c.name;
  }
}

TEST(ZstdSource, SkipsSkippableFrames) {
  const std::string a = sampleData(5000, 3), b = sampleData(7000, 4);
  // Skippable frames stand before, between and after the data, one of them with an empty payload.
  std::string z = skippableFrame("ignored") + compress(a, 3, true) + skippableFrame("") + compress(b, 3, false) +
                  skippableFrame("tail");
  Decoded d = decodeBytes(z);
  EXPECT_FALSE(d.error);
  EXPECT_TRUE(d.bytes == a + b);

  // Input made only of skippable frames is a valid, empty stream, whereas input with no bytes at
  // all counts as truncated.
  Decoded only = decodeBytes(skippableFrame("nothing else"));
  EXPECT_FALSE(only.error);
  EXPECT_EQ(only.bytes, "");
}

TEST(ZstdSource, WindowLimit) {
  // Window descriptor: exponent in the upper 5 bits (2^(10+e)), mantissa below.
  const std::string at_limit = handFrame(0x00, "\x68", "x");  // 2^23
  // 0x68 is exponent 13 with mantissa 0, so 2^23. 0x69 has mantissa 1, which adds one eighth of
  // that, 2^20.
  const std::string over = handFrame(0x00, "\x69", "x");      // 2^23 + 2^20
  EXPECT_EQ(decodeBytes(at_limit).bytes, "x");
  EXPECT_EQ(decodeBytes(over).error, Error::ZstdWindowTooLarge);
  // The limit is a power of two, so the smallest setting that admits this window is 24.
  EXPECT_EQ(decodeBytes(over, {.window_log_max = 24}).bytes, "x");
  EXPECT_EQ(decodeBytes(at_limit, {.window_log_max = 22}).error, Error::ZstdWindowTooLarge);
}

TEST(ZstdSource, ChecksumCheckCanBeSwitchedOff) {
  const std::string data = sampleData(20000, 5);
  std::string z = compress(data, 3, true);
  // The frame ends with its 4-byte checksum, so this flip damages the stored sum and leaves the
  // content intact. That is why the unchecked decode below must still return the original data.
  z.back() = static_cast<char>(z.back() ^ 0x01);
  EXPECT_EQ(decodeBytes(z, {.verify_checksum = true}).error, Error::ZstdChecksumMismatch);
  Decoded off = decodeBytes(z, {.verify_checksum = false});
  EXPECT_FALSE(off.error);
  EXPECT_TRUE(off.bytes == data);
}

TEST(ZstdSource, TruncationIsNeverACleanEnd) {
  const std::string data = sampleData(50000, 6);
  const std::string z = compress(data, 3, true);
  const std::string skip = skippableFrame("abcdef");
  struct Case {
    std::string name;
    std::string bytes;
  };
  // Cutting the last 4 bytes removes just the checksum: the content is complete, yet the frame is
  // not. In the two-frame case, a whole first frame must not hide the cut in the second.
  const Case cases[] = {
      {"empty input", ""},
      {"inside the magic", z.substr(0, 2)},
      {"inside the frame header", z.substr(0, 6)},
      {"inside a block", z.substr(0, z.size() / 2)},
      {"before the checksum", z.substr(0, z.size() - 4)},
      {"one byte short", z.substr(0, z.size() - 1)},
      {"second frame cut", z + z.substr(0, 10)},
      {"inside a skippable frame", skip.substr(0, skip.size() - 1)},
  };
  for (const Case& c : cases) {
    Decoded d = decodeBytes(c.bytes);
    EXPECT_EQ(d.error, Error::ZstdTruncatedFrame) << c.name;
  }
}

TEST(ZstdSource, DecoderFailuresKeepTheirCause) {
  std::string corrupt = compress(sampleData(50000, 7), 3, false);
  // A frame header takes at most 18 bytes with its magic, so changes from byte 20 on leave it
  // readable. The frame has no checksum, so the failure has to come from decoding the block.
  for (std::size_t i = 20; i < 60; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
  struct Case {
    const char* name;
    std::string bytes;
    Error want;
  };
  // After a complete frame, any further bytes must begin another one, so "junk" fails as an
  // unknown magic. In the last case the block header 07 sets the last-block bit and type 3, which
  // the format reserves. Strings holding NUL bytes carry an explicit length.
  const Case cases[] = {
      {"not a frame", "hello world, not zstd", Error::ZstdUnknownFrame},
      {"garbage after a frame", compress("abc", 3, true) + "junk", Error::ZstdUnknownFrame},
      {"corrupt block", corrupt, Error::ZstdCorruptData},
      // Dictionary id flag (1 byte), window descriptor, dictionary id 5.
      {"dictionary frame", handFrame(0x01, std::string("\x00\x05", 2), "x"), Error::ZstdDictionaryUnsupported},
      {"reserved block type", std::string("\x28\xb5\x2f\xfd\x00\x00\x07\x00\x00", 9), Error::ZstdCorruptData},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeBytes(c.bytes).error, c.want) << c.name;
}

// Hands out the given bytes, then fails on each further read with the given error. It keeps only a
// view, so the bytes must outlive it.
class FailingSource final : public ByteSource {
 public:
  FailingSource(std::string_view good, Error e) : good_(good), error_(e) {}
  Result<std::size_t> read(std::span<char> buf) override {
    // Fails where an ordinary source would return zero, so the reader cannot mistake this for the
    // end of input.
    if (good_.empty()) return fail(error_);
    std::size_t n = std::min(buf.size(), good_.size());
    std::copy_n(good_.data(), n, buf.data());
    good_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view good_;
  Error error_;
};

TEST(ZstdSource, InnerFailurePassesThrough) {
  const std::string z = compress(sampleData(100000, 8), 3, true);
  FailingSource at_start("", Error::InputOutput);
  EXPECT_EQ(decodeAll(at_start).error, Error::InputOutput);
  // Half a frame would otherwise count as truncated; the inner error has to win over that.
  FailingSource midway(std::string_view(z).substr(0, z.size() / 2), Error::ReadFailed);
  EXPECT_EQ(decodeAll(midway, {.input_buffer = 1024}).error, Error::ReadFailed);
}

TEST(ZstdFrameHeader, Probe) {
  const std::string data = sampleData(1000, 9);
  TempDir tmp;
  writeFile(tmp / "data", data);
  // Redirected input gives zstd no size to record, so this header lacks the content size that the
  // library frame has.
  sh("cd " + tmp.path() + " && zstd -q -c --no-check < data > stdin.zst");
  const std::string from_stdin = readFile(tmp / "stdin.zst");

  auto lib = probeZstdFrameHeader(compress(data, 3, true));
  ASSERT_TRUE(lib);
  // Zero means the bytes given were enough to fill in the header.
  EXPECT_EQ(lib->needed, 0u);
  EXPECT_EQ(lib->header.type, ZstdFrameType::Frame);
  EXPECT_EQ(lib->header.content_size, 1000u);
  EXPECT_TRUE(lib->header.has_checksum);
  EXPECT_TRUE(lib->header.single_segment);
  EXPECT_EQ(lib->header.window_size, 1000u);  // single segment: the content size
  EXPECT_EQ(lib->header.dict_id, 0u);

  auto cli = probeZstdFrameHeader(from_stdin);
  ASSERT_TRUE(cli);
  EXPECT_EQ(cli->header.content_size, std::nullopt);
  EXPECT_FALSE(cli->header.has_checksum);
  EXPECT_FALSE(cli->header.single_segment);
  // 1024 is the smallest window the descriptor can express: exponent 0 gives 2^10.
  EXPECT_GE(cli->header.window_size, 1024u);

  auto windowed = probeZstdFrameHeader(handFrame(0x00, "\x69", "x"));
  ASSERT_TRUE(windowed);
  EXPECT_EQ(windowed->header.window_size, (1u << 23) + (1u << 20));
  // Four bytes of magic, the frame header descriptor and the window descriptor.
  EXPECT_EQ(windowed->header.header_size, 6u);

  auto dict = probeZstdFrameHeader(handFrame(0x01, std::string("\x00\x05", 2), "x"));
  ASSERT_TRUE(dict);
  EXPECT_EQ(dict->header.dict_id, 5u);

  auto skip = probeZstdFrameHeader(skippableFrame("12345"));
  ASSERT_TRUE(skip);
  EXPECT_EQ(skip->header.type, ZstdFrameType::Skippable);
  // For a skippable frame, this is the payload length taken from its length field.
  EXPECT_EQ(skip->header.content_size, 5u);

  // Five bytes cover the magic and the descriptor but not the window byte. Too little input is not
  // an error: the call succeeds, and needed asks for more than was given.
  auto partial = probeZstdFrameHeader(from_stdin.substr(0, 5));
  ASSERT_TRUE(partial);
  EXPECT_GT(partial->needed, 5u);

  // A wrong magic is an error at once, since more bytes could not mend it.
  auto bad = probeZstdFrameHeader("not a zstd frame");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), Error::ZstdUnknownFrame);
}

}  // namespace
}  // namespace plumtessel::platform
