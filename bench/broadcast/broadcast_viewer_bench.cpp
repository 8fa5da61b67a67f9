// The headline job measured: the extension program (a process of its own)
// streams its stamped test pattern at 30 fps, a host room in this process
// publishes it by itself (BroadcastManager's automatic publishing) through
// the in-process local server, and a viewer room in this process decodes
// it. For 1280x720 and 1920x1080 it prints:
//  - the viewer's frames per second (stamped frames decoded in the measured
//    stretch);
//  - the extension-to-viewer latency, median and 99th percentile: each
//    decoded frame's stamp (CLOCK_MONOTONIC at drawing in the extension)
//    against CLOCK_MONOTONIC when the viewer's renderer gets it;
//  - where that time goes. Two points are measured on every frame: the
//    host's capture path (a renderer of the local screen-share track) and
//    the viewer's decoder. Within each leg, the codec stages are measured
//    alone on the same frames in this process after the run (TurboJPEG as
//    the uploader sets it up, vp8enc and vp8dec as the engine sets them
//    up, and the remote track's conversion of the decoded picture to the
//    BGRA its renderers get), and the rest of the leg is what is left: the
//    socket and capture path in the first; RTP, the server, the jitter
//    buffer and every wait in the second;
// next to the broadcast road's raw codec figure measured in the same run
// (TurboJPEG encode plus decode of the same frames in one thread, as
// broadcast_road_bench measures it).
//   broadcast_viewer_bench [seconds measured per size, default 8]
#include <zentrel/broadcast_manager.h>
#include <zentrel/bundle_info.h>
#include <zentrel/local_participant.h>
#include <zentrel/local_track_publication.h>
#include <zentrel/local_video_track.h>
#include <zentrel/main_screen.h>
#include <zentrel/pixel_buffer.h>
#include <zentrel/remote_participant.h>
#include <zentrel/remote_track_publication.h>
#include <zentrel/remote_video_track.h>
#include <zentrel/room.h>
#include <zentrel/room_options.h>
#include <zentrel/video_renderer.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_result.h"
#include "bench_stats.h"
#include "broadcast/broadcast_host.h"
#include "common/child_process.h"
#include "engine/video_frame.h"
#include "frame_stamp.h"
#include "room/bench_server.h"
#include "test_pattern_source.h"

namespace {

using namespace zentrel;
using namespace std::chrono_literals;
using bench::Clock;
using bench::median;
using bench::percentile;

constexpr const char* kGroup = "group.io.zentrel.example";
const std::string kRoom = "bench-broadcast";
const std::string kExtension = ZENTREL_EXTENSION;
constexpr int kFps = 30;
constexpr auto kWarmUp = 3s;  // the first keyframes, the encoder's rate control and the jitter buffer settling
constexpr int kDistinctFrames = 30;

struct Size {
  int width, height;
  int bitrate;  // the host's screen-share encoding, at kFps
};

// -- the live run ------------------------------------------------------------------

// The age of each stamped frame (by counter) when it reaches one point, over
// the measured stretch only.
class StampTap : public VideoRenderer {
 public:
  void renderFrame(const VideoFrame& frame) override {
    if (!frame.buffer || !recording_.load(std::memory_order_acquire)) return;
    const auto stamp = tools::readFrameStamp(*frame.buffer);
    const std::uint32_t now = tools::frameStampClockUs();
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_;
    size_ = frame.dimensions();
    if (!stamp) return;
    ++stamped_;
    agesUs_.emplace(stamp->counter, tools::frameStampElapsedUs(stamp->captureTimeUs, now));
  }
  void record(bool on) { recording_.store(on, std::memory_order_release); }
  std::map<std::uint16_t, std::uint32_t> agesUs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return agesUs_;
  }
  int frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  int stamped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stamped_;
  }
  Dimensions size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return size_;
  }

 private:
  std::atomic<bool> recording_{false};
  mutable std::mutex mutex_;
  std::map<std::uint16_t, std::uint32_t> agesUs_;
  int frames_ = 0;
  int stamped_ = 0;
  Dimensions size_ = Dimensions::zero;
};

