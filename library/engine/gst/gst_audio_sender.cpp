/*
 * Builds the sending half of an Opus audio stream in a GStreamer pipeline and feeds it with blocks
 * of 16-bit mono samples. Creation makes and links the elements first and registers with the
 * track's source last, after which blocks arrive through pushBlock, get a timestamp and enter the
 * appsrc. The level travels beside the samples in a shared atomic, written by pushBlock and read
 * by a pad probe in front of the payloader. Stopping unregisters from the source and turns later
 * blocks away.
 */
#include "engine/gst/gst_audio_sender.h"

#include "engine/gst/gst_handoff.h"
#include "engine/gst/gst_ssrc.h"
#include "engine/gst/gst_video_sender.h"

#include <zentrel/errors.h>

#include <gst/app/gstappsrc.h>
#include <gst/audio/audio.h>
#include <gst/rtp/rtp.h>

#include <random>

namespace zentrel::rtc::gst {

namespace {

constexpr int kSampleRate = 48000;
constexpr std::int64_t kDefaultBitrate = 32'000;

[[noreturn]] void fail(const std::string& message) { throw ZentrelError(ZentrelErrorType::webRTC, message); }

// Throws instead of returning null, so a missing plugin ends the build with the factory's name in
// the message.
GstElement* make(const char* factory) {
  GstElement* element = gst_element_factory_make(factory, nullptr);
  if (!element) fail(std::string("Missing GStreamer element: ") + factory);
  return element;
}

using LevelBox = Handed<std::shared_ptr<std::atomic<int>>>;

// Hands the newest block's level to the audio-level extension, which reads
// it from the buffer the payloader takes.
GstPadProbeReturn attachLevel(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const int level = static_cast<LevelBox*>(data)->take()->load();
  // Making the buffer writable may replace it with a copy, so the probe info has to be given the
  // result; otherwise the pad would go on with a stale pointer.
  GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  // Voice activity is not detected here; a loud block counts as voice.
  gst_buffer_add_audio_level_meta(buffer, static_cast<guint8>(level), level < 50);
  return GST_PAD_PROBE_OK;
}

}  // namespace

// The caller owns the returned caps. The "2" in encoding-params is what RTP requires for Opus even
// when, as here, the audio is mono.
GstCaps* audioOfferCaps(int payloadType, std::uint32_t ssrc) {
  GstStructure* s = gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                                      G_TYPE_STRING, "OPUS", "clock-rate", G_TYPE_INT, kSampleRate,
                                      "encoding-params", G_TYPE_STRING, "2", "payload", G_TYPE_INT, payloadType,
                                      "minptime", G_TYPE_STRING, "10", "useinbandfec", G_TYPE_STRING, "1", "ssrc",
                                      G_TYPE_UINT, ssrc, nullptr);
  const std::string midKey = "extmap-" + std::to_string(kMidExtensionId);
  gst_structure_set(s, midKey.c_str(), G_TYPE_STRING, kMidExtensionUri, nullptr);
  // The level extension states its attributes ("vad=on") the way its
  // element announces them: direction, URI, attributes.
  GValue extmap = G_VALUE_INIT;
  gst_value_array_init(&extmap, 3);
  for (const char* part : {"", kAudioLevelExtensionUri, "vad=on"}) {
    GValue item = G_VALUE_INIT;
    g_value_init(&item, G_TYPE_STRING);
    g_value_set_string(&item, part);
    // The array takes over the item's contents, so the item must not be unset here; the structure
    // does the same with extmap below.
    gst_value_array_append_and_take_value(&extmap, &item);
  }
  const std::string levelKey = "extmap-" + std::to_string(kAudioLevelExtensionId);
  gst_structure_take_value(s, levelKey.c_str(), &extmap);
  GstCaps* caps = gst_caps_new_empty();
  gst_caps_append_structure(caps, s);
  return caps;
}

// The sink is added only after the build, so no block can arrive before appsrc_ is set. Without a
// track or source the path is still built but gets no blocks.
std::shared_ptr<GstAudioSender> GstAudioSender::create(GstElement* pipeline, GstPad* sinkPad, int payloadType,
                                                       std::uint32_t ssrc, std::shared_ptr<GstAudioTrack> track) {
  std::shared_ptr<GstAudioSender> sender(new GstAudioSender(payloadType, ssrc));
  sender->track_ = track;
  sender->build(pipeline, sinkPad);
  if (track && track->gstSource()) track->gstSource()->addSink(sender);
  return sender;
}

