/*
 * Implements the sending half and the transceiver wrapper around a webrtcbin transceiver,
 * translating between the engine's directions and codecs and their GStreamer forms. Codec
 * preferences go from the transceiver to the sender, which records them in its setup, and then to
 * webrtcbin as caps. The sender builds its media path in prepare(); parameters and codec choices
 * made before that are recorded and take effect when the path is created. The sender's mutex
 * guards its track, parameters, setup and media pointers. Its methods copy what they need under
 * the lock and call into the media senders after releasing it.
 */
#include "engine/gst/gst_rtp_transceiver.h"

#include "engine/gst/gst_sdp.h"
#include "engine/gst/gst_video_codec.h"
#include "engine/gst/gst_video_track.h"
#include "engine/peer_connection_factory.h"

#include <zentrel/errors.h>
#include <zentrel/logging.h>

#include <algorithm>
#include <cctype>

namespace zentrel::rtc::gst {

namespace {

// NONE and unknown values give nullopt, so each caller decides what an unset direction means:
// direction() reads it as inactive, currentDirection() passes it on as no value.
std::optional<RtpTransceiverDirection> fromGstDirection(GstWebRTCRTPTransceiverDirection direction) {
  switch (direction) {
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV: return RtpTransceiverDirection::sendRecv;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY: return RtpTransceiverDirection::sendOnly;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY: return RtpTransceiverDirection::recvOnly;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE: return RtpTransceiverDirection::inactive;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_NONE:
    default: return std::nullopt;
  }
}

// Taking each character as unsigned char matters: std::toupper has undefined behaviour for
// negative values, which a plain char may hold.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

}  // namespace

GstRtpSender::GstRtpSender(RtpParameters parameters, SenderIdentity identity, std::shared_ptr<GstVideoTrack> track,
                           GstPad* sinkPad, VideoSenderSetup setup)
    : id_(std::move(identity.senderId)),
      streamId_(std::move(identity.streamId)),
      parameters_(std::move(parameters)),
      track_(std::move(track)),
      sinkPad_(GRef<GstPad>::retain(sinkPad)),
      setup_(std::move(setup)) {}

// Leaves setup_ empty, so setup() returns nullopt and setCodecPreferences() takes its generic caps
// path for an audio sender.
GstRtpSender::GstRtpSender(RtpParameters parameters, SenderIdentity identity, std::shared_ptr<GstAudioTrack> track,
                           GstPad* sinkPad, int payloadType, std::uint32_t ssrc)
    : id_(std::move(identity.senderId)),
      streamId_(std::move(identity.streamId)),
      parameters_(std::move(parameters)),
      sinkPad_(GRef<GstPad>::retain(sinkPad)),
      audioTrack_(std::move(track)),
      audioPayloadType_(payloadType),
      audioSsrc_(ssrc) {}

// The constructors set at most one of the two tracks, so the order of the checks hides nothing.
// Null means there was no track or removeTrack() took it.
std::shared_ptr<MediaStreamTrack> GstRtpSender::track() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (audioTrack_) return audioTrack_;
  return track_;
}

RtpParameters GstRtpSender::parameters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return parameters_;
}

void GstRtpSender::setParameters(const RtpParameters& parameters) {
  std::shared_ptr<GstVideoSender> media;
  std::shared_ptr<GstAudioSender> audio;
  {
    // The checks come before any write, so a rejected call leaves the recorded parameters and the
    // running media as they were.
    std::lock_guard<std::mutex> lock(mutex_);
    if (audioTrack_ && parameters.encodings.size() > 1) throwNotSupported("several encodings of an audio track");
    if (track_ && parameters.encodings.size() != parameters_.encodings.size()) {
      throw ZentrelError(ZentrelErrorType::webRTC, "The number of encodings of a sender cannot change");
    }
    if (!track_ && parameters.encodings.size() > 1) throwNotSupported("several encodings on a sender without a track");
    parameters_ = parameters;
    // The setup keeps its own copy of the encodings, which prepare() and the offer caps read, so
    // it must follow parameters_.
    if (setup_) setup_->encodings = parameters.encodings;
    media = media_;
    audio = audioMedia_;
  }
  if (media) media->setEncodings(parameters.encodings);
  // An audio track has at most one encoding, so the first one speaks for the whole sender. An
  // empty list is recorded but leaves the running audio unchanged. A missing bitrate limit is
  // passed on as 0.
  if (audio && !parameters.encodings.empty()) {
    audio->setActive(parameters.encodings[0].isActive);
    audio->setMaxBitrate(parameters.encodings[0].maxBitrateBps.value_or(0));
  }
}

