// The tar stream indexer and the extraction it performs while reading.
// Archives are built byte by byte here so that each case shows exactly the
// header field it is about.

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_chunks.h"
#include "archive/archive_recipe.h"
#include "platform/byte_source.h"
#include "platform/digest.h"
#include "platform/io.h"
#include "platform/task.h"
#include "support/fault_io.h"
#include "support/test_support.h"

namespace plumtessel::archive_recipe {
namespace {

using namespace std::string_literals;
using platform::Dir;

// ---- Building archives -----------------------------------------------------

struct Header {
  // Describes one 512-byte header block before encoding. The defaults give a regular file with
  // mode 0644, so a test names just the fields it is about, and the two raw fields let it place
  // bytes that octal() could not produce.
  std::string name;
  char type = '0';
  std::uint64_t size = 0;
  std::uint32_t mode = 0644;
  std::string link;
  std::string prefix;
  // The literal is split because \0 followed by 00 would be read as the single octal escape \000.
  // The explicit 8 keeps the NUL and the version digits, which a conversion from a plain C string
  // would cut off.
  std::string magic = std::string(
      "ustar\0"
      "00",
      8);                                 // magic and version
  std::optional<std::string> size_field;  // raw field bytes instead of `size`
  std::optional<std::string> mode_field;
  bool signed_checksum = false;  // the sum of signed bytes, as some old writers did
};

// Overwrites up to width bytes in place. As many bytes are taken out as are put in, so the block
// keeps its 512 bytes and later offsets hold; a shorter value leaves the rest of its field as it
// was, normally NUL.
void put(std::string& block, std::size_t at, std::string_view bytes, std::size_t width) {
  block.replace(at, std::min(bytes.size(), width), bytes.substr(0, width));
}

// Gives width - 1 zero-padded octal digits and a closing NUL: octal(0644, 8) is "0000644" plus
// NUL, exactly the 8 bytes of the mode field.
std::string octal(std::uint64_t v, std::size_t width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(v));
  return std::string(buf) + '\0';
}

// Encodes the fields at their ustar offsets and computes the checksum last, since it covers the
// whole block. Names are cut at 100 bytes and prefixes at 155; a longer name has to come through
// extension().
std::string header(const Header& h) {
  std::string b(512, '\0');
  put(b, 0, h.name, 100);
  put(b, 100, h.mode_field ? *h.mode_field : octal(h.mode, 8), 8);
  put(b, 108, octal(0, 8), 8);
  put(b, 116, octal(0, 8), 8);
  put(b, 124, h.size_field ? *h.size_field : octal(h.size, 12), 12);
  put(b, 136, octal(0, 12), 12);
  b[156] = h.type;
  put(b, 157, h.link, 100);
  put(b, 257, h.magic, 8);
  put(b, 345, h.prefix, 155);
  // The sum is defined with its own field read as eight spaces, so they must be in place before
  // the loop below adds up the block.
  put(b, 148, "        ", 8);
  long sum = 0;
  // The two sums differ only for bytes from 0x80 up: 0xc3 adds 195 unsigned but takes away 61 when
  // signed. An ASCII header gives the same result both ways.
  for (char c : b) sum += h.signed_checksum ? static_cast<signed char>(c) : static_cast<unsigned char>(c);
  char chk[8];
  std::snprintf(chk, sizeof chk, "%06lo", static_cast<unsigned long>(sum));
  // Six octal digits are enough, as 512 bytes of 255 add up to 130560, which is 377000 in octal.
  // The field closes with NUL and space.
  put(b, 148, std::string(chk, 6) + '\0' + ' ', 8);
  return b;
}

// The outer remainder keeps whole blocks as they are: 5 bytes gain 507 zeros, while 0 or 512 bytes
// gain none.
std::string padded(std::string data) {
  data.append((512 - data.size() % 512) % 512, '\0');
  return data;
}

std::string file(const std::string& name, const std::string& content, std::uint32_t mode = 0644) {
  return header({.name = name, .type = '0', .size = content.size(), .mode = mode}) + padded(content);
}
std::string dir(const std::string& name, std::uint32_t mode = 0755) {
  return header({.name = name, .type = '5', .mode = mode});
}
std::string symlink(const std::string& name, const std::string& target) {
  return header({.name = name, .type = '2', .mode = 0777, .link = target});
}
std::string hardlink(const std::string& name, const std::string& target) {
  return header({.name = name, .type = '1', .link = target});
}
// An extension header ("L", "K", "x", "g") with its data.
std::string extension(char type, const std::string& data) {
  // The pax types carry the GNU name as well. It names no member: the accepted cases rely on its
  // not being taken for a second top-level name.
  return header({.name = "././@LongLink", .type = type, .size = data.size()}) + padded(data);
}
// One pax record with its correct length prefix.
std::string record(const std::string& key, const std::string& value) {
  // The length counts its own digits. A path of "x" gives an 8-byte body and "9 path=x"; with "ab"
  // the body has 9 bytes, 10 fails because two digits make 11, and the loop settles on 11.
  std::string body = " " + key + "=" + value + "\n";
  std::size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}
std::string endMarker() { return std::string(1024, '\0'); }
std::string archive(const std::string& members) { return members + endMarker(); }

// ---- Running the indexer ---------------------------------------------------

// Hands out a string piecewise and remembers how far it was read; can fail
// after a given number of bytes.
class TestSource final : public platform::ByteSource {
 public:
  // The default piece of 1000 bytes is no multiple of 512, so headers and content arrive split
  // across reads and the indexer has to put them together.
  explicit TestSource(std::string bytes, std::size_t piece = 1000) : bytes_(std::move(bytes)), piece_(piece) {}
  std::optional<std::pair<std::size_t, Error>> fail_at;

  Result<std::size_t> read(std::span<char> buf) override {
    // Checked only when a read starts, so the read that crosses the mark still delivers its bytes
    // and the next one fails. A mark of 0 fails the very first read.
    if (fail_at && offset_ >= fail_at->first) return fail(fail_at->second);
    std::size_t n = std::min({buf.size(), bytes_.size() - offset_, piece_});
    std::memcpy(buf.data(), bytes_.data() + offset_, n);
    offset_ += n;
    return n;
  }
  std::size_t offset() const { return offset_; }

