// ZENTREL_SENDER_TOKEN=... ZENTREL_RECEIVER_TOKEN=... zentrel-consumer URL [--expect-subscription]
//
// The tokens come from the environment: every user of the machine can read
// a program's arguments.
//
// Two participants in one room of a running server: the sender publishes a
// video track, sends a data packet and calls a method of the receiver; the
// receiver gets the packet and answers the call, and with
// --expect-subscription also waits to be subscribed to the track (this
// needs a server that forwards media). Prints what happened and exits 0
// when all of it did, 1 otherwise.
//
// The regions between "// [name]" lines are the README's "Use the library"
// snippets (scripts/docs checks that they match).
#include <zentrel/buffer_capturer.h>
#include <zentrel/local_participant.h>
#include <zentrel/local_track_publication.h>
#include <zentrel/local_video_track.h>
#include <zentrel/pixel_buffer.h>
#include <zentrel/remote_track_publication.h>
#include <zentrel/room.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

constexpr auto kTimeout = std::chrono::seconds(20);

// A value that one thread sets once and another waits for.
template <typename T>
class Awaited {
 public:
  void set(T value) {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = std::move(value);
    changed_.notify_all();
  }
  std::optional<T> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kTimeout, [&] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> value_;
};

// [subscribe]
// Delegate calls arrive on the room's delegate queue.
class Receiver : public zentrel::RoomDelegate {
 public:
  void roomParticipantDidReceiveDataForTopic(zentrel::Room&, const std::shared_ptr<zentrel::RemoteParticipant>&,
                                             const std::string& data, const std::string& topic) override {
    received.set(topic + ": " + data);
  }
  void roomParticipantDidSubscribeTrack(zentrel::Room&, const std::shared_ptr<zentrel::RemoteParticipant>&,
                                        const std::shared_ptr<zentrel::RemoteTrackPublication>& publication) override {
    subscribed.set(publication->name());
  }

  Awaited<std::string> received;
  Awaited<std::string> subscribed;
};
// [subscribe]

// Feeds a moving grey ramp to a buffer track until stopped.
class FrameFeeder {
 public:
  explicit FrameFeeder(std::shared_ptr<zentrel::BufferCapturer> capturer)
      : thread_([this, capturer] {
          for (int n = 0; !stop_; ++n) {
            auto frame = zentrel::PixelBuffer::create(320, 240);
            if (!frame) break;
            {
              zentrel::PixelBuffer::WriteLock pixels(*frame);
              for (std::size_t i = 0; i < frame->dataSize(); ++i)
                pixels.baseAddress()[i] = static_cast<std::uint8_t>(i / 4 + 4 * n);
            }
            capturer->capture(frame);
            std::this_thread::sleep_for(std::chrono::milliseconds(33));  // 30 fps
          }
        }) {}
  ~FrameFeeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int run(const std::string& url, const std::string& senderToken, const std::string& receiverToken,
        bool expectSubscription) {
  auto receiver = std::make_shared<Receiver>();
  auto listening = zentrel::Room::create(receiver);
  listening->connect(url, receiverToken);
  // [serve-method]
  listening->localParticipant()->registerRpcMethod(
      "greet", [](const zentrel::RpcInvocationData& call) { return "hello, " + call.payload; });
  // [serve-method]
  const zentrel::ParticipantIdentity receiverIdentity = *listening->localParticipant()->identity();

  // [connect]
  auto room = zentrel::Room::create();
  room->connect(url, senderToken);  // throws zentrel::ZentrelError on failure
  std::printf("connected to room %s as %s\n", room->name().value_or("?").c_str(),
              room->localParticipant()->identity()->stringValue().c_str());
  // [connect]

  // [publish]
  auto track = zentrel::LocalVideoTrack::createBufferTrack(
      "pattern", zentrel::TrackSource::camera, zentrel::BufferCaptureOptions{{320, 240}, 30});
  FrameFeeder feeder(std::dynamic_pointer_cast<zentrel::BufferCapturer>(track->capturer()));
  auto publication = room->localParticipant()->publishVideoTrack(track);
  // [publish]
  std::printf("published track %s\n", publication->name().c_str());

  // [send-data]
  zentrel::DataPublishOptions options;
  options.topic = "chat";
  options.reliable = true;
  room->localParticipant()->publishData("hi there", options);
  // [send-data]

  // [call-method]
  const std::string answer = room->localParticipant()->performRpc(receiverIdentity, "greet", "consumer");
  // [call-method]
  std::printf("rpc answer: %s\n", answer.c_str());

  const auto data = receiver->received.wait();
  std::printf("received data: %s\n", data ? data->c_str() : "(nothing)");
  bool ok = data == "chat: hi there" && answer == "hello, consumer";
  if (expectSubscription) {
    const auto subscribedTrack = receiver->subscribed.wait();
    std::printf("subscribed to: %s\n", subscribedTrack ? subscribedTrack->c_str() : "(nothing)");
    ok = ok && subscribedTrack == "pattern";
  }

  room->disconnect();
  listening->disconnect();
  std::printf("%s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool expectSubscription = argc == 3 && std::string(argv[2]) == "--expect-subscription";
  const char* senderToken = std::getenv("ZENTREL_SENDER_TOKEN");
  const char* receiverToken = std::getenv("ZENTREL_RECEIVER_TOKEN");
  if ((argc != 2 && !expectSubscription) || !senderToken || !*senderToken || !receiverToken || !*receiverToken) {
    std::fprintf(stderr,
                 "usage: ZENTREL_SENDER_TOKEN=... ZENTREL_RECEIVER_TOKEN=... zentrel-consumer URL "
                 "[--expect-subscription]\n");
    return 2;
  }
  try {
    return run(argv[1], senderToken, receiverToken, expectSubscription);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
