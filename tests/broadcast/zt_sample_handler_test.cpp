/*
 * Runs the sample handler against the real notification center and a real socket, with the test
 * playing both the platform and the host app. The fixture gives the process a private runtime
 * directory and empty bundle settings; `configure` adds the group whose container holds the
 * socket. A handler starts connecting when it is created, so settings, log capture and
 * notification counters have to be in place before that. Connecting and notifications run in the
 * background, which is why results are mostly awaited with `eventually`.
 */
#include <zentrel/zt_sample_handler.h>

#include "platform/broadcast_bundle_info.h"
#include "broadcast/darwin_notification_center.h"
#include "broadcast/ipc_channel.h"
#include "broadcast/private_runtime_directory.h"
#include "common/test_support.h"
#include "support/task.h"

#include <gtest/gtest.h>

#include <zentrel/app_group_container.h>
#include <zentrel/bundle_info.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include <unistd.h>

namespace zentrel {
namespace {

namespace asio = boost::asio;
using test::eventually;
using test::runBlocking;

constexpr const char* group = "group.io.zentrel.handlertest";

SampleBuffer frame() { return SampleBuffer::video(PixelBuffer::create(32, 32)); }

// Counts matching lines, not occurrences: a line that holds the text twice adds 1.
std::size_t count(const std::vector<std::string>& lines, const std::string& text) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

// What the platform sees of a handler: its requests to end the broadcast.
struct Platform {
  std::mutex mutex;
  std::vector<std::exception_ptr> requests;
  std::atomic<int> count{0};

  // The handler keeps a callback that points to this object, so a Platform must outlive the
  // handler's use of it. The tests declare it before the handler, which destroys it afterwards.
  void attach(BroadcastSampleHandlerBase& handler) {
    handler.setFinishBroadcastHandler([this](std::exception_ptr error) {
      std::lock_guard lock(mutex);
      requests.push_back(error);
      // Raised after the request is stored, so a test that has seen a count of 1 can call `first`.
      ++count;
    });
  }
  // Throws if no request has come yet; wait for `count` before calling it. A null result is a
  // request to end without error.
  std::exception_ptr first() {
    std::lock_guard lock(mutex);
    return requests.at(0);
  }
};

// Counts the deliveries of one notification.
struct Counter {
  explicit Counter(DarwinNotification name)
      : subscription(DarwinNotificationCenter::shared().publisher(name).sink([this](DarwinNotification) { ++n; })) {}
  std::atomic<int> n{0};
  // Declared after `n`, so the counter exists before the first delivery can come and the
  // subscription is released before the counter goes away.
  std::shared_ptr<Subscription> subscription;
};

class ZTSampleHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::usePrivateRuntimeDirectory();
    auto& bundle = BundleInfo::main();
    // The main bundle's settings are shared by the whole process; clearing them keeps one test's
    // group from reaching the next.
    bundle.replaceContents(BundleInfo());
  }
  void TearDown() override { BundleInfo::main().replaceContents(BundleInfo()); }

  // Bundle settings that lead to a socket in a fresh container.
  SocketPath configure() {
    BundleInfo::main().setValue(std::string(BroadcastBundleInfo::groupIdentifierKey), std::string(group));
    AppGroupContainer::create(group);
    auto path = BroadcastBundleInfo::socketPath(group);
    // The runtime directory lasts for the whole process, so an earlier test may have left a socket
    // or a symbolic link at this path.
    std::filesystem::remove(path->path());
    return *path;
  }
};

TEST_F(ZTSampleHandlerTest, WithoutBundleSettingsItLogsOnceNeverConnectsAndStillAnnounces) {
  test::LogCapture log;
  Counter started(DarwinNotification::broadcastStarted);
  Counter stopped(DarwinNotification::broadcastStopped);
  Platform platform;
  auto handler = ZTSampleHandler::create();
  platform.attach(*handler);
  // Checked without waiting: the complaint is written while the handler is being created. An exact
  // count also catches a repeated one.
  EXPECT_EQ(count(log.lines(), "Bundle settings improperly configured for screen capture"), 1u);
  EXPECT_TRUE(log.contains("ZTSampleHandler created"));

  handler->broadcastStarted(std::nullopt);
  EXPECT_TRUE(eventually([&] { return started.n == 1; }));
  handler->broadcastPaused();
  handler->broadcastResumed();
  handler->processSampleBuffer(frame(), SampleBufferType::video);  // dropped
  handler->broadcastFinished();
  EXPECT_TRUE(eventually([&] { return stopped.n == 1; }));
  EXPECT_FALSE(handler->hasUploader());
  // An end that the platform itself announces must not come back to it as a request to finish.
  EXPECT_EQ(platform.count, 0);
  for (const char* line : {"Broadcast started", "Broadcast paused", "Broadcast resumed", "Broadcast finished"}) {
    EXPECT_TRUE(log.contains(line)) << line;
  }
}

