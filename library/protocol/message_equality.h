#pragma once

namespace google::protobuf {
class Message;
}

namespace zentrel {

/// Whether two protocol messages of the same type are equal: every known
/// field, and the unknown fields kept from decoding, compare equal. Messages
/// of different types are never equal.
bool messagesEqual(const google::protobuf::Message& a, const google::protobuf::Message& b);

}  // namespace zentrel
