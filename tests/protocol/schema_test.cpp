/*
 * Checks the generated protobuf classes against a reference table and against encodings written
 * out by hand. For the table, listGenerated walks the descriptors while readReference parses a
 * text file; both fill a SchemaListing with lines of the same form, so comparing strings finds any
 * difference. The other tests build messages or parse bytes given as hex, and check what the wire
 * format keeps: presence, the oneof case, packed and unpacked lists, and enum numbers without a
 * name.
 */
#include "zentrel_rtc.pb.h"

#include "zentrel_models.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zentrel::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// ---------------------------------------------------------------------------
// The generated descriptors against the reference table of the wire schema.

struct SchemaListing {
  std::map<std::string, std::vector<std::string>> messages;  // name -> field lines in order
  std::map<std::string, std::string> enums;                  // name -> value line
};

// Searching with rfind from position 0 can match only at the start. So
// "zentrel.proto.DataStream.Chunk" becomes "DataStream.Chunk", and a name from another package
// stays whole.
std::string shortName(const std::string& fullName) {
  const std::string prefix = "zentrel.proto.";
  return fullName.rfind(prefix, 0) == 0 ? fullName.substr(prefix.size()) : fullName;
}

// Values keep their declared order: an enum E with A=0 and B=1 gives "enum E A=0 B=1".
std::string enumLine(const EnumDescriptor& e) {
  std::string line = "enum " + shortName(e.full_name());
  for (int i = 0; i < e.value_count(); ++i) {
    line += " " + e.value(i)->name() + "=" + std::to_string(e.value(i)->number());
  }
  return line;
}

// Builds one line of the table, such as "field ChatMessage edit_timestamp 3 int64 optional". Lines
// are compared as whole strings, so the order of the words and suffixes must match the reference
// file.
std::string fieldLine(const std::string& message, const FieldDescriptor& f) {
  std::string type;
  // Maps come first because a map field also has a message type, the generated entry, whose name
  // would be printed otherwise.
  if (f.is_map()) {
    const Descriptor* entry = f.message_type();
    // type_name() gives the kind only, so a map to messages shows "message" and not which one.
    type = std::string("map<") + entry->map_key()->type_name() + "," + entry->map_value()->type_name() + ">";
  } else if (f.message_type() != nullptr) {
    type = shortName(f.message_type()->full_name());
  } else if (f.enum_type() != nullptr) {
    type = shortName(f.enum_type()->full_name());
  } else {
    type = f.type_name();
  }
  std::string line = "field " + message + " " + f.name() + " " + std::to_string(f.number()) + " " + type;
  // Descriptors report a map field as repeated, so it is left out here.
  if (f.is_repeated() && !f.is_map()) line += " repeated";
  if (f.is_packed()) line += " packed";
  if (f.has_optional_keyword()) line += " optional";
  // An optional proto3 field sits in a synthetic oneof of its own; asking for the real one keeps
  // that out of the line.
  if (f.real_containing_oneof() != nullptr) line += " oneof=" + f.real_containing_oneof()->name();
  return line;
}

void listMessage(const Descriptor& d, SchemaListing& out) {
  if (d.options().map_entry()) return;  // generated for map fields, not part of the schema
  const std::string name = shortName(d.full_name());
  // Makes the entry even when there are no fields, so empty messages count in the comparison of
  // names.
  auto& fields = out.messages[name];
  for (int i = 0; i < d.field_count(); ++i) fields.push_back(fieldLine(name, *d.field(i)));
  for (int i = 0; i < d.enum_type_count(); ++i) out.enums[shortName(d.enum_type(i)->full_name())] = enumLine(*d.enum_type(i));
  // Nested messages land in the same map under their dotted names.
  for (int i = 0; i < d.nested_type_count(); ++i) listMessage(*d.nested_type(i), out);
}