 private:
  std::string bytes_;
  std::size_t piece_;
  std::size_t offset_ = 0;
};

// Indexes without an extraction target, so no member is written to disk. The source ends with this
// call; tests that look at the recipe afterwards rely on it holding its own text. Without a limit
// an accepted archive is read to the end of the source.
Result<Owned> index(const std::string& bytes, std::optional<std::uint64_t> limit = std::nullopt) {
  TestSource source(bytes);
  return indexStream(std::pmr::get_default_resource(), source, limit, nullptr);
}

// "L512 P:a:5 L1531": literal spans by size, path spans by path and size.
std::string spanShape(const ArchiveRecipe& r) {
  std::string out;
  for (const Span& s : r.spans) {
    if (!out.empty()) out += ' ';
    out += s.literal_hex ? "L" + std::to_string(s.size) : "P:" + std::string(*s.path) + ":" + std::to_string(s.size);
  }
  return out;
}

// "a file 644 5" or "l symlink 777 0 ->../x", one per entry, joined by "; ".
std::string entryShape(const ArchiveRecipe& r) {
  std::string out;
  for (const Entry& e : r.entries) {
    if (!out.empty()) out += "; ";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", e.mode);
    out += std::string(e.path) + " " + std::string(kindName(e.kind)) + " " + mode + " " + std::to_string(e.size);
    if (e.link_target) out += " ->" + std::string(*e.link_target);
  }
  return out;
}

std::string hexOf(std::string_view bytes) {
  std::vector<std::uint8_t> v(bytes.begin(), bytes.end());
  return platform::hexLower(v);
}

// ---- Tar numbers -------------------------------------------------------------

TEST(TarNumber, ReadsOctalTextAndBase256) {
  struct Case {
    std::string field;
    std::optional<std::uint64_t> value;
    Error error = Error::Unexpected;
  };
  const std::string nul8(8, '\0');
  // The s suffix keeps embedded NULs; a plain literal would end at the first. Blanks may lead or
  // trail the digits but not split them. A set top bit in the first byte switches to big-endian
  // base 256, so the last two bytes 01 02 read as 258, and a field full of 0xff is a negative
  // number, which is refused.
  const Case cases[] = {
      {"0000644\0"s, 0644},
      {"  644 \0\0"s, 0644},
      {nul8, 0},
      {"        ", 0},
      {"0000000000\0 "s, 0},
      {"12 4\0\0\0\0"s, std::nullopt, Error::InvalidTarNumber},
      {"0000008\0"s, std::nullopt, Error::InvalidTarNumber},
      {"00000x7\0"s, std::nullopt, Error::InvalidTarNumber},
      {"177777777777", 0177777777777},
      // 2^64 - 1 is 22 octal digits; one more digit does not fit.
      {"1777777777777777777777", UINT64_MAX},
      {"2000000000000000000000", std::nullopt, Error::InvalidTarNumber},
      {"\x80\0\0\0\0\0\0\0\0\0\x01\x02"s, 0x0102},
      {"\x80\0\0\0\xff\xff\xff\xff\xff\xff\xff\xff"s, UINT64_MAX},
      {"\x81\0\0\0\0\0\0\0\0\0\0\0"s, std::nullopt, Error::Overflow},  // needs 65 bits
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"s, std::nullopt, Error::InvalidTarNumber},
  };
  for (const Case& c : cases) {
    auto v = tarNumber(c.field);
    if (c.value) {
      ASSERT_TRUE(v) << hexOf(c.field) << ": " << errorName(v.error());
      EXPECT_EQ(*v, *c.value) << hexOf(c.field);
    } else {
      ASSERT_FALSE(v) << hexOf(c.field);
      EXPECT_EQ(v.error(), c.error) << hexOf(c.field);
    }
  }
}

// ---- Accepted archives ---------------------------------------------------------

TEST(IndexStream, RecipeShapes) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string entries;
    std::string spans;
    // Also what the root gets when the archive has no member for it, as in the row with the lone
    // file a.
    std::uint32_t root_mode = 0755;
  };
  // Headers, extension data, padding and the end marker merge into one literal until file content
  // interrupts it. With "hello" the header gives L512, the content P:a:5, then 507 bytes of
  // padding and 1024 of end marker give L1531. An empty file still gets a path span of size 0,
  // which splits the literals around it. A long name or pax header adds 1024 bytes, its own block
  // and its data, to the literal before its member.
  const Case cases[] = {
      {"only the top-level directory", archive(dir("App.app/", 0700)), "", "L1536", 0700},
      {"a file before any top-level member", archive(file("App.app/a", "hello")), "a file 644 5", "L512 P:a:5 L1531"},
      {"two empty files", archive(file("App.app/a", "") + file("App.app/b", "")), "a file 644 0; b file 644 0",
       "L512 P:a:0 L512 P:b:0 L1024"},
      {"leading ./ and trailing /", archive(dir("./App.app/") + file("./App.app/x", "1") + dir("././App.app/d/")),
       "x file 644 1; d directory 755 0", "L1024 P:x:1 L2047"},
      {"ustar prefix joined with the name",
       archive(header({.name = "Info.plist", .size = 2, .prefix = "App.app/Contents"}) + padded("<>")),
       "Contents/Info.plist file 644 2", "L512 P:Contents/Info.plist:2 L1534"},
      {"the last top-level member sets the root mode", archive(dir("App.app/", 0700) + dir("App.app", 0750)), "",
       "L2048", 0750},
      {"per-member pax path renames the next member only",
       archive(extension('x', record("path", "App.app/very/long/name")) + file("App.app/short", "") +
               file("App.app/next", "")),
       "very/long/name file 644 0; next file 644 0", "L1536 P:very/long/name:0 L512 P:next:0 L1024"},
      {"global pax path renames every later member until replaced",
       archive(dir("App.app/") + extension('g', record("path", "App.app/g1")) + file("App.app/a", "") +
               extension('g', record("path", "App.app/g2")) + file("App.app/b", "")),
       "g1 file 644 0; g2 file 644 0", "L2048 P:g1:0 L1536 P:g2:0 L1024"},
      {"a GNU long name wins over a global path",
       archive(extension('g', record("path", "App.app/global")) + extension('L', std::string("App.app/long\0", 13)) +
               file("App.app/x", "")),
       "long file 644 0", "L2560 P:long:0 L1024"},
      {"pax size overrides the header's size",
       archive(extension('x', record("size", "10")) + header({.name = "App.app/f", .size = 0}) + padded("0123456789")),
       "f file 644 10", "L1536 P:f:10 L1526"},
      {"GNU long link gives a symbolic link's text",
       archive(dir("App.app/") + dir("App.app/d/") + extension('K', "../t\n") + symlink("App.app/d/l", "ignored")),
       "d directory 755 0; d/l symlink 777 0 ->../t", "L3584"},
      {"pax keys of no interest and a 9-byte GNU.spars key are ignored",
       archive(extension('x', record("mtime", "1.5") + record("GNU.spars", "x") + record("comment", "a=b\nc")) +
               file("App.app/f", "")),
       "f file 644 0", "L1536 P:f:0 L1024"},
      {"hard link text is relative to the top-level directory",
       archive(file("App.app/a", "x") + hardlink("App.app/b", "App.app/a")), "a file 644 1; b hardlink 644 0 ->a",
       "L512 P:a:1 L2047"},
      {"symbolic link inside a subdirectory may climb to the top",
       archive(dir("App.app/d/") + symlink("App.app/d/l", "../x")), "d directory 755 0; d/l symlink 777 0 ->../x",
       "L2048"},
      {"mode keeps only the permission bits, an all-NUL mode is 0",
       archive(file("App.app/s", "", 04755) + header({.name = "App.app/z", .mode_field = std::string(8, '\0')})),
       "s file 755 0; z file 0 0", "L512 P:s:0 L512 P:z:0 L1024"},
      {"type NUL and 7 are regular files",
       archive(header({.name = "App.app/n", .type = '\0'}) + header({.name = "App.app/c", .type = '7'})),
       "n file 644 0; c file 644 0", "L512 P:n:0 L512 P:c:0 L1024"},
      {"base-256 size field",
       archive(header({.name = "App.app/b", .size_field = "\x80\0\0\0\0\0\0\0\0\0\0\x03"s}) + padded("abc")),
       "b file 644 3", "L512 P:b:3 L1533"},
      {"old GNU magic is no ustar: the prefix bytes are ignored",
       archive(header({.name = "App.app/f", .prefix = "junk", .magic = "ustar  \0"s})), "f file 644 0",
       "L512 P:f:0 L1024"},
      {"512 more zero bytes after the end marker", archive(dir("App.app/")) + std::string(512, '\0'), "", "L2048"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto owned = index(c.bytes);
    ASSERT_TRUE(owned) << errorName(owned.error());
    const ArchiveRecipe& r = owned->recipe();
    EXPECT_EQ(r.root, "App.app");
    EXPECT_EQ(r.root_mode, c.root_mode);
    EXPECT_EQ(entryShape(r), c.entries);
    EXPECT_EQ(spanShape(r), c.spans);
    // Without a limit the size covers all that was read, so the extra zero block behind the end
    // marker is counted and hashed too.
    EXPECT_EQ(r.archive_size, c.bytes.size());
    EXPECT_EQ(r.archive_sha256, platform::sha256Hex(c.bytes));
  }
}

