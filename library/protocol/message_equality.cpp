#include "protocol/message_equality.h"

#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

namespace zentrel {

bool messagesEqual(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  if (a.GetDescriptor() != b.GetDescriptor()) return false;
  // Equals (unlike Equivalent) also compares unknown fields.
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

}  // namespace zentrel
