/*
 * Checks URI parsing, reference resolution, IP address parsing and percent encoding, mostly
 * against tables of text. parse() demands a scheme and parseReference() does not; resolve()
 * combines a parsed base with a parsed reference, and recompose() turns the components back into
 * text. Parsing keeps each component as it was spelled, so recomposing an unresolved URI must give
 * back the input byte for byte.
 */
#include "platform/uri.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

namespace plumtessel::platform::uri {
namespace {

// One row: a reference, and the full text expected once it is resolved against kBase.
struct Resolution {
  const char* ref;
  const char* expected;
};

// The examples of RFC 3986 section 5.4, all against one base.
constexpr const char* kBase = "http://a/b/c/d;p?q";
// A relative path replaces what follows the last slash of the base path, then dot segments go:
// "../g" gives /b/c/../g, which becomes /b/g. "?y" keeps the base path and replaces only the
// query, while the empty reference keeps the base query too.
const Resolution kNormal[] = {
    {"g:h", "g:h"},
    {"g", "http://a/b/c/g"},
    {"./g", "http://a/b/c/g"},
    {"g/", "http://a/b/c/g/"},
    {"/g", "http://a/g"},
    {"//g", "http://g"},
    {"?y", "http://a/b/c/d;p?y"},
    {"g?y", "http://a/b/c/g?y"},
    {"#s", "http://a/b/c/d;p?q#s"},
    {"g#s", "http://a/b/c/g#s"},
    {"g?y#s", "http://a/b/c/g?y#s"},
    {";x", "http://a/b/c/;x"},
    {"g;x", "http://a/b/c/g;x"},
    {"g;x?y#s", "http://a/b/c/g;x?y#s"},
    {"", "http://a/b/c/d;p?q"},
    {".", "http://a/b/c/"},
    {"./", "http://a/b/c/"},
    {"..", "http://a/b/"},
    {"../", "http://a/b/"},
    {"../g", "http://a/b/g"},
    {"../..", "http://a/"},
    {"../../", "http://a/"},
    {"../../g", "http://a/g"},
};
// Surplus ".." segments stop at the root: "../../../g" gives /b/c/../../../g, which ends as /g.
// Only whole segments of the path count as dots, so "g.." and anything after "?" or "#" stay as
// written. "http:g" has its own scheme and is not merged with the base, even though the schemes
// are equal.
const Resolution kAbnormal[] = {
    {"../../../g", "http://a/g"},
    {"../../../../g", "http://a/g"},
    {"/./g", "http://a/g"},
    {"/../g", "http://a/g"},
    {"g.", "http://a/b/c/g."},
    {".g", "http://a/b/c/.g"},
    {"g..", "http://a/b/c/g.."},
    {"..g", "http://a/b/c/..g"},
    {"./../g", "http://a/b/g"},
    {"./g/.", "http://a/b/c/g/"},
    {"g/./h", "http://a/b/c/g/h"},
    {"g/../h", "http://a/b/c/h"},
    {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
    {"g;x=1/../y", "http://a/b/c/y"},
    {"g?y/./x", "http://a/b/c/g?y/./x"},
    {"g?y/../x", "http://a/b/c/g?y/../x"},
    {"g#s/./x", "http://a/b/c/g#s/./x"},
    {"g#s/../x", "http://a/b/c/g#s/../x"},
    {"http:g", "http:g"},  // strict parser
};

// An ASSERT leaves only this helper, so a row that does not parse skips the rest of its table; a
// wrong resolution is reported and the loop goes on.
void expectResolutions(std::span<const Resolution> table) {
  auto base = parse(kBase);
  ASSERT_TRUE(base);
  for (const auto& r : table) {
    auto ref = parseReference(r.ref);
    ASSERT_TRUE(ref) << r.ref;
    EXPECT_EQ(recompose(resolve(*base, *ref)), r.expected) << r.ref;
  }
}

TEST(UriResolve, NormalExamples) { expectResolutions(kNormal); }
TEST(UriResolve, AbnormalExamples) { expectResolutions(kAbnormal); }

TEST(UriResolve, BaseWithAuthorityAndEmptyPathMergesUnderRoot) {
  auto base = parse("https://h");
  auto ref = parseReference("x/y");
  ASSERT_TRUE(base && ref);
  EXPECT_EQ(recompose(resolve(*base, *ref)), "https://h/x/y");
}

TEST(UriRemoveDotSegments, Examples) {
  // "." vanishes, the first ".." takes away c and the second takes b, which leaves /a/g.
  EXPECT_EQ(removeDotSegments("/a/b/c/./../../g"), "/a/g");
  // The path does not start with a slash and must not gain one.
  EXPECT_EQ(removeDotSegments("mid/content=5/../6"), "mid/6");
  EXPECT_EQ(removeDotSegments("/%2e%2e/x"), "/%2e%2e/x");  // escapes are not dots
}

TEST(UriParse, KeepsComponentsAsWritten) {
  // The input is full of things a normalizer would alter: mixed case, escaped letters, a padded
  // port, dot segments and a double slash.
  auto u = parse("HtTp://us%65r:pw@Ex%41mple.COM:08080/a/../%7e/b//c?q=%20&x#fr/ag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "HtTp");
  EXPECT_TRUE(u->has_authority);
  EXPECT_EQ(u->userinfo, "us%65r:pw");
  EXPECT_EQ(u->host, "Ex%41mple.COM");
  EXPECT_EQ(u->port_text, "08080");
  // The number is derived on request, and port_text keeps the leading zero that recompose needs.
  EXPECT_EQ(u->port(), 8080);
  EXPECT_EQ(u->path, "/a/../%7e/b//c");
  EXPECT_EQ(u->query, "q=%20&x");
  EXPECT_EQ(u->fragment, "fr/ag");
  EXPECT_EQ(recompose(*u), "HtTp://us%65r:pw@Ex%41mple.COM:08080/a/../%7e/b//c?q=%20&x#fr/ag");
}

TEST(UriParse, PresenceOfEmptyComponents) {
  // Each delimiter is there with nothing behind it. An empty component is not the same as an
  // absent one, or recompose would lose the "@", ":", "?" and "#".
  auto u = parse("http://@h:?#");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->userinfo, "");
  EXPECT_EQ(u->port_text, "");
  // An empty port is legal but has no number, so port() answers as if none were given.
  EXPECT_EQ(u->port(), std::nullopt);
  EXPECT_EQ(u->query, "");
  EXPECT_EQ(u->fragment, "");
  EXPECT_EQ(recompose(*u), "http://@h:?#");

  // Two slashes followed by a third make an authority that is present with an empty host. The
  // mailto case below has no authority, so its "@" is plain path text.
  auto bare = parse("http:///p");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->has_authority);
  EXPECT_EQ(bare->host, "");
  EXPECT_FALSE(bare->query);

  auto none = parse("mailto:x@y");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_authority);
  EXPECT_EQ(none->path, "x@y");
}

TEST(UriParse, HostForms) {
  struct Case {
    const char* text;
    const char* host;
    int port;  // -1: none
  };
  // Brackets stay part of the host. In "a@b@c" the host begins after the last "@", and bytes
  // outside ASCII pass unchanged. 65535 is the highest port accepted; the next one up is in the
  // refused list.
  const Case cases[] = {
      {"http://[::1]:8080/", "[::1]", 8080},
      {"http://[v7.a:b]/", "[v7.a:b]", -1},
      {"http://127.0.0.1", "127.0.0.1", -1},
      {"https://h:65535", "h", 65535},
      {"https://\xc3\xa4.example/", "\xc3\xa4.example", -1},
      {"https://a@b@c/", "c", -1},
  };
  for (const auto& c : cases) {
    auto u = parse(c.text);
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port(), c.port < 0 ? std::nullopt : std::optional<std::uint16_t>(c.port)) << c.text;
  }
}

