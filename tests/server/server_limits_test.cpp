#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "raw_participant.h"
#include "server/access_token.h"
#include "server/request_limits.h"
#include "signal/http_request.h"
#include "test_server.h"

namespace zentrel {
namespace {

using test::RawParticipant;
using test::runBlocking;
using test::Transport;
using testing::HasSubstr;
using Responses = std::vector<proto::SignalResponse>;

std::vector<proto::RequestResponse> requestResponses(const Responses& responses) {
  std::vector<proto::RequestResponse> found;
  for (const auto& r : responses) {
    if (r.has_request_response()) found.push_back(r.request_response());
  }
  return found;
}

bool hasTrackPublished(const Responses& responses) {
  return std::any_of(responses.begin(), responses.end(), [](const auto& r) { return r.has_track_published(); });
}

proto::TrackInfo publishedTrack(const Responses& responses) {
  for (const auto& r : responses) {
    if (r.has_track_published()) return r.track_published().track();
  }
  ADD_FAILURE() << "no track published";
  return {};
}

// Whether any participant update among `responses` is about `sid`.
bool mentions(const Responses& responses, const std::string& sid) {
  for (const auto& r : responses) {
    if (!r.has_update()) continue;
    for (const auto& info : r.update().participants()) {
      if (info.sid() == sid) return true;
    }
  }
  return false;
}

std::string text(std::size_t bytes, char fill = 'x') { return std::string(bytes, fill); }

// One room on a server without peer connections (none of these requests
// needs one): `bob` watches while each case's participant sends.
class ServerLimitsTest : public testing::Test {
 protected:
  std::unique_ptr<RawParticipant> join(const std::string& identity) {
    auto participant = std::make_unique<RawParticipant>(*server_, server_->mintToken(identity, "room"));
    bob_->untilPong();  // bob has seen the join
    return participant;
  }
  // `identity` as someone joining now sees it.
  proto::ParticipantInfo seenByANewcomer(const std::string& identity) {
    RawParticipant newcomer(*server_, server_->mintToken("newcomer-" + std::to_string(++newcomers_), "room"));
    for (const auto& info : newcomer.joinResponse().other_participants()) {
      if (info.identity() == identity) return info;
    }
    ADD_FAILURE() << identity << " is not in the room";
    return {};
  }

  static std::unique_ptr<server::Server> startWithoutPeers() {
    auto server = test::startTestServer(Transport::plain);
    server->setNegotiates(false);
    return server;
  }

  std::unique_ptr<server::Server> server_ = startWithoutPeers();
  std::unique_ptr<RawParticipant> bob_ = std::make_unique<RawParticipant>(*server_, server_->mintToken("bob", "room"));
  int newcomers_ = 0;
};

// A request whose one field is `size` bytes or entries long.
using MakeRequest = std::function<proto::SignalRequest(std::size_t size)>;

MakeRequest metadataUpdate(std::function<void(proto::UpdateParticipantMetadata&, std::size_t)> fill) {
  return [fill](std::size_t size) {
    proto::SignalRequest request;
    request.mutable_update_metadata()->set_request_id(7);
    fill(*request.mutable_update_metadata(), size);
    return request;
  };
}

MakeRequest addTrack(std::function<void(proto::AddTrackRequest&, std::size_t)> fill) {
  return [fill](std::size_t size) {
    proto::SignalRequest request;
    auto* track = request.mutable_add_track();
    track->set_cid("camera");
    track->set_name("camera");
    track->set_type(proto::VIDEO);
    track->set_source(proto::CAMERA);
    fill(*track, size);
    return request;
  };
}

void addLayers(proto::AddTrackRequest& track, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto* layer = track.add_layers();
    layer->set_quality(static_cast<proto::VideoQuality>(i % 3));
    layer->set_width(static_cast<std::uint32_t>(320 << i));
    layer->set_height(static_cast<std::uint32_t>(180 << i));
  }
}

void addCodecs(proto::AddTrackRequest& track, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) track.add_simulcast_codecs()->set_codec("codec" + std::to_string(i));
}

std::vector<std::string> sids(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back("TR_unknown" + std::to_string(i));
  return out;
}

