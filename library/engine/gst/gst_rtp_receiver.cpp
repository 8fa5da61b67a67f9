/*
 * Takes the RTP pads webrtcbin hands over and builds the elements behind them: a decoding chain
 * that feeds a track, or a depayloader that ends in a fakesink where frames are counted. A packet
 * of a video or counted stream first passes `onPacket`, which identifies the stream, hands the raw
 * bytes to the packet sinks and decides whether they go on; `onEncodedFrame` then counts what
 * leaves the depayloader, and `onDecodedFrame` copies pictures to the track. These callbacks run
 * on streaming threads and share one `Stream` record with the receiver's methods. The receiver's
 * lock guards its tracks and its list of streams, while each stream guards its own names and
 * sinks. Every attach method links webrtcbin's pad last, when the rest is running.
 */
#include "engine/gst/gst_rtp_receiver.h"

#include "engine/gst/gst_audio_track.h"
#include "engine/gst/gst_handoff.h"
#include "engine/gst/gst_video_codec.h"
#include "engine/gst/gst_video_track.h"
#include "support/utils.h"

#include <zentrel/errors.h>

#include <gst/app/gstappsink.h>
#include <gst/rtp/rtp.h>
#include <gst/video/video.h>

#include <cstring>

namespace zentrel::rtc::gst {

// What is known of one video or counted stream. The plain settings and the pad are filled in
// before a probe can see the record and stay unchanged, so they are read without a lock; the
// atomics change as data flows, and `rid` and `mid` need `mutex`.
struct GstRtpReceiver::Stream {
  // Weak, so that the callbacks do not keep a track alive that the receiver has replaced; once it
  // is gone, `onPacket` drops the packets.
  std::weak_ptr<GstVideoTrack> track;
  // Zero or less means the extension is not looked for.
  int ridExtensionId = 0;
  int midExtensionId = 0;
  bool decoding = true;  // false: counted only, with no track to hold it
  bool asksForKeyFrames = true;
  GRef<GstPad> depaySink;
  // Set after `ssrc` and `rid` are stored: whoever reads true here finds both filled in.
  std::atomic<bool> identified{false};
  std::atomic<bool> midKnown{false};
  std::atomic<std::uint32_t> ssrc{0};
  // Starts true, so the first packet of a wanted track does not count as a resumption and asks for
  // no keyframe.
  std::atomic<bool> receiving{true};
  // Counts packets on arrival, including those then held back from the decoder.
  std::atomic<std::uint64_t> packets{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> keyFrames{0};
  std::atomic<std::uint64_t> decoded{0};
  gint64 lastAskedUs = 0;  // the packet probe's streaming thread only
  std::atomic<std::int32_t> width{0};
  std::atomic<std::int32_t> height{0};
  mutable std::mutex mutex;
  std::string rid;
  std::string mid;
  // Who takes the raw packets (a forwarding connection); held while a
  // packet is handed over, so that a removed sink is never called after.
  std::mutex sinksMutex;
  std::vector<std::shared_ptr<RtpPacketSink>> sinks;
  // Lets the packet path skip the lock and the mapping when nobody listens. Changed only under
  // `sinksMutex`, together with `sinks`.
  std::atomic<bool> hasSinks{false};

  // The bytes are valid only during the call, so a sink must copy what it keeps. It must not add
  // or remove sinks on this stream from inside the call either: `sinksMutex` is held and is not
  // recursive.
  void handToSinks(GstBuffer* buffer) {
    if (!hasSinks.load()) return;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    {
      std::lock_guard<std::mutex> lock(sinksMutex);
      for (const auto& sink : sinks) sink->receiveRtpPacket(map.data, map.size);
    }
    gst_buffer_unmap(buffer, &map);
  }

  // Returns a copy, since the streaming thread may still assign the name.
  std::string ridValue() const {
    std::lock_guard<std::mutex> lock(mutex);
    return rid;
  }
  // Something the stream can start from has arrived: a decoded frame, or
  // for a stream only counted, a keyframe out of the depayloader.
  bool hasStarted() const { return decoding ? decoded.load() > 0 : keyFrames.load() > 0; }
  void requestKeyFrame() const {
    // Upstream from the depayloader: the RTP session turns it into a PLI
    // for this stream's SSRC.
    gst_pad_push_event(depaySink.get(), gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, FALSE, 0));
  }
};

namespace {

using StreamRef = std::shared_ptr<GstRtpReceiver::Stream>;
using StreamBox = Handed<StreamRef>;

// How long a stream waits for something to start from before it asks
// (again): a little over a keyframe's trip on a loaded machine.
constexpr gint64 kKeyFrameAskIntervalUs = 300'000;

// Callbacks borrow the stream from their box; the box keeps its share until `deleteBox` runs.
GstRtpReceiver::Stream& streamOf(gpointer data) { return *static_cast<StreamBox*>(data)->take(); }

// GStreamer calls this when it drops the probe or the appsink callbacks, which ends that
// callback's share in the stream.
void deleteBox(gpointer data) {
  auto* box = static_cast<StreamBox*>(data);
  box->take();
  delete box;
}

// Each probe gets a box of its own, so that each can be torn down independently of the others.
void addProbe(GstPad* pad, GstPadProbeCallback callback, const StreamRef& stream) {
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, callback, new StreamBox(stream), deleteBox);
}

// webrtcbin files a bundled stream whose SSRC the remote description does
// not name yet under the first line's transceiver. Answering a later offer
// it asks that pad's peer for caps of the transceiver's media, and an audio
// depayloader asked for video makes it reject the line, and every line after
// it. A query this element cannot meet is answered with its own filter,
// which webrtcbin finds not specific enough and ignores for the negotiated
// caps; every other query goes through.
GstPadProbeReturn answerForeignCapsQuery(GstPad* pad, GstPadProbeInfo* info, gpointer) {
  GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
  if (GST_QUERY_TYPE(query) != GST_QUERY_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* filter = nullptr;
  // The filter is borrowed from the query and is not unreferenced here, unlike the template caps
  // below.
  gst_query_parse_caps(query, &filter);
  // Without a filter there is no media to compare, so the element answers for itself.
  if (!filter) return GST_PAD_PROBE_OK;
  // The template covers everything the element could take, whatever it has negotiated so far. An
  // Opus depayloader's template says audio, so a filter asking for media "video" has no
  // intersection with it and counts as foreign.
  GstCaps* accepted = gst_pad_get_pad_template_caps(pad);
  const bool foreign = !gst_caps_can_intersect(accepted, filter);
  gst_caps_unref(accepted);
  if (!foreign) return GST_PAD_PROBE_OK;
  gst_query_set_caps_result(query, filter);
  // Ends the query here with the result just set; passing it on would let the depayloader
  // overwrite that result.
  return GST_PAD_PROBE_HANDLED;
}

// Links a stream webrtcbin hands over to its first element.
bool linkReceivedStream(GstPad* pad, GstPad* depaySink) {
  // Installed before the link, so that no query from webrtcbin can reach the pad unanswered by the
  // probe.
  gst_pad_add_probe(depaySink, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, answerForeignCapsQuery, nullptr, nullptr);
  return gst_pad_link(pad, depaySink) == GST_PAD_LINK_OK;
}

// On the stream's packets as webrtcbin hands them over: learns the SSRC and
// the rid from the first one, and holds packets back while the track should
// not receive.
GstPadProbeReturn onPacket(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& stream = streamOf(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  // The mid may be missing from a line's first packets: a sender learns
  // its mid from the answer, and may send before it is applied.
  const bool wantsMid = stream.midExtensionId > 0 && !stream.midKnown.load();
  // Once the stream is identified and its mid is known or not wanted, the header is no longer
  // parsed. A packet that cannot be mapped leaves the flags alone, and the next one is tried.
  if (!stream.identified.load() || wantsMid) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
      gpointer bytes = nullptr;
      guint size = 0;
      if (!stream.identified.load()) {
        stream.ssrc = gst_rtp_buffer_get_ssrc(&rtp);
        // `bytes` points into the mapped packet, so the name is copied out before the unmap. It is
        // not zero-terminated, which is why the size goes along.
        if (stream.ridExtensionId > 0 &&
            gst_rtp_buffer_get_extension_onebyte_header(&rtp, static_cast<guint8>(stream.ridExtensionId), 0, &bytes,
                                                        &size)) {
          std::lock_guard<std::mutex> lock(stream.mutex);
          stream.rid.assign(static_cast<const char*>(bytes), size);
        }
        // Set even when the packet carried no rid: the rid is looked for in this one packet and
        // otherwise stays empty.
        stream.identified = true;
      }
      if (wantsMid &&
          gst_rtp_buffer_get_extension_onebyte_header(&rtp, static_cast<guint8>(stream.midExtensionId), 0, &bytes,
                                                      &size)) {
        std::lock_guard<std::mutex> lock(stream.mutex);
        stream.mid.assign(static_cast<const char*>(bytes), size);
        stream.midKnown = true;
      }
      gst_rtp_buffer_unmap(&rtp);
    }
  }
  // Counting and handing over come before the track is consulted, so packet sinks get their
  // packets even while the track is not receiving.
  stream.packets.fetch_add(1);
  stream.handToSinks(buffer);
  if (stream.decoding) {
    auto track = stream.track.lock();
    const bool wanted = track && track->shouldReceive() && track->readyState() == MediaStreamTrackState::live;
    if (!wanted) {
      // Remembers the gap: the decoder now misses frames that later ones refer to, so the next
      // wanted packet asks for a keyframe.
      stream.receiving = false;
      return GST_PAD_PROBE_DROP;
    }
    // Decoding starts again from a keyframe.
    if (!stream.receiving.exchange(true)) stream.requestKeyFrame();
  }
  // The keyframe a stream starts from may have gone by before its packets
  // reached here, or been lost: ask again until there is one.
  if (stream.asksForKeyFrames && !stream.hasStarted()) {
    // Arriving packets drive this clock, so a stream without packets asks for nothing. With the
    // first packet at 1,000,000 us, one at 1,200,000 does nothing, and one at 1,300,000 asks and
    // starts the next interval.
    const gint64 now = g_get_monotonic_time();
    if (stream.lastAskedUs == 0) {
      stream.lastAskedUs = now;  // the first packets may well carry it
    } else if (now - stream.lastAskedUs >= kKeyFrameAskIntervalUs) {
      stream.lastAskedUs = now;
      stream.requestKeyFrame();
    }
  }
  return GST_PAD_PROBE_OK;
}

// Sits on the depayloader's output, where one buffer counts as one frame. A buffer without the
// delta flag can be decoded on its own and counts as a keyframe.
GstPadProbeReturn onEncodedFrame(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& stream = streamOf(data);
  stream.received.fetch_add(1);
  if (!GST_BUFFER_FLAG_IS_SET(GST_PAD_PROBE_INFO_BUFFER(info), GST_BUFFER_FLAG_DELTA_UNIT)) {
    stream.keyFrames.fetch_add(1);
  }
  return GST_PAD_PROBE_OK;
}

// Copies each picture out of GStreamer's memory, because the sample is released at the end. It
// returns OK even for a picture it cannot map, so that one bad frame does not stop the stream.
GstFlowReturn onDecodedFrame(GstAppSink* sink, gpointer data) {
  auto& stream = streamOf(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  GstVideoInfo info;
  GstVideoFrame mapped;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  // The mapping comes last in the condition, so a failure at any step leaves nothing to unmap.
  if (buffer && gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
      gst_video_frame_map(&mapped, &info, buffer, GST_MAP_READ)) {
    const auto width = static_cast<std::int32_t>(GST_VIDEO_INFO_WIDTH(&info));
    const auto height = static_cast<std::int32_t>(GST_VIDEO_INFO_HEIGHT(&info));
    auto i420 = std::make_shared<I420Buffer>(width, height);
    std::uint8_t* planes[3] = {i420->dataY(), i420->dataU(), i420->dataV()};
    const std::int32_t strides[3] = {i420->strideY(), i420->strideU(), i420->strideV()};
    // The sink's caps fix I420, where each component has its own plane, so one index serves both.
    // A 640x480 picture is copied as 480 rows of 640 bytes, then twice 240 rows of 320.
    for (int p = 0; p < 3; ++p) {
      const auto* in = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&mapped, p));
      const int inStride = GST_VIDEO_FRAME_PLANE_STRIDE(&mapped, p);
      const int rows = GST_VIDEO_FRAME_COMP_HEIGHT(&mapped, p);
      // Rows are copied one at a time because the two strides may differ; the smaller width keeps
      // each copy inside the destination row.
      const int bytes = std::min(GST_VIDEO_FRAME_COMP_WIDTH(&mapped, p), strides[p]);
      for (int y = 0; y < rows; ++y) std::memcpy(planes[p] + y * strides[p], in + y * inStride, bytes);
    }
    gst_video_frame_unmap(&mapped);
    // Counted whether or not a track is left; the first one also ends the repeated keyframe
    // requests.
    stream.decoded.fetch_add(1);
    stream.width = width;
    stream.height = height;
    if (auto track = stream.track.lock()) {
      VideoFrame frame;
      frame.buffer = std::move(i420);
      // The buffer is still held by the sample here, although its mapping is gone. A frame without
      // a timestamp gets 0.
      frame.timeStampNs = GST_BUFFER_PTS_IS_VALID(buffer) ? static_cast<std::int64_t>(GST_BUFFER_PTS(buffer)) : 0;
      // Layers of one simulcast sender share a track; the rid tells their frames apart.
      frame.rid = stream.ridValue();
      track->deliver(frame);
    }
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

[[noreturn]] void fail(const std::string& message) { throw ZentrelError(ZentrelErrorType::webRTC, message); }

}  // namespace

GstRtpReceiver::~GstRtpReceiver() = default;

// Null until an attach method has made a track; `attachEncoded` makes none. An audio track goes
// before a video track.
std::shared_ptr<MediaStreamTrack> GstRtpReceiver::track() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (audioTrack_) return audioTrack_;
  return track_;
}

