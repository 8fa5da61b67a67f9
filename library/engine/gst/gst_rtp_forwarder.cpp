#include "engine/gst/gst_rtp_forwarder.h"

#include "engine/gst/gst_sdp.h"
#include "engine/gst/gst_ssrc.h"
#include "engine/rtp_header.h"
#include "engine/rtp_key_frame.h"

#include <zentrel/errors.h>
#include <zentrel/logging.h>

#include <gst/app/gstappsrc.h>

#include <optional>
#include <utility>

namespace zentrel::rtc::gst {

namespace {

// The caller owns the returned caps and must unref them.
GstCaps* forwardedCaps(const ForwardedCodec& codec, int payloadType, std::uint32_t ssrc) {
  const bool audio = codec.kind == MediaType::audio;
  GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, audio ? "audio" : "video",
                                      "encoding-name", G_TYPE_STRING, codec.encodingName.c_str(), "payload",
                                      G_TYPE_INT, payloadType, "clock-rate", G_TYPE_INT, codec.clockRate, "ssrc",
                                      G_TYPE_UINT, ssrc, nullptr);
  // RTP caps carry the channel count as a string, so 2 channels become "2"; a count of zero leaves
  // the field out.
  if (audio && codec.channels > 0) {
    const std::string channels = std::to_string(codec.channels);
    gst_caps_set_simple(caps, "encoding-params", G_TYPE_STRING, channels.c_str(), nullptr);
  }
  return caps;
}

[[noreturn]] void fail(const std::string& message) { throw ZentrelError(ZentrelErrorType::webRTC, message); }

}  // namespace

std::shared_ptr<GstForwardingLine> GstForwardingLine::create(GstElement* pipeline, GstElement* webrtc,
                                                             const ForwardedCodec& codec, int payloadType) {
  std::shared_ptr<GstForwardingLine> line(new GstForwardingLine(codec, payloadType));
  GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
  if (!appsrc) fail("Missing GStreamer element appsrc");
  line->appsrc_ = GRef<GstElement>::adopt(GST_ELEMENT(gst_object_ref_sink(appsrc)));
  // Live and leaky: a peer that cannot keep up loses packets; the source
  // never waits. Buffers are stamped here, in this pipeline's running time.
  g_object_set(appsrc, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE, "max-bytes",
               static_cast<guint64>(4u << 20), nullptr);
  gst_util_set_object_arg(G_OBJECT(appsrc), "leaky-type", "downstream");

  GstPad* pad = gst_element_request_pad_simple(webrtc, "sink_%u");
  if (!pad) fail("webrtcbin gave no sink pad to forward on");
  line->sinkPad_ = GRef<GstPad>::adopt(pad);
  GstWebRTCRTPTransceiver* native = nullptr;
  g_object_get(pad, "transceiver", &native, nullptr);
  if (!native) {
    gst_element_release_request_pad(webrtc, pad);
    line->sinkPad_.reset();
    fail("webrtcbin gave no transceiver to forward on");
  }
  line->transceiver_ = std::make_shared<GstRtpTransceiver>(native, codec.kind, RtpParameters{});
  gst_object_unref(native);
  line->transceiver_->setDirection(RtpTransceiverDirection::sendOnly);

  gst_bin_add(GST_BIN(pipeline), appsrc);
  GstPad* src = gst_element_get_static_pad(appsrc, "src");
  line->srcPad_ = GRef<GstPad>::adopt(src);
  if (gst_pad_link(src, pad) != GST_PAD_LINK_OK) {
    gst_bin_remove(GST_BIN(pipeline), appsrc);
    line->release(webrtc);
    fail("Cannot link a forwarded stream");
  }
  gst_element_sync_state_with_parent(appsrc);
  return line;
}

namespace {
// Raised in the constructor and lowered in the destructor, so a line whose create() throws is
// counted out again.
std::atomic<int> liveLines{0};
}  // namespace

GstForwardingLine::GstForwardingLine(const ForwardedCodec& codec, int payloadType)
    : codec_(codec), payloadType_(payloadType) {
  liveLines.fetch_add(1);
}

