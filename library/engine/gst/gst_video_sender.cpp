/*
 * Carries raw frames from a track's source into a GStreamer pipeline and out as one RTP stream per
 * encoding. create() builds and links the elements, applies the encodings and only then registers
 * with the source, so frames start to arrive once the path stands. pushFrame() feeds the source
 * element, a tee hands each frame to every layer's queue, and the probe behind that queue drops it
 * or lets it on to the encoder. Callers and streaming threads meet in the atomics of Layer:
 * setters store wishes there, probes act on them and count frames, and layers() turns the counts
 * into statistics.
 */
#include "engine/gst/gst_video_sender.h"

#include "engine/gst/gst_handoff.h"
#include "engine/gst/gst_ssrc.h"
#include "engine/gst/gst_video_track.h"
#include "support/frame_rate_limiter.h"

#include <zentrel/errors.h>

#include <gst/app/gstappsrc.h>
#include <gst/rtp/rtp.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace zentrel::rtc::gst {

// State of one encoding, shared by the sender and the pad probes. Fields that are not atomic are
// set up in build() before data flows, apart from the last two, which belong to the gate.
struct GstVideoSender::Layer {
  // Empty with a single encoding; build() then adds no rid extension.
  std::string rid;
  std::uint32_t ssrc = 0;
  std::string encoderName;
  GRef<GstElement> queue;
  GRef<GstElement> filter;
  GRef<GstElement> encoder;
  GRef<GstRTPHeaderExtension> midExtension;
  std::atomic<bool> active{true};
  std::atomic<std::int32_t> maxFramerate{0};
  // A divisor for both sides: 2.0 turns 1280x720 into 640x360. Values below 1 count as 1 in
  // resize().
  std::atomic<double> scale{1.0};
  std::atomic<std::int64_t> maxBitrate{0};  // 0: chosen from the size
  std::atomic<std::int32_t> width{0};
  std::atomic<std::int32_t> height{0};
  // Frames entering and leaving the queue. What entered, but neither left nor still waits, was
  // replaced by a newer frame.
  std::atomic<std::uint64_t> queued{0};
  std::atomic<std::uint64_t> dequeued{0};
  std::atomic<std::uint64_t> encoded{0};
  std::atomic<std::uint64_t> keyFrames{0};
  // A keyframe request waiting for the gate, and how many arrived.
  std::atomic<bool> keyFrameWanted{false};
  std::atomic<std::uint64_t> keyFrameRequests{0};
  // The gate's streaming thread only.
  FrameRateLimiter limiter;
  // Monotonic microseconds; 0 means no keyframe was forced yet, so the first request need not
  // wait.
  gint64 lastForcedUs = 0;
};