// The tracks are called with the receiver's lock held, so ending one must not lead back into a
// method that takes it.
void GstRtpReceiver::end() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (track_) track_->end();
  if (audioTrack_) audioTrack_->end();
}

namespace {

using AudioTrackBox = Handed<std::weak_ptr<GstAudioTrack>>;

// Relies on the sink's caps of mono 32-bit floats: 3840 bytes are 960 samples, or 20 ms at 48 kHz.
// The sample is pulled even when the track is gone, and the pointer handed to the track is valid
// only until the unmap.
GstFlowReturn onDecodedAudio(GstAppSink* sink, gpointer data) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    if (auto track = static_cast<AudioTrackBox*>(data)->take().lock()) {
      track->deliver(reinterpret_cast<const float*>(map.data), static_cast<int>(map.size / sizeof(float)));
    }
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

}  // namespace

// Makes a new track on each successful call. No `Stream` is recorded for it, so `layers()`, the
// keyframe requests and the packet sinks do not know of audio attached this way.
std::shared_ptr<GstAudioTrack> GstRtpReceiver::attachAudio(GstElement* pipeline, GstPad* pad,
                                                           const std::string& encodingName,
                                                           const std::string& trackId) {
  if (encodingName != "OPUS") fail("No decoder for received audio: " + encodingName);
  std::shared_ptr<GstAudioTrack> track;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A new stream on the line is another track: a forwarding server
    // reuses a freed line for the next track under a new SSRC.
    if (audioTrack_ && audioTrack_->trackId() == trackId) fail("A second audio stream on one receiver");
    // Lets go of an earlier track. The chain built for that one holds it weakly, so its sound goes
    // nowhere once nobody else keeps the track.
    track = audioTrack_ = GstAudioTrack::remote(trackId.empty() ? makeUuid() : trackId);
  }
  GstElement* depay = gst_element_factory_make("rtpopusdepay", nullptr);
  GstElement* decoder = gst_element_factory_make("opusdec", nullptr);
  GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
  GstElement* resample = gst_element_factory_make("audioresample", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (!depay || !decoder || !convert || !resample || !sink) {
    // Fresh elements carry a floating reference; sinking it first makes the unref destroy them.
    // Once added to the pipeline, they belong to it.
    for (GstElement* e : {depay, decoder, convert, resample, sink}) {
      if (e) gst_object_unref(gst_object_ref_sink(e));
    }
    fail("Missing GStreamer elements to decode Opus");
  }
  // Concealment fills lost packets, so that playout keeps its pace.
  g_object_set(decoder, "plc", TRUE, "use-inband-fec", TRUE, nullptr);
  // `onDecodedAudio` casts the bytes according to this format; change the two together.
  GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", "rate", G_TYPE_INT, 48000,
                                      "channels", G_TYPE_INT, 1, "layout", G_TYPE_STRING, "interleaved", nullptr);
  // Samples are handed over as soon as they are decoded, not at their clock time, and the sink
  // does not hold up the pipeline's state change. With 20 buffers waiting the oldest is dropped,
  // so the decoder is never blocked by a slow track.
  g_object_set(sink, "caps", caps, "sync", FALSE, "async", FALSE, "max-buffers", 20u, "drop", TRUE, nullptr);
  gst_caps_unref(caps);
  gst_bin_add_many(GST_BIN(pipeline), depay, decoder, convert, resample, sink, nullptr);
  if (!gst_element_link_many(depay, decoder, convert, resample, sink, nullptr)) fail("Cannot link an audio decoder");
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = onDecodedAudio;
  // The appsink copies the callback table, so a local one will do; the box is freed through the
  // function given last.
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new AudioTrackBox(track), [](gpointer data) {
    auto* box = static_cast<AudioTrackBox*>(data);
    box->take();
    delete box;
  });
  // From the sink backwards, so that each element is running before the one in front of it can
  // push data.
  for (GstElement* e : {sink, resample, convert, decoder, depay}) gst_element_sync_state_with_parent(e);
  GstPad* depaySink = gst_element_get_static_pad(depay, "sink");
  // Packets can flow from here on, hence last.
  const bool linked = linkReceivedStream(pad, depaySink);
  gst_object_unref(depaySink);
  if (!linked) fail("Cannot link a received audio stream");
  return track;
}