GstForwardingLine::~GstForwardingLine() { liveLines.fetch_sub(1); }

int GstForwardingLine::liveCount() { return liveLines.load(); }

void GstForwardingLine::applyCaps(std::uint32_t ssrc, const std::string& streamId, const std::string& trackId) {
  GstCaps* caps = forwardedCaps(codec_, payloadType_, ssrc);
  g_object_set(appsrc_.get(), "caps", caps, nullptr);
  // The offer is made from these even before a packet has flowed; the
  // msid is for the offer only.
  GstCaps* offered = gst_caps_copy(caps);
  setMediaStreamId(offered, streamId, trackId);
  g_object_set(transceiver_->native(), "codec-preferences", offered, nullptr);
  gst_caps_unref(offered);
  gst_caps_unref(caps);
}

// A destroyed sender and a stopped one both leave the line free; a retired line stays taken for
// good.
bool GstForwardingLine::isFree() const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto sender = sender_.lock();
  return !retired_ && (!sender || !sender->isActive());
}

void GstForwardingLine::retire() {
  {
    // The flag is set before the direction changes, so isFree() already refuses the line while the
    // transceiver is being switched. The transceiver is called without the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    retired_ = true;
  }
  transceiver_->setDirection(RtpTransceiverDirection::inactive);
}

std::shared_ptr<GstRtpForwardingSender> GstForwardingLine::attachSender(const std::string& streamId,
                                                                        const std::string& trackId) {
  // A new SSRC for each sender: the receiving peer sees a new stream, and
  // makes a new track of it.
  const std::uint32_t ssrc = randomSsrc();
  applyCaps(ssrc, streamId, trackId);
  bool reused = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reused = carried_;
    carried_ = true;
  }
  if (reused && srcPad_) {
    // webrtcbin makes the next offer from the caps its pad last received,
    // and refuses codec preferences that contradict them: the new SSRC
    // must reach it now, not with the first packet, which waits for that
    // offer's answer. The line is idle meanwhile.
    GstCaps* caps = forwardedCaps(codec_, payloadType_, ssrc);
    gst_pad_push_event(srcPad_.get(), gst_event_new_caps(caps));
    gst_caps_unref(caps);
  }
  transceiver_->setDirection(RtpTransceiverDirection::sendOnly);
  auto sender = std::make_shared<GstRtpForwardingSender>(shared_from_this(), ssrc);
  std::lock_guard<std::mutex> lock(mutex_);
  sender_ = sender;
  return sender;
}

bool GstForwardingLine::keyFrameRequestedForSsrc(std::uint32_t ssrc) {
  std::shared_ptr<GstRtpForwardingSender> sender;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sender = sender_.lock();
  }
  if (!sender || sender->ssrc() != ssrc) return false;
  sender->keyFrameRequested();
  return true;
}

void GstForwardingLine::release(GstElement* webrtc) {
  if (GRef<GstPad> pad = std::exchange(sinkPad_, {})) {
    // Given back only while webrtcbin still holds it: releasing a pad that
    // has left its element is GStreamer's "GST_PAD_PARENT (pad) == element"
    // critical, and says something else took it down first.
    GstObject* parent = gst_pad_get_parent(pad.get());
    if (parent == GST_OBJECT(webrtc)) {
      gst_element_release_request_pad(webrtc, pad.get());
    } else {
      ZT_LOG_OBJ(LogLevel::warning, "GstForwardingLine", "webrtcbin no longer holds the line's pad");
    }
    if (parent) gst_object_unref(parent);
  }
  srcPad_.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  sender_.reset();
}

// -- the sender ---------------------------------------------------------------

void GstRtpForwardingSender::setOnKeyFrameRequest(std::function<void()> onRequest) {
  std::lock_guard<std::mutex> lock(mutex_);
  onKeyFrameRequest_ = std::move(onRequest);
}