// Checks that the recipe is enough to restore the archive: literal hex and file contents, joined
// in span order, must give back the input byte for byte, including the 8192 zeros behind the end
// marker.
TEST(IndexStream, SpansHoldTheExactBytesAndFileDigests) {
  const std::string content = "some content";
  const std::string bytes =
      archive(dir("App.app/") + file("App.app/a", content) + file("App.app/e", "")) + std::string(8192, '\0');
  auto owned = index(bytes);
  ASSERT_TRUE(owned) << errorName(owned.error());
  const ArchiveRecipe& r = owned->recipe();
  // Rebuild the stream from the spans: literal text decoded, file content in
  // place of each path span.
  std::string rebuilt;
  for (const Span& s : r.spans) {
    if (s.path) {
      rebuilt += *s.path == "a" ? content : "";
      continue;
    }
    ASSERT_EQ(s.literal_hex->size(), s.size * 2);
    for (std::size_t i = 0; i < s.size; ++i)
      rebuilt += static_cast<char>(std::stoi(std::string(s.literal_hex->substr(i * 2, 2)), nullptr, 16));
  }
  EXPECT_EQ(rebuilt, bytes);
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].sha256, platform::sha256Hex(content));
  // The offset is where the content starts, not the header: 512 for the directory plus 512 for the
  // header of a. Its 12 bytes fill one block up to 1536, and the header of e ends at 2048.
  EXPECT_EQ(r.entries[0].tar_offset, 1024u);
  EXPECT_EQ(r.entries[1].sha256, platform::sha256Hex(""));
  EXPECT_EQ(r.entries[1].tar_offset, 2048u);
  // Written and read back, the recipe is the same.
  auto again = parse(std::pmr::get_default_resource(), toJson(r));
  ASSERT_TRUE(again) << errorName(again.error());
  EXPECT_EQ(toJson(again->recipe()), toJson(r));
}

TEST(IndexStream, ExtensionDataOfExactly64KiBIsAccepted) {
  // One record filling the whole 65,536 bytes: "65536 comment=" + value + "\n".
  const std::string data = record("comment", std::string(65536 - 15, 'v'));
  // Makes sure the data sits on the bound itself; the refused archives hold the other side with a
  // header that claims 65537 bytes.
  ASSERT_EQ(data.size(), 65536u);
  auto owned = index(archive(extension('x', data) + file("App.app/f", "")));
  ASSERT_TRUE(owned) << errorName(owned.error());
  EXPECT_EQ(entryShape(owned->recipe()), "f file 644 0");
}

// ---- Refused archives ------------------------------------------------------------