// One entry per recorded stream, in the order they were attached; one that has had no packet yet
// shows SSRC 0 and empty names. The counters are read one after another while packets arrive, so
// an entry may mix neighbouring moments.
std::vector<ReceivedLayer> GstRtpReceiver::layers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ReceivedLayer> result;
  for (const auto& stream : streams_) {
    ReceivedLayer layer;
    layer.rid = stream->ridValue();
    {
      // Taken after `ridValue()` has returned, since that takes the same non-recursive lock. The
      // receiver's lock comes before a stream's; keep that order.
      std::lock_guard<std::mutex> streamLock(stream->mutex);
      layer.mid = stream->mid;
    }
    layer.ssrc = stream->ssrc.load();
    layer.packetsReceived = stream->packets.load();
    layer.framesReceived = stream->received.load();
    layer.keyFramesReceived = stream->keyFrames.load();
    layer.framesDecoded = stream->decoded.load();
    layer.frameWidth = stream->width.load();
    layer.frameHeight = stream->height.load();
    result.push_back(std::move(layer));
  }
  return result;
}

// Without a rid every stream is asked; with one, those whose rid matches. True means a request was
// sent upstream, not that a keyframe will come.
bool GstRtpReceiver::requestKeyFrame(const std::optional<std::string>& rid) {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Works on a copy, so that the events travel through the elements upstream without the
    // receiver's lock.
    streams = streams_;
  }
  bool asked = false;
  for (const auto& stream : streams) {
    if (rid && stream->ridValue() != *rid) continue;
    stream->requestKeyFrame();
    asked = true;
  }
  return asked;
}