namespace {

using LayerRef = std::shared_ptr<GstVideoSender::Layer>;
using LayerBox = Handed<LayerRef>;

[[noreturn]] void fail(const std::string& message) { throw ZentrelError(ZentrelErrorType::webRTC, message); }

// The result is a floating reference, which gst_bin_add takes over in build().
GstElement* make(const std::string& factory) {
  GstElement* element = gst_element_factory_make(factory.c_str(), nullptr);
  if (!element) fail("Missing GStreamer element: " + factory);
  return element;
}

// The probe owns its own box around the layer reference; GStreamer runs the last lambda to free it
// when the probe goes away.
void addProbe(GstElement* element, const char* padName, GstPadProbeType type, GstPadProbeCallback callback,
              const LayerRef& layer) {
  GstPad* pad = gst_element_get_static_pad(element, padName);
  gst_pad_add_probe(pad, type, callback, new LayerBox(layer), [](gpointer data) {
    auto* box = static_cast<LayerBox*>(data);
    box->take();
    delete box;
  });
  gst_object_unref(pad);
}

GstVideoSender::Layer& layerOf(gpointer data) { return *static_cast<LayerBox*>(data)->take(); }

// Requests for one layer closer together than this make one keyframe: a
// burst of them (a decoder asking on every damaged frame) would otherwise
// turn most frames into keyframes. Later requests wait at the gate, never
// lost.
constexpr gint64 kMinKeyFrameIntervalUs = 200'000;

// The event travels upstream, so it is sent to the encoder's source pad as if the element behind
// had asked. No running time means as soon as possible, and TRUE asks for all headers too.
// gst_pad_send_event takes over the event, so only the pad is released here.
void sendForceKeyUnit(GstElement* encoder) {
  GstPad* src = gst_element_get_static_pad(encoder, "src");
  gst_pad_send_event(src, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  gst_object_unref(src);
}

// Sits on the queue's sink pad, so it also counts frames the queue later throws away for newer
// ones.
GstPadProbeReturn countQueued(GstPad*, GstPadProbeInfo*, gpointer data) {
  layerOf(data).queued.fetch_add(1);
  return GST_PAD_PROBE_OK;
}

// The layer's gate: pauses it and keeps it under its frame rate.
GstPadProbeReturn gate(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& layer = layerOf(data);
  // Counted before any decision below, so a frame dropped by pause or frame rate does not show up
  // as a queue loss in layers().
  layer.dequeued.fetch_add(1);
  if (!layer.active.load()) return GST_PAD_PROBE_DROP;
  // The limiter belongs to this thread, so setEncodings() only stores the rate and it is handed
  // over here, on each frame.
  layer.limiter.setMaxFramerate(layer.maxFramerate.load());
  const GstClockTime pts = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
  // A frame without a timestamp cannot be judged by the limiter and passes.
  if (GST_CLOCK_TIME_IS_VALID(pts) && !layer.limiter.shouldKeep(static_cast<std::int64_t>(pts))) {
    return GST_PAD_PROBE_DROP;
  }
  // A waiting keyframe request is served on the frame that goes to the
  // encoder next, once the layer's last forced keyframe is far enough back.
  if (layer.keyFrameWanted.load()) {
    const gint64 now = g_get_monotonic_time();
    // With frames every 40 ms, a keyframe forced at 0 ms and a request at 50 ms, the flag stays
    // set until the frame at 200 ms. Being below the drops above, this does not spend a request on
    // a frame that never reaches the encoder.
    if (layer.lastForcedUs == 0 || now - layer.lastForcedUs >= kMinKeyFrameIntervalUs) {
      // Cleared before the event goes out, so a request arriving during the send sets it again and
      // gets a keyframe of its own.
      layer.keyFrameWanted = false;
      layer.lastForcedUs = now;
      sendForceKeyUnit(layer.encoder.get());
    }
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn countEncoded(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& layer = layerOf(data);
  layer.encoded.fetch_add(1);
  // A buffer without the delta flag can be decoded on its own, which makes it a keyframe.
  if (!GST_BUFFER_FLAG_IS_SET(GST_PAD_PROBE_INFO_BUFFER(info), GST_BUFFER_FLAG_DELTA_UNIT)) {
    layer.keyFrames.fetch_add(1);
  }
  return GST_PAD_PROBE_OK;
}

// Values are passed as text, so that GStreamer converts them to each property's type, enums
// included. An encoder not named here keeps its defaults.
void configureEncoder(GstElement* encoder, const std::string& name) {
  // One thread per encoder: on two cores libvpx's extra threads spin and
  // drop frames. No look-ahead: frames leave as soon as they are encoded.
  if (name == "vp8enc" || name == "vp9enc") {
    gst_util_set_object_arg(G_OBJECT(encoder), "deadline", "1");
    gst_util_set_object_arg(G_OBJECT(encoder), "threads", "1");
    gst_util_set_object_arg(G_OBJECT(encoder), "lag-in-frames", "0");
    gst_util_set_object_arg(G_OBJECT(encoder), "end-usage", "cbr");
    // At 30 fps, 3000 frames are 100 seconds, so in practice keyframes come from requests and
    // resumed layers rather than from a timer.
    gst_util_set_object_arg(G_OBJECT(encoder), "keyframe-max-dist", "3000");
    if (name == "vp9enc") gst_util_set_object_arg(G_OBJECT(encoder), "cpu-used", "8");
  } else if (name == "openh264enc") {
    gst_util_set_object_arg(G_OBJECT(encoder), "complexity", "low");
    gst_util_set_object_arg(G_OBJECT(encoder), "multi-thread", "1");
    gst_util_set_object_arg(G_OBJECT(encoder), "gop-size", "3000");
  } else if (name == "x264enc") {
    gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
    gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", "ultrafast");
    gst_util_set_object_arg(G_OBJECT(encoder), "threads", "1");
  }
}

// Takes bits per second and converts to each encoder's unit. Zero or less leaves the encoder as it
// is, and so does an encoder name not listed here.
void setBitrate(GstElement* encoder, const std::string& name, std::int64_t bps) {
  if (bps <= 0) return;
  if (name == "vp8enc" || name == "vp9enc") {
    g_object_set(encoder, "target-bitrate", static_cast<gint>(std::min<std::int64_t>(bps, G_MAXINT)), nullptr);
  } else if (name == "openh264enc") {
    g_object_set(encoder, "bitrate", static_cast<guint>(std::min<std::int64_t>(bps, G_MAXUINT)), nullptr);
  } else if (name == "x264enc") {
    // x264enc counts in kbit/s: 483840 becomes 483, and anything under 1000 is raised to 1 instead
    // of rounding down to 0.
    g_object_set(encoder, "bitrate", static_cast<guint>(std::max<std::int64_t>(bps / 1000, 1)), nullptr);
  }
}

void configurePayloader(GstElement* payloader, const std::string& name, int payloadType, std::uint32_t ssrc) {
  // g_object_set reads its variable arguments by property type, so each value must have the exact
  // width: hence the cast and the unsigned literal. Packets of 1200 bytes leave room for further
  // headers below a usual 1500-byte network limit.
  g_object_set(payloader, "pt", static_cast<guint>(payloadType), "ssrc", ssrc, "mtu", 1200u, nullptr);
  if (name == "rtpvp8pay" || name == "rtpvp9pay") {
    gst_util_set_object_arg(G_OBJECT(payloader), "picture-id-mode", "15-bit");
  } else if (name == "rtph264pay") {
    // Parameter sets before every keyframe, so that a late receiver can
    // start at any keyframe.
    gst_util_set_object_arg(G_OBJECT(payloader), "config-interval", "-1");
    // Small units of a frame share a packet, without holding any back for a later frame.
    gst_util_set_object_arg(G_OBJECT(payloader), "aggregate-mode", "zero-latency");
  }
}

// Throws when no extension handles the URI. The id is set before the payloader gets the extension,
// and the returned reference lets the caller fill in the mid or rid afterwards.
GstRTPHeaderExtension* addExtension(GstElement* payloader, const char* uri, int id) {
  GstRTPHeaderExtension* extension = gst_rtp_header_extension_create_from_uri(uri);
  if (!extension) fail(std::string("No RTP header extension for ") + uri);
  gst_rtp_header_extension_set_id(extension, static_cast<guint>(id));
  g_signal_emit_by_name(payloader, "add-extension", extension);
  return extension;  // the caller owns this reference
}

// I420 halves the chroma planes in both directions, so sides are kept even: 134.9 is cut to 134
// and 135 also gives 134. The floor of 2 prevents an empty picture.
std::int32_t even(double value) { return std::max(2, static_cast<std::int32_t>(value) & ~1); }

// A starting bitrate for a layer without a limit: about 0.07 bits per
// pixel at 30 fps.
std::int64_t defaultBitrate(std::int32_t width, std::int32_t height) {
  // 640x360 gives 230400 * 30 * 7 / 100 = 483840 bit/s; 160x90 would give 30240 and is raised to
  // 60000, 1920x1080 would give 4354560 and is cut to 4000000. Widening comes first, so that huge
  // sizes do not overflow 32 bits.
  return std::clamp<std::int64_t>(static_cast<std::int64_t>(width) * height * 30 * 7 / 100, 60'000, 4'000'000);
}

// Smallest layer first: three layers get 4, 2 and 1. The index must be below count, since the
// subtraction is unsigned.
double defaultScale(std::size_t index, std::size_t count) { return std::pow(2.0, double(count - 1 - index)); }

}  // namespace

// The caller owns the returned caps. webrtcbin turns the fields into SDP attributes, so the key
// prefixes (extmap-, rid-, a-) matter as much as the values.
GstCaps* videoOfferCaps(const VideoCodecElements& codec, int payloadType,
                        const std::vector<RtpEncodingParameters>& encodings, const char* direction,
                        std::uint32_t ssrc, bool withFormatParameters) {
  GstStructure* s = gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                      G_TYPE_STRING, codec.name.c_str(), "clock-rate", G_TYPE_INT, 90000, "payload",
                                      G_TYPE_INT, payloadType, nullptr);
  const std::string midKey = "extmap-" + std::to_string(kMidExtensionId);
  gst_structure_set(s, midKey.c_str(), G_TYPE_STRING, kMidExtensionUri, nullptr);
  if (codec.name == "H264" && withFormatParameters) {
    gst_structure_set(s, "packetization-mode", G_TYPE_STRING, "1", "profile-level-id", G_TYPE_STRING, "42e01f",
                      "level-asymmetry-allowed", G_TYPE_STRING, "1", nullptr);
  }
  if (encodings.size() > 1) {
    const std::string ridKey = "extmap-" + std::to_string(kRidExtensionId);
    gst_structure_set(s, ridKey.c_str(), G_TYPE_STRING, kRidExtensionUri, nullptr);
    std::string simulcast = std::string(direction) + " ";
    for (std::size_t i = 0; i < encodings.size(); ++i) {
      // The position stands in for a missing rid. build() falls back the same way, so packets
      // carry the rids named here; three unnamed encodings sent give "send 0;1;2".
      const std::string rid = encodings[i].rid.value_or(std::to_string(i));
      gst_structure_set(s, ("rid-" + rid).c_str(), G_TYPE_STRING, direction, nullptr);
      simulcast += (i ? ";" : "") + rid;
    }
    gst_structure_set(s, "a-simulcast", G_TYPE_STRING, simulcast.c_str(), nullptr);
  } else if (ssrc != 0) {
    gst_structure_set(s, "ssrc", G_TYPE_UINT, ssrc, nullptr);
  }
  GstCaps* caps = gst_caps_new_empty();
  // The caps take over the structure, so it is not freed here.
  gst_caps_append_structure(caps, s);
  return caps;
}

std::shared_ptr<GstVideoSender> GstVideoSender::create(GstElement* pipeline, GstPad* sinkPad, VideoSenderSetup setup,
                                                       std::shared_ptr<GstVideoTrack> track) {
  // An empty list becomes one default encoding, since the rest relies on at least one layer.
  if (setup.encodings.empty()) setup.encodings.emplace_back();
  if (setup.encodings.size() > 1 && !setup.codec.simulcast) {
    // This codec sends one layer: keep the largest.
    auto largest = std::min_element(setup.encodings.begin(), setup.encodings.end(), [](const auto& a, const auto& b) {
      // The smallest divisor is the largest picture; a missing one counts as 1.0, and among equals
      // the first wins.
      return a.scaleResolutionDownBy.value_or(1.0) < b.scaleResolutionDownBy.value_or(1.0);
    });
    setup.encodings = {*largest};
  }
  std::shared_ptr<GstVideoSender> sender(new GstVideoSender(std::move(setup)));
  sender->track_ = track;
  sender->build(pipeline, sinkPad);
  // Needs the layers from build(). A layer without a bitrate limit gets its bitrate later, when
  // the first frame makes its size known.
  sender->setEncodings(sender->setup_.encodings);
  if (track && track->gstSource()) track->gstSource()->addSink(sender);
  return sender;
}

// Adds the shared front (source, conversion, tee), the shared end (funnel, caps) and then one
// branch per encoding between them. Throws on a missing element or a failed link; elements start
// only after everything is linked.
void GstVideoSender::build(GstElement* pipeline, GstPad* sinkPad) {
  const VideoCodecElements& codec = setup_.codec;
  const std::size_t count = setup_.encodings.size();
  std::vector<GstElement*> downstreamFirst;
  // The bin takes over the element, so the raw pointers stay usable while the pipeline holds it.
  // Inserting at the front makes the list run from last added to first.
  auto add = [&](GstElement* element) {
    gst_bin_add(GST_BIN(pipeline), element);
    downstreamFirst.insert(downstreamFirst.begin(), element);
    return element;
  };
  auto link = [](GstElement* a, GstElement* b) {
    if (!gst_element_link(a, b)) {
      fail(std::string("Cannot link ") + GST_ELEMENT_NAME(a) + " to " + GST_ELEMENT_NAME(b));
    }
  };

  GstElement* appsrc = add(make("appsrc"));
  // The sender keeps its own reference, because pushFrame() and layers() use the element long
  // after build() returns.
  appsrc_ = GRef<GstElement>::retain(appsrc);
  // One frame waits at most; a newer one replaces it.
  g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "max-buffers",
               guint64{1}, nullptr);
  gst_util_set_object_arg(G_OBJECT(appsrc), "leaky-type", "downstream");
  {
    GstPad* out = gst_element_get_static_pad(appsrc, "src");
    // Counts frames leaving the source element. The probe shares the counter rather than pointing
    // at the sender, so it can still run when the sender is gone.
    gst_pad_add_probe(
        out, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
          static_cast<Handed<std::shared_ptr<std::atomic<std::uint64_t>>>*>(data)->take()->fetch_add(1);
          return GST_PAD_PROBE_OK;
        },
        new Handed<std::shared_ptr<std::atomic<std::uint64_t>>>(sourceOut_),
        [](gpointer data) {
          auto* box = static_cast<Handed<std::shared_ptr<std::atomic<std::uint64_t>>>*>(data);
          box->take();
          delete box;
        });
    gst_object_unref(out);
  }
  GstElement* convert = add(make("videoconvert"));
  GstElement* i420 = add(make("capsfilter"));
  // Converting before the tee does the work once for all layers.
  GstCaps* rawCaps = gst_caps_from_string("video/x-raw,format=I420");
  g_object_set(i420, "caps", rawCaps, nullptr);
  gst_caps_unref(rawCaps);
  GstElement* tee = add(make("tee"));
  g_object_set(tee, "allow-not-linked", TRUE, nullptr);
  link(appsrc, convert);
  link(convert, i420);
  link(i420, tee);

  GstElement* funnel = add(make("rtpfunnel"));
  GstElement* rtpCaps = add(make("capsfilter"));
  // The payloader states its own format parameters (the profile it really
  // encodes), which need not be those offered.
  GstCaps* offerCaps = videoOfferCaps(codec, setup_.payloadType, setup_.encodings, "send", setup_.ssrc, false);
  g_object_set(rtpCaps, "caps", offerCaps, nullptr);
  gst_caps_unref(offerCaps);
  link(funnel, rtpCaps);

  for (std::size_t i = 0; i < count; ++i) {
    auto layer = std::make_shared<Layer>();
    layer->rid = count > 1 ? setup_.encodings[i].rid.value_or(std::to_string(i)) : std::string();
    // Only a single encoding uses the given SSRC, matching the caps above, which name it only in
    // that case.
    layer->ssrc = count == 1 && setup_.ssrc != 0 ? setup_.ssrc : randomSsrc();
    layer->encoderName = codec.encoder;
    layer->scale = setup_.encodings[i].scaleResolutionDownBy.value_or(defaultScale(i, count));

    GstElement* queue = add(make("queue"));
    // Zero switches the byte and time limits off, leaving one frame as the only limit. The queue
    // also gives the layer its own thread, so a slow encoder does not hold up the others.
    g_object_set(queue, "max-size-buffers", 1u, "max-size-bytes", 0u, "max-size-time", guint64{0}, nullptr);
    gst_util_set_object_arg(G_OBJECT(queue), "leaky", "downstream");
    GstElement* scale = add(make("videoscale"));
    GstElement* filter = add(make("capsfilter"));
    // No size yet: resize() replaces these caps when the first frame arrives.
    GstCaps* sized = gst_caps_from_string("video/x-raw,format=I420,pixel-aspect-ratio=1/1");
    g_object_set(filter, "caps", sized, nullptr);
    gst_caps_unref(sized);
    GstElement* encoder = add(make(codec.encoder));
    configureEncoder(encoder, codec.encoder);
    GstElement* payloader = add(make(codec.payloader));
    configurePayloader(payloader, codec.payloader, setup_.payloadType, layer->ssrc);
    // Kept because the mid is written later, by setMid().
    layer->midExtension = GRef<GstRTPHeaderExtension>::adopt(addExtension(payloader, kMidExtensionUri, kMidExtensionId));
    if (!layer->rid.empty()) {
      GstRTPHeaderExtension* ridExtension = addExtension(payloader, kRidExtensionUri, kRidExtensionId);
      g_object_set(ridExtension, "rid", layer->rid.c_str(), nullptr);
      // The rid is final, so this reference is no longer needed.
      gst_object_unref(ridExtension);
    }
    link(queue, scale);
    link(scale, filter);
    link(filter, encoder);
    link(encoder, payloader);
    GstPad* teeSrc = gst_element_request_pad_simple(tee, "src_%u");
    GstPad* queueSink = gst_element_get_static_pad(queue, "sink");
    // The results are kept and checked only after all four pads are released, so that a throw does
    // not leak them.
    const bool teeLinked = gst_pad_link(teeSrc, queueSink) == GST_PAD_LINK_OK;
    gst_object_unref(queueSink);
    gst_object_unref(teeSrc);
    GstPad* funnelSink = gst_element_request_pad_simple(funnel, "sink_%u");
    GstPad* paySrc = gst_element_get_static_pad(payloader, "src");
    const bool funnelLinked = gst_pad_link(paySrc, funnelSink) == GST_PAD_LINK_OK;
    gst_object_unref(paySrc);
    gst_object_unref(funnelSink);
    if (!teeLinked || !funnelLinked) fail("Cannot link a video layer");

    addProbe(queue, "sink", GST_PAD_PROBE_TYPE_BUFFER, countQueued, layer);
    // On the queue's source pad the gate runs in the layer's own thread, ahead of scaling, so
    // dropped frames cost neither scaling nor encoding.
    addProbe(queue, "src", GST_PAD_PROBE_TYPE_BUFFER, gate, layer);
    addProbe(encoder, "src", GST_PAD_PROBE_TYPE_BUFFER, countEncoded, layer);
    layer->queue = GRef<GstElement>::retain(queue);
    layer->filter = GRef<GstElement>::retain(filter);
    layer->encoder = GRef<GstElement>::retain(encoder);
    layers_.push_back(std::move(layer));
  }

  GstPad* out = gst_element_get_static_pad(rtpCaps, "src");
  const bool linked = gst_pad_link(out, sinkPad) == GST_PAD_LINK_OK;
  gst_object_unref(out);
  if (!linked) fail("Cannot link a video sender to the connection");
  // Starts the elements in reverse order of adding. The source element comes last, so what it
  // feeds is already running when its first buffer leaves.
  for (GstElement* element : downstreamFirst) gst_element_sync_state_with_parent(element);
}

GstVideoSender::~GstVideoSender() { stop(); }

void GstVideoSender::stop() {
  // Only the first call unregisters; the destructor may follow an explicit stop.
  if (stopped_.exchange(true)) return;
  // Removal goes by raw pointer, which still works in the destructor, where weak references to
  // this object have expired.
  if (auto track = track_.lock(); track && track->gstSource()) track->gstSource()->removeSink(this);
}

// Called by the source on the capturer's thread. Frames refused because of a stop or a disabled or
// vanished track are not counted as pushed, so they do not appear as drops.
void GstVideoSender::pushFrame(const SourceFrame& frame) {
  if (stopped_.load()) return;
  auto track = track_.lock();
  if (!track || !track->isEnabled()) return;
  // Caps are set again only when format or size changes, which spares the pipeline a renegotiation
  // per frame.
  if (!hasInfo_ || !gst_video_info_is_equal(&lastInfo_, &frame.info)) {
    GstCaps* caps = gst_video_info_to_caps(const_cast<GstVideoInfo*>(&frame.info));
    gst_app_src_set_caps(GST_APP_SRC(appsrc_.get()), caps);
    gst_caps_unref(caps);
    lastInfo_ = frame.info;
    hasInfo_ = true;
  }
  // The output size is only a target: the buffer still has its captured size, and each layer's
  // videoscale does the shrinking. Setting the targets before the push has them in place for this
  // frame.
  if (frame.outputWidth != baseWidth_.load() || frame.outputHeight != baseHeight_.load()) {
    baseWidth_ = frame.outputWidth;
    baseHeight_ = frame.outputHeight;
    resize(frame.outputWidth, frame.outputHeight);
  }
  pushed_.fetch_add(1);
  // The source element takes over one reference, so one is added; the caller's own stays with the
  // caller.
  gst_app_src_push_buffer(GST_APP_SRC(appsrc_.get()), gst_buffer_ref(frame.buffer));
}

// Gives each layer its size from the base size. 960x540 with scale 4 becomes 240x134, as 135 is
// odd. An unchanged layer is skipped, so its encoder sees no new caps, and a bitrate limit set by
// the caller is left alone.
void GstVideoSender::resize(std::int32_t width, std::int32_t height) {
  for (const auto& layer : layers_) {
    const double scale = std::max(1.0, layer->scale.load());
    const std::int32_t w = even(width / scale);
    const std::int32_t h = even(height / scale);
    if (w == layer->width.load() && h == layer->height.load()) continue;
    layer->width = w;
    layer->height = h;
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, w,
                                        "height", G_TYPE_INT, h, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1,
                                        nullptr);
    g_object_set(layer->filter.get(), "caps", caps, nullptr);
    gst_caps_unref(caps);
    if (layer->maxBitrate.load() == 0) setBitrate(layer->encoder.get(), layer->encoderName, defaultBitrate(w, h));
  }
}

