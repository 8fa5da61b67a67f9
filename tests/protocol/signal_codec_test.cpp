/*
 * Pins down how SignalCodec turns protocol messages into bytes or JSON and back, and how it fails.
 * Golden files and hand-written hex or JSON go through the decoders; the results are compared
 * field by field, with messagesEqual, or by encoding them again and comparing bytes. Bad input
 * goes through expectConversionError, which demands a failedToConvertData error that starts with
 * the message type. The tests share no mutable state and can run in any order, but the golden ones
 * need ZT_PROTOCOL_GOLDEN_DIR to point at the vector files.
 */
#include "protocol/signal_codec.h"

#include "protocol/message_equality.h"
#include "support/disconnect_reason.h"

#include <zentrel/errors.h>

#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace zentrel {
namespace {

std::string readFile(const std::string& name) {
  // Binary mode matters for the .bin vectors: text mode may translate line endings on some
  // platforms and change the bytes.
  std::ifstream in(std::string(ZT_PROTOCOL_GOLDEN_DIR) + "/" + name, std::ios::binary);
  // A missing file is recorded as a failure but does not stop the caller, which goes on with an
  // empty string.
  EXPECT_TRUE(in.good()) << "cannot read " << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Parses protobuf text format. A parse error is recorded with the offending text, but the message
// is still returned, so callers must not take a returned value as proof of success.
template <typename T>
T fromText(const std::string& text) {
  T message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

// Takes two hex digits per byte, so "0a0b" gives the bytes 0A 0B. Spaces are not skipped; callers
// group digits by splitting the literal, which the compiler joins again. A last unpaired digit is
// ignored by the i + 1 bound.
std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

// Expects `body` to throw a failedToConvertData naming `type`.
template <typename F>
void expectConversionError(F&& body, const std::string& type) {
  // Only ZentrelError is caught here. Another exception type leaves the helper and fails the whole
  // test, so the kind of exception is checked as well.
  try {
    body();
    ADD_FAILURE() << "no error thrown";
  } catch (const ZentrelError& error) {
    EXPECT_EQ(error.type(), ZentrelErrorType::failedToConvertData);
    // Guards the dereference on the next line. ASSERT returns from this helper only, so the
    // calling test carries on with its next case.
    ASSERT_TRUE(error.message().has_value());
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test: "SignalRequest: ..." gives 0, and the same words later in the text give npos.
    EXPECT_EQ(error.message()->rfind(type + ": ", 0), 0u) << *error.message();
  }
}

// ---------------------------------------------------------------------------
// Golden vectors: bytes made by protoc --encode from the .txtpb sources
// (golden/make_golden.sh).

template <typename T, typename Decode>
void checkGolden(const std::string& name, Decode decode) {
  SCOPED_TRACE(name);
  const T expected = fromText<T>(readFile(name + ".txtpb"));
  const std::string golden = readFile(name + ".bin");
  // An empty file is also a valid encoding of an empty message, so without this stop two empty
  // inputs would agree with each other and prove nothing.
  ASSERT_FALSE(golden.empty());

  // Compares bytes, not meaning. Protobuf does not promise a single byte form, so this also ties
  // the codec to the field and map entry order found in the vector.
  EXPECT_EQ(SignalCodec::encode(expected), golden);
  // The opposite direction is checked on its own, because an encoder and a decoder that share a
  // mistake would still agree in a plain round trip.
  const T decoded = decode(golden);
  EXPECT_TRUE(messagesEqual(decoded, expected)) << decoded.DebugString();
}

// Each name stands for a pair of files, .txtpb and .bin. The template argument must fit the
// decoder beside it, since the text is parsed as that type and the decoded result is stored in it.
TEST(SignalCodecTest, GoldenVectors) {
  checkGolden<proto::SignalRequest>("offer_request", SignalCodec::decodeSignalRequest);
  checkGolden<proto::SignalResponse>("join_response", SignalCodec::decodeSignalResponse);
  checkGolden<proto::DataPacket>("user_packet", SignalCodec::decodeDataPacket);
  checkGolden<proto::DataPacket>("rpc_request", SignalCodec::decodeDataPacket);
  checkGolden<proto::DataPacket>("stream_header", SignalCodec::decodeDataPacket);
  checkGolden<proto::DataPacket>("metrics_batch", SignalCodec::decodeDataPacket);
}

TEST(SignalCodecTest, GoldenJoinResponseReadsAsExpected) {
  // Spot checks through the generated accessors, so the vectors are known to
  // hold what their names say.
  const auto response = SignalCodec::decodeSignalResponse(readFile("join_response.bin"));
  // Reading an unselected oneof member yields a default instance, so with the wrong case the
  // checks below would report many misleading differences. Stop here instead.
  ASSERT_EQ(response.message_case(), proto::SignalResponse::kJoin);
  const auto& join = response.join();
  EXPECT_EQ(join.participant().identity(), "alice");
  // at() on a protobuf map aborts the process when the key is missing; it does not return a
  // default.
  EXPECT_EQ(join.participant().attributes().at("zt.agent.state"), "listening");
  // The size has to be asserted before index 2 is read, because repeated field accessors do not
  // report a bad index as a test failure.
  ASSERT_EQ(join.participant().permission().can_publish_sources_size(), 3);
  EXPECT_EQ(join.participant().permission().can_publish_sources(2), proto::SCREEN_SHARE);
  ASSERT_EQ(join.other_participants_size(), 1);
  const auto& bob = join.other_participants(0);
  EXPECT_EQ(bob.kind(), proto::ParticipantInfo::AGENT);
  ASSERT_EQ(bob.tracks_size(), 1);
  EXPECT_EQ(bob.tracks(0).layers(1).quality(), proto::HIGH);
  EXPECT_EQ(bob.tracks(0).encryption(), proto::Encryption::GCM);
  EXPECT_EQ(join.ping_interval(), 5);
  EXPECT_EQ(join.ping_timeout(), 15);
  EXPECT_EQ(join.server_info().protocol(), 12);
  // Four bytes, 01 02 5A 54. The second escape ends before Z because Z is not a hex digit, and no
  // byte is zero, so building from a C string keeps them all.
  EXPECT_EQ(join.sif_trailer(), std::string("\x01\x02ZT"));

  const auto header = SignalCodec::decodeDataPacket(readFile("stream_header.bin"));
  ASSERT_EQ(header.value_case(), proto::DataPacket::kStreamHeader);
  // Checks presence, not value: the field has to be in the message even if its length were 0.
  EXPECT_TRUE(header.stream_header().has_total_length());
  EXPECT_EQ(header.stream_header().contentHeader_case(), proto::DataStream::Header::kTextHeader);
  EXPECT_EQ(header.stream_header().text_header().operation_type(), proto::DataStream::REACTION);
}

// ---------------------------------------------------------------------------
// What the decoder keeps of what it does not know.

TEST(SignalCodecTest, UnknownFieldsSurviveDecodeAndReencode) {
  // join { participant { sid: "p", 7: 5, 8: "xy" } }, then field 99 = 1 on the
  // envelope itself. Unknown fields come last so the re-encoding is
  // byte-identical.
  const std::string wire = unhex(
      "0a0b"                  // 1: join, 11 bytes
      "1209"                  //   2: participant, 9 bytes
      "0a0170"                //     1: sid "p"
      "3805"                  //     7: 5 (not in the schema)
      "42027879"              //     8: "xy" (not in the schema)
      "98" "06" "01");        // 99: 1 (not in the schema)
  // The two-byte tag 98 06 is a varint: 0x18 + 6 * 128 = 792 = 99 * 8 + 0, hence field 99 with
  // wire type 0.
  const auto response = SignalCodec::decodeSignalResponse(wire);
  EXPECT_EQ(response.join().participant().sid(), "p");
  EXPECT_EQ(SignalCodec::encode(response), wire);

  // Copies keep them too, and equality sees them.
  proto::SignalResponse copy = response;
  EXPECT_TRUE(messagesEqual(copy, response));
  auto* participant = copy.mutable_join()->mutable_participant();
  // Clears only the unknown fields of the nested participant. Field 99 stays on both envelopes, so
  // the inequality below can only come from a comparison that descends into submessages.
  participant->GetReflection()->MutableUnknownFields(participant)->Clear();
  EXPECT_FALSE(messagesEqual(copy, response));
}

TEST(SignalCodecTest, UnknownEnumNumberSurvivesDecodeAndReencode) {
  // The two pieces join to 42 02 10 2a: 0x42 is field 8 with a length, 02 the length, 0x10 field 2
  // as a varint, and 0x2a is 42.
  const std::string wire = unhex("42021" "02a");  // 8: leave { 2: reason 42 }
  const auto response = SignalCodec::decodeSignalResponse(wire);
  ASSERT_EQ(response.message_case(), proto::SignalResponse::kLeave);
  EXPECT_EQ(static_cast<int>(response.leave().reason()), 42);
  // Keeps the test honest: if the schema ever defines reason 42, this line fails and another
  // unused number has to be chosen.
  EXPECT_FALSE(proto::DisconnectReason_IsValid(response.leave().reason()));
  EXPECT_EQ(SignalCodec::encode(response), wire);
  // A reason the schema does not name still has to map to an error a caller can handle, here the
  // unknown type.
  EXPECT_EQ(errorFromDisconnectReason(response.leave().reason()).type(), ZentrelErrorType::unknown);

  // The same number read from JSON, where it can only come as a number.
  const auto fromJson = SignalCodec::decodeSignalResponseJson(R"({"leave":{"reason":42}})");
  EXPECT_EQ(SignalCodec::encode(fromJson), wire);
}

TEST(SignalCodecTest, EnvelopeWithOnlyAnUnknownFieldHasNoCase) {
  // The tag c8 3e decodes to 0x48 + 62 * 128 = 8008 = 1001 * 8 + 0, so this is field 1001 as a
  // varint, followed by its value 1.
  const std::string wire = unhex("c83e01");  // 1001: 1
  const auto response = SignalCodec::decodeSignalResponse(wire);
  EXPECT_EQ(response.message_case(), proto::SignalResponse::MESSAGE_NOT_SET);
  EXPECT_EQ(SignalCodec::encode(response), wire);

  // Zero bytes are a valid protobuf message with nothing set. Callers therefore get no exception
  // for empty input and have to look at the case.
  EXPECT_EQ(SignalCodec::decodeSignalRequest("").message_case(), proto::SignalRequest::MESSAGE_NOT_SET);
  EXPECT_EQ(SignalCodec::decodeDataPacket("").value_case(), proto::DataPacket::VALUE_NOT_SET);
}

// ---------------------------------------------------------------------------
// Malformed input fails as a whole.

TEST(SignalCodecTest, MalformedBinaryIsRejected) {
  // Groups in a field the schema does not use (9 of the request) nest like
  // messages.
  auto groups = [](int depth) {
    // A tag is field number * 8 + wire type: 9 * 8 + 3 = 0x4b opens the group and 9 * 8 + 4 = 0x4c
    // closes it. groups(2) is 4b 4b 4c 4c.
    return std::string(depth, '\x4b') + std::string(depth, '\x4c');  // 9: start / end group
  };
  // The control for the depth case below: 50 levels of the same unknown group are accepted, so 101
  // levels must be refused for their depth and not for being groups.
  ASSERT_NO_THROW(SignalCodec::decodeSignalRequest(groups(50)));

  struct Case {
    const char* what;
    std::string bytes;
  };
  // Read the first byte of each row as a tag: 0x70 is field 14 as a varint, 0x0d is field 1 as
  // fixed32 (1 * 8 + 5), and 0x73 opens a group on field 14.
  const Case cases[] = {
      {"truncated varint", unhex("7080")},                         // 14: varint cut short
      {"varint longer than ten bytes", unhex("70ffffffffffffffffffff01")},
      {"length beyond the end", unhex("0a05" "0a01")},               // 1: 5 bytes, 2 present
      {"truncated inside a nested message", unhex("0a04" "0a05" "6f6666")},
      {"wrong wire type for a known field", unhex("0d00000000")},  // 1 (message) as fixed32
      {"wrong wire type deep inside", unhex("6a04" "0a02" "1001")},  // sync_state { answer { 2 (string) as varint } }
      {"known field number as a group", unhex("73" "74")},          // 14 (int64) as a group
      {"invalid UTF-8 in a string field", unhex("0a04" "0a02c328")},  // offer { type: C3 28 }
      {"field number 0", unhex("0000")},
      {"end-group without start", unhex("0c")},
      {"nesting deeper than 100", groups(101)},
  };
  // The wire type rows ask for more than stock protobuf parsing, which keeps a known field number
  // with an unexpected wire type as an unknown field. Here the codec has to refuse the message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectConversionError([&] { SignalCodec::decodeSignalRequest(c.bytes); }, "SignalRequest");
  }
  // The other two decoders must put their own type name in the error. 82 01 is field 16 with its
  // length missing; 22 03 is field 4 announcing three bytes that never come.
  expectConversionError([] { SignalCodec::decodeSignalResponse(unhex("8201")); }, "SignalResponse");
  expectConversionError([] { SignalCodec::decodeDataPacket(unhex("2203")); }, "DataPacket");
}

TEST(SignalCodecTest, InvalidUtf8IsRefusedOnEncode) {
  // Receivers reject the whole message, so sending it would lose it silently.
  proto::DataPacket packet;
  // E9 announces a three-byte UTF-8 sequence, but the string ends there.
  packet.mutable_rpc_request()->set_payload("caf\xe9");  // Latin-1, not UTF-8
  expectConversionError([&] { SignalCodec::encode(packet); }, "DataPacket");

  // The bad text now sits in a map value inside a submessage, so a check of top-level strings
  // alone would miss it. C3 needs a continuation byte from 80 to BF, and 28 is not one.
  proto::SignalRequest request;
  (*request.mutable_update_metadata()->mutable_attributes())["k"] = "\xc3\x28";
  expectConversionError([&] { SignalCodec::encode(request); }, "SignalRequest");

  // Bytes fields carry anything.
  packet.mutable_user()->set_payload("caf\xe9");
  // Encoding works now because choosing user replaces the rpc_request set above, both being
  // members of one oneof; the invalid string went with it.
  EXPECT_EQ(SignalCodec::decodeDataPacket(SignalCodec::encode(packet)).user().payload(), "caf\xe9");
}

// ---------------------------------------------------------------------------
// JSON form of responses.

// The same join response in both key spellings, with enum values by name,
// 64-bit numbers both as strings and as numbers, bytes in base64, and keys
// this schema does not know.
constexpr const char* kJoinCamel = R"({
  "join": {
    "room": {"sid": "RM_1", "name": "room", "emptyTimeout": 300, "creationTimeMs": "1718000000123",
             "enabledCodecs": [{"mime": "audio/opus", "fmtpLine": "x"}], "version": {"unixMicro": 17}},
    "participant": {
      "sid": "PA_a", "identity": "alice", "state": "ACTIVE", "joinedAt": 1718000001,
      "permission": {"canSubscribe": true, "canPublishSources": ["CAMERA", "MICROPHONE"]},
      "attributes": {"zt.agent.state": "listening", "role": "host"},
      "tracks": [{"sid": "TR_1", "type": "VIDEO", "source": "CAMERA", "mimeType": "video/VP8",
                  "layers": [{"quality": "HIGH", "width": 1280, "height": 720}],
                  "audioFeatures": ["TF_NO_DTX"], "backupCodecPolicy": "SIMULCAST",
                  "encryption": "GCM", "futureTrackField": {"nested": [1, 2]}}],
      "kind": "AGENT", "disconnectReason": "ROOM_CLOSED"
    },
    "otherParticipants": [{"sid": "PA_b", "identity": "bob", "isPublisher": true}],
    "iceServers": [{"urls": ["stun:a", "turn:b"], "username": "u", "credential": "c"}],
    "subscriberPrimary": true,
    "clientConfiguration": {"resumeConnection": "DISABLED", "video": {"hardwareEncoder": "ENABLED"}},
    "pingTimeout": 15, "pingInterval": 5,
    "serverInfo": {"edition": "Cloud", "protocol": 12, "nodeId": "ND_1"},
    "sifTrailer": "AQJaVA==",
    "enabledPublishCodecs": [{"mime": "video/VP8"}],
    "fastPublish": true,
    "someFutureKey": "ignored"
  }
})";