TEST(IndexStream, RefusedArchives) {
  struct Case {
    const char* what;
    std::string bytes;
    Error error;
  };
  std::string bad_checksum = file("App.app/\xc3\xa9", "");
  const std::string sparse_member = extension('x', record("GNU.sparse.map", "0,1")) + file("App.app/s", "x");
  // Several rows also fix the order of checks. A device under another top-level name reports the
  // second root, not its type, and the header claiming 65537 bytes of extension data has no data
  // behind it, so reading first would give TruncatedTar. The same excess has different names by
  // place: 2^64 as a pax size is InvalidPaxRecord, a base-256 size beyond 64 bits is Overflow.
  // Rows named "ends inside" leave out archive(), which would add an end marker.
  const Case cases[] = {
      {"only the end marker", endMarker(), Error::TruncatedTar},
      {"nothing at all", "", Error::TruncatedTar},
      {"doubled slash", archive(file("App.app//x", "")), Error::InvalidArchivePath},
      {"a member named ./", archive(dir("./")), Error::InvalidArchivePath},
      {"dot-dot component", archive(dir("App.app/") + file("App.app/../x", "")), Error::InvalidArchivePath},
      {"absolute name", archive(file("/App.app/x", "")), Error::InvalidArchivePath},
      {"backslash in a name", archive(file("App.app/a\\b", "")), Error::InvalidArchivePath},
      {"second top-level name", archive(dir("App.app/") + file("Other/x", "")), Error::MultipleArchiveRoots},
      {"top-level name compared byte for byte", archive(file("App.app/y", "") + file("app.app/x", "")),
       Error::MultipleArchiveRoots},
      {"old GNU magic: prefix ignored, so a second root",
       archive(dir("App.app/") + header({.name = "Info.plist", .prefix = "App.app/Contents", .magic = "ustar  \0"s})),
       Error::MultipleArchiveRoots},
      {"checksum over signed bytes", archive(header({.name = "App.app/\xc3\xa9", .signed_checksum = true})),
       Error::InvalidTarChecksum},
      {"checksum field damaged", archive([&] {
         // Byte 150 is the third digit of the checksum field at 148. A 9 is no octal digit, so the
         // field fails as a number before any sums are compared.
         bad_checksum[150] = '9';
         return bad_checksum;
       }()),
       Error::InvalidTarNumber},
      {"one content byte changed under the checksum", archive([] {
         auto h = file("App.app/x", "");
         // The name App.app/x fills bytes 0 to 8 and byte 9 is its NUL, so byte 10 changes no
         // name. Only the sum, now off by 122, can show it.
         h[10] = 'z';
         return h;
       }()),
       Error::InvalidTarChecksum},
      {"negative base-256 size", archive(header({.name = "App.app/b", .size_field = std::string(12, '\xff')})),
       Error::InvalidTarNumber},
      {"base-256 size beyond 64 bits",
       archive(header({.name = "App.app/b", .size_field = "\x81\0\0\0\0\0\0\0\0\0\0\0"s})), Error::Overflow},
      {"space inside the mode field", archive(header({.name = "App.app/m", .mode_field = "12 4\0\0\0\0"s})),
       Error::InvalidTarNumber},
      {"empty pax path", archive(extension('x', record("path", "")) + file("App.app/f", "")),
       Error::InvalidArchivePath},
      {"GNU long name of NUL bytes only", archive(extension('L', std::string(5, '\0')) + file("App.app/f", "")),
       Error::InvalidArchivePath},
      {"pax record longer than its data", archive(extension('x', "99 path=x\n") + file("App.app/f", "")),
       Error::InvalidPaxRecord},
      {"pax record without its newline", archive(extension('x', "11 path=abc") + file("App.app/f", "")),
       Error::InvalidPaxRecord},
      {"pax record without =", archive(extension('x', "9 pathxx\n") + file("App.app/f", "")), Error::InvalidPaxRecord},
      {"pax record without a length", archive(extension('x', "path=x\n") + file("App.app/f", "")),
       Error::InvalidPaxRecord},
      {"pax record length below its minimum", archive(extension('x', "3 \n") + file("App.app/f", "")),
       Error::InvalidPaxRecord},
      {"pax size that is no number", archive(extension('x', record("size", "12a")) + file("App.app/f", "")),
       Error::InvalidPaxRecord},
      {"pax size beyond 64 bits",
       archive(extension('x', record("size", "18446744073709551616")) + file("App.app/f", "")),
       Error::InvalidPaxRecord},
      {"sparse member", archive(sparse_member), Error::UnsupportedTarType},
      {"sparse key in a global header", archive(extension('g', record("GNU.sparse.major", "1"))),
       Error::UnsupportedTarType},
      {"extension data over 64 KiB, refused before it is read",
       header({.name = "././@LongLink", .type = 'L', .size = 65537}), Error::TarExtensionTooLarge},
      {"character device", archive(dir("App.app/") + header({.name = "App.app/tty", .type = '3'})),
       Error::UnsupportedTarType},
      {"block device", archive(header({.name = "App.app/sda", .type = '4'})), Error::UnsupportedTarType},
      {"named pipe", archive(header({.name = "App.app/p", .type = '6'})), Error::UnsupportedTarType},
      {"GNU sparse type", archive(header({.name = "App.app/p", .type = 'S'})), Error::UnsupportedTarType},
      {"device refused only after its name passed",
       archive(dir("App.app/") + header({.name = "Other/tty", .type = '3'})), Error::MultipleArchiveRoots},
      {"directory with a size", archive(header({.name = "App.app/d/", .type = '5', .size = 1}) + padded("x")),
       Error::InvalidTarSize},
      {"symbolic link with a size", archive(header({.name = "App.app/l", .type = '2', .size = 1, .link = "a"})),
       Error::InvalidTarSize},
      {"top-level name given as a file", archive(file("App.app", "x")), Error::InvalidArchiveRoot},
      {"hard link text with ./", archive(file("App.app/a", "") + hardlink("App.app/b", "./App.app/a")),
       Error::InvalidLinkTarget},
      {"hard link text naming only the top level", archive(file("App.app/a", "") + hardlink("App.app/b", "App.app/")),
       Error::InvalidArchivePath},
      {"hard link to another root", archive(file("App.app/a", "") + hardlink("App.app/b", "Other/a")),
       Error::InvalidLinkTarget},
      {"hard link to a directory", archive(dir("App.app/d/") + hardlink("App.app/b", "App.app/d")),
       Error::InvalidLinkTarget},
      {"hard link to nothing", archive(file("App.app/a", "") + hardlink("App.app/b", "App.app/c")),
       Error::InvalidLinkTarget},
      {"symbolic link leaving the top-level directory", archive(symlink("App.app/l", "../x")),
       Error::InvalidLinkTarget},
      {"absolute symbolic link", archive(symlink("App.app/l", "/etc/passwd")), Error::InvalidLinkTarget},
      {"symbolic link climbing out from a subdirectory", archive(symlink("App.app/d/l", "../../x")),
       Error::InvalidLinkTarget},
      {"paths differing only in letter case", archive(file("App.app/Contents/a", "") + file("App.app/CONTENTS/A", "")),
       Error::DuplicateArchivePath},
      {"directory listed twice", archive(dir("App.app/d/") + dir("App.app/d/")), Error::DuplicateArchivePath},
      {"member below a file", archive(file("App.app/f", "") + file("App.app/f/x", "")),
       Error::NonDirectoryArchiveAncestor},
      {"member through a symbolic link", archive(symlink("App.app/l", ".") + file("App.app/l/x", "")),
       Error::NonDirectoryArchiveAncestor},
      {"ends inside a header", file("App.app/a", "").substr(0, 300), Error::TruncatedTar},
      {"ends inside content", header({.name = "App.app/a", .size = 100}) + "abc", Error::TruncatedTar},
      {"ends inside padding", header({.name = "App.app/a", .size = 1}) + "abc", Error::TruncatedTar},
      {"ends inside extension data", header({.name = "x", .type = 'x', .size = 600}) + std::string(600, 'a'),
       Error::TruncatedTar},
      {"ends after the first zero block", file("App.app/a", "") + std::string(512, '\0'), Error::TruncatedTar},
      {"ends inside the second zero block", file("App.app/a", "") + std::string(700, '\0'), Error::TruncatedTar},
      {"a long name left without its member", archive(file("App.app/a", "") + extension('L', "App.app/b")),
       Error::TruncatedTar},
      {"a pax size left without its member", archive(file("App.app/a", "") + extension('x', record("size", "1"))),
       Error::TruncatedTar},
      {"non-zero byte in the second zero block",
       file("App.app/a", "") + std::string(512, '\0') + std::string(511, '\0') + "\x01", Error::InvalidTarTrailer},
      {"garbage after the end marker", archive(file("App.app/a", "")) + padded("junk"), Error::InvalidTarTrailer},
      {"zero bytes after the end marker that are no whole block",
       archive(file("App.app/a", "")) + std::string(100, '\0'), Error::InvalidTarSize},
  };
  for (const Case& c : cases) {
    auto owned = index(c.bytes);
    ASSERT_FALSE(owned) << c.what;
    EXPECT_EQ(errorName(owned.error()), errorName(c.error)) << c.what;
  }
}

// A global header changes defaults for later members and may therefore stand last, and an x header
// with nothing but ignored keys leaves nothing pending. A pending name or size at the end marker
// is refused as TruncatedTar in the cases above.
TEST(IndexStream, TrailingGlobalHeaderAndEmptyPaxHeaderDoNotMatter) {
  for (const std::string& tail : {extension('g', record("path", "App.app/z")), extension('x', record("mtime", "1"))}) {
    auto owned = index(archive(file("App.app/a", "") + tail));
    ASSERT_TRUE(owned) << errorName(owned.error());
    EXPECT_EQ(entryShape(owned->recipe()), "a file 644 0");
  }
}

