// The retained-tar reader on hand-built headers: what it writes, what it
// refuses, and that nothing lands outside the tree or through a link.

#include "update/apply/apply_tar_payload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/io.h"
#include "support/bundle_fixture.h"
#include "support/fault_io.h"
#include "support/test_support.h"

namespace plumtessel::test {
namespace {

using namespace std::literals;

// One header (and its data) as a test writes it; every field is the text
// that lands in the block, so malformed values are as easy as good ones.
struct Member {
  // Only the first 100 bytes reach the header, since put() cuts the rest; a longer path has to be
  // split with `prefix`.
  std::string name;
  char type = '0';
  // Also carries a link's target, because the reader takes it from the data blocks; tarOf() pads
  // it like file content.
  std::string data;
  // Changes only the text in the header. tarOf() still appends and pads by the real length of
  // `data`, so the two can be made to disagree.
  std::optional<std::string> size_field;  // default: the data's length in octal
  std::string mode = "0000644";
  std::string link_name;  // the header's own link-name field
  std::string prefix;
  // The explicit length keeps the NUL, which a plain conversion from the literal would drop. That
  // sixth byte is what separates this magic from "ustar " with a space.
  std::string magic = std::string("ustar\0", 6);
  bool bad_checksum = false;
};

// Overwrites part of a fixed-width field and never changes the block's length: the count replaced
// equals the count inserted, both cut to `length`. Shorter text leaves the rest of the field as it
// was, so in a fresh block 11 digits in a 12-byte field are followed by a NUL.
void put(std::string& block, std::size_t offset, std::size_t length, std::string_view text) {
  block.replace(offset, std::min(length, text.size()), text.substr(0, length));
}

// Pads with zeros to at least `width` digits: octal(10, 11) gives "00000000012". A value that
// needs more digits is not cut here but by put().
std::string octal(std::uint64_t v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llo", width, static_cast<unsigned long long>(v));
  return buf;
}

std::string block(const Member& m) {
  std::string b(512, '\0');
  put(b, 0, 100, m.name);
  put(b, 100, 8, m.mode);
  put(b, 108, 8, "0001750");
  put(b, 116, 8, "0001750");
  put(b, 124, 12, m.size_field.value_or(octal(m.data.size(), 11)));
  put(b, 136, 12, "14707000000");
  b[156] = m.type;
  put(b, 157, 100, m.link_name);
  put(b, 257, 6, m.magic);
  put(b, 263, 2, "00");
  put(b, 345, 155, m.prefix);
  // The checksum is taken with its own field read as eight spaces, so this must come after the
  // other fields are written and before the sum.
  put(b, 148, 8, "        ");
  unsigned sum = 0;
  // Bytes count as 0 to 255; without the cast a platform with signed char would subtract for bytes
  // from 0x80 up.
  for (char c : b) sum += static_cast<unsigned char>(c);
  // Six digits, a NUL and a space fill the eight bytes. Six are enough: 512 bytes of 255 sum to
  // 130560, which is 377000 in octal, and the added 1 still fits.
  put(b, 148, 8, octal(m.bad_checksum ? sum + 1 : sum, 6) + std::string("\0 ", 2));
  return b;
}

// Lays out each member as header, data and zero padding. Callers that cut the result short rely on
// this layout to compute their offsets, such as 512 + 600 for a point inside the first member's
// data.
std::string tarOf(const std::vector<Member>& members, bool end_blocks = true) {
  std::string out;
  for (const auto& m : members) {
    out += block(m);
    out += m.data;
    // Fills up to the next multiple of 512: 3 bytes of data get 509, 1000 get 24. The outer modulo
    // makes it 0 for empty data or an exact multiple, where the inner term alone would add a whole
    // block.
    out.append((512 - m.data.size() % 512) % 512, '\0');
  }
  // Two zero blocks mark the end of a tar archive.
  if (end_blocks) out.append(1024, '\0');
  return out;
}

Member dir(std::string name) { return {.name = std::move(name), .type = '5', .mode = "0000755"}; }
Member file(std::string name, std::string data) { return {.name = std::move(name), .data = std::move(data)}; }
// The target goes into `data` and the header's link-name field stays empty, so a test that wants
// the two to differ sets `link_name` itself.
Member link(std::string name, std::string target) {
  return {.name = std::move(name), .type = '2', .data = std::move(target)};
}

class TarPayload : public ::testing::Test {
 protected:
  // fault_ wraps the real I/O and globals_ is built on fault_, which lets a test plan failures and
  // read the lines that were logged. tree() and outside() are siblings below tmp_, so a single
  // ".." already leaves the tree.
  TarPayload() : fault_(platform::posixIo()), globals_(fault_, {}) {
    makeDirs(tree());
    makeDirs(outside());
    // With no mask, the modes on disk are exactly the ones the reader asked for, which the mode
    // test compares. The mask belongs to the whole process, so the destructor puts the old one
    // back.
    old_umask_ = ::umask(0);
  }
  ~TarPayload() override { ::umask(old_umask_); }