// Differs from the camel case form in more than key names: creation_time_ms is a number here and a
// string there, unix_micro and joined_at are the other way round, the attributes are swapped, and
// the unknown key sits outside join.
constexpr const char* kJoinSnake = R"({
  "join": {
    "room": {"sid": "RM_1", "name": "room", "empty_timeout": 300, "creation_time_ms": 1718000000123,
             "enabled_codecs": [{"mime": "audio/opus", "fmtp_line": "x"}], "version": {"unix_micro": "17"}},
    "participant": {
      "sid": "PA_a", "identity": "alice", "state": "ACTIVE", "joined_at": "1718000001",
      "permission": {"can_subscribe": true, "can_publish_sources": ["CAMERA", "MICROPHONE"]},
      "attributes": {"role": "host", "zt.agent.state": "listening"},
      "tracks": [{"sid": "TR_1", "type": "VIDEO", "source": "CAMERA", "mime_type": "video/VP8",
                  "layers": [{"quality": "HIGH", "width": 1280, "height": 720}],
                  "audio_features": ["TF_NO_DTX"], "backup_codec_policy": "SIMULCAST",
                  "encryption": "GCM"}],
      "kind": "AGENT", "disconnect_reason": "ROOM_CLOSED"
    },
    "other_participants": [{"sid": "PA_b", "identity": "bob", "is_publisher": true}],
    "ice_servers": [{"urls": ["stun:a", "turn:b"], "username": "u", "credential": "c"}],
    "subscriber_primary": true,
    "client_configuration": {"resume_connection": "DISABLED", "video": {"hardware_encoder": "ENABLED"}},
    "ping_timeout": 15, "ping_interval": 5,
    "server_info": {"edition": "Cloud", "protocol": 12, "node_id": "ND_1"},
    "sif_trailer": "AQJaVA==",
    "enabled_publish_codecs": [{"mime": "video/VP8"}],
    "fast_publish": true
  },
  "some_future_key": {"deep": {"er": [true]}}
})";

