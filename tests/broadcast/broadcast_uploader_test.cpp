/*
 * Drives a broadcast uploader as an extension would and reads the resulting IPC messages at the
 * host's end. One fixture connects the two through a socket path in a temporary directory; the
 * other uses a socket pair with a small send buffer and leaves the host's end unread, so that the
 * write queue fills up. Samples go into upload() and come out as headers with payloads, while the
 * host's wantsAudio messages flow back and switch the uploader's state. That state changes
 * asynchronously, so the tests poll it with eventually before relying on it.
 */
#include "broadcast/broadcast_uploader.h"

#include "broadcast/ipc_channel.h"
#include "broadcast/ipc_protocol.h"
#include "common/test_support.h"
#include "platform/test_temp_directory.h"

#include <gtest/gtest.h>

#include <zentrel/pixel_buffer.h>

#include <boost/asio/post.hpp>

#include <cstring>
#include <future>

#include <sys/socket.h>

namespace zentrel {
namespace {

namespace asio = boost::asio;
using test::eventually;
using test::runBlocking;
using UploaderError = BroadcastUploader::Error;

std::shared_ptr<PixelBuffer> picture(int width, int height) {
  auto buffer = PixelBuffer::create(width, height);
  // The write lock lasts until the function returns, so the picture is complete and unlocked when
  // the caller gets it.
  auto pixels = buffer->lockForWriting();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Stepping by bytesPerRow rather than width * 4 keeps the picture right even if rows are
      // padded. Pixel (3, 2) starts at 2 * bytesPerRow + 12.
      std::uint8_t* p = pixels.baseAddress() + y * pixels.bytesPerRow() + x * 4;
      // The casts would wrap at 256; the sizes used here stay far below that.
      p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y), p[2] = 128, p[3] = 255;
    }
  }
  return buffer;
}

SampleBuffer video(int width, int height) { return SampleBuffer::video(picture(width, height)); }

// 48 kHz, 16-bit stereo.
AudioStreamBasicDescription pcmDescription() {
  AudioStreamBasicDescription d;
  d.mSampleRate = 48000;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  // Two channels of 2 bytes make a 4-byte frame, and a packet holds one frame, so both sizes
  // agree.
  d.mBytesPerPacket = d.mBytesPerFrame = 4;
  d.mFramesPerPacket = 1;
  d.mChannelsPerFrame = 2;
  d.mBitsPerChannel = 16;
  return d;
}

SampleBuffer appAudio(std::uint32_t frames) {
  return SampleBuffer::audio(pcmDescription(), std::vector<std::uint8_t>(frames * 4, 1), frames);
}

// App audio whose first four bytes carry `sequence`.
SampleBuffer sequencedAudio(std::uint32_t frames, std::uint32_t sequence) {
  // Needs at least one frame: the sequence number fills exactly the first 4-byte frame, and with
  // none the copy below would run past an empty vector.
  std::vector<std::uint8_t> data(frames * 4, 1);
  std::memcpy(data.data(), &sequence, sizeof sequence);
  return SampleBuffer::audio(pcmDescription(), std::move(data), frames);
}

// Reads back what sequencedAudio wrote. A message that is not audio is recorded as a failure
// without stopping the test, and a missing payload or one shorter than 4 bytes gives 0.
std::uint32_t sequenceOf(const IPCChannel::Message& message) {
  EXPECT_NE(message.header.get<BroadcastIPCHeader::Audio>(), nullptr) << message.header.description();
  std::uint32_t sequence = 0;
  if (message.payload && message.payload->size() >= sizeof sequence) {
    std::memcpy(&sequence, message.payload->data(), sizeof sequence);
  }
  return sequence;
}

// The caller names E and the compiler deduces F. An exception of another type is not caught here
// and fails the test by leaving its body.
template <class E, class F>
void expectError(F&& body, typename E::Code code) {
  try {
    body();
    ADD_FAILURE() << "no error";
  } catch (const E& error) {
    EXPECT_EQ(error.code(), code) << error.what();
  }
}

asio::awaitable<std::optional<IPCChannel::Message>> receiveFrom(std::shared_ptr<IPCChannel> channel) {
  co_return co_await channel->receive();
}

