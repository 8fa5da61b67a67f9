#pragma once

#include "zentrel_models.pb.h"
#include "zentrel_rtc.pb.h"

#include <string>
#include <string_view>

namespace zentrel {

/// Wire coding of the messages that cross the signaling WebSocket and the
/// data channels.
///
/// Binary decoding keeps fields and enum numbers that this schema does not
/// know, so re-encoding writes them again. Binary encoding is deterministic
/// (map entries ordered by key): equal messages give equal bytes.
/// Every failure throws `ZentrelError` of kind `failedToConvertData` with a
/// message naming the message type and the fault; it never quotes input
/// values (a response can carry a token).
class SignalCodec {
 public:
  /// Fails when a string field (also a map key or value) holds invalid
  /// UTF-8, which every receiver would reject, or beyond 2 GiB.
  static std::string encode(const proto::SignalRequest& request);
  static std::string encode(const proto::SignalResponse& response);
  static std::string encode(const proto::DataPacket& packet);

  /// Fails on malformed input: truncated varint or length, wrong wire type
  /// for a known field, invalid UTF-8 in a string field, nesting deeper than
  /// 100 messages.
  static proto::SignalRequest decodeSignalRequest(std::string_view bytes);
  static proto::SignalResponse decodeSignalResponse(std::string_view bytes);
  static proto::DataPacket decodeDataPacket(std::string_view bytes);

  /// Decodes the JSON form of a response (WebSocket text frames). Keys may be
  /// lowerCamelCase or the schema's field names; enum values by name or
  /// number; unknown keys and unknown enum names are ignored.
  static proto::SignalResponse decodeSignalResponseJson(std::string_view json);
  /// The JSON form of a response: lowerCamelCase keys, enum values by name,
  /// fields at their default left out.
  static std::string encodeSignalResponseJson(const proto::SignalResponse& response);
};

}  // namespace zentrel
