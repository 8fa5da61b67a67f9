// Writes a seed corpus for room_manager_fuzzer: short sessions of the four
// participants (0 alice, 1 bob, 2 carol: may not publish or update its
// metadata, 3 dave: hidden), each request as the client library sends it.
// "$<n>" stands for the n-th sid the server has sent.
//   room_manager_fuzz_seeds <directory>
#include "protocol/signal_codec.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

using namespace zentrel;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The fuzzer's records.
constexpr std::uint8_t kRequest = 0;
// The number before each shift is the first action value of the range room_manager_fuzzer gives
// that kind of record. It takes record >> 2 and reads below 44 as a request, 44 to 47 as a text
// frame, 48 to 53 as a close, 54 to 59 as a resume and 60 to 63 as a fresh join. The two files
// must agree on these bounds, or a seed replays as a different session.
constexpr std::uint8_t kText = 44 << 2;
constexpr std::uint8_t kClose = 48 << 2;
constexpr std::uint8_t kResume = 54 << 2;
constexpr std::uint8_t kRejoin = 60 << 2;

// Builds one input byte by byte. Each call appends a record and returns the same object, so a
// whole session can be chained on a temporary; the chain must end in write() within that
// statement, as the bytes go away with the temporary.
class Session {
 public:
  // The first byte of an input holds the server options: bit 0 sets subscriberPrimary, bit 1 makes
  // the departure timeout 0 instead of 30.
  explicit Session(std::uint8_t options) : bytes_{options} {}

  Session& request(int participant, const proto::SignalRequest& request) {
    return record(kRequest, participant, SignalCodec::encode(request));
  }
  // The fuzzer passes text frames on untouched, so a "$<n>" in this payload would not be replaced.
  Session& text(int participant, const std::string& text) { return record(kText, participant, text); }
  Session& close(int participant) { return control(kClose, participant); }
  // Reconnects with the sid from the participant's latest join response, whereas rejoin() sends
  // none and replaces the session, even one still open.
  Session& resume(int participant) { return control(kResume, participant); }
  Session& rejoin(int participant) { return control(kRejoin, participant); }

