// Frames per second through the whole road of a broadcast frame
// (BroadcastUploader: JPEG encoding and send task; the Unix socket with its
// framing; BroadcastReceiver: receive and JPEG decoding), next to the raw
// codec work on the same frames: TurboJPEG encode plus decode in one thread.
//
// The road runs as it does in use: the extension side offers a frame as
// soon as the previous one has left (the uploader drops frames while one is
// in flight), the host decodes on its own thread, so encoding and decoding
// overlap. Besides frames per second it prints the CPU time per frame of
// the whole process, the fairer measure of what the road costs on top of
// the codec work.
//   broadcast_road_bench [seconds per measurement, default 3]
#include "bench_result.h"
#include "bench_stats.h"
#include "broadcast/broadcast_receiver.h"
#include "broadcast/broadcast_uploader.h"
#include "support/task.h"
#include "test_pattern_source.h"

#include <zentrel/pixel_buffer.h>
#include <zentrel/sample_buffer.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace zentrel;
using bench::Clock;
using bench::cpuSeconds;

constexpr int distinctFrames = 30;

template <class T>
T block(asio::awaitable<T> body) {
  return asio::co_spawn(Executors::makeStrand(), std::move(body), asio::use_future).get();
}

struct Result {
  double fps = 0;
  double cpuMsPerFrame = 0;
  double jpegKiB = 0;
};

std::vector<std::shared_ptr<PixelBuffer>> makeFrames(int width, int height) {
  extension::TestPatternSource source(width, height);
  std::vector<std::shared_ptr<PixelBuffer>> frames;
  for (int i = 0; i < distinctFrames; ++i) {
    auto buffer = PixelBuffer::create(width, height, PixelBuffer::Initialization::uninitialized);
    source.draw(*buffer, static_cast<std::uint64_t>(i) * 3);
    frames.push_back(std::move(buffer));
  }
  return frames;
}

// Encode (quality 100, 4:4:4, as the uploader does) and decode each frame
// in one thread.
Result raw(const std::vector<std::shared_ptr<PixelBuffer>>& frames, double seconds) {
  const int width = frames[0]->width();
  const int height = frames[0]->height();
  tjhandle compressor = tjInitCompress();
  tjhandle decompressor = tjInitDecompress();
  unsigned long capacity = tjBufSize(width, height, TJSAMP_444);
  unsigned char* jpeg = tjAlloc(static_cast<int>(capacity));
  std::vector<unsigned char> decoded(static_cast<std::size_t>(width) * height * 4);
  std::size_t count = 0;
  double bytes = 0;
  const auto start = Clock::now();
  const double cpu0 = cpuSeconds();
  while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
    const auto& frame = *frames[count % frames.size()];
    const auto pixels = frame.lockForReading();
    unsigned long size = capacity;
    if (tjCompress2(compressor, pixels.baseAddress(), width, static_cast<int>(pixels.bytesPerRow()), height,
                    TJPF_BGRA, &jpeg, &size, TJSAMP_444, 100, TJFLAG_NOREALLOC) != 0 ||
        tjDecompress2(decompressor, jpeg, size, decoded.data(), width, width * 4, height, TJPF_BGRA, 0) != 0) {
      throw std::runtime_error(tjGetErrorStr2(compressor));
    }
    bytes += static_cast<double>(size);
    ++count;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpuSeconds() - cpu0;
  tjFree(jpeg);
  tjDestroy(compressor);
  tjDestroy(decompressor);
  return {count / elapsed, cpu * 1000 / count, bytes / count / 1024};
}

asio::awaitable<std::shared_ptr<BroadcastReceiver>> accept(SocketPath path) {
  co_return co_await BroadcastReceiver::create(std::move(path));
}

asio::awaitable<void> consume(std::shared_ptr<BroadcastReceiver> receiver, std::atomic<std::uint64_t>& decoded,
                              int width) {
  auto elements = receiver->elements();
  for (;;) {
    auto element = co_await elements.next();
    if (!element) break;
    const auto* image = std::get_if<BroadcastReceiver::Image>(&*element);
    if (!image || image->pixelBuffer->width() != width) throw std::runtime_error("unexpected element");
    decoded.fetch_add(1, std::memory_order_release);
  }
}

Result road(const std::vector<std::shared_ptr<PixelBuffer>>& frames, double seconds) {
  char pattern[] = "/tmp/ztbench-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
  const auto path = *SocketPath::create(std::string(pattern) + "/rtc_SSFD");
  auto accepting = spawnTask(accept(path));
  auto uploader = block(BroadcastUploader::connect(path));
  auto receiver = block(accepting.value());
  const auto bytesBefore = receiver->channel()->bytesReceived();

  std::atomic<std::uint64_t> decoded{0};
  auto host = asio::co_spawn(Executors::makeStrand(), consume(receiver, decoded, frames[0]->width()), asio::use_future);

  std::uint64_t offered = 0;
  const auto start = Clock::now();
  const double cpu0 = cpuSeconds();
  while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
    // The next frame as soon as the image slot is free, as a fast screen would.
    while (uploader->state().isUploadingImage) std::this_thread::sleep_for(std::chrono::microseconds(200));
    uploader->upload(SampleBuffer::video(frames[offered % frames.size()]), SampleBufferType::video);
    ++offered;
  }
  while (decoded.load(std::memory_order_acquire) < offered) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpuSeconds() - cpu0;
  const auto bytes = receiver->channel()->bytesReceived() - bytesBefore;

  uploader->close();
  host.get();
  std::filesystem::remove_all(pattern);
  return {offered / elapsed, cpu * 1000 / offered, static_cast<double>(bytes) / offered / 1024};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  std::printf("Broadcast road: uploader -> socket -> receiver, JPEG quality 100 4:4:4, %d distinct test-pattern frames\n",
              distinctFrames);
  std::printf("%-10s %12s %12s %14s %14s %10s %12s\n", "size", "raw fps", "road fps", "raw CPU/frame",
              "road CPU/frame", "fps ratio", "CPU overhead");
  for (const auto& [width, height] : {std::pair{1920, 1080}, std::pair{1280, 720}}) {
    const auto frames = makeFrames(width, height);
    const Result codec = raw(frames, seconds);
    const Result whole = road(frames, seconds);
    char size[32];
    std::snprintf(size, sizeof(size), "%dx%d", width, height);
    std::printf("%-10s %12.1f %12.1f %11.2f ms %11.2f ms %10.2f %+11.1f%%   (JPEG %.0f KiB)\n", size, codec.fps,
                whole.fps, codec.cpuMsPerFrame, whole.cpuMsPerFrame, whole.fps / codec.fps,
                (whole.cpuMsPerFrame / codec.cpuMsPerFrame - 1) * 100, whole.jpegKiB);
    const std::string road = std::string("road ") + size;
    bench::reportResult("broadcast_road", {road + " frame rate", whole.fps, "fps"},
                        bench::Measure{"raw encode+decode frame rate", codec.fps, "fps"});
    bench::reportResult("broadcast_road", {road + " CPU per frame", whole.cpuMsPerFrame, "ms"},
                        bench::Measure{"raw encode+decode CPU per frame", codec.cpuMsPerFrame, "ms"});
  }
  std::printf("fps ratio: road / raw frames per second (above 1: encoding and decoding overlap in two processes'\n"
              "threads); CPU overhead: the road's CPU time per frame over the raw codec's (goal: at most +15%%).\n");
  return 0;
}