MakeRequest subscription(std::function<void(proto::UpdateSubscription&, std::size_t)> fill) {
  return [fill](std::size_t size) {
    proto::SignalRequest request;
    request.mutable_subscription()->set_subscribe(true);
    fill(*request.mutable_subscription(), size);
    return request;
  };
}

MakeRequest permission(std::function<void(proto::SubscriptionPermission&, std::size_t)> fill) {
  return [fill](std::size_t size) {
    proto::SignalRequest request;
    fill(*request.mutable_subscription_permission(), size);
    return request;
  };
}

// What a request just within its limits does, as its sender sees it.
enum class Effect {
  answeredOk,        // a request response OK with the request's id
  published,         // a track_published, and the server holds the track
  tracksNotFound,    // subscription responses for the unknown tracks
  permissionStored,  // the server holds the permission
  silent,            // nothing at all (nothing the request names exists)
};

// Every field a client sets, just at its limit (taken, with its effect) and
// one past it (refused with LIMIT_EXCEEDED naming the limit; nobody else
// hears of anything and a newcomer sees the sender as it joined).
TEST_F(ServerLimitsTest, EachFieldIsTakenAtItsLimitAndRefusedPastIt) {
  struct Case {
    std::string field;
    std::size_t limit;
    MakeRequest request;
    Effect effect;
  };
  using server::kMaxAttributeKeyBytes;
  using server::kMaxSidBytes;
  const std::vector<Case> cases = {
      {"participant name", server::kMaxNameBytes, metadataUpdate([](auto& u, std::size_t n) { u.set_name(text(n)); }),
       Effect::answeredOk},
      {"metadata", server::kMaxMetadataBytes, metadataUpdate([](auto& u, std::size_t n) { u.set_metadata(text(n)); }),
       Effect::answeredOk},
      {"attribute key", kMaxAttributeKeyBytes,
       metadataUpdate([](auto& u, std::size_t n) { (*u.mutable_attributes())[text(n)] = "v"; }), Effect::answeredOk},
      {"attribute value", server::kMaxAttributeValueBytes,
       metadataUpdate([](auto& u, std::size_t n) { (*u.mutable_attributes())["k"] = text(n); }), Effect::answeredOk},
      {"attributes in one update", server::kMaxAttributes, metadataUpdate([](auto& u, std::size_t n) {
         for (std::size_t i = 0; i < n; ++i) (*u.mutable_attributes())["k" + std::to_string(i)] = "v";
       }),
       Effect::answeredOk},
      {"track name", server::kMaxTrackNameBytes, addTrack([](auto& t, std::size_t n) { t.set_name(text(n)); }),
       Effect::published},
      {"track cid", server::kMaxClientIdBytes, addTrack([](auto& t, std::size_t n) { t.set_cid(text(n)); }),
       Effect::published},
      {"track sid", kMaxSidBytes, addTrack([](auto& t, std::size_t n) { t.set_sid(text(n)); }), Effect::published},
      {"stream", server::kMaxClientIdBytes, addTrack([](auto& t, std::size_t n) { t.set_stream(text(n)); }),
       Effect::published},
      {"layers", server::kMaxLayersPerTrack, addTrack(addLayers), Effect::published},
      {"simulcast codecs", server::kMaxCodecsPerTrack, addTrack(addCodecs), Effect::published},
      {"codec name", server::kMaxCodecNameBytes,
       addTrack([](auto& t, std::size_t n) { t.add_simulcast_codecs()->set_codec(text(n)); }), Effect::published},
      {"codec cid", server::kMaxClientIdBytes, addTrack([](auto& t, std::size_t n) {
         auto* codec = t.add_simulcast_codecs();
         codec->set_codec("vp8");
         codec->set_cid(text(n));
       }),
       Effect::published},
      {"mute sid", kMaxSidBytes,
       [](std::size_t n) {
         proto::SignalRequest request;
         request.mutable_mute()->set_sid(text(n));
         request.mutable_mute()->set_muted(true);
         return request;
       },
       Effect::silent},
      {"subscription track sids", server::kMaxTrackReferences, subscription([](auto& s, std::size_t n) {
         for (const auto& sid : sids(n)) s.add_track_sids(sid);
       }),
       Effect::tracksNotFound},
      {"subscription participants", server::kMaxParticipantReferences, subscription([](auto& s, std::size_t n) {
         for (std::size_t i = 0; i < n; ++i) s.add_participant_tracks()->set_participant_sid("PA_" + std::to_string(i));
       }),
       Effect::silent},
      {"subscription sid", kMaxSidBytes, subscription([](auto& s, std::size_t n) { s.add_track_sids(text(n)); }),
       Effect::tracksNotFound},
      {"track settings sids", server::kMaxTrackReferences,
       [](std::size_t n) {
         proto::SignalRequest request;
         for (const auto& sid : sids(n)) request.mutable_track_setting()->add_track_sids(sid);
         return request;
       },
       Effect::silent},
      {"permission participants", server::kMaxParticipantReferences, permission([](auto& p, std::size_t n) {
         for (std::size_t i = 0; i < n; ++i)
           p.add_track_permissions()->set_participant_identity("p" + std::to_string(i));
       }),
       Effect::permissionStored},
      {"permission track sids", server::kMaxTrackReferences, permission([](auto& p, std::size_t n) {
         auto* entry = p.add_track_permissions();
         entry->set_participant_identity("bob");
         for (const auto& sid : sids(n)) entry->add_track_sids(sid);
       }),
       Effect::permissionStored},
      {"permission identity", server::kMaxIdentityBytes,
       permission([](auto& p, std::size_t n) { p.add_track_permissions()->set_participant_identity(text(n)); }),
       Effect::permissionStored},
      {"candidate", server::kMaxCandidateBytes,
       [](std::size_t n) {
         proto::SignalRequest request;
         request.mutable_trickle()->set_candidateinit(text(n));
         return request;
       },
       Effect::silent},
  };

  int index = 0;
  for (const Case& c : cases) {
    for (const bool past : {false, true}) {
      SCOPED_TRACE(c.field + (past ? ", one past the limit" : ", at the limit"));
      const std::string identity = "alice-" + std::to_string(++index);
      auto alice = join(identity);
      const proto::ParticipantInfo joined = alice->joinResponse().participant();
      const proto::SignalRequest request = c.request(past ? c.limit + 1 : c.limit);
      // Others leaving (earlier cases) is no answer to the request.
      Responses answers = alice->exchange(request);
      std::erase_if(answers, [&](const auto& r) { return r.has_update() && !mentions({r}, joined.sid()); });
      const auto answered = requestResponses(answers);
      const Responses seenByBob = bob_->untilPong();

      if (past) {
        ASSERT_EQ(answered.size(), 1u);
        EXPECT_EQ(answered[0].reason(), proto::RequestResponse::LIMIT_EXCEEDED);
        EXPECT_EQ(answered[0].request_id(), request.has_update_metadata() ? 7u : 0u);
        EXPECT_THAT(answered[0].message(), HasSubstr(std::to_string(c.limit)));
        EXPECT_EQ(answers.size(), 1u) << "the refusal is all the sender hears";
        EXPECT_FALSE(mentions(seenByBob, joined.sid()));
        EXPECT_TRUE(server_->tracks("room", identity).empty());
        EXPECT_FALSE(server_->subscriptionPermission("room", identity));
        const proto::ParticipantInfo seen = seenByANewcomer(identity);
        EXPECT_EQ(seen.version(), joined.version());
        EXPECT_EQ(seen.name(), joined.name());
        EXPECT_EQ(seen.metadata(), joined.metadata());
        EXPECT_TRUE(seen.attributes().empty());
        continue;
      }
      for (const auto& answer : answered) EXPECT_NE(answer.reason(), proto::RequestResponse::LIMIT_EXCEEDED);
      switch (c.effect) {
        case Effect::answeredOk:
          ASSERT_EQ(answered.size(), 1u);
          EXPECT_EQ(answered[0].reason(), proto::RequestResponse::OK);
          EXPECT_EQ(answered[0].request_id(), 7u);
          EXPECT_TRUE(mentions(seenByBob, joined.sid()));
          break;
        case Effect::published:
          EXPECT_TRUE(hasTrackPublished(answers));
          EXPECT_EQ(server_->tracks("room", identity).size(), 1u);
          break;
        case Effect::tracksNotFound:
          EXPECT_FALSE(answers.empty());
          for (const auto& answer : answers) {
            EXPECT_EQ(answer.subscription_response().err(), proto::SE_TRACK_NOTFOUND);
          }
          break;
        case Effect::permissionStored:
          EXPECT_TRUE(server_->subscriptionPermission("room", identity));
          break;
        case Effect::silent:
          EXPECT_TRUE(answers.empty());
          break;
      }
    }
  }
}