// The reference both JSON forms must decode to. It has no entry for the unknown keys, and
// sif_trailer spells out the bytes 01 02 5A 54 that "AQJaVA==" stands for. A field changed in one
// of the three literals has to change in all of them.
constexpr const char* kJoinText = R"(
  join {
    room { sid: "RM_1" name: "room" empty_timeout: 300 creation_time_ms: 1718000000123
           enabled_codecs { mime: "audio/opus" fmtp_line: "x" } version { unix_micro: 17 } }
    participant {
      sid: "PA_a" identity: "alice" state: ACTIVE joined_at: 1718000001
      permission { can_subscribe: true can_publish_sources: [CAMERA, MICROPHONE] }
      attributes { key: "role" value: "host" }
      attributes { key: "zt.agent.state" value: "listening" }
      tracks { sid: "TR_1" type: VIDEO source: CAMERA mime_type: "video/VP8"
               layers { quality: HIGH width: 1280 height: 720 }
               audio_features: [TF_NO_DTX] backup_codec_policy: SIMULCAST encryption: GCM }
      kind: AGENT disconnect_reason: ROOM_CLOSED
    }
    other_participants { sid: "PA_b" identity: "bob" is_publisher: true }
    ice_servers { urls: ["stun:a", "turn:b"] username: "u" credential: "c" }
    subscriber_primary: true
    client_configuration { resume_connection: DISABLED video { hardware_encoder: ENABLED } }
    ping_timeout: 15 ping_interval: 5
    server_info { edition: Cloud protocol: 12 node_id: "ND_1" }
    sif_trailer: "\001\002ZT"
    enabled_publish_codecs { mime: "video/VP8" }
    fast_publish: true
  })";

