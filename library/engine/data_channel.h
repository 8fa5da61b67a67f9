#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zentrel::rtc {

enum class DataChannelState { connecting = 0, open = 1, closing = 2, closed = 3 };
std::string_view toString(DataChannelState state);

/// Settings of a data channel created by this side.
struct DataChannelConfiguration {
  bool isOrdered = true;
  /// -1: unset (reliable, unlimited retransmission).
  std::int32_t maxRetransmits = -1;
  /// Milliseconds; -1: unset.
  std::int32_t maxPacketLifeTime = -1;
  std::string protocol;
  bool isNegotiated = false;
  /// -1: chosen by the engine.
  std::int32_t channelId = -1;

  bool operator==(const DataChannelConfiguration&) const = default;
};

/// One message: bytes, binary or text.
struct DataBuffer {
  std::string data;
  bool isBinary = true;

  bool operator==(const DataBuffer&) const = default;
};

class DataChannel;

/// Events of a data channel. Called on an engine thread, in order for one
/// channel; an implementation returns at once and never waits on the engine.
class DataChannelDelegate {
 public:
  virtual ~DataChannelDelegate() = default;
  virtual void dataChannelDidChangeState(DataChannel& channel) { (void)channel; }
  virtual void dataChannelDidReceiveMessageWithBuffer(DataChannel& channel, const DataBuffer& buffer) {
    (void)channel;
    (void)buffer;
  }
  /// `amount` bytes handed to `sendData` have left the engine's send buffer
  /// since the previous report.
  virtual void dataChannelDidChangeBufferedAmount(DataChannel& channel, std::uint64_t amount) {
    (void)channel;
    (void)amount;
  }
};

/// A data channel. Every operation may be called from any thread.
class DataChannel {
 public:
  virtual ~DataChannel() = default;

  virtual std::string label() const = 0;
  /// -1 until the engine has assigned one.
  virtual std::int32_t channelId() const = 0;
  virtual bool isOrdered() const = 0;
  virtual std::int32_t maxRetransmits() const = 0;
  virtual DataChannelState readyState() const = 0;
  /// Bytes handed to `sendData` that are still in the engine's send buffer.
  virtual std::uint64_t bufferedAmount() const = 0;

  /// Hands one message to the engine; false when the engine refuses it (the
  /// channel is not open, or the message is larger than the transport allows).
  virtual bool sendData(DataBuffer buffer) = 0;
  /// Starts closing; returns at once.
  virtual void close() = 0;

  /// The receiver of this channel's events. Messages that arrive before a
  /// delegate is set are kept and delivered to the first one.
  virtual void setDelegate(std::weak_ptr<DataChannelDelegate> delegate) = 0;
};

}  // namespace zentrel::rtc
