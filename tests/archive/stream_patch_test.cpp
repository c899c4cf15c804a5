/*
 * Builds small patches in memory, writes them to a temporary file and checks what the patch reader
 * makes of them. The helpers encode control records, header and zstd frames, so a test can spoil
 * exactly one part. A patch takes the same path as in use: checkHeader reads the lengths,
 * PatchReader::open sets up the blocks, and read is called until it returns 0 or fails. Failures
 * show in two places, since the consumer sees only ReadFailed while keptError holds the cause.
 * Later tests drive Block and MemorySource directly, then inject source errors, file errors and
 * cancellation.
 */
#include "archive/stream_patch.h"

#include <gtest/gtest.h>

#include <zstd.h>
#include <ostream>

#include <atomic>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/task.h"
#include "support/fault_io.h"
#include "support/test_support.h"
#include "support/zstd_frames.h"

namespace plumtessel {
// Error names in failure messages instead of raw bytes.
inline void PrintTo(Error e, std::ostream* os) { *os << errorName(e); }
}  // namespace plumtessel

namespace plumtessel::stream_patch {
namespace {

using platform::Dir;
using platform::File;
using platform::Io;
using test::TempDir;
using test::writeFile;

// The error of a result, `Unexpected` when it succeeded.
template <class T>
Error errorOf(const Result<T>& r) {
  // Success maps to a value the tests do not expect from a failing call, so comparing with a
  // specific error also fails when the call wrongly succeeds.
  return r ? Error::Unexpected : r.error();
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Low byte first, whatever the byte order of the host: 0x0102 becomes 02 01 followed by six zero
// bytes.
std::string u64le(std::uint64_t v) {
  std::string s(8, '\0');
  for (std::size_t i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// Sign and magnitude, not two's complement: the top bit is the sign and the other 63 bits hold the
// absolute value. -5 becomes 05, six zero bytes, then 80. The smallest int64 must not be passed,
// because negating it overflows.
std::string sm(std::int64_t v) {
  if (v >= 0) return u64le(static_cast<std::uint64_t>(v));
  return u64le((std::uint64_t{1} << 63) | static_cast<std::uint64_t>(-v));
}

// One 24-byte control record: add x diff bytes to old bytes, copy y extra bytes, then move the old
// position by z.
std::string rec(std::int64_t x, std::int64_t y, std::int64_t z) { return sm(x) + sm(y) + sm(z); }

std::string frame(std::string_view data, bool checksum = true) {
  return test::zstdCompress(data, ZSTD_CLEVEL_DEFAULT, checksum);
}

// Needs a frame made with a checksum, whose last four bytes are that checksum. Flipping one bit
// there leaves the compressed blocks intact, so the data still decodes correctly and only the
// comparison at the end fails.
std::string withBadChecksum(std::string f) {
  f.back() = static_cast<char>(f.back() ^ 0x40);
  return f;
}

// A frame built by hand: the magic, `header` (descriptor byte onwards), then
// `blocks` as they stand.
std::string handFrame(std::string_view header, std::string_view blocks) {
  return std::string("\x28\xb5\x2f\xfd", 4) + std::string(header) + std::string(blocks);
}

// Three bytes, low byte first: bit 0 marks the last block, bits 1 and 2 hold the type, the rest
// the size. A last raw block of one byte gives 1 | 0 | 8 = 9, so 09 00 00. For an RLE block the
// size is the repeat count, and a single byte follows.
std::string blockHeader(bool last, unsigned type, std::uint32_t size) {
  std::uint32_t v = (last ? 1u : 0u) | (type << 1) | (size << 3);
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16)};
}

// The header takes 32 bytes: magic, control length, diff length and new size, 8 bytes each. The
// extra block has no length of its own and runs to the end of the file. The new size is passed
// separately so that tests can make it disagree with the records.
std::string patchBytes(std::string_view control, std::string_view diff, std::string_view extra, std::uint64_t n) {
  return "TRDIFF10" + u64le(control.size()) + u64le(diff.size()) + u64le(n) + std::string(control) + std::string(diff) +
         std::string(extra);
}

// The meaning of a patch, applied the plain way.
std::string applyPlain(std::string_view old, std::string_view control, std::string_view diff, std::string_view extra) {
  // Reference result for valid input only: diff is indexed without a bounds check, and nothing
  // guards the old position against overflow.
  std::string out;
  std::int64_t pos = 0;
  std::size_t di = 0, ei = 0;
  for (std::size_t i = 0; i + 24 <= control.size(); i += 24) {
    std::int64_t x = decodeSignMagnitude(control.data() + i);
    std::int64_t y = decodeSignMagnitude(control.data() + i + 8);
    std::int64_t z = decodeSignMagnitude(control.data() + i + 16);
    // The old position advances with the diff bytes but not with the extra bytes; z is then added
    // on top of that.
    for (std::int64_t j = 0; j < x; ++j, ++pos) {
      // Positions before the start or past the end of the old data count as 0, so the diff byte
      // passes through unchanged.
      unsigned char o = (pos >= 0 && pos < static_cast<std::int64_t>(old.size()))
                            ? static_cast<unsigned char>(old[static_cast<std::size_t>(pos)])
                            : 0;
      // The sum is cut to 8 bits, so it wraps: 0xff + 2 gives 0x01.
      out.push_back(static_cast<char>(static_cast<unsigned char>(diff[di++]) + o));
    }
    out.append(extra.substr(ei, static_cast<std::size_t>(y)));
    ei += static_cast<std::size_t>(y);
    pos += z;
  }
  return out;
}

// The generator's output is fixed by the C++ standard, so a seed gives the same bytes on every run
// and a failure can be repeated.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// What one run of a patch showed. If opening fails, only open_error is set; if it succeeds,
// open_error keeps its initial value and the other fields describe the reading.
struct Outcome {
  Error open_error = Error::Unexpected;
  bool opened = false;
  std::string bytes;
  std::optional<Error> read_error;  // what the consumer saw
  std::optional<Error> sticky;
  bool finished = false;
};

// Puts the patch bytes into a real file and keeps it open. Members are destroyed in reverse order,
// so file_ goes before the directory that holds the file.
class PatchFile {
 public:
  explicit PatchFile(const std::string& bytes) {
    writeFile(dir_ / "p.patch", bytes);
    file_ = std::move(io().openFile(Dir::cwd(), dir_ / "p.patch", {}).value());
  }
  static Io& io() { return platform::posixIo(); }
  const File& file() const { return file_; }

 private:
  TempDir dir_;
  File file_;
};

// Runs a patch from header check to end or failure, collecting the output in pieces of at most
// chunk bytes. It returns early when the patch cannot be opened, so callers assert opened before
// they look at the rest.
Outcome runPatch(const std::string& patch, std::string_view old, std::size_t chunk = 65536) {
  Outcome o;
  PatchFile pf(patch);
  auto header = checkHeader(PatchFile::io(), pf.file());
  if (!header) {
    o.open_error = header.error();
    return o;
  }
  // Declared before the reader, as is pf, so both are still alive when the reader is destroyed.
  MemorySource source(old);
  auto reader = PatchReader::open(PatchFile::io(), pf.file(), *header, source);
  if (!reader) {
    o.open_error = reader.error();
    return o;
  }
  o.opened = true;
  std::vector<char> buf(chunk);
  for (;;) {
    auto n = (*reader)->read(buf);
    if (!n) {
      // Bytes from earlier reads stay in the outcome, which lets tests check exactly what was
      // handed out before the failure.
      o.read_error = n.error();
      // Failed for good: the consumer keeps seeing ReadFailed, the cause stays.
      for (int i = 0; i < 2; ++i) {
        auto again = (*reader)->read(buf);
        EXPECT_FALSE(again.has_value());
        EXPECT_EQ(errorOf(again), Error::ReadFailed);
      }
      break;
    }
    if (*n == 0) {
      auto again = (*reader)->read(buf);  // the end repeats
      // An error is turned into 1 here, so a failing repeat is caught as well as one that returns
      // more bytes.
      EXPECT_EQ(again.value_or(1), 0u);
      break;
    }
    o.bytes.append(buf.data(), *n);
  }
  // Taken after the repeated reads above, so it also shows that they did not replace the first
  // cause.
  o.sticky = (*reader)->keptError();
  o.finished = (*reader)->finished();
  return o;
}

TEST(StreamPatch, SignMagnitude) {
  EXPECT_EQ(decodeSignMagnitude(u64le(5).data()), 5);
  EXPECT_EQ(decodeSignMagnitude(sm(-5).data()), -5);
  EXPECT_EQ(decodeSignMagnitude(u64le(std::uint64_t{1} << 63).data()), 0);  // "minus zero"
  // All bits set means a negative sign and magnitude 2^63 - 1, the lowest value this encoding can
  // express.
  EXPECT_EQ(decodeSignMagnitude(u64le(~std::uint64_t{0}).data()), -kMax);
}

TEST(StreamPatch, AppliesRecords) {
  const std::string old = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a";
  const std::string big_old = randomBytes(150000, 1);
  struct Case {
    const char* name;
    std::string old;
    std::string control, diff, extra;
    std::string expect;  // empty: the plain application
  };
  // In the seek case, 10+1 and 20+2 (hex) give 11 22, then E is copied; the position is then 2^40
  // + 2, past the end, so 30 40 50 stay as they are. In the case of empty records, the seek of 3
  // lands on old byte 04, and 01 + 04 gives 05. In the long case, the second record starts at
  // 100000 - 50000 = 50000 and runs to 170000, 20000 beyond the old data.
  const Case cases[] = {
      // Old position -3 over 10 bytes: the first three diff bytes get 0.
      {"diff starting before the old archive", old, rec(0, 0, -3) + rec(5, 0, 0), "\x10\x20\x30\x40\x50", "",
       "\x10\x20\x30\x41\x52"},
      {"seek far beyond the old archive", old, rec(2, 1, 1ll << 40) + rec(3, 0, -kMax), "\x10\x20\x30\x40\x50", "E",
       "\x11\x22"
       "E"
       "\x30\x40\x50"},
      {"extra only", old, rec(0, 4, 0), "", "abcd", "abcd"},
      {"nothing to produce", old, "", "", "", ""},
      {"records of nothing, then bytes", old, rec(0, 0, 3) + rec(0, 0, 0) + rec(1, 1, 0), "\x01", "z", "\x05z"},
      // Chunks cross the 64 KiB buffer and the old archive's end.
      {"long records", big_old, rec(100000, 70000, -50000) + rec(120000, 3, 9), randomBytes(220000, 2),
       randomBytes(70003, 3), ""},
  };
  for (const Case& c : cases) {
    std::string want = c.expect.empty() ? applyPlain(c.old, c.control, c.diff, c.extra) : c.expect;
    // 1 MiB is larger than any output here, the longest being 290003 bytes. 4093 divides none of
    // the long record lengths, so reads stop in the middle of records and the reader must resume
    // there.
    for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{4093}}) {
      Outcome o = runPatch(patchBytes(frame(c.control), frame(c.diff), frame(c.extra), want.size()), c.old, chunk);
      ASSERT_TRUE(o.opened) << c.name << ": " << errorName(o.open_error);
      EXPECT_FALSE(o.read_error) << c.name;
      EXPECT_TRUE(o.finished) << c.name;
      // Compared as a bool so that a failure does not print hundreds of thousands of bytes.
      EXPECT_TRUE(o.bytes == want) << c.name;
    }
  }
}

TEST(StreamPatch, FramesWithoutChecksumAreAccepted) {
  // The diff byte 01 plus the old byte 01 gives 02, followed by the extra byte x.
  Outcome o = runPatch(patchBytes(frame(rec(1, 1, 0), false), frame("\x01", false), frame("x", false), 2), "\x01");
  EXPECT_FALSE(o.read_error);
  EXPECT_EQ(o.bytes, "\x02x");
}

TEST(StreamPatch, StreamFailures) {
  // With a new size of 0, this is one record more than the 1024 that
  // RecordLimitScalesWithTheNewSize accepts.
  std::string records_1025;
  for (int i = 0; i < 1025; ++i) records_1025 += rec(0, 0, 0);
  const std::string old = "0123456789";
  struct Case {
    const char* name;
    std::string control, diff, extra;
    std::uint64_t n;
    Error want;
    std::string before;  // the bytes handed out before the failure
  };
  // Diff bytes of zero reproduce the old digits, so the expected prefix shows how far the reader
  // got. In the later record case, two of three bytes come out as 01, then y = 2 exceeds the one
  // byte left. Left-over input is found only after the last output byte, while a stream that is
  // too short hands out nothing of that piece. The overflow cases first seek to the largest
  // position, then step one further by a seek or by a diff byte.
  const Case cases[] = {
      {"negative x", sm(-1) + sm(0) + sm(0), "", "", 1, Error::CorruptPatch, ""},
      {"negative y", sm(0) + sm(-1) + sm(0), "", "", 1, Error::CorruptPatch, ""},
      {"x beyond the new size", rec(3, 0, 0), "abc", "", 2, Error::CorruptPatch, ""},
      // Refused before any byte of the record is produced.
      {"y beyond what is left", rec(5, 6, 0), "\0\0\0\0\0", "xxxxxx", 10, Error::CorruptPatch, ""},
      {"a later record beyond the new size", rec(2, 0, 0) + rec(0, 2, 0), std::string(2, '\0'), "xx", 3,
       Error::CorruptPatch, "01"},
      {"stray control bytes", rec(1, 0, 0) + std::string(12, '\0'), std::string(1, '\0'), "", 1, Error::CorruptPatch,
       "0"},
      {"a diff byte left over", rec(1, 0, 0), std::string(2, '\0'), "", 1, Error::CorruptPatch, "0"},
      {"an extra byte left over", rec(0, 1, 0), "", "ab", 1, Error::CorruptPatch, "a"},
      {"diff stream too short", rec(3, 0, 0), std::string(2, '\0'), "", 3, Error::CorruptPatch, ""},
      {"extra stream too short", rec(0, 3, 0), "", "ab", 3, Error::CorruptPatch, ""},
      {"fewer bytes than the new size", rec(1, 1, 0), std::string(1, '\0'), "x", 3, Error::CorruptPatch, "0x"},
      {"too many records", records_1025, "", "", 0, Error::CorruptPatch, ""},
      {"old position overflows by a seek", rec(0, 0, kMax) + rec(0, 0, 1) + rec(0, 1, 0), "", "x", 1,
       Error::CorruptPatch, ""},
      {"old position overflows by a diff", rec(0, 0, kMax) + rec(1, 0, 0), std::string(1, '\0'), "", 1,
       Error::CorruptPatch, ""},
  };
  for (const Case& c : cases) {
    Outcome o = runPatch(patchBytes(frame(c.control), frame(c.diff), frame(c.extra), c.n), old);
    ASSERT_TRUE(o.opened) << c.name << ": " << errorName(o.open_error);
    // The consumer gets the general error in each case; the specific one is checked through the
    // kept error below.
    EXPECT_EQ(o.read_error, Error::ReadFailed) << c.name;
    EXPECT_EQ(o.sticky, c.want) << c.name;
    EXPECT_FALSE(o.finished) << c.name;
    EXPECT_EQ(o.bytes, c.before) << c.name;
  }
}

TEST(StreamPatch, RecordLimitScalesWithTheNewSize) {
  std::string records;
  // Exactly at the limit for a new size of 0. The records yield no bytes, yet the reader has to
  // work through them before it can report the end.
  for (int i = 0; i < 1024; ++i) records += rec(0, 0, 0);
  Outcome o = runPatch(patchBytes(frame(records), frame(""), frame(""), 0), "");
  EXPECT_FALSE(o.read_error);
  EXPECT_TRUE(o.finished);
  // With n = 1 the limit is 1,026: 1,025 empty records and one of a byte.
  o = runPatch(patchBytes(frame(records + rec(0, 0, 0) + rec(0, 1, 0)), frame(""), frame("x"), 1), "");
  EXPECT_FALSE(o.read_error);
  EXPECT_EQ(o.bytes, "x");
}

TEST(StreamPatch, WrongChecksumFailsAfterAllBytes) {
  const std::string old = randomBytes(100000, 4);
  // The first record leaves the old position at 90000 + 1000 = 91000, so the second reads up to
  // 101000, 1000 bytes past the old data. The output is 170000 bytes long.
  const std::string control = rec(90000, 50000, 1000) + rec(10000, 20000, 0);
  const std::string diff = randomBytes(100000, 5), extra = randomBytes(70000, 6);
  const std::string want = applyPlain(old, control, diff, extra);
  for (int bad = 0; bad < 3; ++bad) {
    std::string blocks[3] = {frame(control), frame(diff), frame(extra)};
    // One block at a time. A frame's checksum can be judged only once its content is decoded, so
    // the full output is delivered first and the failure comes with a later read.
    blocks[bad] = withBadChecksum(blocks[bad]);
    Outcome o = runPatch(patchBytes(blocks[0], blocks[1], blocks[2], want.size()), old);
    ASSERT_TRUE(o.opened) << bad;
    EXPECT_TRUE(o.bytes == want) << bad;
    EXPECT_EQ(o.read_error, Error::ReadFailed) << bad;
    EXPECT_EQ(o.sticky, Error::PatchChecksumMismatch) << bad;
  }
}

TEST(StreamPatch, HeaderCheck) {
  const std::string blocks = frame(rec(0, 1, 0)) + frame("") + frame("x");
  const std::uint64_t c = frame(rec(0, 1, 0)).size(), d = frame("").size();
  const std::string good = patchBytes(frame(rec(0, 1, 0)), frame(""), frame("x"), 1);
  // What follows the 32-byte header, which is the space the three blocks share.
  const std::uint64_t body = good.size() - 32;
  // Takes the lengths already encoded, so that negative values and minus zero can be put in as
  // they stand.
  auto withLengths = [&](const std::string& cc, const std::string& dd, const std::string& nn) {
    return "TRDIFF10" + cc + dd + nn + blocks;
  };
  const std::string minus_zero = u64le(std::uint64_t{1} << 63);
  struct Case {
    const char* name;
    std::string bytes;
    bool header_ok;
    Error want;  // of the header check, else of setting up the blocks
  };
  // The two cases beyond the file miss by a single byte: a control length of body + 1, and a diff
  // length of body - c + 1, which together with c makes body + 1. Minus zero passes the header
  // check, but leaves a control block of length 0, which open then refuses.
  const Case cases[] = {
      {"31 bytes", good.substr(0, 31), false, Error::CorruptPatch},
      {"wrong magic", "TRDIFF11" + good.substr(8), false, Error::CorruptPatch},
      {"the old bsdiff magic", "BSDIFF40" + good.substr(8), false, Error::CorruptPatch},
      {"negative control length", withLengths(sm(-1), u64le(d), u64le(1)), false, Error::CorruptPatch},
      {"negative diff length", withLengths(u64le(c), sm(-1), u64le(1)), false, Error::CorruptPatch},
      {"negative new size", withLengths(u64le(c), u64le(d), sm(-1)), false, Error::CorruptPatch},
      {"control beyond the file", withLengths(u64le(body + 1), u64le(0), u64le(1)), false, Error::CorruptPatch},
      {"diff beyond the file", withLengths(u64le(c), u64le(body - c + 1), u64le(1)), false, Error::CorruptPatch},
      // Sign bit with magnitude 0 reads as 0; an empty block holds no frame.
      {"lengths of minus zero", withLengths(minus_zero, minus_zero, minus_zero), true, Error::CorruptPatch},
      {"empty extra block", patchBytes(frame(rec(0, 1, 0)), frame(""), "", 1), true, Error::CorruptPatch},
  };
  for (const Case& k : cases) {
    PatchFile pf(k.bytes);
    auto header = checkHeader(PatchFile::io(), pf.file());
    // An assertion, because the code below uses either the error or the header, depending on this
    // result.
    ASSERT_EQ(header.has_value(), k.header_ok) << k.name;
    if (!header) {
      EXPECT_EQ(header.error(), k.want) << k.name;
      continue;
    }
    MemorySource source("");
    auto reader = PatchReader::open(PatchFile::io(), pf.file(), *header, source);
    ASSERT_FALSE(reader) << k.name;
    EXPECT_EQ(reader.error(), k.want) << k.name;
  }

  PatchFile pf(good);
  auto header = checkHeader(PatchFile::io(), pf.file());
  ASSERT_TRUE(header);
  EXPECT_EQ(header->control_length, c);
  EXPECT_EQ(header->diff_length, d);
  EXPECT_EQ(header->new_size, 1u);
  // The extra length is not stored; it is what remains of the file after the header and the other
  // two blocks.
  EXPECT_EQ(header->extraLength(), frame("x").size());
}

TEST(StreamPatch, BlockFrameWalk) {
  const std::string good = frame("hello block");
  const std::string raw_x = blockHeader(true, 0, 1) + "x";
  // The length is given because the literal starts with a zero byte, which would otherwise end it
  // at once. In the window byte the upper five bits are an exponent above 2^10: 0x68 holds 13, so
  // 2^23.
  const std::string w8("\x00\x68", 2);  // descriptor byte 0, window 2^23
  struct Case {
    const char* name;
    std::string block;
    Error want;  // Unexpected: accepted
  };
  // The window byte 0x69 adds one eighth to 8 MiB, giving 9 MiB; 0xa8 holds exponent 21, so 2^31.
  // Descriptor 0x04 promises a four-byte checksum, which the two checksum cases leave out or cut
  // to three bytes. Descriptor 0x20 means a single segment, where the content size serves as the
  // window: with size 1, a block of two bytes is too large.
  const Case cases[] = {
      {"one frame", good, Error::Unexpected},
      {"wrong frame magic", "\x29" + good.substr(1), Error::CorruptPatch},
      {"skippable frame", std::string("\x50\x2a\x4d\x18\x01\x00\x00\x00z", 9), Error::CorruptPatch},
      {"skippable frame first", std::string("\x50\x2a\x4d\x18\x00\x00\x00\x00", 8) + good, Error::CorruptPatch},
      {"second frame", good + good, Error::CorruptPatch},
      {"trailing byte", good + std::string(1, '\0'), Error::CorruptPatch},
      {"frame cut short", good.substr(0, good.size() - 1), Error::CorruptPatch},
      {"frame header cut short", good.substr(0, 5), Error::CorruptPatch},
      {"reserved header bit", handFrame(std::string("\x08\x00", 2), raw_x), Error::CorruptPatch},
      {"dictionary id", handFrame(std::string("\x01\x00\x07", 3), raw_x), Error::UnsupportedPatchDictionary},
      {"window of 8 MiB", handFrame(w8, raw_x), Error::Unexpected},
      {"window of 8 MiB and 1/8", handFrame(std::string("\x00\x69", 2), raw_x), Error::PatchWindowTooLarge},
      {"window of 2 GiB", handFrame(std::string("\x00\xa8", 2), raw_x), Error::PatchWindowTooLarge},
      // The dictionary is refused before the window is looked at, also when
      // the window lies beyond anything a decoder would take (2^32).
      {"dictionary id and a window of 4 GiB", handFrame(std::string("\x01\xb0\x05", 3), raw_x),
       Error::UnsupportedPatchDictionary},
      // Single segment: the content size is the window, all 64 bits of it.
      {"single segment of 2^64 - 1 bytes", handFrame("\xe0" + std::string(8, '\xff'), raw_x),
       Error::PatchWindowTooLarge},
      {"reserved block type", handFrame(std::string("\x00\x00", 2), blockHeader(true, 3, 1) + "x"),
       Error::CorruptPatch},
      // Single segment with a content size of 1: the window is 1 byte.
      {"block larger than the window", handFrame("\x20\x01", blockHeader(true, 0, 2) + "xy"), Error::CorruptPatch},
      {"block above 128 KiB", handFrame(w8, blockHeader(true, 0, 131073) + std::string(131073, 'x')),
       Error::CorruptPatch},
      {"block of 128 KiB", handFrame(w8, blockHeader(true, 0, 131072) + std::string(131072, 'x')), Error::Unexpected},
      {"RLE block", handFrame(w8, blockHeader(false, 1, 5000) + "r" + raw_x), Error::Unexpected},
      {"no last block", handFrame(w8, blockHeader(false, 0, 1) + "x"), Error::CorruptPatch},
      {"checksum missing", handFrame("\x04\x68", raw_x), Error::CorruptPatch},
      {"checksum cut short", handFrame("\x04\x68", raw_x + "abc"), Error::CorruptPatch},
      {"empty block", "", Error::CorruptPatch},
  };
  for (const Case& c : cases) {
    // The block sits between other bytes of the file, as in a patch.
    PatchFile pf("prefix" + c.block + "suffix bytes");
    Block b;
    // Offset 6 is the length of "prefix". The suffix means there is always more file to read, so a
    // frame that is cut short must be caught by the block's length and not by the end of the file.
    auto r = b.init(PatchFile::io(), pf.file(), 6, c.block.size());
    if (c.want == Error::Unexpected) {
      EXPECT_TRUE(r) << c.name << ": " << errorName(errorOf(r));
      EXPECT_TRUE(b.ready()) << c.name;
    } else {
      EXPECT_EQ(errorOf(r), c.want) << c.name;
      // A failed init must not leave a block that looks usable.
      EXPECT_FALSE(b.ready()) << c.name;
    }
  }
}

TEST(StreamPatch, BlockReadsDecodedBytesAndTracksTheChecksum) {
  // More than two blocks of the 128 KiB maximum, so the frame has several blocks to walk and
  // decode.
  const std::string data = randomBytes(300000, 7);
  const std::string f = frame(data);
  PatchFile pf("xx" + f);
  Block b;
  ASSERT_TRUE(b.init(PatchFile::io(), pf.file(), 2, f.size()));
  ASSERT_TRUE(b.expectedChecksum());
  // Ten bytes more than the data, so that one call must reach the frame's end and come back short.
  std::string got(data.size() + 10, '\0');
  auto n = b.read(std::span<char>(got));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, data.size());  // fewer than asked only at the frame's end
  got.resize(*n);
  EXPECT_TRUE(got == data);
  // The running checksum covers the bytes decoded so far, so it can match the stored one only
  // after the whole frame has been read.
  EXPECT_EQ(b.checksumSoFar(), *b.expectedChecksum());
}