TEST(IndexStream, LimitRules) {
  // 10,240 bytes: the usual record-padded length.
  std::string bytes = archive(file("App.app/a", "x"));
  // The archive proper is 2048 bytes: header, content block and two zero blocks. That places the
  // limits below: 1024 ends after the content, 1536 after the first zero block, 2048 exactly at
  // the end marker's end.
  bytes.resize(10240, '\0');
  struct Case {
    std::string bytes;
    std::uint64_t limit;
    std::optional<Error> error;
  };
  const Case cases[] = {
      {bytes, 10240, std::nullopt},
      {bytes, 10752, Error::TruncatedTar},        // the source ends before the limit
      {bytes, 1024, Error::TruncatedTar},         // limit reached before the end marker
      {bytes, 1536, Error::TruncatedTar},         // the second zero block would pass it
      {bytes, 2048, std::nullopt},                // what follows is never read
      {bytes, 1000, Error::InvalidTarSize},       // below 1,024
      {bytes, 10000, Error::InvalidTarSize},      // not a multiple of 512
      {bytes + "trailing", 10240, std::nullopt},  // without a target the rest is never read
      {bytes.substr(0, 9728) + padded("x"), 10240, Error::InvalidTarTrailer},
  };
  for (const Case& c : cases) {
    TestSource source(c.bytes);
    auto owned = indexStream(std::pmr::get_default_resource(), source, c.limit, nullptr);
    SCOPED_TRACE("limit " + std::to_string(c.limit) + " over " + std::to_string(c.bytes.size()) + " bytes");
    if (!c.error) {
      ASSERT_TRUE(owned) << errorName(owned.error());
      // The size is the limit, not the length of the source: the row with "trailing" offers 10248
      // bytes and records 10240.
      EXPECT_EQ(owned->recipe().archive_size, c.limit);
      EXPECT_LE(source.offset(), c.limit);
    } else {
      ASSERT_FALSE(owned);
      EXPECT_EQ(errorName(owned.error()), errorName(*c.error));
    }
    if (c.limit % 512 != 0 || c.limit < 1024) {
      EXPECT_EQ(source.offset(), 0u) << "nothing read before the check";
    }
  }
}

// The content of a covers bytes 512 to 3511, so the marks test a failure on the first read and two
// inside the content.
TEST(IndexStream, SourceFailures) {
  const std::string bytes = archive(file("App.app/a", std::string(3000, 'a')));
  for (std::size_t at : {std::size_t{0}, std::size_t{1000}, std::size_t{3000}}) {
    // Even a source that reports Canceled comes out as ReadFailed; Canceled is left for the
    // cancellation of the running task, as the cancellation test further down shows.
    for (Error cause : {Error::ZstdCorruptData, Error::Canceled}) {
      TestSource source(bytes);
      source.fail_at.emplace(at, cause);
      auto owned = indexStream(std::pmr::get_default_resource(), source, std::nullopt, nullptr);
      ASSERT_FALSE(owned);
      // The source's owner reports its own cause in place of this one.
      EXPECT_EQ(owned.error(), Error::ReadFailed) << at;
    }
  }
}

// Zero bytes after a given prefix, without holding them.
class ZeroTailSource final : public platform::ByteSource {
 public:
  // total is the full length including the prefix. Zeros are made up on the fly, so the test can
  // offer four times the literal bound without allocating it.
  ZeroTailSource(std::string prefix, std::uint64_t total) : prefix_(std::move(prefix)), total_(total) {}
  Result<std::size_t> read(std::span<char> buf) override {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total_ - offset_));
    for (std::size_t i = 0; i < n; ++i)
      buf[i] = offset_ + i < prefix_.size() ? prefix_[static_cast<std::size_t>(offset_ + i)] : '\0';
    offset_ += n;
    return n;
  }

 private:
  std::string prefix_;
  std::uint64_t total_;
  std::uint64_t offset_ = 0;

 public:
  std::uint64_t offset() const { return offset_; }
};

TEST(IndexStream, RecordedBytesAreBounded) {
  // Everything after the end marker is recorded: a long run of zero bytes
  // is refused as soon as the recorded total passes 64 MiB, not at its end.
  ZeroTailSource source(archive(dir("App.app/")), 4 * kMaxLiteralBytes);
  auto owned = indexStream(std::pmr::get_default_resource(), source, std::nullopt, nullptr);
  ASSERT_FALSE(owned);
  EXPECT_EQ(owned.error(), Error::RecipeTooLarge);
  // The source is read ahead by at most the chunk pool.
  EXPECT_LE(source.offset(), kMaxLiteralBytes + (kPoolChunks + 1) * kChunkSize);
}

// Counts what is drawn from it, in use at once and at most.
class CountingResource final : public std::pmr::memory_resource {
 public:
  std::size_t peak() const { return peak_; }

 private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    void* p = std::pmr::new_delete_resource()->allocate(n, align);
    // Counts requested sizes, passed on unchanged to the default heap. The peak can rise only
    // here, so deallocation just lowers the running total.
    in_use_ += n;
    peak_ = std::max(peak_, in_use_);
    return p;
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    in_use_ -= n;
    std::pmr::new_delete_resource()->deallocate(p, n, align);
  }
  // Equal only to itself: memory taken from one counter must come back to the same one, or in_use_
  // would drift.
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }

  std::size_t in_use_ = 0;
  std::size_t peak_ = 0;
};

TEST(IndexStream, GlobalOverridesDoNotMultiplyMemory) {
  // One global header of 4 KiB applies to every later member. However many
  // members follow, the recipe holds its text once: the memory of a recipe
  // stays within a small multiple of the bytes actually read.
  const std::string text = "t/" + std::string(4000, 'x');
  std::string members = extension('g', record("linkpath", text));
  // The header's own link text is overridden by the global linkpath, so the 2000 entries share one
  // text of 4002 bytes. Each link sits in a directory of its own to keep the paths distinct.
  for (int i = 0; i < 2000; ++i) members += symlink("App.app/d" + std::to_string(i) + "/l", "ignored");
  const std::string bytes = archive(members);
  CountingResource counting;
  TestSource source(bytes);
  auto owned = indexStream(&counting, source, std::nullopt, nullptr);
  ASSERT_TRUE(owned) << errorName(owned.error());
  ASSERT_EQ(owned->recipe().entries.size(), 2000u);
  EXPECT_EQ(owned->recipe().entries.back().link_target, text);
  // The input has 1,029,632 bytes: 4608 for the global header, 2000 headers of 512, and the end
  // marker. The bound is thus about 4.1 MB, while a copy of the text for each entry would already
  // take 8 MB.
  EXPECT_LT(counting.peak(), 4 * bytes.size());
}

TEST(IndexStream, EntryCountIsBoundedBeforeContentIsRead) {
  std::string bytes;
  bytes.reserve((kMaxEntries + 2) * 512);
  for (std::size_t i = 0; i < kMaxEntries; ++i) bytes += dir("App.app/d" + std::to_string(i) + "/");
  // The 100,001st entry claims content that never comes.
  bytes += header({.name = "App.app/last", .size = 5000});
  auto owned = index(bytes);
  ASSERT_FALSE(owned);
  // Reading content first would have met the missing 5000 bytes and reported TruncatedTar.
  EXPECT_EQ(owned.error(), Error::TooManyArchiveEntries);
}

// ---- Extraction ------------------------------------------------------------------

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // 07777 keeps the setuid, setgid and sticky bits in view, so a file that kept its 04000 would
  // not pass for 0755. The lstat above reads a link itself, not its target.
  return st.st_mode & 07777;
}

// Sets the umask for a scope and puts the old one back. The umask belongs to the whole process, so
// without the destructor, which also runs when an ASSERT returns early, it would leak into later
// tests.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

