// Figures of the engine's video path, measured in one run on loopback:
// the CPU of a 720p30 three-layer VP8 sender next to a raw GStreamer
// pipeline encoding the same layers without the library; capture-to-decoded
// latency next to a raw encode-decode pipeline; frames dropped when the CPU
// is busy.

#include "bench_result.h"
#include "bench_stats.h"
#include "engine/engine_queue.h"
#include "engine/peer_connection_factory.h"
#include "video/buffer_capturer_impl.h"
#include "video_pattern.h"

#include <zentrel/buffer_capturer.h>
#include <zentrel/logging.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace zentrel {
namespace {

using bench::Clock;
using bench::cpuSeconds;
using bench::percentile;
using namespace std::chrono_literals;

// Pre-drawn frames, so that drawing costs neither side anything.
std::vector<std::shared_ptr<PixelBuffer>> frames(int width, int height, int count) {
  std::vector<std::shared_ptr<PixelBuffer>> all;
  // The index goes into the picture as its counter, which measureLatency later reads back from
  // decoded frames.
  for (int i = 0; i < count; ++i) all.push_back(test::patternFrame(width, height, static_cast<std::uint32_t>(i)));
  return all;
}

// Runs `push(i)` at `fps` for `duration`; returns the CPU cores used
// meanwhile (all threads of the process).
template <class F>
double coresWhile(F push, int fps, std::chrono::seconds duration) {
  // CPU time of the whole process divided by wall time, so 5 CPU seconds over 10 seconds is 0.5
  // cores. Anything else running in the process meanwhile is counted too.
  const double cpu0 = cpuSeconds();
  const auto start = Clock::now();
  int i = 0;
  while (Clock::now() - start < duration) {
    push(i);
    ++i;
    // Each deadline is computed from `start`, not from the previous frame, so delays do not add
    // up: at 30 fps, i = 30 is due at exactly 1,000,000 µs. When `push` runs late the sleep
    // returns at once and the loop catches up.
    std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / fps));
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return (cpuSeconds() - cpu0) / wall;
}

// -- the raw pipeline --------------------------------------------------------

struct RawPipeline {
  GstElement* pipeline = nullptr;
  GstElement* appsrc = nullptr;

  // Parses and starts a pipeline in one step. The description must name its appsrc "src", since
  // push() feeds the element found under that name.
  explicit RawPipeline(const std::string& description) {
    GError* error = nullptr;
    pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline) throw std::runtime_error(error ? error->message : "parse failed");
    // The lookup returns a new reference, which the destructor gives back separately from the
    // pipeline's.
    appsrc = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }
  ~RawPipeline() {
    // GStreamer elements must be back in the NULL state before their last reference goes; this
    // also stops the streaming threads.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(appsrc);
    gst_object_unref(pipeline);
  }
  // Copies like the library's source does, then pushes.
  void push(const PixelBuffer& frame) {
    // BGRA takes four bytes per pixel, so a 1280x720 frame has rows of 5120 bytes and a buffer of
    // 3,686,400.
    const std::size_t row = static_cast<std::size_t>(frame.width()) * 4;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, row * frame.height(), nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    auto lock = frame.lockForReading();
    // Copied row by row because the source's stride may be wider than its pixels, while the
    // GStreamer buffer is packed tightly.
    for (int y = 0; y < frame.height(); ++y) std::memcpy(map.data + y * row, lock.baseAddress() + y * lock.bytesPerRow(), row);
    gst_buffer_unmap(buffer, &map);
    // The appsrc takes ownership of the buffer, so there is no unref here.
    gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
  }
};

// Builds one source feeding three VP8 branches at a quarter, half and full size, the same scales
// that Call gives its layers.
std::string rawSimulcast(int width, int height, const char* sink) {
  std::string text = "appsrc name=src is-live=true format=time do-timestamp=true caps=video/x-raw,format=BGRA,width=" +
                     std::to_string(width) + ",height=" + std::to_string(height) +
                     ",framerate=0/1 ! videoconvert ! video/x-raw,format=I420 ! tee name=t ";
  for (int scale : {4, 2, 1}) {
    // The one-buffer leaky queue gives each branch its own thread and discards the older frame
    // when the encoder falls behind, so one slow branch does not hold up the tee.
    text += "t. ! queue leaky=downstream max-size-buffers=1 ! videoscale ! video/x-raw,width=" +
            std::to_string(width / scale / 2 * 2) + ",height=" + std::to_string(height / scale / 2 * 2) +
            " ! vp8enc deadline=1 threads=1 lag-in-frames=0 end-usage=cbr ! rtpvp8pay ! " + sink + " ";
  }
  return text;
}

