// Prints, against the in-process local server on loopback:
//  - the time from A's publish call to B's first decoded frame of that
//    track (median of 10 rounds, one connected room each), next to the
//    time from the same call to the server's first keyframe of it, in the
//    same rounds;
//  - 50 publish-then-subscribe cycles with simulcast: A publishes a new
//    960x540 three-layer track, lets it run a second, and B (a decoding
//    room that does not subscribe on its own) subscribes; the time from B's
//    subscribe call to its first decoded frame (median, p99, max), next to
//    the time from the same call to the server's first keyframe of the
//    layer it forwards B, in the same cycles. A cycle in which B decodes
//    nothing within 10 s is a miss: it is printed, and the program exits
//    with status 1 once everything is measured;
//  - the capture-to-render latency A -> server -> B (median and 99th
//    percentile; a frame counter drawn into the picture is read back from
//    each decoded frame), next to the same frames over a direct engine
//    connection pair without room or server, in the same run;
//  - the server's CPU per forwarded video stream with 1, 4 and 8
//    subscribers of a 720p30 three-layer publication (the server forwards
//    its top layer), next to the server's CPU for taking in that
//    publication alone; then a ramp of subscribers until one loses a frame,
//    the publication falls below 30 fps, or the time bound is reached.
//
// For the CPU figures the publisher and the subscribers run in a child
// process (this program started again with --clients), so that this
// process's CPU time is the server's. Those subscribers are bare engine
// subscriber connections that depayload the frames they get and decode
// nothing, as a forwarding test needs: 2 cores decoding 720p for each
// subscriber would measure the decoders. A subscriber has lost something
// when, over a window, it got fewer frames than the server took in of the
// forwarded layer, beyond two frames in flight at the window's ends.
//
//   room_subscribe_bench [--quick] [--cycles N] [--only first-frame|cycles|latency|forwarding]
//     --quick  shorter windows and ramp (the cycles are not cut);
//     --cycles  how many publish-then-subscribe cycles (50);
//     --only  one of the four parts
#include <zentrel/buffer_capturer.h>
#include <zentrel/connect_options.h>
#include <zentrel/local_participant.h>
#include <zentrel/local_track_publication.h>
#include <zentrel/local_video_track.h>
#include <zentrel/pixel_buffer.h>
#include <zentrel/remote_track_publication.h>
#include <zentrel/remote_video_track.h>
#include <zentrel/room.h>
#include <zentrel/video_renderer.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_result.h"
#include "common/ignored_events.h"
#include "bench_server.h"
#include "room_bench_support.h"
#include "engine/engine_queue.h"
#include "engine/peer_connection_factory.h"
#include "engine/rtp_receiver.h"
#include "engine/rtp_transceiver.h"
#include "server/access_token.h"
#include "session/transport.h"
#include "signal/signal_client.h"
#include "signal/signal_client_delegate.h"
#include "support/task.h"
#include "video/buffer_capturer_impl.h"
#include "video_pattern.h"

extern char** environ;

