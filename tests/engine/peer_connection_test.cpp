#include "engine/peer_connection_factory.h"

#include "common/sdp_sections.h"
#include "common/test_support.h"
#include "engine/engine_queue.h"
#include "engine/gst/gst_peer_connection_factory.h"
#include "engine/gst/gst_video_codec.h"
#include "engine_test_support.h"

#include <zentrel/errors.h>

#include <glib-object.h>
#include <glib.h>
#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

namespace zentrel {
namespace {

using namespace std::chrono_literals;
using test::await;
using test::awaitDone;
using test::eventually;

void runBlockingDrain() { test::runBlocking(rtc::EngineQueue::shared().drain()); }

rtc::PeerConnectionFactory& factory() {
  auto& shared = rtc::PeerConnectionFactory::shared();
  shared.setAllowedLocalAddresses({"127.0.0.1"});
  return shared;
}

// Records one connection's events and hands its candidates to the peer.
class Side : public rtc::PeerConnectionDelegate, public rtc::DataChannelDelegate {
 public:
  std::shared_ptr<rtc::PeerConnection> pc;
  std::weak_ptr<rtc::PeerConnection> peer;

  void peerConnectionDidGenerateIceCandidate(rtc::PeerConnection&, const IceCandidate& candidate) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      candidates.push_back(candidate);
    }
    if (auto other = peer.lock()) other->addIceCandidate(candidate, [](std::exception_ptr) {});
  }
  void peerConnectionDidChangeConnectionState(rtc::PeerConnection&, rtc::PeerConnectionState state) override {
    std::lock_guard<std::mutex> lock(mutex);
    states.push_back(state);
  }
  void peerConnectionDidOpenDataChannel(rtc::PeerConnection&, std::shared_ptr<rtc::DataChannel> channel) override {
    std::lock_guard<std::mutex> lock(mutex);
    remoteChannels[channel->label()] = channel;
  }
  void dataChannelDidReceiveMessageWithBuffer(rtc::DataChannel& channel, const rtc::DataBuffer& buffer) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex);
      messages.emplace_back(channel.label(), buffer);
      hook = std::exchange(onMessage, nullptr);
    }
    if (hook) hook();
  }
  void dataChannelDidChangeBufferedAmount(rtc::DataChannel&, std::uint64_t amount) override {
    drained.fetch_add(amount);
  }

  bool reached(rtc::PeerConnectionState state) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(states.begin(), states.end(), state) != states.end();
  }
  std::shared_ptr<rtc::DataChannel> remoteChannel(const std::string& label) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = remoteChannels.find(label);
    return it == remoteChannels.end() ? nullptr : it->second;
  }
  std::vector<std::pair<std::string, rtc::DataBuffer>> received() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages;
  }
  std::vector<IceCandidate> allCandidates() {
    std::lock_guard<std::mutex> lock(mutex);
    return candidates;
  }

  std::atomic<std::uint64_t> drained{0};
  std::function<void()> onMessage;  // run once, on the engine thread that delivers a message

 private:
  std::mutex mutex;
  std::vector<IceCandidate> candidates;
  std::vector<rtc::PeerConnectionState> states;
  std::map<std::string, std::shared_ptr<rtc::DataChannel>> remoteChannels;
  std::vector<std::pair<std::string, rtc::DataBuffer>> messages;
};

struct Pair {
  std::shared_ptr<Side> offerer = std::make_shared<Side>();
  std::shared_ptr<Side> answerer = std::make_shared<Side>();
  std::shared_ptr<rtc::DataChannel> reliable;
  std::shared_ptr<rtc::DataChannel> lossy;

  Pair() {
    offerer->pc = factory().peerConnection(rtc::Configuration{}, {}, offerer);
    answerer->pc = factory().peerConnection(rtc::Configuration{}, {}, answerer);
    offerer->peer = answerer->pc;
    answerer->peer = offerer->pc;
  }
  ~Pair() {
    if (offerer->pc) offerer->pc->close();
    if (answerer->pc) answerer->pc->close();
  }

  void negotiate() { test::negotiate(*offerer->pc, *answerer->pc); }