void GstAudioSender::build(GstElement* pipeline, GstPad* sinkPad) {
  std::vector<GstElement*> downstreamFirst;
  auto add = [&](GstElement* element) {
    gst_bin_add(GST_BIN(pipeline), element);
    // Inserting at the front keeps the list in reverse link order for the state changes at the
    // end.
    downstreamFirst.insert(downstreamFirst.begin(), element);
    return element;
  };
  GstElement* appsrc = add(make("appsrc"));
  GstElement* convert = add(make("audioconvert"));
  GstElement* encoder = add(make("opusenc"));
  GstElement* payloader = add(make("rtpopuspay"));
  GstElement* rtpCaps = add(make("capsfilter"));
  appsrc_ = GRef<GstElement>::retain(appsrc);
  encoder_ = GRef<GstElement>::retain(encoder);

  GstCaps* raw = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "rate", G_TYPE_INT,
                                     kSampleRate, "channels", G_TYPE_INT, 1, "layout", G_TYPE_STRING,
                                     "interleaved", nullptr);
  // 48000 / 5 * 2 = 19200 bytes, which is 200 ms of 16-bit mono, or twenty blocks of 960 bytes.
  g_object_set(appsrc, "caps", raw, "is-live", TRUE, "format", GST_FORMAT_TIME, "max-bytes",
               guint64{kSampleRate / 5 * 2}, nullptr);
  gst_caps_unref(raw);
  // When the queue is full, the oldest data gives way, which bounds the delay instead of blocking
  // the audio thread.
  gst_util_set_object_arg(G_OBJECT(appsrc), "leaky-type", "downstream");
  gst_util_set_object_arg(G_OBJECT(encoder), "audio-type", "voice");
  g_object_set(encoder, "inband-fec", TRUE, nullptr);
  // Zero selects the default bitrate; encoder_ must already be set.
  setMaxBitrate(0);
  g_object_set(payloader, "pt", static_cast<guint>(payloadType_), "ssrc", ssrc_, "mtu", 1200u, nullptr);
  for (auto [uri, id] : {std::pair{kMidExtensionUri, kMidExtensionId},
                         std::pair{kAudioLevelExtensionUri, kAudioLevelExtensionId}}) {
    GstRTPHeaderExtension* extension = gst_rtp_header_extension_create_from_uri(uri);
    if (!extension) fail(std::string("No RTP header extension for ") + uri);
    gst_rtp_header_extension_set_id(extension, static_cast<guint>(id));
    g_signal_emit_by_name(payloader, "add-extension", extension);
    // The mid extension is kept because setMid changes it later; the reference to the other is
    // released.
    if (id == kMidExtensionId) {
      midExtension_ = GRef<GstRTPHeaderExtension>::adopt(extension);
    } else {
      gst_object_unref(extension);
    }
  }
  GstCaps* offer = audioOfferCaps(payloadType_, ssrc_);
  g_object_set(rtpCaps, "caps", offer, nullptr);
  gst_caps_unref(offer);

  if (!gst_element_link_many(appsrc, convert, encoder, payloader, rtpCaps, nullptr)) {
    fail("Cannot link an audio sender");
  }
  GstPad* payIn = gst_element_get_static_pad(payloader, "sink");
  // The box holds its own share of the level, so the probe doesn't depend on the sender's
  // lifetime. It is deleted along with the probe.
  gst_pad_add_probe(payIn, GST_PAD_PROBE_TYPE_BUFFER, attachLevel, new LevelBox(level_),
                    [](gpointer data) { delete static_cast<LevelBox*>(data); });
  gst_object_unref(payIn);
  GstPad* out = gst_element_get_static_pad(rtpCaps, "src");
  const bool linked = gst_pad_link(out, sinkPad) == GST_PAD_LINK_OK;
  gst_object_unref(out);
  if (!linked) fail("Cannot link an audio sender to the connection");
  // Downstream elements change state first, so they are ready before the source can push data into
  // them.
  for (GstElement* element : downstreamFirst) gst_element_sync_state_with_parent(element);
}

GstAudioSender::~GstAudioSender() { stop(); }

void GstAudioSender::stop() {
  // Only the first call gets past the exchange, so the destructor can safely repeat an earlier
  // stop.
  if (stopped_.exchange(true)) return;
  if (auto track = track_.lock(); track && track->gstSource()) track->gstSource()->removeSink(this);
}

void GstAudioSender::setMid(const std::string& mid) {
  if (midExtension_) g_object_set(midExtension_.get(), "mid", mid.c_str(), nullptr);
}

void GstAudioSender::setMaxBitrate(std::int64_t bps) {
  // For example, 3000 becomes 6000, 600000 becomes 510000, and zero or a negative value gives
  // 32000.
  const std::int64_t rate = bps > 0 ? std::clamp<std::int64_t>(bps, 6'000, 510'000) : kDefaultBitrate;
  g_object_set(encoder_.get(), "bitrate", static_cast<gint>(rate), nullptr);
}

void GstAudioSender::pushBlock(const std::int16_t* samples, int frames, int sampleRate, int levelDbov) {
  if (stopped_.load() || !active_.load() || frames <= 0) return;
  auto track = track_.lock();
  if (!track) return;
  // A disabled track still sends, but zeros at level 127, the quietest value, so the stream and
  // its timestamps go on.
  const bool silent = !track->isEnabled();
  const gsize bytes = static_cast<gsize>(frames) * sizeof(std::int16_t);
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
  if (silent) {
    gst_buffer_memset(buffer, 0, 0, bytes);
  } else {
    gst_buffer_fill(buffer, 0, samples, bytes);
  }
  level_->store(silent ? 127 : levelDbov);
  // Timestamps continue sample by sample from the pipeline's running time
  // at the first block, so that the encoder sees one unbroken stream.
  GstElement* appsrc = appsrc_.get();
  // Without a clock the count stays zero, so the next block tries again to set the starting time.
  if (samplesPushed_ == 0) {
    GstClock* clock = gst_element_get_clock(appsrc);
    if (!clock) {
      gst_buffer_unref(buffer);
      return;  // not playing yet
    }
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    firstPts_ = now - gst_element_get_base_time(appsrc);
  }
  // Computed from the running total, so rounding doesn't add up: with 480-frame blocks at 48000
  // Hz, the third starts at 960 samples, 20 ms after the first.
  GST_BUFFER_PTS(buffer) = firstPts_ + gst_util_uint64_scale(samplesPushed_, GST_SECOND, sampleRate);
  GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(static_cast<guint64>(frames), GST_SECOND, sampleRate);
  samplesPushed_ += static_cast<std::uint64_t>(frames);
  // The appsrc takes ownership of the buffer, so it must not be touched or released afterwards.
  gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
  pushed_.fetch_add(1);
}

}  // namespace zentrel::rtc::gst