// -- the library's sender ------------------------------------------------------

class Side : public rtc::PeerConnectionDelegate,
             public rtc::VideoRenderer,
             public std::enable_shared_from_this<Side> {
 public:
  std::shared_ptr<rtc::PeerConnection> pc;
  // Weak, so that the two sides do not keep each other's connection alive through their own.
  std::weak_ptr<rtc::PeerConnection> peer;
  // Call sets this before creating the connection, because it is read when the remote track
  // arrives during negotiation.
  bool decode = true;
  std::function<void(const rtc::VideoFrame&)> onFrame;

  void peerConnectionDidGenerateIceCandidate(rtc::PeerConnection&, const IceCandidate& candidate) override {
    if (auto other = peer.lock()) other->addIceCandidate(candidate, [](std::exception_ptr) {});
  }
  void peerConnectionDidAddReceiverStreams(rtc::PeerConnection&, std::shared_ptr<rtc::RtpReceiver> receiver,
                                           std::vector<std::shared_ptr<rtc::MediaStream>>) override {
    auto track = std::dynamic_pointer_cast<rtc::VideoTrack>(receiver->track());
    if (!track) return;
    // Measuring the sender: the receiving side drops packets before decoding.
    track->setShouldReceive(decode);
    // Requires this Side to be owned by a shared_ptr, as Call arranges with make_shared.
    track->addRenderer(shared_from_this());
  }
  void renderFrame(const rtc::VideoFrame& frame) override {
    if (onFrame) onFrame(frame);
  }
};

template <class T>
T waitFor(std::function<void(std::function<void(T, std::exception_ptr)>)> start) {
  // A promise can only be moved, but std::function needs a copyable callable, so the callback
  // shares the promise through a pointer. The wait has no time limit, and an error passed to the
  // callback is thrown in the waiting thread.
  auto promise = std::make_shared<std::promise<T>>();
  start([promise](T value, std::exception_ptr error) {
    if (error) promise->set_exception(error);
    else promise->set_value(std::move(value));
  });
  return promise->get_future().get();
}

// A complete loopback call: the constructor returns only after offer and answer are applied on
// both ends, and the destructor stops capturing before it closes the connections.
struct Call {
  std::shared_ptr<Side> sender = std::make_shared<Side>();
  std::shared_ptr<Side> receiver = std::make_shared<Side>();
  std::shared_ptr<rtc::VideoSource> source;
  std::shared_ptr<rtc::VideoTrack> track;
  std::shared_ptr<BufferCapturer> capturer;
  std::shared_ptr<rtc::RtpTransceiver> transceiver;

  explicit Call(bool decode) {
    auto& factory = rtc::PeerConnectionFactory::shared();
    factory.setAllowedLocalAddresses({"127.0.0.1"});
    receiver->decode = decode;
    sender->pc = factory.peerConnection({}, {}, sender);
    receiver->pc = factory.peerConnection({}, {}, receiver);
    sender->peer = receiver->pc;
    receiver->peer = sender->pc;
    source = factory.videoSource(false);
    track = factory.videoTrack(source, "bench");
    capturer = BufferCapturer::Impl::create(source, {});
    capturer->startCapture();
    std::vector<rtc::RtpEncodingParameters> layers(3);
    const char* rids[] = {"q", "h", "f"};
    for (int i = 0; i < 3; ++i) {
      layers[i].rid = rids[i];
      // Shifting gives 4, 2 and 1, so "q" is a quarter of the size in each dimension, "h" half and
      // "f" full.
      layers[i].scaleResolutionDownBy = 4 >> i;
    }
    rtc::RtpTransceiverInit send;
    send.direction = rtc::RtpTransceiverDirection::sendOnly;
    send.sendEncodings = layers;
    transceiver = sender->pc->addTransceiverWithTrack(track, send);
    rtc::RtpTransceiverInit receive;
    receive.direction = rtc::RtpTransceiverDirection::recvOnly;
    receive.sendEncodings = layers;
    receiver->pc->addTransceiver(rtc::MediaType::video, receive);
    using Description = std::optional<SessionDescription>;
    auto describe = [](std::shared_ptr<rtc::PeerConnection> pc, bool offer) {
      return *waitFor<Description>([&](auto done) {
        if (offer) pc->offerForConstraints({}, done);
        else pc->answerForConstraints({}, done);
      });
    };
    auto apply = [](std::shared_ptr<rtc::PeerConnection> pc, const SessionDescription& d, bool local) {
      waitFor<int>([&](auto done) {
        // These completions report only an error, so a dummy 0 lets the same waitFor serve them.
        auto completion = [done](std::exception_ptr e) { done(0, e); };
        if (local) pc->setLocalDescription(d, completion);
        else pc->setRemoteDescription(d, completion);
      });
    };
    auto offer = describe(sender->pc, true);
    // Each description is applied locally by the side that made it before the other side gets it,
    // and the receiver must hold the offer before it can answer.
    apply(sender->pc, offer, true);
    apply(receiver->pc, offer, false);
    auto answer = describe(receiver->pc, false);
    apply(receiver->pc, answer, true);
    apply(sender->pc, answer, false);
  }
  ~Call() {
    capturer->stopCapture();
    sender->pc->close();
    receiver->pc->close();
  }
  std::uint64_t dropped() const {
    std::uint64_t sum = 0;
    // The layer counters run from the start of the call, so a caller interested in one period
    // subtracts an earlier reading.
    for (const auto& layer : transceiver->sender()->layers()) sum += layer.framesDropped;
    return sum;
  }
};