  void openChannels() {
    rtc::DataChannelConfiguration reliableConfig;
    rtc::DataChannelConfiguration lossyConfig;
    lossyConfig.maxRetransmits = 0;
    reliable = offerer->pc->dataChannel("_reliable", reliableConfig);
    lossy = offerer->pc->dataChannel("_lossy", lossyConfig);
    ASSERT_TRUE(reliable && lossy);
    reliable->setDelegate(offerer);
    lossy->setDelegate(offerer);
    negotiate();
    ASSERT_TRUE(eventually([&] {
      return reliable->readyState() == rtc::DataChannelState::open &&
             lossy->readyState() == rtc::DataChannelState::open && answerer->remoteChannel("_reliable") &&
             answerer->remoteChannel("_lossy");
    }, 20s));
  }
};

TEST(GstPeerConnectionTest, DataChannelsOpenOnLoopbackAndCarryMessagesBothWays) {
  Pair pair;
  ASSERT_TRUE(pair.offerer->pc && pair.answerer->pc);
  EXPECT_EQ(pair.offerer->pc->signalingState(), rtc::SignalingState::stable);
  pair.openChannels();
  ASSERT_TRUE(eventually([&] {
    return pair.offerer->reached(rtc::PeerConnectionState::connected) &&
           pair.answerer->reached(rtc::PeerConnectionState::connected);
  }, 20s));
  EXPECT_EQ(pair.offerer->pc->connectionState(), rtc::PeerConnectionState::connected);

  // Every candidate is a loopback one, with the m-line's mid.
  auto candidates = pair.offerer->allCandidates();
  ASSERT_FALSE(candidates.empty());
  for (const auto& c : candidates) {
    EXPECT_NE(c.sdp.find(" 127.0.0.1 "), std::string::npos) << c.sdp;
    EXPECT_EQ(c.sdpMid, std::optional<std::string>("application0")) << c.sdp;
  }

  auto remoteReliable = pair.answerer->remoteChannel("_reliable");
  auto remoteLossy = pair.answerer->remoteChannel("_lossy");
  EXPECT_EQ(remoteReliable->readyState(), rtc::DataChannelState::open);
  EXPECT_EQ(remoteLossy->maxRetransmits(), 0);
  EXPECT_EQ(remoteReliable->maxRetransmits(), -1);
  EXPECT_GE(pair.reliable->channelId(), 0);

  // A message sent before the far side has a delegate is kept for it.
  const std::string binary("\0\x01\xff payload \0", 13);
  ASSERT_TRUE(pair.reliable->sendData(rtc::DataBuffer{binary, true}));
  ASSERT_TRUE(pair.reliable->sendData(rtc::DataBuffer{"text", false}));
  std::this_thread::sleep_for(100ms);  // let both arrive before the delegate is set
  remoteReliable->setDelegate(pair.answerer);
  remoteLossy->setDelegate(pair.answerer);
  ASSERT_TRUE(remoteLossy->sendData(rtc::DataBuffer{"back", true}));

  ASSERT_TRUE(eventually([&] { return pair.answerer->received().size() == 2 && pair.offerer->received().size() == 1; }));
  auto atAnswerer = pair.answerer->received();
  EXPECT_EQ(atAnswerer[0].first, "_reliable");
  EXPECT_EQ(atAnswerer[0].second, (rtc::DataBuffer{binary, true}));
  EXPECT_EQ(atAnswerer[1].second, (rtc::DataBuffer{"text", false}));
  EXPECT_EQ(pair.offerer->received()[0], (std::pair<std::string, rtc::DataBuffer>{"_lossy", {"back", true}}));

  // Larger than an SCTP message may be: refused, and the channel stays usable.
  EXPECT_FALSE(pair.reliable->sendData(rtc::DataBuffer{std::string(64 * 1024 + 1, 'x'), true}));
  EXPECT_EQ(pair.reliable->readyState(), rtc::DataChannelState::open);
  EXPECT_TRUE(pair.reliable->sendData(rtc::DataBuffer{std::string(64 * 1024, 'y'), true}));
  ASSERT_TRUE(eventually([&] { return pair.answerer->received().size() == 3; }));
  EXPECT_EQ(pair.answerer->received()[2].second.data.size(), 64u * 1024);

  // Statistics: W3C names, epoch time, and the channel figures we count.
  auto promise = std::make_shared<std::promise<rtc::StatsReport>>();
  pair.offerer->pc->statistics([promise](rtc::StatsReport report) { promise->set_value(std::move(report)); });
  auto future = promise->get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  rtc::StatsReport report = future.get();
  const auto now = std::chrono::duration<double, std::micro>(std::chrono::system_clock::now().time_since_epoch());
  int channels = 0;
  bool peerConnection = false;
  for (const auto& [id, stats] : report.statistics) {
    EXPECT_NEAR(stats.timestampUs, now.count(), 60e6) << stats.type;
    if (stats.type == "peer-connection") {
      peerConnection = true;
      EXPECT_EQ(stats.values.at("dataChannelsOpened"), rtc::StatsValue(std::uint64_t{2}));
    }
    if (stats.type == "data-channel" && std::get<std::string>(stats.values.at("label")) == "_reliable") {
      ++channels;
      EXPECT_EQ(stats.values.at("messagesSent"), rtc::StatsValue(std::uint64_t{3}));
      EXPECT_EQ(stats.values.at("bytesSent"), rtc::StatsValue(std::uint64_t{13 + 4 + 64 * 1024}));
      EXPECT_EQ(stats.values.at("state"), rtc::StatsValue(std::string("open")));
    }
  }
  EXPECT_TRUE(peerConnection);
  EXPECT_EQ(channels, 1);
}