TEST(StreamPatch, CorruptCompressedDataFailsWithTheDecodersError) {
  // A well-formed frame whose one compressed block is garbage: the walk
  // accepts it, the decoder refuses its content.
  const std::string garbage = handFrame(std::string("\x00\x68", 2), blockHeader(true, 2, 4) + "\xff\xff\xff\xff");
  Outcome o = runPatch(patchBytes(frame(rec(0, 4, 0)), frame(""), garbage, 4), "");
  ASSERT_TRUE(o.opened) << errorName(o.open_error);
  EXPECT_EQ(o.read_error, Error::ReadFailed);
  EXPECT_EQ(o.sticky, Error::ZstdCorruptData);
}

TEST(StreamPatch, MemorySourceReadAt) {
  MemorySource m("0123456789");
  struct Case {
    std::uint64_t offset;
    std::size_t len;
    bool ok;
  };
  // A read is all or nothing: 9 + 2 = 11 is past the ten bytes, so it fails instead of returning
  // one byte. An empty read is accepted at the very end but not beyond it. In the last case offset
  // + len wraps to 0, so a bounds check on the plain sum would let it through.
  const Case cases[] = {
      {0, 10, true}, {3, 4, true},   {10, 0, true},
      {9, 2, false}, {11, 0, false}, {std::numeric_limits<std::uint64_t>::max(), 1, false},
  };
  for (const Case& c : cases) {
    std::string buf(c.len, '\0');
    auto r = m.readAt(c.offset, std::span<char>(buf));
    EXPECT_EQ(r.has_value(), c.ok) << c.offset << "+" << c.len;
    if (r) {
      EXPECT_EQ(buf, std::string("0123456789").substr(c.offset, c.len));
    } else {
      EXPECT_EQ(r.error(), Error::TruncatedPatchSource);
    }
  }
}