namespace {

using boost::asio::awaitable;
using zentrel::bench::Clock;
using zentrel::bench::cpuSeconds;
using zentrel::bench::median;
using zentrel::bench::millisSince;
using zentrel::bench::percentile;
using zentrel::bench::runBlocking;
using namespace std::chrono_literals;

constexpr int kRounds = 10;
constexpr auto kRoundLimit = 30s;
const std::string kRoom = "bench-subscribe";
// The bench server's key (bench_server.h), for the child to mint its tokens.
const std::string kApiKey = "bench";
const std::string kApiSecret = "bench-secret-bench-secret-bench-secret";

// A token for the child's clients, which have no server object to mint it.
std::string childToken(const std::string& identity) {
  zentrel::server::AccessTokenClaims claims;
  claims.apiKey = kApiKey;
  claims.identity = identity;
  claims.grant.room = kRoom;
  claims.notBefore = zentrel::server::AccessToken::nowSeconds();
  claims.expiresAt = claims.notBefore + 3600;
  return zentrel::server::AccessToken::mint(claims, kApiSecret);
}

// The counter `patternFrame` draws, read back from a BGRA picture (as the
// room's renderers get them); none for a picture too small to hold it.
std::optional<std::uint32_t> counterOf(const zentrel::PixelBuffer& picture) {
  if (picture.width() < 16 || picture.height() < 6) return std::nullopt;
  const auto lock = picture.lockForReading();
  const std::uint8_t* row = lock.baseAddress() + static_cast<std::size_t>(picture.height() / 6) * lock.bytesPerRow();
  std::uint32_t counter = 0;
  for (int bit = 7; bit >= 0; --bit) {
    const int x = (7 - bit) * picture.width() / 8 + picture.width() / 16;
    if (row[4 * x + 1] > 128) counter |= 1u << bit;  // green: grey pixels carry the value in every channel
  }
  return counter;
}

// Feeds a capturer the counted pattern at `fps` from pre-drawn pictures
// (drawing costs nothing while measuring), noting when each counter value
// was captured.
class Feeder {
 public:
  Feeder(std::shared_ptr<zentrel::BufferCapturer> capturer, int width, int height, int fps, int distinct = 256)
      : capturer_(std::move(capturer)), capturedAt_(256) {
    for (int i = 0; i < distinct; ++i) {
      pictures_.push_back(zentrel::test::patternFrame(width, height, static_cast<std::uint32_t>(i)));
    }
    thread_ = std::thread([this, fps] {
      std::uint32_t number = 0;
      auto next = Clock::now();
      while (feeding_) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          capturedAt_[number % 256] = Clock::now();
        }
        capturer_->capture(pictures_[number % pictures_.size()]);
        ++number;
        next += std::chrono::microseconds(1'000'000 / fps);
        // Behind by more than a frame: start afresh rather than burst.
        if (next < Clock::now() - std::chrono::microseconds(1'000'000 / fps)) next = Clock::now();
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~Feeder() {
    feeding_ = false;
    thread_.join();
  }
  bool waitForFirstFrame() const {
    const auto deadline = Clock::now() + 10s;
    while (!capturer_->dimensions()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  Clock::time_point capturedAt(std::uint32_t counter) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return capturedAt_[counter % 256];
  }

 private:
  std::shared_ptr<zentrel::BufferCapturer> capturer_;
  std::vector<std::shared_ptr<zentrel::PixelBuffer>> pictures_;
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> capturedAt_;
  std::atomic<bool> feeding_{true};
  std::thread thread_;
};

// -- A publishes, B subscribes through the room ------------------------------------

// B's side: attaches `onFrame` to every video track it subscribes, keeps
// the publications it hears of, and tells of unpublishes.
class Viewer : public zentrel::RoomDelegate,
               public zentrel::VideoRenderer,
               public std::enable_shared_from_this<Viewer> {
 public:
  void roomRemoteParticipantDidPublishTrack(
      zentrel::Room&, const std::shared_ptr<zentrel::RemoteParticipant>&,
      const std::shared_ptr<zentrel::RemoteTrackPublication>& publication) override {
    std::lock_guard<std::mutex> lock(mutex);
    published.push_back(publication);
    changed.notify_all();
  }
  // After the unsubscribe of a track B had subscribed.
  void roomRemoteParticipantDidUnpublishTrack(
      zentrel::Room&, const std::shared_ptr<zentrel::RemoteParticipant>&,
      const std::shared_ptr<zentrel::RemoteTrackPublication>& publication) override {
    std::lock_guard<std::mutex> lock(mutex);
    std::erase(published, publication);
    ++unpublishes;
    changed.notify_all();
  }
  void roomParticipantDidSubscribeTrack(zentrel::Room&, const std::shared_ptr<zentrel::RemoteParticipant>&,
                                        const std::shared_ptr<zentrel::RemoteTrackPublication>& publication) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      subscribedAt = Clock::now();
    }
    if (auto video = std::dynamic_pointer_cast<zentrel::RemoteVideoTrack>(publication->track())) {
      video->addVideoRenderer(shared_from_this());
    }
  }
  void renderFrame(const zentrel::VideoFrame& frame) override {
    const auto now = Clock::now();
    std::function<void(const zentrel::VideoFrame&, Clock::time_point)> callback;
    {
      std::lock_guard<std::mutex> lock(mutex);
      callback = onFrame;
    }
    if (callback) callback(frame, now);
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<zentrel::RemoteTrackPublication>> published;
  int unpublishes = 0;
  std::optional<Clock::time_point> subscribedAt;
  std::function<void(const zentrel::VideoFrame&, Clock::time_point)> onFrame;
};

struct RoomPair {
  std::shared_ptr<Viewer> viewer = std::make_shared<Viewer>();
  std::shared_ptr<zentrel::Room> a = zentrel::Room::create();
  std::shared_ptr<zentrel::Room> b;

  explicit RoomPair(const zentrel::server::Server& server, std::optional<zentrel::ConnectOptions> bOptions = {}) {
    b = zentrel::Room::create(viewer, bOptions);
    a->connect(server.url(), server.mintToken("A", kRoom));
    b->connect(server.url(), server.mintToken("B", kRoom), bOptions);
  }
  ~RoomPair() {
    a->disconnect();
    b->disconnect();
  }
  void setOnFrame(std::function<void(const zentrel::VideoFrame&, Clock::time_point)> onFrame) {
    std::lock_guard<std::mutex> lock(viewer->mutex);
    viewer->onFrame = std::move(onFrame);
  }
  // When B renders its next first frame; B's subscription time starts over.
  std::future<Clock::time_point> nextFirstFrame() {
    auto first = std::make_shared<std::promise<Clock::time_point>>();
    auto once = std::make_shared<std::once_flag>();
    setOnFrame([first, once](const zentrel::VideoFrame&, Clock::time_point at) {
      std::call_once(*once, [&] { first->set_value(at); });
    });
    std::lock_guard<std::mutex> lock(viewer->mutex);
    viewer->subscribedAt.reset();
    return first->get_future();
  }
  // Unpublishes and waits until B has let go of the track.
  void unpublish(const std::shared_ptr<zentrel::LocalTrackPublication>& publication) {
    int before;
    {
      std::lock_guard<std::mutex> lock(viewer->mutex);
      before = viewer->unpublishes;
    }
    a->localParticipant()->unpublish(publication);
    std::unique_lock<std::mutex> lock(viewer->mutex);
    viewer->changed.wait_for(lock, kRoundLimit, [&] { return viewer->unpublishes > before; });
  }
  // B's publication of the track `sid`, once B has heard of it; none past
  // the round's limit.
  std::shared_ptr<zentrel::RemoteTrackPublication> remotePublication(const std::string& sid) {
    std::shared_ptr<zentrel::RemoteTrackPublication> found;
    std::unique_lock<std::mutex> lock(viewer->mutex);
    viewer->changed.wait_for(lock, kRoundLimit, [&] {
      for (const auto& publication : viewer->published) {
        if (publication->sid().stringValue() == sid) found = publication;
      }
      return found != nullptr;
    });
    return found;
  }
};

void measureFirstFrame(const zentrel::server::Server& server) {
  constexpr int kWidth = 640, kHeight = 360, kFps = 30;
  RoomPair rooms(server);
  std::vector<double> toFrame, toKeyFrame, toSubscribed;
  int failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto track = zentrel::LocalVideoTrack::createBufferTrack("camera", zentrel::TrackSource::camera,
                                                             {{kWidth, kHeight}, kFps});
    Feeder feeder(std::dynamic_pointer_cast<zentrel::BufferCapturer>(track->capturer()), kWidth, kHeight, kFps, 8);
    if (!feeder.waitForFirstFrame()) throw std::runtime_error("the capturer processed no frame");

    auto arrived = rooms.nextFirstFrame();
    const auto start = Clock::now();
    zentrel::VideoPublishOptions options;
    options.simulcast = false;
    auto publication = rooms.a->localParticipant()->publishVideoTrack(track, options);
    const auto keyFrame = zentrel::bench::untilKeyFrame(server, kRoom, "A", publication->sid().stringValue(), start, kRoundLimit);
    if (arrived.wait_until(start + kRoundLimit) == std::future_status::ready && keyFrame) {
      toFrame.push_back(std::chrono::duration<double, std::milli>(arrived.get() - start).count());
      toKeyFrame.push_back(*keyFrame);
      std::lock_guard<std::mutex> lock(rooms.viewer->mutex);
      if (rooms.viewer->subscribedAt) {
        toSubscribed.push_back(std::chrono::duration<double, std::milli>(*rooms.viewer->subscribedAt - start).count());
      }
    } else {
      ++failures;
      std::printf("room_subscribe: round %d: %s within %lld s\n", round + 1,
                  keyFrame ? "no frame decoded by B" : "no keyframe at the server",
                  static_cast<long long>(kRoundLimit.count()));
    }
    rooms.setOnFrame(nullptr);
    rooms.unpublish(publication);
  }
  std::printf("room_subscribe: A's publish to B's first decoded frame, 640x360: median %.1f ms, min %.1f, max %.1f "
              "(%zu rounds%s); publish to the server's first keyframe: median %.1f ms; to B's subscribe event: "
              "median %.1f ms\n",
              median(toFrame), toFrame.empty() ? NAN : *std::min_element(toFrame.begin(), toFrame.end()),
              toFrame.empty() ? NAN : *std::max_element(toFrame.begin(), toFrame.end()), toFrame.size(),
              failures ? (", " + std::to_string(failures) + " failed").c_str() : "", median(toKeyFrame),
              median(toSubscribed));
  zentrel::bench::reportResult("room_subscribe", {"publish to the subscriber's first decoded frame, median",
                                                  median(toFrame), "ms"},
                               zentrel::bench::Measure{"publish to the server's first keyframe, median",
                                                       median(toKeyFrame), "ms"});
}

// -- publish, then subscribe, many times ------------------------------------------------

constexpr int kCycleWidth = 960, kCycleHeight = 540, kCycleFps = 30;  // three layers need 960 px
constexpr auto kCycleRunBeforeSubscribe = 1s;  // past the publication's first keyframe
constexpr auto kCycleMissLimit = 10s;
constexpr int kDefaultCycles = 50;

// Keyframes the server has taken in of each layer of a track, by rid.
std::map<std::string, std::uint64_t> keyFramesByLayer(const zentrel::server::Server& server, const std::string& sid) {
  std::map<std::string, std::uint64_t> counts;
  for (const auto& track : server.tracks(kRoom, "A")) {
    if (track.info.sid() != sid) continue;
    for (const auto& stream : track.streams) counts[stream.rid] = stream.keyFrames;
  }
  return counts;
}

// The layer the server forwards of `sid` to B; none before it forwards.
std::optional<zentrel::server::ForwardedTrack> forwardedToB(const zentrel::server::Server& server,
                                                             const std::string& sid) {
  for (const auto& forwarded : server.forwardedTracks(kRoom, "B")) {
    if (forwarded.trackSid == sid && forwarded.sourceSsrc != 0) return forwarded;
  }
  return std::nullopt;
}

struct Cycle {
  std::optional<double> toFrame;     // subscribe call to B's first decoded frame
  std::optional<double> toKeyFrame;  // to the server's next keyframe of the layer it forwards B
  std::optional<double> toSubscribed;  // to B's subscribe event
  std::string rid;                   // the layer forwarded first
  std::size_t layers = 0;            // that the server took in before the subscribe
  std::string missed;                // why B decoded nothing, for a miss
};

// One cycle: A publishes three-layer simulcast (as zentrel-cli publish
// --simulcast does), lets it run, and B, which does not subscribe on its
// own, subscribes.
Cycle subscribeCycle(const zentrel::server::Server& server, RoomPair& rooms) {
  Cycle cycle;
  auto track = zentrel::LocalVideoTrack::createBufferTrack("camera", zentrel::TrackSource::camera,
                                                           {{kCycleWidth, kCycleHeight}, kCycleFps});
  Feeder feeder(std::dynamic_pointer_cast<zentrel::BufferCapturer>(track->capturer()), kCycleWidth, kCycleHeight,
                kCycleFps, 8);
  if (!feeder.waitForFirstFrame()) throw std::runtime_error("the capturer processed no frame");
  auto arrived = rooms.nextFirstFrame();

  zentrel::VideoPublishOptions options;
  options.simulcast = true;
  const auto publishedAt = Clock::now();
  auto publication = rooms.a->localParticipant()->publishVideoTrack(track, options);
  const std::string sid = publication->sid().stringValue();
  auto remote = rooms.remotePublication(sid);
  const auto keyFrame = zentrel::bench::untilKeyFrame(server, kRoom, "A", sid, publishedAt, kRoundLimit);
  if (!remote || !keyFrame) {
    cycle.missed = remote ? "the server got no keyframe of the publication" : "B never heard of the publication";
  } else {
    std::this_thread::sleep_until(publishedAt + kCycleRunBeforeSubscribe);
    // The encoder makes keyframes only when asked, so the next one of the
    // forwarded layer is the one the forward asked for.
    const auto before = keyFramesByLayer(server, sid);
    cycle.layers = before.size();

    const auto start = Clock::now();
    remote->setSubscribed(true);
    const auto deadline = start + kCycleMissLimit;
    std::optional<Clock::time_point> decodedAt;
    // Polls the server until it has forwarded a keyframe (a second past
    // B's first frame at most), then waits for the frame alone.
    for (;;) {
      const auto now = Clock::now();
      if (!decodedAt && arrived.wait_for(0s) == std::future_status::ready) decodedAt = arrived.get();
      if (cycle.rid.empty()) {
        if (auto forwarded = forwardedToB(server, sid)) cycle.rid = forwarded->rid;
      }
      if (!cycle.rid.empty() && !cycle.toKeyFrame) {
        const auto counts = keyFramesByLayer(server, sid);
        const auto was = before.find(cycle.rid);
        const auto is = counts.find(cycle.rid);
        if (is != counts.end() && is->second > (was == before.end() ? 0 : was->second)) {
          cycle.toKeyFrame = zentrel::bench::millisBetween(start, now);
        }
      }
      if (cycle.toKeyFrame || (decodedAt && now > *decodedAt + 1s) || now > deadline) break;
      std::this_thread::sleep_for(1ms);
    }
    if (!decodedAt && arrived.wait_until(deadline) == std::future_status::ready) decodedAt = arrived.get();
    if (decodedAt) {
      cycle.toFrame = zentrel::bench::millisBetween(start, *decodedAt);
    } else {
      // What the server did for B, to tell an unforwarded track from a
      // forwarded one without a keyframe.
      std::string forwarding = "the server forwards nothing to B";
      if (auto forwarded = forwardedToB(server, sid)) {
        forwarding = "the server forwards layer \"" + forwarded->rid + "\" to B: " +
                     std::to_string(forwarded->packets) + " packets, " +
                     std::to_string(forwarded->keyFrameRequests) + " keyframe requests from B";
      }
      std::uint64_t requested = 0;
      for (const auto& info : server.tracks(kRoom, "A")) {
        if (info.info.sid() == sid) requested = info.keyFramesRequested;
      }
      std::string keyFrames;
      for (const auto& [rid, count] : keyFramesByLayer(server, sid)) {
        const auto was = before.find(rid);
        keyFrames += " " + (rid.empty() ? std::string("-") : rid) + ":" +
                     std::to_string(count - (was == before.end() ? 0 : was->second));
      }
      cycle.missed = "no frame decoded by B within " + std::to_string(kCycleMissLimit.count()) +
                     " s of subscribing; " + forwarding + "; keyframes the server took in since, by layer:" +
                     keyFrames + "; keyframe requests the server sent A for the track: " + std::to_string(requested);
    }
    std::lock_guard<std::mutex> lock(rooms.viewer->mutex);
    const auto subscribedAt = rooms.viewer->subscribedAt;
    if (subscribedAt) cycle.toSubscribed = zentrel::bench::millisBetween(start, *subscribedAt);
  }
  rooms.setOnFrame(nullptr);
  rooms.unpublish(publication);
  return cycle;
}

// Returns the number of cycles that missed.
int measureSubscribeCycles(const zentrel::server::Server& server, int cycles) {
  zentrel::ConnectOptions manual;
  manual.autoSubscribe = false;
  RoomPair rooms(server, manual);
  std::vector<double> toFrame, toKeyFrame, toSubscribed;
  std::map<std::string, int> forwardedLayers;
  int missed = 0;
  const auto began = Clock::now();
  for (int i = 0; i < cycles; ++i) {
    const Cycle cycle = subscribeCycle(server, rooms);
    if (cycle.toFrame) {
      toFrame.push_back(*cycle.toFrame);
      // Several times the usual: worth seeing which cycle, and whether the
      // keyframe was what came late.
      if (*cycle.toFrame > 1000) {
        std::printf("room_subscribe: slow cycle %d of %d: first decoded frame %.0f ms after the subscribe, the "
                    "server's keyframe of layer \"%s\" %.0f ms\n",
                    i + 1, cycles, *cycle.toFrame, cycle.rid.c_str(), cycle.toKeyFrame.value_or(NAN));
      }
    } else {
      ++missed;
      std::printf("room_subscribe: !!! MISSED: publish-then-subscribe cycle %d of %d: %s\n", i + 1, cycles,
                  cycle.missed.c_str());
    }
    if (cycle.toKeyFrame) toKeyFrame.push_back(*cycle.toKeyFrame);
    if (cycle.toSubscribed) toSubscribed.push_back(*cycle.toSubscribed);
    if (!cycle.rid.empty()) ++forwardedLayers[cycle.rid];
    if (cycle.layers > 0 && cycle.layers < 3) {
      std::printf("room_subscribe: !!! cycle %d: the server took in %zu layers, not three, before B subscribed\n",
                  i + 1, cycle.layers);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  auto max = [](const std::vector<double>& values) {
    return values.empty() ? NAN : *std::max_element(values.begin(), values.end());
  };
  std::string layers;
  for (const auto& [rid, count] : forwardedLayers) layers += " \"" + rid + "\" " + std::to_string(count);
  std::printf("room_subscribe: %d publish-then-subscribe cycles in %.0f s: A publishes %dx%d at %d fps in three "
              "layers, B subscribes %.1f s later; layer forwarded first:%s\n",
              cycles, seconds, kCycleWidth, kCycleHeight, kCycleFps,
              std::chrono::duration<double>(kCycleRunBeforeSubscribe).count(),
              layers.empty() ? " none" : layers.c_str());
  std::printf("room_subscribe:   B's subscribe to its first decoded frame: median %.1f ms, p99 %.1f, max %.1f (%zu "
              "cycles); to the server's first keyframe of the forwarded layer: median %.1f ms, p99 %.1f, max %.1f "
              "(%zu cycles); to B's subscribe event: median %.1f ms\n",
              median(toFrame), percentile(toFrame, 0.99), max(toFrame), toFrame.size(), median(toKeyFrame),
              percentile(toKeyFrame, 0.99), max(toKeyFrame), toKeyFrame.size(), median(toSubscribed));
  if (missed) {
    std::printf("room_subscribe: !!! %d of %d publish-then-subscribe cycles MISSED: B decoded no frame within %lld s "
                "of subscribing\n",
                missed, cycles, static_cast<long long>(kCycleMissLimit.count()));
    zentrel::bench::reportFailure("room_subscribe", std::to_string(missed) + " of " + std::to_string(cycles) +
                                                        " publish-then-subscribe cycles decoded no frame within " +
                                                        std::to_string(kCycleMissLimit.count()) + " s");
  } else {
    std::printf("room_subscribe: none of the %d publish-then-subscribe cycles missed\n", cycles);
  }
  // With 50 cycles the nearest-rank p99 is the largest.
  const std::string what = "subscribe to the first decoded frame, three-layer simulcast, ";
  const std::string reference = "subscribe to the server's first keyframe of the forwarded layer, ";
  zentrel::bench::reportResult("room_subscribe", {what + "median", median(toFrame), "ms"},
                               zentrel::bench::Measure{reference + "median", median(toKeyFrame), "ms"});
  zentrel::bench::reportResult("room_subscribe", {what + "p99", percentile(toFrame, 0.99), "ms"},
                               zentrel::bench::Measure{reference + "p99", percentile(toKeyFrame, 0.99), "ms"});
  zentrel::bench::reportResult("room_subscribe", {what + "max", max(toFrame), "ms"},
                               zentrel::bench::Measure{reference + "max", max(toKeyFrame), "ms"});
  // The ratio is the share of cycles that missed.
  zentrel::bench::reportResult("room_subscribe",
                               {"publish-then-subscribe cycles with no decoded frame within " +
                                    std::to_string(kCycleMissLimit.count()) + " s",
                                double(missed), "cycles"},
                               zentrel::bench::Measure{"publish-then-subscribe cycles run", double(cycles), "cycles"});
  return missed;
}

// -- capture-to-render latency -------------------------------------------------------

constexpr int kLatencyWidth = 640, kLatencyHeight = 360, kLatencyFps = 30;
constexpr int kLatencyFrames = 300;
constexpr int kWarmUpFrames = 60;  // the first keyframes and the jitter buffer settling

// Latencies of the frames rendered after the warm-up, from `feeder`'s
// capture times.
class LatencyLog {
 public:
  void add(std::uint32_t counter, Clock::time_point at, const Feeder& feeder) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (++rendered_ <= kWarmUpFrames) return;
    millis_.push_back(std::chrono::duration<double, std::milli>(at - feeder.capturedAt(counter)).count());
  }
  std::vector<double> millis() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return millis_;
  }
  int rendered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rendered_;
  }