TEST(GstPeerConnectionTest, DrainReportsFollowTheEnginesBuffer) {
  Pair pair;
  pair.openChannels();
  // A burst far above the low threshold: the engine holds most of it, and
  // reports what leaves its buffer until no more than the threshold is
  // unreported.
  const std::string chunk(60 * 1024, 'd');
  std::uint64_t handed = 0;
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(pair.reliable->sendData(rtc::DataBuffer{chunk, true}));
    handed += chunk.size();
  }
  EXPECT_TRUE(eventually([&] { return pair.offerer->drained.load() + (1024u * 1024) >= handed; }, 20s))
      << pair.offerer->drained.load() << " of " << handed;
  EXPECT_LE(pair.offerer->drained.load(), handed);
  // A later send reports everything that has drained meanwhile.
  ASSERT_TRUE(eventually([&] { return pair.reliable->bufferedAmount() == 0; }, 20s));
  ASSERT_TRUE(pair.reliable->sendData(rtc::DataBuffer{"x", true}));
  EXPECT_GE(pair.offerer->drained.load(), handed);
}

TEST(GstPeerConnectionTest, CandidatesAreCheckedAndMappedByMid) {
  Pair pair;
  pair.openChannels();
  struct Case {
    IceCandidate candidate;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {{"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host", 0, "application0"}, true},
      {{"a=candidate:1 1 UDP 2015363327 127.0.0.1 40001 typ host", 0, std::nullopt}, true},
      {{"candidate:2 1 UDP 2015363327 127.0.0.1 40002 typ host", -1, "application0"}, true},
      {{"", 0, std::nullopt}, true},  // end of candidates
      {{"not a candidate", 0, std::nullopt}, false},
      {{"candidate:1 1 UDP 1 127.0.0.1 9 host", 0, std::nullopt}, false},
      {{"candidate:3 1 UDP 2015363327 127.0.0.1 40003 typ host", -1, std::nullopt}, false},
  };
  for (const Case& c : cases) {
    if (c.accepted) {
      EXPECT_NO_THROW(awaitDone([&](auto done) { pair.answerer->pc->addIceCandidate(c.candidate, done); }))
          << c.candidate.sdp;
    } else {
      EXPECT_THROW(awaitDone([&](auto done) { pair.answerer->pc->addIceCandidate(c.candidate, done); }),
                   ZentrelError)
          << c.candidate.sdp;
    }
  }
}