// The next `count` messages, received in one task.
asio::awaitable<std::vector<IPCChannel::Message>> receiveMany(std::shared_ptr<IPCChannel> channel,
                                                              std::uint64_t count) {
  std::vector<IPCChannel::Message> messages;
  while (messages.size() < count) {
    auto message = co_await channel->receive();
    // An early end throws instead of giving a short vector, so callers may index the result up to
    // count.
    if (!message) throw std::runtime_error("the stream ended");
    messages.push_back(std::move(*message));
  }
  co_return messages;
}

asio::awaitable<void> sendOn(std::shared_ptr<IPCChannel> channel, BroadcastIPCHeader header) {
  co_await channel->send(header);
}

class BroadcastUploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto path = *SocketPath::create((dir_.path() / "rtc_SSFD").string());
    // The accept has to be started before the blocking connect and awaited after it: waiting for
    // it first would block this thread before anything had connected.
    auto accepting = spawnTask(IPCChannel::accept(path));
    uploader_ = runBlocking(BroadcastUploader::connect(path));
    host_ = runBlocking(accepting.value());
  }

  IPCChannel::Message next() {
    auto message = runBlocking(receiveFrom(host_));
    if (!message) throw std::runtime_error("the stream ended");
    return std::move(*message);
  }

  // Sends a frame of a size that marks it and returns the next message the
  // host receives: whatever was dropped before it never arrives.
  IPCChannel::Message nextAfterMarker(int markerWidth) {
    // A frame offered while another image is in flight is dropped, and the marker would be lost
    // the same way, so the slot must be free first.
    EXPECT_TRUE(eventually([&] { return !uploader_->state().isUploadingImage; }));
    uploader_->upload(video(markerWidth, 16), SampleBufferType::video);
    return next();
  }

  void setWantsAudio(bool value) {
    runBlocking(sendOn(host_, BroadcastIPCHeader::wantsAudio(value)));
    // The request crosses the socket before the uploader acts on it, so the helper waits for the
    // new state. A failed assertion here returns from the helper alone; the test body goes on.
    ASSERT_TRUE(eventually([&] { return uploader_->state().shouldUploadAudio == value; }));
  }

  // Declared first and so destroyed last, after the uploader and the host channel whose socket
  // lies in it.
  test::TempDirectory dir_{"ztu"};
  std::shared_ptr<BroadcastUploader> uploader_;
  std::shared_ptr<IPCChannel> host_;
};

TEST(BroadcastUploaderRotationTest, OrientationAttachmentGivesTheRotation) {
  struct Case {
    std::optional<SampleAttachment> attachment;
    VideoRotation rotation;
  };
  const Case cases[] = {
      {std::nullopt, VideoRotation::_0},
      {std::int64_t{1}, VideoRotation::_0},    // up
      {std::int64_t{3}, VideoRotation::_180},  // down
      {std::int64_t{6}, VideoRotation::_270},  // right
      {std::int64_t{8}, VideoRotation::_90},   // left
      {std::int64_t{2}, VideoRotation::_0},    // mirrored variants
      {std::int64_t{4}, VideoRotation::_0},   {std::int64_t{5}, VideoRotation::_0},
      {std::int64_t{7}, VideoRotation::_0},   {std::int64_t{42}, VideoRotation::_0},
      {6.0, VideoRotation::_270},              // a real number holding the value
      {std::string("6"), VideoRotation::_0},   // not a number
  };
  for (const auto& c : cases) {
    // A new sample for each case keeps one case's attachment out of the next.
    auto sample = video(16, 16);
    // An empty optional leaves the attachment out altogether, which is a different case from a
    // value that gives no rotation.
    if (c.attachment) sample.setAttachment(std::string(videoSampleOrientationKey), *c.attachment);
    EXPECT_EQ(BroadcastUploader::rotation(sample), c.rotation) << static_cast<int>(c.rotation);
  }
}

