/*
 * Tests the message channel between a host and an extension over a local stream socket. Some tests
 * connect two channels through a socket file; others adopt one end of a socket pair and use the
 * bare other end to feed raw or broken bytes, or to stand for a peer that doesn't read. Coroutines
 * run to completion with runBlocking, or as tasks where two operations must overlap. Together the
 * tests fix the framing, the order and integrity of queued messages, which audio may be dropped,
 * and how cancel, close and bad input end a receive or a send.
 */
#include "broadcast/ipc_channel.h"

#include "broadcast/ipc_protocol.h"
#include "broadcast/property_list_error.h"
#include "common/test_support.h"
#include "platform/test_temp_directory.h"
#include "support/task.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <set>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zentrel {
namespace {

namespace asio = boost::asio;
using test::runBlocking;
using Bytes = std::vector<std::uint8_t>;
using ChannelPtr = std::shared_ptr<IPCChannel>;

// Tests that don't look at the audio use sampleCount as a message number; the other metadata keeps
// its defaults, so two headers with the same number compare equal.
BroadcastIPCHeader audioHeader(std::int32_t sampleCount) {
  BroadcastAudioCodec::Metadata metadata;
  metadata.sampleCount = sampleCount;
  return BroadcastIPCHeader::audio(metadata);
}

// Frames of 10 ms of 48 kHz 16-bit stereo.
constexpr std::int32_t tenMilliseconds = 480;

// A frame is 2 channels of 2 bytes, so 4 bytes; 480 frames at 48000 a second last 10 ms and fill
// 1920 bytes. The drop limit is a length of time, so these fields must agree with the payload.
BroadcastIPCHeader pcmHeader(std::int32_t frames) {
  BroadcastAudioCodec::Metadata metadata;
  metadata.sampleCount = frames;
  metadata.description.mSampleRate = 48000;
  metadata.description.mChannelsPerFrame = 2;
  metadata.description.mBytesPerFrame = 4;
  return BroadcastIPCHeader::audio(metadata);
}

// 10 ms of PCM whose first four bytes carry `sequence`.
Bytes pcm(std::uint32_t sequence) {
  Bytes bytes(tenMilliseconds * 4, 0);
  std::memcpy(bytes.data(), &sequence, sizeof sequence);
  return bytes;
}

std::uint32_t sequenceOf(const Bytes& payload) {
  std::uint32_t sequence = 0;
  std::memcpy(&sequence, payload.data(), sizeof sequence);
  return sequence;
}

template <class F>
void expectChannelError(F&& body, IPCChannel::Error::Code code) {
  try {
    body();
    ADD_FAILURE() << "no error";
  } catch (const IPCChannel::Error& error) {
    EXPECT_EQ(error.code(), code) << error.what();
  }
}

// The channel is taken by value so that the coroutine frame keeps it alive while the receive is
// suspended, whatever the caller does meanwhile.
asio::awaitable<std::optional<IPCChannel::Message>> receiveFrom(ChannelPtr channel) {
  co_return co_await channel->receive();
}

// The arguments are taken by value for tasks that run on after the calling expression ends;
// references to temporaries would dangle.
asio::awaitable<void> sendOn(ChannelPtr channel, BroadcastIPCHeader header, Bytes payload) {
  co_await channel->send(header, std::move(payload));
}

class IPCChannelTest : public ::testing::Test {
 protected:
  SocketPath path() const { return *SocketPath::create((dir_.path() / "rtc_SSFD").string()); }

  // A host and an extension connected over the socket file.
  std::pair<ChannelPtr, ChannelPtr> connectPair() {
    // Both sides must be started before either is waited for, because accept finishes only when
    // someone connects. connect retries, so it doesn't matter which runs first.
    auto accepting = spawnTask(IPCChannel::accept(path()));
    auto connecting = spawnTask(IPCChannel::connect(path()));
    auto host = runBlocking(accepting.value());
    auto extension = runBlocking(connecting.value());
    return {host, extension};
  }