TEST(GstPeerConnectionTest, TransceiversNegotiateAnMLine) {
  Pair pair;
  rtc::RtpTransceiverInit init;
  init.direction = rtc::RtpTransceiverDirection::sendOnly;
  init.sendEncodings = {rtc::RtpEncodingParameters{}};
  auto transceiver = pair.offerer->pc->addTransceiver(rtc::MediaType::video, init);
  ASSERT_TRUE(transceiver);
  EXPECT_EQ(transceiver->direction(), rtc::RtpTransceiverDirection::sendOnly);
  EXPECT_EQ(transceiver->sender()->parameters().encodings.size(), 1u);
  EXPECT_EQ(transceiver->sender()->track(), nullptr);
  pair.openChannels();
  auto offer = pair.offerer->pc->localDescription();
  ASSERT_TRUE(offer);
  EXPECT_NE(offer->sdp.find("m=video"), std::string::npos);
  EXPECT_NE(offer->sdp.find("VP8/90000"), std::string::npos);
  EXPECT_NE(offer->sdp.find("a=sendonly"), std::string::npos);
  EXPECT_TRUE(transceiver->mid().has_value());
  auto remote = pair.answerer->pc->transceivers();
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(remote[0]->mid(), transceiver->mid());
  EXPECT_EQ(pair.offerer->pc->senders().size(), 1u);
  // No track to remove on a sender of this engine.
  EXPECT_FALSE(pair.offerer->pc->removeTrack(transceiver->sender()));

  // A direction change fires no negotiation; the next offer carries it.
  transceiver->setDirection(rtc::RtpTransceiverDirection::inactive);
  auto next = await([&](auto done) { pair.offerer->pc->offerForConstraints({}, done); });
  EXPECT_NE(next.sdp.find("a=inactive"), std::string::npos);
}

// Each sent track is named on its line by "a=msid", with the id the
// add-track request names: a peer that pairs lines with tracks by msid (as
// servers do) finds every one. webrtcbin alone names its transceivers.
TEST(GstPeerConnectionTest, OffersNameEachSentTrackInItsLinesMsid) {
  Pair pair;
  auto& pc = *pair.offerer->pc;
  auto source = factory().videoSource(false);
  auto camera = factory().videoTrack(source, "camera-1");
  auto microphone = factory().audioTrack(factory().audioSource({}), "mic-1");
  rtc::RtpTransceiverInit simulcast;
  simulcast.direction = rtc::RtpTransceiverDirection::sendOnly;
  simulcast.streamIds = {"stream-a"};
  simulcast.sendEncodings.resize(3);
  for (int i = 0; i < 3; ++i) simulcast.sendEncodings[i].rid = std::string(1, "qhf"[i]);
  auto cameraLine = pc.addTransceiverWithTrack(camera, simulcast);
  rtc::RtpTransceiverInit sendOnly;
  sendOnly.direction = rtc::RtpTransceiverDirection::sendOnly;
  auto microphoneLine = pc.addTransceiverWithTrack(microphone, sendOnly);
  // A second sender of one track (another codec of it) has an id of its own.
  auto backupLine = pc.addTransceiverWithTrack(camera, sendOnly);
  ASSERT_TRUE(cameraLine && microphoneLine && backupLine);
  EXPECT_EQ(cameraLine->sender()->senderId(), "camera-1");
  EXPECT_EQ(microphoneLine->sender()->senderId(), "mic-1");
  const std::string backupId = backupLine->sender()->senderId();
  EXPECT_NE(backupId, "camera-1");

  auto offer = await([&](auto done) { pc.offerForConstraints({}, done); });
  awaitDone([&](auto done) { pc.setLocalDescription(offer, done); });
  struct Expected {
    std::string kind;
    std::string msid;
    bool simulcast;  // its layers go by rids, without "a=ssrc" lines
  };
  const std::vector<Expected> expected = {
      {"video", "stream-a camera-1", true}, {"audio", "- mic-1", false}, {"video", "- " + backupId, false}};
  // As handed out, and as webrtcbin keeps it.
  for (const std::string& sdp : {offer.sdp, pc.localDescription().value_or(SessionDescription{}).sdp}) {
    auto sections = test::sdpSections(sdp);
    ASSERT_EQ(sections.size(), expected.size() + 1) << sdp;
    auto semantic = sections[0].values("msid-semantic");
    ASSERT_EQ(semantic.size(), 1u) << sdp;
    EXPECT_EQ(semantic[0].substr(semantic[0].find_first_not_of(' ')), "WMS stream-a") << sdp;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto& line = sections[i + 1];
      EXPECT_EQ(line.kind, expected[i].kind) << i;
      EXPECT_EQ(line.values("msid"), std::vector<std::string>{expected[i].msid}) << sdp;
      const auto ssrcMsids = line.ssrcValues("msid");
      EXPECT_EQ(ssrcMsids.empty(), expected[i].simulcast) << sdp;
      for (const auto& msid : ssrcMsids) EXPECT_EQ(msid, expected[i].msid) << sdp;
      EXPECT_EQ(line.values("rid").size(), expected[i].simulcast ? 3u : 0u) << sdp;
      EXPECT_FALSE(line.offersTransportCc() && !line.hasTransportWideCcExtension()) << sdp;
    }
  }

  // What an m-line cannot name is refused.
  rtc::RtpTransceiverInit twoStreams = sendOnly;
  twoStreams.streamIds = {"stream-a", "stream-b"};
  EXPECT_THROW(pc.addTransceiverWithTrack(microphone, twoStreams), ZentrelError);
  EXPECT_THROW(pc.addTransceiverWithTrack(factory().videoTrack(source, "two words"), sendOnly), ZentrelError);

  // A removed track's line stops sending and names it no more; the track's
  // next sender is known by its id again, as its next add-track request.
  ASSERT_TRUE(pc.removeTrack(microphoneLine->sender()));
  auto again = pc.addTransceiverWithTrack(microphone, sendOnly);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sender()->senderId(), "mic-1");
  auto next = await([&](auto done) { pc.offerForConstraints({}, done); });
  auto sections = test::sdpSections(next.sdp);
  ASSERT_EQ(sections.size(), 5u) << next.sdp;
  EXPECT_TRUE(sections[2].has("inactive")) << next.sdp;
  EXPECT_TRUE(sections[2].values("msid").empty()) << next.sdp;
  EXPECT_TRUE(sections[2].ssrcValues("msid").empty()) << next.sdp;
  EXPECT_EQ(sections[4].values("msid"), std::vector<std::string>{"- mic-1"}) << next.sdp;
}

