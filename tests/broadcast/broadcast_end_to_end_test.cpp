// The broadcast between two real processes: the extension program
// (zentrel-broadcast-extension, started by the test) and the host side of
// the library in the test process, over the real socket and notifications.
#include "broadcast/broadcast_receiver.h"

#include "platform/broadcast_bundle_info.h"
#include "common/child_process.h"
#include "broadcast/darwin_notification_center.h"
#include "broadcast/broadcast_host.h"
#include "common/test_support.h"
#include "support/task.h"

#include <gtest/gtest.h>

#include <zentrel/app_group_container.h>
#include <zentrel/broadcast_manager.h>
#include <zentrel/bundle_info.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include <sys/socket.h>
#include <sys/un.h>

namespace zentrel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::eventually;
using test::runBlocking;
using Element = BroadcastReceiver::Element;

// The group the extension's Info.plist names.
constexpr const char* group = "group.io.zentrel.example";
const std::string extensionProgram = ZENTREL_EXTENSION;

// Takes the path by value so that it lives in the coroutine frame; a spawned accept can then run
// on after the caller's expression has ended.
asio::awaitable<std::shared_ptr<BroadcastReceiver>> accept(SocketPath path) {
  co_return co_await BroadcastReceiver::create(std::move(path));
}

// Holds a reference across the suspension, so the elements must outlive the task. The callers
// ensure this by blocking until it completes.
asio::awaitable<std::optional<Element>> nextOf(BroadcastReceiver::Elements& elements) {
  co_return co_await elements.next();
}

// Null means either the end of the stream or an element of the other kind. The pointer leads into
// the caller's optional, so that must be kept in a variable while the result is used.
const BroadcastReceiver::Image* image(const std::optional<Element>& element) {
  return element ? std::get_if<BroadcastReceiver::Image>(&*element) : nullptr;
}

const BroadcastReceiver::Audio* audio(const std::optional<Element>& element) {
  return element ? std::get_if<BroadcastReceiver::Audio>(&*element) : nullptr;
}

// Counts the deliveries of one notification.
struct Counter {
  // The sink captures this, so a Counter has to stay where it was built; the atomic member already
  // rules out copying and moving.
  explicit Counter(DarwinNotification name)
      : subscription(DarwinNotificationCenter::shared().publisher(name).sink([this](DarwinNotification) { ++n; })) {}
  // Declared before the subscription so that it exists before the first delivery and is destroyed
  // after the subscription has been released.
  std::atomic<int> n{0};
  std::shared_ptr<Subscription> subscription;
};

// Each test starts from a process set up as the host, then runs the extension as a child and reads
// what it sends through a receiver. Most tests end by closing the receiver and checking that the
// child exits with 0, which shows that the extension took the closed socket as a normal end.
class BroadcastEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host identifier io.zentrel.example yields exactly this group by derivation, so both
    // processes arrive at the same socket path. A leftover socket file is removed here too.
    path_ = test::becomeBroadcastHost(group);
  }

  static std::unique_ptr<ChildProcess> startExtension(std::vector<std::string> arguments) {
    return std::make_unique<ChildProcess>(extensionProgram, arguments);
  }

  // Accepts the extension; the task is started before or after it.
  std::shared_ptr<BroadcastReceiver> acceptExtension() { return runBlocking(accept(*path_)); }

  // Reads elements until `count` images have come, counting the audio
  // elements among them.
  static int readImages(BroadcastReceiver::Elements& elements, int count, int* audioCount = nullptr) {
    // A result below the requested count means that the stream ended early, which is why callers
    // compare the two. Audio met after the last wanted image stays unread for the next call.
    int images = 0;
    while (images < count) {
      const auto element = runBlocking(nextOf(elements));
      if (!element) return images;
      if (image(element)) {
        ++images;
      } else if (audioCount) {
        ++*audioCount;
      }
    }
    return images;
  }

  std::optional<SocketPath> path_;
};

