// The read-ahead lane and the two digest lanes of the tar indexer, and the
// stream reader that hands the chunks from one to the others (the table of
// lanes is in archive_index_lanes.h).

#include "archive/archive_index_lanes.h"

#include <algorithm>
#include <span>
#include <utility>

#include "platform/hex.h"

namespace plumtessel::archive_recipe::indexing {

// --- the read-ahead lane -----------------------------------------------------

void ReadAhead::start(platform::Lane* lane) {
  if (!lane) return;
  threaded_ = true;
  lane->post([this] {
    while (fillOne()) {
    }
  });
}

ReadAhead::Delivery ReadAhead::next() {
  if (!threaded_) {
    if (queue_.empty() && !done_) fillOne();
  }
  std::unique_lock guard(lock_);
  arrived_.wait(guard, [&] { return !queue_.empty(); });
  Delivery d = queue_.front();
  // The last word (end or failure) stays for every later call.
  if (d.chunk) queue_.pop_front();
  return d;
}

Result<bool> ReadAhead::probeResult() {
  if (!threaded_) {
    while (!done_ && fillOne()) {
    }
  }
  std::unique_lock guard(lock_);
  arrived_.wait(guard, [&] { return done_; });
  return probed_;
}

// Reads one chunk; false once the source has ended, failed, reached the
// limit or the pool was closed.
bool ReadAhead::fillOne() {
  std::uint64_t want = kChunkSize;
  if (limit_) want = std::min<std::uint64_t>(want, *limit_ - read_);
  if (want == 0) {
    Result<bool> probed = false;
    if (probe_) {
      char byte;
      auto n = source_.read(std::span<char>(&byte, 1));
      probed = n ? Result<bool>(*n > 0) : Result<bool>(fail(n.error()));
    }
    finish(Delivery{}, std::move(probed));
    return false;
  }
  Chunk* c = pool_.acquire();
  if (!c) return false;
  bool failed = false, ended = false;
  while (c->size < want) {
    auto n = source_.read(std::span<char>(c->bytes.get() + c->size, static_cast<std::size_t>(want) - c->size));
    if (!n) {
      failed = true;
      break;
    }
    if (*n == 0) {
      ended = true;
      break;
    }
    c->size += *n;
  }
  read_ += c->size;
  if (c->size > 0) {
    deliver(Delivery{c, false});
  } else {
    pool_.release(c);
  }
  if (failed || ended) {
    finish(Delivery{nullptr, failed}, false);
    return false;
  }
  return true;
}

void ReadAhead::deliver(Delivery d) {
  {
    std::lock_guard guard(lock_);
    queue_.push_back(d);
  }
  arrived_.notify_all();
}

void ReadAhead::finish(Delivery d, Result<bool> probed) {
  {
    std::lock_guard guard(lock_);
    probed_ = std::move(probed);
    queue_.push_back(d);
    done_ = true;
  }
  arrived_.notify_all();
}

// --- the stream reader and the digest lanes ----------------------------------

StreamReader::~StreamReader() {
  // The read-ahead lane may wait for a chunk that the parser will never
  // free; what the lanes still hold stays valid until they are gone.
  pool_.close();
  if (current_) pool_.release(current_);
}

void StreamReader::start() {
  auto make = [] {
    auto lane = platform::Lane::start();
    return lane ? std::move(*lane) : nullptr;
  };
  read_lane_ = make();
  stream_lane_ = make();
  file_lane_ = make();
  ahead_.start(read_lane_.get());
}

void StreamReader::stop() {
  for (auto* lane : {read_lane_.get(), stream_lane_.get(), file_lane_.get()})
    if (lane) lane->stop();
  pool_.close();
}

std::string StreamReader::digestHex() {
  if (stream_lane_) stream_lane_->drain();
  return platform::hexLower(digest_.finish());
}

void StreamReader::filesDone() {
  postFileSlices();
  if (file_lane_) file_lane_->drain();
}

Result<void> StreamReader::refill() {
  head_ = tail_ = 0;
  postFileSlices();
  if (writer_) writer_->flush(current_);
  if (current_) {
    pool_.release(current_);
    current_ = nullptr;
  }
  ReadAhead::Delivery d = ahead_.next();
  // The source keeps its own cause; its owner reports that one instead.
  if (d.failed) return fail(Error::ReadFailed);
  if (!d.chunk) return {};
  current_ = d.chunk;
  tail_ = current_->size;
  ChunkPool::retain(current_);
  postTo(stream_lane_.get(), [this, c = current_] {
    digest_.update(std::string_view(c->bytes.get(), c->size));
    pool_.release(c);
  });
  return {};
}

void StreamReader::postFileSlices() {
  if (slices_.empty()) return;
  Chunk* c = current_;
  if (c) ChunkPool::retain(c);
  postTo(file_lane_.get(), [this, c, slices = std::move(slices_)] {
    for (const Slice& s : slices) {
      file_digest_.update(s.bytes);
      if (s.hex) {
        const platform::Sha256Digest d = file_digest_.finish();
        platform::hexInto(s.hex->data(), d);
      }
    }
    if (c) pool_.release(c);
  });
  slices_.clear();
}

}  // namespace plumtessel::archive_recipe::indexing
