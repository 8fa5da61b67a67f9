/*
 * Feeds a broadcast receiver through a connected socket pair and checks what its element sequence
 * yields. The fixture adopts one descriptor as the receiver's channel and the other as the
 * extension's; the small coroutines wrap single channel or sequence calls so that runBlocking can
 * drive them from plain test bodies. Messages are sent first and read afterwards, mostly through
 * one Elements object, so the order of the sends decides what a read returns. Audio requests
 * travel the other way, from the receiver to the extension's channel.
 */
#include "broadcast/broadcast_receiver.h"

#include "common/test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

namespace zentrel {
namespace {

namespace asio = boost::asio;
using test::runBlocking;
using Bytes = std::vector<std::uint8_t>;
using Element = BroadcastReceiver::Element;

// Channel, header and payload come by value, so the coroutine itself owns them while the send is
// suspended.
asio::awaitable<void> sendOn(std::shared_ptr<IPCChannel> channel, BroadcastIPCHeader header, Bytes payload) {
  co_await channel->send(header, std::move(payload));
}

asio::awaitable<std::optional<IPCChannel::Message>> receiveFrom(std::shared_ptr<IPCChannel> channel) {
  co_return co_await channel->receive();
}

// Takes the sequence by reference because its position and its ended state must carry over between
// calls; the caller keeps it alive until the task is done.
asio::awaitable<std::optional<Element>> nextOf(BroadcastReceiver::Elements& elements) {
  co_return co_await elements.next();
}

Bytes jpeg(int width, int height) {
  auto buffer = PixelBuffer::create(width, height);
  {
    // The inner scope releases the write lock before the encoder gets the buffer.
    auto pixels = buffer->lockForWriting();
    // One bright value throughout survives lossy JPEG closely enough for the recycling test to
    // look for more than 150.
    std::fill(pixels.baseAddress(), pixels.baseAddress() + buffer->dataSize(), 200);
  }
  return BroadcastImageCodec().encode(*buffer);
}

// Two interleaved 16-bit channels make 4 bytes a frame, so 480 frames go with 1920 payload bytes.
// The count is signed, which lets a test pass -1.
BroadcastAudioCodec::Metadata stereo16(std::int32_t frames) {
  BroadcastAudioCodec::Metadata metadata;
  metadata.sampleCount = frames;
  auto& d = metadata.description;
  d.mSampleRate = 48000;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  d.mBytesPerPacket = d.mBytesPerFrame = 4;
  d.mFramesPerPacket = 1;
  d.mChannelsPerFrame = 2;
  d.mBitsPerChannel = 16;
  return metadata;
}

// A receiver and the extension's end of its connection.
class BroadcastReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    receiver_ = std::make_shared<BroadcastReceiver>(IPCChannel::adopt(fds[0]));
    extension_ = IPCChannel::adopt(fds[1]);
    elements_.emplace(receiver_->channel());
  }

  void send(const BroadcastIPCHeader& header, Bytes payload = {}) {
    runBlocking(sendOn(extension_, header, std::move(payload)));
  }

  std::shared_ptr<BroadcastReceiver> receiver_;
  std::shared_ptr<IPCChannel> extension_;
  // Empty until SetUp, since it is built on the receiver's channel.
  std::optional<BroadcastReceiver::Elements> elements_;
};

TEST_F(BroadcastReceiverTest, ImagesAndAudioComeOutDecoded) {
  // The header's size counts, not the JPEG's: it is drawn unscaled.
  send(BroadcastIPCHeader::image({40, 30}, VideoRotation::_180), jpeg(32, 24));
  send(BroadcastIPCHeader::audio(stereo16(480)), Bytes(480 * 4, 3));

  const auto first = runBlocking(nextOf(*elements_));
  ASSERT_TRUE(first);
  // The pointer reaches into the optional's variant, so the optional has to outlive the checks on
  // it.
  const auto* image = std::get_if<BroadcastReceiver::Image>(&*first);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->pixelBuffer->width(), 40);
  EXPECT_EQ(image->pixelBuffer->height(), 30);
  EXPECT_EQ(image->rotation, VideoRotation::_180);

  const auto second = runBlocking(nextOf(*elements_));
  ASSERT_TRUE(second);
  const auto* audio = std::get_if<BroadcastReceiver::Audio>(&*second);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->buffer->frameLength(), 480u);
  EXPECT_EQ(audio->buffer->data()[0], 3);

  extension_->close();
  // The peer's close is an ordinary end: the read gives an empty optional and does not throw.
  EXPECT_FALSE(runBlocking(nextOf(*elements_)));
}