TEST(UriParse, Refused) {
  const char* cases[] = {
      "",                         // no scheme
      "//h/p",                    // relative reference, not absolute
      "1http://h/",               // scheme must start with a letter
      "ht tp://h/",               // bad scheme byte
      ":x",                       // empty scheme
      "http://h:80x/",            // port not digits
      "http://h:65536/",          // port out of range
      "http://[::1/",             // unclosed literal
      "http://[::1]x/",           // junk after literal
      "http://[::g]/",            // not an address
      "http://[fe80::1%25en0]/",  // zone identifiers are not RFC 3986
      "http://a]b/",
      "http://h:1:2/",
  };
  for (const char* c : cases) EXPECT_FALSE(parse(c)) << c;
  // The missing scheme that makes parse() refuse is fine for a reference.
  EXPECT_TRUE(parseReference("../z"));
  EXPECT_FALSE(parseReference("1a:b"));  // a first segment with ":" must be a scheme
}

TEST(UriIp, V4) {
  EXPECT_EQ(parseIpv4("127.0.0.1"), (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
  EXPECT_EQ(parseIpv4("255.255.255.255"), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
  // Leading zeros are octal to some parsers, so they are no address here.
  for (const char* bad : {"0127.0.0.1", "127.0.0.01", "127.0.0", "127.0.0.1.", "256.0.0.1", "1.2.3.4.5", "127..0.1",
                          "a.b.c.d", "", "127.0.0.1 "}) {
    EXPECT_FALSE(parseIpv4(bad)) << bad;
  }
}

TEST(UriIp, V6) {
  // Addresses are 16 bytes in network order, so ::1 is zero everywhere except the last byte.
  std::array<std::uint8_t, 16> loop{};
  loop[15] = 1;
  // Four spellings of one address. Unlike in IPv4, leading zeros are allowed, up to four digits a
  // group.
  for (const char* text : {"::1", "0:0:0:0:0:0:0:1", "0::1", "0000:0000::0001"}) {
    EXPECT_EQ(parseIpv6(text), loop) << text;
  }
  auto mapped = parseIpv6("::ffff:127.0.0.1");
  ASSERT_TRUE(mapped);
  // The dotted tail fills the last four bytes, 12 to 15, and the ffff group sits just before it in
  // bytes 10 and 11.
  EXPECT_EQ((*mapped)[10], 0xff);
  EXPECT_EQ((*mapped)[12], 127);
  EXPECT_EQ(parseIpv6("::"), (std::array<std::uint8_t, 16>{}));
  auto full = parseIpv6("2001:db8:1:2:3:4:5:6");
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)[0], 0x20);
  EXPECT_EQ((*full)[15], 6);
  // "::" may appear once and must stand for at least one group, so eight written groups leave no
  // room for it. A dotted part needs all four numbers and may only come last.
  for (const char* bad : {"", ":", ":::", "1::2::3", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7::8",
                          "12345::", "::1%eth0", "1:", ":1", "::1.2.3", "1.2.3.4::"}) {
    EXPECT_FALSE(parseIpv6(bad)) << bad;
  }
}

TEST(UriPercentEncode, UnreservedStayEverythingElseUppercaseHex) {
  // The prefix shows that percentEncode appends and does not overwrite.
  std::string out = "pre:";
  // The length is given because the text holds a NUL byte, at which a plain literal would end.
  percentEncode(std::string("aZ09-_.~ +/%\x00\xff", 14), out);
  EXPECT_EQ(out, "pre:aZ09-_.~%20%2B%2F%25%00%FF");
}

}  // namespace
}  // namespace plumtessel::platform::uri