  std::string tree() const { return tmp_ / "tree"; }
  std::string outside() const { return tmp_ / "outside"; }

  // Writes the bytes to a real file and reads them into tree(), which the caller must have in
  // place. The opens go straight to posixIo() and not through fault_, so they are not among the
  // calls a planned failure counts.
  Result<void> extract(const std::string& bytes) {
    writeFile(tmp_ / "payload.tar", bytes);
    auto& io = platform::posixIo();
    auto payload = io.openFile(platform::Dir::cwd(), tmp_ / "payload.tar", {});
    EXPECT_TRUE(payload.has_value());
    auto dest = io.openDir(platform::Dir::cwd(), tree(), false);
    EXPECT_TRUE(dest.has_value());
    return main::extractApplyUpdateTarPayload(*payload, *dest);
  }

  std::uint32_t modeOf(const std::string& rel) const {
    // lstat looks at the entry itself, so a link would report its own mode and not that of its
    // target.
    struct stat st {};
    EXPECT_EQ(::lstat((tree() + "/" + rel).c_str(), &st), 0) << rel;
    // Drops the file type and keeps the permission, set-id and sticky bits.
    return st.st_mode & 07777;
  }
  std::string linkOf(const std::string& rel) const {
    auto t = platform::posixIo().readLinkAt(platform::Dir::cwd(), tree() + "/" + rel);
    // A failed read becomes a text no test expects, so the comparison fails with a readable
    // message instead of dereferencing an error.
    return t ? *t : "<no link>";
  }

