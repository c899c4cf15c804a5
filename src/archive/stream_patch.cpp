#include "archive/stream_patch.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "platform/digest.h"
#include "platform/task.h"
#include "platform/zstd_source.h"

namespace plumtessel::stream_patch {
namespace {

using platform::File;
using platform::Io;

constexpr char kMagic[8] = {'T', 'R', 'D', 'I', 'F', 'F', '1', '0'};
constexpr std::uint32_t kZstdMagic = 0xFD2FB528u;
constexpr std::uint32_t kMaxBlockSize = 131072;
constexpr std::size_t kScanBufferSize = 4u << 10;
constexpr std::size_t kDecodeInputSize = 16u << 10;
constexpr std::size_t kRecordSize = 24;

std::uint32_t le32(const unsigned char* p) noexcept {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Positional reads of [offset, offset + length) of the patch file.
class RangeSource final : public platform::ByteSource {
 public:
  RangeSource(Io& io, const File& file, std::uint64_t offset, std::uint64_t length) noexcept
      : io_(io), file_(file), offset_(offset), length_(length) {}

  Result<std::size_t> read(std::span<char> buf) override {
    std::uint64_t left = length_ - pos_;
    if (left == 0 || buf.empty()) return 0;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left));
    std::size_t n = PT_TRY(io_.pread(file_, buf.first(want), offset_ + pos_));
    pos_ += n;
    return n;
  }

 private:
  Io& io_;
  const File& file_;
  std::uint64_t offset_;
  std::uint64_t length_;
  std::uint64_t pos_ = 0;
};

// The frame walk reads a few bytes at a time (the frame header, 3-byte block
// headers) through a buffer of its own, so skipping a block is arithmetic.
class ScanReader {
 public:
  ScanReader(Io& io, const File& file, std::uint64_t offset, std::uint64_t length)
      : io_(io), file_(file), offset_(offset), length_(length) {}

  // Exactly `dest.size()` bytes of the block, else `CorruptPatch` (read
  // errors as well: a block that cannot be read is no valid block).
  Result<void> readExact(std::span<char> dest) {
    for (std::size_t done = 0; done < dest.size();) {
      if (buf_pos_ == buf_len_) PT_TRY(refill());
      std::size_t n = std::min(dest.size() - done, buf_len_ - buf_pos_);
      std::memcpy(dest.data() + done, buf_.data() + buf_pos_, n);
      buf_pos_ += n;
      done += n;
    }
    return {};
  }

  Result<void> skip(std::uint64_t n) {
    std::uint64_t buffered = buf_len_ - buf_pos_;
    if (n <= buffered) {
      buf_pos_ += static_cast<std::size_t>(n);
      return {};
    }
    n -= buffered;
    buf_pos_ = buf_len_;
    if (n > length_ - read_pos_) return fail(Error::CorruptPatch);
    read_pos_ += n;
    return {};
  }

  // Position within the block of the next unread byte.
  std::uint64_t position() const noexcept { return read_pos_ - (buf_len_ - buf_pos_); }

 private:
  Result<void> refill() {
    std::uint64_t left = length_ - read_pos_;
    if (left == 0) return fail(Error::CorruptPatch);
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), left));
    auto n = io_.pread(file_, std::span<char>(buf_.data(), want), offset_ + read_pos_);
    if (!n) return fail(n.error() == Error::Canceled ? Error::Canceled : Error::CorruptPatch);
    if (*n == 0) return fail(Error::CorruptPatch);
    buf_pos_ = 0;
    buf_len_ = *n;
    read_pos_ += *n;
    return {};
  }

  Io& io_;
  const File& file_;
  std::uint64_t offset_;
  std::uint64_t length_;
  std::uint64_t read_pos_ = 0;
  std::array<char, kScanBufferSize> buf_{};
  std::size_t buf_pos_ = 0;
  std::size_t buf_len_ = 0;
};