struct Live {
  std::vector<double> totalMs;         // extension -> viewer, every stamped frame the viewer decoded
  std::vector<double> toHostMs;        // extension -> host capture path, frames seen at both points
  std::vector<double> hostToViewerMs;  // host capture path -> viewer, the same frames
  double viewerFps = 0;
  int viewerFrames = 0;
  int viewerStamped = 0;
  double hostFps = 0;
  Dimensions viewerSize = Dimensions::zero;
};

bool waitUntil(const std::function<bool()>& condition, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

Live runLive(server::Server& server, const Size& size, double seconds) {
  MainScreen::setSize({size.width, size.height});
  RoomOptions options;
  options.defaultScreenShareCaptureOptions.dimensions = {size.width, size.height};
  options.defaultVideoPublishOptions.screenShareEncoding = VideoEncoding{size.bitrate, kFps};
  if (!options.defaultScreenShareCaptureOptions.useBroadcastExtension) throw std::runtime_error("not a broadcast host");
  auto host = Room::create(nullptr, std::nullopt, options);
  host->connect(server.url(), server.mintToken("host", kRoom, std::chrono::hours(1)));

  // The viewer is someone elsewhere: made while this process is no
  // broadcast host, so it never publishes the screen itself.
  const BundleInfo hostBundle = BundleInfo::main();
  BundleInfo::main().replaceContents(BundleInfo{});
  auto viewer = Room::create();
  BundleInfo::main().replaceContents(hostBundle);
  viewer->connect(server.url(), server.mintToken("viewer", kRoom, std::chrono::hours(1)));

  test::ChildProcess extension(kExtension, {"--width", std::to_string(size.width), "--height",
                                            std::to_string(size.height), "--fps", std::to_string(kFps),
                                            "--audio-ms", "0", "--mic-per-second", "0"});
  auto local = host->localParticipant();
  if (!waitUntil([&] { return local->localVideoTracks().size() == 1; }, 30s)) {
    throw std::runtime_error("the host published no screen share: " + extension.errors());
  }
  // The host's point records from the start: a frame the viewer decodes
  // in the measured stretch may have been captured before it.
  auto hostTap = std::make_shared<StampTap>();
  hostTap->record(true);
  auto published = std::dynamic_pointer_cast<LocalVideoTrack>(local->localVideoTracks()[0]->track());
  if (!published) throw std::runtime_error("the screen share has no video track");
  published->addVideoRenderer(hostTap);

  std::shared_ptr<RemoteVideoTrack> screen;
  const bool subscribed = waitUntil(
      [&] {
        for (const auto& [identity, participant] : viewer->remoteParticipants()) {
          for (const auto& [sid, publication] : participant->trackPublications()) {
            if (publication->source() == TrackSource::screenShareVideo) {
              screen = std::dynamic_pointer_cast<RemoteVideoTrack>(publication->track());
            }
          }
        }
        return screen != nullptr;
      },
      30s);
  if (!subscribed) throw std::runtime_error("the viewer got no screen share");
  auto viewerTap = std::make_shared<StampTap>();
  screen->addVideoRenderer(viewerTap);

  std::this_thread::sleep_for(kWarmUp);
  const int hostBefore = hostTap->stamped();
  viewerTap->record(true);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));  // the measured stretch
  viewerTap->record(false);
  const int hostDuring = hostTap->stamped() - hostBefore;
  hostTap->record(false);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  Live live;
  const auto atHost = hostTap->agesUs();
  for (const auto& [counter, ageUs] : viewerTap->agesUs()) {
    live.totalMs.push_back(ageUs / 1000.0);
    if (const auto found = atHost.find(counter); found != atHost.end() && found->second <= ageUs) {
      live.toHostMs.push_back(found->second / 1000.0);
      live.hostToViewerMs.push_back((ageUs - found->second) / 1000.0);
    }
  }
  live.viewerFrames = viewerTap->frames();
  live.viewerStamped = viewerTap->stamped();
  live.viewerFps = live.viewerStamped / elapsed;
  live.hostFps = hostDuring / elapsed;
  live.viewerSize = viewerTap->size();

  BroadcastManager::shared().requestStop();
  extension.waitForExit(10s);
  waitUntil([&] { return local->localVideoTracks().empty(); }, 10s);
  viewer->disconnect();
  host->disconnect();
  return live;
}