TEST(SignalCodecTest, JsonJoinResponseInEitherKeySpelling) {
  const auto expected = fromText<proto::SignalResponse>(kJoinText);
  const auto camel = SignalCodec::decodeSignalResponseJson(kJoinCamel);
  // Each form is compared with the text reference, not just with the other, so a field dropped
  // from both would still be noticed.
  const auto snake = SignalCodec::decodeSignalResponseJson(kJoinSnake);
  EXPECT_TRUE(messagesEqual(camel, expected)) << camel.DebugString();
  EXPECT_TRUE(messagesEqual(snake, expected)) << snake.DebugString();
  // Unknown JSON keys are dropped, not kept as unknown fields.
  EXPECT_EQ(SignalCodec::encode(camel), SignalCodec::encode(expected));
}

TEST(SignalCodecTest, JsonIgnoresUnknownEnumNamesAndAcceptsNumbers) {
  const auto response = SignalCodec::decodeSignalResponseJson(
      R"({"leave": {"canReconnect": true, "reason": "SOME_NEW_REASON", "action": 2}})");
  ASSERT_EQ(response.message_case(), proto::SignalResponse::kLeave);
  EXPECT_TRUE(response.leave().can_reconnect());
  // A name carries no number to keep, unlike the 42 read from JSON above, so the value is lost.
  // The fields around it must still be read.
  EXPECT_EQ(response.leave().reason(), proto::UNKNOWN_REASON);
  EXPECT_EQ(response.leave().action(), proto::LeaveRequest::RECONNECT);
}