  // The directory must already exist, since ofstream creates none; a file of the same name is
  // overwritten. Binary mode keeps the bytes from newline translation.
  void write(const std::string& directory, const std::string& name) const {
    std::ofstream(directory + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
  }

 private:
  // The actions leave the low two bits clear for the participant, so it must be 0 to 3: resuming
  // participant 2 gives 216 | 2 = 218. A 4 would run into the action bits.
  Session& control(std::uint8_t action, int participant) {
    bytes_.push_back(static_cast<std::uint8_t>(action | participant));
    return *this;
  }
  // Length goes low byte first, as the fuzzer reads it: 300 bytes are written as 44, 1. Two bytes
  // hold at most 65535, so payloads must stay within that.
  Session& record(std::uint8_t action, int participant, const std::string& payload) {
    control(action, participant);
    bytes_.push_back(static_cast<std::uint8_t>(payload.size() & 0xff));
    bytes_.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    bytes_.insert(bytes_.end(), payload.begin(), payload.end());
    return *this;
  }

  Bytes bytes_;
};

proto::SignalRequest addCamera(const std::string& cid) {
  proto::SignalRequest request;
  auto* track = request.mutable_add_track();
  track->set_cid(cid);
  track->set_name("camera");
  track->set_type(proto::VIDEO);
  track->set_source(proto::CAMERA);
  track->set_width(1280);
  track->set_height(720);
  const std::pair<proto::VideoQuality, int> layers[] = {{proto::LOW, 320}, {proto::MEDIUM, 640}, {proto::HIGH, 1280}};
  for (const auto& [quality, width] : layers) {
    auto* layer = track->add_layers();
    layer->set_quality(quality);
    layer->set_width(static_cast<std::uint32_t>(width));
    // Keeps 16:9 in whole numbers: 320, 640 and 1280 give 180, 360 and 720, the last matching the
    // track's own size.
    layer->set_height(static_cast<std::uint32_t>(width * 9 / 16));
  }
  // Two codecs are announced here, while the video line of offer() carries VP8 alone.
  track->add_simulcast_codecs()->set_codec("vp8");
  track->add_simulcast_codecs()->set_codec("h264");
  return request;
}

proto::SignalRequest addMicrophone(const std::string& cid) {
  proto::SignalRequest request;
  auto* track = request.mutable_add_track();
  track->set_cid(cid);
  track->set_name("microphone");
  track->set_type(proto::AUDIO);
  track->set_source(proto::MICROPHONE);
  track->add_simulcast_codecs()->set_codec("opus");
  return request;
}

// A publisher offer with a simulcast camera line and a microphone line
// naming their tracks, the camera sending or not.
proto::SignalRequest offer(const std::string& camera, const std::string& microphone, bool cameraSends) {
  proto::SignalRequest request;
  request.mutable_offer()->set_type("offer");
  // main passes the same strings here as the cids of addCamera and addMicrophone. Without
  // cameraSends just the direction line changes: the mid, rids and simulcast line stay, so a
  // second offer describes the same camera line, now inactive.
  request.mutable_offer()->set_sdp(
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n" +
      std::string(cameraSends ? "a=sendonly\r\n" : "a=inactive\r\n") + "a=msid:stream " + camera +
      "\r\na=rtpmap:96 VP8/90000\r\na=rid:q send\r\na=rid:h send\r\na=rid:f send\r\na=simulcast:send q;h;f\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=sendonly\r\na=msid:stream " +
      microphone + "\r\na=rtpmap:111 opus/48000/2\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\n");
  return request;
}

// Sids are random on each run, so callers pass a placeholder such as "$4". The fuzzer takes the
// number modulo the count of sids seen: with six known, "$6" gives the first.
proto::SignalRequest mute(const std::string& sid, bool muted) {
  proto::SignalRequest request;
  request.mutable_mute()->set_sid(sid);
  request.mutable_mute()->set_muted(muted);
  return request;
}

// Names tracks both in the flat list and under a participant, so both forms reach the server; the
// one subscribe flag covers them together.
proto::SignalRequest subscribe(const std::vector<std::string>& sids, bool on) {
  proto::SignalRequest request;
  for (const auto& sid : sids) request.mutable_subscription()->add_track_sids(sid);
  auto* tracks = request.mutable_subscription()->add_participant_tracks();
  tracks->set_participant_sid("$0");
  tracks->add_track_sids("$3");
  request.mutable_subscription()->set_subscribe(on);
  return request;
}

proto::SignalRequest permission(bool all, const std::string& participantSid, const std::string& trackSid) {
  proto::SignalRequest request;
  auto* permission = request.mutable_subscription_permission();
  permission->set_all_participants(all);
  auto* track = permission->add_track_permissions();
  track->set_participant_sid(participantSid);
  track->add_track_sids(trackSid);
  permission->add_track_permissions()->set_participant_identity("bob");
  // Index 1 is the entry added on the line above, which holds because the request starts out
  // empty.
  permission->mutable_track_permissions(1)->set_all_tracks(true);
  return request;
}

// Size and quality are set independently and may disagree, as when main asks for 320 by 180 with
// HIGH.
proto::SignalRequest trackSettings(const std::string& sid, std::uint32_t width, std::uint32_t height,
                                   proto::VideoQuality quality) {
  proto::SignalRequest request;
  auto* settings = request.mutable_track_setting();
  settings->add_track_sids(sid);
  settings->set_width(width);
  settings->set_height(height);
  settings->set_quality(quality);
  return request;
}

// The fuzzer skips map fields when replacing placeholders, so attributes arrive exactly as
// written, one of them empty.
proto::SignalRequest metadata(const std::string& name, const std::string& value, std::uint32_t requestId) {
  proto::SignalRequest request;
  auto* update = request.mutable_update_metadata();
  update->set_name(name);
  update->set_metadata(value);
  (*update->mutable_attributes())["mood"] = "curious";
  (*update->mutable_attributes())["gone"] = "";
  update->set_request_id(requestId);
  return request;
}

proto::SignalRequest speaking(int seconds) {
  proto::SignalRequest request;
  request.mutable_simulate()->set_speaker_update(seconds);
  return request;
}

// A constant instead of the clock, so this request encodes the same on each run.
proto::SignalRequest ping() {
  proto::SignalRequest request;
  request.set_ping(1700000000000);
  return request;
}

proto::SignalRequest pingRequest() {
  proto::SignalRequest request;
  request.mutable_ping_req()->set_timestamp(1700000000000);
  request.mutable_ping_req()->set_rtt(25);
  return request;
}

proto::SignalRequest leave() {
  proto::SignalRequest request;
  request.mutable_leave()->set_reason(proto::CLIENT_INITIATED);
  return request;
}

// With negotiation off in the fuzzer there is no peer connection to take the candidate, so this
// exercises the decoding and the room manager's handling alone.
proto::SignalRequest trickle() {
  proto::SignalRequest request;
  request.mutable_trickle()->set_candidateinit(R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host"})");
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong argument count ends with status 2 before anything is written.
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  // Alice publishes and the others subscribe, ask for layers and mute.
  Session(0)
      .request(0, addCamera("cam"))
      .request(0, addMicrophone("mic"))
      .request(0, offer("cam", "mic", true))
      .request(1, subscribe({"$4", "$5"}, true))
      .request(1, trackSettings("$4", 320, 180, proto::HIGH))
      .request(0, mute("$4", true))
      .request(0, mute("$4", false))
      .request(1, subscribe({"$4"}, false))
      .request(0, offer("cam", "mic", false))
      .write(dir, "publish_subscribe");
  // Lines offered before their tracks are asked for; an unknown track.
  Session(1)
      .request(1, offer("cam", "mic", true))
      .request(1, addMicrophone("mic"))
      .request(1, addCamera("cam"))
      .request(0, subscribe({"TR_unknown"}, true))
      .request(3, trackSettings("$6", 0, 0, proto::LOW))
      .write(dir, "offer_first");
  // Permissions given and taken back.
  Session(0)
      .request(0, addCamera("cam"))
      .request(0, offer("cam", "mic", true))
      .request(0, permission(false, "$1", "$4"))
      .request(1, subscribe({"$4"}, true))
      .request(0, permission(true, "$2", "$4"))
      .write(dir, "permissions");
  // What grants refuse, metadata, speakers, keep-alive and text frames.
  Session(2)
      .request(2, addCamera("cam"))
      .request(2, metadata("Carol", "{}", 7))
      .request(0, metadata("Alice", "{\"x\":1}", 0))
      .request(0, metadata("", "", 9))
      .request(3, metadata("Dave", "hidden", 3))
      .request(1, speaking(0))
      .request(3, speaking(0))
      .request(0, ping())
      .request(1, pingRequest())
      .request(0, trickle())
      .text(2, "{\"ping\":1}")
      .write(dir, "grants_metadata");
  // Leaving, losing the connection, resuming and joining again.
  Session(0)
      .request(0, addCamera("cam"))
      .request(0, offer("cam", "mic", true))
      .close(0)
      .resume(0)
      .request(0, mute("$4", true))
      .rejoin(1)
      .request(1, leave())
      .resume(1)
      .close(2)
      .rejoin(2)
      .write(dir, "reconnect");
  // Option byte 2 sets the departure timeout to 0, where the session above may resume. Bob then
  // subscribes to a track whose publisher has closed, and alice tries to resume. The fuzzer's list
  // of sids never shrinks, so "$4" still resolves after the close.
  Session(2)
      .request(0, addCamera("cam"))
      .request(0, offer("cam", "mic", true))
      .close(0)
      .close(3)
      .request(1, subscribe({"$4"}, true))
      .resume(0)
      .write(dir, "depart_at_once");
  return 0;
}