// -- the stages measured alone -------------------------------------------------------

std::vector<std::shared_ptr<PixelBuffer>> patternFrames(int width, int height) {
  extension::TestPatternSource source(width, height);
  std::vector<std::shared_ptr<PixelBuffer>> frames;
  for (int i = 0; i < kDistinctFrames; ++i) {
    auto buffer = PixelBuffer::create(width, height, PixelBuffer::Initialization::uninitialized);
    source.draw(*buffer, static_cast<std::uint64_t>(i));
    frames.push_back(std::move(buffer));
  }
  return frames;
}

struct JpegCost {
  double encodeMs = 0;  // medians per frame
  double decodeMs = 0;
  double rawFps = 0;    // encode plus decode in one thread, as broadcast_road_bench's raw figure
  double rawMsPerFrame = 0;
};

// Quality 100, 4:4:4, as the uploader encodes; decoded to BGRA, as the
// receiver does.
JpegCost jpegCost(const std::vector<std::shared_ptr<PixelBuffer>>& frames, double seconds) {
  const int width = frames[0]->width();
  const int height = frames[0]->height();
  tjhandle compressor = tjInitCompress();
  tjhandle decompressor = tjInitDecompress();
  unsigned long capacity = tjBufSize(width, height, TJSAMP_444);
  unsigned char* jpeg = tjAlloc(static_cast<int>(capacity));
  std::vector<unsigned char> decoded(static_cast<std::size_t>(width) * height * 4);
  std::vector<double> encode, decode;
  const auto start = Clock::now();
  std::size_t count = 0;
  while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
    const auto& frame = *frames[count % frames.size()];
    const auto pixels = frame.lockForReading();
    unsigned long size = capacity;
    const auto t0 = Clock::now();
    const bool encoded = tjCompress2(compressor, pixels.baseAddress(), width, static_cast<int>(pixels.bytesPerRow()),
                                     height, TJPF_BGRA, &jpeg, &size, TJSAMP_444, 100, TJFLAG_NOREALLOC) == 0;
    const auto t1 = Clock::now();
    if (!encoded || tjDecompress2(decompressor, jpeg, size, decoded.data(), width, width * 4, height, TJPF_BGRA, 0) != 0) {
      throw std::runtime_error(tjGetErrorStr2(compressor));
    }
    const auto t2 = Clock::now();
    encode.push_back(bench::millisBetween(t0, t1));
    decode.push_back(bench::millisBetween(t1, t2));
    ++count;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  tjFree(jpeg);
  tjDestroy(compressor);
  tjDestroy(decompressor);
  return {median(encode), median(decode), count / elapsed, elapsed * 1000 / count};
}

// One GStreamer pipeline from an appsrc named "src" to an appsink named
// "out", driven one buffer at a time.
class Pipeline {
 public:
  explicit Pipeline(const std::string& description) {
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &error);
    if (!pipeline_) {
      const std::string message = error ? error->message : "parse failed";
      if (error) g_error_free(error);
      throw std::runtime_error(message);
    }
    src_ = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
    sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~Pipeline() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(src_);
    gst_object_unref(sink_);
    gst_object_unref(pipeline_);
  }
  // Pushes `buffer` (taking it) and waits for what comes out.
  GstSample* pass(GstBuffer* buffer) {
    gst_app_src_push_buffer(GST_APP_SRC(src_), buffer);
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 10 * GST_SECOND);
    if (!sample) throw std::runtime_error("nothing came out of the pipeline");
    return sample;
  }

 private:
  GstElement* pipeline_ = nullptr;
  GstElement* src_ = nullptr;
  GstElement* sink_ = nullptr;
};

