/*
 * Checks that messagesEqual compares type, field values, presence and unknown fields, not just
 * what the getters return.
 */
#include "protocol/message_equality.h"

#include "zentrel_rtc.pb.h"

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

namespace zentrel {
namespace {

TEST(MessageEqualityTest, ComparesKnownAndUnknownFields) {
  proto::TrackInfo a;
  a.set_sid("TR_1");
  a.add_layers()->set_width(320);
  proto::TrackInfo b = a;
  EXPECT_TRUE(messagesEqual(a, b));

  b.mutable_layers(0)->set_width(640);
  EXPECT_FALSE(messagesEqual(a, b));

  b = a;
  // Number 99 goes in through reflection as an unknown field, so no generated getter shows the
  // difference.
  b.GetReflection()->MutableUnknownFields(&b)->AddVarint(99, 1);
  EXPECT_FALSE(messagesEqual(a, b));
  a.GetReflection()->MutableUnknownFields(&a)->AddVarint(99, 1);
  EXPECT_TRUE(messagesEqual(a, b));
}

TEST(MessageEqualityTest, PresenceAndOneofCaseCount) {
  proto::UserPacket unset, empty;
  empty.set_topic("");
  // topic() returns an empty string for both; only has_topic() differs.
  EXPECT_FALSE(messagesEqual(unset, empty));

  proto::SignalRequest none, ping;
  ping.set_ping(0);
  // Likewise, ping() reads 0 on both, but only one has its oneof case set.
  EXPECT_FALSE(messagesEqual(none, ping));
}

TEST(MessageEqualityTest, DifferentTypesAreNeverEqual) {
  // Both empty, both encode to zero bytes.
  EXPECT_FALSE(messagesEqual(proto::RpcAck(), proto::TrackSubscribed()));
}

}  // namespace
}  // namespace zentrel
