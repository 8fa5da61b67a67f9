/*
 * Checks the pure parts of the signal client, without a server: building the connect and validate
 * URLs, decoding messages, and refusing a request when there is no session. The URL cases parse
 * the built string again and compare the part before the query and the list of query items
 * separately. This way a failure shows which half is wrong, and percent-encoding is undone before
 * the token is compared.
 */
#include <gtest/gtest.h>

#include "common/test_support.h"
#include "protocol/signal_codec.h"
#include "signal/platform_info.h"
#include "signal/signal_client.h"
#include "signal/url.h"

namespace zentrel {
namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

// The query items every connect URL carries, around the optional ones.
Items expectedItems(const std::string& token, const SignalConnectOptions& options, const Items& reconnectItems,
                    bool adaptiveStream) {
  // The order matters, because the test compares the two lists item by item.
  Items items = {{"access_token", token}, {"protocol", std::to_string(options.protocolVersion)},
                 {"sdk", "cpp"},          {"version", "2.5.0"},
                 {"os", "linux"},         {"os_version", PlatformInfo::osVersion()}};
  // Model and network depend on the machine running the test. They are asked from the library, and
  // an item is expected just when there is a value for it.
  if (auto model = PlatformInfo::deviceModel()) items.emplace_back("device_model", *model);
  if (auto network = PlatformInfo::networkType()) items.emplace_back("network", *network);
  // Reconnect items sit between the device items and the subscription flags.
  items.insert(items.end(), reconnectItems.begin(), reconnectItems.end());
  items.emplace_back("auto_subscribe", options.autoSubscribe ? "1" : "0");
  items.emplace_back("adaptive_stream", adaptiveStream ? "1" : "0");
  return items;
}

TEST(SignalClientBuildUrlTest, ComposesPathSchemeAndQuery) {
  SignalConnectOptions custom;
  custom.protocolVersion = 9;
  custom.autoSubscribe = false;

  // One call of buildUrl with the expected result. An empty `mode` means a first connect.
  struct Case {
    std::string url;
    std::optional<ReconnectMode> mode;
    std::optional<std::string> sid;
    bool adaptive;
    bool validate;
    bool forceSecure;
    SignalConnectOptions options;
    std::string expectedBase;  // scheme, authority and path
    Items reconnectItems;
  };
  // The path gets "/rtc" unless that is already its last segment, but with a trailing slash
  // "base/rtc/" becomes "base/rtc/rtc". A final "validate" is dropped, and doubled slashes
  // collapse: "//a//b" gives "/a/b/rtc". Schemes other than https and wss map to ws, unless
  // forceSecure is set. Validation uses http or https and adds "/validate". A quick reconnect adds
  // reconnect=1, with the sid if there is one; a full one adds neither.
  const Case cases[] = {
      {"wss://example.com/rtc", {}, {}, false, false, false, {}, "wss://example.com/rtc", {}},
      {"https://example.com", {}, {}, false, false, false, {}, "wss://example.com/rtc", {}},
      {"http://example.com:7880/", {}, {}, false, false, false, {}, "ws://example.com:7880/rtc", {}},
      {"ws://example.com/x", {}, {}, true, false, false, custom, "ws://example.com/x/rtc", {}},
      {"ws://example.com/base/", {}, {}, false, false, false, {}, "ws://example.com/base/rtc", {}},
      {"ws://example.com/base/rtc/", {}, {}, false, false, false, {}, "ws://example.com/base/rtc/rtc", {}},
      {"ws://example.com/base/validate", {}, {}, false, false, false, {}, "ws://example.com/base/rtc", {}},
      {"ws://example.com//a//b?old=1#part", {}, {}, false, false, false, {}, "ws://example.com/a/b/rtc", {}},
      {"ftp://example.com/x", {}, {}, false, false, false, {}, "ws://example.com/x/rtc", {}},
      {"ws://example.com/x", {}, {}, false, false, true, {}, "wss://example.com/x/rtc", {}},
      {"ws://[::1]:9000/rtc", {}, {}, false, false, false, {}, "ws://[::1]:9000/rtc", {}},
      {"wss://example.com/x", {}, {}, false, true, false, {}, "https://example.com/x/rtc/validate", {}},
      {"ws://example.com/", {}, {}, false, true, false, {}, "http://example.com/rtc/validate", {}},
      {"ws://example.com/rtc", {}, {}, false, true, false, {}, "http://example.com/rtc/validate", {}},
      {"ws://example.com/rtc",
       ReconnectMode::quick,
       "PA_1",
       false,
       false,
       false,
       {},
       "ws://example.com/rtc",
       {{"reconnect", "1"}, {"sid", "PA_1"}}},
      {"ws://example.com/rtc",
       ReconnectMode::quick,
       {},
       false,
       false,
       false,
       {},
       "ws://example.com/rtc",
       {{"reconnect", "1"}}},
      {"ws://example.com/rtc", ReconnectMode::full, "PA_1", false, false, false, {}, "ws://example.com/rtc", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string built =
        SignalClient::buildUrl(c.url, "t0k/en", c.options, c.mode, c.sid, c.adaptive, c.validate, c.forceSecure);
    const auto url = Url::parse(built);
    ASSERT_TRUE(url.has_value()) << built;
    // Works on a copy, because the query removed here is still needed from `url` below.
    Url base = *url;
    base.query.reset();
    // The fragment of the input is kept, but its query is not: "old=1" would appear as an extra
    // item in the next comparison.
    EXPECT_EQ(base.toString(), c.expectedBase + (c.url.find('#') != std::string::npos ? "#part" : ""));
    EXPECT_EQ(url->queryItems(), expectedItems("t0k/en", c.options, c.reconnectItems, c.adaptive));
  }
}

TEST(SignalClientBuildUrlTest, RefusesWhatIsNotAUrl) {
  // Covers a missing scheme, an empty host, a space in the host, and port 99999, which is above
  // the limit of 65535.
  for (const std::string url : {"", "example.com/rtc", "ws://", "ws://exa mple.com", "ws://host:99999", "://host"}) {
    SCOPED_TRACE(url);
    try {
      SignalClient::buildUrl(url, "token");
      ADD_FAILURE() << "accepted";
    } catch (const ZentrelError& e) {
      EXPECT_EQ(e.type(), ZentrelErrorType::failedToParseUrl);
    }
  }
}

TEST(SignalClientDecodeTest, TextMessageIsTheJsonFormOfABinaryOne) {
  proto::SignalResponse response;
  response.mutable_update()->add_participants()->set_identity("bob");
  response.mutable_update()->mutable_participants(0)->set_state(proto::ParticipantInfo::ACTIVE);
  const auto binary = SignalClient::decodeMessage({WebSocketMessage::Type::binary, SignalCodec::encode(response)});
  const auto text =
      SignalClient::decodeMessage({WebSocketMessage::Type::text, SignalCodec::encodeSignalResponseJson(response)});
  ASSERT_TRUE(binary && text);
  // Protobuf messages have no equality operator, so their serialized bytes are compared.
  EXPECT_EQ(binary->SerializeAsString(), text->SerializeAsString());
  EXPECT_EQ(text->update().participants(0).identity(), "bob");

  // Undecodable input gives an empty result, not an exception.
  EXPECT_FALSE(SignalClient::decodeMessage({WebSocketMessage::Type::text, "{not json"}));
  // The length is passed explicitly so that exactly these two bytes are used. The second, 0xff,
  // announces a further length byte that never comes.
  EXPECT_FALSE(SignalClient::decodeMessage({WebSocketMessage::Type::binary, std::string("\x0a\xff", 2)}));
}

TEST(SignalClientRequestTest, RequestsWithoutSessionFail) {
  // This client never connects, so the request must fail at once with the state in its message.
  auto client = SignalClient::create();
  try {
    test::runBlocking(client->sendLeave());
    ADD_FAILURE() << "sent";
  } catch (const ZentrelError& e) {
    EXPECT_EQ(e.type(), ZentrelErrorType::invalidState);
    EXPECT_EQ(e.message(), "connectionState is .disconnected");
  }
  EXPECT_EQ(client->connectionState(), ConnectionState::disconnected);
}

}  // namespace
}  // namespace zentrel