  // Declared first because members are built in this order and destroyed in reverse: the directory
  // outlives the rest, and fault_ outlives globals_, which refers to it.
  TempDir tmp_;
  FaultIo fault_;
  MainGlobals globals_;
  mode_t old_umask_;
};

struct Case {
  const char* what;
  // Called with the path of outside() in the loop, for the cases that need an absolute name or a
  // link target beyond the tree.
  std::function<std::vector<Member>(const std::string& outside)> members;
  bool end_blocks = true;
  std::optional<Error> error;  // nullopt: success
  // Below the tree afterwards: relative path -> expected content (files),
  // "->target" (links) or "/" (directories); nullopt: absent.
  std::vector<std::pair<std::string, std::optional<std::string>>> expect;
};

TEST_F(TarPayload, HandBuiltHeaders) {
  const std::string big(70'000, 'b');
  const std::string long_target(5000, 't');
  const std::vector<Case> cases = {
      {"a file larger than the window and the read buffer",
       [&](auto&) {
         return std::vector<Member>{file("App.app/big", big), file("App.app/after", "a")};
       },
       true,
       std::nullopt,
       {{"App.app/big", big}, {"App.app/after", "a"}}},
      {"ends on a boundary after a directory, no end blocks",
       [](auto&) { return std::vector<Member>{dir("App.app/")}; },
       false,
       std::nullopt,
       {{"App.app", "/"}}},
      {"ends on a boundary after a link, no end blocks",
       [](auto&) { return std::vector<Member>{link("App.app/l", "x")}; },
       false,
       std::nullopt,
       {{"App.app/l", "->x"}}},
      {"ends right after a file's padding, no end blocks",
       [](auto&) { return std::vector<Member>{file("App.app/f", "abc")}; },
       false,
       std::nullopt,
       {{"App.app/f", "abc"}}},
      {"a wrong checksum is read like any other",
       [](auto&) {
         auto m = file("App.app/f", "data");
         m.bad_checksum = true;
         return std::vector<Member>{m};
       },
       true,
       std::nullopt,
       {{"App.app/f", "data"}}},
      {"dot and empty parts are accepted",
       [](auto&) {
         return std::vector<Member>{file("./App.app/x", "1"), file("App.app//y", "2")};
       },
       true,
       std::nullopt,
       {{"App.app/x", "1"}, {"App.app/y", "2"}}},
      {"the prefix counts after the ustar magic with a NUL",
       [](auto&) {
         auto m = file("Info.plist", "p");
         m.prefix = "App.app/Contents";
         return std::vector<Member>{m};
       },
       true,
       std::nullopt,
       {{"App.app/Contents/Info.plist", "p"}, {"Info.plist", std::nullopt}}},
      {"the prefix is ignored after the old GNU magic",
       [](auto&) {
         auto m = file("Info.plist", "p");
         m.prefix = "App.app/Contents";
         // Six bytes again, with a space where the POSIX magic has its NUL; the rest of the header
         // is the same as in the case before.
         m.magic = "ustar ";
         return std::vector<Member>{m};
       },
       true,
       std::nullopt,
       {{"Info.plist", "p"}, {"App.app", std::nullopt}}},
      {"a link's target is its data, not the link-name field",
       [](auto&) {
         auto m = link("App.app/Contents/lib", "../Resources");
         m.link_name = "/etc";
         return std::vector<Member>{m};
       },
       true,
       std::nullopt,
       {{"App.app/Contents/lib", "->../Resources"}}},
      {"a link of size 0 is skipped",
       [](auto&) {
         // The file after the link shows that reading carries on at the right block.
         return std::vector<Member>{link("App.app/l", ""), file("App.app/f", "z")};
       },
       true,
       std::nullopt,
       {{"App.app/l", std::nullopt}, {"App.app/f", "z"}}},
      {"a long link target is cut at 1,024 bytes and the rest skipped",
       [&](auto&) {
         // The reader has to pass over the other 3976 bytes and 120 of padding; if it lost count,
         // the next header would be read from the wrong place and "after" would not appear.
         return std::vector<Member>{link("App.app/l", long_target), file("App.app/f", "after")};
       },
       true,
       std::nullopt,
       {{"App.app/l", "->" + long_target.substr(0, 1024)}, {"App.app/f", "after"}}},
      {"a link replaces a file at its name",
       [](auto&) {
         return std::vector<Member>{file("App.app/n", "was a file"), link("App.app/n", "t")};
       },
       true,
       std::nullopt,
       {{"App.app/n", "->t"}}},
      {"a PAX header is skipped and not applied",
       [](auto&) {
         // The path record names Other.app, so the absence of that directory afterwards shows the
         // record was not used for the next file.
         std::string records = "30 path=Other.app/elsewhere.txt\n";
         while (records.size() < 300) records += "10 a=bcde\n";
         return std::vector<Member>{{.name = "PaxHeader/f", .type = 'x', .data = records}, file("App.app/f", "f")};
       },
       true,
       std::nullopt,
       {{"App.app/f", "f"}, {"Other.app", std::nullopt}}},
      {"a global PAX header is skipped too",
       [](auto&) {
         return std::vector<Member>{{.name = "g", .type = 'g', .data = "18 path=elsewhere\n"}, file("App.app/f", "f")};
       },
       true,
       std::nullopt,
       {{"App.app/f", "f"}}},

      {"a PAX header larger than the window",
       [](auto&) { return std::vector<Member>{{.name = "p", .type = 'x', .data = std::string(3700, 'r')}}; },
       true,
       Error::TarHeadersTooBig,
       {}},
      {"climbing with ..",
       [](auto&) { return std::vector<Member>{file("../x", "x")}; },
       true,
       Error::PathTraversal,
       {}},
      {"climbing inside the name",
       [](auto&) { return std::vector<Member>{file("a/../b", "x")}; },
       true,
       Error::PathTraversal,
       {{"a", std::nullopt}}},
      {"an absolute name",
       [](auto& out) { return std::vector<Member>{file(out + "/abs", "x")}; },
       true,
       Error::PathTraversal,
       {}},
      {"a backslash at the start",
       [](auto&) { return std::vector<Member>{file("\\abs", "x")}; },
       true,
       Error::PathTraversal,
       {}},
      {"a drive letter", [](auto&) { return std::vector<Member>{file("C:x", "x")}; }, true, Error::PathTraversal, {}},
      {"climbing with backslashes",
       [](auto&) { return std::vector<Member>{file("a\\..\\b", "x")}; },
       true,
       Error::PathTraversal,
       {}},
      {"the path rule holds for a directory too",
       [](auto&) { return std::vector<Member>{dir("App.app/../../d")}; },
       true,
       Error::PathTraversal,
       {}},
      {"a file through a link to a directory outside",
       [](auto& out) {
         // Order matters: the link must exist before the file that goes through it. Following it
         // would create `f` in outside(), which the loop checks is still empty.
         return std::vector<Member>{dir("App.app/"), link("App.app/link", out), file("App.app/link/f", "x")};
       },
       true,
       Error::PathTraversal,
       {{"App.app/link", "->" + std::string("<outside>")}}},
      {"a directory through a link",
       [](auto& out) {
         return std::vector<Member>{link("App.app/l", out), dir("App.app/l/sub/")};
       },
       true,
       Error::PathTraversal,
       {}},
      {"a file at the name of a link",
       [](auto& out) {
         // The link's target does not exist, so opening the name and following the link would
         // create "victim" in outside().
         return std::vector<Member>{link("App.app/f", out + "/victim"), file("App.app/f", "x")};
       },
       true,
       Error::PathTraversal,
       {}},
      {"a hard link",
       [](auto&) { return std::vector<Member>{{.name = "App.app/h", .type = '1', .link_name = "a"}}; },
       true,
       Error::TarUnsupportedFileType,
       {}},
      {"a GNU long name",
       [](auto&) { return std::vector<Member>{{.name = "././@LongLink", .type = 'L', .data = "App.app/long"}}; },
       true,
       Error::TarUnsupportedFileType,
       {}},
      {"a GNU long link name",
       [](auto&) { return std::vector<Member>{{.name = "././@LongLink", .type = 'K', .data = "t"}}; },
       true,
       Error::TarUnsupportedFileType,
       {}},
      {"a character device",
       [](auto&) { return std::vector<Member>{{.name = "c", .type = '3'}}; },
       true,
       Error::TarUnsupportedFileType,
       {}},
      {"a block device",
       [](auto&) { return std::vector<Member>{{.name = "b", .type = '4'}}; },
       true,
       Error::TarUnsupportedFileType,
       {}},
      {"a named pipe",
       [](auto&) { return std::vector<Member>{{.name = "p", .type = '6'}}; },
       true,
       Error::TarUnsupportedFileType,
       {}},
      {"a contiguous file",
       [](auto&) { return std::vector<Member>{{.name = "c7", .type = '7'}}; },
       true,
       Error::TarUnsupportedFileType,
       {}},
      {"a GNU sparse file",
       [](auto&) { return std::vector<Member>{{.name = "s", .type = 'S'}}; },
       true,
       Error::TarUnsupportedFileType,
       {}},
      {"the path rule comes before the type",
       [](auto&) { return std::vector<Member>{{.name = "../l", .type = 'L'}}; },
       true,
       Error::PathTraversal,
       {}},
      {"a file named after its own directory",
       [](auto&) { return std::vector<Member>{file("App.app/.", "x")}; },
       true,
       Error::IsDir,
       {{"App.app", "/"}}},
      {"a letter among the size digits",
       [](auto&) {
         auto m = file("App.app/f", "x");
         m.size_field = "0000000001a";
         return std::vector<Member>{m};
       },
       true,
       Error::InvalidCharacter,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty tree. outside() is not cleared, so anything that lands there
    // also fails the cases that follow.
    removeTree(tree());
    makeDirs(tree());
    const auto result = extract(tarOf(c.members(outside()), c.end_blocks));
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      // Compared by name so that a failure prints words and not enum values.
      EXPECT_EQ(errorName(result.error()), errorName(*c.error));
    } else {
      EXPECT_TRUE(result.has_value()) << errorName(result.error());
    }
    for (const auto& [rel, want] : c.expect) {
      const std::string path = tree() + "/" + rel;
      // Must come first: the other branches dereference `want`.
      if (!want) {
        EXPECT_FALSE(exists(path)) << rel;
      } else if (*want == "/") {
        // lstat makes sure that a link to a directory does not pass for a directory.
        struct stat st {};
        EXPECT_TRUE(::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << rel;
      } else if (want->starts_with("->")) {
        // "<outside>" stands for the real path, which differs from run to run; for other targets
        // only the arrow is cut off.
        const std::string target = *want == "-><outside>" ? outside() : want->substr(2);
        EXPECT_EQ(linkOf(rel), target) << rel;
      } else {
        EXPECT_EQ(readFile(path), *want) << rel;
      }
    }
    EXPECT_TRUE(listDir(outside()).empty());
    // Where "../x" would land if the reader followed it out of the tree.
    EXPECT_FALSE(exists(tmp_ / "x"));
    EXPECT_FALSE(exists(tmp_ / "b"));
  }
}

// Behind the end blocks come a hard link, which would be refused for its type, and a partial
// block, which would be an unexpected end. Success shows that neither was read.
TEST_F(TarPayload, EndsAtTheFirstZeroBlock) {
  const std::string bytes =
      tarOf({dir("App.app/"), dir("App.app/Contents/"), file("App.app/Contents/Info.plist", "p")}) +
      block({.name = "x", .type = '1'}) + "garbage";
  ASSERT_TRUE(extract(bytes).has_value());
  EXPECT_EQ(listDir(tree()), std::vector<std::string>{"App.app"});
  EXPECT_EQ(readFile(tree() + "/App.app/Contents/Info.plist"), "p");
}

TEST_F(TarPayload, TruncatedPayloads) {
  // 512 of header, 1000 of data and 24 of padding, with no end blocks; the cuts below fall 600
  // bytes into the data and 10 into the padding.
  const std::string good = tarOf({file("App.app/f", std::string(1000, 'd'))}, false);
  // The same for a link: 700 bytes of target and 324 of padding. Missing padding is an error even
  // when the target itself is complete.
  const std::string linked = tarOf({link("App.app/l", std::string(700, 't'))}, false);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a partial header", tarOf({dir("App.app/")}, false) + std::string(100, '\0')},
      {"inside a file's data", good.substr(0, 512 + 600)},
      {"inside a file's padding", good.substr(0, 512 + 1000 + 10)},
      {"inside a link's target", linked.substr(0, 512 + 300)},
      {"inside a link's padding", linked.substr(0, 512 + 700 + 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    removeTree(tree());
    makeDirs(tree());
    const auto result = extract(c.bytes);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(errorName(result.error()), "UnexpectedEndOfStream");
  }
}

TEST_F(TarPayload, FileModesAsRecordedOrTheDefault) {
  auto with_mode = [](std::string name, std::string mode) {
    auto m = file(std::move(name), "x");
    m.mode = std::move(mode);
    return m;
  };
  // Trailing spaces and NULs are dropped before the mode is parsed. A field that is zero, empty or
  // not octal gives the default of 0666 and no error, unlike a malformed size.
  ASSERT_TRUE(extract(tarOf({with_mode("exec", "0000755"), with_mode("zeros", "0000000"),
                             with_mode("empty", std::string(8, '\0')), with_mode("letters", "rwxr-x-"),
                             with_mode("spaced", "000750 "), with_mode("nul_then_space", std::string("00755\0 ", 7)),
                             with_mode("bytes_after_nul", std::string("0755\0x1", 7)), dir("d")}))
                  .has_value());
  EXPECT_EQ(modeOf("exec"), 0755u);
  EXPECT_EQ(modeOf("zeros"), 0666u);
  EXPECT_EQ(modeOf("empty"), 0666u);
  EXPECT_EQ(modeOf("letters"), 0666u);
  EXPECT_EQ(modeOf("spaced"), 0750u);
  EXPECT_EQ(modeOf("nul_then_space"), 0755u);
  // The whole field is the number: digits, a NUL and more bytes are none.
  EXPECT_EQ(modeOf("bytes_after_nul"), 0666u);
  // dir() records 0755, but the directory comes out as 0777: the recorded mode is applied to files
  // only.
  EXPECT_EQ(modeOf("d"), 0777u);
}

// Unlike a file, a directory is not replaced by a link. The file behind the two links shows that
// their data was still consumed, and the warnings carry the names as written, "/." included.
TEST_F(TarPayload, LinkOverADirectoryIsAWarningAndReadingGoesOn) {
  ASSERT_TRUE(
      extract(tarOf({dir("App.app/d/"), link("App.app/d", "t"), link("App.app/d/.", "u"), file("App.app/f", "after")}))
          .has_value());
  EXPECT_EQ(globals_.lines(),
            (std::vector<std::string>{"Warning: Could not create symlink App.app/d -> t: error.PathAlreadyExists",
                                      "Warning: Could not create symlink App.app/d/. -> u: error.PathAlreadyExists"}));
  EXPECT_EQ(readFile(tree() + "/App.app/f"), "after");
}

TEST_F(TarPayload, FailuresOfTheFileSystemPassThrough) {
  // Large enough that the reader needs more than one write, which the second round depends on.
  const std::string bytes = tarOf({file("App.app/f", std::string(9000, 'w'))});
  // A failed read is the one error here that changes its name on the way out; the write and
  // directory errors below arrive unchanged.
  fault_.failNth(Op::Read, 1, Error::InputOutput);
  auto r = extract(bytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(errorName(r.error()), "ReadFailed");

  fault_.reset();
  fault_.failNth(Op::WriteAll, 2, Error::NoSpaceLeft);
  r = extract(bytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(errorName(r.error()), "NoSpaceLeft");

  // The tree is not cleared between rounds, so App.app can already be there from the one before.
  // This round relies on the reader asking for the directory regardless.
  fault_.reset();
  fault_.failNth(Op::MakeDir, 1, Error::AccessDenied);
  r = extract(bytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(errorName(r.error()), "AccessDenied");
}

// Empty text is 0, a sign may lead, and an underscore may stand only between digits. The limit is
// inclusive: octal 37777777777 is 0xFFFFFFFF and passes, while 40000000000 is one more and
// overflows. Trailing spaces and NULs are dropped, but a leading space is an error.
TEST(TarOctal, TheNumberRule) {
  const struct {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
    // Looked at only when `value` is empty.
    Error error = Error::Unexpected;
  } cases[] = {
      {"00000000012", UINT64_MAX, 10},
      {"0000012 \0"sv, UINT64_MAX, 10},
      {"", UINT64_MAX, 0},
      {"0000000", UINT64_MAX, 0},
      {"+12", UINT64_MAX, 10},
      {"1_2", UINT64_MAX, 10},
      {"-0", UINT64_MAX, 0},
      {"-1", UINT64_MAX, std::nullopt, Error::Overflow},
      {"_12", UINT64_MAX, std::nullopt, Error::InvalidCharacter},
      {"12_", UINT64_MAX, std::nullopt, Error::InvalidCharacter},
      {"+", UINT64_MAX, std::nullopt, Error::InvalidCharacter},
      {" 12", UINT64_MAX, std::nullopt, Error::InvalidCharacter},
      {"18", UINT64_MAX, std::nullopt, Error::InvalidCharacter},
      {"40000000000", 0xFFFFFFFF, std::nullopt, Error::Overflow},
      {"37777777777", 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = main::parseApplyUpdateTarOctal(c.text, c.max);
    if (c.value) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(errorName(r.error()), errorName(c.error));
    }
  }
}

}  // namespace
}  // namespace plumtessel::test
