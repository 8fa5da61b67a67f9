/*
 * Checks how a participant's state follows the server's records and local changes, and which
 * events come out of them. The fixture makes a room with a recording delegate and builds remote
 * participants from protobuf records; tests then change state through setInfo or state.mutate and
 * look at the public getters or the recorded lines. Events reach the recorder asynchronously, so a
 * test calls settle, which sends a marker name through the same path, before it compares lines.
 */
#include "participant/participant_impl.h"
#include "support/impl_access.h"

#include <zentrel/local_participant.h>
#include <zentrel/remote_participant.h>
#include <zentrel/room.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "room/room_impl.h"

namespace zentrel {
namespace {

using test::eventually;

// Every participant event and its room mirror, as lines in arrival order.
class Recorder : public ParticipantDelegate, public RoomDelegate {
 public:
  void participantDidUpdateMetadata(const std::shared_ptr<Participant>&, const std::string& value) override {
    add("metadata " + value);
  }
  void participantDidUpdateName(const std::shared_ptr<Participant>&, const std::string& value) override {
    add("name " + value);
  }
  void participantDidUpdateIsSpeaking(const std::shared_ptr<Participant>&, bool value) override {
    add(std::string("speaking ") + (value ? "true" : "false"));
  }
  void participantDidUpdatePermissions(const std::shared_ptr<Participant>&, const ParticipantPermissions&) override {
    add("permissions");
  }
  // The diff is a sorted map, so the line is predictable: b removed and c added gives "attributes
  // b= c=3".
  void participantDidUpdateAttributes(const std::shared_ptr<Participant>&,
                                      const std::map<std::string, std::string>& diff) override {
    std::string line = "attributes";
    for (const auto& [key, value] : diff) line += " " + key + "=" + value;
    add(line);
  }
  // Room events go to a list of their own. Lines are kept for metadata, name and permissions, so
  // an attribute or speaking change adds nothing here.
  void roomParticipantDidUpdateMetadata(Room&, const std::shared_ptr<Participant>&, const std::string& value) override {
    addRoom("metadata " + value);
  }
  void roomParticipantDidUpdateName(Room&, const std::shared_ptr<Participant>&, const std::string& value) override {
    addRoom("name " + value);
  }
  void roomParticipantDidUpdatePermissions(Room&, const std::shared_ptr<Participant>&,
                                           const ParticipantPermissions&) override {
    addRoom("permissions");
  }

  std::vector<std::string> participantEvents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<std::string> roomEvents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return roomEvents_;
  }
  // Waits for a marker name event on both sides: events are delivered in
  // order, so everything emitted before it has arrived too.
  bool settle(Participant& participant, const std::string& marker) {
    // The participant's name is overwritten by the marker and stays so. The marker must be new
    // since the last clear, or an old line would match at once.
    ImplAccess::of(participant).state.mutate([&](Participant::State& s) { s.name = marker; });
    // The marker's arrival, not its being last: events of other participants
    // travel on queues of their own and may come after it.
    const std::string line = "name " + marker;
    return eventually([&] {
      auto p = participantEvents();
      auto r = roomEvents();
      return std::find(p.begin(), p.end(), line) != p.end() && std::find(r.begin(), r.end(), line) != r.end();
    });
  }
  // Call it after settle; an event still on its way would otherwise land in the emptied lists.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    roomEvents_.clear();
  }

 private:
  void add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(line));
  }
  void addRoom(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    roomEvents_.push_back(std::move(line));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::string> roomEvents_;
};

proto::ParticipantInfo info(const std::string& identity) {
  proto::ParticipantInfo i;
  i.set_sid("PA_" + identity);
  i.set_identity(identity);
  return i;
}

// Works on its own copy and drops each line equal to the marker's, so a test can compare what is
// left with its expected events.
std::vector<std::string> without(std::vector<std::string> lines, const std::string& marker) {
  std::erase(lines, "name " + marker);
  return lines;
}

class ParticipantTest : public ::testing::Test {
 protected:
  // Builds the participant directly from a record, without a server. The recorder joins after
  // creation, and the room goes in as a weak pointer, with the fixture's own member holding the
  // room.
  std::shared_ptr<RemoteParticipant> remote(const proto::ParticipantInfo& i) {
    auto participant = Participant::Impl::makeRemote(ImplAccess::of(*room).weak_from_this(), i, ConnectionState::connected);
    participant->addDelegate(recorder);
    return participant;
  }
  // Declared before room, whose initializer uses it: members are initialized in the order of
  // declaration. The one recorder listens to the room and to the participants.
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<Room> room = Room::create(recorder);
};