struct Vp8Cost {
  double encodeMs = 0;  // medians per frame
  double decodeMs = 0;
  double toBgraMs = 0;
};

// BGRA -> I420 -> vp8enc (realtime, one thread, constant bit rate, as the
// engine's senders) and vp8dec -> I420 (as the engine's receivers), each
// frame timed from push to output; then the library's conversion of a
// decoded I420 picture into the BGRA pixel buffer that renderers get.
Vp8Cost vp8Cost(const std::vector<std::shared_ptr<PixelBuffer>>& frames, int bitrate, int count) {
  const int width = frames[0]->width();
  const int height = frames[0]->height();
  const std::string size = "width=" + std::to_string(width) + ",height=" + std::to_string(height) +
                           ",framerate=" + std::to_string(kFps) + "/1";
  Pipeline encoder("appsrc name=src format=time caps=video/x-raw,format=BGRA," + size +
                   " ! videoconvert ! video/x-raw,format=I420 ! vp8enc deadline=1 threads=1 lag-in-frames=0 "
                   "end-usage=cbr keyframe-max-dist=3000 target-bitrate=" +
                   std::to_string(bitrate) + " ! appsink name=out sync=false");
  Pipeline decoder("appsrc name=src format=time caps=video/x-vp8," + size +
                   " ! vp8dec ! videoconvert ! video/x-raw,format=I420 ! appsink name=out sync=false");
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  std::vector<double> encode, decode, toBgra;
  for (int i = 0; i < count; ++i) {
    const auto& frame = *frames[i % frames.size()];
    GstBuffer* raw = gst_buffer_new_allocate(nullptr, row * height, nullptr);
    GstMapInfo map;
    gst_buffer_map(raw, &map, GST_MAP_WRITE);
    {
      const auto pixels = frame.lockForReading();
      for (int y = 0; y < height; ++y) std::memcpy(map.data + y * row, pixels.baseAddress() + y * pixels.bytesPerRow(), row);
    }
    gst_buffer_unmap(raw, &map);
    GST_BUFFER_PTS(raw) = static_cast<GstClockTime>(i) * GST_SECOND / kFps;
    GST_BUFFER_DURATION(raw) = GST_SECOND / kFps;

    const auto t0 = Clock::now();
    GstSample* encoded = encoder.pass(raw);
    const auto t1 = Clock::now();
    GstSample* picture = decoder.pass(gst_buffer_ref(gst_sample_get_buffer(encoded)));
    const auto t2 = Clock::now();
    gst_sample_unref(encoded);
    gst_sample_unref(picture);
    encode.push_back(bench::millisBetween(t0, t1));
    decode.push_back(bench::millisBetween(t1, t2));
  }
  const rtc::I420Buffer decoded(width, height);
  for (int i = 0; i < std::max(5, count / 10); ++i) {
    const auto t0 = Clock::now();
    const auto pixels = decoded.toPixelBuffer();
    toBgra.push_back(bench::millisSince(t0));
  }
  return {median(encode), median(decode), median(toBgra)};
}

// -- the report ------------------------------------------------------------------------