TEST_F(BroadcastEndToEndTest, FramesArriveDecodedAtTheirSizeWithTheirRotation) {
  auto extension = startExtension({"--width", "320", "--height", "240", "--orientation", "right",
                                   "--mic-per-second", "0"});
  auto receiver = acceptExtension();
  auto elements = receiver->elements();
  for (int i = 0; i < 5; ++i) {
    const auto element = runBlocking(nextOf(elements));
    const auto* frame = image(element);
    ASSERT_NE(frame, nullptr) << "element " << i;
    EXPECT_EQ(frame->pixelBuffer->width(), 320);
    EXPECT_EQ(frame->pixelBuffer->height(), 240);
    // The orientation "right" given on the command line has to come out as a rotation of 270
    // degrees; the pixels themselves are not turned, as the width is still 320.
    EXPECT_EQ(frame->rotation, VideoRotation::_270);
    // The frame counter sits on a black panel in the top-left corner.
    const auto pixels = frame->pixelBuffer->lockForReading();
    // Byte 2 of a BGRA pixel is red. The bound is 40 rather than 0 because JPEG does not keep
    // black exact.
    EXPECT_LT(pixels.baseAddress()[2], 40);
    EXPECT_EQ(pixels.baseAddress()[3], 255);
  }
  receiver->close();
  EXPECT_EQ(extension->waitForExit(), 0) << extension->errors();
}

TEST_F(BroadcastEndToEndTest, HostClosingTheSocketEndsTheBroadcastWithoutErrorAndAnnouncesIt) {
  // Both counters subscribe before the extension starts, or an early notification could be missed.
  Counter started(DarwinNotification::broadcastStarted);
  Counter stopped(DarwinNotification::broadcastStopped);
  auto extension = startExtension({"--width", "64", "--height", "64"});
  auto receiver = acceptExtension();
  auto elements = receiver->elements();
  ASSERT_EQ(readImages(elements, 3), 3);
  EXPECT_EQ(started.n, 1);
  receiver->close();
  ASSERT_EQ(extension->waitForExit(), 0) << extension->errors();
  EXPECT_TRUE(extension->waitForOutput("broadcast finished without error"));
  // The notification travels apart from the process exit, so it may arrive a little later and has
  // to be waited for.
  EXPECT_TRUE(eventually([&] { return stopped.n == 1; }));
}

TEST_F(BroadcastEndToEndTest, AppAudioArrivesOnlyAfterWantsAudioAndStopsAfterFalse) {
  auto extension = startExtension({"--width", "64", "--height", "64", "--audio-ms", "10",
                                   "--mic-per-second", "0"});
  auto receiver = acceptExtension();
  auto elements = receiver->elements();
  int audioBefore = 0;
  // Fifteen images span about 50 buffers of 10 ms, so a missing check for the audio request would
  // show up clearly here.
  ASSERT_EQ(readImages(elements, 15, &audioBefore), 15);  // half a second of 10 ms buffers
  EXPECT_EQ(audioBefore, 0);

  runBlocking(receiver->enableAudio());
  int audioBuffers = 0;
  while (audioBuffers < 20) {
    const auto element = runBlocking(nextOf(elements));
    ASSERT_TRUE(element);
    if (const auto* buffer = audio(element)) {
      ++audioBuffers;
      // 10 ms at 48000 frames per second is 480 frames.
      EXPECT_EQ(buffer->buffer->frameLength(), 480u);
      EXPECT_EQ(buffer->buffer->format().sampleRate(), 48000);
      EXPECT_EQ(buffer->buffer->format().channelCount(), 2u);
    }
  }

  runBlocking(receiver->disableAudio());
  readImages(elements, 10);  // what was on its way before the request
  int audioAfter = 0;
  // The ten images read before this drain buffers already in flight, so a sound counted from here
  // on was sent in spite of the request.
  ASSERT_EQ(readImages(elements, 15, &audioAfter), 15);
  EXPECT_EQ(audioAfter, 0);
  receiver->close();
  EXPECT_EQ(extension->waitForExit(), 0);
}