SchemaListing listGenerated() {
  SchemaListing out;
  // One message from each schema file leads to its descriptor. Imports are not followed, so a
  // further file would have to be added here.
  for (const FileDescriptor* file : {TrackInfo::descriptor()->file(), SignalRequest::descriptor()->file()}) {
    EXPECT_EQ(file->package(), "zentrel.proto");
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    for (int i = 0; i < file->enum_type_count(); ++i) out.enums[shortName(file->enum_type(i)->full_name())] = enumLine(*file->enum_type(i));
    for (int i = 0; i < file->message_type_count(); ++i) listMessage(*file->message_type(i), out);
  }
  return out;
}

SchemaListing readReference() {
  SchemaListing out;
  // The macro must expand to a string literal, as it is joined to the file name at compile time.
  std::ifstream in(ZT_PROTOCOL_GOLDEN_DIR "/schema_reference.txt");
  EXPECT_TRUE(in.good()) << "cannot read schema_reference.txt";
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind, name;
    words >> kind >> name;
    // The whole line is stored, first word included, as enumLine and fieldLine build theirs. Lines
    // that begin with another word, and blank ones, are skipped.
    if (kind == "enum") out.enums[name] = line;
    if (kind == "message") out.messages[name];
    if (kind == "field") out.messages[name].push_back(line);
  }
  return out;
}

template <typename Map>
std::set<std::string> keys(const Map& map) {
  std::set<std::string> out;
  for (const auto& [key, value] : map) out.insert(key);
  return out;
}

TEST(ProtocolSchemaTest, MatchesReferenceTable) {
  const SchemaListing reference = readReference();
  const SchemaListing generated = listGenerated();
  // An unreadable or shortened table stops the test here. Adding a message or enum to the schema
  // means changing these counts as well as the table.
  ASSERT_EQ(reference.messages.size(), 78u);
  ASSERT_EQ(reference.enums.size(), 25u);

  EXPECT_EQ(keys(generated.messages), keys(reference.messages));
  EXPECT_EQ(keys(generated.enums), keys(reference.enums));
  for (const auto& [name, fields] : reference.messages) {
    auto found = generated.messages.find(name);
    if (found == generated.messages.end()) continue;  // reported above
    // Compares the lists in order, so the same fields declared in another order fail too.
    EXPECT_EQ(found->second, fields) << "fields of " << name;
  }
  for (const auto& [name, line] : reference.enums) {
    auto found = generated.enums.find(name);
    if (found != generated.enums.end()) EXPECT_EQ(found->second, line);
  }
}

// ---------------------------------------------------------------------------
// Encodings worked out by hand from the field tables (tag = number << 3 |
// wire type), so they hold independently of the .proto files.

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // The high half comes first, and c is unsigned so that bytes from 0x80 up do not give a
    // negative index: 0xa2 gives 10 and 2, "a2".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Takes two digits at a time, so "4a02" gives the bytes 0x4a and 0x02. A lone last digit is
// dropped, and stoi throws where it finds no hex digit.
std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

template <typename T>
std::function<std::unique_ptr<google::protobuf::Message>()> make(std::function<void(T&)> fill) {
  // Captures fill by value, as the builder runs later, from the table. The unique_ptr converts to
  // the base type, which lets cases with different messages share one table.
  return [fill] {
    auto message = std::make_unique<T>();
    fill(*message);
    return message;
  };
}