TEST(GstPeerConnectionTest, WhatThisEngineLacksFailsClearly) {
  auto& f = factory();
  auto expectUnsupported = [](const std::function<void()>& call) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const ZentrelError& e) {
      EXPECT_EQ(e.type(), ZentrelErrorType::webRTC);
      EXPECT_NE(std::string(e.what()).find("not supported by this engine yet"), std::string::npos) << e.what();
    }
  };
  expectUnsupported([&] { f.keyProvider({}); });
  expectUnsupported([&] { f.frameCryptorForSender(nullptr, "p", rtc::FrameCryptorAlgorithm::aesGcm, nullptr); });
  expectUnsupported([&] { f.frameCryptorForReceiver(nullptr, "p", rtc::FrameCryptorAlgorithm::aesGcm, nullptr); });

  Pair pair;
  rtc::RtpTransceiverInit simulcast;
  simulcast.sendEncodings.resize(3);
  expectUnsupported([&] { pair.offerer->pc->addTransceiver(rtc::MediaType::video, simulcast); });
  EXPECT_THROW(pair.offerer->pc->addTransceiverWithTrack(nullptr, {}), ZentrelError);
  EXPECT_THROW(f.videoTrack(nullptr, "t"), ZentrelError);
  EXPECT_THROW(f.audioTrack(nullptr, "t"), ZentrelError);
  auto transceiver = pair.offerer->pc->addTransceiver(rtc::MediaType::audio, {});
  ASSERT_TRUE(transceiver);
  rtc::RtpParameters three;
  three.encodings.resize(3);
  expectUnsupported([&] { transceiver->sender()->setParameters(three); });
  expectUnsupported([&] { transceiver->setDirection(rtc::RtpTransceiverDirection::stopped); });
  // A sender and a receiver without media have statistics, but no stream
  // records (and none of other streams).
  for (bool sending : {true, false}) {
    auto promise = std::make_shared<std::promise<rtc::StatsReport>>();
    auto done = [promise](rtc::StatsReport report) { promise->set_value(std::move(report)); };
    if (sending) {
      pair.offerer->pc->statisticsForSender(transceiver->sender(), done);
    } else {
      pair.offerer->pc->statisticsForReceiver(transceiver->receiver(), done);
    }
    auto future = promise->get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    for (const auto& [id, stats] : future.get().statistics) {
      EXPECT_EQ(stats.type.find("-rtp"), std::string::npos) << id;
    }
  }

  // The installation sends VP8 first (the codec offers use by default) and
  // H.264; AV1 has no RTP payloader in this GStreamer.
  auto capabilities = f.videoSenderCapabilities();
  ASSERT_FALSE(capabilities.codecs.empty());
  EXPECT_EQ(capabilities.codecs[0].mimeType(), "video/VP8");
  std::set<std::string> offered;
  for (const auto& codec : capabilities.codecs) offered.insert(codec.name);
  EXPECT_TRUE(offered.contains("H264"));
  EXPECT_FALSE(offered.contains("AV1"));
}