TEST_F(BroadcastEndToEndTest, MicrophoneBuffersAreRefusedAndLogged) {
  auto extension = startExtension({"--width", "64", "--height", "64", "--audio-ms", "0",
                                   "--mic-per-second", "50"});
  auto receiver = acceptExtension();
  runBlocking(receiver->enableAudio());  // even so, microphone audio never comes
  auto elements = receiver->elements();
  int audioBuffers = 0;
  // App audio is off through --audio-ms 0 and the host has asked for audio, so an audio element
  // among these images could come from nothing but the microphone.
  ASSERT_EQ(readImages(elements, 20, &audioBuffers), 20);
  EXPECT_EQ(audioBuffers, 0);
  receiver->close();
  EXPECT_EQ(extension->waitForExit(), 0);
  // Read after the exit, when the extension has written all its messages. The refusal is logged
  // and does not end the broadcast, since the images kept coming.
  EXPECT_NE(extension->errors().find("Failed to send sample: BroadcastUploader.Error.unsupportedSample"),
            std::string::npos)
      << extension->errors();
}

TEST_F(BroadcastEndToEndTest, RequestStopMakesTheExtensionFinish) {
  auto& manager = BroadcastManager::shared();
  std::atomic<int> changes{0};
  // Subscribed before the extension starts, so that the initial false is counted as well as the
  // two changes. The counter is declared first because the callback holds a reference to it.
  auto subscription = manager.isBroadcastingPublisher().subscribe([&](const bool&) { ++changes; });
  auto extension = startExtension({"--width", "64", "--height", "64"});
  auto receiver = acceptExtension();
  ASSERT_TRUE(eventually([&] { return manager.isBroadcasting(); }));
  auto elements = receiver->elements();
  ASSERT_EQ(readImages(elements, 3), 3);

  // The receiver is not closed in this test, so the end of the stream read below must come from
  // the extension.
  manager.requestStop();
  // The extension ends the broadcast and closes the stream.
  while (runBlocking(nextOf(elements))) {
  }
  ASSERT_EQ(extension->waitForExit(), 0) << extension->errors();
  EXPECT_TRUE(extension->waitForOutput("broadcast finished without error"));
  EXPECT_TRUE(eventually([&] { return !manager.isBroadcasting(); }));
  EXPECT_EQ(changes, 3);  // false at once, true, false
}

TEST_F(BroadcastEndToEndTest, ExtensionStartedBeforeItsHostConnectsOnceTheHostListens) {
  auto extension = startExtension({"--width", "64", "--height", "64"});
  // No receiver exists yet, so this output proves that the broadcast begins without a connection.
  ASSERT_TRUE(extension->waitForOutput("broadcast started"));
  // It keeps trying while nobody listens.
  EXPECT_FALSE(eventually([&] { return extension->waitForExit(0ms).has_value(); }, 500ms));
  auto receiver = acceptExtension();
  auto elements = receiver->elements();
  EXPECT_EQ(readImages(elements, 3), 3);
  // SIGTERM is the user stopping the broadcast.
  extension->signal(SIGTERM);
  while (runBlocking(nextOf(elements))) {  // frames still on their way, then the end
  }
  EXPECT_EQ(extension->waitForExit(), 0);
  EXPECT_TRUE(extension->waitForOutput("broadcast stopped by SIGTERM"));
}

TEST_F(BroadcastEndToEndTest, StaleSocketFileDoesNotStopTheHost) {
  // A socket file whose listener is gone, as a crashed host leaves it.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and the path already passed the length limit of SocketPath, so the copy
  // stays terminated.
  std::strcpy(address.sun_path, path_->path().c_str());
  // Binding creates the file and would fail if one existed; SetUp has removed it. Closing the
  // descriptor does not unlink it, which leaves the stale file this test needs.
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(stale, 1), 0);
  ::close(stale);
  ASSERT_TRUE(fs::exists(path_->path()));

  auto extension = startExtension({"--width", "64", "--height", "64"});
  auto receiver = acceptExtension();
  auto elements = receiver->elements();
  EXPECT_EQ(readImages(elements, 3), 3);
  receiver->close();
  EXPECT_EQ(extension->waitForExit(), 0);
}