  // Two ends of a socket pair, for feeding raw bytes.
  static std::pair<ChannelPtr, int> adoptedPair() {
    // The channel takes over fds[0]; the caller owns fds[1] and must close it or give it to
    // another channel.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    return {IPCChannel::adopt(fds[0]), fds[1]};
  }

  static void writeAll(int fd, const Bytes& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const auto written = ::write(fd, bytes.data() + at, bytes.size() - at);
      ASSERT_GT(written, 0);
      at += static_cast<std::size_t>(written);
    }
  }

  static Bytes wire(const BroadcastIPCHeader& header, const Bytes& payload) {
    const Bytes encoded = header.encode();
    // A frame begins with two 4-byte little-endian numbers: L, the length of header plus payload,
    // and P, that of the payload alone. A 100-byte header with 10 bytes of payload gives L = 110
    // and P = 10, which leaves L - P = 100 for the header.
    const auto frame = IPCProtocol::frameHeader(encoded.size() + payload.size(), payload.size());
    Bytes out(frame->begin(), frame->end());
    out.insert(out.end(), encoded.begin(), encoded.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }

  test::TempDirectory dir_{"ztc"};
};

TEST_F(IPCChannelTest, MessagesTravelBothWays) {
  auto [host, extension] = connectPair();
  EXPECT_TRUE(host->isReady());
  EXPECT_TRUE(extension->isReady());

  const auto image = BroadcastIPCHeader::image({640, 480}, VideoRotation::_90);
  runBlocking(sendOn(extension, image, Bytes{1, 2, 3}));
  const auto received = runBlocking(receiveFrom(host));
  ASSERT_TRUE(received);
  EXPECT_EQ(received->header, image);
  EXPECT_EQ(received->payload, (Bytes{1, 2, 3}));

  // No payload: none comes out, not an empty one.
  runBlocking(sendOn(host, BroadcastIPCHeader::wantsAudio(true), {}));
  const auto wants = runBlocking(receiveFrom(extension));
  ASSERT_TRUE(wants);
  EXPECT_EQ(wants->header, BroadcastIPCHeader::wantsAudio(true));
  EXPECT_FALSE(wants->payload);
}

TEST_F(IPCChannelTest, ConcurrentSendsNeverInterleave) {
  auto [host, extension] = connectPair();
  constexpr int senders = 6;
  constexpr int perSender = 15;
  std::vector<Task<void>> tasks;
  for (int s = 0; s < senders; ++s) {
    // Channel and sender come in as parameters, not captures: the lambda object dies at the end of
    // each loop pass, while coroutine parameters live on in the frame.
    auto body = [](ChannelPtr channel, int sender) -> asio::awaitable<void> {
      for (int i = 0; i < perSender; ++i) {
        // The id fixes both size and content. Sender 2 with i = 3 gives 2003, a size of 1 +
        // 15861757 % 300000 = 261758 and the fill byte 211. perSender must not exceed 1000, or ids
        // would repeat.
        const int id = sender * 1000 + i;
        // Sizes from a few bytes to several socket buffers.
        Bytes payload(static_cast<std::size_t>(1 + (id * 7919) % 300'000), static_cast<std::uint8_t>(id));
        co_await channel->send(audioHeader(id), std::move(payload));
      }
    };
    tasks.push_back(spawnTask(body(extension, s)));
  }
  std::set<int> seen;
  // Reading comes before waiting for the tasks: the payloads together are far larger than a socket
  // buffer, so the senders may need the host to drain it.
  for (int n = 0; n < senders * perSender; ++n) {
    const auto message = runBlocking(receiveFrom(host));
    ASSERT_TRUE(message);
    const int id = message->header.get<BroadcastIPCHeader::Audio>()->metadata.sampleCount;
    ASSERT_TRUE(message->payload);
    const Bytes expected(static_cast<std::size_t>(1 + (id * 7919) % 300'000), static_cast<std::uint8_t>(id));
    ASSERT_EQ(*message->payload, expected) << "message " << id;
    EXPECT_TRUE(seen.insert(id).second);
  }
  for (auto& task : tasks) runBlocking(task.value());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(senders * perSender));
}

TEST_F(IPCChannelTest, ConnectKeepsRetryingUntilTheHostListens) {
  auto connecting = spawnTask(IPCChannel::connect(path()));
  // Nobody listens (no file yet): the extension waits, without failing.
  EXPECT_FALSE(test::eventually([&] { return connecting.isFinished(); }, std::chrono::milliseconds(300)));

  // A file without a listener is also "nobody listens".
  {
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path().path().c_str());
    // bind() creates the file and close() leaves it there; with no listen(), a connection to it is
    // refused.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(stale);
  }
  EXPECT_FALSE(test::eventually([&] { return connecting.isFinished(); }, std::chrono::milliseconds(200)));

  // That stale file does not stop the host either.
  auto host = runBlocking(IPCChannel::accept(path()));
  auto extension = runBlocking(connecting.value());
  runBlocking(sendOn(extension, BroadcastIPCHeader::wantsAudio(false), {}));
  const auto message = runBlocking(receiveFrom(host));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->header, BroadcastIPCHeader::wantsAudio(false));
}

TEST_F(IPCChannelTest, ListeningSocketIsOwnerOnlyAndReplacesAnyFile) {
  {
    std::ofstream leftover(path().path());
    leftover << "not a socket";
  }
  ::chmod(path().path().c_str(), 0666);
  auto accepting = spawnTask(IPCChannel::accept(path()));
  struct stat info {};
  // accept runs in its own task, so the state is polled. The leftover text file fails S_ISSOCK,
  // and a socket with wider rights than 0600 fails the last condition.
  ASSERT_TRUE(test::eventually([&] {
    return ::stat(path().path().c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && (info.st_mode & 0777) == 0600;
  }));
  auto extension = runBlocking(IPCChannel::connect(path()));
  auto host = runBlocking(accepting.value());
  EXPECT_TRUE(host->isReady());
}

TEST_F(IPCChannelTest, WaitingConstructorsFailWithCancelledWhenTheirTaskIsCancelled) {
  auto connecting = spawnTask(IPCChannel::connect(path()));
  auto accepting = spawnTask(IPCChannel::accept(*SocketPath::create((dir_.path() / "other").string())));
  // Once the file exists, accept has got as far as its socket, so the cancel meets it at work and
  // not before it ran. Its path differs from the one connect tries, so the two can't join and
  // finish.
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(dir_.path() / "other"); }));
  connecting.cancel();
  accepting.cancel();
  expectChannelError([&] { runBlocking(connecting.value()); }, IPCChannel::Error::Code::cancelled);
  expectChannelError([&] { runBlocking(accepting.value()); }, IPCChannel::Error::Code::cancelled);
}

