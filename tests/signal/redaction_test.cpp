#include "signal/redaction.h"

#include <gtest/gtest.h>

namespace zentrel {
namespace {

TEST(RedactionTest, HidesTheAccessTokenOfAUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"wss://h/rtc?access_token=abc.def&protocol=12", "wss://h/rtc?access_token=<redacted>&protocol=12"},
      {"wss://h/rtc?protocol=12&access_token=abc", "wss://h/rtc?protocol=12&access_token=<redacted>"},
      {"wss://h/rtc?access_token=a&access_token=b", "wss://h/rtc?access_token=<redacted>&access_token=<redacted>"},
      {"wss://h/rtc?access_token=abc#frag", "wss://h/rtc?access_token=<redacted>#frag"},
      {"wss://h/rtc?x_access_token=abc", "wss://h/rtc?x_access_token=abc"},
      {"wss://h/access_token=abc", "wss://h/access_token=abc"},
      {"wss://h/rtc?access_token=", "wss://h/rtc?access_token=<redacted>"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(Redaction::url(url), expected) << url;
}

TEST(RedactionTest, HidesASecretAndItsEncodedForm) {
  EXPECT_EQ(Redaction::secret("token a+b/c and a%2Bb%2Fc", "a+b/c"), "token <redacted> and <redacted>");
  EXPECT_EQ(Redaction::secret("nothing here", ""), "nothing here");
  EXPECT_EQ(Redaction::secret("xx", "x"), "<redacted><redacted>");
}

}  // namespace
}  // namespace zentrel