// A buffer is decoded into again only when nobody holds it any more.
TEST_F(BroadcastReceiverTest, ImageBuffersAreRecycledOnlyOnceReleased) {
  for (int i = 0; i < 4; ++i) send(BroadcastIPCHeader::image({32, 16}, VideoRotation::_0), jpeg(32, 16));
  send(BroadcastIPCHeader::image({16, 16}, VideoRotation::_0), jpeg(16, 16));
  // Hands over just the pixel buffer; the rest of the element dies with the expression, so the
  // caller's pointer decides how long the buffer counts as held.
  const auto take = [&] { return std::get<BroadcastReceiver::Image>(*runBlocking(nextOf(*elements_))).pixelBuffer; };

  auto kept = take();
  // A raw pointer remembers the address without keeping the buffer in use.
  const PixelBuffer* released = nullptr;
  {
    auto first = take();
    EXPECT_NE(first, kept);
    released = first.get();
  }
  const auto third = take();
  EXPECT_EQ(third.get(), released);  // the released one serves again
  EXPECT_NE(third, kept);            // never the one still held
  const auto pixels = third->lockForReading();
  EXPECT_GT(pixels.baseAddress()[0], 150);  // the new frame's content
  EXPECT_EQ(take()->width(), 32);
  EXPECT_EQ(take()->width(), 16);  // another size: a buffer of its own
}

TEST_F(BroadcastReceiverTest, OtherHeadersWithPayloadAreLoggedAndSkipped) {
  test::LogCapture log;
  send(BroadcastIPCHeader::wantsAudio(true), Bytes{1, 2});
  send(BroadcastIPCHeader::image({16, 16}, VideoRotation::_0), jpeg(16, 16));
  const auto element = runBlocking(nextOf(*elements_));
  ASSERT_TRUE(element);
  EXPECT_TRUE(std::holds_alternative<BroadcastReceiver::Image>(*element));
  EXPECT_TRUE(log.contains("Unhandled incoming message: "));
}

TEST_F(BroadcastReceiverTest, MessageWithoutPayloadEndsTheSequence) {
  // With no payload given, the header goes out alone. The valid image behind it never comes out,
  // so the sequence has ended rather than skipped a message.
  send(BroadcastIPCHeader::audio(stereo16(480)));
  send(BroadcastIPCHeader::image({16, 16}, VideoRotation::_0), jpeg(16, 16));
  EXPECT_FALSE(runBlocking(nextOf(*elements_)));
  EXPECT_FALSE(runBlocking(nextOf(*elements_)));  // and stays ended
}

TEST_F(BroadcastReceiverTest, PayloadThatFailsToDecodeFailsTheSequence) {
  send(BroadcastIPCHeader::image({16, 16}, VideoRotation::_0), Bytes{1, 2, 3});
  EXPECT_THROW(runBlocking(nextOf(*elements_)), BroadcastImageCodec::Error);
  EXPECT_FALSE(runBlocking(nextOf(*elements_)));

  // The failed sequence stays ended, so the audio case needs a new one, on the same channel, which
  // is still open.
  auto fresh = std::make_shared<BroadcastReceiver>(receiver_->channel());
  auto elements = fresh->elements();
  send(BroadcastIPCHeader::audio(stereo16(-1)), Bytes{1});
  EXPECT_THROW(runBlocking(nextOf(elements)), BroadcastAudioCodec::Error);
}

TEST_F(BroadcastReceiverTest, AudioRequestsReachTheExtension) {
  runBlocking(receiver_->enableAudio());
  runBlocking(receiver_->disableAudio());
  const auto first = runBlocking(receiveFrom(extension_));
  const auto second = runBlocking(receiveFrom(extension_));
  // Both must hold a message before the checks below dereference them.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->header, BroadcastIPCHeader::wantsAudio(true));
  EXPECT_FALSE(first->payload);
  EXPECT_EQ(second->header, BroadcastIPCHeader::wantsAudio(false));

  receiver_->close();
  EXPECT_FALSE(runBlocking(receiveFrom(extension_)));  // the extension sees the end
}

}  // namespace
}  // namespace zentrel