std::vector<SentLayer> GstRtpSender::layers() const {
  auto sender = media();
  return sender ? sender->layers() : std::vector<SentLayer>{};
}

bool GstRtpSender::preferCodec(const VideoCodecElements& codec) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!setup_) return false;
  // Once the path is built, asking again for the same codec name succeeds without touching the
  // setup; another name is refused.
  if (media_) return setup_->codec.name == codec.name;
  setup_->codec = codec;
  return true;
}

std::optional<VideoSenderSetup> GstRtpSender::setup() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return setup_;
}

// Repeated calls are harmless in sequence: a built audio path leaves audioTrack null, and the
// video part returns when media_ exists. The senders are created outside the lock, from copies
// taken under it.
void GstRtpSender::prepare(GstElement* pipeline) {
  std::shared_ptr<GstAudioTrack> audioTrack;
  RtpParameters parameters;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (audioTrack_ && !audioMedia_) audioTrack = audioTrack_;
    parameters = parameters_;
  }
  if (audioTrack) {
    auto audio = GstAudioSender::create(pipeline, sinkPad_.get(), audioPayloadType_, audioSsrc_, std::move(audioTrack));
    // setParameters() reaches an audio sender only once it exists, so settings recorded earlier
    // are applied here. Video needs no such step because its encodings travel inside the setup.
    if (!parameters.encodings.empty()) {
      audio->setActive(parameters.encodings[0].isActive);
      audio->setMaxBitrate(parameters.encodings[0].maxBitrateBps.value_or(0));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    audioMedia_ = std::move(audio);
    return;
  }
  std::shared_ptr<GstVideoTrack> track;
  VideoSenderSetup setup;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!track_ || media_ || !setup_) return;
    track = track_;
    setup = *setup_;
  }
  auto media = GstVideoSender::create(pipeline, sinkPad_.get(), std::move(setup), std::move(track));
  std::lock_guard<std::mutex> lock(mutex_);
  media_ = std::move(media);
}

std::shared_ptr<GstVideoSender> GstRtpSender::media() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return media_;
}

std::shared_ptr<GstAudioSender> GstRtpSender::audioMedia() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return audioMedia_;
}

bool GstRtpSender::removeTrack() {
  std::shared_ptr<GstVideoSender> media;
  std::shared_ptr<GstAudioSender> audio;
  std::shared_ptr<GstVideoTrack> track;
  std::shared_ptr<GstAudioTrack> audioTrack;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!track_ && !audioTrack_) return false;
    // Moving the pointers out also clears the members, so a second call returns false and
    // prepare() finds no track to build for. media_ and audioMedia_ stay set, so layers() still
    // asks the stopped video sender.
    track = std::move(track_);  // released outside the lock
    audioTrack = std::move(audioTrack_);
    media = media_;
    audio = audioMedia_;
  }
  if (media) media->stop();
  if (audio) audio->stop();
  return true;
}

GstWebRTCRTPTransceiverDirection toGstDirection(RtpTransceiverDirection direction) {
  switch (direction) {
    case RtpTransceiverDirection::sendRecv: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
    case RtpTransceiverDirection::sendOnly: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
    case RtpTransceiverDirection::recvOnly: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
    case RtpTransceiverDirection::inactive: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
    case RtpTransceiverDirection::stopped: break;
  }
  // GStreamer's enum has no stopped value, so stopped ends up as inactive here; setDirection()
  // rejects it before converting.
  return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
}

RtpCodecCapability defaultCodec(MediaType kind) {
  RtpCodecCapability codec;
  codec.kind = kind;
  if (kind == MediaType::audio) {
    codec.name = "opus";
    codec.clockRate = 48000;
    codec.numChannels = 2;
  } else {
    codec.name = "VP8";
    codec.clockRate = 90000;
  }
  return codec;
}

