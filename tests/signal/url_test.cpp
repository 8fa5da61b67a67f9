/*
 * Pins how Url splits text into parts, puts them back together, and classifies the host. Each case
 * starts from Url::parse, whose result is tested before use wherever the input varies, then checks
 * the stored parts and the values derived from them. Query items are checked in both directions,
 * since setQueryItems must undo exactly what queryItems decodes.
 */
#include "signal/url.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace zentrel {
namespace {

TEST(UrlTest, SplitsAndComposes) {
  // The scheme is lowercased and the host loses its brackets, while hostHeader and toString put
  // the brackets back. The target stops before the fragment and keeps %20 encoded; only queryItems
  // decodes it.
  const auto url = Url::parse("WSS://user:pw@[::1]:8443/a/b?x=1&y=%20z#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "wss");
  EXPECT_EQ(url->userinfo, "user:pw");
  EXPECT_EQ(url->host, "::1");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->target(), "/a/b?x=1&y=%20z");
  EXPECT_EQ(url->hostHeader(), "[::1]:8443");
  EXPECT_TRUE(url->isIpAddress());
  EXPECT_EQ(url->toString(), "wss://user:pw@[::1]:8443/a/b?x=1&y=%20z#f");
  EXPECT_EQ(url->queryItems(), (std::vector<std::pair<std::string, std::string>>{{"x", "1"}, {"y", " z"}}));

  const auto plain = Url::parse("http://example.com");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->effectivePort(), 80);
  EXPECT_EQ(plain->target(), "/");
  EXPECT_FALSE(plain->isIpAddress());
  EXPECT_EQ(Url::parse("https://example.com")->effectivePort(), 443);
}

TEST(UrlTest, RefusesMalformedText) {
  // A port must be all digits and fit 16 bits, so 65536 fails by one and 1x fails on its tail.
  for (const char* text : {"", "http:/x", "http://", "http://[::1", "http://[zz]/", "http://h:-1", "http://h:65536",
                           "http://h:1x", "http://a b", "1http://h", "http://h/\x01"}) {
    EXPECT_FALSE(Url::parse(text)) << text;
  }
}

TEST(UrlTest, KnowsALoopbackHost) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"ws://localhost:7880", true},
      {"ws://LocalHost/", true},
      {"ws://localhost./", true},
      {"ws://127.0.0.1:7880", true},
      {"wss://127.255.3.4", true},
      {"ws://[::1]:7880", true},
      {"ws://[0:0:0:0:0:0:0:1]", true},
      {"ws://[::ffff:127.0.0.1]", true},
      {"ws://user@127.0.0.1:1/x?y#z", true},
      {"ws://128.0.0.1", false},
      {"ws://126.255.255.255", false},
      {"ws://0.0.0.0", false},
      {"ws://[::]", false},
      {"ws://[::2]", false},
      {"ws://[::ffff:10.0.0.1]", false},
      {"ws://[::127.0.0.1]", false},  // IPv4-compatible, not mapped: not loopback
      {"ws://localhost.example.com", false},
      {"ws://mylocalhost", false},
      {"ws://127.0.0.1.example.com", false},
      {"ws://127.1", true},  // the resolver's short and numeric forms
      {"ws://2130706433", true},
      {"ws://2130706432", true},
      {"ws://2147483648", false},
      {"ws://example.com", false},
  };
  for (const auto& [text, loopback] : cases) {
    const auto url = Url::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->isLoopbackHost(), loopback) << text;
  }
}

TEST(UrlTest, QueryItemsAreEncodedAndDecoded) {
  Url url = *Url::parse("ws://h/");
  url.setQueryItems({{"a b", "x&y=z/+%"}, {"empty", ""}});
  // A space becomes %20 and a literal plus %2B, so neither can be confused with the other on
  // decoding.
  EXPECT_EQ(*url.query, "a%20b=x%26y%3Dz%2F%2B%25&empty=");
  EXPECT_EQ(url.queryItems(), (std::vector<std::pair<std::string, std::string>>{{"a b", "x&y=z/+%"}, {"empty", ""}}));
  // Incomplete or non-hex escapes stay as they are, and decoding resumes after them: %41 still
  // becomes A.
  EXPECT_EQ(Url::percentDecode("%4"), "%4");
  EXPECT_EQ(Url::percentDecode("%zz%41"), "%zzA");
}

}  // namespace
}  // namespace zentrel