// A codec is offered only when its whole chain is installed: an encoder, the
// RTP payloader and depayloader, and a decoder.
TEST(GstPeerConnectionFactoryTest, OffersACodecOnlyWhenItsWholeChainIsInstalled) {
  const std::set<std::string> everything = {
      "vp8enc",      "rtpvp8pay",   "rtpvp8depay",  "vp8dec",      "openh264enc", "x264enc",
      "rtph264pay",  "rtph264depay", "openh264dec", "avdec_h264",  "vp9enc",      "rtpvp9pay",
      "rtpvp9depay", "vp9dec",      "av1enc",       "rtpav1pay",   "rtpav1depay", "av1dec",
      "h264parse"};
  struct Case {
    std::string name;
    std::set<std::string> missing;
    std::vector<std::string> offered;
  };
  const std::vector<Case> cases = {
      {"everything", {}, {"VP8", "H264", "VP9", "AV1"}},
      {"no VP9 depayloader", {"rtpvp9depay"}, {"VP8", "H264", "AV1"}},
      {"no VP8 decoder", {"vp8dec"}, {"H264", "VP9", "AV1"}},
      {"H.264 from x264 and libav", {"openh264enc", "openh264dec"}, {"VP8", "H264", "VP9", "AV1"}},
      {"no H.264 encoder", {"openh264enc", "x264enc"}, {"VP8", "VP9", "AV1"}},
      {"no H.264 parser for the decoder", {"h264parse"}, {"VP8", "VP9", "AV1"}},
      {"AV1 without a payloader, as in GStreamer 1.22", {"rtpav1pay"}, {"VP8", "H264", "VP9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exists = [&](const char* name) { return everything.contains(name) && !c.missing.contains(name); };
    std::vector<std::string> offered;
    for (const auto& codec : rtc::gst::installedVideoCodecs(exists).codecs) {
      offered.push_back(codec.name);
    }
    EXPECT_EQ(offered, c.offered);
  }
}

TEST(GstPeerConnectionTest, ClosingWhileTrafficFlowsLeavesNoThreadBehind) {
  {
    // Warm up: GStreamer's one-time threads and pools exist from here on.
    Pair warm;
    warm.openChannels();
  }
  runBlockingDrain();
  const int baseline = test::threadCount();
  for (int round = 0; round < 3; ++round) {
    Pair pair;
    pair.openChannels();
    std::atomic<bool> closedFromCallback{false};
    if (round == 2) {
      // Closing from a webrtcbin thread must not wait for that thread.
      pair.answerer->remoteChannel("_reliable")->setDelegate(pair.answerer);
      std::weak_ptr<rtc::PeerConnection> offerer = pair.offerer->pc;
      std::weak_ptr<rtc::PeerConnection> answerer = pair.answerer->pc;
      pair.answerer->onMessage = [offerer, answerer, &closedFromCallback] {
        if (auto pc = answerer.lock()) pc->close();
        if (auto pc = offerer.lock()) pc->close();
        closedFromCallback = true;
      };
    }
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      const std::string chunk(15 * 1024, 's');
      while (!stop.load()) {
        pair.reliable->sendData(rtc::DataBuffer{chunk, true});
        pair.lossy->sendData(rtc::DataBuffer{chunk, true});
      }
    });
    std::this_thread::sleep_for(50ms);
    if (round == 0) {
      pair.offerer->pc->close();
      pair.answerer->pc->close();
    } else if (round == 2) {
      ASSERT_TRUE(eventually([&] { return closedFromCallback.load(); }));
    } else {
      // Closing from the engine queue itself tears down inline.
      rtc::EngineQueue::shared().runSync([&] {
        pair.offerer->pc->close();
        pair.answerer->pc->close();
      });
    }
    EXPECT_EQ(pair.offerer->pc->signalingState(), rtc::SignalingState::closed);
    EXPECT_EQ(pair.offerer->pc->connectionState(), rtc::PeerConnectionState::closed);
    EXPECT_FALSE(pair.reliable->sendData(rtc::DataBuffer{"late", true}));
    stop = true;
    sender.join();
    // Operations after close fail without reaching the engine.
    EXPECT_THROW(await([&](auto done) { pair.offerer->pc->offerForConstraints({}, done); }), ZentrelError);
    EXPECT_EQ(pair.offerer->pc->dataChannel("late", {}), nullptr);
  }
  runBlockingDrain();
  // GStreamer keeps a few idle pool threads for reuse; nothing grows per
  // connection.
  EXPECT_TRUE(eventually([&] { return test::threadCount() <= baseline + 2; }, 20s))
      << test::threadCount() << " threads, " << baseline << " before";
}

