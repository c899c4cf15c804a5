/*
 * Writes each span of the recipe, in order, at a running position in the caller's buffer: literals
 * are decoded in place and files are read in place. Each file's digest is computed on the reading
 * thread while a second thread hashes the finished prefix of the same buffer. The two share the
 * buffer without copying, which works because bytes below the announced position are not written
 * again. The archive digest is compared last, once the spans have filled the buffer exactly.
 */
#include "archive/archive_recipe_memory.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "archive/archive_recipe_internal.h"
#include "platform/digest.h"
#include "platform/hex.h"
#include "platform/path.h"

namespace plumtessel::archive_recipe {

namespace {

// How far the reading gets ahead of the digest before the digest is told.
constexpr std::size_t kDigestStep = 1u << 20;

std::string digestText(platform::Sha256& h) { return platform::hexLower(h.finish()); }

// The SHA-256 of `bytes`, computed on a thread of its own over the prefix
// that the reader has declared final.
class TrailingDigest {
 public:
  explicit TrailingDigest(std::span<const char> bytes) : bytes_(bytes) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
      // No thread: `advance` hashes on the caller's.
    }
  }
  // After an early error the thread may still be reading the buffer, so it is joined here before
  // the caller gets the buffer back; what is left unhashed is dropped.
  ~TrailingDigest() { stop(true); }
  // The thread captures `this`, so the object must stay at its address.
  TrailingDigest(const TrailingDigest&) = delete;
  TrailingDigest& operator=(const TrailingDigest&) = delete;

  // Bytes [0, ready) will not change any more.
  void advance(std::size_t ready) {
    // `ready` is an absolute end, not a length, and must not go down; telling the same one twice
    // hashes nothing more.
    if (!thread_.joinable()) {
      hash_.update(view(hashed_, ready));
      hashed_ = ready;
      return;
    }
    {
      const std::lock_guard guard(lock_);
      ready_ = ready;
    }
    wake_.notify_one();
  }

  // The digest of everything declared final.
  std::string finish() {
    stop(false);
    return digestText(hash_);
  }

 private:
  std::string_view view(std::size_t from, std::size_t to) const { return {bytes_.data() + from, to - from}; }

  void loop() {
    std::unique_lock guard(lock_);
    for (;;) {
      wake_.wait(guard, [&] { return ready_ > hashed_ || done_; });
      // Being done is not enough to leave: with `ready_` at 5 and `hashed_` at 3, `finish` still
      // gets the last 2 bytes hashed, and the next pass returns.
      if (ready_ == hashed_ || abandoned_) return;
      const std::size_t from = hashed_, to = ready_;
      // Hashing runs unlocked so that `advance` need not wait for it; only this thread touches
      // `hash_` until it is joined.
      guard.unlock();
      hash_.update(view(from, to));
      guard.lock();
      hashed_ = to;
    }
  }

  // Waits for the digest to catch up, or, when abandoned, only for the
  // piece it is hashing.
  void stop(bool abandon) {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard guard(lock_);
      done_ = true;
      abandoned_ = abandon;
    }
    wake_.notify_one();
    thread_.join();
  }

  std::span<const char> bytes_;
  platform::Sha256 hash_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::size_t ready_ = 0;   // under lock_
  std::size_t hashed_ = 0;  // under lock_ (or the caller's, without a thread)
  bool done_ = false;       // under lock_
  bool abandoned_ = false;  // under lock_
  std::thread thread_;
};

class MemoryRebuild {
 public:
  MemoryRebuild(std::pmr::memory_resource* mr, platform::Io& io, const ArchiveRecipe& recipe, const platform::Dir& root,
                std::span<char> out)
      : io_(io), recipe_(recipe), out_(out), by_path_(entryTable(mr, recipe)), parents_(io, root), archive_(out) {}

  Result<void> run() {
    for (const Span& s : recipe_.spans) {
      if (s.literal_hex) {
        PT_TRY(literal(*s.literal_hex));
      } else {
        PT_TRY(file(*s.path, s.size));
      }
      archive_.advance(at_);
    }
    if (at_ != out_.size()) return fail(Error::ArchiveSizeMismatch);
    if (archive_.finish() != recipe_.archive_sha256) return fail(Error::ArchiveHashMismatch);
    return {};
  }

 private:
  Result<char*> room(std::uint64_t n) {
    // Compared against what is left, since `at_ + n` could wrap for a huge `n`; `at_` moves only
    // after this check, so the subtraction cannot.
    if (n > out_.size() - at_) return fail(Error::ArchiveSizeMismatch);
    return out_.data() + at_;
  }

  Result<void> literal(std::string_view hex) {
    const std::size_t pairs = hex.size() / 2;
    char* to = PT_TRY(room(pairs));
    platform::unhexInto(to, hex);
    at_ += pairs;
    return {};
  }

  Result<void> file(std::string_view path, std::uint64_t size) {
    const platform::Dir* parent = PT_TRY(parents_.parentOf(path));
    platform::Stat st;
    const platform::File f = PT_TRY(openRegularFileIn(io_, *parent, platform::afterLastSlash(path), &st));
    if (st.size != size) return fail(Error::FileSizeMismatch);
    const auto it = by_path_.find(path);
    if (it == by_path_.end() || !it->second->sha256) return fail(Error::InvalidRecipe);
    char* to = PT_TRY(room(size));
    platform::Sha256 digest;
    std::size_t told = at_;
    for (std::uint64_t off = 0; off < size;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - off, kChunkSize));
      for (std::size_t got = 0; got < n;) {
        const std::size_t r = PT_TRY(io_.pread(f, std::span<char>(to + off + got, n - got), off + got));
        if (r == 0) return fail(Error::FileSizeMismatch);  // it shrank since it was measured
        got += r;
      }
      digest.update(std::string_view(to + off, n));
      off += n;
      // `at_` stays at the file's start until the whole file is read, so progress is `at_ + off`.
      // With `at_` at 3,000,000 and `off` at 1,048,576 the digest is told 4,048,576; a shorter
      // remainder is left for `run` to announce.
      if (at_ + off - told >= kDigestStep) archive_.advance(told = at_ + static_cast<std::size_t>(off));
    }
    at_ += static_cast<std::size_t>(size);
    // An empty file skips the loop, but its digest is still compared.
    if (digestText(digest) != *it->second->sha256) return fail(Error::FileHashMismatch);
    return {};
  }

  platform::Io& io_;
  const ArchiveRecipe& recipe_;
  std::span<char> out_;
  EntryByPath by_path_;
  ParentCache parents_;
  TrailingDigest archive_;
  std::size_t at_ = 0;
};

}  // namespace

Result<void> reconstructInto(std::pmr::memory_resource* allocator, platform::Io& io, const ArchiveRecipe& recipe,
                             const platform::Dir& root, std::span<char> out) {
  PT_TRY(validate(allocator, recipe));
  if (recipe.archive_size != out.size()) return fail(Error::ArchiveSizeMismatch);
  MemoryRebuild rebuild(allocator, io, recipe, root, out);
  return rebuild.run();
}

}  // namespace plumtessel::archive_recipe