 private:
  mutable std::mutex mutex_;
  int rendered_ = 0;
  std::vector<double> millis_;
};

struct Latencies {
  std::vector<double> millis;
  int rendered = 0;
  double seconds = 0;
  std::uint64_t framesAtServer = 0;  // 0 for the direct pair
};

Latencies latencyThroughServer(const zentrel::server::Server& server) {
  RoomPair rooms(server);
  auto track = zentrel::LocalVideoTrack::createBufferTrack("camera", zentrel::TrackSource::camera,
                                                           {{kLatencyWidth, kLatencyHeight}, kLatencyFps});
  Feeder feeder(std::dynamic_pointer_cast<zentrel::BufferCapturer>(track->capturer()), kLatencyWidth, kLatencyHeight,
                kLatencyFps);
  if (!feeder.waitForFirstFrame()) throw std::runtime_error("the capturer processed no frame");
  LatencyLog log;
  rooms.setOnFrame([&](const zentrel::VideoFrame& frame, Clock::time_point at) {
    if (auto counter = frame.buffer ? counterOf(*frame.buffer) : std::nullopt) log.add(*counter, at, feeder);
  });
  zentrel::VideoPublishOptions options;
  options.simulcast = false;
  const auto start = Clock::now();
  auto publication = rooms.a->localParticipant()->publishVideoTrack(track, options);
  std::this_thread::sleep_for(std::chrono::seconds(kLatencyFrames / kLatencyFps));  // the measured stretch
  rooms.setOnFrame(nullptr);
  Latencies result{log.millis(), log.rendered(), std::chrono::duration<double>(Clock::now() - start).count(), 0};
  for (const auto& info : server.tracks(kRoom, "A")) {
    if (info.info.sid() != publication->sid().stringValue()) continue;
    for (const auto& stream : info.streams) result.framesAtServer += stream.frames;
  }
  rooms.unpublish(publication);
  return result;
}

// Two engine connections wired to each other, one layer, the receiver
// decoding: the reference path without room, signalling or server.
class Peer : public zentrel::rtc::PeerConnectionDelegate,
             public zentrel::rtc::VideoRenderer,
             public std::enable_shared_from_this<Peer> {
 public:
  std::shared_ptr<zentrel::rtc::PeerConnection> pc;
  std::weak_ptr<zentrel::rtc::PeerConnection> other;
  void setOnFrame(std::function<void(const zentrel::rtc::VideoFrame&)> callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    onFrame_ = std::move(callback);
  }

  void peerConnectionDidGenerateIceCandidate(zentrel::rtc::PeerConnection&,
                                             const zentrel::IceCandidate& candidate) override {
    if (auto peer = other.lock()) peer->addIceCandidate(candidate, [](std::exception_ptr) {});
  }
  void peerConnectionDidAddReceiverStreams(zentrel::rtc::PeerConnection&,
                                           std::shared_ptr<zentrel::rtc::RtpReceiver> receiver,
                                           std::vector<std::shared_ptr<zentrel::rtc::MediaStream>>) override {
    if (auto track = std::dynamic_pointer_cast<zentrel::rtc::VideoTrack>(receiver->track())) {
      track->addRenderer(shared_from_this());
    }
  }
  void renderFrame(const zentrel::rtc::VideoFrame& frame) override {
    std::function<void(const zentrel::rtc::VideoFrame&)> callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      callback = onFrame_;
    }
    if (callback) callback(frame);
  }

