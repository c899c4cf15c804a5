#pragma once
// The lanes of the tar indexer, and the stream reader that feeds them. The
// parser (archive_recipe_index.cpp) runs on the caller's thread; the work
// that would otherwise wait on it, or it on the work, runs on lanes of its
// own, each fed from the same pool of 64 KiB chunks (archive_chunks.h), so
// every byte is read once, hashed once per digest and copied nowhere.
//
// | lane         | what it owns                          | fed by                              | ended when |
// |--------------|---------------------------------------|-------------------------------------|---------------------------------------------|
// | read-ahead   | the source and how far it was read;   | free chunks of the pool             | the source ends or
// fails, the limit (and    | |              | the probe for a byte past the limit   | | the probe) is reached, or the
// pool closes   | | stream       | the archive's SHA-256                 | one job per chunk the parser takes  | the
// reader goes (drained for the digest)    | | file digest  | the current file's SHA-256, and the   | one job per chunk,
// with the file    | the reader goes (drained before the file    | |              | hex of every finished file | slices
// that lie in it               | digests are copied into the recipe)         | | writer       | the file being written,
// its count,    | one job per chunk, with the opens,  | the extraction goes (drained at the end,    | |              |
// the extraction's first write failure  | writes and closes that lie in it    | and on a failure for its earlier error)
// | | sync         | the syncs of the destination's file   | a background sync after every 32    | the final sync has
// run, or the extraction   | |              | system, and the first one's failure   | MiB of small files | goes |
//
// The writer and sync lanes belong to the extraction
// (archive_index_extraction.h). Why lanes at all: the source may be a
// decoder or a socket, whose reads take as long as the parsing; SHA-256 of
// every byte, twice (the archive's and each file's), takes longer than
// either; and the writes and syncs of an extraction wait on the disk. On
// one thread these add up; on lanes the slowest of them sets the pace.
//
// Every lane carries the stop token of the indexing call's thread, so a
// cancelled operation stops them all; a failed one stops them itself
// (`StreamReader::stop`, `Extraction::stop`), so none goes on reading a
// source or writing to the disk for an operation that has ended. Where no
// thread can be had, a lane's work runs on the caller's thread instead.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_chunks.h"
#include "archive/archive_recipe.h"
#include "platform/byte_source.h"
#include "platform/digest.h"
#include "platform/lane.h"

namespace plumtessel::archive_recipe::indexing {

// The read-ahead lane: fills chunks from the source, in order, never asking
// for a byte beyond the limit, and hands them to the parser together with
// how the source ended. With `probe`, once the limit is reached it also
// asks for one byte more, which only the end of the archive looks at.
class ReadAhead {
 public:
  ReadAhead(platform::ByteSource& source, std::optional<std::uint64_t> limit, bool probe, ChunkPool& pool)
      : source_(source), limit_(limit), probe_(probe), pool_(pool) {}

  struct Delivery {
    Chunk* chunk = nullptr;  // null: the source has ended (or failed)
    bool failed = false;
  };

  // Reads on `lane`; without one, `next` reads on the caller's thread.
  void start(platform::Lane* lane);
  Delivery next();
  // Once the lane has reached the limit and asked for the byte after it.
  Result<bool> probeResult();

 private:
  bool fillOne();
  void deliver(Delivery d);
  void finish(Delivery d, Result<bool> probed);

  platform::ByteSource& source_;
  const std::optional<std::uint64_t> limit_;
  const bool probe_;
  ChunkPool& pool_;
  std::uint64_t read_ = 0;  // the lane's own
  bool threaded_ = false;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<Delivery> queue_;
  bool done_ = false;
  Result<bool> probed_ = false;
};

// A lane fed slices of the chunks: what it was given while a chunk was
// current goes to it in one job before the chunk is let go.
class ChunkConsumer {
 public:
  virtual void flush(Chunk* current) = 0;

