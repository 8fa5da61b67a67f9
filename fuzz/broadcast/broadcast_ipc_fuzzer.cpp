// Feeds arbitrary byte streams to the host's receive path: the framer
// (cut into reads of varying sizes), then a real channel over a socket pair
// with the receiver's element sequence on top (header decoding, JPEG and
// PCM decoding).
//
// Input: one byte choosing the read sizes, then the stream as it would
// arrive on the socket.
#include "broadcast/broadcast_receiver.h"
#include "broadcast/ipc_channel.h"
#include "broadcast/ipc_protocol.h"
#include "broadcast/property_list_error.h"
#include "support/executors.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using namespace zentrel;

// What the socket part gets: more than one socket buffer would need a
// concurrent writer.
constexpr std::size_t socketBytes = 48 * 1024;

void decodeLikeTheReceiver(const IPCProtocol::Message& raw, const BroadcastReceiver::Elements& elements) {
  try {
    IPCChannel::Message message{BroadcastIPCHeader::decode(raw.header), std::nullopt};
    if (raw.payloadLength > 0) message.payload = raw.payload;
    std::optional<BroadcastReceiver::Element> element;
    elements.decode(std::move(message), element);
  } catch (const PropertyListError&) {
  } catch (const BroadcastImageCodec::Error&) {
  } catch (const BroadcastAudioCodec::Error&) {
  }
}

void framer(std::span<const std::uint8_t> stream, std::uint8_t pattern) {
  static const BroadcastReceiver::Elements elements(nullptr);
  IPCProtocol::Reader reader;
  std::size_t fed = 0;
  std::size_t step = 0;
  while (fed < stream.size()) {
    // Reads of 1 to 256 bytes, or whole chunks, in a pattern from the seed.
    const std::size_t wanted = pattern & 1 ? (pattern * 31u + step * 17u) % 256 + 1 : IPCProtocol::Reader::chunkSize;
    const auto room = reader.prepare();
    if (room.empty()) return;  // corrupt
    const std::size_t count = std::min({wanted, room.size(), stream.size() - fed});
    std::memcpy(room.data(), stream.data() + fed, count);
    reader.commit(count);
    fed += count;
    ++step;
    // Memory follows what arrived, whatever was announced.
    if (reader.bufferedCapacity() > 2 * fed + 4 * IPCProtocol::Reader::chunkSize) __builtin_trap();
    for (;;) {
      IPCProtocol::Message message;
      const auto status = reader.next(message);
      if (status == IPCProtocol::Reader::Status::corrupt) return;
      if (status == IPCProtocol::Reader::Status::needMore) break;
      if (message.payload.size() != message.payloadLength) __builtin_trap();
      decodeLikeTheReceiver(message, elements);
    }
  }
}

asio::awaitable<void> drain(std::shared_ptr<IPCChannel> channel) {
  BroadcastReceiver receiver(channel);
  auto elements = receiver.elements();
  try {
    for (;;) {
      auto element = co_await elements.next();
      if (!element) break;
    }
  } catch (const IPCChannel::Error& error) {
    if (error.code() != IPCChannel::Error::Code::corruptMessage) __builtin_trap();
  } catch (const PropertyListError&) {
  } catch (const BroadcastImageCodec::Error&) {
  } catch (const BroadcastAudioCodec::Error&) {
  }
  // Once ended or failed, the sequence stays over.
  auto after = co_await elements.next();
  if (after) __builtin_trap();
}

void channel(std::span<const std::uint8_t> stream) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  const auto bytes = stream.first(std::min(stream.size(), socketBytes));
  if (!bytes.empty() && ::write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    __builtin_trap();
  }
  ::close(fds[1]);
  auto done = asio::co_spawn(Executors::makeStrand(), drain(IPCChannel::adopt(fds[0])), asio::use_future);
  done.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  framer(stream, data[0]);
  channel(stream);
  return 0;
}