// Limits on what a participant accumulates over several requests: tracks,
// a track's codecs, attributes after a merge.
TEST_F(ServerLimitsTest, WhatAParticipantHoldsStaysWithinItsLimits) {
  auto alice = join("alice");
  auto refusedWith = [](const Responses& answers, std::size_t limit) {
    const auto answered = requestResponses(answers);
    return answered.size() == 1 && answered[0].reason() == proto::RequestResponse::LIMIT_EXCEEDED &&
           answered[0].message().find(std::to_string(limit)) != std::string::npos;
  };
  auto track = [](const std::string& cid, std::vector<std::string> codecs, const std::string& sid = "") {
    proto::SignalRequest request;
    auto* add = request.mutable_add_track();
    add->set_cid(cid);
    add->set_sid(sid);
    add->set_type(proto::VIDEO);
    for (const auto& codec : codecs) add->add_simulcast_codecs()->set_codec(codec);
    return request;
  };

  // Codecs: a request naming a known track adds to it, up to the limit.
  const Responses first = alice->exchange(track("camera", {"vp8", "h264", "vp9"}));
  ASSERT_TRUE(hasTrackPublished(first));
  const std::string cameraSid = publishedTrack(first).sid();
  EXPECT_TRUE(hasTrackPublished(alice->exchange(track("backup", {"av1", "vp8"}, cameraSid))));
  EXPECT_TRUE(refusedWith(alice->exchange(track("backup", {"h265"}, cameraSid)), server::kMaxCodecsPerTrack));
  ASSERT_EQ(server_->tracks("room", "alice").size(), 1u);
  EXPECT_EQ(server_->tracks("room", "alice")[0].info.codecs_size(), 4);

  // Tracks: a new cid past the limit is refused; a known one still answers.
  for (std::size_t i = 1; i < server::kMaxTracksPerParticipant; ++i) {
    ASSERT_TRUE(hasTrackPublished(alice->exchange(track("t" + std::to_string(i), {"vp8"}))));
  }
  EXPECT_TRUE(refusedWith(alice->exchange(track("one-more", {"vp8"})), server::kMaxTracksPerParticipant));
  EXPECT_TRUE(hasTrackPublished(alice->exchange(track("t1", {"vp8"}))));
  EXPECT_EQ(server_->tracks("room", "alice").size(), server::kMaxTracksPerParticipant);

  // Attributes: counted as the merge would leave them.
  auto attributes = [](std::size_t from, std::size_t to, const std::string& value) {
    proto::SignalRequest request;
    request.mutable_update_metadata()->set_request_id(9);
    for (std::size_t i = from; i < to; ++i)
      (*request.mutable_update_metadata()->mutable_attributes())["k" + std::to_string(i)] = value;
    return request;
  };
  const std::size_t half = server::kMaxAttributes / 2;
  alice->exchange(attributes(0, half, "v"));
  alice->exchange(attributes(half, server::kMaxAttributes, "v"));
  EXPECT_TRUE(refusedWith(alice->exchange(attributes(server::kMaxAttributes, server::kMaxAttributes + 1, "v")),
                          server::kMaxAttributes));
  // Removing one makes room for another in the same request.
  proto::SignalRequest swap = attributes(server::kMaxAttributes, server::kMaxAttributes + 1, "v");
  (*swap.mutable_update_metadata()->mutable_attributes())["k0"] = "";
  const auto swapped = requestResponses(alice->exchange(swap));
  ASSERT_EQ(swapped.size(), 1u);
  EXPECT_EQ(swapped[0].reason(), proto::RequestResponse::OK);
  const auto seen = seenByANewcomer("alice").attributes();
  EXPECT_EQ(seen.size(), server::kMaxAttributes);
  EXPECT_EQ(seen.count("k0"), 0u);
  EXPECT_EQ(seen.count("k" + std::to_string(server::kMaxAttributes)), 1u);
}