void GstRtpForwardingSender::keyFrameRequested() {
  // Requests after stop() are neither counted nor passed on; those that find no callback set are
  // still counted.
  if (!active_.load()) return;
  keyFrameRequests_.fetch_add(1);
  std::function<void()> onRequest;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The callback is copied and run without the lock, so it may itself call stop() or
    // setOnKeyFrameRequest(), which take the same mutex.
    onRequest = onKeyFrameRequest_;
  }
  if (onRequest) onRequest();
}

void GstRtpForwardingSender::switchSource(std::uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(mutex_);
  nextSourceSsrc_ = started_ && ssrc == sourceSsrc_ ? 0 : ssrc;
}

std::uint32_t GstRtpForwardingSender::sourceSsrc() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_ ? sourceSsrc_ : 0;
}

void GstRtpForwardingSender::stop(bool deactivateLine) {
  // Only the first call has an effect, so its deactivateLine decides whether the line is retired
  // or can be handed on.
  if (!active_.exchange(false)) return;
  if (deactivateLine) line_->retire();
  std::lock_guard<std::mutex> lock(mutex_);
  onKeyFrameRequest_ = nullptr;
}

namespace {

// A source stream this long without a packet is taken as gone.
constexpr auto kSilentSource = std::chrono::seconds(1);

}  // namespace

void GstRtpForwardingSender::receiveRtpPacket(const std::uint8_t* data, std::size_t size) {
  if (!active_.load() || !announced_.load()) return;
  const std::optional<RtpHeader> header = parseRtpHeader(data, size);
  if (!header) return;
  const std::uint16_t inSeq = header->sequenceNumber;
  const std::uint32_t inTimestamp = header->timestamp;
  const std::uint32_t inSsrc = header->ssrc;
  std::uint16_t seq = 0;
  std::uint32_t timestamp = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (started_ && inSsrc != sourceSsrc_) {
      // Another stream: the next source once its keyframe begins, or once
      // the current one has fallen silent; anything else is not ours.
      if (inSsrc != nextSourceSsrc_) return;
      const bool silent = now - lastSourcePacketAt_ > kSilentSource;
      const std::uint8_t* payload = data + header->payloadOffset;
      if (!silent && !startsKeyFrame(line_->codec().encodingName, payload, size - header->payloadOffset)) return;
      nextSourceSsrc_ = 0;
    }
    if (!started_ || inSsrc != sourceSsrc_) {
      if (started_) {
        // Another source: its numbers go on from the last ones sent, its
        // clock from the time elapsed since.
        const auto elapsed = std::chrono::duration<double>(now - lastSentAt_).count();
        const auto ticks = static_cast<std::uint32_t>(std::max(1.0, elapsed * line_->codec().clockRate));
        seqOffset_ = static_cast<std::uint16_t>(lastSeq_ + 1 - inSeq);
        timestampOffset_ = lastTimestamp_ + ticks - inTimestamp;
      }
      started_ = true;
      sourceSsrc_ = inSsrc;
      lastSeq_ = static_cast<std::uint16_t>(inSeq + seqOffset_ - 1);
      lastTimestamp_ = inTimestamp + timestampOffset_;
    }
    lastSourcePacketAt_ = now;
    seq = static_cast<std::uint16_t>(inSeq + seqOffset_);
    timestamp = inTimestamp + timestampOffset_;
    // Only newer packets move the marks; a late one keeps its place.
    if (static_cast<std::int16_t>(seq - lastSeq_) > 0) lastSeq_ = seq;
    if (static_cast<std::int32_t>(timestamp - lastTimestamp_) > 0) lastTimestamp_ = timestamp;
    lastSentAt_ = now;
  }

  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, forwardedRtpPacketSize(*header, size), nullptr);
  if (!buffer) return;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buffer);
    return;
  }
  writeForwardedRtpPacket(data, size, *header, static_cast<std::uint8_t>(line_->payloadType()), seq, timestamp, ssrc_,
                          map.data);
  gst_buffer_unmap(buffer, &map);
  // Never waits: a full queue drops its oldest, a stopped line refuses.
  gst_app_src_push_buffer(GST_APP_SRC(line_->appsrc()), buffer);
  packetsSent_.fetch_add(1);
}

}  // namespace zentrel::rtc::gst
