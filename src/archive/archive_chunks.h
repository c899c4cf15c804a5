#pragma once
// The fixed pool of 64 KiB chunks that the lanes of indexing and
// verification share. A chunk is reference-counted: the lane that filled it
// and every lane it was handed to hold one reference, and it returns to the
// pool when the last of them lets go. The pool never grows past its count,
// so memory stays the pool's size whatever the archive holds.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "archive/archive_recipe.h"
#include "platform/lane.h"

namespace plumtessel::archive_recipe {

inline constexpr std::size_t kPoolChunks = 64;

struct Chunk {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;  // bytes held
  std::atomic<int> refs{0};
};

class ChunkPool {
 public:
  explicit ChunkPool(std::size_t count = kPoolChunks) : count_(count) {}
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  // A free chunk holding one reference, empty; waits while every chunk is in
  // use. Null once the pool is closed. Chunks are allocated the first time
  // they are needed, so a small archive costs a chunk or two.
  Chunk* acquire() {
    std::unique_lock guard(lock_);
    freed_.wait(guard, [&] { return closed_ || !free_.empty() || all_.size() < count_; });
    if (closed_) return nullptr;
    Chunk* c;
    if (!free_.empty()) {
      c = free_.back();
      free_.pop_back();
    } else {
      all_.push_back(std::make_unique<Chunk>());
      c = all_.back().get();
      c->bytes = std::make_unique_for_overwrite<char[]>(kChunkSize);
    }
    c->size = 0;
    c->refs.store(1, std::memory_order_relaxed);
    return c;
  }

  static void retain(Chunk* c) noexcept { c->refs.fetch_add(1, std::memory_order_relaxed); }

  void release(Chunk* c) {
    if (c == nullptr || c->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    {
      std::lock_guard guard(lock_);
      free_.push_back(c);
    }
    freed_.notify_all();
  }

  // Wakes and refuses every later `acquire`; chunks still held stay valid.
  void close() {
    {
      std::lock_guard guard(lock_);
      closed_ = true;
    }
    freed_.notify_all();
  }

 private:
  const std::size_t count_;
  std::mutex lock_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Chunk>> all_;
  std::vector<Chunk*> free_;
  bool closed_ = false;
};

// Runs `job` on `lane`, or right here when no lane could be started.
inline void postTo(platform::Lane* lane, std::function<void()> job) {
  if (lane) {
    lane->post(std::move(job));
  } else {
    job();
  }
}

}  // namespace plumtessel::archive_recipe
