#pragma once
// The ustar header block: 512 bytes, each field at a fixed offset. Both tar
// readers of the system take their fields from here, the indexer and the
// retained-tar reader of update application; each keeps its own rules for
// what a field's bytes mean.
//
//   offset length field
//   0      100    name         text up to the first NUL
//   100    8      mode         number
//   108    8      uid          number
//   116    8      gid          number
//   124    12     size         number: bytes of data after the header
//   136    12     mtime        number
//   148    8      checksum     number: see kChecksum
//   156    1      type flag    one byte
//   157    100    link name    text up to the first NUL
//   257    6      magic        "ustar" and a NUL: the prefix counts
//   263    2      version
//   265    32     user name
//   297    32     group name
//   329    8      device major
//   337    8      device minor
//   345    155    prefix       text up to the first NUL, joined before the name

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace plumtessel::tar_header {

inline constexpr std::size_t kBlockSize = 512;

struct Field {
  std::size_t offset;
  std::size_t length;
};

inline constexpr Field kName{0, 100};
inline constexpr Field kMode{100, 8};
inline constexpr Field kUid{108, 8};
inline constexpr Field kGid{116, 8};
inline constexpr Field kSize{124, 12};
inline constexpr Field kMtime{136, 12};
// The sum of the block's bytes taken as unsigned, with the checksum field's
// own eight bytes counted as spaces (it cannot hold its own sum).
inline constexpr Field kChecksum{148, 8};
inline constexpr Field kTypeFlag{156, 1};
inline constexpr Field kLinkName{157, 100};
inline constexpr Field kMagic{257, 6};
inline constexpr Field kVersion{263, 2};
inline constexpr Field kUserName{265, 32};
inline constexpr Field kGroupName{297, 32};
inline constexpr Field kDevMajor{329, 8};
inline constexpr Field kDevMinor{337, 8};
inline constexpr Field kPrefix{345, 155};

// The POSIX magic. The older GNU form ("ustar" and a space) does not enable
// the prefix.
inline constexpr std::string_view kUstarMagic{"ustar\0", 6};

// The field's bytes in a whole header block.
constexpr std::string_view field(std::string_view block, Field f) noexcept { return block.substr(f.offset, f.length); }

// A text field: its bytes up to the first NUL, all of them when there is
// none.
constexpr std::string_view text(std::string_view block, Field f) noexcept {
  const std::string_view bytes = field(block, f);
  const auto nul = bytes.find('\0');
  return nul == std::string_view::npos ? bytes : bytes.substr(0, nul);
}

constexpr char typeFlag(std::string_view block) noexcept { return block[kTypeFlag.offset]; }

constexpr bool hasUstarMagic(std::string_view block) noexcept { return field(block, kMagic) == kUstarMagic; }

// Data is padded with zero bytes to the next whole block.
constexpr std::size_t paddingAfter(std::uint64_t size) noexcept {
  return static_cast<std::size_t>((kBlockSize - size % kBlockSize) % kBlockSize);
}

}  // namespace plumtessel::tar_header