// Builds one structure per codec, keeping the list's order. VP8 followed by opus gives payload 96
// with encoding-name VP8, then payload 97 with OPUS. An empty list gives empty caps. The caller
// owns the result and must unref it.
GstCaps* codecCaps(const std::vector<RtpCodecCapability>& codecs) {
  GstCaps* caps = gst_caps_new_empty();
  // Dynamic payload types, in preference order.
  int payload = 96;
  for (const RtpCodecCapability& codec : codecs) {
    GstStructure* s = gst_structure_new("application/x-rtp", "media", G_TYPE_STRING,
                                        std::string(toString(codec.kind)).c_str(), "encoding-name",
                                        G_TYPE_STRING, upper(codec.name).c_str(), "clock-rate", G_TYPE_INT,
                                        codec.clockRate, "payload", G_TYPE_INT, payload++, nullptr);
    if (codec.numChannels) {
      // The channel count is written as a string, so 2 becomes "2"; codecs without a count get no
      // such field.
      gst_structure_set(s, "encoding-params", G_TYPE_STRING, std::to_string(*codec.numChannels).c_str(), nullptr);
    }
    for (const auto& [key, value] : codec.parameters) {
      gst_structure_set(s, key.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
    }
    // The caps take ownership of the structure, so it must not be freed here.
    gst_caps_append_structure(caps, s);
  }
  return caps;
}

// Starts with a sender that has no track; it only records parameters.
GstRtpTransceiver::GstRtpTransceiver(GstWebRTCRTPTransceiver* transceiver, MediaType kind, RtpParameters parameters)
    : GstRtpTransceiver(transceiver, kind, std::make_shared<GstRtpSender>(std::move(parameters))) {}

GstRtpTransceiver::GstRtpTransceiver(GstWebRTCRTPTransceiver* transceiver, MediaType kind,
                                     std::shared_ptr<GstRtpSender> sender)
    : transceiver_(GRef<GstWebRTCRTPTransceiver>::retain(transceiver)),
      kind_(kind),
      sender_(std::move(sender)),
      receiver_(std::make_shared<GstRtpReceiver>()) {}

std::optional<std::string> GstRtpTransceiver::mid() const {
  gchar* mid = nullptr;
  // g_object_get hands back a newly allocated string, hence the g_free after copying. Null means
  // no mid is assigned yet.
  g_object_get(transceiver_.get(), "mid", &mid, nullptr);
  if (!mid) return std::nullopt;
  std::string result(mid);
  g_free(mid);
  return result;
}

RtpTransceiverDirection GstRtpTransceiver::direction() const {
  GstWebRTCRTPTransceiverDirection direction;
  g_object_get(transceiver_.get(), "direction", &direction, nullptr);
  return fromGstDirection(direction).value_or(RtpTransceiverDirection::inactive);
}

void GstRtpTransceiver::setDirection(RtpTransceiverDirection direction) {
  if (direction == RtpTransceiverDirection::stopped) throwNotSupported("stopping a transceiver");
  g_object_set(transceiver_.get(), "direction", toGstDirection(direction), nullptr);
}

std::optional<RtpTransceiverDirection> GstRtpTransceiver::currentDirection() const {
  GstWebRTCRTPTransceiverDirection direction;
  g_object_get(transceiver_.get(), "current-direction", &direction, nullptr);
  return fromGstDirection(direction);
}

void GstRtpTransceiver::setCodecPreferences(const std::vector<RtpCodecCapability>& codecs) {
  // This is a copy of the sender's setup. preferCodec() updates the sender's own, so the copy must
  // be given the codec too before the caps are built from it.
  if (auto setup = sender_->setup()) {
    // A sender with a track offers the first codec it can encode, with its
    // layers.
    for (const RtpCodecCapability& codec : codecs) {
      if (auto elements = videoCodecElements(codec.name)) {
        // Just the first codec with elements is tried. With VP8 running and another encodable
        // codec listed ahead of it, this warns and leaves the transceiver's preferences untouched,
        // even though VP8 follows in the list.
        if (!sender_->preferCodec(*elements)) {
          // Its encoders run already: a later offer keeps their codec.
          ZT_LOG_OBJ(LogLevel::warning, "GstRtpTransceiver",
                     "The codec of a sending track cannot change; keeping " + setup->codec.name);
          return;
        }
        setup->codec = *elements;
        GstCaps* caps = videoOfferCaps(setup->codec, setup->payloadType, setup->encodings, "send", setup->ssrc);
        setMediaStreamId(caps, sender_->streamId(), sender_->senderId());
        g_object_set(transceiver_.get(), "codec-preferences", caps, nullptr);
        // Setting the property makes webrtcbin hold its own reference, so the one created here
        // must be dropped.
        gst_caps_unref(caps);
        return;
      }
    }
    // None of the codecs can be encoded, so the earlier preferences stay in force.
    return;
  }
  GstCaps* caps = codecCaps(codecs);
  // Reached with a track for audio senders, whose offer must still name their stream and track
  // ids.
  if (sender_->track()) setMediaStreamId(caps, sender_->streamId(), sender_->senderId());
  g_object_set(transceiver_.get(), "codec-preferences", caps, nullptr);
  gst_caps_unref(caps);
}

}  // namespace zentrel::rtc::gst