TEST_F(BroadcastUploaderTest, VideoFrameArrivesAsAJpegImageWithItsSizeAndRotation) {
  auto sample = video(48, 32);
  sample.setAttachment(std::string(videoSampleOrientationKey), std::int64_t{8});
  uploader_->upload(sample, SampleBufferType::video);
  const auto message = next();
  const auto* image = message.header.get<BroadcastIPCHeader::Image>();
  ASSERT_NE(image, nullptr);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(image->metadata, (BroadcastImageCodec::Metadata{48, 32}));
  EXPECT_EQ(image->rotation, VideoRotation::_90);
  ASSERT_TRUE(message.payload);
  EXPECT_EQ((*message.payload)[0], 0xFF);  // a JPEG file: SOI marker
  EXPECT_EQ((*message.payload)[1], 0xD8);
  const auto decoded = BroadcastImageCodec().decode(*message.payload, image->metadata);
  EXPECT_EQ(decoded->width(), 48);
}

TEST_F(BroadcastUploaderTest, FrameArrivingWhileAnImageIsInFlightIsDropped) {
  // Holding the IPC queue keeps the first image in flight.
  std::promise<void> release;
  // The handler occupies the queue until the promise is fulfilled, so the flag is still set when
  // the second frame is offered.
  asio::post(IPCChannel::queue().executor, [held = release.get_future().share()] { held.wait(); });
  uploader_->upload(video(20, 16), SampleBufferType::video);
  EXPECT_TRUE(uploader_->state().isUploadingImage);
  uploader_->upload(video(30, 16), SampleBufferType::video);
  // Has to come before next(): while the queue is held nothing is sent, and the read would never
  // return.
  release.set_value();
  EXPECT_EQ(next().header.get<BroadcastIPCHeader::Image>()->metadata.width, 20);
  // Had the 30-wide frame been queued, it would arrive here ahead of the 40-wide marker.
  EXPECT_EQ(nextAfterMarker(40).header.get<BroadcastIPCHeader::Image>()->metadata.width, 40);
}

TEST_F(BroadcastUploaderTest, VideoSampleWithoutImageFailsAndFreesTheSlot) {
  expectError<BroadcastImageCodec::Error>(
      [&] { uploader_->upload(SampleBuffer::video(nullptr), SampleBufferType::video); },
      BroadcastImageCodec::Error::Code::encodingFailed);
  // Were the flag left set by the failure, the 24-wide frame below would be dropped and next()
  // would wait in vain.
  EXPECT_FALSE(uploader_->state().isUploadingImage);
  uploader_->upload(video(24, 16), SampleBufferType::video);
  EXPECT_EQ(next().header.get<BroadcastIPCHeader::Image>()->metadata.width, 24);
}

TEST_F(BroadcastUploaderTest, AppAudioIsSentOnlyWhileTheHostWantsIt) {
  uploader_->upload(appAudio(480), SampleBufferType::audioApp);  // dropped: not asked for yet
  // An image here means the audio was not sent, since it would have arrived before the marker.
  EXPECT_NE(nextAfterMarker(17).header.get<BroadcastIPCHeader::Image>(), nullptr);

  setWantsAudio(true);
  uploader_->upload(appAudio(480), SampleBufferType::audioApp);
  const auto message = next();
  const auto* audio = message.header.get<BroadcastIPCHeader::Audio>();
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->metadata.sampleCount, 480);
  EXPECT_EQ(audio->metadata.description.mChannelsPerFrame, 2u);
  EXPECT_EQ(message.payload->size(), 480u * 4);

  // An audio sample without its parts fails while audio is wanted.
  expectError<BroadcastAudioCodec::Error>(
      [&] { uploader_->upload(SampleBuffer::audio(std::nullopt, std::nullopt, 0), SampleBufferType::audioApp); },
      BroadcastAudioCodec::Error::Code::encodingFailed);

  // Returns once the uploader has seen the change, so the next upload falls under the new setting.
  setWantsAudio(false);
  uploader_->upload(appAudio(480), SampleBufferType::audioApp);
  EXPECT_NE(nextAfterMarker(18).header.get<BroadcastIPCHeader::Image>(), nullptr);
}