TEST(ProtocolSchemaTest, HandComputedEncodings) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<google::protobuf::Message>()> build;
    const char* hex;
  };
  const Case cases[] = {
      {"permission with every flag false and no sources", make<ParticipantPermission>([](auto&) {}), ""},
      {"sources CAMERA, MICROPHONE as one packed run",
       make<ParticipantPermission>([](auto& m) {
         // Field 9 with wire type 2 gives the tag 9 << 3 | 2 = 0x4a; then come the length 2 and
         // the values 1 and 2.
         m.add_can_publish_sources(CAMERA);
         m.add_can_publish_sources(MICROPHONE);
       }),
       "4a020102"},
      {"topic set to the empty string is written", make<UserPacket>([](auto& m) { m.set_topic(""); }), "2200"},
      {"optional int64 set to 0 is written", make<ChatMessage>([](auto& m) { m.set_edit_timestamp(0); }), "1800"},
      {"optional bytes set empty is written", make<DataStream::Chunk>([](auto& m) { m.set_iv(""); }), "2a00"},
      {"ping 0 still carries the case", make<SignalRequest>([](auto& m) { m.set_ping(0); }), "7000"},
      {"final candidate with empty candidateInit", make<TrickleRequest>([](auto& m) { m.set_final(true); }), "1801"},
      {"enum default is not written", make<LeaveRequest>([](auto& m) { m.set_reason(UNKNOWN_REASON); }), ""},
      {"field numbers above 15 take two tag bytes",
       make<ParticipantInfo>([](auto& m) {
         // Set first but written last, as the output follows field numbers. Bytes 80 01 are 128,
         // field 16 as a varint, with the reason 7; 88 01 are 136, field 17, with the value 1.
         m.set_joined_at_ms(1);
         m.set_disconnect_reason(JOIN_FAILURE);
       }),
       "8001078801" "01"},
      {"map entry: key 1, value 2",
       make<ParticipantInfo>([](auto& m) { (*m.mutable_attributes())["k"] = "v"; }), "7a060a016b120176"},
      {"oneof member of a data packet",
       make<DataPacket>([](auto& m) {
         // The kind gives 08 01. Then 5a is 11 << 3 | 2, the ack in field 11, with 3 bytes that
         // hold the id "r".
         m.set_kind(DataPacket::LOSSY);
         m.mutable_rpc_ack()->set_request_id("r");
       }),
       "08015a030a0172"},
      {"response pong_resp", make<SignalResponse>([](auto& m) { m.mutable_pong_resp()->set_last_ping_timestamp(5); }),
       "a201020805"},
      {"response with the message case of an empty message",
       make<SignalResponse>([](auto& m) { m.mutable_track_subscribed(); }), "ba0100"},
      {"rpc response error case",
       make<RpcResponse>([](auto& m) {
         m.set_request_id("r");
         // 1501 is 11 * 128 + 93, so the low seven bits go first with the continuation bit set,
         // dd, and then 0b.
         m.mutable_error()->set_code(1501);
       }),
       "0a01721a0308dd0b"},
      {"signed int64 is a ten-byte varint", make<Ping>([](auto& m) { m.set_rtt(-1); }), "10ffffffffffffffffff01"},
      {"float is fixed32", make<SpeakerInfo>([](auto& m) { m.set_level(1.0f); }), "150000803f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto message = c.build();
    std::string bytes;
    ASSERT_TRUE(message->SerializeToString(&bytes));
    EXPECT_EQ(hex(bytes), c.hex);

    // New() makes an empty message of the same concrete type and hands over ownership.
    auto decoded = std::unique_ptr<google::protobuf::Message>(message->New());
    // Parses the bytes written by hand, not those just produced, so decoding is checked apart from
    // encoding.
    ASSERT_TRUE(decoded->ParseFromString(unhex(c.hex)));
    EXPECT_EQ(decoded->SerializeAsString(), bytes);
  }
}

TEST(ProtocolSchemaTest, OptionalFieldsHavePresence) {
  UserPacket packet;
  EXPECT_FALSE(packet.has_topic());
  packet.set_topic("");
  EXPECT_TRUE(packet.has_topic());

  UserPacket decoded;
  ASSERT_TRUE(decoded.ParseFromString(packet.SerializeAsString()));
  EXPECT_TRUE(decoded.has_topic());
  EXPECT_EQ(decoded.topic(), "");

  // Clearing removes the presence as well as the value, so not even an empty string is written.
  decoded.clear_topic();
  EXPECT_FALSE(decoded.has_topic());
  EXPECT_EQ(decoded.SerializeAsString(), "");

  // A plain proto3 field at its default is indistinguishable from absent.
  TrackInfo track;
  track.set_muted(false);
  EXPECT_EQ(track.ByteSizeLong(), 0u);
  EXPECT_FALSE(track.has_version());
  EXPECT_EQ(track.version().unix_micro(), 0);  // absent message reads as defaults
}