TEST(SignalCodecTest, JsonScalarCasesOfTheEnvelope) {
  // Oneof scalars at their default still select the case.
  EXPECT_EQ(SignalCodec::decodeSignalResponseJson(R"({"pong": "0"})").message_case(),
            proto::SignalResponse::kPong);
  const auto token = SignalCodec::decodeSignalResponseJson(R"({"refreshToken": "tok"})");
  EXPECT_EQ(token.refresh_token(), "tok");
  // An empty object is valid and selects no case, whereas empty text is not JSON at all and is
  // refused in the next test.
  EXPECT_EQ(SignalCodec::decodeSignalResponseJson("{}").message_case(), proto::SignalResponse::MESSAGE_NOT_SET);
}

TEST(SignalCodecTest, MalformedJsonIsRejected) {
  // Mixes broken syntax with well-formed JSON that does not fit the schema. For instance 1.5 is a
  // valid number but has no int32 value, and must not be rounded.
  const char* cases[] = {
      "",
      "not json",
      R"({"join": )",
      R"({"pingTimeout" 5})",
      R"({"join": {"pingTimeout": "five"}})",
      R"({"join": {"pingTimeout": 1.5}})",
      R"({"join": {"room": []}})",
      R"({"refreshToken": "a", "pong": 1})",  // two members of one oneof
      R"({"join": {"sifTrailer": "***"}})",
      "[]",
      "{\"refreshToken\": \"caf\xe9\"}",  // not UTF-8
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    expectConversionError([&] { SignalCodec::decodeSignalResponseJson(json); }, "SignalResponse");
  }
}