TEST_F(BroadcastUploaderTest, AppAudioArrivesInCallOrder) {
  setWantsAudio(true);
  // 1000 buffers of 8 frames hold 167 ms, within the channel's app-audio
  // limit, so none may be dropped: every one arrives, in the order of the
  // calls.
  constexpr std::uint32_t count = 1000;
  for (std::uint32_t sequence = 0; sequence < count; ++sequence) {
    uploader_->upload(sequencedAudio(8, sequence), SampleBufferType::audioApp);
  }
  const auto messages = runBlocking(receiveMany(host_, count));
  for (std::uint32_t sequence = 0; sequence < count; ++sequence) {
    // Comparing the number in the payload with the position in the vector catches loss, repetition
    // and reordering alike.
    ASSERT_EQ(sequenceOf(messages[sequence]), sequence);
  }
  EXPECT_EQ(uploader_->channel()->writeQueueStatistics().droppedAppAudioMessages, 0u);
}

TEST_F(BroadcastUploaderTest, MicrophoneAndUnknownSampleTypesAreUnsupported) {
  // With audio wanted, a missing request cannot be what stops the samples below; the type alone
  // is.
  setWantsAudio(true);
  for (const auto type : {SampleBufferType::audioMic, static_cast<SampleBufferType>(7)}) {
    expectError<UploaderError>([&] { uploader_->upload(appAudio(480), type); },
                               UploaderError::Code::unsupportedSample);
  }
  EXPECT_STREQ(UploaderError(UploaderError::Code::unsupportedSample).what(),
               "BroadcastUploader.Error.unsupportedSample");
}

TEST_F(BroadcastUploaderTest, AfterCloseEveryUploadFailsWithConnectionClosed) {
  uploader_->close();
  uploader_->close();  // a second close does nothing
  for (const auto type : {SampleBufferType::video, SampleBufferType::audioApp, SampleBufferType::audioMic}) {
    // The sample is a video one whatever the type says, and the microphone type gives
    // connectionClosed rather than unsupportedSample: the closed connection is reported ahead of
    // the other checks.
    expectError<UploaderError>([&] { uploader_->upload(video(16, 16), type); },
                               UploaderError::Code::connectionClosed);
  }
  EXPECT_FALSE(runBlocking(receiveFrom(host_)));  // the host sees the end
}

TEST_F(BroadcastUploaderTest, HostClosingTheSocketMakesUploadsFailWithConnectionClosed) {
  host_->close();
  // The uploader may notice the host's close late, so early attempts can still return normally.
  // Polling goes on until an upload throws with the expected code.
  ASSERT_TRUE(eventually([&] {
    try {
      uploader_->upload(video(16, 16), SampleBufferType::video);
      return false;
    } catch (const UploaderError& error) {
      return error.code() == UploaderError::Code::connectionClosed;
    }
  }));
}

TEST_F(BroadcastUploaderTest, OtherHostMessagesAreLoggedAndTheLoopGoesOn) {
  test::LogCapture log;
  runBlocking(sendOn(host_, BroadcastIPCHeader::image({1, 1}, VideoRotation::_0)));
  EXPECT_TRUE(eventually([&] { return log.contains("Unhandled incoming message: "); }));
  // Doubles as the check that the loop survived: its wait succeeds when the uploader still handles
  // a message sent after the unhandled one.
  setWantsAudio(true);
}

// The host stops reading its end of a socket pair while the extension keeps
// sending app audio.
class BroadcastUploaderStalledHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // A small send buffer fills early; the kernel doubles what it is given
    // and reports the doubled size.
    int size = 64 * 1024;
    ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    socklen_t length = sizeof size;
    // Reads back the size actually granted, because the test's bound on the socket's share is
    // computed from it. A request for 64 KiB, when granted in full, reads back as 128 KiB.
    ASSERT_EQ(::getsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, &length), 0);
    sendBuffer_ = static_cast<std::uint64_t>(size);
    uploader_ = BroadcastUploader::create(IPCChannel::adopt(fds[0]));
    host_ = IPCChannel::adopt(fds[1]);
    runBlocking(sendOn(host_, BroadcastIPCHeader::wantsAudio(true)));
    // App audio offered before the request arrives is dropped, so the wait keeps the first buffers
    // from being lost that way.
    ASSERT_TRUE(eventually([&] { return uploader_->state().shouldUploadAudio; }));
  }

  IPCChannel::WriteQueueStatistics statistics() const { return uploader_->channel()->writeQueueStatistics(); }

  void upload(std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      // The number advances even if the channel later drops the buffer, so drops show up at the
      // host as gaps.
      uploader_->upload(sequencedAudio(frames, sequence_++), SampleBufferType::audioApp);
    }
  }

  IPCChannel::Message next() {
    auto message = runBlocking(receiveFrom(host_));
    if (!message) throw std::runtime_error("the stream ended");
    return std::move(*message);
  }

  static constexpr std::uint32_t frames = 480;  // 10 ms
  std::uint64_t sendBuffer_ = 0;
  // The next buffer's number, and so also the count of buffers uploaded so far.
  std::uint32_t sequence_ = 0;
  std::shared_ptr<BroadcastUploader> uploader_;
  std::shared_ptr<IPCChannel> host_;
};