// Claims 100 bytes so that the positions asked for lie inside the old data; past the end the
// reader could use zeros without calling readAt.
class FailingSource final : public PatchSource {
 public:
  std::uint64_t size() const noexcept override { return 100; }
  Result<void> readAt(std::uint64_t, std::span<char>) override { return fail(Error::InputOutput); }
};

TEST(StreamPatch, SourceFailureBecomesTheStickyError) {
  // A diff record is needed here, since extra bytes alone do not depend on the old data.
  PatchFile pf(patchBytes(frame(rec(4, 0, 0)), frame("abcd"), frame(""), 4));
  auto header = checkHeader(PatchFile::io(), pf.file());
  ASSERT_TRUE(header);
  FailingSource source;
  auto reader = PatchReader::open(PatchFile::io(), pf.file(), *header, source);
  ASSERT_TRUE(reader);
  char buf[16];
  EXPECT_EQ(errorOf((*reader)->read(buf)), Error::ReadFailed);
  EXPECT_EQ((*reader)->keptError(), Error::InputOutput);
}

TEST(StreamPatch, ReadErrorsOfThePatchFile) {
  const std::string bytes = patchBytes(frame(rec(0, 3, 0)), frame(""), frame("abc"), 3);
  PatchFile pf(bytes);
  test::FaultIo io;

  // The header check passes read errors on.
  for (test::Op op : {test::Op::Stat, test::Op::Pread}) {
    // Clears the previous fault, so each round fails one kind of call only.
    io.reset();
    io.failNth(op, 1, Error::InputOutput);
    EXPECT_EQ(errorOf(checkHeader(io, pf.file())), Error::InputOutput);
  }
  io.reset();
  auto header = checkHeader(io, pf.file());
  ASSERT_TRUE(header);

  // A block that cannot be read while it is checked is no valid block.
  io.reset();
  io.failNth(test::Op::Pread, 1, Error::InputOutput);
  Block b;
  // A read error during the check is reported as a corrupt patch, unlike cancellation, which init
  // passes on unchanged.
  EXPECT_EQ(errorOf(b.init(io, pf.file(), header->controlOffset(), header->control_length)), Error::CorruptPatch);

  // Once decoding, the read error itself is the cause.
  io.reset();
  MemorySource source("");
  auto reader = PatchReader::open(io, pf.file(), *header, source);
  ASSERT_TRUE(reader);
  // Armed only after open, which itself reads the file to check the blocks and would otherwise be
  // the call that fails.
  io.failNth(test::Op::Pread, 1, Error::InputOutput, true);
  char buf[8];
  EXPECT_EQ(errorOf((*reader)->read(buf)), Error::ReadFailed);
  EXPECT_EQ((*reader)->keptError(), Error::InputOutput);
}

