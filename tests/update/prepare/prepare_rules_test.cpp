// The value rules of update preparation, the bundle identity reader, the
// managed-download rule and the bounded file reader.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/env.h"
#include "support/test_support.h"
#include "update/prepare/prepare_update.h"

namespace plumtessel::prepare_update {
namespace {

// Gives success and every error a common text form, so each table needs just one column for the
// expected outcome.
template <class T>
std::string nameOf(const Result<T>& r) {
  return r ? "ok" : std::string(errorName(r.error()));
}

TEST(PortableComponent, Rule) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Names that Windows reserves for devices are refused in any letter case and also with an
  // extension, as in "Nul.txt", but only as the whole stem: "CONSOLE", "COM0" and "LPT10" pass. A
  // final dot or space is refused too. The lone byte C3 starts a two-byte UTF-8 sequence that
  // never ends, while "caf\xc3\xa9" is complete. The length limit is 4096 bytes, inclusive.
  const Case cases[] = {
      {"My App", true},
      {"COM0", true},
      {"CONSOLE", true},
      {"con1", true},
      {"a.b.c", true},
      {"caf\xc3\xa9", true},
      {"LPT10", true},
      {"con", false},
      {"Nul.txt", false},
      {"LPT9.app", false},
      {"com3", false},
      {"Aux.app", false},
      {"PRN", false},
      {"app.", false},
      {"app ", false},
      {"a:b", false},
      {"a*b", false},
      {"a?b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {"a\"b", false},
      {"a\\b", false},
      {"a/b", false},
      {"", false},
      {".", false},
      {"..", false},
      {"a\x01", false},
      {"a\x7f", false},
      {"\xc3", false},
      {std::string(4096, 'a'), true},
      {std::string(4097, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(validComponent(c.text), c.ok) << c.text;
}

TEST(VersionText, Rule) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Spaces, parentheses and non-ASCII letters are fine, but control characters are not, including
  // a final newline. The text must be valid UTF-8 and between 1 and 256 bytes long.
  const Case cases[] = {
      {"1.0", true},
      {"2.0 (beta) caf\xc3\xa9", true},
      {std::string(256, '9'), true},
      {std::string(257, '9'), false},
      {"", false},
      {"1\t0", false},
      {"1\x7f", false},
      {"1.0\n", false},
      {"\xff", false},
      {"\xed\xa0\x80", false},  // a UTF-16 surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(validVersion(c.text), c.ok) << c.text;
}

TEST(CanonicalPath, Rule) {
  struct Case {
    std::string path;
    bool ok;
  };
  // The rule rejects and does not repair: "/a/" fails although dropping the slash would make it
  // valid. The last case passes its length explicitly, because a string built from the bare
  // literal would stop at the zero byte and become "/a", which is accepted.
  const Case cases[] = {
      {"/", true},      {"/a", true},      {"/a/b c/d.app", true}, {"/a/", false},
      {"/a//b", false}, {"/a/./b", false}, {"/a/../b", false},     {"/..", false},
      {"a/b", false},   {"", false},       {"//a", false},         {std::string("/a\0b", 4), false},
  };
  for (const Case& c : cases) EXPECT_EQ(requireCanonical(c.path).has_value(), c.ok) << c.path;
}

TEST(ValueRules, HashesAndIds) {
  // Thirteen characters are accepted and fourteen are not. Capitals and dashes are refused.
  EXPECT_TRUE(validBuildHash("0123456789abc"));
  EXPECT_FALSE(validBuildHash("0123456789abcd"));
  EXPECT_FALSE(validBuildHash(""));
  EXPECT_FALSE(validBuildHash("Abc"));
  EXPECT_FALSE(validBuildHash("a-b"));
  // Exactly 32 lower-case hex digits: one capital or one missing digit is enough to fail.
  EXPECT_TRUE(validTransactionId("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(validTransactionId("0123456789abcdef0123456789abcdeF"));
  EXPECT_FALSE(validTransactionId("0123456789abcdef0123456789abcde"));
  // 'f' is the last hex digit and 'g' the first letter after it, so the pair tests the edge of the
  // alphabet at the right length.
  EXPECT_TRUE(validSha256Text(std::string(64, 'f')));
  EXPECT_FALSE(validSha256Text(std::string(64, 'g')));
  EXPECT_EQ(sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(IdentifierRoot, FromHome) {
  struct Case {
    std::optional<std::string> home;
    std::string expect;
  };
  // The home path is tidied before the fixed part is appended: "/Users//x/./" becomes "/Users/x".
  // An unset HOME is an error, but an empty or relative one is taken as it is and gives a relative
  // root.
  const Case cases[] = {
      {std::nullopt, "MissingUpdateHome"},
      {"/Users/x", "/Users/x/Library/Application Support/id"},
      {"/Users/x/", "/Users/x/Library/Application Support/id"},
      {"/Users//x/./", "/Users/x/Library/Application Support/id"},
      {"/", "/Library/Application Support/id"},
      {"", "Library/Application Support/id"},
      {"rel", "rel/Library/Application Support/id"},
  };
  for (const Case& c : cases) {
    platform::EnvMap env{{"PATH", "/bin"}};
    // For the unset case the key is left out entirely, which the reader must tell apart from an
    // empty value.
    if (c.home) env["HOME"] = *c.home;
    const auto root = identifierRoot(env, "id");
    // Either the path or the error name ends up in one string, so `expect` can hold both kinds.
    EXPECT_EQ(root ? *root : nameOf(root), c.expect) << (c.home ? *c.home : "unset");
  }
}

TEST(BundleIdentity, Reader) {
  // Unknown fields are skipped at both levels, whatever is nested in them. A null `name` or
  // `baseUrl` counts as absent.
  const auto id =
      parseIdentity(R"({"identifier":"i","channel":"dev","version":"1","hash":"h","other":{"deep":[1,{"x":null}]},)"
                    R"("managed":{"appId":"a","future":true,"baseUrl":null},"name":null})");
  ASSERT_TRUE(id) << nameOf(id);
  EXPECT_EQ(id->identifier, "i");
  EXPECT_FALSE(id->name);
  EXPECT_FALSE(id->display_name);
  ASSERT_TRUE(id->managed);
  EXPECT_EQ(id->managed->app_id, "a");
  EXPECT_FALSE(id->managed->api_url);
  EXPECT_FALSE(id->managed->base_url);

  struct Case {
    const char* text;
    const char* expect;
  };
  // A null `managed` is accepted like a missing one, but a null `apiUrl` is an error, unlike a
  // null `baseUrl`. A repeated field fails even when both values are equal. The top-level
  // `baseUrl` is a known field, so its type is checked where an unknown field's would not be. Text
  // after the closing brace is a syntax error.
  const Case cases[] = {
      {R"({"identifier":"i","channel":"c","version":"v","hash":"h","managed":null})", "ok"},
      {R"({"identifier":"i","channel":"c","version":"v"})", "MissingField"},
      {R"({"identifier":"i","channel":"c","version":"v","hash":"h","hash":"h"})", "DuplicateField"},
      {R"({"identifier":"i","channel":"c","version":"v","hash":"h","managed":[]})", "UnexpectedToken"},
      {R"({"identifier":"i","channel":"c","version":"v","hash":"h","managed":{}})", "MissingField"},
      {R"({"identifier":"i","channel":"c","version":"v","hash":"h","managed":{"appId":"a","apiUrl":null}})",
       "UnexpectedToken"},
      {R"({"identifier":"i","channel":"c","version":"v","hash":"h","baseUrl":3})", "UnexpectedToken"},
      {R"(["identifier"])", "UnexpectedToken"},
      {R"({"identifier":"i","channel":"c","version":"v","hash":"h"} x)", "SyntaxError"},
  };
  for (const Case& c : cases) EXPECT_EQ(nameOf(parseIdentity(c.text)), c.expect) << c.text;
}

TEST(ManagedDownload, OriginAndPath) {
  auto identity = [](std::optional<std::string> app_id, std::optional<std::string> api,
                     std::optional<std::string> base) {
    BundleIdentity id;
    // Without an app id, `managed` stays unset and the two addresses are ignored.
    if (app_id) id.managed = ManagedIdentity{*app_id, std::move(api), std::move(base)};
    return id;
  };
  // The path for the app id "My App+1": the space becomes %20 and the plus sign %2B. The
  // comparison is textual, so the same escape written as %2b does not match.
  const std::string encoded = "/v1/plumtessel/apps/My%20App%2B1/updates";
  struct Case {
    const char* name;
    BundleIdentity id;
    std::string download;
    const char* expect;
  };
  // With neither address given, the download must be on the default service at the path for the
  // app id. An `api` address moves that path to its own origin, while a `base` address allows only
  // the bare origin, without a path. Host case, an explicit port 443 and trailing slashes make no
  // difference; another port does. Plain http passes for localhost but not for s.example. App ids
  // may have up to 240 characters and may not start with "_", contain ".." or a slash, or end in a
  // dot.
  const Case cases[] = {
      {"no managed object", identity(std::nullopt, {}, {}), "https://updates.plumtessel.com" + encoded,
       "InvalidManagedUpdateIdentity"},
      {"default service", identity("My App+1", {}, {}), "https://updates.plumtessel.com" + encoded, "ok"},
      {"trailing slashes", identity("My App+1", {}, {}), "https://updates.plumtessel.com" + encoded + "//", "ok"},
      {"escape in small letters", identity("My App+1", {}, {}),
       "https://updates.plumtessel.com/v1/plumtessel/apps/My%20App%2b1/updates", "InvalidManagedUpdateIdentity"},
      {"another host", identity("My App+1", {}, {}), "https://other.example.com" + encoded,
       "InvalidManagedUpdateIdentity"},
      {"host in capitals", identity("My App+1", {}, {}), "https://UPDATES.plumtessel.com" + encoded, "ok"},
      {"explicit default port", identity("My App+1", {}, {}), "https://updates.plumtessel.com:443" + encoded, "ok"},
      {"download with a query", identity("My App+1", {}, {}), "https://updates.plumtessel.com" + encoded + "?a",
       "InvalidUpdateUrl"},
      {"api on loopback", identity("a", "http://localhost:8080/v1/plumtessel/", {}),
       "http://localhost:8080/v1/plumtessel/apps/a/updates", "ok"},
      {"api path elsewhere", identity("a", "https://s.example/v2", {}),
       "https://s.example/v1/plumtessel/apps/a/updates", "InvalidManagedUpdateIdentity"},
      {"api with a query", identity("a", "https://s.example/v1/plumtessel?x", {}),
       "https://s.example/v1/plumtessel/apps/a/updates", "InvalidUpdateUrl"},
      {"api insecure", identity("a", "http://s.example/v1/plumtessel", {}),
       "https://s.example/v1/plumtessel/apps/a/updates", "InsecureUpdateUrl"},
      {"api on another port", identity("a", "https://s.example:8443", {}),
       "https://s.example/v1/plumtessel/apps/a/updates", "InvalidManagedUpdateIdentity"},
      {"base with port 8443", identity("a", {}, "https://s.example:8443/"), "https://s.example:8443/",
       "InvalidManagedUpdateIdentity"},
      {"base with port 443", identity("a", {}, "https://s.example:443/"), "https://S.EXAMPLE", "ok"},
      {"base and http download", identity("a", {}, "https://s.example:443/"), "http://s.example", "InsecureUpdateUrl"},
      {"base with a path", identity("a", {}, "https://s.example/x"), "https://s.example/",
       "InvalidManagedUpdateIdentity"},
      {"base and a download path", identity("a", {}, "https://s.example"), "https://s.example/x",
       "InvalidManagedUpdateIdentity"},
      {"app id of 240", identity(std::string(240, 'a'), {}, {}),
       "https://updates.plumtessel.com/v1/plumtessel/apps/" + std::string(240, 'a') + "/updates", "ok"},
      {"app id of 241", identity(std::string(241, 'a'), {}, {}),
       "https://updates.plumtessel.com/v1/plumtessel/apps/" + std::string(241, 'a') + "/updates",
       "InvalidManagedUpdateIdentity"},
      {"app id starting with _", identity("_a", {}, {}), "https://updates.plumtessel.com/v1/plumtessel/apps/_a/updates",
       "InvalidManagedUpdateIdentity"},
      {"app id with ..", identity("a..b", {}, {}), "https://updates.plumtessel.com/v1/plumtessel/apps/a..b/updates",
       "InvalidManagedUpdateIdentity"},
      {"app id ending in a dot", identity("a.", {}, {}), "https://updates.plumtessel.com/v1/plumtessel/apps/a./updates",
       "InvalidManagedUpdateIdentity"},
      {"app id with a slash", identity("a/b", {}, {}),
       "https://updates.plumtessel.com/v1/plumtessel/apps/a%2Fb/updates", "InvalidManagedUpdateIdentity"},
  };
  for (const Case& c : cases) EXPECT_EQ(nameOf(validateManagedDownload(c.id, c.download)), c.expect) << c.name;
}

TEST(ReadFile, BoundAndKind) {
  test::TempDir dir;
  // The two files sit on either side of the limit of 100 bytes used below.
  test::writeFile(dir / "exact", std::string(100, 'x'));
  test::writeFile(dir / "over", std::string(101, 'x'));
  test::makeDirs(dir / "sub");
  test::writeFile(dir / "sub/f", "inner");
  ::mkfifo((dir / "pipe").c_str(), 0600);
  test::sh("ln -s exact " + test::shellQuote(dir / "link"));
  platform::Io& io = platform::posixIo();
  const platform::Dir d = *io.openDir(platform::Dir::cwd(), dir.path(), false);
  // On failure "?" takes the place of the content and matches neither expected text.
  EXPECT_EQ(readFile(io, d, "exact", 100).value_or("?"), std::string(100, 'x'));
  EXPECT_EQ(readFile(io, d, "sub/f", 100).value_or("?"), "inner");
  // A file over the limit gives an error, not its first 100 bytes.
  EXPECT_EQ(nameOf(readFile(io, d, "over", 100)), "UpdateDocumentTooLarge");
  // Nobody has the pipe open for writing, so an ordinary blocking open would wait here forever.
  // The reader has to refuse it without waiting.
  EXPECT_EQ(nameOf(readFile(io, d, "pipe", 100)), "NotRegularFile");
  EXPECT_EQ(nameOf(readFile(io, d, "sub", 100)), "NotRegularFile");
  // The link leads to "exact", which reads fine by its own name, so the refusal is due to the link
  // alone.
  EXPECT_EQ(nameOf(readFile(io, d, "link", 100)), "SymLinkLoop");
  EXPECT_EQ(nameOf(readFile(io, d, "absent", 100)), "FileNotFound");
}

}  // namespace
}  // namespace plumtessel::prepare_update