// An add-track request at every limit at once is answered; one with ten
// thousand codecs (which once took the server's thread for a noticeable
// time, quadratic in them) is refused, and the server goes on answering.
TEST_F(ServerLimitsTest, AnAddTrackAtTheLimitsIsAnsweredAndOnePastThemRefused) {
  auto alice = join("alice");
  proto::SignalRequest atLimits;
  auto* track = atLimits.mutable_add_track();
  track->set_cid(text(server::kMaxClientIdBytes, 'c'));
  track->set_name(text(server::kMaxTrackNameBytes, 'n'));
  track->set_stream(text(server::kMaxClientIdBytes, 's'));
  track->set_type(proto::VIDEO);
  addLayers(*track, server::kMaxLayersPerTrack);
  for (std::size_t i = 0; i < server::kMaxCodecsPerTrack; ++i) {
    auto* codec = track->add_simulcast_codecs();
    codec->set_codec(text(server::kMaxCodecNameBytes - 1, 'a') + std::to_string(i));
    codec->set_cid(text(server::kMaxClientIdBytes - 1, 'd') + std::to_string(i));
  }
  const Responses answers = alice->exchange(atLimits);
  ASSERT_TRUE(hasTrackPublished(answers));
  const proto::TrackInfo published = publishedTrack(answers);
  EXPECT_EQ(published.name(), track->name());
  EXPECT_EQ(published.layers_size(), static_cast<int>(server::kMaxLayersPerTrack));
  EXPECT_EQ(published.codecs_size(), static_cast<int>(server::kMaxCodecsPerTrack));

  proto::SignalRequest pastLimits;
  pastLimits.mutable_add_track()->set_cid("many-codecs");
  pastLimits.mutable_add_track()->set_type(proto::VIDEO);
  for (int i = 0; i < 10000; ++i)
    pastLimits.mutable_add_track()->add_simulcast_codecs()->set_codec("c" + std::to_string(i));
  const auto refused = requestResponses(alice->exchange(pastLimits));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].reason(), proto::RequestResponse::LIMIT_EXCEEDED);
  EXPECT_EQ(refused[0].message(), "more than 4 simulcast codecs");
  EXPECT_EQ(server_->tracks("room", "alice").size(), 1u);
  EXPECT_TRUE(bob_->untilPong().empty());
}