// Runs `body` inside a task whose stop has already been requested.
template <class F>
void inCanceledTask(F body) {
  // Holds the body back until cancel has been called. Without it, the task could finish its work
  // before the stop is requested, and the test would pass or fail by timing.
  std::atomic<bool> go{false};
  auto task = platform::Task::start([&] {
    while (!go.load()) std::this_thread::yield();
    body();
  });
  ASSERT_TRUE(task);
  task->cancel();
  // Must come after cancel and before join: set earlier, the body could run uncanceled; never set,
  // the join would wait forever.
  go = true;
  task->join();
}

TEST(StreamPatch, Cancellation) {
  const std::string bytes = patchBytes(frame(rec(0, 3, 0)), frame(""), frame("abc"), 3);
  PatchFile pf(bytes);
  auto header = checkHeader(PatchFile::io(), pf.file());
  ASSERT_TRUE(header);

  // Stays at this value if the task fails to start, so the comparison below fails too instead of
  // passing unnoticed.
  Error block_error = Error::Unexpected;
  inCanceledTask([&] {
    Block b;
    block_error = errorOf(b.init(PatchFile::io(), pf.file(), header->controlOffset(), header->control_length));
  });
  EXPECT_EQ(block_error, Error::Canceled);

  MemorySource source("");
  // Opened outside the canceled task, so that the stop hits the read and not the checking of the
  // blocks.
  auto reader = PatchReader::open(PatchFile::io(), pf.file(), *header, source);
  ASSERT_TRUE(reader);
  Error read_error = Error::Unexpected;
  inCanceledTask([&] {
    char buf[8];
    read_error = errorOf((*reader)->read(buf));
  });
  // While reading, cancellation is treated like other failures: the consumer sees ReadFailed and
  // the cause is kept.
  EXPECT_EQ(read_error, Error::ReadFailed);
  EXPECT_EQ((*reader)->keptError(), Error::Canceled);
}

}  // namespace
}  // namespace plumtessel::stream_patch