// Closes a channel the moment it opens, on the engine thread that reports
// it: the far end gets the channel's open message and its stream reset
// back to back.
class CloseOnOpen : public rtc::DataChannelDelegate {
 public:
  void dataChannelDidChangeState(rtc::DataChannel& channel) override {
    if (channel.readyState() == rtc::DataChannelState::open) channel.close();
  }
};

// GLib's and GStreamer's criticals while it exists. Each one is a call on
// an object that is no longer there: under a race, the crash's warning.
class GLibCriticals {
 public:
  GLibCriticals() { previous_ = g_log_set_default_handler(&GLibCriticals::handle, this); }
  ~GLibCriticals() { g_log_set_default_handler(previous_, nullptr); }
  int count() const { return count_.load(); }

 private:
  static void handle(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
    if (level & G_LOG_LEVEL_CRITICAL) static_cast<GLibCriticals*>(data)->count_.fetch_add(1);
    g_log_default_handler(domain, level, message, nullptr);
  }
  GLogFunc previous_ = nullptr;
  std::atomic<int> count_{0};
};

// A session that ends as it begins: the offerer closes its channels as soon
// as they open, and the answerer closes its connection right then, with the
// channels' open messages and their stream resets arriving together. Its
// sctpdec creates each stream's pad for the open message and takes it down
// for the reset while the connection stops; without the engine stopping
// the SCTP input first, that freed pads still in use (criticals in most
// runs, a SEGV in the pad's task in some): the rounds must end without a
// crash or a double free. On a loaded machine GStreamer can still report
// the odd critical from its own data-channel close, which runs on its
// thread; those are counted and printed, not failed on.
TEST(GstPeerConnectionTest, ChannelsClosedAsTheyOpenWhileTheFarEndStopsAreSafe) {
  GLibCriticals criticals;
  auto closer = std::make_shared<CloseOnOpen>();
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    Pair pair;
    rtc::DataChannelConfiguration lossyConfig;
    lossyConfig.maxRetransmits = 0;
    auto reliable = pair.offerer->pc->dataChannel("_reliable", {});
    auto lossy = pair.offerer->pc->dataChannel("_lossy", lossyConfig);
    ASSERT_TRUE(reliable && lossy);
    reliable->setDelegate(closer);
    lossy->setDelegate(closer);
    pair.negotiate();
    ASSERT_TRUE(eventually([&] {
      return reliable->readyState() != rtc::DataChannelState::connecting &&
             lossy->readyState() != rtc::DataChannelState::connecting;
    }, 20s));
    pair.answerer->pc->close();
    pair.offerer->pc->close();
  }
  runBlockingDrain();
  if (criticals.count() > 0) std::printf("GLib criticals in 16 rounds: %d\n", criticals.count());
}

// Counts where GStreamer's DTLS connections end: on the engine's thread, or
// on another one (the system clock's, when a retransmission timer drops
// the last reference). Watches every connection that exports its keys.
class DtlsConnectionEnds {
 public:
  DtlsConnectionEnds() {
    const GType type = g_type_from_name("GstDtlsConnection");
    signal_ = type ? g_signal_lookup("on-decoder-key", type) : 0;
    if (signal_) hook_ = g_signal_add_emission_hook(signal_, 0, &DtlsConnectionEnds::keysExported, this, nullptr);
  }
  ~DtlsConnectionEnds() {
    if (hook_) g_signal_remove_emission_hook(signal_, hook_);
  }
  bool hooked() const { return hook_ != 0; }
  int watched() const { return watched_.load(); }
  int ended() const { return onEngine_.load() + elsewhere_.load(); }
  int endedElsewhere() const { return elsewhere_.load(); }

