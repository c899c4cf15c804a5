/*
 * Covers the recipe as a JSON record: writing it, reading it back and validating it. The writing
 * tests compare toJson with exact text and check serializedSize against its length. The reading
 * tests edit the text from baseJson with replaced and expect parse to give a certain value or
 * error; parse also validates, so what it returns has passed both stages. The validation tests
 * skip JSON: they change a copy of a good recipe from validBase, or build one by hand, and call
 * validate. Recipe fields are views, so the strings behind them must outlive the recipe.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "archive/archive_recipe.h"
#include "archive/archive_recipe_fixture.h"

namespace plumtessel::archive_recipe {
namespace {

using fixture::RecipeBuilder;
using namespace std::string_literals;

std::pmr::memory_resource* heap() { return std::pmr::new_delete_resource(); }

template <class T>
std::string describe(const Result<T>& r) {
  return r ? std::string("ok") : std::string(errorName(r.error()));
}

// Compares field by field, so a failure names the field that differs. The two size checks are
// fatal because the loops index both lists; they end this function, not the calling test.
void expectSameRecipe(const ArchiveRecipe& a, const ArchiveRecipe& b) {
  EXPECT_EQ(a.schema_version, b.schema_version);
  EXPECT_EQ(a.root, b.root);
  EXPECT_EQ(a.root_mode, b.root_mode);
  EXPECT_EQ(a.archive_size, b.archive_size);
  EXPECT_EQ(a.archive_sha256, b.archive_sha256);
  ASSERT_EQ(a.entries.size(), b.entries.size());
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    const Entry& x = a.entries[i];
    const Entry& y = b.entries[i];
    EXPECT_EQ(x.path, y.path);
    EXPECT_EQ(x.kind, y.kind);
    EXPECT_EQ(x.mode, y.mode);
    EXPECT_EQ(x.size, y.size);
    EXPECT_EQ(x.sha256, y.sha256);
    EXPECT_EQ(x.link_target, y.link_target);
    EXPECT_EQ(x.tar_offset, y.tar_offset);
  }
  ASSERT_EQ(a.spans.size(), b.spans.size());
  for (std::size_t i = 0; i < a.spans.size(); ++i) {
    EXPECT_EQ(a.spans[i].literal_hex, b.spans[i].literal_hex);
    EXPECT_EQ(a.spans[i].path, b.spans[i].path);
    EXPECT_EQ(a.spans[i].size, b.spans[i].size);
  }
}

// One of each kind, names that need escaping or are not ASCII.
RecipeBuilder mixedTree() {
  // The quotes here and the backslash in a file name must be escaped in JSON, while the two-byte é
  // is written as it is.
  RecipeBuilder b("My \"App\".app");
  b.dir("Contents", 0755)
      .file("Contents/Info.plist", "<plist/>")
      .file("Contents/empty", "")
      .dir("Contents/caf\xC3\xA9", 0700)
      .file("Contents/caf\xC3\xA9/back\"slash", std::string(700, 'x'), 0755)
      .symlink("Contents/link", "caf\xC3\xA9/back\"slash")
      .hardlink("Contents/hard", "Contents/Info.plist");
  return b;
}

// Pins the written form: keys in a fixed order, no spaces, modes in decimal (420 is 0644, 511 is
// 0777) and null for absent values. The recipe is not a valid one, with a two-digit digest and
// spans far short of 1,536 bytes, so writing does not validate.
TEST(RecipeJson, CompactFormOfASmallRecipe) {
  ArchiveRecipe r;
  r.root = "A.app";
  r.archive_size = 1536;
  r.archive_sha256 = "ab";
  r.entries.push_back(Entry{.path = "f",
                            .kind = Kind::file,
                            .mode = 420,
                            .size = 3,
                            .sha256 = "cd",
                            .link_target = std::nullopt,
                            .tar_offset = 512});
  // Fields not named here take their defaults and are still written out: size 0, sha256 null and
  // tar_offset 0.
  r.entries.push_back(Entry{.path = "l", .kind = Kind::symlink, .mode = 511, .link_target = "f"});
  r.spans.push_back(Span{.literal_hex = "00ff", .path = std::nullopt, .size = 2});
  r.spans.push_back(Span{.literal_hex = std::nullopt, .path = "f", .size = 3});
  const std::string expected =
      R"({"schema_version":1,"root":"A.app","root_mode":493,"archive_size":1536,)"
      R"("archive_sha256":"ab","entries":[{"path":"f","kind":"file","mode":420,"size":3,)"
      R"("sha256":"cd","link_target":null,"tar_offset":512},{"path":"l","kind":"symlink",)"
      R"("mode":511,"size":0,"sha256":null,"link_target":"f","tar_offset":0}],"spans":[)"
      R"({"literal_hex":"00ff","path":null,"size":2},{"literal_hex":null,"path":"f","size":3}]})";
  EXPECT_EQ(toJson(r), expected);
  EXPECT_EQ(serializedSize(r), expected.size());

  // A default recipe already carries schema_version 1 and root_mode 493, which is 0755.
  ArchiveRecipe empty;
  EXPECT_EQ(toJson(empty), R"({"schema_version":1,"root":"","root_mode":493,"archive_size":0,)"
                           R"("archive_sha256":"","entries":[],"spans":[]})");
}

TEST(RecipeJson, StringEscapes) {
  struct Case {
    std::string bytes;
    std::string json;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x01\x1F"s + "\0"s, R"("\u0001\u001f\u0000")"},
      {"\x7F", "\"\x7F\""},
      {"caf\xC3\xA9 \xF0\x9F\x8D\x91", "\"caf\xC3\xA9 \xF0\x9F\x8D\x91\""},
      {"a\xFF", "[97,255]"},  // not UTF-8: an array of its bytes
      {"\xC0\x80", "[192,128]"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    ArchiveRecipe r;
    r.root = c.bytes;
    const std::string text = toJson(r);
    const std::string prefix = R"({"schema_version":1,"root":)";
    ASSERT_EQ(text.substr(0, prefix.size()), prefix);
    EXPECT_EQ(text.substr(prefix.size(), c.json.size()), c.json) << c.json;
    // The 12 characters after the value must be the start of the next key. Without this check, a
    // value with extra text behind it would pass the comparison above.
    EXPECT_EQ(text.substr(prefix.size() + c.json.size(), 12), R"(,"root_mode")");
    EXPECT_EQ(serializedSize(r), text.size()) << c.json;
  }
}

TEST(RecipeJson, WriteThenReadGivesTheSameRecipe) {
  RecipeBuilder b = mixedTree();
  const ArchiveRecipe& original = b.build();
  // Checked first because parse validates too: a failure further down then points at writing or
  // reading and not at the sample.
  ASSERT_TRUE(validate(heap(), original).has_value()) << describe(validate(heap(), original));
  const std::string text = toJson(original);
  EXPECT_EQ(serializedSize(original), text.size());
  auto parsed = parse(heap(), text);
  ASSERT_TRUE(parsed.has_value()) << describe(parsed);
  expectSameRecipe(parsed->recipe(), original);
  // Writing the parsed recipe again must give the same bytes, so nothing is lost or reordered on
  // the way through.
  EXPECT_EQ(toJson(parsed->recipe()), text);
}

TEST(RecipeJson, ParsedStringsOutliveTheInput) {
  RecipeBuilder b = mixedTree();
  std::string text = toJson(b.build());
  auto parsed = parse(heap(), text);
  ASSERT_TRUE(parsed.has_value());
  // Taken while the input is still intact, as the reference for the comparison after the input is
  // gone.
  const std::string again = toJson(parsed->recipe());
  std::fill(text.begin(), text.end(), ' ');
  text.clear();
  text.shrink_to_fit();
  // Moving the owner must leave the recipe's views pointing at live text. Together with the wiped
  // input, this shows that the strings live in storage that travels with Owned.
  Owned moved = std::move(*parsed);
  EXPECT_EQ(toJson(moved.recipe()), again);
}

TEST(RecipeJson, WriterErrorsPassThrough) {
  // Refuses every write, so the error that writeRecipe returns can be told from one of its own
  // making.
  struct Failing final : ByteWriter {
    Result<void> write(std::string_view) override { return fail(Error::NoSpaceLeft); }
  } failing;
  RecipeBuilder b = mixedTree();
  auto r = writeRecipe(b.build(), failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::NoSpaceLeft);
}

TEST(RecipeFileName, AppendsTheSuffix) { EXPECT_EQ(recipeFileName("0123abcd"), "0123abcd.recipe.json"); }

// ---- reading -------------------------------------------------------------

// A small valid recipe as JSON, with a file of 100 bytes and a symbolic
// link, for the reader's cases to edit.
std::string baseJson() {
  // Built on the first call and kept; each caller gets a copy that it may edit.
  static const std::string text = [] {
    RecipeBuilder b;
    b.file("f", std::string(100, 'a')).symlink("l", "f");
    return toJson(b.build());
  }();
  return text;
}

// Changes the first match only. A pattern that is not found throws, since otherwise a case would
// run on unedited text and test nothing.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("fixture text not found: " + std::string(from));
  return text.replace(at, from.size(), to);
}

TEST(RecipeParse, DefaultsForOptionalKeys) {
  std::string text = replaced(baseJson(), R"("schema_version":1,)", "");
  text = replaced(text, R"("root_mode":493,)", "");
  // Entry defaults: size, sha256, link_target, tar_offset of a directory.
  text = replaced(text, R"("entries":[)", R"("entries":[{"path":"d","kind":"directory","mode":448},)");
  auto parsed = parse(heap(), text);
  ASSERT_TRUE(parsed.has_value()) << describe(parsed);
  const ArchiveRecipe& r = parsed->recipe();
  EXPECT_EQ(r.schema_version, 1u);
  EXPECT_EQ(r.root_mode, 493u);
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].kind, Kind::directory);
  EXPECT_EQ(r.entries[0].size, 0u);
  EXPECT_FALSE(r.entries[0].sha256.has_value());
  EXPECT_FALSE(r.entries[0].link_target.has_value());
  EXPECT_EQ(r.entries[0].tar_offset, 0u);
}

TEST(RecipeParse, TypedValues) {
  struct Case {
    std::string from, to;
    std::function<void(const ArchiveRecipe&)> check;
  };
  // Numbers may also arrive as strings or with a fraction or exponent, as long as the value is
  // whole: "420" is 420, 1.0e2 is 100 and -0 is 0. A kind is taken by name or by number, where
  // file is 0 and symlink is 2. A string may be an array of its bytes: 65,112,112,46,97,112,112
  // spells App.app.
  const Case cases[] = {
      {R"("kind":"symlink")", R"("kind":2)",
       [](const ArchiveRecipe& r) { EXPECT_EQ(r.entries[1].kind, Kind::symlink); }},
      {R"("kind":"symlink")", R"("kind":"2")",
       [](const ArchiveRecipe& r) { EXPECT_EQ(r.entries[1].kind, Kind::symlink); }},
      {R"("kind":"file")", R"("kind":0.0)", [](const ArchiveRecipe& r) { EXPECT_EQ(r.entries[0].kind, Kind::file); }},
      {R"("size":100,"sha256")", R"("size":1.0e2,"sha256")",
       [](const ArchiveRecipe& r) { EXPECT_EQ(r.entries[0].size, 100u); }},
      {R"("mode":420)", R"("mode":"420")", [](const ArchiveRecipe& r) { EXPECT_EQ(r.entries[0].mode, 420u); }},
      {R"("root_mode":493)", R"("root_mode":-0)", [](const ArchiveRecipe& r) { EXPECT_EQ(r.root_mode, 0u); }},
      {R"("root":"App.app")", R"("root":[65,112,112,46,97,112,112])",
       [](const ArchiveRecipe& r) { EXPECT_EQ(r.root, "App.app"); }},
      {R"("root":"App.app")", R"("root":"\u0041pp.app")", [](const ArchiveRecipe& r) { EXPECT_EQ(r.root, "App.app"); }},
  };
  for (const auto& c : cases) {
    auto parsed = parse(heap(), replaced(baseJson(), c.from, c.to));
    ASSERT_TRUE(parsed.has_value()) << c.to << ": " << describe(parsed);
    c.check(parsed->recipe());
  }
}

TEST(RecipeParse, RefusesMalformedRecords) {
  struct Case {
    std::string from, to;
    Error error;
  };
  // Fields are read in order and the first problem decides, so a misspelt key is reported as
  // unknown before the real one is missed. Some edits add an "x" key that takes over the old value
  // and keeps the text well-formed JSON. The limits follow the field's type: 4294967296 is one
  // more than 32 bits hold, 18446744073709551616 one more than 64 bits, and 256 one more than a
  // byte. A negative number counts as overflow, a fraction as an invalid number.
  const Case cases[] = {
      // keys
      {R"("archive_size":)", R"("archive_sizf":)", Error::UnknownField},
      {R"("schema_version":1,)", R"("comment":"x","schema_version":1,)", Error::UnknownField},
      {R"({"path":"f")", R"({"comment":null,"path":"f")", Error::UnknownField},
      {R"({"literal_hex":)", R"({"comment":1,"literal_hex":)", Error::UnknownField},
      {R"("root":"App.app")", R"("root":"App.app","root":"App.app")", Error::DuplicateField},
      {R"({"path":"f")", R"({"path":"f","path":"f")", Error::DuplicateField},
      {R"("archive_size":)", R"("archive_size":1,"archive_size":)", Error::DuplicateField},
      {R"("root":"App.app",)", "", Error::MissingField},
      {R"("spans":[)", R"("spanz":[)", Error::UnknownField},
      {R"({"path":"f",)", "{", Error::MissingField},
      {R"("kind":"file",)", "", Error::MissingField},
      {R"("mode":420,)", "", Error::MissingField},
      // a span without its size
      {R"(,"size":100})", "}", Error::MissingField},
      // kinds
      {R"("kind":"symlink")", R"("kind":"Symlink")", Error::InvalidEnumTag},
      {R"("kind":"symlink")", R"("kind":4)", Error::InvalidEnumTag},
      {R"("kind":"symlink")", R"("kind":"4")", Error::InvalidEnumTag},
      {R"("kind":"symlink")", R"("kind":null)", Error::UnexpectedToken},
      {R"("kind":"symlink")", R"("kind":true)", Error::UnexpectedToken},
      // numbers
      {R"("size":100,"sha256")", R"("size":1.5,"sha256")", Error::InvalidNumber},
      {R"("size":100,"sha256")", R"("size":-1,"sha256")", Error::Overflow},
      {R"("mode":420)", R"("mode":4294967296)", Error::Overflow},
      {R"("archive_size":)", R"("archive_size":18446744073709551616,"x":)", Error::Overflow},
      {R"("mode":420)", R"("mode":"42x")", Error::InvalidCharacter},
      {R"("mode":420)", R"("mode":null)", Error::UnexpectedToken},
      {R"("schema_version":1)", R"("schema_version":"")", Error::InvalidCharacter},
      // strings
      {R"("root":"App.app")", R"("root":null)", Error::UnexpectedToken},
      {R"("root":"App.app")", R"("root":7)", Error::UnexpectedToken},
      {R"("root":"App.app")", R"("root":[65,256])", Error::Overflow},
      {R"("link_target":"f")", R"("link_target":{})", Error::UnexpectedToken},
      // lists
      {R"("entries":[)", R"("entries":{"a":1},"x":[)", Error::UnexpectedToken},
  };
  for (const auto& c : cases) {
    auto parsed = parse(heap(), replaced(baseJson(), c.from, c.to));
    ASSERT_FALSE(parsed.has_value()) << c.to;
    EXPECT_EQ(parsed.error(), c.error) << c.from << " -> " << c.to << ": " << describe(parsed);
  }
}

TEST(RecipeParse, RefusesMalformedDocuments) {
  const std::string base = baseJson();
  struct Case {
    std::string text;
    Error error;
  };
  // Text that stops too early and text that goes on too long give different errors: dropping just
  // the last brace is an unexpected end, while anything but white space after the closing brace is
  // a syntax error.
  const Case cases[] = {
      {"[]", Error::UnexpectedToken},
      {"\"App\"", Error::UnexpectedToken},
      {"", Error::UnexpectedEndOfInput},
      {base.substr(0, base.size() / 2), Error::UnexpectedEndOfInput},
      {base.substr(0, base.size() - 1), Error::UnexpectedEndOfInput},
      {base + "x", Error::SyntaxError},
      {base + "{}", Error::SyntaxError},
      {replaced(base, ",", ",,"), Error::SyntaxError},
  };
  for (const auto& c : cases) {
    auto parsed = parse(heap(), c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text.substr(0, 80) << ": " << describe(parsed);
  }
  EXPECT_TRUE(parse(heap(), " \n\t" + base + " \r\n").has_value());
}

TEST(RecipeParse, InputSizeIsBoundedBeforeParsing) {
  // Not JSON at all: the bound is checked first, and 128 MiB exactly are
  // still parsed.
  std::string huge(kMaxRecipeJsonBytes + 1, '#');
  auto parsed = parse(heap(), huge);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), Error::RecipeTooLarge);
  // Now exactly at the bound. The different error shows that the text has reached the parser,
  // which stops at the "#".
  huge.pop_back();
  EXPECT_EQ(parse(heap(), huge).error(), Error::SyntaxError);
}

TEST(RecipeParse, ValidationRunsAfterReading) {
  // The text is well formed and 2 fits the field, so reading succeeds and it is validation inside
  // parse that refuses the recipe.
  auto parsed = parse(heap(), replaced(baseJson(), R"("schema_version":1)", R"("schema_version":2)"));
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), Error::InvalidRecipe);
}

// ---- validation ----------------------------------------------------------

struct ValidateCase {
  const char* name;
  // The builder is passed along so that an edit can store new text with keep(); the recipe holds
  // only views of it.
  std::function<void(ArchiveRecipe&, RecipeBuilder&)> edit;
  std::optional<Error> error;  // nullopt: valid
};

// entries: 0 "Contents" dir, 1 "Contents/a" file (5 bytes), 2 "Contents/b"
// file (0 bytes), 3 "Contents/l" symlink, 4 "Contents/h" hardlink to a.
// spans: 0 literal, 1 path a, 2 literal, 3 path b, 4 literal.
RecipeBuilder validBase() {
  RecipeBuilder b;
  b.dir("Contents")
      .file("Contents/a", "hello")
      .file("Contents/b", "")
      .symlink("Contents/l", "a")
      .hardlink("Contents/h", "Contents/a");
  b.build();
  return b;
}

Entry& entry(ArchiveRecipe& r, std::size_t i) { return r.entries[i]; }

TEST(RecipeValidate, EachCheckAndItsError) {
  // The right length and hexadecimal digits, wrong only in being upper case, which digests do not
  // allow.
  const std::string upper_sha(64, 'A');
  // Each edit breaks one rule and, where it can, leaves the others intact. The sizes 1023 and 1537
  // are one off a multiple of 512, while adding 512 to a good size keeps the multiple and leaves
  // the spans short. A size one more than what remains after tar_offset is the smallest that runs
  // past the end. Hard link targets and span paths must match an entry byte for byte, although two
  // entries that differ only in ASCII case count as duplicates.
  const ValidateCase cases[] = {
      {"valid as built", [](ArchiveRecipe&, RecipeBuilder&) {}, std::nullopt},
      // top-level fields
      {"schema 0", [](ArchiveRecipe& r, RecipeBuilder&) { r.schema_version = 0; }, Error::InvalidRecipe},
      {"schema 2", [](ArchiveRecipe& r, RecipeBuilder&) { r.schema_version = 2; }, Error::InvalidRecipe},
      {"size 1023", [](ArchiveRecipe& r, RecipeBuilder&) { r.archive_size = 1023; }, Error::InvalidRecipe},
      {"size 1537", [](ArchiveRecipe& r, RecipeBuilder&) { r.archive_size = 1537; }, Error::InvalidRecipe},
      {"sha upper case", [&](ArchiveRecipe& r, RecipeBuilder& b) { r.archive_sha256 = b.keep(upper_sha); },
       Error::InvalidRecipe},
      {"sha 63 digits", [](ArchiveRecipe& r, RecipeBuilder&) { r.archive_sha256.remove_suffix(1); },
       Error::InvalidRecipe},
      {"root ..", [](ArchiveRecipe& r, RecipeBuilder&) { r.root = ".."; }, Error::InvalidArchivePath},
      {"root empty", [](ArchiveRecipe& r, RecipeBuilder&) { r.root = ""; }, Error::InvalidArchivePath},
      {"root with /", [](ArchiveRecipe& r, RecipeBuilder&) { r.root = "a/b"; }, Error::InvalidRecipe},
      {"root mode 0o1000", [](ArchiveRecipe& r, RecipeBuilder&) { r.root_mode = 01000; }, Error::InvalidRecipe},
      {"root mode 0o777", [](ArchiveRecipe& r, RecipeBuilder&) { r.root_mode = 0777; }, std::nullopt},
      // first pass over the entries
      {"entry path a//b", [](ArchiveRecipe& r, RecipeBuilder&) { entry(r, 2).path = "a//b"; },
       Error::InvalidArchivePath},
      {"entry mode 0o1000", [](ArchiveRecipe& r, RecipeBuilder&) { entry(r, 0).mode = 01000; }, Error::InvalidRecipe},
      {"tar_offset past the end", [](ArchiveRecipe& r, RecipeBuilder&) { entry(r, 0).tar_offset = r.archive_size + 1; },
       Error::InvalidRecipe},
      {"size past the end",
       [](ArchiveRecipe& r, RecipeBuilder&) { entry(r, 1).size = r.archive_size - entry(r, 1).tar_offset + 1; },
       Error::InvalidRecipe},
      {"paths equal but for case", [](ArchiveRecipe& r, RecipeBuilder&) { entry(r, 2).path = "CONTENTS/A"; },
       Error::DuplicateArchivePath},
      {"non-ASCII letters differing in case are distinct",
       [](ArchiveRecipe& r, RecipeBuilder&) {
         // These are é and É. Only ASCII letters are folded when looking for duplicates, so the
         // two names may stand side by side.
         r.entries.push_back(Entry{.path = "\xC3\xA9", .kind = Kind::directory});
         r.entries.push_back(Entry{.path = "\xC3\x89", .kind = Kind::directory});
       },
       std::nullopt},
      {"file without sha", [](ArchiveRecipe& r, RecipeBuilder&) { entry(r, 1).sha256.reset(); }, Error::InvalidRecipe},
      {"file sha upper case", [&](ArchiveRecipe& r, RecipeBuilder& b) { entry(r, 1).sha256 = b.keep(upper_sha); },
       Error::InvalidRecipe},
      {"file with link", [](ArchiveRecipe& r, RecipeBuilder&) { entry(r, 1).link_target = "x"; }, Error::InvalidRecipe},
      {"directory with size", [](ArchiveRecipe& r, RecipeBuilder&) { entry(r, 0).size = 1; }, Error::InvalidRecipe},
      {"directory with sha", [](ArchiveRecipe& r, RecipeBuilder&) { entry(r, 0).sha256 = entry(r, 1).sha256; },
       Error::InvalidRecipe},
      {"directory with link", [](ArchiveRecipe& r, RecipeBuilder&) { entry(r, 0).link_target = "x"; },
       Error::InvalidRecipe},
      {"symlink with size", [](ArchiveRecipe& r, RecipeBuilder&) { entry(r, 3).size = 1; }, Error::InvalidRecipe},
      {"symlink with sha", [](ArchiveRecipe& r, RecipeBuilder&) { entry(r, 3).sha256 = entry(r, 1).sha256; },
       Error::InvalidRecipe},
      {"symlink without target", [](ArchiveRecipe& r, RecipeBuilder&) { entry(r, 3).link_target.reset(); },
       Error::InvalidRecipe},
      {"symlink climbing out", [](ArchiveRecipe& r, RecipeBuilder&) { entry(r, 3).link_target = "../../x"; },
       Error::InvalidLinkTarget},
      {"symlink to the root", [](ArchiveRecipe& r, RecipeBuilder&) { entry(r, 3).link_target = ".."; }, std::nullopt},
      {"hardlink with size", [](ArchiveRecipe& r, RecipeBuilder&) { entry(r, 4).size = 1; }, Error::InvalidRecipe},
      {"hardlink without target", [](ArchiveRecipe& r, RecipeBuilder&) { entry(r, 4).link_target.reset(); },
       Error::InvalidRecipe},
      {"hardlink target malformed", [](ArchiveRecipe& r, RecipeBuilder&) { entry(r, 4).link_target = "Contents/../a"; },
       Error::InvalidArchivePath},
      {"kind out of range", [](ArchiveRecipe& r, RecipeBuilder&) { entry(r, 0).kind = static_cast<Kind>(7); },
       Error::InvalidRecipe},
      // second pass
      {"ancestor is a file",
       [](ArchiveRecipe& r, RecipeBuilder&) {
         r.entries.push_back(Entry{.path = "Contents/a/x", .kind = Kind::directory});
       },
       Error::NonDirectoryArchiveAncestor},
      {"ancestor is a file, deeper",
       [](ArchiveRecipe& r, RecipeBuilder&) {
         // The parents x/y and x are not listed, which is allowed, so the search must go on
         // upwards until it meets Contents/l, a symbolic link.
         r.entries.push_back(Entry{.path = "Contents/l/x/y/z", .kind = Kind::directory});
       },
       Error::NonDirectoryArchiveAncestor},
      {"ancestor listed later, in other case",
       [](ArchiveRecipe& r, RecipeBuilder&) {
         // Neither the order of listing nor a difference in case makes this wrong: a child may
         // come before its ancestor, and "f" is a directory.
         r.entries.insert(r.entries.begin(), Entry{.path = "F/x", .kind = Kind::directory});
         r.entries.push_back(Entry{.path = "f", .kind = Kind::directory});
       },
       std::nullopt},
      {"ancestor not listed",
       [](ArchiveRecipe& r, RecipeBuilder&) {
         r.entries.push_back(Entry{.path = "unlisted/x", .kind = Kind::directory});
       },
       std::nullopt},
      {"hardlink to a directory", [](ArchiveRecipe& r, RecipeBuilder&) { entry(r, 4).link_target = "Contents"; },
       Error::InvalidLinkTarget},
      {"hardlink to a symlink", [](ArchiveRecipe& r, RecipeBuilder&) { entry(r, 4).link_target = "Contents/l"; },
       Error::InvalidLinkTarget},
      {"hardlink to nothing", [](ArchiveRecipe& r, RecipeBuilder&) { entry(r, 4).link_target = "Contents/zz"; },
       Error::InvalidLinkTarget},
      {"hardlink target differs in case",
       [](ArchiveRecipe& r, RecipeBuilder&) { entry(r, 4).link_target = "Contents/A"; }, Error::InvalidLinkTarget},
      {"hardlink to a later file", [](ArchiveRecipe& r, RecipeBuilder&) { entry(r, 4).link_target = "Contents/b"; },
       std::nullopt},
      // spans
      {"span with both", [](ArchiveRecipe& r, RecipeBuilder&) { r.spans[1].literal_hex = "00"; }, Error::InvalidRecipe},
      {"span with neither", [](ArchiveRecipe& r, RecipeBuilder&) { r.spans[0].literal_hex.reset(); },
       Error::InvalidRecipe},
      {"literal of odd length", [](ArchiveRecipe& r, RecipeBuilder&) { r.spans[0].literal_hex->remove_suffix(1); },
       Error::InvalidRecipe},
      {"literal not hex",
       [&](ArchiveRecipe& r, RecipeBuilder& b) {
         // Works on a copy of the text because the span holds just a view. The length stays even,
         // so only the digit check can refuse it; position 7 is the second digit of its byte, so
         // both halves of a pair have to be checked.
         std::string t(*r.spans[4].literal_hex);
         t[7] = 'g';
         r.spans[4].literal_hex = b.keep(t);
       },
       Error::InvalidRecipe},
      {"literal in upper case",
       [&](ArchiveRecipe& r, RecipeBuilder& b) {
         std::string t(*r.spans[0].literal_hex);
         // The cast matters because toupper is undefined for negative values of a plain char.
         // Unlike digests, literal bytes may be written in upper case.
         for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         r.spans[0].literal_hex = b.keep(t);
       },
       std::nullopt},
      {"empty literal",
       [](ArchiveRecipe& r, RecipeBuilder&) {
         // A span of no bytes moves no offset, so the files after it still start at their
         // tar_offset.
         r.spans.insert(r.spans.begin() + 2, Span{.literal_hex = "", .size = 0});
       },
       std::nullopt},
      {"path span naming nothing", [](ArchiveRecipe& r, RecipeBuilder&) { r.spans[3].path = "Contents/zz"; },
       Error::InvalidRecipe},
      {"path span naming a directory", [](ArchiveRecipe& r, RecipeBuilder&) { r.spans[3].path = "Contents"; },
       Error::InvalidRecipe},
      {"path span naming a hardlink", [](ArchiveRecipe& r, RecipeBuilder&) { r.spans[3].path = "Contents/h"; },
       Error::InvalidRecipe},
      {"path span of another size", [](ArchiveRecipe& r, RecipeBuilder&) { r.spans[1].size = 4; },
       Error::InvalidRecipe},
      {"path span case differs", [](ArchiveRecipe& r, RecipeBuilder&) { r.spans[1].path = "Contents/A"; },
       Error::InvalidRecipe},
      {"files out of archive order", [](ArchiveRecipe& r, RecipeBuilder&) { std::swap(r.spans[1], r.spans[3]); },
       Error::InvalidRecipe},
      {"same file named twice",
       [](ArchiveRecipe& r, RecipeBuilder&) {
         // b is empty: naming it again leaves every offset in place.
         r.spans.insert(r.spans.begin() + 4, r.spans[3]);
       },
       Error::InvalidRecipe},
      {"spans short of the archive", [](ArchiveRecipe& r, RecipeBuilder&) { r.archive_size += 512; },
       Error::InvalidRecipe},
      {"no spans", [](ArchiveRecipe& r, RecipeBuilder&) { r.spans.clear(); }, Error::InvalidRecipe},
      {"file never named",
       [](ArchiveRecipe& r, RecipeBuilder&) {
         r.spans.erase(r.spans.begin() + 3);  // b: 0 bytes, offsets stay right
       },
       Error::InvalidRecipe},
  };
  for (const auto& c : cases) {
    RecipeBuilder b = validBase();
    // A copy that can be edited, but its views still point into b, so b has to live as long as r.
    // Building both anew for each case keeps edits from piling up.
    ArchiveRecipe r = b.build();
    c.edit(r, b);
    auto got = validate(heap(), r);
    if (!c.error) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << describe(got);
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), *c.error) << c.name << ": " << describe(got);
    }
  }
}

// Fixes the order of the checks, which callers can observe through the error. Swapping two steps
// in validate may leave the single-fault cases passing and still fail here.
TEST(RecipeValidate, ChecksRunInOrder) {
  // Each case breaks two checks whose errors differ; the earlier one wins.
  const ValidateCase cases[] = {
      {"archive size before root",
       [](ArchiveRecipe& r, RecipeBuilder&) {
         r.archive_size = 1023;
         r.root = "..";
       },
       Error::InvalidRecipe},
      {"root before the entries",
       [](ArchiveRecipe& r, RecipeBuilder&) {
         r.root = "..";
         // Alone, this would be a duplicate of "Contents/a" and give DuplicateArchivePath.
         entry(r, 2).path = "Contents/A";
       },
       Error::InvalidArchivePath},
      {"count limits before the entries",
       [](ArchiveRecipe& r, RecipeBuilder&) {
         r.root_mode = 01000;
         // Alone, this would give InvalidArchivePath; the bad root_mode is met before any entry is
         // looked at.
         entry(r, 1).path = "..";
       },
       Error::InvalidRecipe},
      {"field limits before duplicates",
       [](ArchiveRecipe& r, RecipeBuilder&) {
         entry(r, 2).path = "CONTENTS/A";
         entry(r, 2).mode = 01000;
       },
       Error::InvalidRecipe},
      {"duplicate before the entry's kind rules",
       [](ArchiveRecipe& r, RecipeBuilder&) {
         entry(r, 3).path = "CONTENTS/B";
         // An absolute target alone would give InvalidLinkTarget. The path folds to the same name
         // as "Contents/b", and that is noticed before the rules for links apply.
         entry(r, 3).link_target = "/abs";
       },
       Error::DuplicateArchivePath},
      {"first pass over all entries before ancestors",
       [](ArchiveRecipe& r, RecipeBuilder&) {
         r.entries.insert(r.entries.begin(), Entry{.path = "Contents/a/x", .kind = Kind::directory});
         // The entry with the bad ancestor comes first in the list and the bad link last. The link
         // still wins, so the first pass finishes the whole list before ancestors are examined.
         r.entries.push_back(Entry{.path = "z", .kind = Kind::symlink, .link_target = "../z"});
       },
       Error::InvalidLinkTarget},
      {"pass two goes entry by entry: hard link first",
       [](ArchiveRecipe& r, RecipeBuilder&) {
         entry(r, 4).link_target = "Contents";
         // Appended behind the broken hard link, so the second pass reaches the link first.
         r.entries.push_back(Entry{.path = "Contents/a/x", .kind = Kind::directory});
       },
       Error::InvalidLinkTarget},
      {"pass two goes entry by entry: ancestor first",
       [](ArchiveRecipe& r, RecipeBuilder&) {
         // Edited before the insertion below, which moves each entry up by one index.
         entry(r, 4).link_target = "Contents";
         r.entries.insert(r.entries.begin(), Entry{.path = "Contents/a/x", .kind = Kind::directory});
       },
       Error::NonDirectoryArchiveAncestor},
      {"entries before spans",
       [](ArchiveRecipe& r, RecipeBuilder&) {
         // A recipe without spans would give InvalidRecipe, so the ancestor error shows that the
         // entries are finished before the spans are looked at.
         r.spans.clear();
         r.entries.push_back(Entry{.path = "Contents/b/x", .kind = Kind::directory});
       },
       Error::NonDirectoryArchiveAncestor},
  };
  for (const auto& c : cases) {
    RecipeBuilder b = validBase();
    ArchiveRecipe r = b.build();
    c.edit(r, b);
    auto got = validate(heap(), r);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), *c.error) << c.name << ": " << describe(got);
  }
}

TEST(RecipeValidate, EntryAndSpanCountLimits) {
  RecipeBuilder b = validBase();
  ArchiveRecipe r = b.build();
  // Directories only, so nothing else needs to change.
  std::deque<std::string> names;
  while (r.entries.size() < kMaxEntries) {
    names.push_back("d" + std::to_string(names.size()));
    r.entries.push_back(Entry{.path = names.back(), .kind = Kind::directory});
  }
  // The limit is inclusive: exactly kMaxEntries passes, and one more is refused.
  EXPECT_TRUE(validate(heap(), r).has_value()) << describe(validate(heap(), r));
  r.entries.push_back(Entry{.path = "one-more", .kind = Kind::directory});
  EXPECT_EQ(validate(heap(), r).error(), Error::InvalidRecipe);
  // Back to a valid number of entries, so that the spans alone decide what follows. Empty literals
  // add to the count without adding bytes.
  r.entries.pop_back();

  while (r.spans.size() < kMaxSpans) r.spans.push_back(Span{.literal_hex = "", .size = 0});
  EXPECT_TRUE(validate(heap(), r).has_value());
  r.spans.push_back(Span{.literal_hex = "", .size = 0});
  EXPECT_EQ(validate(heap(), r).error(), Error::InvalidRecipe);
}

TEST(RecipeValidate, LiteralBounds) {
  // Two literal spans of 40 MiB each: each is allowed, together too much.
  const std::uint64_t forty = 40ull << 20;
  // Two digits per byte make 80 MiB of text. Both spans view the same string, so it is held once.
  const std::string hex(forty * 2, '0');
  ArchiveRecipe r;
  r.root = "App.app";
  r.archive_size = forty * 2;
  // Any 64 lowercase hexadecimal digits will do as a digest here, because validate has no archive
  // to compare them with.
  r.archive_sha256 = std::string_view(hex).substr(0, 64);
  r.spans.push_back(Span{.literal_hex = hex, .size = forty});
  r.spans.push_back(Span{.literal_hex = hex, .size = forty});
  // The sum of 80 MiB is over the 64 MiB allowed for literals and gives RecipeTooLarge, whereas a
  // single span over the bound gives InvalidRecipe below.
  EXPECT_EQ(validate(heap(), r).error(), Error::RecipeTooLarge);

  // One span of 64 MiB plus one byte is refused as a span.
  ArchiveRecipe one = r;
  one.spans.clear();
  one.spans.push_back(Span{.literal_hex = hex, .size = kMaxLiteralBytes + 1});
  EXPECT_EQ(validate(heap(), one).error(), Error::InvalidRecipe);
}

TEST(RecipeValidate, SerializedSizeIsTheLastCheck) {
  // The largest literal content allowed, as one span: every check up to the
  // last passes, but its hexadecimal text alone fills the 128 MiB bound.
  const std::string hex(kMaxLiteralBytes * 2, 'f');
  ArchiveRecipe r;
  r.root = "App.app";
  r.archive_size = kMaxLiteralBytes;
  r.archive_sha256 = std::string_view(hex).substr(0, 64);
  r.spans.push_back(Span{.literal_hex = hex, .size = kMaxLiteralBytes});
  EXPECT_EQ(validate(heap(), r).error(), Error::RecipeTooLarge);

  // One block less of literal content and it fits.
  const std::uint64_t smaller = kMaxLiteralBytes - 512;
  r.archive_size = smaller;
  r.spans.back() = Span{.literal_hex = std::string_view(hex).substr(0, smaller * 2), .size = smaller};
  EXPECT_TRUE(validate(heap(), r).has_value());
}

TEST(RecipeValidate, TheBoundOnTheWrittenFormIsExact) {
  // Symbolic links sharing one long text make a written form of 128 MiB
  // without holding it; the root name's length sets the last bytes. Exactly
  // 128 MiB passes, one byte more does not.
  const std::string text(2000, 't');
  const std::string literal(2048, '0');
  std::deque<std::string> names;
  std::string root = "r";
  ArchiveRecipe r;
  r.root = root;
  r.archive_size = 1024;
  r.archive_sha256 = std::string_view(literal).substr(0, 64);
  r.spans.push_back(Span{.literal_hex = literal, .size = 1024});
  // Adds one link whose written length does not depend on its number, since the name is padded to
  // seven characters. The sizes below can then be calculated instead of found by trial.
  const auto addLink = [&] {
    char name[16];
    std::snprintf(name, sizeof name, "l%06zu", names.size());  // every entry the same length
    names.push_back(name);
    r.entries.push_back(Entry{.path = names.back(), .kind = Kind::symlink, .mode = 0777, .link_target = text});
  };
  const std::uint64_t base = serializedSize(r);
  addLink();
  // The first link has no comma before it but each later one does, hence the extra 1.
  const std::uint64_t per_link = serializedSize(r) - base + 1;  // and its comma
  // Rounds down, so what is left is less than one link and can be filled by the root name.
  const std::uint64_t more = (kMaxRecipeJsonBytes - serializedSize(r)) / per_link;
  for (std::uint64_t i = 0; i < more; ++i) addLink();
  // Each added letter makes the written form one byte longer, as "r" needs no escape.
  root.append(kMaxRecipeJsonBytes - serializedSize(r), 'r');
  // Appending may have moved the string's buffer, so the view has to be taken again; the same
  // holds after push_back below.
  r.root = root;
  // The filler must not break the limit on path length, or validate would refuse the recipe for
  // that reason instead.
  ASSERT_LE(root.size(), kMaxPathBytes);
  ASSERT_EQ(serializedSize(r), kMaxRecipeJsonBytes);
  EXPECT_TRUE(validate(heap(), r).has_value()) << describe(validate(heap(), r));

  root.push_back('r');
  r.root = root;
  EXPECT_EQ(validate(heap(), r).error(), Error::RecipeTooLarge);
}

TEST(RecipeValidate, DeepPathsStayCheap) {
  // A chain of 2,000 nested directories with a file at the bottom: each
  // entry's ancestors are found without rescanning the chain.
  RecipeBuilder b;
  // The deepest directory path has 2,000 letters and 1,999 slashes, 3,999 bytes, and the file adds
  // two more, so it stays below the 4,096-byte limit. Going through all ancestors of each
  // directory anew would take 1,999,000 steps.
  std::string path;
  for (int i = 0; i < 2000; ++i) {
    if (!path.empty()) path += "/";
    path += "d";
    b.dir(path);
  }
  b.file(path + "/f", "x");
  const ArchiveRecipe& r = b.build();
  EXPECT_TRUE(validate(heap(), r).has_value()) << describe(validate(heap(), r));
}

}  // namespace
}  // namespace plumtessel::archive_recipe