void measureCpu() {
  const auto pictures = frames(1280, 720, 30);
  double raw = 0;
  {
    // Lives in its own scope so that its threads are gone before the library is measured;
    // cpuSeconds covers the whole process and would mix the two.
    RawPipeline pipeline(rawSimulcast(1280, 720, "fakesink sync=false"));
    coresWhile([&](int i) { pipeline.push(*pictures[i % pictures.size()]); }, 30, 2s);  // warm-up
    raw = coresWhile([&](int i) { pipeline.push(*pictures[i % pictures.size()]); }, 30, 10s);
  }
  double library = 0;
  {
    // Decoding is switched off so that the receiving end, which shares this process, adds as
    // little CPU as possible to the sender's figure.
    Call call(false);
    coresWhile([&](int i) { call.capturer->capture(pictures[i % pictures.size()]); }, 30, 2s);
    library = coresWhile([&](int i) { call.capturer->capture(pictures[i % pictures.size()]); }, 30, 10s);
  }
  std::printf("720p30, three VP8 layers: library sender %.3f cores (the receiving connection drops the packets "
              "before decoding), raw pipeline %.3f cores\n", library, raw);
  bench::reportResult("video_bench", {"sender CPU, 720p30 x3 VP8", library, "cores"},
                      bench::Measure{"raw GStreamer pipeline, same layers", raw, "cores"});
}

void measureLatency() {
  constexpr int kWidth = 640;
  constexpr int kHeight = 360;
  constexpr int kFrames = 300;
  constexpr int kWarmUpFrames = 60;  // the first keyframes and the jitter buffer settling
  // 256 distinct pictures tie each decoded frame to a slot in `sentAt`. Frame 300 reuses slot 44,
  // and a slot is overwritten after 256 / 30, about 8.5 seconds, so latencies must stay well below
  // that.
  const auto pictures = frames(kWidth, kHeight, 256);
  std::mutex mutex;
  std::vector<Clock::time_point> sentAt(256);
  int pushedSoFar = 0;  // under the mutex
  std::vector<double> library;
  {
    Call call(true);
    call.receiver->onFrame = [&](const rtc::VideoFrame& frame) {
      // Only the full-size layer counts, since that is the one the raw pipeline encodes.
      if (frame.rid != "f") return;
      auto counter = test::patternCounter(*frame.buffer);
      if (!counter) return;
      std::lock_guard<std::mutex> lock(mutex);
      // The test is on how many frames have been pushed by now, not on which frame arrived: with
      // 59 pushed a sample is skipped, from 60 on it is kept.
      if (pushedSoFar >= kWarmUpFrames) {
        library.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sentAt[*counter]).count());
      }
    };
    coresWhile([&](int i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Stamped before capture, so the cost of handing the frame over is part of the latency.
        // The mutex is released first because the render callback takes it too.
        sentAt[i % 256] = Clock::now();
        pushedSoFar = i + 1;
      }
      call.capturer->capture(pictures[i % 256]);
    }, 30, std::chrono::seconds(kFrames / 30));
  }
  // The raw reference: the same top layer encoded, payloaded, depayloaded
  // and decoded in one pipeline, without a network or the library.
  std::vector<double> raw;
  {
    RawPipeline pipeline("appsrc name=src is-live=true format=time do-timestamp=true caps=video/x-raw,format=BGRA,width=" +
                         std::to_string(kWidth) + ",height=" + std::to_string(kHeight) +
                         ",framerate=0/1 ! videoconvert ! video/x-raw,format=I420 ! queue leaky=downstream max-size-buffers=1"
                         " ! vp8enc deadline=1 threads=1 lag-in-frames=0 end-usage=cbr ! rtpvp8pay ! rtpvp8depay ! "
                         "vp8dec ! appsink name=out sync=false emit-signals=false");
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline.pipeline), "out");
    std::atomic<bool> running{true};
    std::thread reader([&] {
      while (running) {
        // The 100 ms limit makes the pull return empty now and then, so the loop can notice that
        // `running` went false; an unlimited pull could leave join() hanging.
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 100 * GST_MSECOND);
        if (!sample) continue;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
          auto i420 = std::make_shared<rtc::I420Buffer>(kWidth, kHeight);
          // Only the luma plane is copied, so the counter is read from brightness alone. 640 is a
          // multiple of 4, so GStreamer's default I420 rows carry no padding here.
          std::memcpy(i420->dataY(), map.data, static_cast<std::size_t>(kWidth) * kHeight);
          gst_buffer_unmap(buffer, &map);
          if (auto counter = test::patternCounter(*i420)) {
            std::lock_guard<std::mutex> lock(mutex);
            if (pushedSoFar >= kWarmUpFrames) {
              raw.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sentAt[*counter]).count());
            }
          }
        }
        gst_sample_unref(sample);
      }
    });
    coresWhile([&](int i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        sentAt[i % 256] = Clock::now();
        pushedSoFar = i + 1;
      }
      pipeline.push(*pictures[i % 256]);
    }, 30, std::chrono::seconds(kFrames / 30));
    running = false;
    // The reader must be finished before its sink reference is dropped and the pipeline is torn
    // down at the end of this scope.
    reader.join();
    gst_object_unref(out);
  }
  const double median = percentile(library, 0.5);
  const double p99 = percentile(library, 0.99);
  std::printf("capture to decoded after %d warm-up frames, 640x360 top layer: median %.1f ms, p99 %.1f ms (%zu frames); raw pipeline "
              "median %.1f ms, p99 %.1f ms\n",
              kWarmUpFrames, median, p99, library.size(), percentile(raw, 0.5), percentile(raw, 0.99));
  bench::reportResult("video_bench", {"capture-to-decoded median", median, "ms"},
                      bench::Measure{"raw encode-decode pipeline median", percentile(raw, 0.5), "ms"});
  bench::reportResult("video_bench", {"capture-to-decoded p99", p99, "ms"},
                      bench::Measure{"raw encode-decode pipeline p99", percentile(raw, 0.99), "ms"});
}

