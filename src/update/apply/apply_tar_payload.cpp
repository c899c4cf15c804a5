#include "update/apply/apply_tar_payload.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "archive/tar_header.h"
#include "platform/globals.h"
#include "platform/log.h"
#include "platform/path.h"

namespace plumtessel::main {

namespace {

namespace th = tar_header;

constexpr std::size_t kBlock = th::kBlockSize;
constexpr std::size_t kReadBufferBytes = 65536;
constexpr std::size_t kWindowBytes = 4096;
// Unread bytes move to the front only once the read position passes this,
// so after a top-up at least 1,024 bytes (a link target, or a header and a
// small PAX record) are always in the window unless the payload has ended.
constexpr std::size_t kCompactAfter = 3072;
constexpr std::size_t kMaxLinkTarget = 1024;
constexpr std::uint32_t kDefaultFileMode = 0666;

platform::Io& io() { return *g_io; }

// The payload seen through a fixed window, refilled from a larger read
// buffer, so memory stays the same whatever the archive holds.
class Window {
 public:
  explicit Window(const platform::File& payload)
      : payload_(payload), buffer_(std::make_unique<char[]>(kReadBufferBytes)) {}

  Result<void> topUp() {
    if (pos_ > kCompactAfter) {
      std::memmove(window_, window_ + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    while (end_ < kWindowBytes) {
      if (buf_pos_ == buf_end_) {
        if (eof_) break;
        auto n = io().read(payload_, std::span<char>(buffer_.get(), kReadBufferBytes));
        if (!n) return fail(Error::ReadFailed);
        if (*n == 0) {
          eof_ = true;
          break;
        }
        buf_pos_ = 0;
        buf_end_ = *n;
      }
      const std::size_t take = std::min(kWindowBytes - end_, buf_end_ - buf_pos_);
      std::memcpy(window_ + end_, buffer_.get() + buf_pos_, take);
      end_ += take;
      buf_pos_ += take;
    }
    return {};
  }

  std::size_t unread() const noexcept { return end_ - pos_; }
  std::string_view peek(std::size_t n) const noexcept { return {window_ + pos_, n}; }
  void advance(std::size_t n) noexcept { pos_ += n; }

  // Consumes `n` bytes, handing each piece to `sink`; the payload ending
  // first is `UnexpectedEndOfStream`.
  template <class Sink>
  Result<void> consume(std::uint64_t n, Sink&& sink) {
    while (n > 0) {
      PT_TRY(topUp());
      if (unread() == 0) return fail(Error::UnexpectedEndOfStream);
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(unread(), n));
      PT_TRY(sink(peek(piece)));
      advance(piece);
      n -= piece;
    }
    return {};
  }

  Result<void> skip(std::uint64_t n) {
    return consume(n, [](std::string_view) -> Result<void> { return {}; });
  }

 private:
  const platform::File& payload_;
  std::unique_ptr<char[]> buffer_;
  std::size_t buf_pos_ = 0;
  std::size_t buf_end_ = 0;
  bool eof_ = false;
  char window_[kWindowBytes];
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// Absolute names, drive letters and ".." parts (with either separator)
// could name something outside the tree.
bool escapesTree(std::string_view name) noexcept {
  if (name.empty()) return false;
  if (name[0] == '/' || name[0] == '\\') return true;
  if (name.size() >= 2 && name[1] == ':') return true;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The directory a (relative) entry name lies in: empty, the tree itself,
// for a name without "/".
std::string_view parentOf(std::string_view name) noexcept {
  return platform::beforeLastSlash(name).value_or(std::string_view());
}

// A last part that is empty or "." names the directory the entry lies in,
// which no file or link can replace; no call is made with such a name.
bool namesItsDirectory(std::string_view leaf) noexcept { return leaf.empty() || leaf == "."; }

// A symbolic link met on the way is the archive trying to write elsewhere.
Error throughLink(Error e) noexcept { return e == Error::SymLinkLoop ? Error::PathTraversal : e; }

// Creates and opens the directories of `path` below `tree` one part at a
// time, never through a symbolic link. Empty and "." parts are passed over.
// The last parent used is kept open: archives list a directory's files one
// after another, so most entries need no walk at all.
class Directories {
 public:
  explicit Directories(const platform::Dir& tree) : tree_(tree) {}

  Result<const platform::Dir*> open(std::string_view path) {
    if (cached_ && path == cached_path_) return &cached_dir_;
    cached_ = false;
    platform::Dir opened;
    const platform::Dir* at = &tree_;
    for (const std::string_view part : platform::pathComponents(path)) {
      if (part.empty() || part == ".") continue;
      if (auto made = io().makeDir(*at, part, 0777); !made && made.error() != Error::PathAlreadyExists) {
        return fail(made.error());
      }
      auto next = io().openDir(*at, part, false);
      if (!next) return fail(throughLink(next.error()));
      opened = std::move(*next);
      at = &opened;
    }
    if (at == &tree_) return &tree_;
    cached_dir_ = std::move(opened);
    cached_path_.assign(path);
    cached_ = true;
    return &cached_dir_;
  }

 private:
  const platform::Dir& tree_;
  platform::Dir cached_dir_;
  std::string cached_path_;
  bool cached_ = false;
};

// The whole field goes to the numeric rule, which itself drops the NUL and
// space bytes that end it; a field with anything after its first NUL does
// not parse and gives the default.
std::uint32_t fileMode(std::string_view field) noexcept {
  auto mode = parseApplyUpdateTarOctal(field, std::numeric_limits<std::uint32_t>::max());
  if (!mode || *mode == 0) return kDefaultFileMode;
  return static_cast<std::uint32_t>(*mode & 0xFFFF) & 07777;
}

Result<void> writeFile(Window& window, Directories& dirs, std::string_view name, std::string_view mode_field,
                       std::uint64_t size, std::uint64_t padding) {
  const platform::Dir* parent = PT_TRY(dirs.open(parentOf(name)));
  const std::string_view leaf = platform::afterLastSlash(name);
  if (namesItsDirectory(leaf)) return fail(Error::IsDir);
  auto file = io().openFile(*parent, leaf,
                            {.access = platform::Access::Write,
                             .create = true,
                             .truncate = true,
                             .nonblock = true,
                             .mode = fileMode(mode_field)});
  if (!file) return fail(throughLink(file.error()));
  PT_TRY(window.consume(size, [&](std::string_view piece) { return io().writeAll(*file, piece); }));
  return window.skip(padding);
}

Result<void> writeLink(Window& window, Directories& dirs, std::string_view name, std::uint64_t size,
                       std::uint64_t padding) {
  const std::size_t target_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(size, kMaxLinkTarget));
  PT_TRY(window.topUp());
  if (window.unread() < target_bytes) return fail(Error::UnexpectedEndOfStream);
  const std::string target(window.peek(target_bytes));
  const platform::Dir* parent = PT_TRY(dirs.open(parentOf(name)));
  const std::string_view leaf = platform::afterLastSlash(name);
  if (namesItsDirectory(leaf)) {
    platform::log::linef("Warning: Could not create symlink {} -> {}: error.{}", name, target,
                         errorName(Error::PathAlreadyExists));
  } else if (!io().symlinkAt(target, *parent, leaf)) {
    (void)io().unlinkAt(*parent, leaf);
    if (auto again = io().symlinkAt(target, *parent, leaf); !again) {
      platform::log::linef("Warning: Could not create symlink {} -> {}: error.{}", name, target,
                           errorName(again.error()));
    }
  }
  PT_TRY(window.skip(size));
  return window.skip(padding);
}

}  // namespace

Result<std::uint64_t> parseApplyUpdateTarOctal(std::string_view field, std::uint64_t max) {
  while (!field.empty() && field.front() == '0') field.remove_prefix(1);
  while (!field.empty() && (field.back() == '\0' || field.back() == ' ')) field.remove_suffix(1);
  if (field.empty()) return 0;
  bool negative = false;
  if (field.front() == '+' || field.front() == '-') {
    negative = field.front() == '-';
    field.remove_prefix(1);
  }
  if (field.empty() || field.front() == '_' || field.back() == '_') return fail(Error::InvalidCharacter);
  std::uint64_t value = 0;
  for (char c : field) {
    if (c == '_') continue;
    if (c < '0' || c > '7') return fail(Error::InvalidCharacter);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 8) return fail(Error::Overflow);
    value = value * 8 + digit;
  }
  // An unsigned field holds no negative number but minus zero.
  if (negative && value != 0) return fail(Error::Overflow);
  return value;
}

Result<void> extractApplyUpdateTarPayload(const platform::File& payload, const platform::Dir& tree) {
  Window window(payload);
  Directories dirs(tree);
  for (;;) {
    PT_TRY(window.topUp());
    if (window.unread() == 0) return {};
    if (window.unread() < kBlock) return fail(Error::UnexpectedEndOfStream);
    const std::string header(window.peek(kBlock));
    window.advance(kBlock);
    const std::string_view h(header);

    const std::uint64_t size =
        PT_TRY(parseApplyUpdateTarOctal(th::field(h, th::kSize), std::numeric_limits<std::uint64_t>::max()));
    const std::uint64_t padding = th::paddingAfter(size);
    std::string name(th::text(h, th::kName));
    if (th::hasUstarMagic(h)) {
      const std::string_view prefix = th::text(h, th::kPrefix);
      if (!prefix.empty()) name = std::string(prefix) + "/" + name;
    }
    const char type = th::typeFlag(h) == '\0' ? '0' : th::typeFlag(h);

    if (escapesTree(name)) return fail(Error::PathTraversal);

    switch (type) {
      case '0':
        if (name.empty() && size == 0) return {};
        PT_TRY(writeFile(window, dirs, name, th::field(h, th::kMode), size, padding));
        break;
      case '2':
        if (name.empty() && size == 0) return {};
        if (size == 0) break;
        PT_TRY(writeLink(window, dirs, name, size, padding));
        break;
      case '5':
        if (!name.empty()) PT_TRY(dirs.open(name));
        break;
      case 'x':
      case 'g':
        // Extension records are not applied; they only have to fit the
        // window, which bounds what a header may carry.
        if (size > window.unread() || padding > window.unread() - size) return fail(Error::TarHeadersTooBig);
        window.advance(static_cast<std::size_t>(size + padding));
        break;
      default: return fail(Error::TarUnsupportedFileType);
    }
  }
}

}  // namespace plumtessel::main