// out[i] += add[i] modulo 256. Most of a patch's output passes through
// here, so it works 16 bytes at a time (plain vector extensions, no
// instruction set of its own).
void addBytes(char* out, const char* add, std::size_t n) noexcept {
  using V16 = unsigned char __attribute__((vector_size(16)));
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    V16 a[4], b[4];
    std::memcpy(a, out + i, 64);
    std::memcpy(b, add + i, 64);
    for (int j = 0; j < 4; ++j) a[j] += b[j];
    std::memcpy(out + i, a, 64);
  }
  for (; i < n; ++i) {
    out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) + static_cast<unsigned char>(add[i]));
  }
}

// The dictionary id of a complete frame header (magic included), 0 when it
// names none.
std::uint32_t dictionaryIdOf(std::string_view header) noexcept {
  if (header.size() < 5) return 0;
  const auto fhd = static_cast<unsigned char>(header[4]);
  static constexpr std::size_t kIdSizes[4] = {0, 1, 2, 4};
  const std::size_t at = (fhd & 0x20) ? 5 : 6;  // after the window descriptor, if any
  const std::size_t size = kIdSizes[fhd & 3u];
  if (header.size() < at + size) return 0;
  std::uint32_t id = 0;
  for (std::size_t i = size; i-- > 0;) id = id << 8 | static_cast<unsigned char>(header[at + i]);
  return id;
}

struct FrameFacts {
  std::uint64_t window_size = 0;
  bool has_checksum = false;
  std::optional<std::uint32_t> checksum;
};

// Checks that [offset, offset + length) holds exactly one Zstandard frame
// without a dictionary and with a window of at most 8 MiB, walking its block
// headers without decoding anything.
Result<FrameFacts> scanFrame(Io& io, const File& file, std::uint64_t offset, std::uint64_t length) {
  ScanReader in(io, file, offset, length);
  std::array<char, 32> header{};
  PT_TRY(in.readExact(std::span<char>(header.data(), 4)));
  if (le32(reinterpret_cast<const unsigned char*>(header.data())) != kZstdMagic) return fail(Error::CorruptPatch);

  // The header's size follows from its first byte; ask the decoder's own
  // parser how much it needs until it is satisfied.
  std::size_t have = 4;
  platform::ZstdFrameHeader fh;
  for (;;) {
    auto probe = platform::probeZstdFrameHeader(std::string_view(header.data(), have));
    if (!probe) {
      if (probe.error() != Error::ZstdWindowTooLarge) return fail(Error::CorruptPatch);
      // The library refuses a window beyond its own bound before it reads
      // the dictionary id; a dictionary is the first thing refused here.
      if (dictionaryIdOf(std::string_view(header.data(), have)) != 0) return fail(Error::UnsupportedPatchDictionary);
      return fail(Error::PatchWindowTooLarge);
    }
    if (probe->needed == 0) {
      fh = probe->header;
      break;
    }
    if (probe->needed <= have || probe->needed > header.size()) return fail(Error::CorruptPatch);
    PT_TRY(in.readExact(std::span<char>(header.data() + have, probe->needed - have)));
    have = probe->needed;
  }
  if (fh.type != platform::ZstdFrameType::Frame) return fail(Error::CorruptPatch);
  if (fh.dict_id != 0) return fail(Error::UnsupportedPatchDictionary);
  // A single-segment frame always states its content size, which is its
  // window (all 64 bits of it, even the value the library reads as
  // "unknown"); any other frame has a window descriptor.
  if (!fh.single_segment && fh.window_size == 0) return fail(Error::CorruptPatch);
  if (fh.window_size > kMaxWindowSize) return fail(Error::PatchWindowTooLarge);

  const std::uint64_t block_limit = std::min<std::uint64_t>(kMaxBlockSize, fh.window_size);
  for (;;) {
    PT_TRY(platform::checkCanceled());
    unsigned char bh[3];
    PT_TRY(in.readExact(std::span<char>(reinterpret_cast<char*>(bh), 3)));
    std::uint32_t v = std::uint32_t{bh[0]} | std::uint32_t{bh[1]} << 8 | std::uint32_t{bh[2]} << 16;
    bool last = (v & 1u) != 0;
    unsigned type = (v >> 1) & 3u;
    std::uint32_t size = v >> 3;
    if (size > block_limit) return fail(Error::CorruptPatch);
    switch (type) {
      case 0:  // raw
      case 2:  // compressed
        PT_TRY(in.skip(size));
        break;
      case 1:  // RLE: one byte repeated `size` times
        PT_TRY(in.skip(1));
        break;
      default:  // reserved
        return fail(Error::CorruptPatch);
    }
    if (last) break;
  }

  FrameFacts facts;
  facts.window_size = fh.window_size;
  if (fh.has_checksum) {
    unsigned char sum[4];
    PT_TRY(in.readExact(std::span<char>(reinterpret_cast<char*>(sum), 4)));
    facts.checksum = le32(sum);
  }
  // Nothing may follow the frame inside the block.
  if (in.position() != length) return fail(Error::CorruptPatch);
  // Skipped bytes were never read: make sure the file really holds the whole
  // block before it is accepted.
  if (length > 0) {
    char lastByte;
    auto n = io.pread(file, std::span<char>(&lastByte, 1), offset + length - 1);
    if (!n) return fail(n.error() == Error::Canceled ? Error::Canceled : Error::CorruptPatch);
    if (*n != 1) return fail(Error::CorruptPatch);
  }
  return facts;
}

}  // namespace