// The extension's X11 source on a virtual X server, when one is installed.
TEST_F(BroadcastEndToEndTest, X11ScreenArrivesThroughSharedMemory) {
  const std::string xvfb = "/usr/bin/Xvfb";
  if (::access(xvfb.c_str(), X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  // Xvfb picks a free display and writes its number to standard output.
  ChildProcess server(xvfb, {"-displayfd", "1", "-screen", "0", "640x400x24", "-nolisten", "tcp"});
  // Waits for the line break so that the display number is complete; an output of "99" and a line
  // break becomes ":99" below.
  ASSERT_TRUE(server.waitForOutput("\n", 20s)) << server.errors();
  const std::string display = ":" + server.output().substr(0, server.output().find('\n'));

  auto extension = startExtension({"--source", "x11", "--display", display, "--mic-per-second", "0"});
  // Accepting runs in the background so that the test can watch the child meanwhile. An extension
  // that cannot open the display would otherwise leave a blocking accept waiting for a connection
  // that never comes.
  auto accepting = spawnTask(accept(*path_));
  if (auto failed = extension->waitForExit(300ms)) FAIL() << "extension ended: " << extension->errors();
  auto receiver = runBlocking(accepting.value());
  auto elements = receiver->elements();
  const auto element = runBlocking(nextOf(elements));
  ASSERT_NE(image(element), nullptr);
  EXPECT_EQ(image(element)->pixelBuffer->width(), 640);
  EXPECT_EQ(image(element)->pixelBuffer->height(), 400);
  EXPECT_TRUE(extension->waitForOutput("from the X11 screen " + display));
  receiver->close();
  EXPECT_EQ(extension->waitForExit(), 0);
  // The X server is stopped after the extension has exited, so the source never loses its display
  // in the middle of the broadcast.
  server.signal(SIGTERM);
}

TEST_F(BroadcastEndToEndTest, RequestActivationStartsTheExtensionNamedByTheBundleSettings) {
  // A host bundle with the extension in its plug-ins directory.
  const fs::path plugIns = test::usePrivateRuntimeDirectory() / "PlugIns";
  fs::create_directories(plugIns);
  // The link gives the build directory the bundle name that the search in the plug-ins directory
  // expects.
  fs::create_directory_symlink(fs::path(extensionProgram).parent_path(), plugIns / "broadcast.appex");
  auto& manager = BroadcastManager::shared();
  manager.setPlugInsDirectory(plugIns);
  const auto executable = manager.extensionExecutable();
  ASSERT_TRUE(executable);
  // The executable is found through the link, so its path differs from extensionProgram although
  // both are the same file; comparing strings would fail.
  EXPECT_TRUE(fs::equivalent(*executable, extensionProgram));

  // Accepting is under way before the activation, so the extension finds a listener when it
  // starts.
  auto accepting = spawnTask(accept(*path_));
  manager.requestActivation();
  auto receiver = runBlocking(accepting.value());
  auto elements = receiver->elements();
  const auto element = runBlocking(nextOf(elements));
  ASSERT_NE(image(element), nullptr);
  EXPECT_EQ(image(element)->pixelBuffer->width(), 1280);  // the extension's defaults
  manager.requestStop();
  while (runBlocking(nextOf(elements))) {
  }

  // An identifier without a bundle: nothing is started.
  BundleInfo::main().setValue(std::string(BroadcastBundleInfo::screenSharingExtensionKey), std::string("io.zentrel.none"));
  // The setting now names an identifier that no bundle in the directory has, and it takes
  // precedence over the derived one. SetUp replaces the main bundle's contents, so the change does
  // not reach the next test.
  EXPECT_FALSE(manager.extensionExecutable());
}

}  // namespace
}  // namespace zentrel