TEST_F(IPCChannelTest, AcceptFailsWhenTheListenerCannotBeCreated) {
  std::filesystem::create_directory(path().path());  // a directory is not removed
  EXPECT_THROW(runBlocking(IPCChannel::accept(path())), boost::system::system_error);
}

TEST_F(IPCChannelTest, CloseEndsReceivesOnBothSidesAndFailsLaterSends) {
  auto [host, extension] = connectPair();
  auto pending = spawnTask(receiveFrom(extension));
  host->close();
  host->close();  // a second close does nothing
  EXPECT_FALSE(host->isReady());
  // A closed channel answers a receive with no message, whereas a send on it throws cancelled.
  EXPECT_FALSE(runBlocking(receiveFrom(host)));
  // The peer sees the end of the stream and is no longer ready.
  EXPECT_FALSE(runBlocking(pending.value()));
  EXPECT_FALSE(extension->isReady());
  expectChannelError([&] { runBlocking(sendOn(host, BroadcastIPCHeader::wantsAudio(true), {})); },
                     IPCChannel::Error::Code::cancelled);
}

TEST_F(IPCChannelTest, CancellingAReceiveLeavesTheStreamIntact) {
  auto [host, extension] = connectPair();
  auto waiting = spawnTask(receiveFrom(host));
  // The full 50 ms pass here, giving the receive time to be waiting for data before it is
  // cancelled.
  ASSERT_FALSE(test::eventually([&] { return waiting.isFinished(); }, std::chrono::milliseconds(50)));
  waiting.cancel();
  expectChannelError([&] { runBlocking(waiting.value()); }, IPCChannel::Error::Code::cancelled);
  // If the cancelled receive had left a read behind, it could swallow part of this message and the
  // next receive would lose its place.
  runBlocking(sendOn(extension, audioHeader(5), Bytes(100'000, 5)));
  const auto message = runBlocking(receiveFrom(host));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload->size(), 100'000u);
}

// Closing a channel while the task receiving from it is cancelled: both end
// the receive, in either order, and nothing of it may be used afterwards.
TEST_F(IPCChannelTest, CancellingAReceiveWhileTheChannelClosesIsSafe) {
  for (int i = 0; i < 200; ++i) {
    auto [channel, fd] = adoptedPair();
    auto receiving = spawnTask(receiveFrom(channel));
    // Even passes close at once; odd ones wait i * 5 microseconds, from 5 to 995, so the close
    // meets the receive at different stages. Whichever of close and cancel wins decides between no
    // message and cancelled.
    if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(i * 5));
    channel->close();
    receiving.cancel();
    try {
      EXPECT_FALSE(runBlocking(receiving.value()));
    } catch (const IPCChannel::Error& error) {
      EXPECT_EQ(error.code(), IPCChannel::Error::Code::cancelled);
    }
    ::close(fd);
  }
}

// The peer stops reading while app audio, images and control messages keep
// being queued: only the oldest waiting app audio is lost, and everything
// else arrives, in order, once the peer reads again.
TEST_F(IPCChannelTest, StalledPeerLosesOnlyOldAppAudio) {
  auto [extension, fd] = adoptedPair();
  test::LogCapture log;
  // This makes 15 seconds of audio, or 2.88 million bytes, against a limit of 200 ms, while nobody
  // reads fd.
  constexpr std::uint32_t count = 1500;
  std::uint32_t images = 0;
  std::uint32_t controls = 0;
  Task<void> awaited;
  for (std::uint32_t sequence = 0; sequence < count; ++sequence) {
    extension->enqueue(pcmHeader(tenMilliseconds), pcm(sequence));
    // True for 50, 150 and so on up to 1450, which makes 15 images. The control condition below
    // holds for 0, 70 and so on up to 1470, which makes 22 messages.
    if (sequence % 100 == 50) {
      // An image's width carries the sequence it follows.
      extension->enqueue(BroadcastIPCHeader::image({static_cast<int>(sequence), 1}, VideoRotation::_0),
                         Bytes(3000, 7));
      ++images;
    }
    if (sequence % 70 == 0) {
      extension->enqueue(BroadcastIPCHeader::wantsAudio(true));
      ++controls;
    }
    // Spawned and not waited for: with the peer stalled, this send may not finish until the host
    // reads, and waiting here could hang the test.
    if (sequence == count / 2) awaited = spawnTask(sendOn(extension, BroadcastIPCHeader::wantsAudio(false), {}));
  }
  // Taken before reading starts, since expected depends on it; the equal count checked later shows
  // that draining drops nothing more.
  const auto statistics = extension->writeQueueStatistics();
  EXPECT_GT(statistics.droppedAppAudioMessages, 0u);

  auto host = IPCChannel::adopt(fd);
  // With 15 images, 22 controls and the one awaited send, this is 1538 less the drops. A count too
  // high would leave the loop waiting for a message that never comes.
  const std::uint64_t expected = count - statistics.droppedAppAudioMessages + images + controls + 1;
  // Audio and images in one order: an image comes after the audio whose
  // sequence it carries and before the next.
  std::int64_t last = -1;
  std::uint32_t audioSeen = 0, imagesSeen = 0, controlsSeen = 0, awaitedSeen = 0;
  for (std::uint64_t n = 0; n < expected; ++n) {
    const auto message = runBlocking(receiveFrom(host));
    ASSERT_TRUE(message) << "after " << n << " messages";
    if (message->header.get<BroadcastIPCHeader::Audio>()) {
      // Doubling leaves an odd slot for images: audio 50 has key 100, the image after it 101 and
      // audio 51 has 102. Dropped audio leaves gaps, so the keys need only rise.
      const std::int64_t key = 2 * std::int64_t{sequenceOf(*message->payload)};
      ASSERT_GT(key, last);
      last = key;
      ++audioSeen;
    } else if (const auto* image = message->header.get<BroadcastIPCHeader::Image>()) {
      const std::int64_t key = 2 * std::int64_t{image->metadata.width} + 1;
      ASSERT_GT(key, last);
      last = key;
      ++imagesSeen;
    } else if (message->header.get<BroadcastIPCHeader::WantsAudio>()->value) {
      // True came from enqueue, false from the single awaited send.
      ++controlsSeen;
    } else {
      ++awaitedSeen;
    }
  }
  EXPECT_EQ(last, 2 * std::int64_t{count - 1});  // the newest audio is never dropped
  EXPECT_EQ(audioSeen, count - statistics.droppedAppAudioMessages);
  EXPECT_EQ(imagesSeen, images);
  EXPECT_EQ(controlsSeen, controls);
  EXPECT_EQ(awaitedSeen, 1u);
  runBlocking(awaited.value());  // an awaited send completes; it is never dropped
  EXPECT_EQ(extension->writeQueueStatistics().droppedAppAudioMessages, statistics.droppedAppAudioMessages);

  // The first drop is reported at once, later ones only now and then.
  std::size_t reports = 0;
  for (const auto& line : log.lines()) reports += line.find("app-audio message(s)") != std::string::npos;
  EXPECT_GE(reports, 1u);
  EXPECT_LT(reports, statistics.droppedAppAudioMessages);
  EXPECT_TRUE(log.contains("Dropped 1 app-audio message(s): more than 200 ms of audio was waiting"));

  extension->close();
  EXPECT_FALSE(runBlocking(receiveFrom(host)));  // nothing else was queued
}

TEST_F(IPCChannelTest, EnqueueAfterCloseThrowsCancelled) {
  auto [extension, fd] = adoptedPair();
  extension->close();
  // The close takes effect on the IPC queue; once a later send has failed, it has.
  expectChannelError([&] { runBlocking(sendOn(extension, BroadcastIPCHeader::wantsAudio(true), {})); },
                     IPCChannel::Error::Code::cancelled);
  // enqueue reports the close by throwing at the call itself, with no task to wait for.
  expectChannelError([&] { extension->enqueue(pcmHeader(tenMilliseconds), pcm(0)); },
                     IPCChannel::Error::Code::cancelled);
  ::close(fd);
}

TEST_F(IPCChannelTest, MessageTooLongToFrameFailsItsSendAndSendsNothing) {
  auto [host, extension] = connectPair();
  // The payload alone is one byte over the limit, before the header adds its share.
  Bytes huge(IPCChannel::maxMessageLength + 1);
  try {
    runBlocking(sendOn(extension, audioHeader(1), std::move(huge)));
    ADD_FAILURE() << "no error";
  } catch (const IPCChannel::Error& error) {
    EXPECT_EQ(error.code(), IPCChannel::Error::Code::messageTooLong);
    EXPECT_NE(std::string(error.what()).find("IPCChannel.Error.messageTooLong"), std::string::npos);
  }
  EXPECT_TRUE(extension->isReady());
  // This must be the first message the host sees, which shows that no part of the long one was
  // written.
  runBlocking(sendOn(extension, audioHeader(2), Bytes{9}));
  const auto message = runBlocking(receiveFrom(host));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->header, audioHeader(2));
}

TEST_F(IPCChannelTest, MessageArrivingInPiecesIsDeliveredOnceWhole) {
  auto [channel, fd] = adoptedPair();
  const Bytes payload(70'000, 0x5A);
  const Bytes bytes = wire(audioHeader(3), payload);
  auto pending = spawnTask(receiveFrom(channel));
  std::thread writer([fd = fd, &bytes] {
    for (std::size_t at = 0; at < bytes.size();) {
      // The first 64 bytes go one at a time, splitting both the 8-byte frame header and the start
      // of what follows; the rest goes in chunks of up to 9000.
      const std::size_t count = std::min<std::size_t>(at < 64 ? 1 : 9000, bytes.size() - at);
      ASSERT_EQ(::write(fd, bytes.data() + at, count), static_cast<ssize_t>(count));
      at += count;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const auto message = runBlocking(pending.value());
  // Joined before the ASSERT, which may return early: destroying a thread object that is still
  // joinable would end the program.
  writer.join();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload, payload);
  ::close(fd);
  EXPECT_FALSE(runBlocking(receiveFrom(channel)));
}

TEST_F(IPCChannelTest, TwoMessagesInOneWriteComeOutSeparately) {
  auto [channel, fd] = adoptedPair();
  Bytes bytes = wire(audioHeader(1), Bytes{1});
  const Bytes second = wire(BroadcastIPCHeader::wantsAudio(true), {});
  bytes.insert(bytes.end(), second.begin(), second.end());
  writeAll(fd, bytes);
  const auto first = runBlocking(receiveFrom(channel));
  // The second message came with the first write, so this receive must find it without new bytes
  // arriving.
  const auto next = runBlocking(receiveFrom(channel));
  ASSERT_TRUE(first && next);
  EXPECT_EQ(first->header, audioHeader(1));
  EXPECT_EQ(next->header, BroadcastIPCHeader::wantsAudio(true));
  ::close(fd);
}

TEST_F(IPCChannelTest, StreamCutOffInsideAMessageEnds) {
  // 5 bytes end inside the 8-byte frame header, and 20 end 12 bytes into the body. Both count as
  // the end of the stream, not as an error.
  for (const std::size_t keep : {std::size_t{5}, std::size_t{20}}) {
    auto [channel, fd] = adoptedPair();
    const Bytes bytes = wire(audioHeader(1), Bytes(10, 1));
    writeAll(fd, Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep)));
    ::close(fd);
    EXPECT_FALSE(runBlocking(receiveFrom(channel))) << keep;
    EXPECT_FALSE(channel->isReady());
  }
}

TEST_F(IPCChannelTest, ImpossibleFramingFailsWithCorruptMessage) {
  auto [channel, fd] = adoptedPair();
  // P > L.
  writeAll(fd, Bytes{4, 0, 0, 0, 5, 0, 0, 0, 1, 2, 3, 4});
  // Here L is 4 and P is 5, so the payload would be longer than the message that holds it.
  auto messages = channel->incomingMessages();
  expectChannelError([&] { runBlocking(messages.next()); }, IPCChannel::Error::Code::corruptMessage);
  EXPECT_FALSE(runBlocking(messages.next()));  // the sequence is over
  ::close(fd);
}

TEST_F(IPCChannelTest, HeaderThatIsNoPropertyListFailsWithTheDecodersError) {
  auto [channel, fd] = adoptedPair();
  // P = L: the header part is empty.
  writeAll(fd, Bytes{3, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3});
  EXPECT_THROW(runBlocking(receiveFrom(channel)), PropertyListError);
  writeAll(fd, Bytes{3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'});
  // L is 3 and P is 0, so all of "abc" is header. The first failure used up its whole frame, so
  // this receive starts at the next one.
  EXPECT_THROW(runBlocking(receiveFrom(channel)), PropertyListError);
  ::close(fd);
}

}  // namespace
}  // namespace zentrel