std::int64_t decodeSignMagnitude(const char* bytes) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  auto magnitude = static_cast<std::int64_t>(v & 0x7fffffffffffffffull);
  return (v >> 63) ? -magnitude : magnitude;
}

Result<PatchHeader> checkHeader(Io& io, const File& patch) {
  platform::Stat st = PT_TRY(io.stat(patch));
  if (st.size < kHeaderSize) return fail(Error::CorruptPatch);
  std::array<char, kHeaderSize> h{};
  for (std::size_t done = 0; done < h.size();) {
    std::size_t n = PT_TRY(io.pread(patch, std::span<char>(h.data() + done, h.size() - done), done));
    if (n == 0) return fail(Error::CorruptPatch);
    done += n;
  }
  if (std::memcmp(h.data(), kMagic, sizeof kMagic) != 0) return fail(Error::CorruptPatch);
  std::int64_t c = decodeSignMagnitude(h.data() + 8);
  std::int64_t d = decodeSignMagnitude(h.data() + 16);
  std::int64_t n = decodeSignMagnitude(h.data() + 24);
  if (c < 0 || d < 0 || n < 0) return fail(Error::CorruptPatch);
  const std::uint64_t body = st.size - kHeaderSize;
  if (static_cast<std::uint64_t>(c) > body) return fail(Error::CorruptPatch);
  if (static_cast<std::uint64_t>(d) > body - static_cast<std::uint64_t>(c)) return fail(Error::CorruptPatch);
  PatchHeader out;
  out.control_length = static_cast<std::uint64_t>(c);
  out.diff_length = static_cast<std::uint64_t>(d);
  out.new_size = static_cast<std::uint64_t>(n);
  out.file_length = st.size;
  return out;
}

// ---------------------------------------------------------------------------
// Block

struct Block::State {
  RangeSource range;
  std::unique_ptr<platform::ZstdSource> decoder;
  platform::Xxh64 hash{0};
  std::optional<std::uint32_t> checksum;

  State(Io& io, const File& file, std::uint64_t offset, std::uint64_t length) : range(io, file, offset, length) {}
};

Block::Block() = default;
Block::~Block() = default;
Block::Block(Block&&) noexcept = default;
Block& Block::operator=(Block&&) noexcept = default;

Result<void> Block::init(Io& io, const File& patch, std::uint64_t offset, std::uint64_t length) {
  state_.reset();
  FrameFacts facts = PT_TRY(scanFrame(io, patch, offset, length));
  auto state = std::make_unique<State>(io, patch, offset, length);
  state->checksum = facts.checksum;
  // The frame's checksum is compared here at the end of the block, so the
  // decoder does not check it a second time.
  platform::ZstdOptions options;
  options.window_log_max = platform::kZstdWindowLogMax;
  options.verify_checksum = false;
  options.input_buffer = kDecodeInputSize;
  state->decoder = PT_TRY(platform::ZstdSource::open(state->range, options));
  state_ = std::move(state);
  return {};
}

