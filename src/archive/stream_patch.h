#pragma once
// Streaming application of "TRDIFF10" patches: bsdiff control records whose
// control, diff and extra streams are each one Zstandard frame.
//
// Patch file layout (little-endian, lengths in sign-magnitude form):
//   0  "TRDIFF10"
//   8  control block length c
//   16 diff block length d
//   24 new archive size n
//   32 control block, then diff block, then the extra block (the rest)
//
// The reader produces the new archive on demand from the old archive (a
// `PatchSource`) and the three blocks, with memory bounded independently of
// the archive sizes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/byte_source.h"
#include "platform/error.h"
#include "platform/io.h"

namespace plumtessel::stream_patch {

inline constexpr std::uint64_t kHeaderSize = 32;
inline constexpr std::uint64_t kMaxWindowSize = 8u << 20;
inline constexpr std::size_t kOutputBufferSize = 64u << 10;

struct PatchHeader {
  std::uint64_t control_length = 0;
  std::uint64_t diff_length = 0;
  std::uint64_t new_size = 0;
  std::uint64_t file_length = 0;

  std::uint64_t controlOffset() const noexcept { return kHeaderSize; }
  std::uint64_t diffOffset() const noexcept { return kHeaderSize + control_length; }
  std::uint64_t extraOffset() const noexcept { return kHeaderSize + control_length + diff_length; }
  std::uint64_t extraLength() const noexcept { return file_length - extraOffset(); }
};

// A 64-bit sign-magnitude integer: bit 63 the sign, the rest the magnitude
// (a set sign with magnitude 0 reads as 0).
std::int64_t decodeSignMagnitude(const char* bytes) noexcept;

// Reads and checks the header of an open patch file; every inconsistency is
// `CorruptPatch`, read errors pass through.
Result<PatchHeader> checkHeader(platform::Io& io, const platform::File& patch);

// One of the three streams of a patch, checked frame by frame before any
// byte is decoded.
class Block {
 public:
  Block();
  ~Block();
  Block(Block&&) noexcept;
  Block& operator=(Block&&) noexcept;

  // Walks the frame that must fill [offset, offset + length) of `patch`
  // exactly, then opens it for decoding. `io` and `patch` must outlive the
  // block. On failure the block holds nothing.
  Result<void> init(platform::Io& io, const platform::File& patch, std::uint64_t offset, std::uint64_t length);

  // Fills `dest` with decoded bytes; fewer only at the end of the frame.
  Result<std::size_t> read(std::span<char> dest);

  bool ready() const noexcept { return state_ != nullptr; }
  // The frame's content checksum, when it carries one.
  std::optional<std::uint32_t> expectedChecksum() const noexcept;
  // The low 32 bits of the XXH64 of every byte handed out so far.
  std::uint32_t checksumSoFar() const noexcept;
  // Frees the decoder and its window.
  void deinit() noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Where the reader finds the old archive. The reader only asks for ranges
// inside [0, size()).
class PatchSource {
 public:
  virtual ~PatchSource() = default;
  virtual std::uint64_t size() const noexcept = 0;
  virtual Result<void> readAt(std::uint64_t offset, std::span<char> dest) = 0;
};

// The old archive held in memory by the caller, who keeps it alive as long
// as the reader.
class MemorySource final : public PatchSource {
 public:
  explicit MemorySource(std::string_view bytes) noexcept : bytes_(bytes) {}
  std::uint64_t size() const noexcept override { return bytes_.size(); }
  // `TruncatedPatchSource` when fewer than `dest.size()` bytes follow `offset`.
  Result<void> readAt(std::uint64_t offset, std::span<char> dest) override;

 private:
  std::string_view bytes_;
};

// The new archive as a byte source. A clean end (0) comes only after every
// end check has passed; any failure is reported to the consumer as
// `ReadFailed`, and the first cause stays in `keptError()`.
class PatchReader final : public platform::ByteSource {
 public:
  // The blocks must have been set up over the patch that `header` describes.
  PatchReader(PatchSource& source, const PatchHeader& header, Block control, Block diff, Block extra);
  ~PatchReader() override;
  PatchReader(const PatchReader&) = delete;
  PatchReader& operator=(const PatchReader&) = delete;

  // Sets up the control, diff and extra blocks in this order and the reader
  // over them. The first failing block's error is returned; nothing of the
  // blocks already set up stays allocated.
  static Result<std::unique_ptr<PatchReader>> open(platform::Io& io, const platform::File& patch,
                                                   const PatchHeader& header, PatchSource& source);

  Result<std::size_t> read(std::span<char> buf) override;

  std::optional<Error> keptError() const noexcept override { return sticky_; }
  // True once the end checks have passed.
  bool finished() const noexcept { return finished_; }
  // Frees the blocks' decoders; the reader then only fails.
  void deinit() noexcept;

 private:
  // Refills the output buffer; `EndOfStream` at the clean end.
  Result<void> fill();
  Result<void> produce();
  Result<void> endChecks();
  Result<void> diffChunk(std::size_t k);

  PatchSource& source_;
  PatchHeader header_;
  Block control_;
  Block diff_;
  Block extra_;
  std::unique_ptr<char[]> out_;
  std::unique_ptr<char[]> scratch_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::int64_t old_pos_ = 0;
  std::uint64_t produced_ = 0;
  std::uint64_t diff_remaining_ = 0;
  std::uint64_t extra_remaining_ = 0;
  std::int64_t pending_seek_ = 0;
  bool seek_pending_ = false;
  std::uint64_t records_read_ = 0;
  std::optional<Error> sticky_;
  bool finished_ = false;
};

}  // namespace plumtessel::stream_patch