// The shared pointer keeps the stream alive after the lock is released.
std::shared_ptr<GstRtpReceiver::Stream> GstRtpReceiver::streamWithSsrc(std::uint32_t ssrc) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& stream : streams_) {
    // A stream without a packet still holds SSRC 0; the flag keeps a lookup of 0 from matching it.
    if (stream->identified.load() && stream->ssrc.load() == ssrc) return stream;
  }
  return nullptr;
}

// Fails until the stream's first packet has revealed its SSRC, so a caller may have to try again.
// Duplicates are not filtered: a sink added twice gets each packet twice.
bool GstRtpReceiver::addPacketSink(std::uint32_t ssrc, std::shared_ptr<RtpPacketSink> sink) {
  auto stream = streamWithSsrc(ssrc);
  if (!stream || !sink) return false;
  std::lock_guard<std::mutex> lock(stream->sinksMutex);
  stream->sinks.push_back(std::move(sink));
  stream->hasSinks = true;
  return true;
}

// A null stream stands for all of them.
void GstRtpReceiver::removePacketSink(const RtpPacketSink* sink) { removeSink(nullptr, sink); }

void GstRtpReceiver::removePacketSink(std::uint32_t ssrc, const RtpPacketSink* sink) {
  if (auto stream = streamWithSsrc(ssrc)) removeSink(stream.get(), sink);
}

