#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zentrel_rtc.pb.h"

namespace zentrel::server {

/// Finds the request id of a signal request too large to be kept, from its
/// bytes as they arrive, holding none of them: the id of a metadata update
/// comes after its metadata, so it is read from the stream of the message
/// while the rest is dropped. Only a metadata update carries one; for any
/// other request, and for bytes that are not a well-formed request, the id
/// stays 0.
class RequestIdScanner {
 public:
  void feed(std::string_view bytes);
  std::uint32_t requestId() const { return failed_ ? 0 : requestId_; }

 private:
  enum class Phase { tag, length, value, skip };

  // Ends a field inside the metadata update once its bytes are through.
  void leaveUpdateAtItsEnd();

  Phase phase_ = Phase::tag;
  bool failed_ = false;
  bool inUpdate_ = false;
  std::uint64_t offset_ = 0;     // bytes fed so far
  std::uint64_t updateEnd_ = 0;  // offset where the metadata update ends
  std::uint64_t varint_ = 0;
  int shift_ = 0;
  std::uint64_t field_ = 0;
  std::uint64_t skip_ = 0;
  std::uint32_t requestId_ = 0;
};

/// A response encoded for sending within a size limit.
struct BoundedResponse {
  /// Encoded messages, each within the limit, in sending order.
  std::vector<std::string> messages;
  /// Participant records left out because each alone is over the limit.
  std::size_t droppedParticipants = 0;
  /// Nothing of the response could be sent.
  bool dropped = false;
};

/// Encodes `response` within `limit` bytes a message. A participant update
/// over it is split into several; a join response keeps the other
/// participants that fit and lists the rest in participant updates after
/// it, as if they had joined just after. Any other response over the limit
/// is dropped. Throws what `SignalCodec::encode` throws.
BoundedResponse encodeWithinLimit(const proto::SignalResponse& response, std::size_t limit);

}  // namespace zentrel::server