 protected:
  ~ChunkConsumer() = default;
};

// The reader every byte of the stream passes through: it counts, digests and
// (when asked) records what it delivers, and never asks the source for a
// byte beyond the limit. It owns the read-ahead, stream and file digest
// lanes.
class StreamReader {
 public:
  StreamReader(platform::ByteSource& source, std::optional<std::uint64_t> limit, bool probe)
      : limit_(limit), ahead_(source, limit, probe, pool_) {}
  ~StreamReader();

  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Starts the lanes; where a thread cannot be had, its work runs here.
  void start();

  // The operation has failed: the read-ahead stops at once, wherever it
  // waits (on the source, which then fails with `Canceled`, or for a free
  // chunk), and the digest lanes only let go of what they hold. A source
  // that stalls or fails after this point changes nothing.
  void stop();

  std::uint64_t position() const noexcept { return position_; }
  std::string& literal() noexcept { return literal_; }
  std::string digestHex();

  // Delivers the next `n` bytes (fewer only when the source has ended) to
  // `sink` in pieces that point into the current chunk; returns the count.
  template <class Sink>
  Result<std::uint64_t> consume(std::uint64_t n, bool record, Sink&& sink) {
    if (limit_ && n > *limit_ - position_) return fail(Error::TruncatedTar);
    std::uint64_t got = 0;
    while (got < n) {
      if (head_ == tail_) {
        PT_TRY(refill());
        if (head_ == tail_) break;
      }
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(tail_ - head_, n - got));
      std::string_view piece(current_->bytes.get() + head_, take);
      head_ += take;
      if (take > kU64Max - position_) return fail(Error::InvalidTarSize);
      position_ += take;
      if (record) {
        if (take > kMaxLiteralBytes - recorded_total_) return fail(Error::RecipeTooLarge);
        literal_.append(piece);
        recorded_total_ += take;
      }
      PT_TRY(sink(piece));
      got += take;
    }
    return got;
  }

  // Copies the next `n` bytes into `out`; fewer only at the source's end.
  Result<std::size_t> readSome(char* out, std::size_t n, bool record) {
    std::size_t done = 0;
    auto got = PT_TRY(consume(n, record, [&](std::string_view piece) -> Result<void> {
      std::memcpy(out + done, piece.data(), piece.size());
      done += piece.size();
      return {};
    }));
    return static_cast<std::size_t>(got);
  }

  // After the archive: whether the source still has a byte to give. The
  // byte is not counted, digested or recorded.
  Result<bool> probeOneMore() {
    if (head_ != tail_) return true;
    return ahead_.probeResult();
  }

  // The writer lane, whose pending work is posted before each chunk is let
  // go.
  void attach(ChunkConsumer* writer) noexcept { writer_ = writer; }
  Chunk* current() const noexcept { return current_; }
  ChunkPool& pool() noexcept { return pool_; }

  // A piece of file content just consumed (it lies in the current chunk),
  // for the file digest lane.
  void fileBytes(std::string_view piece) { slices_.push_back(Slice{piece, nullptr}); }
  // The current file's content is complete: its digest goes to `hex`.
  void fileDone(std::array<char, 64>* hex) { slices_.push_back(Slice{{}, hex}); }
  // Waits until every file's digest has been written.
  void filesDone();

 private:
  static constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

  struct Slice {
    std::string_view bytes;
    std::array<char, 64>* hex;  // set on the last slice of a file
  };

  Result<void> refill();
  // One job per chunk, carrying every file slice that lies in it.
  void postFileSlices();

  std::optional<std::uint64_t> limit_;
  ChunkPool pool_;
  ReadAhead ahead_;
  Chunk* current_ = nullptr;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
  std::uint64_t position_ = 0;
  platform::Sha256 digest_;       // on the stream lane
  platform::Sha256 file_digest_;  // on the file lane
  std::vector<Slice> slices_;
  ChunkConsumer* writer_ = nullptr;
  std::string literal_;
  std::uint64_t recorded_total_ = 0;
  // Last: they are ended (running what they still hold) before anything
  // their jobs use is gone.
  std::unique_ptr<platform::Lane> read_lane_;
  std::unique_ptr<platform::Lane> stream_lane_;
  std::unique_ptr<platform::Lane> file_lane_;
};

}  // namespace plumtessel::archive_recipe::indexing