TEST_F(ZTSampleHandlerTest, StopRequestEndsTheBroadcastWithoutErrorEvenWithoutUploader) {
  test::LogCapture log;
  Platform platform;
  auto handler = ZTSampleHandler::create();
  platform.attach(*handler);
  // Posted after `attach`, so the handler already has somewhere to send its request.
  DarwinNotificationCenter::shared().postNotification(DarwinNotification::broadcastRequestStop);
  ASSERT_TRUE(eventually([&] { return platform.count == 1; }));
  EXPECT_EQ(platform.first(), nullptr);
  EXPECT_TRUE(log.contains("Received stop request"));
}

TEST_F(ZTSampleHandlerTest, ForwardsSamplesOnceConnectedAndEndsWhenTheHostCloses) {
  const auto path = configure();
  test::LogCapture log;
  Counter stopped(DarwinNotification::broadcastStopped);
  Platform platform;
  auto handler = ZTSampleHandler::create();
  platform.attach(*handler);

  // Before the host listens the sample is dropped silently.
  handler->processSampleBuffer(frame(), SampleBufferType::video);
  EXPECT_FALSE(handler->hasUploader());

  // The host starts listening only now, after the handler was created, so this also shows that
  // connecting is retried until someone accepts.
  auto host = runBlocking(IPCChannel::accept(path));
  ASSERT_TRUE(eventually([&] { return handler->hasUploader(); }));
  // The line is written just after the uploader is stored.
  EXPECT_TRUE(eventually([&] { return log.contains("Uploader connected"); }));
  handler->processSampleBuffer(frame(), SampleBufferType::video);
  // The channel is a parameter rather than a capture, because parameters are kept in the
  // coroutine's own frame while captures live in the lambda object.
  auto receive = [](std::shared_ptr<IPCChannel> channel) -> asio::awaitable<std::optional<IPCChannel::Message>> {
    co_return co_await channel->receive();
  };
  const auto message = runBlocking(receive(host));
  ASSERT_TRUE(message);
  // The first message to arrive is an image, which matches the video sample sent after connecting.
  EXPECT_NE(message->header.get<BroadcastIPCHeader::Image>(), nullptr);

  // Microphone audio is refused and logged; the broadcast goes on.
  handler->processSampleBuffer(frame(), SampleBufferType::audioMic);
  EXPECT_TRUE(log.contains("Failed to send sample: BroadcastUploader.Error.unsupportedSample"));
  EXPECT_EQ(platform.count, 0);

  host->close();
  // Samples keep coming while the test waits, as they would from the platform. One that meets the
  // closed connection must not turn the end into an error, which the null check below confirms.
  ASSERT_TRUE(eventually([&] {
    handler->processSampleBuffer(frame(), SampleBufferType::video);
    return platform.count > 0;
  }));
  EXPECT_EQ(platform.first(), nullptr);  // without error
  handler->broadcastFinished();          // what the platform does next
  EXPECT_TRUE(eventually([&] { return stopped.n == 1; }));
}

class RecordingHandler : public ZTSampleHandler {
 public:
  // Does not call the base method, so the failure is recorded and the default ending of the
  // broadcast is left out.
  void connectionDidClose(std::exception_ptr error) override {
    std::lock_guard lock(mutex);
    errors.push_back(error);
  }
  std::size_t closes() {
    std::lock_guard lock(mutex);
    return errors.size();
  }
  std::mutex mutex;
  std::vector<std::exception_ptr> errors;
};

TEST_F(ZTSampleHandlerTest, ConnectionFailureGoesToConnectionDidClose) {
  // `configure` has cleared the path, so the link can be created. It points to itself, so
  // resolving it fails with a loop error instead of the missing file or refused connection seen
  // while no host listens.
  const auto path = configure();
  // A path that can never be connected to (not "nobody listens yet").
  ASSERT_EQ(::symlink(path.path().c_str(), path.path().c_str()), 0);
  test::LogCapture log;
  auto handler = ZTSampleHandler::create<RecordingHandler>();
  ASSERT_TRUE(eventually([&] { return handler->closes() == 1; }));
  EXPECT_NE(handler->errors[0], nullptr);
  EXPECT_TRUE(log.contains("Uploader connection failed: "));

  // The default ends the broadcast with that error.
  Platform platform;
  auto plain = ZTSampleHandler::create();
  platform.attach(*plain);
  ASSERT_TRUE(eventually([&] { return platform.count == 1; }));
  EXPECT_NE(platform.first(), nullptr);
}

TEST_F(ZTSampleHandlerTest, DestroyingTheHandlerStopsItsConnecting) {
  const auto path = configure();
  Platform platform;
  auto handler = ZTSampleHandler::create();
  platform.attach(*handler);
  handler.reset();
  // Accepting begins after the handler is gone, so only a connection attempt that outlived it
  // could complete the accept.
  auto accepting = spawnTask(IPCChannel::accept(path));
  // Here the timeout is the success: nobody connects within 400 ms. The accept is then cancelled,
  // since it would otherwise keep waiting, and reports that as an error.
  EXPECT_FALSE(eventually([&] { return accepting.isFinished(); }, std::chrono::milliseconds(400)));
  accepting.cancel();
  EXPECT_THROW(runBlocking(accepting.value()), IPCChannel::Error);
  EXPECT_EQ(platform.count, 0);
}

}  // namespace
}  // namespace zentrel