Result<std::size_t> Block::read(std::span<char> dest) {
  if (!state_) return fail(Error::Unexpected);
  std::size_t done = 0;
  while (done < dest.size()) {
    std::size_t n = PT_TRY(state_->decoder->read(dest.subspan(done)));
    if (n == 0) break;
    done += n;
  }
  state_->hash.update(std::string_view(dest.data(), done));
  return done;
}

std::optional<std::uint32_t> Block::expectedChecksum() const noexcept {
  return state_ ? state_->checksum : std::nullopt;
}

std::uint32_t Block::checksumSoFar() const noexcept {
  return state_ ? static_cast<std::uint32_t>(state_->hash.digest()) : 0;
}

void Block::deinit() noexcept { state_.reset(); }

// ---------------------------------------------------------------------------
// MemorySource

Result<void> MemorySource::readAt(std::uint64_t offset, std::span<char> dest) {
  if (offset > bytes_.size() || dest.size() > bytes_.size() - offset) return fail(Error::TruncatedPatchSource);
  if (!dest.empty()) std::memcpy(dest.data(), bytes_.data() + offset, dest.size());
  return {};
}

// ---------------------------------------------------------------------------
// PatchReader

PatchReader::PatchReader(PatchSource& source, const PatchHeader& header, Block control, Block diff, Block extra)
    : source_(source),
      header_(header),
      control_(std::move(control)),
      diff_(std::move(diff)),
      extra_(std::move(extra)),
      out_(new char[kOutputBufferSize]),
      scratch_(new char[kOutputBufferSize]) {}

PatchReader::~PatchReader() = default;

Result<std::unique_ptr<PatchReader>> PatchReader::open(Io& io, const File& patch, const PatchHeader& header,
                                                       PatchSource& source) {
  Block control, diff, extra;
  PT_TRY(control.init(io, patch, header.controlOffset(), header.control_length));
  PT_TRY(diff.init(io, patch, header.diffOffset(), header.diff_length));
  PT_TRY(extra.init(io, patch, header.extraOffset(), header.extraLength()));
  return std::make_unique<PatchReader>(source, header, std::move(control), std::move(diff), std::move(extra));
}

void PatchReader::deinit() noexcept {
  control_.deinit();
  diff_.deinit();
  extra_.deinit();
}

Result<std::size_t> PatchReader::read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (start_ == end_) {
    auto filled = fill();
    if (!filled) {
      if (filled.error() == Error::EndOfStream) return 0;
      return fail(Error::ReadFailed);
    }
  }
  std::size_t n = std::min(buf.size(), end_ - start_);
  std::memcpy(buf.data(), out_.get() + start_, n);
  start_ += n;
  return n;
}