TEST(SignalCodecTest, JsonErrorsDoNotQuoteTheInput) {
  const std::string secret = "eyJhbGciOiJIUzI1NiJ9.secret-part";
  // The two inputs reach different error paths. The first is valid JSON with text where a number
  // belongs; the second lacks a comma right after the secret, where a parser tends to show the
  // surrounding input.
  const std::string cases[] = {
      R"({"join": {"pingTimeout": ")" + secret + R"("}})",  // the parser quotes the value
      R"({"join": {"iceServers": [{"username": ")" + secret + R"(" "credential": "c"}]}})",  // syntax
  };
  for (const std::string& json : cases) {
    try {
      SignalCodec::decodeSignalResponseJson(json);
      ADD_FAILURE() << "no error for " << json;
    } catch (const ZentrelError& error) {
      // Looks at what(), the text most likely to end up in a log, while the check further down
      // reads message().
      const std::string text = error.what();
      EXPECT_EQ(text.find("secret-part"), std::string::npos) << text;
    }
  }
  // What remains still says where and what.
  try {
    SignalCodec::decodeSignalResponseJson(cases[0]);
  } catch (const ZentrelError& error) {
    // Nothing stands between "invalid value" and "for type", where the parser would quote the
    // input. The path uses the schema name ping_timeout although the input said pingTimeout. If
    // nothing were thrown this block would pass, but the loop above has already failed for the
    // same input.
    EXPECT_EQ(*error.message(), "SignalResponse: malformed JSON input: (join.ping_timeout): invalid value for type TYPE_INT32");
  }
}

TEST(SignalCodecTest, JsonEncodingReadsBack) {
  const auto join = SignalCodec::decodeSignalResponse(readFile("join_response.bin"));
  const std::string json = SignalCodec::encodeSignalResponseJson(join);
  // Looks for fragments instead of comparing the whole text, so spacing and key order stay free
  // while camel case keys and enum values by name are required.
  EXPECT_NE(json.find("\"otherParticipants\""), std::string::npos);
  EXPECT_NE(json.find("\"ACTIVE\""), std::string::npos);
  // Full equality shows that nothing is lost on the way, including the sif_trailer bytes, which
  // JSON can only carry as base64.
  EXPECT_TRUE(messagesEqual(SignalCodec::decodeSignalResponseJson(json), join));
}

}  // namespace
}  // namespace zentrel