TEST(ProtocolSchemaTest, SettingAOneofMemberClearsTheOthers) {
  DataPacket packet;
  EXPECT_EQ(packet.value_case(), DataPacket::VALUE_NOT_SET);
  packet.mutable_rpc_request()->set_method("greet");
  EXPECT_EQ(packet.value_case(), DataPacket::kRpcRequest);
  packet.mutable_chat_message()->set_message("hi");
  EXPECT_EQ(packet.value_case(), DataPacket::kChatMessage);
  EXPECT_FALSE(packet.has_rpc_request());
  // Reading a member that is not set gives its defaults, not the method set before.
  EXPECT_EQ(packet.rpc_request().method(), "");

  DataPacket decoded;
  ASSERT_TRUE(decoded.ParseFromString(packet.SerializeAsString()));
  EXPECT_EQ(decoded.value_case(), DataPacket::kChatMessage);
  EXPECT_EQ(decoded.chat_message().message(), "hi");

  // On the wire the last member wins, as when two cases arrive in one packet.
  DataPacket last;
  // Tag 52 is field 10 and 4a is field 9, the chat message with the text "hi". The higher number
  // comes first, so it is the order of arrival that decides.
  ASSERT_TRUE(last.ParseFromString(unhex("52030a0172" "4a0422026869")));
  EXPECT_EQ(last.value_case(), DataPacket::kChatMessage);

  DataStream::Header header;
  header.mutable_text_header()->set_version(2);
  header.mutable_byte_header()->set_name("file.bin");
  EXPECT_EQ(header.contentHeader_case(), DataStream::Header::kByteHeader);
  EXPECT_FALSE(header.has_text_header());
}

TEST(ProtocolSchemaTest, PackedFieldsAcceptTheUnpackedForm) {
  ParticipantPermission permission;
  // Field 9 as two separate varints (wire type 0) instead of one packed run.
  ASSERT_TRUE(permission.ParseFromString(unhex("48014802")));
  ASSERT_EQ(permission.can_publish_sources_size(), 2);
  EXPECT_EQ(permission.can_publish_sources(0), CAMERA);
  EXPECT_EQ(permission.can_publish_sources(1), MICROPHONE);
  // Either form may be read, but writing gives the packed one.
  EXPECT_EQ(hex(permission.SerializeAsString()), "4a020102");

  UpdateLocalAudioTrack update;
  // Tag 10 is field 2 as a single varint, value 0. Tag 12 is the same field as a run of 2 bytes, 3
  // and 5. The values join in order of arrival: 0, 3, 5.
  ASSERT_TRUE(update.ParseFromString(unhex("1000" "12020305")));  // one unpacked, then a packed run
  ASSERT_EQ(update.features_size(), 3);
  EXPECT_EQ(update.features(0), TF_STEREO);
  EXPECT_EQ(update.features(2), TF_ENHANCED_NOISE_CANCELLATION);
}

TEST(ProtocolSchemaTest, EnumsKeepNumbersTheSchemaDoesNotName) {
  EXPECT_TRUE(DisconnectReason_IsValid(SIP_TRUNK_FAILURE));
  // IsValid only tells whether the schema names a number; as the bytes below show, parsing does
  // not refuse the others.
  EXPECT_FALSE(DisconnectReason_IsValid(42));
  EXPECT_EQ(DisconnectReason_Name(ROOM_CLOSED), "ROOM_CLOSED");
  EXPECT_EQ(MetricLabel_Name(METRIC_LABEL_PREDEFINED_MAX_VALUE), "METRIC_LABEL_PREDEFINED_MAX_VALUE");

  // Also inside a packed run: the unknown number stays in its place.
  ParticipantPermission permission;
  ASSERT_TRUE(permission.ParseFromString(unhex("4a03016302")));
  ASSERT_EQ(permission.can_publish_sources_size(), 3);
  // 0x63 is 99, which has no enumerator, so the comparison is made on the int.
  EXPECT_EQ(static_cast<int>(permission.can_publish_sources(1)), 99);
  EXPECT_EQ(hex(permission.SerializeAsString()), "4a03016302");
}

}  // namespace
}  // namespace zentrel::proto