 private:
  static gboolean keysExported(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
    auto* self = static_cast<DtlsConnectionEnds*>(data);
    self->watched_.fetch_add(1);
    g_object_weak_ref(G_OBJECT(g_value_get_object(&params[0])), &DtlsConnectionEnds::ends, self);
    return TRUE;
  }
  static void ends(gpointer data, GObject*) {
    auto* self = static_cast<DtlsConnectionEnds*>(data);
    (rtc::EngineQueue::shared().isCurrent() ? self->onEngine_ : self->elsewhere_).fetch_add(1);
  }
  guint signal_ = 0;
  gulong hook_ = 0;
  std::atomic<int> watched_{0};
  std::atomic<int> onEngine_{0};
  std::atomic<int> elsewhere_{0};
};

// A DTLS connection is held by its decoder, its encoder and each
// retransmission timer it armed on the system clock's thread. Closed soon
// after its handshake, the connection's last reference used to be a timer's:
// it was finalized on the clock's thread while its decoder and encoder could
// be disposing on the engine's, both invalidating the same signal closures
// (a rare SEGV in GLib). Every connection must end on the engine's thread.
TEST(GstPeerConnectionTest, DtlsConnectionsEndOnTheEnginesThread) {
  {
    Pair warm;  // registers GStreamer's DTLS types
    warm.openChannels();
  }
  // Static: connections still alive when the test ends report into it later.
  static auto* ends = new DtlsConnectionEnds();
  ASSERT_TRUE(ends->hooked());
  for (int round = 0; round < 3; ++round) {
    Pair pair;
    pair.openChannels();
  }
  ASSERT_TRUE(eventually([&] { return ends->watched() >= 6 && ends->ended() == ends->watched(); }, 30s))
      << ends->ended() << " of " << ends->watched() << " connections ended";
  EXPECT_EQ(ends->endedElsewhere(), 0) << "of " << ends->watched();
}

// Runs after every exit handler registered later than itself, OpenSSL's
// own included: fails the process when OpenSSL has been cleaned up by then.
void failIfOpenSslWasCleanedUp() {
  // Refused (0) once OpenSSL's at-exit clean-up has run.
  if (OPENSSL_init_crypto(0, nullptr) != 1) std::_Exit(3);
}

// Ends the process while both connections of a connected pair are still
// being torn down: the engine's queue is held so that the teardown (and the
// end of webrtcbin's DTLS threads) runs only once exit has begun. OpenSSL
// must not have been cleaned up behind those threads (the threads would
// then free their OpenSSL state a second time as they end).
[[noreturn]] void exitWhileConnectionsClose() {
  std::atexit(failIfOpenSslWasCleanedUp);
  Pair pair;
  pair.openChannels();
  rtc::EngineQueue::shared().post([] { std::this_thread::sleep_for(300ms); });
  pair.offerer->pc->close();
  pair.answerer->pc->close();
  std::exit(0);
}

// Any application that links the engine may quit while a connection
// closes; its threads must not meet OpenSSL's at-exit clean-up.
TEST(GstPeerConnectionExitTest, TheProcessEndsCleanlyWhileConnectionsClose) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exitWhileConnectionsClose(), ::testing::ExitedWithCode(0), "");
}

// The engine's shutdown at exit stops connections that their owners never
// closed, and returns once their threads have ended.
[[noreturn]] void shutDownWithConnectionsOpen() {
  static Pair* pair = new Pair();  // never closed by its owner
  pair->openChannels();
  rtc::EngineQueue::shared().shutdown(10s);
  const bool stopped = pair->offerer->pc->connectionState() == rtc::PeerConnectionState::closed &&
                       pair->answerer->pc->connectionState() == rtc::PeerConnectionState::closed;
  std::exit(stopped ? 0 : 3);
}

TEST(GstPeerConnectionExitTest, ShutdownStopsConnectionsLeftOpen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(shutDownWithConnectionsOpen(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zentrel