// Surplus entries on either side are ignored, as the number of layers is fixed once built.
void GstVideoSender::setEncodings(const std::vector<RtpEncodingParameters>& encodings) {
  bool rescale = false;
  for (std::size_t i = 0; i < std::min(encodings.size(), layers_.size()); ++i) {
    Layer& layer = *layers_[i];
    const RtpEncodingParameters& encoding = encodings[i];
    layer.maxFramerate = encoding.maxFramerate.value_or(0);
    const std::int64_t bitrate = encoding.maxBitrateBps.value_or(0);
    // The encoder is touched only when the limit changes. Losing a limit returns it to the
    // size-based rate; before the first frame the sides are 0, so 16x16 stands in and yields the
    // 60000 minimum.
    if (bitrate != layer.maxBitrate.exchange(bitrate)) {
      setBitrate(layer.encoder.get(), layer.encoderName,
                 bitrate > 0 ? bitrate : defaultBitrate(std::max(layer.width.load(), 16), std::max(layer.height.load(), 16)));
    }
    const double scale = encoding.scaleResolutionDownBy.value_or(defaultScale(i, layers_.size()));
    if (scale != layer.scale.exchange(scale)) rescale = true;
    // The exchange runs only for an active encoding and returns the old state, so this is true
    // just on the step from paused to active. Pausing is stored by the next line.
    const bool resumed = encoding.isActive && !layer.active.exchange(encoding.isActive);
    if (!encoding.isActive) layer.active = false;
    // The receiver cannot decode a resumed layer before its next keyframe.
    if (resumed) forceKeyFrame(layer);
  }
  // One pass after the loop covers all changed scales. Before the first frame there is no base
  // size, and pushFrame() will call resize() with the new scales.
  if (rescale && baseWidth_.load() > 0) resize(baseWidth_.load(), baseHeight_.load());
}