void measureDropsUnderLoad() {
  const auto pictures = frames(1280, 720, 30);
  Call call(false);
  coresWhile([&](int i) { call.capturer->capture(pictures[i % pictures.size()]); }, 30, 2s);
  // Taken after two seconds of normal running, so drops while the encoders start up are left out
  // of the result.
  const std::uint64_t before = call.dropped();
  std::atomic<bool> busy{true};
  std::vector<std::thread> hogs;
  // hardware_concurrency() may return 0, so at least 8 threads spin; a machine with 8 hardware
  // threads gets 32.
  const unsigned hogCount = 4 * std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < hogCount; ++i) {
    hogs.emplace_back([&] {
      // Volatile keeps the compiler from optimizing the counting work away.
      volatile std::uint64_t spin = 0;
      while (busy) spin = spin + 1;
    });
  }
  int pushed = 0;
  coresWhile([&](int i) {
    call.capturer->capture(pictures[i % pictures.size()]);
    // Counts the pushes really made, as a starved loop may manage fewer than 300 in ten seconds.
    // 300 pushes offer 900 layer frames.
    ++pushed;
  }, 30, 10s);
  busy = false;
  for (auto& hog : hogs) hog.join();
  const double dropped = static_cast<double>(call.dropped() - before);
  std::printf("under a CPU load of %u spinning threads: %.0f of %d frames x 3 layers dropped;", hogCount, dropped,
              pushed);
  // These totals cover the whole call including the warm-up, so their drops can add up to more
  // than the figure printed before them.
  for (const auto& layer : call.transceiver->sender()->layers()) {
    std::printf(" %s: %llu encoded, %llu dropped in all", layer.rid.c_str(),
                static_cast<unsigned long long>(layer.framesEncoded), static_cast<unsigned long long>(layer.framesDropped));
  }
  std::printf("\n");
  bench::reportResult("video_bench", {"layer frames dropped under CPU load", dropped, "frames"},
                      bench::Measure{"layer frames offered", 3.0 * pushed, "frames"});
}

}  // namespace
}  // namespace zentrel

int main(int argc, char** argv) {
  // Must come first, because measureCpu starts with a raw pipeline that calls GStreamer directly.
  gst_init(&argc, &argv);
  zentrel::measureCpu();
  zentrel::measureLatency();
  zentrel::measureDropsUnderLoad();
  return 0;
}