 private:
  std::mutex mutex_;
  std::function<void(const zentrel::rtc::VideoFrame&)> onFrame_;
};

template <class T>
T waitFor(std::function<void(std::function<void(T, std::exception_ptr)>)> start) {
  auto promise = std::make_shared<std::promise<T>>();
  start([promise](T value, std::exception_ptr error) {
    if (error) promise->set_exception(error);
    else promise->set_value(std::move(value));
  });
  return promise->get_future().get();
}

Latencies latencyDirect() {
  auto& factory = zentrel::rtc::PeerConnectionFactory::shared();
  auto sender = std::make_shared<Peer>();
  auto receiver = std::make_shared<Peer>();
  sender->pc = factory.peerConnection({}, {}, sender);
  receiver->pc = factory.peerConnection({}, {}, receiver);
  sender->other = receiver->pc;
  receiver->other = sender->pc;
  auto source = factory.videoSource(false);
  auto track = factory.videoTrack(source, "direct");
  auto capturer = zentrel::BufferCapturer::Impl::create(source, {{kLatencyWidth, kLatencyHeight}, kLatencyFps});
  capturer->startCapture();
  Latencies result;
  {
    Feeder feeder(capturer, kLatencyWidth, kLatencyHeight, kLatencyFps);
    const auto start = Clock::now();
    LatencyLog log;
    receiver->setOnFrame([&](const zentrel::rtc::VideoFrame& frame) {
      const auto at = Clock::now();
      if (auto counter = frame.buffer ? zentrel::test::patternCounter(*frame.buffer) : std::nullopt) {
        log.add(*counter, at, feeder);
      }
    });
    zentrel::rtc::RtpTransceiverInit send;
    send.direction = zentrel::rtc::RtpTransceiverDirection::sendOnly;
    send.sendEncodings.resize(1);
    sender->pc->addTransceiverWithTrack(track, send);
    using Description = std::optional<zentrel::SessionDescription>;
    auto describe = [](const std::shared_ptr<zentrel::rtc::PeerConnection>& pc, bool offer) {
      return *waitFor<Description>([&](auto done) {
        if (offer) pc->offerForConstraints({}, done);
        else pc->answerForConstraints({}, done);
      });
    };
    auto apply = [](const std::shared_ptr<zentrel::rtc::PeerConnection>& pc, const zentrel::SessionDescription& d,
                    bool local) {
      waitFor<int>([&](auto done) {
        auto completion = [done](std::exception_ptr e) { done(0, e); };
        if (local) pc->setLocalDescription(d, completion);
        else pc->setRemoteDescription(d, completion);
      });
    };
    const auto offer = describe(sender->pc, true);
    apply(sender->pc, offer, true);
    apply(receiver->pc, offer, false);
    const auto answer = describe(receiver->pc, false);
    apply(receiver->pc, answer, true);
    apply(sender->pc, answer, false);
    std::this_thread::sleep_for(std::chrono::seconds(kLatencyFrames / kLatencyFps));  // the measured stretch
    receiver->setOnFrame(nullptr);
    result.millis = log.millis();
    result.rendered = log.rendered();
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  capturer->stopCapture();
  sender->pc->close();
  receiver->pc->close();
  runBlocking(zentrel::rtc::EngineQueue::shared().drain());
  return result;
}

void measureLatency(const zentrel::server::Server& server) {
  const auto server_ = latencyThroughServer(server);
  const auto direct_ = latencyDirect();
  const auto& viaServer = server_.millis;
  const auto& direct = direct_.millis;
  std::printf("room_subscribe: capture to render A -> server -> B, 640x360 at 30 fps, after %d warm-up frames: "
              "median %.1f ms, p99 %.1f ms (%zu frames); direct engine pair: median %.1f ms, p99 %.1f ms (%zu frames)\n",
              kWarmUpFrames, median(viaServer), percentile(viaServer, 0.99), viaServer.size(), median(direct),
              percentile(direct, 0.99), direct.size());
  std::printf("room_subscribe:   frames rendered: through the server %d in %.1f s (the server took in %llu), direct "
              "%d in %.1f s\n",
              server_.rendered, server_.seconds, static_cast<unsigned long long>(server_.framesAtServer),
              direct_.rendered, direct_.seconds);
  zentrel::bench::reportResult("room_subscribe", {"capture to render through the server, median", median(viaServer),
                                                  "ms"},
                               zentrel::bench::Measure{"direct engine connection pair, median", median(direct), "ms"});
  zentrel::bench::reportResult("room_subscribe", {"capture to render through the server, p99",
                                                  percentile(viaServer, 0.99), "ms"},
                               zentrel::bench::Measure{"direct engine connection pair, p99", percentile(direct, 0.99),
                                                       "ms"});
}

// -- the child: one publisher and bare subscribers ------------------------------------

// A subscriber connection as the room would make it, without the room: the
// signal client, the subscriber transport (decoding nothing) and the glue
// that answers the server's offers. Counts what its receivers depayload.
class BareSubscriber : public zentrel::test::IgnoredSignalEvents, public zentrel::test::IgnoredTransportEvents {
 public:
  static std::shared_ptr<BareSubscriber> connect(const std::string& url, const std::string& identity) {
    auto self = std::make_shared<BareSubscriber>();
    zentrel::rtc::Configuration configuration;
    configuration.decodeReceivedMedia = false;
    self->transport_ = runBlocking(zentrel::Transport::create(configuration, zentrel::proto::SUBSCRIBER, true, self));
    self->client_->setDelegate(self);
    runBlocking(self->client_->connect(url, childToken(identity)));
    runBlocking(self->client_->resumeQueues());
    return self;
  }

  void close() {
    runBlocking(transport_->close());
    client_->cleanUp();
  }

  // Frames depayloaded so far over every stream. A connection that does
  // not decode announces no tracks; its transceivers' receivers count what
  // arrives.
  std::uint64_t frames() const {
    std::uint64_t sum = 0;
    for (const auto& transceiver : transport_->peerConnection()->transceivers()) {
      for (const auto& layer : transceiver->receiver()->layers()) sum += layer.framesReceived;
    }
    return sum;
  }

  // What each receiver got: for a report when frames do not come.
  std::string describeReceivers() const {
    std::string text;
    for (const auto& transceiver : transport_->peerConnection()->transceivers()) {
      text += " [" + transceiver->mid().value_or("-") + ":";
      for (const auto& layer : transceiver->receiver()->layers()) {
        text += " ssrc " + std::to_string(layer.ssrc) + " mid " + layer.mid + " packets " +
                std::to_string(layer.packetsReceived) + " frames " + std::to_string(layer.framesReceived);
      }
      text += "]";
    }
    return text;
  }

  awaitable<void> signalClientDidReceiveOffer(zentrel::SignalClient&, zentrel::SessionDescription offer) override {
    co_await transport_->setRemoteDescription(std::move(offer));
    zentrel::SessionDescription answer = co_await transport_->createAnswer();
    co_await transport_->setLocalDescription(answer);
    co_await client_->sendAnswer(std::move(answer));
  }
  awaitable<void> signalClientDidReceiveIceCandidateTarget(zentrel::SignalClient&, zentrel::IceCandidate candidate,
                                                           zentrel::proto::SignalTarget target) override {
    if (target == zentrel::proto::SUBSCRIBER) co_await transport_->addIceCandidate(std::move(candidate));
  }
  void transportDidGenerateIceCandidate(const std::shared_ptr<zentrel::Transport>&,
                                        const zentrel::IceCandidate& candidate) override {
    zentrel::spawnTask(client_->sendCandidate(candidate, zentrel::proto::SUBSCRIBER));
  }

 private:
  std::shared_ptr<zentrel::SignalClient> client_ = zentrel::SignalClient::create();
  std::shared_ptr<zentrel::Transport> transport_;
};

// Answers the parent's commands, one line each, on standard output:
//   publish           -> "published SID" (720p30, three layers)
//   subscribers N     -> "ready N" once N subscribers each got frames, or
//                        "stalled K; ..." (K of them did) after 30 s
//   count             -> "count F1 F2 ..." frames each subscriber got
//   quit
int runClients(const std::string& url) {
  zentrel::logging::bootstrap(std::make_shared<zentrel::StreamLogHandler>(
      zentrel::StreamLogHandler::Stream::standardError, zentrel::LogLevel::error));
  zentrel::rtc::PeerConnectionFactory::shared().setAllowedLocalAddresses({"127.0.0.1"});
  std::shared_ptr<zentrel::Room> publisher;
  std::unique_ptr<Feeder> feeder;
  std::vector<std::shared_ptr<BareSubscriber>> subscribers;
  auto answer = [](const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    try {
      if (command == "publish") {
        publisher = zentrel::Room::create();
        publisher->connect(url, childToken("publisher"));
        auto track =
            zentrel::LocalVideoTrack::createBufferTrack("camera", zentrel::TrackSource::camera, {{1280, 720}, 30});
        feeder = std::make_unique<Feeder>(std::dynamic_pointer_cast<zentrel::BufferCapturer>(track->capturer()), 1280,
                                          720, 30, 16);
        if (!feeder->waitForFirstFrame()) throw std::runtime_error("the capturer processed no frame");
        zentrel::VideoPublishOptions options;
        options.simulcast = true;
        auto publication = publisher->localParticipant()->publishVideoTrack(track, options);
        answer("published " + publication->sid().stringValue());
      } else if (command == "subscribers") {
        std::size_t wanted = 0;
        words >> wanted;
        while (subscribers.size() < wanted) {
          subscribers.push_back(BareSubscriber::connect(url, "subscriber-" + std::to_string(subscribers.size() + 1)));
        }
        const auto deadline = Clock::now() + 30s;
        std::size_t receiving = 0;
        for (;;) {
          receiving = static_cast<std::size_t>(std::count_if(
              subscribers.begin(), subscribers.end(), [](const auto& s) { return s->frames() > 0; }));
          if (receiving == subscribers.size() || Clock::now() > deadline) break;
          std::this_thread::sleep_for(20ms);
        }
        std::string reply = (receiving == subscribers.size() ? "ready " : "stalled ") + std::to_string(receiving);
        if (receiving < subscribers.size()) reply += ";" + subscribers.back()->describeReceivers();
        answer(reply);
      } else if (command == "count") {
        std::string reply = "count";
        for (const auto& subscriber : subscribers) reply += " " + std::to_string(subscriber->frames());
        answer(reply);
      } else if (command == "quit") {
        break;
      } else {
        answer("error unknown command " + command);
      }
    } catch (const std::exception& e) {
      answer(std::string("error ") + e.what());
    }
  }
  for (const auto& subscriber : subscribers) subscriber->close();
  feeder.reset();
  if (publisher) publisher->disconnect();
  runBlocking(zentrel::rtc::EngineQueue::shared().drain());
  return 0;
}

// The parent's end of the child: commands in, one answer line each out.
class Clients {
 public:
  explicit Clients(const std::string& url) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    std::string self = "/proc/self/exe", flag = "--clients", target = url;
    char* argv[] = {self.data(), flag.data(), target.data(), nullptr};
    const int result = ::posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    if (result != 0) throw std::runtime_error("cannot start the clients' process");
  }
  ~Clients() {
    ask("quit", 0s);
    ::close(in_);
    int status = 0;
    const auto deadline = Clock::now() + 30s;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::close(out_);
  }

  // Sends a command and returns its answer line; none past `limit` (or
  // for a command that has none).
  std::optional<std::string> ask(const std::string& command, std::chrono::milliseconds limit) {
    const std::string line = command + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
    if (limit.count() == 0) return std::nullopt;
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string answer = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return answer;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd ready{out_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const auto count = ::read(out_, chunk, sizeof chunk);
      if (count <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(count));
    }
  }

 private:
  pid_t pid_ = 0;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// What the server took in of the publication's top layer.
zentrel::server::ReceivedStream topLayer(const zentrel::server::Server& server, const std::string& sid) {
  for (const auto& track : server.tracks(kRoom, "publisher")) {
    if (track.info.sid() != sid) continue;
    for (const auto& stream : track.streams) {
      if (stream.rid == "f") return stream;
    }
  }
  return {};
}

std::vector<std::uint64_t> parseCounts(const std::optional<std::string>& answer) {
  std::vector<std::uint64_t> counts;
  if (!answer || answer->rfind("count", 0) != 0) return counts;
  std::istringstream words(answer->substr(5));
  std::uint64_t value;
  while (words >> value) counts.push_back(value);
  return counts;
}

struct Window {
  double serverCores = 0;
  double ingestFps = 0;
  // Frames the subscriber that got the fewest is short of what the server
  // took in, beyond the frames in flight at the window's two ends.
  std::int64_t worstShortfall = 0;
  bool answered = true;
};

// The server's CPU and every subscriber's frames over `length`.
Window measureWindow(const zentrel::server::Server& server, Clients& clients, const std::string& sid,
                     std::chrono::seconds length) {
  Window window;
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  const auto counts0 = parseCounts(clients.ask("count", 10s));
  const auto ingest0 = topLayer(server, sid);
  std::this_thread::sleep_for(length);
  const auto counts1 = parseCounts(clients.ask("count", 10s));
  const auto ingest1 = topLayer(server, sid);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  window.serverCores = (cpuSeconds() - cpu0) / seconds;
  const auto frames = ingest1.frames - ingest0.frames;
  window.ingestFps = static_cast<double>(frames) / seconds;
  if (counts0.size() != counts1.size() || frames == 0) {
    window.answered = false;
    return window;
  }
  // Two frames of slack: the counts and the server's figures are read a few
  // milliseconds apart, and a frame or two is always on its way.
  constexpr std::int64_t slack = 2;
  for (std::size_t i = 0; i < counts0.size(); ++i) {
    const auto got = static_cast<std::int64_t>(counts1[i] - counts0[i]);
    window.worstShortfall = std::max(window.worstShortfall, static_cast<std::int64_t>(frames) - got - slack);
  }
  return window;
}

void measureForwarding(const zentrel::server::Server& server, bool quick) {
  Clients clients(server.url());
  const auto published = clients.ask("publish", 60s);
  if (!published || published->rfind("published ", 0) != 0) {
    std::printf("room_subscribe: the clients' process could not publish: %s\n", published.value_or("no answer").c_str());
    return;
  }
  const std::string sid = published->substr(10);
  const auto windowLength = quick ? 4s : 8s;
  const auto settle = quick ? 1s : 2s;
  std::this_thread::sleep_for(settle);
  const Window ingest = measureWindow(server, clients, sid, windowLength);
  std::printf("room_subscribe: server taking in a 720p30 three-layer publication, no subscriber: %.3f cores, top "
              "layer %.1f fps\n",
              ingest.serverCores, ingest.ingestFps);

  const std::vector<int> ramp = quick ? std::vector<int>{1, 4, 8, 16, 32}
                                      : std::vector<int>{1, 2, 4, 8, 12, 16, 24, 32, 40, 48, 64};
  const auto bound = Clock::now() + (quick ? 90s : 240s);
  // 95 % of the capture rate: on a busy machine the capturer skips a frame
  // now and then, whatever the server does.
  auto lossless = [](const Window& w) { return w.answered && w.worstShortfall <= 0; };
  auto fullRate = [](const Window& w) { return w.ingestFps >= 28.5; };
  int carried = 0;
  int slowSteps = 0;  // in a row
  std::string stoppedBy = "the end of the ramp";
  // (subscribers, server cores) of every step, for the fitted cost per stream.
  std::vector<std::pair<double, double>> points{{0.0, ingest.serverCores}};
  for (const int n : ramp) {
    if (Clock::now() > bound) {
      stoppedBy = "the time bound";
      break;
    }
    const auto ready = clients.ask("subscribers " + std::to_string(n), 120s);
    if (!ready || ready->rfind("ready ", 0) != 0) {
      std::printf("room_subscribe: %d subscribers: not all received frames (%s)\n", n,
                  ready.value_or("no answer").c_str());
      for (const auto& forwarded : server.forwardedTracks(kRoom, "subscriber-" + std::to_string(n))) {
        std::printf("room_subscribe:   the server forwards %s to subscriber-%d: layer \"%s\", %llu packets\n",
                    forwarded.trackSid.c_str(), n, forwarded.rid.c_str(),
                    static_cast<unsigned long long>(forwarded.packets));
      }
      stoppedBy = "subscribers that got nothing";
      break;
    }
    std::this_thread::sleep_for(settle);
    Window window = measureWindow(server, clients, sid, windowLength);
    // This machine is shared: one bad window gets a second chance, so that
    // a step fails on what it does, not on a neighbour's burst.
    if (!lossless(window) || !fullRate(window)) {
      std::printf("room_subscribe: %2d subscribers: top layer %.1f fps, shortfall %lld frame(s); measuring again\n", n,
                  window.ingestFps, static_cast<long long>(window.worstShortfall));
      window = measureWindow(server, clients, sid, windowLength);
    }
    points.emplace_back(n, window.serverCores);
    const double perStream = (window.serverCores - ingest.serverCores) / n;
    std::printf("room_subscribe: %2d subscribers: server %.3f cores, %.4f cores per forwarded stream; top layer "
                "%.1f fps; %s\n",
                n, window.serverCores, perStream, window.ingestFps,
                lossless(window) ? "every subscriber got every frame"
                                 : ("a subscriber missed " + std::to_string(window.worstShortfall) + " frame(s)").c_str());
    if (n == 1 || n == 4 || n == 8) {
      zentrel::bench::reportResult(
          "room_subscribe",
          {"server CPU per forwarded 720p stream, " + std::to_string(n) + " subscriber(s)", perStream * 100, "% core"},
          zentrel::bench::Measure{"server CPU taking in the 720p30 three-layer publication", ingest.serverCores * 100,
                                  "% core"});
    }
    // A lost frame ends the ramp (after the steps the CPU figures need);
    // a publication below 30 fps ends it when two steps in a row are slow,
    // since one may be a neighbour's load rather than the forwarding.
    if (!lossless(window)) {
      stoppedBy = "a lost frame";
      if (n >= 8) break;
      continue;
    }
    if (!fullRate(window)) {
      if (++slowSteps >= 2 && n >= 8) {
        stoppedBy = "the publication staying below 30 fps";
        break;
      }
      continue;
    }
    slowSteps = 0;
    if (stoppedBy != "a lost frame") carried = n;
  }
  // Least squares over every step: the cost a subscriber adds, less at the
  // mercy of one window's noise than a single step's difference.
  double sumX = 0, sumY = 0, sumXX = 0, sumXY = 0;
  for (const auto& [x, y] : points) {
    sumX += x;
    sumY += y;
    sumXX += x * x;
    sumXY += x * y;
  }
  const double count = static_cast<double>(points.size());
  const double slope = points.size() > 1 ? (count * sumXY - sumX * sumY) / (count * sumXX - sumX * sumX) : NAN;
  std::printf("room_subscribe: server CPU per forwarded 720p stream, fitted over %zu steps: %.4f cores\n",
              points.size(), slope);
  zentrel::bench::reportResult(
      "room_subscribe", {"server CPU per forwarded 720p stream, fitted over the ramp", slope * 100, "% core"},
      zentrel::bench::Measure{"server CPU taking in the 720p30 three-layer publication", ingest.serverCores * 100,
                              "% core"});
  std::printf("room_subscribe: 720p three-layer subscribers carried at 30 fps without a lost frame: %d (the largest "
              "step whose publication held 30 fps with no loss before any loss; ramp ended by %s; publisher, "
              "subscribers and server share this machine's cores)\n",
              carried, stoppedBy.c_str());
  zentrel::bench::reportResult("room_subscribe",
                               {"720p30 three-layer subscribers carried without a lost frame", double(carried),
                                "subscribers"});
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 3 && std::strcmp(argv[1], "--clients") == 0) return runClients(argv[2]);
  bool quick = false;
  int cycles = kDefaultCycles;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--cycles") == 0 && i + 1 < argc) {
      cycles = std::atoi(argv[++i]);
      if (cycles < 1) only = "?";
    } else {
      only = "?";
    }
    if (!only.empty() && only != "first-frame" && only != "cycles" && only != "latency" && only != "forwarding") {
      std::fprintf(stderr, "usage: %s [--quick] [--cycles N] [--only first-frame|cycles|latency|forwarding]\n",
                   argv[0]);
      return 2;
    }
  }
  auto server = zentrel::bench::startBenchServer();
  int missed = 0;
  if (only.empty() || only == "first-frame") measureFirstFrame(*server);
  if (only.empty() || only == "cycles") missed = measureSubscribeCycles(*server, cycles);
  if (only.empty() || only == "latency") measureLatency(*server);
  if (only.empty() || only == "forwarding") measureForwarding(*server, quick);
  server->stop();
  // A missed first frame fails the run, whatever else it measured.
  return missed ? 1 : 0;
}