void GstVideoSender::forceKeyFrame(Layer& layer) { sendForceKeyUnit(layer.encoder.get()); }

// Only leaves a mark for the gate, which sends the actual event. Each request is counted, also
// when several end in one keyframe.
bool GstVideoSender::requestKeyFrameForSsrc(std::uint32_t ssrc) {
  for (const auto& layer : layers_) {
    if (layer->ssrc == ssrc) {
      layer->keyFrameRequests.fetch_add(1);
      layer->keyFrameWanted = true;
      return true;
    }
  }
  return false;
}

void GstVideoSender::setMid(const std::string& mid) {
  for (const auto& layer : layers_) g_object_set(layer->midExtension.get(), "mid", mid.c_str(), nullptr);
}

// Works out losses from counters that running threads keep changing, so each difference is held at
// 0 when a later reading overtakes an earlier one.
std::vector<SentLayer> GstVideoSender::layers() const {
  // A frame replaced in the source's queue is lost to every layer.
  guint64 waiting = 0;
  g_object_get(appsrc_.get(), "current-level-bytes", &waiting, nullptr);
  const std::uint64_t pushed = pushed_.load();
  // The source element holds one frame at most, so any waiting bytes mean one frame. With 100
  // pushed, 96 passed on and one waiting, 3 were dropped.
  const std::uint64_t passedSource = sourceOut_->load() + (waiting > 0 ? 1 : 0);
  const std::uint64_t droppedAtSource = pushed > passedSource ? pushed - passedSource : 0;
  std::vector<SentLayer> result;
  for (const auto& layer : layers_) {
    guint level = 0;
    g_object_get(layer->queue.get(), "current-level-buffers", &level, nullptr);
    const std::uint64_t queued = layer->queued.load();
    const std::uint64_t passed = layer->dequeued.load() + level;
    SentLayer sent;
    sent.rid = layer->rid;
    sent.ssrc = layer->ssrc;
    sent.isActive = layer->active.load();
    sent.frameWidth = layer->width.load();
    sent.frameHeight = layer->height.load();
    sent.framesEncoded = layer->encoded.load();
    sent.keyFramesEncoded = layer->keyFrames.load();
    sent.keyFrameRequests = layer->keyFrameRequests.load();
    // With 96 queued, 90 taken out and one waiting, the queue lost 5; added to 3 lost at the
    // source, the layer reports 8.
    sent.framesDropped = droppedAtSource + (queued > passed ? queued - passed : 0);
    result.push_back(std::move(sent));
  }
  return result;
}

}  // namespace zentrel::rtc::gst
