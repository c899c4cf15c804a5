// The tar stream indexer: one pass over a tar stream that builds the
// archive's recipe and, given a target, extracts the tree below a directory
// while it reads. Every byte passes through one 64 KiB read buffer; file
// content is never held whole and never recorded (a path span stands for
// it), while headers, extension data, padding and the end of the archive are
// recorded as literal spans.

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/archive_chunks.h"
#include "archive/archive_recipe.h"
#include "archive/archive_recipe_internal.h"
#include "platform/digest.h"
#include "platform/io.h"
#include "platform/lane.h"

namespace plumtessel::archive_recipe {

namespace {

using platform::Dir;
using platform::File;
using platform::Io;

constexpr std::size_t kBlock = 512;
constexpr std::uint64_t kMaxExtensionBytes = 65'536;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// Write-back of a large file is started every this many bytes and at its
// end; smaller files are left to a background sync of the whole file system
// once this many bytes of them have been written. Either way the final
// batch sync finds little left to wait for.
constexpr std::uint64_t kWriteBackStep = 8u << 20;
constexpr std::uint64_t kBackgroundSyncBytes = 32u << 20;

bool allZero(std::string_view bytes) noexcept {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

// A NUL-terminated header field: the bytes up to the first NUL, all of them
// when there is none.
std::string_view fieldText(std::string_view field) noexcept {
  auto nul = field.find('\0');
  return nul == std::string_view::npos ? field : field.substr(0, nul);
}

// Plain decimal digits that fit 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (kU64Max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Overrides carried from extension headers to the members that follow. The
// texts live in the result's arena, copied once when their header is read:
// a global override applies to every later member, and a copy per member
// would let one small header multiply into the whole recipe's memory.
struct Overrides {
  std::optional<std::string_view> path;
  std::optional<std::string_view> link;
  std::optional<std::uint64_t> size;

  bool any() const noexcept { return path || link || size; }
  void clear() noexcept {
    path.reset();
    link.reset();
    size.reset();
  }
};

// Pax records "<length> <key>=<value>\n", one after another; `owned`
// receives the texts that are kept.
Result<void> parsePaxRecords(std::string_view data, Overrides& out, Owned& owned) {
  std::size_t start = 0;
  while (start < data.size()) {
    auto space = data.find(' ', start);
    if (space == std::string_view::npos) return fail(Error::InvalidPaxRecord);
    std::string_view length_text = data.substr(start, space - start);
    auto length = decimal(length_text);
    if (!length || *length < length_text.size() + 4 || *length > data.size() - start ||
        data[start + *length - 1] != '\n')
      return fail(Error::InvalidPaxRecord);
    std::size_t end = start + *length - 1;  // the final newline
    std::string_view body = data.substr(space + 1, end - (space + 1));
    auto eq = body.find('=');
    if (eq == std::string_view::npos) return fail(Error::InvalidPaxRecord);
    std::string_view key = body.substr(0, eq);
    std::string_view value = body.substr(eq + 1);
    if (key == "path") {
      out.path = owned.copy(value);
    } else if (key == "linkpath") {
      out.link = owned.copy(value);
    } else if (key == "size") {
      auto size = decimal(value);
      if (!size) return fail(Error::InvalidPaxRecord);
      out.size = *size;
    } else if (key.starts_with("GNU.sparse")) {
      // Sparse members cannot be extracted as plain files.
      return fail(Error::UnsupportedTarType);
    }
    start += *length;
  }
  return {};
}

// Runs `job` on `lane`, or right here when no lane could be started.
void postTo(platform::Lane* lane, std::function<void()> job) {
  if (lane) {
    lane->post(std::move(job));
  } else {
    job();
  }
}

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
  void start(platform::Lane* lane) {
    if (!lane) return;
    threaded_ = true;
    lane->post([this] {
      while (fillOne()) {
      }
    });
  }

  Delivery next() {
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

  // Once the lane has reached the limit and asked for the byte after it.
  Result<bool> probeResult() {
    if (!threaded_) {
      while (!done_ && fillOne()) {
      }
    }
    std::unique_lock guard(lock_);
    arrived_.wait(guard, [&] { return done_; });
    return probed_;
  }

 private:
  // Reads one chunk; false once the source has ended, failed, reached the
  // limit or the pool was closed.
  bool fillOne() {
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

  void deliver(Delivery d) {
    {
      std::lock_guard guard(lock_);
      queue_.push_back(d);
    }
    arrived_.notify_all();
  }

  void finish(Delivery d, Result<bool> probed) {
    {
      std::lock_guard guard(lock_);
      probed_ = std::move(probed);
      queue_.push_back(d);
      done_ = true;
    }
    arrived_.notify_all();
  }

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
// byte beyond the limit. The source is read ahead on a lane of its own, the
// stream digest and the file digests run on two more, all fed from the same
// chunks: every byte is hashed once per digest and copied nowhere.
class StreamReader {
 public:
  StreamReader(platform::ByteSource& source, std::optional<std::uint64_t> limit, bool probe)
      : limit_(limit), ahead_(source, limit, probe, pool_) {}

  ~StreamReader() {
    // The read-ahead lane may wait for a chunk that the parser will never
    // free; what the lanes still hold stays valid until they are gone.
    pool_.close();
    if (current_) pool_.release(current_);
  }

  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Starts the lanes; where a thread cannot be had, its work runs here.
  void start() {
    auto make = [] {
      auto lane = platform::Lane::start();
      return lane ? std::move(*lane) : nullptr;
    };
    read_lane_ = make();
    stream_lane_ = make();
    file_lane_ = make();
    ahead_.start(read_lane_.get());
  }

  // The operation has failed: the read-ahead stops at once, wherever it
  // waits (on the source, which then fails with `Canceled`, or for a free
  // chunk), and the digest lanes only let go of what they hold. A source
  // that stalls or fails after this point changes nothing.
  void stop() {
    for (auto* lane : {read_lane_.get(), stream_lane_.get(), file_lane_.get()})
      if (lane) lane->stop();
    pool_.close();
  }

  std::uint64_t position() const noexcept { return position_; }
  std::string& literal() noexcept { return literal_; }
  std::string digestHex() {
    if (stream_lane_) stream_lane_->drain();
    return platform::hexLower(digest_.finish());
  }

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
  void filesDone() {
    postFileSlices();
    if (file_lane_) file_lane_->drain();
  }

 private:
  struct Slice {
    std::string_view bytes;
    std::array<char, 64>* hex;  // set on the last slice of a file
  };

  Result<void> refill() {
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

  // One job per chunk, carrying every file slice that lies in it.
  void postFileSlices() {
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

// The on-disk half of indexing: every operation goes through the target's
// I/O runtime, relative to open handles, never through a symbolic link.
class Extraction {
 public:
  // The mask is read once, on the caller's thread.
  explicit Extraction(ExtractionTarget& target) : t_(target), mask_(target.io.creationMask()) {}

  Io& io() noexcept { return t_.io; }

  // The top-level directory must not exist yet.
  Result<void> openRoot(std::string_view root) {
    if (t_.root_opened) return {};
    PT_TRY(t_.io.makeDir(t_.dest_dir, root, 0777));
    t_.root_dir = PT_TRY(t_.io.openDir(t_.dest_dir, root, false));
    t_.root_opened = true;
    return {};
  }

  // Exclusive: an existing name of any kind fails, so nothing already on
  // disk is ever written through. Where the umask leaves the member's mode
  // whole the file is created with it, and the writer only checks it.
  Result<File> createFile(std::string_view path, std::uint32_t mode, bool& needs_mode) {
    const Dir& parent = *PT_TRY(parentOf(path));
    needs_mode = !mask_ || (mode & *mask_) != 0;
    const platform::OpenOptions options{.access = platform::Access::Write,
                                        .create = true,
                                        .exclusive = true,
                                        .truncate = true,
                                        .mode = needs_mode ? 0666 : mode};
    return t_.io.openFile(parent, lastComponent(path), options);
  }

  // Called as a file's content is written (`done` bytes of `size` so far):
  // large files start their write-back piece by piece, small ones add up to
  // a background sync.
  Result<void> written(const File& file, std::uint64_t done, std::uint64_t size) {
    if (size < kWriteBackStep) {
      if (done < size) return {};
      small_bytes_ += size;
      if (small_bytes_ >= kBackgroundSyncBytes) {
        small_bytes_ = 0;
        backgroundSync();
      }
      return {};
    }
    if (done - started_ >= kWriteBackStep || (done == size && done > started_)) {
      PT_TRY(t_.io.startWriteBack(file, started_, done - started_));
      started_ = done;
    }
    if (done == size) started_ = 0;
    return {};
  }

  Result<void> makeDirectory(std::string_view path) {
    const Dir& parent = *PT_TRY(parentOf(path));
    std::string_view leaf = lastComponent(path);
    auto made = t_.io.makeDir(parent, leaf, 0777);
    if (!made && made.error() != Error::PathAlreadyExists) return fail(made.error());
    // Whatever holds the name now must be a real directory.
    Dir dir = PT_TRY(t_.io.openDir(parent, leaf, false));
    // Its members usually follow it directly.
    remember(path, std::move(dir));
    return {};
  }

  // After the whole stream has been read and the recipe validated: make
  // the extracted data durable as one batch, then create the links, then
  // give every directory its mode, deepest first, the top level last.
  Result<void> finish(const ArchiveRecipe& recipe) {
    forget();
    PT_TRY(finalSync());
    PT_TRY(createLinks(recipe));
    return applyDirectoryModes(recipe);
  }

  // The extraction has failed: a sync still queued for it is not made.
  void stop() noexcept {
    if (sync_lane_) sync_lane_->stop();
  }

 private:
  // A sync of the file system on the sync lane, which is started the first
  // time one is asked for. A sync still waiting to run covers this request
  // too. Its error is kept for the final sync to report, where the one
  // batch sync would have failed.
  void backgroundSync() {
    if (!sync_lane_) {
      auto lane = platform::Lane::start();
      if (!lane) return;  // the final sync alone then does it all
      sync_lane_ = std::move(*lane);
    }
    {
      std::lock_guard guard(sync_lock_);
      if (sync_queued_) return;
      sync_queued_ = true;
    }
    sync_lane_->post([this] {
      {
        std::lock_guard guard(sync_lock_);
        sync_queued_ = false;
      }
      auto synced = t_.io.syncFileSystem(t_.root_dir);
      std::lock_guard guard(sync_lock_);
      if (!synced && !sync_error_) sync_error_ = synced.error();
    });
  }

  // Every sync of one extraction is issued by one lane, in order.
  Result<void> finalSync() {
    if (!sync_lane_) return t_.io.syncFileSystem(t_.root_dir);
    Result<void> final_sync;
    sync_lane_->post([&] { final_sync = t_.io.syncFileSystem(t_.root_dir); });
    sync_lane_->drain();
    sync_lane_.reset();
    if (sync_error_) return fail(*sync_error_);
    return final_sync;
  }

  // The directory that received the last member stays open: archives list
  // the members of a directory together, and walking the whole path again
  // for each of them costs more system calls than the member itself. The
  // tree only grows while the stream is read (nothing is removed or
  // renamed, and links come last), so the handle names what a fresh walk
  // would reach.
  Result<const Dir*> parentOf(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view parent_path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (!cached_ || parent_path != cached_path_) {
      forget();
      Dir parent = PT_TRY(openParent(t_.io, t_.root_dir, path, true));
      remember(parent_path, std::move(parent));
    }
    return &*cached_;
  }

  void remember(std::string_view path, Dir dir) {
    cached_path_.assign(path);
    cached_.emplace(std::move(dir));
  }

  void forget() noexcept { cached_.reset(); }

  enum class Resolution : std::uint8_t { Unknown, Visiting, Done };
  struct FlagMemo {
    Resolution state = Resolution::Unknown;
    Result<bool> outcome = false;
  };

  Result<void> createLinks(const ArchiveRecipe& recipe) {
    std::unordered_map<std::string_view, std::size_t> by_path;
    by_path.reserve(recipe.entries.size());
    for (std::size_t i = 0; i < recipe.entries.size(); ++i) by_path.emplace(recipe.entries[i].path, i);
    std::vector<FlagMemo> memo(recipe.entries.size());

    for (std::size_t i = 0; i < recipe.entries.size(); ++i) {
      const Entry& e = recipe.entries[i];
      if (e.kind != Kind::symlink && e.kind != Kind::hardlink) continue;
      Dir parent = PT_TRY(openParent(t_.io, t_.root_dir, e.path, true));
      std::string_view name = lastComponent(e.path);
      if (e.kind == Kind::hardlink) {
        Dir target_parent = PT_TRY(openParent(t_.io, t_.root_dir, *e.link_target, false));
        PT_TRY(t_.io.linkAt(target_parent, lastComponent(*e.link_target), parent, name));
      } else {
        // symlinkat takes no directory flag here; the resolution still
        // refuses a chain of links that never ends.
        PT_TRY(directoryFlag(recipe, by_path, memo, i));
        PT_TRY(t_.io.symlinkAt(*e.link_target, parent, name));
      }
    }
    return {};
  }

  // Whether the link names a directory, resolved lexically through the
  // recipe's own entries. The outcome of a link depends on that link alone,
  // so it is kept: a long chain is walked once, not once per link in it.
  static Result<bool> directoryFlag(const ArchiveRecipe& recipe,
                                    const std::unordered_map<std::string_view, std::size_t>& by_path,
                                    std::vector<FlagMemo>& memo, std::size_t link) {
    std::vector<std::size_t> chain;
    std::vector<std::string_view> stack;
    std::string joined;
    Result<bool> outcome = false;
    std::size_t current = link;
    for (;;) {
      if (memo[current].state == Resolution::Done) {
        outcome = memo[current].outcome;
        break;
      }
      if (memo[current].state == Resolution::Visiting) {
        outcome = fail(Error::SymlinkCycle);
        break;
      }
      memo[current].state = Resolution::Visiting;
      chain.push_back(current);

      const Entry& e = recipe.entries[current];
      stack.clear();
      std::string_view dir = e.path;
      auto slash = dir.rfind('/');
      dir = slash == std::string_view::npos ? std::string_view() : dir.substr(0, slash);
      splitInto(dir, stack);
      bool climbed_out = false;
      std::string_view text = *e.link_target;
      std::size_t pos = 0;
      while (pos <= text.size()) {
        auto next = text.find('/', pos);
        if (next == std::string_view::npos) next = text.size();
        std::string_view c = text.substr(pos, next - pos);
        if (c == "..") {
          if (stack.empty()) {
            climbed_out = true;
            break;
          }
          stack.pop_back();
        } else if (c != "." && !c.empty()) {
          stack.push_back(c);
        }
        pos = next + 1;
      }
      if (climbed_out) {
        outcome = fail(Error::InvalidLinkTarget);
        break;
      }
      if (stack.empty()) {
        outcome = true;  // the top-level directory itself
        break;
      }
      joined.clear();
      for (std::size_t k = 0; k < stack.size(); ++k) {
        if (k) joined.push_back('/');
        joined.append(stack[k]);
      }
      auto found = by_path.find(joined);
      if (found == by_path.end()) {
        outcome = false;
        break;
      }
      const Entry& named = recipe.entries[found->second];
      if (named.kind != Kind::symlink) {
        outcome = named.kind == Kind::directory;
        break;
      }
      current = found->second;
    }
    for (std::size_t c : chain) {
      memo[c].state = Resolution::Done;
      memo[c].outcome = outcome;
    }
    return outcome;
  }

  static void splitInto(std::string_view path, std::vector<std::string_view>& out) {
    if (path.empty()) return;
    std::size_t pos = 0;
    for (;;) {
      auto next = path.find('/', pos);
      if (next == std::string_view::npos) {
        out.push_back(path.substr(pos));
        return;
      }
      out.push_back(path.substr(pos, next - pos));
      pos = next + 1;
    }
  }

  Result<void> applyDirectoryModes(const ArchiveRecipe& recipe) {
    std::vector<const Entry*> dirs;
    for (const Entry& e : recipe.entries)
      if (e.kind == Kind::directory) dirs.push_back(&e);
    auto depth = [](const Entry* e) { return std::count(e->path.begin(), e->path.end(), '/'); };
    std::stable_sort(dirs.begin(), dirs.end(), [&](const Entry* a, const Entry* b) { return depth(a) > depth(b); });
    for (const Entry* e : dirs) {
      Dir parent = PT_TRY(openParent(t_.io, t_.root_dir, e->path, false));
      Dir dir = PT_TRY(t_.io.openDir(parent, lastComponent(e->path), false));
      PT_TRY(t_.io.chmod(dir, e->mode));
    }
    return t_.io.chmod(t_.root_dir, recipe.root_mode);
  }

  ExtractionTarget& t_;
  std::optional<std::uint32_t> mask_;
  std::optional<Dir> cached_;
  std::string cached_path_;
  std::uint64_t started_ = 0;      // write-back started up to here in the current large file
  std::uint64_t small_bytes_ = 0;  // small-file bytes since the last background sync
  std::mutex sync_lock_;
  bool sync_queued_ = false;
  std::optional<Error> sync_error_;
  // Last member: a failing extraction ends the lane, which first runs the
  // sync it holds, before anything it uses is gone.
  std::unique_ptr<platform::Lane> sync_lane_;
};

// How many created files may wait for the writer lane at once: each holds
// a descriptor, and a process may have as few as 256.
constexpr std::size_t kFilesInFlight = 64;

// The writer lane: writes each file's content, sets its mode where its
// creation could not, starts its write-back and closes it, in creation
// order. Its first failure is kept; after it, nothing more is written, and
// the failure is reported ahead of anything the parser met later in the
// archive.
class FileWriter final : public ChunkConsumer {
 public:
  FileWriter(Extraction& x, ChunkPool& pool) : x_(x), pool_(pool) {}
  ~FileWriter() {
    // Runs what is posted (after a failure that is only closing) before
    // the members its jobs use are gone.
    lane_.reset();
  }

  void start() {
    auto lane = platform::Lane::start();
    if (lane) lane_ = std::move(*lane);
  }

  // Before a file is created: the kept failure, if any; waits while too
  // many files are in flight, after posting what is pending.
  Result<void> admit(Chunk* current) {
    if (failed_.load(std::memory_order_acquire)) return kept();
    if (lane_) {
      std::unique_lock guard(lock_);
      if (in_flight_ >= kFilesInFlight) {
        guard.unlock();
        flush(current);
        guard.lock();
        closed_.wait(guard, [&] { return in_flight_ < kFilesInFlight; });
      }
      ++in_flight_;
    }
    return {};
  }

  void open(File file, std::uint64_t size, std::uint32_t mode, bool needs_mode) {
    Op op{Op::Open, {}, size, mode, needs_mode, {}};
    op.file.emplace(std::move(file));
    ops_.push_back(std::move(op));
  }
  void bytes(std::string_view piece) { ops_.push_back(Op{Op::Bytes, piece, 0, 0, false, {}}); }
  void close() { ops_.push_back(Op{Op::Close, {}, 0, 0, false, {}}); }

  void flush(Chunk* current) override {
    if (ops_.empty()) return;
    if (current) ChunkPool::retain(current);
    // Shared only because a job must be copyable; the lane alone uses it.
    auto ops = std::make_shared<std::vector<Op>>(std::move(ops_));
    postTo(lane_.get(), [this, current, ops] {
      for (Op& op : *ops) run(op);
      if (current) pool_.release(current);
    });
    ops_.clear();
  }

  // Waits for everything posted; the kept failure, if any.
  Result<void> drain(Chunk* current) {
    flush(current);
    if (lane_) lane_->drain();
    return kept();
  }

 private:
  struct Op {
    enum Kind : std::uint8_t { Open, Bytes, Close } kind;
    std::string_view bytes;
    std::uint64_t size;
    std::uint32_t mode;
    bool needs_mode;
    std::optional<File> file;
  };

  Result<void> kept() {
    std::lock_guard guard(lock_);
    if (error_) return fail(*error_);
    return {};
  }

  // On the lane.
  void run(Op& op) {
    Result<void> r;
    switch (op.kind) {
      case Op::Open:
        file_ = std::move(op.file);
        size_ = op.size;
        mode_ = op.mode;
        needs_mode_ = op.needs_mode;
        done_ = 0;
        if (size_ == 0 && ok()) r = x_.written(*file_, 0, 0);
        break;
      case Op::Bytes:
        if (!ok()) break;
        r = x_.io().writeAll(*file_, op.bytes);
        if (r) {
          done_ += op.bytes.size();
          r = x_.written(*file_, done_, size_);
        }
        break;
      case Op::Close:
        // The data itself is made durable in one batch once the whole
        // archive has been extracted.
        if (ok()) r = exactMode();
        file_.reset();
        {
          std::lock_guard guard(lock_);
          --in_flight_;
        }
        closed_.notify_all();
        break;
    }
    if (!r) {
      std::lock_guard guard(lock_);
      if (!error_) error_ = r.error();
      failed_.store(true, std::memory_order_release);
    }
  }

  bool ok() const noexcept { return !failed_.load(std::memory_order_relaxed); }

  // The file ends with exactly its recorded mode. A file created with it
  // has it only where the umask alone decided: a default ACL on the
  // directory replaces the umask at creation (and keeps group and other
  // bits from it), so the mode is checked through the handle and set where
  // it differs.
  Result<void> exactMode() {
    if (!needs_mode_) {
      const platform::Stat st = PT_TRY(x_.io().stat(*file_));
      if ((st.mode & 07777) == mode_) return {};
    }
    return x_.io().chmod(*file_, mode_);
  }

  Extraction& x_;
  ChunkPool& pool_;
  std::vector<Op> ops_;  // the parser's, until posted
  // The lane's own.
  std::optional<File> file_;
  std::uint64_t size_ = 0;
  std::uint64_t done_ = 0;
  std::uint32_t mode_ = 0;
  bool needs_mode_ = false;
  // Shared.
  std::mutex lock_;
  std::condition_variable closed_;
  std::size_t in_flight_ = 0;
  std::optional<Error> error_;
  std::atomic<bool> failed_{false};
  std::unique_ptr<platform::Lane> lane_;
};

class TarIndexer {
 public:
  TarIndexer(std::pmr::memory_resource* allocator, platform::ByteSource& source, std::optional<std::uint64_t> limit,
             ExtractionTarget* target)
      : allocator_(allocator),
        owned_(allocator),
        recipe_(owned_.recipe()),
        in_(source, limit, limit && target),
        limit_(limit),
        target_(target) {
    if (target) {
      extraction_.emplace(*target);
      writer_.emplace(*extraction_, in_.pool());
      in_.attach(&*writer_);
    }
  }

  Result<Owned> run() {
    in_.start();
    if (writer_) writer_->start();
    auto done = parse();
    if (done) return std::move(owned_);
    in_.stop();
    // Whatever the writer lane failed on lies earlier in the archive than
    // the point the parser has reached.
    const Result<void> written = writer_ ? writer_->drain(in_.current()) : Result<void>();
    // Only now: the writer lane is the one that starts the sync lane.
    if (extraction_) extraction_->stop();
    if (!written) return fail(written.error());
    return fail(done.error());
  }

 private:
  Result<void> parse() {
    for (;;) {
      if (limit_ && in_.position() == *limit_) return fail(Error::TruncatedTar);
      auto got = PT_TRY(in_.readSome(header_.data(), kBlock, true));
      if (got < kBlock) return fail(Error::TruncatedTar);
      std::string_view h(header_.data(), kBlock);
      if (allZero(h)) break;

      std::uint64_t sum = 0;
      for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? 0x20u : static_cast<unsigned char>(h[i]);
      std::uint64_t checksum = PT_TRY(tarNumber(h.substr(148, 8)));
      if (checksum != sum) return fail(Error::InvalidTarChecksum);
      std::uint64_t size = PT_TRY(tarNumber(h.substr(124, 12)));

      char type = h[156];
      if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
        PT_TRY(extension(type, size));
      } else {
        PT_TRY(member(h, type, size));
      }
    }
    return endOfArchive();
  }

  Result<void> extension(char type, std::uint64_t size) {
    if (size > kMaxExtensionBytes) return fail(Error::TarExtensionTooLarge);
    std::size_t padded = static_cast<std::size_t>((size + kBlock - 1) / kBlock * kBlock);
    extension_data_.resize(padded);
    auto got = PT_TRY(in_.readSome(extension_data_.data(), padded, true));
    if (got < padded) return fail(Error::TruncatedTar);
    std::string_view data(extension_data_.data(), static_cast<std::size_t>(size));
    if (type == 'L' || type == 'K') {
      while (!data.empty() && (data.back() == '\0' || data.back() == '\n')) data.remove_suffix(1);
      (type == 'L' ? local_.path : local_.link) = owned_.copy(data);
      return {};
    }
    return parsePaxRecords(data, type == 'x' ? local_ : global_, owned_);
  }

  Result<void> member(std::string_view h, char type, std::uint64_t header_size) {
    std::string_view name = fieldText(h.substr(0, 100));
    std::string joined;
    if (h.substr(257, 6) == std::string_view("ustar\0", 6)) {
      std::string_view prefix = fieldText(h.substr(345, 155));
      if (!prefix.empty()) {
        joined.reserve(prefix.size() + 1 + name.size());
        joined.append(prefix).append("/").append(name);
        name = joined;
      }
    }
    // A name taken from an override already lives in the arena; one from
    // the header block is copied once it has passed.
    bool name_kept = true;
    if (local_.path) {
      name = *local_.path;
    } else if (global_.path) {
      name = *global_.path;
    } else {
      name_kept = false;
    }
    while (name.size() >= 2 && name[0] == '.' && name[1] == '/') name.remove_prefix(2);
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    PT_TRY(validatePathFor(name));

    auto slash = name.find('/');
    std::string_view first = name.substr(0, slash);
    std::string_view rest = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (!root_) {
      root_ = owned_.copy(first);
      if (extraction_) PT_TRY(extraction_->openRoot(*root_));
    } else if (first != *root_) {
      return fail(Error::MultipleArchiveRoots);
    }

    std::uint64_t size = local_.size ? *local_.size : global_.size ? *global_.size : header_size;
    std::uint32_t mode = static_cast<std::uint32_t>(PT_TRY(tarNumber(h.substr(100, 8))) & 0777);
    const bool link_kept = local_.link || global_.link;
    std::string_view link = local_.link ? *local_.link : global_.link ? *global_.link : fieldText(h.substr(157, 100));
    const auto keep = [&](std::string_view text, bool kept) { return kept ? text : owned_.copy(text); };
    Kind kind;
    switch (type) {
      case '\0':
      case '0':
      case '7': kind = Kind::file; break;
      case '1': kind = Kind::hardlink; break;
      case '2': kind = Kind::symlink; break;
      case '5': kind = Kind::directory; break;
      default: return fail(Error::UnsupportedTarType);
    }
    if (kind != Kind::file && size != 0) return fail(Error::InvalidTarSize);

    if (rest.empty()) {
      if (kind != Kind::directory) return fail(Error::InvalidArchiveRoot);
      recipe_.root_mode = mode;
      local_.clear();
      return {};
    }
    if (recipe_.entries.size() >= kMaxEntries) return fail(Error::TooManyArchiveEntries);

    Entry entry;
    entry.path = keep(rest, name_kept);
    entry.kind = kind;
    entry.mode = mode;
    entry.tar_offset = in_.position();
    switch (kind) {
      case Kind::file: PT_TRY(fileContent(entry, size)); break;
      case Kind::directory:
        if (extraction_) PT_TRY(extraction_->makeDirectory(entry.path));
        break;
      case Kind::symlink:
        PT_TRY(validateLinkTargetFor(entry.path, link));
        entry.link_target = keep(link, link_kept);
        break;
      case Kind::hardlink: {
        std::string_view root = *root_;
        if (link.size() < root.size() + 1 || !link.starts_with(root) || link[root.size()] != '/')
          return fail(Error::InvalidLinkTarget);
        std::string_view target = link.substr(root.size() + 1);
        PT_TRY(validatePathFor(target));
        entry.link_target = keep(target, link_kept);
        break;
      }
    }
    recipe_.entries.push_back(entry);
    local_.clear();
    return {};
  }

  Result<void> fileContent(Entry& entry, std::uint64_t size) {
    if (writer_) {
      PT_TRY(writer_->admit(in_.current()));
      bool needs_mode = false;
      File file = PT_TRY(extraction_->createFile(entry.path, entry.mode, needs_mode));
      writer_->open(std::move(file), size, entry.mode, needs_mode);
    }
    flushLiteral();
    recipe_.spans.push_back(Span{std::nullopt, entry.path, size});

    std::uint64_t remaining = size;
    while (remaining > 0) {
      std::uint64_t n = std::min<std::uint64_t>(remaining, kChunkSize);
      auto got = PT_TRY(in_.consume(n, false, [&](std::string_view piece) -> Result<void> {
        in_.fileBytes(piece);
        if (writer_) writer_->bytes(piece);
        return {};
      }));
      if (got < n) return fail(Error::TruncatedTar);
      remaining -= n;
    }
    if (writer_) writer_->close();
    // The digest lane writes the hex; it is copied into the entry (this one
    // goes into the list next) before validation.
    in_.fileDone(&file_digests_.emplace_back());
    file_entries_.push_back(recipe_.entries.size());
    entry.size = size;

    if (size > kU64Max - (kBlock - 1)) return fail(Error::InvalidTarSize);
    std::size_t padding = static_cast<std::size_t>((kBlock - size % kBlock) % kBlock);
    auto got = PT_TRY(in_.readSome(header_.data(), padding, true));
    if (got < padding) return fail(Error::TruncatedTar);
    return {};
  }

  Result<void> endOfArchive() {
    auto got = PT_TRY(in_.readSome(header_.data(), kBlock, true));
    if (got < kBlock) return fail(Error::TruncatedTar);
    if (!allZero(std::string_view(header_.data(), kBlock))) return fail(Error::InvalidTarTrailer);

    auto zeros = [](std::string_view piece) -> Result<void> {
      if (!allZero(piece)) return fail(Error::InvalidTarTrailer);
      return {};
    };
    if (limit_) {
      while (in_.position() < *limit_) {
        std::uint64_t n = std::min<std::uint64_t>(*limit_ - in_.position(), kChunkSize);
        auto n_got = PT_TRY(in_.consume(n, true, zeros));
        if (n_got < n) return fail(Error::TruncatedTar);
      }
    } else {
      for (;;) {
        auto n_got = PT_TRY(in_.consume(kChunkSize, true, zeros));
        if (n_got < kChunkSize) break;
      }
    }
    if (in_.position() % kBlock != 0) return fail(Error::InvalidTarSize);
    if (limit_ && target_) {
      if (PT_TRY(in_.probeOneMore())) return fail(Error::InvalidTarTrailer);
    }
    if (!root_ || local_.any()) return fail(Error::TruncatedTar);
    flushLiteral();

    recipe_.schema_version = 1;
    recipe_.root = *root_;
    recipe_.archive_size = in_.position();
    recipe_.archive_sha256 = owned_.copy(in_.digestHex());
    in_.filesDone();
    if (writer_) PT_TRY(writer_->drain(in_.current()));
    for (std::size_t i = 0; i < file_entries_.size(); ++i)
      recipe_.entries[file_entries_[i]].sha256 = owned_.copy(std::string_view(file_digests_[i].data(), 64));
    // Temporary tables of validation go to the caller's allocator so that
    // they are freed at once instead of staying in the result's arena.
    PT_TRY(validate(allocator_, recipe_));
    if (extraction_) PT_TRY(extraction_->finish(recipe_));
    return {};
  }

  // The recorded bytes that no span holds yet become one literal span.
  void flushLiteral() {
    std::string& literal = in_.literal();
    std::size_t n = literal.size();
    char* hex = static_cast<char*>(owned_.arena()->allocate(n * 2 + 1, 1));
    platform::hexInto(hex, literal);
    recipe_.spans.push_back(Span{std::string_view(hex, n * 2), std::nullopt, n});
    literal.clear();
  }

  std::pmr::memory_resource* allocator_;
  Owned owned_;
  ArchiveRecipe& recipe_;
  // Filled by the file digest lane, so it outlives the reader's lanes; a
  // deque, so that an element keeps its place while later ones are added.
  std::deque<std::array<char, 64>> file_digests_;
  StreamReader in_;
  std::optional<std::uint64_t> limit_;
  ExtractionTarget* target_;
  std::optional<Extraction> extraction_;
  // After the reader and the extraction, so that it is ended first.
  std::optional<FileWriter> writer_;
  Overrides local_;
  Overrides global_;
  std::optional<std::string_view> root_;
  std::array<char, kBlock> header_{};
  std::string extension_data_;
  std::vector<std::size_t> file_entries_;
};

}  // namespace

Result<std::uint64_t> tarNumber(std::string_view field) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80)) {
    auto first = static_cast<unsigned char>(field[0]);
    if (first & 0x40) return fail(Error::InvalidTarNumber);  // negative
    std::uint64_t v = first & 0x3f;
    for (std::size_t i = 1; i < field.size(); ++i) {
      if (v >> 56) return fail(Error::Overflow);
      v = (v << 8) | static_cast<unsigned char>(field[i]);
    }
    return v;
  }
  auto pad = [](char c) { return c == '\0' || c == ' '; };
  std::size_t b = 0;
  while (b < field.size() && pad(field[b])) ++b;
  if (b == field.size()) return std::uint64_t{0};
  std::size_t e = field.size();
  while (e > b && pad(field[e - 1])) --e;
  std::uint64_t v = 0;
  for (std::size_t i = b; i < e; ++i) {
    char c = field[i];
    if (c < '0' || c > '7' || (v >> 61)) return fail(Error::InvalidTarNumber);
    v = (v << 3) | static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

Result<Owned> indexStream(std::pmr::memory_resource* allocator, platform::ByteSource& source,
                          std::optional<std::uint64_t> limit, ExtractionTarget* target) {
  if (limit && (*limit < kMinArchiveSize || *limit % kBlock != 0)) return fail(Error::InvalidTarSize);
  TarIndexer indexer(allocator, source, limit, target);
  return indexer.run();
}

}  // namespace plumtessel::archive_recipe