Result<void> PatchReader::fill() {
  if (sticky_) return fail(Error::ReadFailed);
  if (start_ > 0) {
    std::memmove(out_.get(), out_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (finished_) return fail(Error::EndOfStream);
  auto produced = produce();
  if (!produced) {
    if (produced.error() == Error::EndOfStream && finished_) return produced;
    sticky_ = produced.error();
    return fail(Error::ReadFailed);
  }
  return {};
}

Result<void> PatchReader::diffChunk(std::size_t k) {
  char* out = out_.get() + end_;
  std::size_t got = PT_TRY(diff_.read(std::span<char>(out, k)));
  if (got != k) return fail(Error::CorruptPatch);

  // The part of [old_pos, old_pos + k) inside [0, old size); the rest of
  // the window adds 0. 128-bit arithmetic keeps extreme positions exact.
  char* scratch = scratch_.get();
  const __int128 lo = std::max<__int128>(old_pos_, 0);
  const __int128 hi = std::min<__int128>(static_cast<__int128>(old_pos_) + static_cast<__int128>(k),
                                         static_cast<__int128>(source_.size()));
  if (lo < hi) {
    auto front = static_cast<std::size_t>(lo - old_pos_);
    auto len = static_cast<std::size_t>(hi - lo);
    std::memset(scratch, 0, front);
    PT_TRY(source_.readAt(static_cast<std::uint64_t>(lo), std::span<char>(scratch + front, len)));
    std::memset(scratch + front + len, 0, k - front - len);
    addBytes(out, scratch, k);
  }
  // Entirely outside the old archive: the diff bytes stand as they are.

  std::int64_t moved;
  if (__builtin_add_overflow(old_pos_, static_cast<std::int64_t>(k), &moved)) return fail(Error::CorruptPatch);
  old_pos_ = moved;
  diff_remaining_ -= k;
  return {};
}

Result<void> PatchReader::produce() {
  PT_TRY(platform::checkCanceled());
  const std::size_t free = kOutputBufferSize - end_;
  for (;;) {
    if (diff_remaining_ > 0) {
      auto k = static_cast<std::size_t>(std::min<std::uint64_t>(diff_remaining_, free));
      PT_TRY(diffChunk(k));
      produced_ += k;
      end_ += k;
      return {};
    }
    if (extra_remaining_ > 0) {
      auto k = static_cast<std::size_t>(std::min<std::uint64_t>(extra_remaining_, free));
      std::size_t got = PT_TRY(extra_.read(std::span<char>(out_.get() + end_, k)));
      if (got != k) return fail(Error::CorruptPatch);
      extra_remaining_ -= k;
      produced_ += k;
      end_ += k;
      return {};
    }

    if (seek_pending_) {
      std::int64_t moved;
      if (__builtin_add_overflow(old_pos_, pending_seek_, &moved)) return fail(Error::CorruptPatch);
      old_pos_ = moved;
      seek_pending_ = false;
      pending_seek_ = 0;
    }
    std::array<char, kRecordSize> rec{};
    std::size_t got = PT_TRY(control_.read(rec));
    if (got == 0) return endChecks();
    if (got != kRecordSize) return fail(Error::CorruptPatch);

    // A patch may not spin through empty records without bound.
    const std::uint64_t n = header_.new_size;
    std::uint64_t limit;
    if (__builtin_mul_overflow(n, std::uint64_t{2}, &limit) ||
        __builtin_add_overflow(limit, std::uint64_t{1024}, &limit))
      limit = std::numeric_limits<std::uint64_t>::max();
    if (records_read_ >= limit) return fail(Error::CorruptPatch);
    ++records_read_;

    const std::int64_t x = decodeSignMagnitude(rec.data());
    const std::int64_t y = decodeSignMagnitude(rec.data() + 8);
    const std::int64_t z = decodeSignMagnitude(rec.data() + 16);
    if (x < 0 || y < 0) return fail(Error::CorruptPatch);
    const std::uint64_t r = n - produced_;
    const auto ux = static_cast<std::uint64_t>(x);
    const auto uy = static_cast<std::uint64_t>(y);
    if (ux > r || uy > r - ux) return fail(Error::CorruptPatch);
    diff_remaining_ = ux;
    extra_remaining_ = uy;
    pending_seek_ = z;
    seek_pending_ = true;
    PT_TRY(platform::checkCanceled());
  }
}

Result<void> PatchReader::endChecks() {
  if (produced_ != header_.new_size) return fail(Error::CorruptPatch);
  for (Block* b : {&control_, &diff_, &extra_}) {
    char probe;
    std::size_t more = PT_TRY(b->read(std::span<char>(&probe, 1)));
    if (more != 0) return fail(Error::CorruptPatch);
    auto want = b->expectedChecksum();
    if (want && *want != b->checksumSoFar()) return fail(Error::PatchChecksumMismatch);
  }
  finished_ = true;
  return fail(Error::EndOfStream);
}

}  // namespace plumtessel::stream_patch
