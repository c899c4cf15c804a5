#pragma once
// The extraction half of the tar indexer: what happens on disk when the
// indexer is given a target. The parser (archive_recipe_index.cpp) creates
// the top-level directory, the directories and the files as it meets them;
// the writer lane writes the files' content, checks their modes and closes
// them; after the whole stream, the extraction makes the data durable in
// one batch (through its sync lane), creates the links and gives the
// directories their modes. Every operation goes through the target's I/O
// runtime, relative to open handles, never through a symbolic link.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/archive_chunks.h"
#include "archive/archive_index_lanes.h"
#include "archive/archive_recipe.h"
#include "platform/io.h"
#include "platform/lane.h"

namespace plumtessel::archive_recipe::indexing {

using platform::Dir;
using platform::File;
using platform::Io;

// The on-disk operations, on the parser's thread, but for `written` and the
// background sync, which the writer lane drives.
class Extraction {
 public:
  // The mask is read once, on the caller's thread.
  explicit Extraction(ExtractionTarget& target) : t_(target), mask_(target.io.creationMask()) {}

  Io& io() noexcept { return t_.io; }

  // The top-level directory must not exist yet.
  Result<void> openRoot(std::string_view root);

  // Exclusive: an existing name of any kind fails, so nothing already on
  // disk is ever written through. Where the umask leaves the member's mode
  // whole the file is created with it, and the writer only checks it.
  Result<File> createFile(std::string_view path, std::uint32_t mode, bool& needs_mode);

  // Called as a file's content is written (`done` bytes of `size` so far):
  // large files start their write-back piece by piece, small ones add up to
  // a background sync.
  Result<void> written(const File& file, std::uint64_t done, std::uint64_t size);

  Result<void> makeDirectory(std::string_view path);

  // After the whole stream has been read and the recipe validated: make
  // the extracted data durable as one batch, then create the links, then
  // give every directory its mode, deepest first, the top level last.
  Result<void> finish(const ArchiveRecipe& recipe);

  // The extraction has failed: a sync still queued for it is not made.
  void stop() noexcept {
    if (sync_lane_) sync_lane_->stop();
  }

 private:
  // A sync of the file system on the sync lane, which is started the first
  // time one is asked for. A sync still waiting to run covers this request
  // too. Its error is kept for the final sync to report, where the one
  // batch sync would have failed.
  void backgroundSync();

  // Every sync of one extraction is issued by one lane, in order.
  Result<void> finalSync();

  // The directory that received the last member stays open: archives list
  // the members of a directory together, and walking the whole path again
  // for each of them costs more system calls than the member itself. The
  // tree only grows while the stream is read (nothing is removed or
  // renamed, and links come last), so the handle names what a fresh walk
  // would reach.
  Result<const Dir*> parentOf(std::string_view path);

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

  Result<void> createLinks(const ArchiveRecipe& recipe);

  // Whether the link names a directory, resolved lexically through the
  // recipe's own entries. The outcome of a link depends on that link alone,
  // so it is kept: a long chain is walked once, not once per link in it.
  static Result<bool> directoryFlag(const ArchiveRecipe& recipe,
                                    const std::unordered_map<std::string_view, std::size_t>& by_path,
                                    std::vector<FlagMemo>& memo, std::size_t link);

  static void splitInto(std::string_view path, std::vector<std::string_view>& out);

  Result<void> applyDirectoryModes(const ArchiveRecipe& recipe);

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

// The writer lane: writes each file's content, checks its mode (sets it
// where its creation could not give it), starts its write-back and closes
// it, in creation order. Its first failure is kept; after it, nothing more
// is written, and the failure is reported ahead of anything the parser met
// later in the archive. It exists because a write waits on the disk, which
// the parser need not: the content is handed over by chunk, in the order
// the parser met it.
class ExtractionWriter final : public ChunkConsumer {
 public:
  ExtractionWriter(Extraction& x, ChunkPool& pool) : x_(x), pool_(pool) {}
  ~ExtractionWriter() {
    // Runs what is posted (after a failure that is only closing) before
    // the members its jobs use are gone.
    lane_.reset();
  }

  void start();

  // Before a file is created: the kept failure, if any; waits while too
  // many files are in flight, after posting what is pending.
  Result<void> admit(Chunk* current);

  void open(File file, std::uint64_t size, std::uint32_t mode, bool needs_mode) {
    Op op{Op::Open, {}, size, mode, needs_mode, {}};
    op.file.emplace(std::move(file));
    ops_.push_back(std::move(op));
  }
  void bytes(std::string_view piece) { ops_.push_back(Op{Op::Bytes, piece, 0, 0, false, {}}); }
  void close() { ops_.push_back(Op{Op::Close, {}, 0, 0, false, {}}); }

  void flush(Chunk* current) override;

  // Waits for everything posted; the kept failure, if any.
  Result<void> drain(Chunk* current);

 private:
  struct Op {
    enum Kind : std::uint8_t { Open, Bytes, Close } kind;
    std::string_view bytes;
    std::uint64_t size;
    std::uint32_t mode;
    bool needs_mode;
    std::optional<File> file;
  };

  Result<void> kept();

  // On the lane.
  void run(Op& op);

  bool ok() const noexcept { return !failed_.load(std::memory_order_relaxed); }

  // The file ends with exactly its recorded mode. A file created with it
  // has it only where the umask alone decided: a default ACL on the
  // directory replaces the umask at creation (and keeps group and other
  // bits from it), so the mode is checked through the handle and set where
  // it differs.
  Result<void> exactMode();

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

}  // namespace plumtessel::archive_recipe::indexing