// Taking `sinksMutex` waits for a handover in progress, so after the return these streams no
// longer call the sink. The pointer is only compared, not followed.
void GstRtpReceiver::removeSink(const Stream* only, const RtpPacketSink* sink) {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    streams = streams_;
  }
  for (const auto& stream : streams) {
    if (only && stream.get() != only) continue;
    // Declared before the guard and therefore destroyed after it: a sink's destructor runs with
    // the stream unlocked.
    std::vector<std::shared_ptr<RtpPacketSink>> removed;  // released outside the lock
    std::lock_guard<std::mutex> lock(stream->sinksMutex);
    for (auto it = stream->sinks.begin(); it != stream->sinks.end();) {
      // Goes on after a match, which also removes a sink that was added more than once.
      if (it->get() == sink) {
        removed.push_back(std::move(*it));
        it = stream->sinks.erase(it);
      } else {
        ++it;
      }
    }
    stream->hasSinks = !stream->sinks.empty();
  }
}

bool GstRtpReceiver::requestKeyFrameForSsrc(std::uint32_t ssrc) {
  auto stream = streamWithSsrc(ssrc);
  if (!stream) return false;
  stream->requestKeyFrame();
  return true;
}

// For streams that are passed on without decoding. The packet sinks are served from the probe on
// webrtcbin's pad; the depayloader is there to count frames and keyframes and to send keyframe
// requests from.
void GstRtpReceiver::attachEncoded(GstElement* pipeline, GstPad* pad, const std::string& encodingName,
                                   int ridExtensionId, int midExtensionId, bool askForKeyFrames) {
  std::string depayloader;
  if (encodingName == "OPUS") {
    depayloader = "rtpopusdepay";
  } else if (auto codec = videoCodecElements(encodingName)) {
    depayloader = codec->depayloader;
  } else {
    fail("No depayloader for received media: " + encodingName);
  }
  auto stream = std::make_shared<Stream>();
  stream->ridExtensionId = ridExtensionId;
  stream->midExtensionId = midExtensionId;
  // Makes `onPacket` skip the track check, and makes a keyframe, not a decoded picture, the sign
  // that the stream has started.
  stream->decoding = false;
  // Opus has no keyframes to wait for.
  stream->asksForKeyFrames = askForKeyFrames && encodingName != "OPUS";
  GstElement* depay = gst_element_factory_make(depayloader.c_str(), nullptr);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  if (!depay || !sink) {
    for (GstElement* e : {depay, sink}) {
      if (e) gst_object_unref(gst_object_ref_sink(e));
    }
    fail("Missing GStreamer elements to depayload " + encodingName);
  }
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(pipeline), depay, sink, nullptr);
  if (!gst_element_link(depay, sink)) fail("Cannot link a depayloader");
  GstPad* depaySink = gst_element_get_static_pad(depay, "sink");
  // The stream takes over the reference, so the raw pointer stays usable for the link below.
  stream->depaySink = GRef<GstPad>::adopt(depaySink);
  GstPad* depaySrc = gst_element_get_static_pad(depay, "src");
  addProbe(depaySrc, onEncodedFrame, stream);
  gst_object_unref(depaySrc);
  // Set before the link, so that the first packet, from which SSRC and rid are read, is not
  // missed.
  addProbe(pad, onPacket, stream);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Listed before packets flow, so that a lookup by SSRC finds the stream from its first packet
    // on.
    streams_.push_back(stream);
  }
  for (GstElement* e : {sink, depay}) gst_element_sync_state_with_parent(e);
  if (!linkReceivedStream(pad, depaySink)) fail("Cannot link a received stream");
}

