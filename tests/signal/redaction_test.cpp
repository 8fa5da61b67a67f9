/*
 * Checks that secrets are replaced by "<redacted>" in URLs, in session descriptions and in free
 * text, while the text around them stays as it was. The expected strings are complete, so a lost
 * separator or line ending also fails.
 */
#include "signal/redaction.h"

#include <gtest/gtest.h>

namespace zentrel {
namespace {

TEST(RedactionTest, HidesTheAccessTokenOfAUrl) {
  // The parameter name must match in full and inside the query, so x_access_token and a path
  // containing access_token= stay. User-info reaches to the last '@' of the authority: "a@b@h"
  // becomes "<redacted>@h".
  const std::pair<const char*, const char*> cases[] = {
      {"wss://h/rtc?access_token=abc.def&protocol=12", "wss://h/rtc?access_token=<redacted>&protocol=12"},
      {"wss://h/rtc?protocol=12&access_token=abc", "wss://h/rtc?protocol=12&access_token=<redacted>"},
      {"wss://h/rtc?access_token=a&access_token=b", "wss://h/rtc?access_token=<redacted>&access_token=<redacted>"},
      {"wss://h/rtc?access_token=abc#frag", "wss://h/rtc?access_token=<redacted>#frag"},
      {"wss://h/rtc?x_access_token=abc", "wss://h/rtc?x_access_token=abc"},
      {"wss://h/access_token=abc", "wss://h/access_token=abc"},
      {"wss://h/rtc?access_token=", "wss://h/rtc?access_token=<redacted>"},
      // User-info is a secret too; an '@' after the authority is not.
      {"wss://user:pass@h:7880/rtc?access_token=a", "wss://<redacted>@h:7880/rtc?access_token=<redacted>"},
      {"https://a@b@h/", "https://<redacted>@h/"},
      {"wss://h/rtc/x@y?q=a@b", "wss://h/rtc/x@y?q=a@b"},
      {"wss://h?x=@", "wss://h?x=@"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(Redaction::url(url), expected) << url;
}

TEST(RedactionTest, HidesTheIcePasswordsOfASessionDescription) {
  // Lines end in "\r\n", in "\n" or with the text itself, and each ending must survive. The
  // attribute must start the line, so a=x-ice-pwd is left alone.
  const std::string sdp =
      "v=0\r\na=ice-ufrag:u1\r\na=ice-pwd:secret1\r\nm=application 9\r\na=ice-pwd:secret2\n"
      "a=x-ice-pwd:not-a-password\r\na=ice-pwd:last";
  EXPECT_EQ(Redaction::sdp(sdp),
            "v=0\r\na=ice-ufrag:u1\r\na=ice-pwd:<redacted>\r\nm=application 9\r\na=ice-pwd:<redacted>\n"
            "a=x-ice-pwd:not-a-password\r\na=ice-pwd:<redacted>");
  EXPECT_EQ(Redaction::sdp("a=ice-pwd:p"), "a=ice-pwd:<redacted>");
}

TEST(RedactionTest, HidesASecretAndItsEncodedForm) {
  // a%2Bb%2Fc is the percent-encoded form of a+b/c, the form a secret takes inside a URL.
  EXPECT_EQ(Redaction::secret("token a+b/c and a%2Bb%2Fc", "a+b/c"), "token <redacted> and <redacted>");
  // An empty secret would match at every position, so it must change nothing.
  EXPECT_EQ(Redaction::secret("nothing here", ""), "nothing here");
  EXPECT_EQ(Redaction::secret("xx", "x"), "<redacted><redacted>");
}

}  // namespace
}  // namespace zentrel