// False when the run measured nothing.
bool report(const Size& size, const Live& live, const JpegCost& jpeg, const Vp8Cost& vp8) {
  char name[32];
  std::snprintf(name, sizeof(name), "%dx%d", size.width, size.height);
  const double total = median(live.totalMs);
  const double p99 = percentile(live.totalMs, 0.99);
  const double toHost = median(live.toHostMs);
  const double toViewer = median(live.hostToViewerMs);
  std::printf("\n%s at %d fps, VP8 %.1f Mbit/s: the viewer decoded %.1f fps (%d frames, %d stamped, at %dx%d; the "
              "host captured %.1f fps)\n",
              name, kFps, size.bitrate / 1e6, live.viewerFps, live.viewerFrames, live.viewerStamped,
              live.viewerSize.width, live.viewerSize.height, live.hostFps);
  std::printf("  extension to viewer: median %.1f ms, p99 %.1f ms over %zu frames\n", total, p99, live.totalMs.size());
  std::printf("  %-44s %9s %8s\n", "stage", "median", "share");
  const auto line = [&](const char* stage, double ms) {
    std::printf("  %-44s %6.1f ms %7.0f%%\n", stage, ms, total > 0 ? ms / total * 100 : 0.0);
  };
  line("JPEG encode (measured alone)", jpeg.encodeMs);
  line("socket, capture path (the rest of the leg)", toHost - jpeg.encodeMs - jpeg.decodeMs);
  line("JPEG decode (measured alone)", jpeg.decodeMs);
  line("  extension to host capture (measured)", toHost);
  line("VP8 encode with conversion (measured alone)", vp8.encodeMs);
  line("RTP, server, jitter buffer, waits (the rest)", toViewer - vp8.encodeMs - vp8.decodeMs - vp8.toBgraMs);
  line("VP8 decode (measured alone)", vp8.decodeMs);
  line("I420 to BGRA for renderers (measured alone)", vp8.toBgraMs);
  line("  host capture to viewer decode (measured)", toViewer);
  std::printf("  raw JPEG encode+decode (the broadcast road's reference): %.1f fps, %.2f ms per frame\n", jpeg.rawFps,
              jpeg.rawMsPerFrame);

  const std::string prefix = std::string(name) + " ";
  const bench::Measure raw{"raw JPEG encode+decode frame rate", jpeg.rawFps, "fps"};
  const bench::Measure rawTime{"raw JPEG encode+decode time per frame", jpeg.rawMsPerFrame, "ms"};
  bench::reportResult("broadcast_viewer", {prefix + "viewer frame rate", live.viewerFps, "fps"}, raw);
  bench::reportResult("broadcast_viewer", {prefix + "extension to viewer latency, median", total, "ms"}, rawTime);
  bench::reportResult("broadcast_viewer", {prefix + "extension to viewer latency, p99", p99, "ms"}, rawTime);
  if (live.viewerStamped == 0) {
    bench::reportFailure("broadcast_viewer", prefix + "the viewer read no frame stamp");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 8.0;
  gst_init(nullptr, nullptr);
  test::becomeBroadcastHost(kGroup);
  auto server = bench::startBenchServer();
  std::printf("Broadcast to a viewer: extension process -> host room -> local server -> viewer room, %d fps, "
              "%.0f s measured per size after %lld s\n",
              kFps, seconds, static_cast<long long>(kWarmUp.count()));
  const std::vector<Size> sizes = {{1280, 720, 3'000'000}, {1920, 1080, 4'000'000}};
  int status = 0;
  for (const auto& size : sizes) {
    try {
      const Live live = runLive(*server, size, seconds);
      const auto frames = patternFrames(size.width, size.height);
      const JpegCost jpeg = jpegCost(frames, 2.0);
      const Vp8Cost vp8 = vp8Cost(frames, size.bitrate, 90);
      if (!report(size, live, jpeg, vp8)) status = 1;
    } catch (const std::exception& e) {
      std::printf("%dx%d: %s\n", size.width, size.height, e.what());
      bench::reportFailure("broadcast_viewer", std::to_string(size.width) + "x" + std::to_string(size.height) + ": " +
                                                   e.what());
      status = 1;
    }
  }
  std::printf("\nShares are of the median extension-to-viewer latency. The rest of a leg is its measured median "
              "less the stages measured alone, so it holds every wait and copy between them.\n");
  server->stop();
  return status;
}