TEST_F(BroadcastUploaderStalledHostTest, QueueStaysBoundedAndAudioFlowsAgainInOrder) {
  BroadcastAudioCodec::Metadata metadata{static_cast<std::int32_t>(frames), pcmDescription()};
  // Frame count and format are the same for all buffers here, so one encoded header gives the size
  // of them all.
  const std::uint64_t perMessage =
      IPCProtocol::headerLength + BroadcastIPCHeader::audio(metadata).encode().size() + frames * 4;
  // What the write queue may hold: the app-audio limit's worth of waiting
  // buffers plus the one being written.
  const std::uint64_t waitingBuffers = IPCChannel::appAudioQueueLimit / std::chrono::milliseconds(10);
  const std::uint64_t queueBound = (waitingBuffers + 1) * perMessage;
  // What the kernel may hold: a Unix stream socket charges its data to the
  // sender's buffer, and its last allocation may overshoot by half of it.
  const std::uint64_t socketBound = 2 * sendBuffer_;

  // 20 s of audio, far more than both hold.
  upload(1000);
  const auto first = statistics();
  EXPECT_GT(first.droppedAppAudioMessages, 0u);
  upload(1000);
  const auto stalled = statistics();
  // Drops keep rising in the second batch while the high-water mark stays within the bound, so the
  // queue is capped rather than slowly growing.
  EXPECT_GT(stalled.droppedAppAudioMessages, first.droppedAppAudioMessages);
  EXPECT_LE(stalled.bufferedBytesHighWaterMark, queueBound);

  // The host reads again: whatever was not dropped arrives, in order, and
  // the last buffer is among it.
  const std::uint64_t delivered = sequence_ - stalled.droppedAppAudioMessages;
  // All 2000 buffers were uploaded before the first read, so those not dropped had to fit into the
  // socket and the queue together.
  EXPECT_LE(delivered * perMessage, socketBound + queueBound);
  // Starts below 0 so that buffer 0 passes the strict comparison; the signed 64-bit type holds
  // both -1 and any 32-bit number.
  std::int64_t last = -1;
  // Asks for exactly the number not dropped; a leftover message would surface in the loop further
  // down with the wrong number.
  for (const auto& message : runBlocking(receiveMany(host_, delivered))) {
    const std::int64_t sequence = sequenceOf(message);
    // Strictly rising numbers allow gaps but no repeats or reversals: 0, 1, 2, 250 passes, 0, 2, 1
    // does not.
    ASSERT_GT(sequence, last);
    last = sequence;
  }
  // With 2000 uploads so far, the last number is 1999.
  EXPECT_EQ(last, std::int64_t{sequence_} - 1);

  // Audio flows again, nothing dropped.
  for (int i = 0; i < 50; ++i) {
    // Copied first, because upload() moves sequence_ on.
    const std::uint32_t sequence = sequence_;
    upload(1);
    // Reading after each upload keeps the queue from filling again, so the drop count checked
    // below must not move.
    ASSERT_EQ(sequenceOf(next()), sequence);
  }
  EXPECT_EQ(statistics().droppedAppAudioMessages, stalled.droppedAppAudioMessages);
  // Polled, since the host can have the bytes before the sender's accounting has caught up.
  EXPECT_TRUE(eventually([&] { return statistics().bufferedBytes == 0; }));
}

}  // namespace
}  // namespace zentrel
