/*
 * Converts an ICE candidate to and from its JSON text. Writing is done by hand: the text fields
 * are checked as UTF-8 first and then escaped into a growing string. Reading goes through
 * protobuf's generic Struct, whose fields are checked for presence and kind before they are
 * copied; a failed check ends in the same exception wherever it happens.
 */
#include "signal/ice_candidate.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <zentrel/errors.h>

#include <cmath>
#include <limits>

#include "signal/utf8.h"

namespace zentrel {
namespace {

// Escapes the quote, the backslash and bytes below 0x20. Bytes from 0x80 up are copied as they
// are, so the caller must have checked the UTF-8.
void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    // char may be signed, and then a UTF-8 byte such as 0xC3 would be negative and pass the test
    // for control characters.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(digits[u >> 4]);
          out.push_back(digits[u & 0x0F]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

[[noreturn]] void failParse() {
  throw ZentrelError(ZentrelErrorType::failedToConvertData, "Failed to convert String to Data");
}

}  // namespace

std::string IceCandidate::toJsonString() const {
  if (!isValidUtf8(sdp) || (sdpMid && !isValidUtf8(*sdpMid))) {
    throw ZentrelError(ZentrelErrorType::failedToConvertData, "Failed to convert Data to String");
  }
  std::string out = "{\"candidate\":";
  appendJsonString(out, sdp);
  out += ",\"sdpMLineIndex\":" + std::to_string(sdpMLineIndex);
  if (sdpMid) {
    out += ",\"sdpMid\":";
    appendJsonString(out, *sdpMid);
  }
  out += "}";
  return out;
}

IceCandidate IceCandidate::fromJsonString(std::string_view json) {
  google::protobuf::Struct object;
  const auto status =
      google::protobuf::util::JsonStringToMessage(google::protobuf::StringPiece(json.data(), json.size()), &object);
  if (!status.ok()) failParse();
  const auto& fields = object.fields();
  IceCandidate candidate;
  auto sdp = fields.find("candidate");
  if (sdp == fields.end() || sdp->second.kind_case() != google::protobuf::Value::kStringValue) failParse();
  candidate.sdp = sdp->second.string_value();
  auto index = fields.find("sdpMLineIndex");
  if (index == fields.end() || index->second.kind_case() != google::protobuf::Value::kNumberValue) failParse();
  const double number = index->second.number_value();
  // Struct holds numbers as doubles. The negated range test also turns away NaN, and it must come
  // before the cast, whose result is undefined outside the range; 1.5 fails the truncation test.
  if (!(number >= std::numeric_limits<std::int32_t>::min() && number <= std::numeric_limits<std::int32_t>::max()) ||
      std::trunc(number) != number) {
    failParse();
  }
  candidate.sdpMLineIndex = static_cast<std::int32_t>(number);
  auto mid = fields.find("sdpMid");
  if (mid != fields.end()) {
    // A null leaves sdpMid unset, just as a missing field does.
    if (mid->second.kind_case() == google::protobuf::Value::kStringValue) {
      candidate.sdpMid = mid->second.string_value();
    } else if (mid->second.kind_case() != google::protobuf::Value::kNullValue) {
      failParse();
    }
  }
  return candidate;
}

}  // namespace zentrel