// The token's identity, room and name: at their limits the participant
// joins; one byte past, the connection is refused and validation says why.
TEST(ServerTokenLimitsTest, IdentityRoomAndNameAreBounded) {
  auto server = test::startTestServer(Transport::plain);
  struct Case {
    std::string field;
    std::size_t limit;
    std::function<void(server::AccessTokenClaims&, std::string)> set;
  };
  const std::vector<Case> cases = {
      {"identity", server::kMaxIdentityBytes, [](auto& c, std::string v) { c.identity = std::move(v); }},
      {"room name", server::kMaxRoomNameBytes, [](auto& c, std::string v) { c.grant.room = std::move(v); }},
      {"name", server::kMaxNameBytes, [](auto& c, std::string v) { c.name = std::move(v); }},
  };
  std::string validateUrl = server->url() + "/rtc/validate?access_token=";
  validateUrl.replace(0, 2, "http");
  for (const Case& c : cases) {
    for (const bool past : {false, true}) {
      SCOPED_TRACE(c.field + (past ? ", one past the limit" : ", at the limit"));
      server::AccessTokenClaims claims;
      claims.apiKey = server->options().apiKey;
      claims.identity = "alice";
      claims.grant.room = "room";
      claims.expiresAt = server::AccessToken::nowSeconds() + 3600;
      c.set(claims, text(past ? c.limit + 1 : c.limit));
      const std::string token = server::AccessToken::mint(claims, server->options().apiSecret);
      const std::string verdict = runBlocking(HttpRequest::getString(validateUrl + token, 5));
      if (!past) {
        EXPECT_EQ(verdict, "success");
        RawParticipant joined(*server, token);
        EXPECT_EQ(joined.joinResponse().participant().identity(), claims.identity);
        EXPECT_EQ(joined.joinResponse().room().name(), claims.grant.room);
        continue;
      }
      EXPECT_EQ(verdict, "invalid token: " + c.field + " is longer than " + std::to_string(c.limit) + " bytes");
      EXPECT_THROW(std::make_unique<RawParticipant>(*server, token), ZentrelError);
    }
  }
}

}  // namespace
}  // namespace zentrel
