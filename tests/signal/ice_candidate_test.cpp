/*
 * Checks the JSON form of an ICE candidate in both directions: encoding and decoding must give
 * back an equal value, exact output is pinned for two candidates, and bad input must raise a
 * ZentrelError with a fixed message.
 */
#include "signal/ice_candidate.h"

#include <gtest/gtest.h>
#include <zentrel/errors.h>

namespace zentrel {
namespace {

TEST(IceCandidateTest, JsonFormRoundTrips) {
  // The second candidate needs escapes for quotes, a backslash, a newline and a control byte. The
  // third has an empty sdpMid, which must not come back as an absent one.
  const IceCandidate candidates[] = {
      {"candidate:1 1 udp 2122260223 127.0.0.1 54321 typ host", 0, "0"},
      {"candidate:2 \"quoted\" \\ back\nslash \x01 \xc3\xa9", 3, std::nullopt},
      {"", -1, ""},
  };
  for (const IceCandidate& candidate : candidates) {
    const std::string json = candidate.toJsonString();
    EXPECT_EQ(IceCandidate::fromJsonString(json), candidate) << json;
  }
  EXPECT_EQ(IceCandidate({"c", 1, "a"}).toJsonString(), R"({"candidate":"c","sdpMLineIndex":1,"sdpMid":"a"})");
  EXPECT_EQ(IceCandidate({"c", 1, std::nullopt}).toJsonString(), R"({"candidate":"c","sdpMLineIndex":1})");
}

TEST(IceCandidateTest, ReadsWhatBrowsersSend) {
  const auto candidate =
      IceCandidate::fromJsonString(R"({"sdpMid":null,"candidate":"c","sdpMLineIndex":2,"usernameFragment":"u"})");
  // A null sdpMid reads as absent, and the unknown usernameFragment is ignored.
  EXPECT_EQ(candidate, (IceCandidate{"c", 2, std::nullopt}));
}

TEST(IceCandidateTest, RefusesMalformedJson) {
  // Fractions and strings are refused as an index, and so is 4294967296 (2^32), which does not fit
  // in 32 bits.
  for (const char* json :
       {"", "[]", "{", R"({"sdpMLineIndex":0})", R"({"candidate":1,"sdpMLineIndex":0})", R"({"candidate":"c"})",
        R"({"candidate":"c","sdpMLineIndex":1.5})", R"({"candidate":"c","sdpMLineIndex":4294967296})",
        R"({"candidate":"c","sdpMLineIndex":"0"})", R"({"candidate":"c","sdpMLineIndex":0,"sdpMid":3})"}) {
    try {
      IceCandidate::fromJsonString(json);
      ADD_FAILURE() << "accepted " << json;
    } catch (const ZentrelError& e) {
      EXPECT_EQ(e.type(), ZentrelErrorType::failedToConvertData) << json;
      EXPECT_EQ(e.message(), "Failed to convert String to Data");
    }
  }
  try {
    // The byte 0xff cannot occur in UTF-8, so encoding has to fail.
    IceCandidate{"\xff", 0, std::nullopt}.toJsonString();
    ADD_FAILURE() << "encoded invalid UTF-8";
  } catch (const ZentrelError& e) {
    EXPECT_EQ(e.message(), "Failed to convert Data to String");
  }
}

}  // namespace
}  // namespace zentrel