TEST_F(ParticipantTest, InfoFillsTheStateAndKeepsAnEarlierJoinTime) {
  auto i = info("alice");
  i.set_name("Alice");
  i.set_metadata("m");
  i.set_joined_at_ms(1500);
  i.set_kind(proto::ParticipantInfo::AGENT);
  (*i.mutable_attributes())["k"] = "v";
  auto p = remote(i);
  EXPECT_EQ(p->sid(), ParticipantSid("PA_alice"));
  EXPECT_EQ(p->identity(), ParticipantIdentity("alice"));
  EXPECT_EQ(p->name(), "Alice");
  EXPECT_EQ(p->metadata(), "m");
  EXPECT_EQ(p->kind(), ParticipantKind::agent);
  EXPECT_EQ(p->attributes(), (std::map<std::string, std::string>{{"k", "v"}}));
  ASSERT_TRUE(p->joinedAt());
  EXPECT_DOUBLE_EQ(p->joinedAt()->time_since_epoch().count(), 1.5);

  // Neither time given: the earlier one stays. Seconds when only they are.
  i.set_joined_at_ms(0);
  ImplAccess::of(*p).setInfo(i, ConnectionState::connected);
  EXPECT_DOUBLE_EQ(p->joinedAt()->time_since_epoch().count(), 1.5);
  // joined_at_ms is still 0, which counts as not given, so the whole seconds are used.
  i.set_joined_at(42);
  ImplAccess::of(*p).setInfo(i, ConnectionState::connected);
  EXPECT_DOUBLE_EQ(p->joinedAt()->time_since_epoch().count(), 42.0);
  EXPECT_EQ(ImplAccess::of(*p).info()->joined_at(), 42);
}

TEST_F(ParticipantTest, KindsAgentStatesAndPermissionsMapFromTheServer) {
  const std::vector<std::pair<int, ParticipantKind>> kinds = {
      {proto::ParticipantInfo::STANDARD, ParticipantKind::standard}, {proto::ParticipantInfo::INGRESS, ParticipantKind::ingress},
      {proto::ParticipantInfo::EGRESS, ParticipantKind::egress},     {proto::ParticipantInfo::SIP, ParticipantKind::sip},
      {proto::ParticipantInfo::AGENT, ParticipantKind::agent},       {9, ParticipantKind::unknown}};
  for (auto [server, kind] : kinds) EXPECT_EQ(kindFrom(server), kind) << server;

  struct AgentCase {
    proto::ParticipantInfo::Kind kind;
    std::optional<std::string> attribute;
    AgentState expected;
  };
  // An agent without the attribute is still connecting; a text that does not match exactly, case
  // included, gives unknown. The last case shows that the attribute counts for nothing on a
  // participant that is not an agent.
  for (const auto& c : std::vector<AgentCase>{{proto::ParticipantInfo::AGENT, std::nullopt, AgentState::connecting},
                                              {proto::ParticipantInfo::AGENT, "speaking", AgentState::speaking},
                                              {proto::ParticipantInfo::AGENT, "thinking", AgentState::thinking},
                                              {proto::ParticipantInfo::AGENT, "Speaking", AgentState::unknown},
                                              {proto::ParticipantInfo::AGENT, "dancing", AgentState::unknown},
                                              {proto::ParticipantInfo::STANDARD, "speaking", AgentState::unknown}}) {
    auto i = info("agent");
    i.set_kind(c.kind);
    if (c.attribute) (*i.mutable_attributes())["zt.agent.state"] = *c.attribute;
    EXPECT_EQ(remote(i)->agentState(), c.expected) << c.attribute.value_or("(none)");
  }

  auto i = info("p");
  EXPECT_EQ(permissionsFrom(i), ParticipantPermissions{});
  // mutable_permission creates the message inside i, so from here on permissionsFrom finds one to
  // read; before this call it fell back to the defaults.
  auto* permission = i.mutable_permission();
  permission->set_can_publish(true);
  permission->set_recorder(true);
  permission->add_can_publish_sources(proto::CAMERA);
  permission->add_can_publish_sources(proto::SCREEN_SHARE_AUDIO);
  // 77 is not passed through: three sources go in and the set expected below has three members,
  // none of them 77.
  permission->add_can_publish_sources(static_cast<proto::TrackSource>(77));
  const auto mapped = permissionsFrom(i);
  EXPECT_TRUE(mapped.canPublish && mapped.recorder);
  EXPECT_FALSE(mapped.canSubscribe || mapped.canPublishData || mapped.hidden);
  EXPECT_EQ(mapped.canPublishSources, (std::set<int>{0, 1, 4}));
}