class Extract : public ::testing::Test {
 protected:
  // Each call opens the temporary directory afresh and replaces dest_ and target_, so root_opened
  // speaks of the latest run. They are members because the tests read them after the call returns.
  // Files from an earlier run stay: a test that runs twice removes App.app itself, since an
  // existing top-level name is refused.
  Result<Owned> run(const std::string& bytes, std::optional<std::uint64_t> limit = std::nullopt) {
    auto dest = io_.openDir(Dir::cwd(), tmp_.path(), true);
    // EXPECT, since ASSERT returns without a value and does not compile in a function that returns
    // one.
    EXPECT_TRUE(dest);
    dest_ = std::move(*dest);
    target_.emplace(ExtractionTarget{io_, dest_});
    TestSource source(bytes, 70000);
    return indexStream(std::pmr::get_default_resource(), source, limit, &*target_);
  }
  std::string path(const std::string& rel) const { return tmp_ / rel; }

  test::TempDir tmp_;
  test::FaultIo io_;
  Dir dest_;
  std::optional<ExtractionTarget> target_;
};

TEST_F(Extract, WritesTheTreeWithExactModes) {
  // Clears all group and other bits at creation, so modes like 0755 and 0711 can only come from an
  // explicit chmod.
  Umask mask(077);
  const std::string big(200'000, 'b');
  auto owned =
      run(archive(dir("App.app/", 0750) + file("App.app/x/y", "implied parent", 0600) + file("App.app/bin", big, 0755) +
                  file("App.app/setuid", "", 04755) + dir("App.app/d/", 0711) + symlink("App.app/d/l", "../bin") +
                  hardlink("App.app/h", "App.app/bin")));
  ASSERT_TRUE(owned) << errorName(owned.error());
  EXPECT_TRUE(target_->root_opened);
  EXPECT_EQ(test::readFile(path("App.app/bin")), big);
  EXPECT_EQ(test::readFile(path("App.app/x/y")), "implied parent");
  EXPECT_EQ(modeOf(path("App.app")), 0750u);
  EXPECT_EQ(modeOf(path("App.app/x")), 0700u) << "an unlisted directory keeps its creation mode";
  EXPECT_EQ(modeOf(path("App.app/x/y")), 0600u);
  EXPECT_EQ(modeOf(path("App.app/bin")), 0755u) << "not reduced by the umask";
  EXPECT_EQ(modeOf(path("App.app/setuid")), 0755u) << "only the permission bits";
  EXPECT_EQ(modeOf(path("App.app/d")), 0711u);
  // readlink adds no closing NUL; the zeroed buffer, longer than the text, supplies it.
  char text[64] = {};
  ASSERT_GT(::readlink(path("App.app/d/l").c_str(), text, sizeof text), 0);
  EXPECT_STREQ(text, "../bin");
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(path("App.app/bin").c_str(), &a), 0);
  ASSERT_EQ(::lstat(path("App.app/h").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(entryShape(owned->recipe()).find("x/y file 600"), 0u) << "the implied parent is no entry";
}

TEST_F(Extract, DataIsMadeDurableAsOneBatchBeforeLinks) {
  // Failing the one sync splits the run in two: what exists afterwards was made before it, and
  // what is missing comes later. Two files with one sync and no fsync show that durability is
  // bought for the batch, not per file.
  io_.failNth(test::Op::SyncFileSystem, 1, Error::InputOutput);
  auto owned = run(archive(file("App.app/a", "1") + file("App.app/b", "2") + symlink("App.app/l", "a")));
  ASSERT_FALSE(owned);
  EXPECT_EQ(owned.error(), Error::InputOutput);
  EXPECT_EQ(io_.calls(test::Op::SyncFileSystem), 1);
  EXPECT_EQ(io_.calls(test::Op::Fsync), 0);
  EXPECT_TRUE(test::exists(path("App.app/b")));
  EXPECT_FALSE(test::exists(path("App.app/l"))) << "links come after the sync";
}

TEST_F(Extract, FilesGetTheirModeAtCreationWhenTheUmaskLeavesItWhole) {
  // Only a mode that the umask would reduce needs a mode of its own after
  // the content; the directories always get theirs at the end.
  struct Case {
    mode_t umask;
    std::uint32_t mode;
    int file_chmods;
  };
  // A chmod is due when umask and mode share a bit: 022 and 0666 share 022, 077 and 0640 share
  // 040, while 022 and 0755 share none.
  const Case cases[] = {{022, 0644, 0}, {022, 0755, 0}, {022, 0666, 1}, {077, 0600, 0}, {077, 0640, 1}, {0, 0777, 0}};
  for (const Case& c : cases) {
    // Prints decimal numbers: 022 0644 appears as 18 420.
    SCOPED_TRACE(std::to_string(c.umask) + " " + std::to_string(c.mode));
    Umask mask(c.umask);
    test::removeTree(path("App.app"));
    io_.reset();
    auto owned = run(archive(dir("App.app/d/", 0750) + file("App.app/d/f", "x", c.mode)));
    ASSERT_TRUE(owned) << errorName(owned.error());
    EXPECT_EQ(modeOf(path("App.app/d/f")), c.mode);
    // The directories add two calls in any case, even for App.app, which this archive does not
    // list.
    EXPECT_EQ(io_.calls(test::Op::Chmod), c.file_chmods + 2) << "d and the top level";
  }
}

TEST_F(Extract, WriteBackStartsAsDataIsWritten) {
  // A large file starts its write-back every 8 MiB and at its end; a failed
  // start fails the extraction like a failed write.
  const std::string big((20u << 20) + 7, 'w');
  const std::string bytes = archive(file("App.app/small", "s") + file("App.app/big", big) + file("App.app/after", "a"));
  auto owned = run(bytes);
  ASSERT_TRUE(owned) << errorName(owned.error());
  // big has 20 MiB and 7 bytes: starts fall at 8 MiB, at 16 MiB and at the end. The two one-byte
  // files add none.
  EXPECT_EQ(io_.calls(test::Op::StartWriteBack), 3);
  EXPECT_EQ(test::readFile(path("App.app/big")), big);

  test::removeTree(path("App.app"));
  io_.reset();
  io_.failNth(test::Op::StartWriteBack, 2, Error::InputOutput);
  auto failed = run(bytes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Error::InputOutput);
  EXPECT_TRUE(test::exists(path("App.app/big")));
}

TEST_F(Extract, BackgroundSyncOfSmallFilesFailsTheExtractionAtTheEnd) {
  // Small files add up to syncs of the file system while the stream is
  // read; an error of one of them fails the extraction where the final
  // sync would have, after every member and before any link.
  std::string members;
  // Six files of 7 MiB: each stays under the 8 MiB step for a write-back of its own, but their 42
  // MiB together are enough to set off a sync of the file system.
  for (int i = 0; i < 6; ++i)
    members += file("App.app/f" + std::to_string(i), std::string(7u << 20, static_cast<char>('a' + i)));
  members += symlink("App.app/l", "f0");
  const std::string bytes = archive(members);
  auto owned = run(bytes);
  ASSERT_TRUE(owned) << errorName(owned.error());
  EXPECT_GE(io_.calls(test::Op::SyncFileSystem), 2);
  EXPECT_EQ(io_.calls(test::Op::StartWriteBack), 0);

  test::removeTree(path("App.app"));
  io_.reset();
  // Hits a background sync, not the final one, as the run above made at least two.
  io_.failNth(test::Op::SyncFileSystem, 1, Error::NoSpaceLeft);
  auto failed = run(bytes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Error::NoSpaceLeft);
  // f5 is the last file: complete content shows that the error waited for the end of the stream.
  EXPECT_EQ(test::readFile(path("App.app/f5")), std::string(7u << 20, 'f'));
  EXPECT_FALSE(test::exists(path("App.app/l")));
}

TEST_F(Extract, EarlierWriteFailureBeatsALaterParseFailure) {
  // The write of "a" fails while a later header is damaged: the failure
  // first in archive order is the one reported, whichever lane met it.
  std::string broken = header({.name = "App.app/c", .size = 1});
  // Turns the A into @, which lowers the real sum by one against the stored one.
  broken[0] ^= 1;  // the checksum no longer holds
  struct Case {
    test::Op op;
    int n;
  };
  // Chmod is in the list because a mode the umask reduces is set after the content; the umask 077
  // below takes 044 from 0644.
  for (Case c : {Case{test::Op::WriteAll, 1}, Case{test::Op::WriteAll, 2}, Case{test::Op::Chmod, 1}}) {
    test::removeTree(path("App.app"));
    io_.reset();
    io_.failNth(c.op, c.n, Error::NoSpaceLeft);
    Umask mask(077);  // "a" and "b" then need a mode of their own
    auto owned = run(archive(file("App.app/a", std::string(100'000, 'a'), 0644) + file("App.app/b", "b", 0644) +
                             broken + padded("x")));
    ASSERT_FALSE(owned);
    EXPECT_EQ(errorName(owned.error()), errorName(Error::NoSpaceLeft));
  }
}

TEST_F(Extract, CancellationMidArchive) {
  // The task is cancelled while the source is half read: the extraction
  // ends with Canceled soon after, and nothing near the end is created.
  constexpr int kFiles = 400;
  std::string members;
  // A member takes 60,928 bytes with header and padding, so half of the stream is about 200 files.
  for (int i = 0; i < kFiles; ++i) members += file("App.app/f" + std::to_string(i), std::string(60'000, 'c'));
  const std::string bytes = archive(members);

  class GateSource final : public platform::ByteSource {
   public:
    GateSource(const std::string& bytes, std::size_t gate) : bytes_(bytes), gate_(gate) {}
    std::promise<void> reached;
    std::shared_future<void> released;
    Result<std::size_t> read(std::span<char> buf) override {
      // passed_ lets the gate stop the reader once; a second set_value on the same promise would
      // throw.
      if (offset_ >= gate_ && !passed_) {
        passed_ = true;
        reached.set_value();
        released.wait();
      }
      std::size_t n = std::min({buf.size(), bytes_.size() - offset_, std::size_t{4096}});
      std::memcpy(buf.data(), bytes_.data() + offset_, n);
      offset_ += n;
      return n;
    }

   private:
    const std::string& bytes_;
    std::size_t gate_;
    std::size_t offset_ = 0;
    bool passed_ = false;
  };

  auto dest = io_.openDir(Dir::cwd(), tmp_.path(), true);
  ASSERT_TRUE(dest);
  ExtractionTarget target{io_, *dest};
  GateSource source(bytes, bytes.size() / 2);
  std::promise<void> release;
  source.released = release.get_future().share();
  auto reached = source.reached.get_future();
  std::optional<Result<Owned>> outcome;
  // The lambda works on locals of this test by reference, so join() has to come before they are
  // read or go out of scope.
  auto task = platform::Task::start(
      [&] { outcome.emplace(indexStream(std::pmr::get_default_resource(), source, std::nullopt, &target)); });
  ASSERT_TRUE(task);
  // The order is what makes the test certain: wait until the reader stands at the gate, cancel,
  // and only then let it go. Released first, the reader could run to the end before the
  // cancellation arrives.
  reached.wait();
  task->cancel();
  release.set_value();
  task->join();
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error(), Error::Canceled);
  EXPECT_TRUE(target.root_opened);
  int made = 0;
  for (int i = 0; i < kFiles; ++i) made += test::exists(path("App.app/f" + std::to_string(i))) ? 1 : 0;
  // 200 files fit before the gate, and one more may be cut off in the middle.
  EXPECT_LE(made, kFiles / 2 + 1) << "nothing past the point of the cancellation";
  EXPECT_FALSE(test::exists(path("App.app/f" + std::to_string(kFiles - 1))));
}

TEST_F(Extract, ExistingTopLevelNameIsRefused) {
  for (bool as_dir : {true, false}) {
    test::removeTree(path("App.app"));
    if (as_dir)
      test::makeDirs(path("App.app"));
    else
      test::writeFile(path("App.app"), "");
    auto owned = run(archive(file("App.app/a", "") + file("App.app/b", "")));
    ASSERT_FALSE(owned);
    EXPECT_EQ(owned.error(), Error::PathAlreadyExists);
    // Stays false, which tells the caller that App.app was not made by this run.
    EXPECT_FALSE(target_->root_opened);
    EXPECT_FALSE(test::exists(path("App.app/a")));
  }
}

TEST_F(Extract, CollisionsOnDisk) {
  struct Case {
    const char* what;
    std::string bytes;
    Error error;
  };
  // The first three rows fail on disk, ahead of the validation, so they report file system errors;
  // plain indexing would call a repeated path DuplicateArchivePath. Making a directory twice is
  // accepted on disk, so the last row gets as far as the validation at the end.
  const Case cases[] = {
      {"a file listed twice", archive(file("App.app/f", "1") + file("App.app/f", "2")), Error::PathAlreadyExists},
      {"a file where a directory was made", archive(dir("App.app/d/") + file("App.app/d", "")),
       Error::PathAlreadyExists},
      {"a directory where a file was made", archive(file("App.app/f", "") + dir("App.app/f/")), Error::NotDir},
      {"a directory listed twice: extracted, then refused",
       archive(dir("App.app/d/", 0500) + dir("App.app/d/", 0500) + symlink("App.app/l", "d")),
       Error::DuplicateArchivePath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::removeTree(path("App.app"));
    auto owned = run(c.bytes);
    ASSERT_FALSE(owned);
    EXPECT_EQ(errorName(owned.error()), errorName(c.error));
    EXPECT_TRUE(target_->root_opened);
    EXPECT_FALSE(test::exists(path("App.app/l"))) << "no link before validation";
  }
  // Looks at the tree of the last row, which the loop leaves behind because it clears up only at
  // the start of a row.
  EXPECT_NE(modeOf(path("App.app/d")), 0500u) << "no directory mode before validation";
}

TEST_F(Extract, ReadOnlyDirectoriesGetTheirModesDeepestFirst) {
  // Modes are applied a/b, then a, then the top level: failing the second
  // chmod leaves a/b done and a untouched.
  const std::string bytes =
      archive(dir("App.app/", 0555) + dir("App.app/a/", 0500) + dir("App.app/a/b/", 0700) + dir("App.app/c/", 0550));
  // The archive has no files, so the chmod calls counted here are those of directories alone: the
  // first is a/b, the only one two levels down.
  io_.failNth(test::Op::Chmod, 2, Error::AccessDenied);
  auto failed = run(bytes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(modeOf(path("App.app/a/b")), 0700u);
  EXPECT_NE(modeOf(path("App.app/c")), 0550u);
  EXPECT_NE(modeOf(path("App.app/a")), 0500u);

  test::removeTree(path("App.app"));
  io_.reset();
  auto owned = run(bytes);
  ASSERT_TRUE(owned) << errorName(owned.error());
  EXPECT_EQ(modeOf(path("App.app/a")), 0500u);
  EXPECT_EQ(modeOf(path("App.app/c")), 0550u);
  EXPECT_EQ(modeOf(path("App.app")), 0555u);
}

TEST(ExtractAsUser, ContentBelowReadOnlyDirectoriesIsExtracted) {
  // Root is never denied anything, so run the extraction as nobody.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  test::TempDir dest;
  // The extraction will run under another user, who needs write access to create App.app here.
  ASSERT_EQ(::chmod(dest.path().c_str(), 0777), 0);
  const std::string bytes = archive(dir("App.app/", 0555) + dir("App.app/ro/", 0500) + dir("App.app/ro/in/", 0500) +
                                    file("App.app/ro/in/f", "x", 0400));
  // Only the child gives up root. The parent stays root and can afterwards look below directories
  // with mode 0500 that belong to nobody.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Groups first, then the group ID, and the user ID last: after it the process has no right to
    // change the others.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(3);
    auto at = platform::posixIo().openDir(Dir::cwd(), dest.path(), true);
    if (!at) ::_exit(4);
    ExtractionTarget target{platform::posixIo(), *at};
    TestSource source(bytes);
    // The child leaves through _exit, so neither the test framework nor the destructor of dest
    // runs a second time here.
    auto owned = indexStream(std::pmr::get_default_resource(), source, std::nullopt, &target);
    ::_exit(owned ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 3 means the change of user failed, 4 that the destination could not be opened, 1 that the
  // extraction failed.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(modeOf(dest / "App.app"), 0555u);
  EXPECT_EQ(modeOf(dest / "App.app/ro"), 0500u);
  EXPECT_EQ(modeOf(dest / "App.app/ro/in"), 0500u);
  EXPECT_EQ(modeOf(dest / "App.app/ro/in/f"), 0400u);
}

TEST_F(Extract, SymbolicLinkCycleIsFoundAfterEverythingElse) {
  const std::string bytes =
      archive(file("App.app/f", "x") + symlink("App.app/a", "b") + symlink("App.app/b", "a") + dir("App.app/d/", 0700));
  auto owned = run(bytes);
  ASSERT_FALSE(owned);
  EXPECT_EQ(owned.error(), Error::SymlinkCycle);
  // File and directory are there, the link is not: the cycle check comes after the archive's
  // members and before the first link.
  EXPECT_TRUE(test::exists(path("App.app/f")));
  EXPECT_TRUE(test::exists(path("App.app/d")));
  EXPECT_FALSE(test::exists(path("App.app/a")));
  EXPECT_TRUE(index(bytes)) << "without a target the cycle does not matter";
}

TEST_F(Extract, SymbolicLinksAreCreatedWithTheirTextUnchanged) {
  // Chains through other links, links to the top level and to missing
  // names: all resolve, none is a cycle.
  std::string members = dir("App.app/d/") + file("App.app/d/f", "x");
  // c1 leads through c2 and c3 to ./d/../d, which is the directory d, and d/up climbs just to the
  // top level. A target that does not exist, as for miss, is accepted.
  std::vector<std::pair<std::string, std::string>> links = {
      {"l0", "."}, {"d/up", ".."}, {"miss", "missing"}, {"c1", "c2"}, {"c2", "c3"}, {"c3", "./d/../d"}, {"d/ff", "f"},
  };
  for (auto& [name, text] : links) members += symlink("App.app/" + name, text);
  auto owned = run(archive(members));
  ASSERT_TRUE(owned) << errorName(owned.error());
  for (auto& [name, text] : links) {
    char buf[64] = {};
    ASSERT_GT(::readlink(path("App.app/" + name).c_str(), buf, sizeof buf), 0) << name;
    EXPECT_EQ(std::string(buf), text);
  }
}

TEST_F(Extract, LongChainOfLinksAndLongCycle) {
  // Each link names the next: the chain resolves, and closed into a ring it
  // is a cycle however long it is.
  std::string members;
  const int n = 3000;
  // The last link, l2999, names l3000, which does not exist yet, so the chain ends in a missing
  // name. The link added below closes the ring.
  for (int i = 0; i < n; ++i) members += symlink("App.app/l" + std::to_string(i), "l" + std::to_string(i + 1));
  auto owned = run(archive(members));
  ASSERT_TRUE(owned) << errorName(owned.error());
  members += symlink("App.app/l" + std::to_string(n), "l0");
  test::removeTree(path("App.app"));
  auto cycle = run(archive(members));
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error(), Error::SymlinkCycle);
}

TEST_F(Extract, ByteAfterTheLimitIsRefusedBeforeLinks) {
  std::string bytes = archive(file("App.app/a", "x") + symlink("App.app/l", "a"));
  bytes.resize(10240, '\0');
  // The archive with its link ends at 2560 bytes and zeros fill it to 10240, so the only thing to
  // refuse is the byte at the limit. Without a target the same surplus stays unread, as LimitRules
  // shows.
  auto owned = run(bytes + "!", 10240);
  ASSERT_FALSE(owned);
  EXPECT_EQ(owned.error(), Error::InvalidTarTrailer);
  EXPECT_TRUE(test::exists(path("App.app/a")));
  EXPECT_FALSE(test::exists(path("App.app/l")));

  test::removeTree(path("App.app"));
  EXPECT_TRUE(run(bytes, 10240)) << "exactly the limit";
}

TEST_F(Extract, NothingIsWrittenOutsideTheDestination) {
  // Names and links that try to leave the top-level directory; a member
  // through a symbolic link is written into a real directory, because links
  // are made only after the whole archive has been read and checked.
  test::TempDir outside;
  const std::string victim = outside / "victim";
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The paths aim at two spots: victim in the outside directory, and victim next to App.app.
  // substr(1) drops the leading slash so that the rest can follow the dot-dot components.
  const Case cases[] = {
      {"dot-dot in a name", archive(dir("App.app/") + file("App.app/../../" + victim.substr(1), "x"))},
      {"absolute link", archive(symlink("App.app/l", outside.path()) + file("App.app/l/victim", "x"))},
      {"link to the top level", archive(symlink("App.app/l", ".") + file("App.app/l/victim", "x"))},
      {"escaping pax path", archive(extension('x', record("path", "App.app/../victim")) + file("App.app/ok", "x"))},
      {"escaping long link", archive(file("App.app/a", "") + extension('K', "../../x") + symlink("App.app/l", "a"))},
      {"hard link outside", archive(hardlink("App.app/h", victim))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::removeTree(path("App.app"));
    // Any error will do: which check catches a row is settled by the refused archives, here only
    // the disk matters.
    EXPECT_FALSE(run(c.bytes));
    EXPECT_FALSE(test::exists(victim));
    EXPECT_FALSE(test::exists(path("victim")));
    // find does not follow links, so it counts links themselves, including ones that lead nowhere.
    auto listing = test::sh("find " + tmp_.path() + " -type l | wc -l");
    EXPECT_EQ(listing, "0\n") << "no link made";
  }
}

}  // namespace
}  // namespace plumtessel::archive_recipe