// Returns the track only when this call made it, and null when the stream joined the present one.
// With three simulcast layers under one track id, the first call returns the track and the other
// two return null.
std::shared_ptr<GstVideoTrack> GstRtpReceiver::attachVideo(GstElement* pipeline, GstPad* pad,
                                                           const std::string& encodingName, int ridExtensionId,
                                                           const std::string& trackId) {
  auto codec = videoCodecElements(encodingName);
  if (!codec) fail("No decoder for received video: " + encodingName);
  std::shared_ptr<GstVideoTrack> created;
  // Its mid extension id stays 0, so `layers()` reports an empty mid for decoded streams.
  auto stream = std::make_shared<Stream>();
  stream->ridExtensionId = ridExtensionId;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Simulcast layers feed one track; a stream the description names
    // another track for (a reused line) starts a new one.
    if (!track_ || (!trackId.empty() && track_->trackId() != trackId)) {
      created = track_ = GstVideoTrack::remote(trackId.empty() ? makeUuid() : trackId);
    }
    stream->track = track_;
  }

  GstElement* depay = gst_element_factory_make(codec->depayloader.c_str(), nullptr);
  GstElement* decoder = gst_element_factory_make(codec->decoder.c_str(), nullptr);
  // An empty parser name means that the decoder takes the depayloader's output directly; a null
  // `parser` is then no error.
  const bool needsParser = !codec->parser.empty();
  GstElement* parser = needsParser ? gst_element_factory_make(codec->parser.c_str(), nullptr) : nullptr;
  GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (!depay || (needsParser && !parser) || !decoder || !convert || !sink) {
    for (GstElement* e : {depay, parser, decoder, convert, sink}) {
      if (e) gst_object_unref(gst_object_ref_sink(e));
    }
    fail("Missing GStreamer elements to decode " + encodingName);
  }
  GstCaps* caps = gst_caps_from_string("video/x-raw,format=I420");
  // A short queue that drops its oldest picture: a slow track skips frames and does not fall
  // behind.
  g_object_set(sink, "caps", caps, "sync", FALSE, "async", FALSE, "max-buffers", 2u, "drop", TRUE, nullptr);
  gst_caps_unref(caps);
  GstElement* decoderInput = needsParser ? parser : decoder;
  gst_bin_add_many(GST_BIN(pipeline), depay, decoder, convert, sink, nullptr);
  if (needsParser) gst_bin_add(GST_BIN(pipeline), parser);
  const bool linked = gst_element_link(depay, decoderInput) && (!needsParser || gst_element_link(parser, decoder)) &&
                      gst_element_link_many(decoder, convert, sink, nullptr);
  if (!linked) fail("Cannot link a video decoder");

  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = onDecodedFrame;
  // The third box on this stream, beside those of the two probes.
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new StreamBox(stream), deleteBox);
  GstPad* depaySink = gst_element_get_static_pad(depay, "sink");
  stream->depaySink = GRef<GstPad>::adopt(depaySink);
  GstPad* depaySrc = gst_element_get_static_pad(depay, "src");
  addProbe(depaySrc, onEncodedFrame, stream);
  gst_object_unref(depaySrc);
  addProbe(pad, onPacket, stream);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.push_back(stream);
  }
  for (GstElement* e : {sink, convert, decoder, parser, depay}) {
    if (e) gst_element_sync_state_with_parent(e);
  }
  if (!linkReceivedStream(pad, depaySink)) fail("Cannot link a received video stream");
  return created;
}

}  // namespace zentrel::rtc::gst