// The change rules: a first empty metadata is not news, a first empty name
// is; clearing metadata is; attributes report their diff; equal maps and
// a new participant's own first values are silent.
TEST_F(ParticipantTest, ChangesAreReportedToTheParticipantAndMirroredOnTheRoom) {
  auto i = info("bob");
  (*i.mutable_attributes())["a"] = "1";
  (*i.mutable_attributes())["b"] = "2";
  auto p = remote(i);  // created whole: no events for its first values
  // The marker proves that delivery works, so an empty list means that no events were emitted, not
  // that they are late.
  ASSERT_TRUE(recorder->settle(*p, "m0"));
  EXPECT_EQ(without(recorder->participantEvents(), "m0"), std::vector<std::string>{});
  recorder->clear();

  // The local participant starts with nothing set, as no server record has
  // reached it yet.
  auto local = room->localParticipant();
  local->addDelegate(recorder);
  auto& state = ImplAccess::of(*local).state;
  // Both go from unset to empty in one change, but "name " is the one line that results.
  state.mutate([](Participant::State& s) {
    s.metadata = "";
    s.name = "";
  });
  state.mutate([](Participant::State& s) { s.metadata = "x"; });
  state.mutate([](Participant::State& s) { s.metadata = ""; });
  state.mutate([](Participant::State& s) { s.attributes = {{"a", "1"}, {"b", "2"}}; });
  // b is gone and c is new, so the diff holds b with an empty value and c=3; a did not change and
  // is left out. The same map again in the next step gives no event.
  state.mutate([](Participant::State& s) { s.attributes = {{"a", "1"}, {"c", "3"}}; });
  state.mutate([](Participant::State& s) { s.attributes = {{"a", "1"}, {"c", "3"}}; });
  state.mutate([](Participant::State& s) { s.isSpeaking = true; });
  ASSERT_TRUE(recorder->settle(*local, "m1"));
  EXPECT_EQ(without(recorder->participantEvents(), "m1"),
            (std::vector<std::string>{"name ", "metadata x", "metadata ", "attributes a=1 b=2", "attributes b= c=3",
                                      "speaking true"}));
  // The speaking flag has no room mirror; the rest are mirrored in order.
  EXPECT_EQ(without(recorder->roomEvents(), "m1"), (std::vector<std::string>{"name ", "metadata x", "metadata "}));
}

TEST_F(ParticipantTest, OnlyTheLocalParticipantReportsPermissionChanges) {
  auto local = room->localParticipant();
  local->addDelegate(recorder);
  auto other = remote(info("carol"));
  auto i = info("me");
  i.mutable_permission()->set_can_publish_data(true);
  ImplAccess::of(*local).setInfo(i, ConnectionState::connected);
  ImplAccess::of(*local).setInfo(i, ConnectionState::connected);  // unchanged: silent
  auto j = info("carol");
  j.mutable_permission()->set_can_subscribe(true);
  // The state does change, as the getter below shows, but no event is recorded for it, which keeps
  // the counts at 1.
  ImplAccess::of(*other).setInfo(j, ConnectionState::connected);
  EXPECT_TRUE(other->permissions().canSubscribe);
  // Both are settled, since events of different participants travel on separate queues; a marker
  // from one says nothing about the other's.
  ASSERT_TRUE(recorder->settle(*other, "m2"));
  ASSERT_TRUE(recorder->settle(*local, "m3"));
  auto count = [](const std::vector<std::string>& lines) { return std::count(lines.begin(), lines.end(), "permissions"); };
  EXPECT_EQ(count(recorder->participantEvents()), 1);
  EXPECT_EQ(count(recorder->roomEvents()), 1);
}

// A change this client asked for is applied locally once sent, unless the
// server's record of the participant arrived first: that record already
// holds what the server made of the request (attributes merge there).
TEST_F(ParticipantTest, LocalChangeYieldsToANewerServerRecord) {
  auto local = room->localParticipant();
  auto i = info("me");
  i.set_version(1);
  ImplAccess::of(*local).setInfo(i, ConnectionState::connected);
  // The version is read before the change is asked for and handed back when it is applied; the
  // write goes through if it is still the same.
  const auto before = ImplAccess::of(*local).infoVersion();
  EXPECT_EQ(before, 1u);
  ImplAccess::of(*local).mutateUnlessInfoChangedSince(before, [](Participant::State& s) { s.metadata = "mine"; });
  EXPECT_EQ(local->metadata(), "mine");

  i.set_version(2);
  i.set_metadata("server's");
  ImplAccess::of(*local).setInfo(i, ConnectionState::connected);  // the echo overtakes the local write
  // before is 1 but the record is now at 2, so the lambda's write is skipped and the server's text
  // stays.
  ImplAccess::of(*local).mutateUnlessInfoChangedSince(before, [](Participant::State& s) { s.metadata = "stale"; });
  EXPECT_EQ(local->metadata(), "server's");
}

TEST_F(ParticipantTest, EqualityAndDescriptions) {
  auto a = remote(info("dave"));
  auto b = remote(info("dave"));
  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_EQ(a->hash(), b->hash());
  // Two objects built from equal records are equal; one differing field of state breaks this,
  // although the sids still match.
  ImplAccess::of(*b).state.mutate([](Participant::State& s) { s.audioLevel = 0.5; });
  EXPECT_FALSE(a->isEqual(*b));
  EXPECT_EQ(a->description(), "RemoteParticipant(sid: PA_dave)");
  EXPECT_EQ(a->id(), "zentrel.RemoteParticipant-PA_dave");
  EXPECT_EQ(room->localParticipant()->description(), "LocalParticipant(sid: nil)");
  EXPECT_EQ(attributesDiff({{"a", "1"}}, {{"a", "1"}}), (std::map<std::string, std::string>{}));
}

}  // namespace
}  // namespace zentrel
