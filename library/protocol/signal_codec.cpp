#include "protocol/signal_codec.h"

#include <zentrel/errors.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <climits>
#include <unordered_map>
#include <vector>

namespace zentrel {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::UnknownFieldSet;

[[noreturn]] void fail(const Message& message, std::string_view what) {
  std::string text = message.GetDescriptor()->name();
  text += ": ";
  text += what;
  throw ZentrelError(ZentrelErrorType::failedToConvertData, std::move(text));
}

template <typename T>
std::string encodeBinary(const T& message) {
  const size_t size = message.ByteSizeLong();
  // The wire format's length prefixes and the runtime's own limit.
  if (size > static_cast<size_t>(INT_MAX)) fail(message, "too large to encode");
  std::string out(size, '\0');
  google::protobuf::io::ArrayOutputStream array(out.data(), static_cast<int>(size));
  google::protobuf::io::CodedOutputStream stream(&array);
  stream.SetSerializationDeterministic(true);
  message.SerializeWithCachedSizes(&stream);
  stream.Trim();
  if (stream.HadError() || static_cast<size_t>(stream.ByteCount()) != size) {
    fail(message, "binary encoding failed");
  }
  // The runtime writes a string field holding invalid UTF-8 (text handed to
  // us as std::string can be anything), and every receiver then rejects the
  // whole message. Reading it back applies the receivers' rules exactly, so
  // the sender learns of it instead.
  T check;
  if (!check.ParseFromArray(out.data(), static_cast<int>(out.size()))) {
    fail(message, "a string field is not valid UTF-8");
  }
  return out;
}

// The runtime does not reject a known field that arrives with the wrong wire
// type: it keeps it among the unknown fields. Such a field means the peer's
// schema disagrees with ours, so we treat it as malformed input.
//
// The walk visits every nested message; the message-typed fields of each type
// are listed once, so a decode pays no reflection listing per message.
using MessageFields = std::unordered_map<const Descriptor*, std::vector<const FieldDescriptor*>>;

void collectMessageFields(const Descriptor* descriptor, MessageFields& out) {
  if (out.count(descriptor) != 0) return;
  auto& fields = out[descriptor];
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    // Map entries are parsed into the map itself; only message values nest.
    if (field->is_map() &&
        field->message_type()->map_value()->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
      continue;
    }
    fields.push_back(field);
  }
  for (const FieldDescriptor* field : fields) {  // map nodes stay put while others are added
    collectMessageFields(field->message_type(), out);
  }
}

const MessageFields& messageFields() {
  // Never destroyed: signal traffic the pools finish at exit still reads it,
  // after the statics made later than the pools are gone.
  static const MessageFields* const table = [] {
    auto* out = new MessageFields();
    collectMessageFields(proto::SignalRequest::descriptor(), *out);
    collectMessageFields(proto::SignalResponse::descriptor(), *out);
    collectMessageFields(proto::DataPacket::descriptor(), *out);
    return out;
  }();
  return *table;
}

bool hasMistypedField(const Message& message, const MessageFields& table) {
  const Descriptor* descriptor = message.GetDescriptor();
  const Reflection* reflection = message.GetReflection();
  const UnknownFieldSet& unknown = reflection->GetUnknownFields(message);
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (descriptor->FindFieldByNumber(unknown.field(i).number()) != nullptr) return true;
  }
  for (const FieldDescriptor* field : table.at(descriptor)) {
    if (field->is_repeated()) {
      const int count = reflection->FieldSize(message, field);
      for (int i = 0; i < count; ++i) {
        if (hasMistypedField(reflection->GetRepeatedMessage(message, field, i), table)) return true;
      }
    } else if (reflection->HasField(message, field) &&
               hasMistypedField(reflection->GetMessage(message, field), table)) {
      return true;
    }
  }
  return false;
}

template <typename T>
T decodeBinary(std::string_view bytes) {
  T message;
  if (bytes.size() > static_cast<size_t>(INT_MAX)) fail(message, "input too large to decode");
  // Nesting is limited to 100 messages by the runtime's default recursion limit.
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    fail(message, "malformed binary input (" + std::to_string(bytes.size()) + " bytes)");
  }
  if (hasMistypedField(message, messageFields())) fail(message, "a known field has the wrong wire type");
  return message;
}

// A response can carry a token, and the parser's text may quote the
// offending value ("invalid value \"...\" for type TYPE_INT32") or, after a
// line break, the input around the fault: keep the field path and the kind of
// fault only.
std::string redactJsonError(std::string reason) {
  reason.resize(std::min(reason.find('\n'), reason.size()));
  constexpr std::string_view valueStart = "invalid value ";
  constexpr std::string_view valueEnd = " for type TYPE_";
  if (const size_t start = reason.find(valueStart); start != std::string::npos) {
    if (const size_t end = reason.find(valueEnd, start); end != std::string::npos) {
      reason.erase(start + valueStart.size() - 1, end - (start + valueStart.size() - 1));
    }
  }
  return reason;
}

}  // namespace

std::string SignalCodec::encode(const proto::SignalRequest& request) {
  return encodeBinary(request);
}

std::string SignalCodec::encode(const proto::SignalResponse& response) {
  return encodeBinary(response);
}

std::string SignalCodec::encode(const proto::DataPacket& packet) { return encodeBinary(packet); }

proto::SignalRequest SignalCodec::decodeSignalRequest(std::string_view bytes) {
  return decodeBinary<proto::SignalRequest>(bytes);
}

proto::SignalResponse SignalCodec::decodeSignalResponse(std::string_view bytes) {
  return decodeBinary<proto::SignalResponse>(bytes);
}

proto::DataPacket SignalCodec::decodeDataPacket(std::string_view bytes) {
  return decodeBinary<proto::DataPacket>(bytes);
}

proto::SignalResponse SignalCodec::decodeSignalResponseJson(std::string_view json) {
  proto::SignalResponse response;
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  const auto status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(json.data(), json.size()), &response, options);
  if (!status.ok()) {
    fail(response, "malformed JSON input: " + redactJsonError(status.message().ToString()));
  }
  return response;
}

std::string SignalCodec::encodeSignalResponseJson(const proto::SignalResponse& response) {
  std::string out;
  const auto status = google::protobuf::util::MessageToJsonString(response, &out);
  if (!status.ok()) fail(response, "JSON encoding failed");
  return out;
}

}  // namespace zentrel
