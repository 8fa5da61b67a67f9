#pragma once

#include "engine/data_channel.h"
#include "support/async_completer.h"
#include "support/executors.h"
#include "support/mailbox.h"
#include "support/multicast_delegate.h"
#include "support/state_sync.h"
#include "support/task.h"
#include "zentrel_models.pb.h"
#include "zentrel_rtc.pb.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zentrel {

class DataChannelPair;

/// Receives the packets of a pair, on the pair's receive queue, one packet
/// at a time in arrival order, never on the engine's thread. The next packet
/// waits until the delegate is done with this one: a delegate that passes
/// packets on paces the pair (whose own mailbox then holds or drops input).
class DataChannelDelegate {
 public:
  virtual ~DataChannelDelegate() = default;
  virtual void dataChannelDidReceiveDataPacket(DataChannelPair& pair, const proto::DataPacket& packet) {
    (void)pair;
    (void)packet;
  }
  /// The same event with the packet shared rather than lent, for a delegate
  /// that passes parts of it on without copying them (the room hands the
  /// payload to its own delegates), and may wait before it takes the next.
  /// The pair calls this one, holding itself alive until it completes; by
  /// default it calls the lending form.
  virtual boost::asio::awaitable<void> dataChannelDidReceiveSharedDataPacket(
      DataChannelPair& pair, std::shared_ptr<const proto::DataPacket> packet) {
    dataChannelDidReceiveDataPacket(pair, *packet);
    co_return;
  }
};

/// The reliable ("_reliable") and lossy ("_lossy") data channels that carry
/// `DataPacket`s.
///
/// Outgoing packets go through one event loop, one at a time per kind, in
/// send order. At most 2 MiB plus one message per kind is handed to the
/// engine before it reports bytes drained; the rest waits here.
///
/// Incoming packets are decoded on the engine's thread and put in one
/// bounded mailbox; one worker on the pair's receive queue hands them to the
/// delegates, in arrival order across both channels. A packet costs its
/// encoded size, at least `receiveQueueByteLimit / receiveQueuePacketLimit`,
/// and the mailbox holds `receiveQueueByteLimit` of it: so never more than
/// `receiveQueuePacketLimit` packets nor (beyond one oversized packet)
/// `receiveQueueByteLimit` bytes. The engine cannot be made to wait
/// (webrtcbin delivers on its own thread and SCTP has already acknowledged
/// the message), so a packet that does not fit is dropped: counted, and
/// logged at the first drop and then at most once a second. The packets
/// that do arrive keep their order.
class DataChannelPair : public rtc::DataChannelDelegate, public std::enable_shared_from_this<DataChannelPair> {
 public:
  static constexpr std::uint64_t bufferedAmountThreshold = 2 * 1024 * 1024;
  static constexpr const char* reliableLabel = "_reliable";
  static constexpr const char* lossyLabel = "_lossy";
  /// Received packets waiting for the delegates, at most.
  static constexpr std::size_t receiveQueuePacketLimit = 4096;
  /// Their cost (encoded bytes, with a floor per packet), at most; an empty
  /// mailbox takes any packet.
  static constexpr std::size_t receiveQueueByteLimit = 8 * 1024 * 1024;

  /// What the receive path did so far.
  struct ReceiveCounters {
    std::uint64_t delivered = 0;  // handed to the delegates
    std::uint64_t dropped = 0;    // refused: the mailbox was full
    std::uint64_t droppedBytes = 0;
    std::uint64_t undecodable = 0;  // not a data packet, logged and skipped
    /// The mailbox: packets waiting now, their cost, the most cost ever held.
    MailboxCounters waiting;
  };

  /// Starts the event loop; `delegate`, when given, is the first delegate.
  static std::shared_ptr<DataChannelPair> create(std::shared_ptr<zentrel::DataChannelDelegate> delegate = nullptr);
  ~DataChannelPair() override;

  /// The receivers of packets, called on the pair's receive queue.
  MulticastDelegate<zentrel::DataChannelDelegate> delegates{"DataChannelDelegate"};
  /// Completed when both channels are open; `reset()` starts it over.
  AsyncCompleter<Void> openCompleter{"Data channel open", 7.0};

  /// Stores the channel (or none) and becomes its event receiver.
  void setReliable(std::shared_ptr<rtc::DataChannel> channel);
  void setLossy(std::shared_ptr<rtc::DataChannel> channel);
  /// Both channels present and open.
  bool isOpen() const;
  /// Takes both channels out and closes them; packets still waiting fail
  /// with "Data channel is not open" and the pending amounts start at 0.
  void reset();

  /// Sends one packet on the channel of its kind (`LOSSY` or reliable).
  /// Completes once the packet is handed to the engine; fails with
  /// `invalidState` "Data channel is not open" or "sendData failed". A
  /// packet that cannot be encoded throws `failedToConvertData` at the call.
  /// The awaitable holds the encoded bytes, not the packet or the pair.
  boost::asio::awaitable<void> send(const proto::DataPacket& packet);
  /// Queues `packet` at the call, behind every earlier send, and returns at
  /// once; `done` runs on the shared pool once the packet has been handed to
  /// the engine, or with the failure. Lets a sender pipeline its packets.
  void enqueue(const proto::DataPacket& packet, std::function<void(std::exception_ptr)> done);

  /// Lossy first, then reliable, for the channels that are set.
  std::vector<proto::DataChannelInfo> channelInfos() const;

  ReceiveCounters receiveCounters() const;

  // Engine events (engine threads).
  void dataChannelDidChangeState(rtc::DataChannel& channel) override;
  void dataChannelDidReceiveMessageWithBuffer(rtc::DataChannel& channel, const rtc::DataBuffer& buffer) override;
  void dataChannelDidChangeBufferedAmount(rtc::DataChannel& channel, std::uint64_t amount) override;

 private:
  enum class ChannelKind { lossy = 0, reliable = 1 };

  struct PublishDataRequest {
    rtc::DataBuffer data;
    Executor executor;  // the sender's, where it resumes
    boost::asio::any_completion_handler<void(std::exception_ptr)> continuation;
  };
  struct BufferedAmountChanged {
    std::uint64_t amount;
  };
  /// Sent by `reset()`: fail what waits, forget the pending amounts.
  struct Reset {};
  struct ChannelEvent {
    ChannelKind channelKind;
    std::variant<PublishDataRequest, BufferedAmountChanged, Reset> detail;
  };
  // Everything the event loop handles, in order; fed by senders and the
  // engine's callbacks (which never wait), so not bounded here.
  using Events = Mailbox<ChannelEvent>;

  struct State {
    std::shared_ptr<rtc::DataChannel> lossy;
    std::shared_ptr<rtc::DataChannel> reliable;
    std::shared_ptr<Events> eventContinuation;
  };

  using Received = std::shared_ptr<const proto::DataPacket>;
  using Inbox = Mailbox<Received>;
  // What the engine's threads count as they hand packets over.
  struct Drops {
    std::uint64_t dropped = 0;
    std::uint64_t droppedBytes = 0;
    std::uint64_t undecodable = 0;
    std::optional<std::chrono::steady_clock::time_point> lastLog;
    std::uint64_t sinceLog = 0;
  };

  DataChannelPair() = default;
  // The worker on `receiveQueue_`: the mailbox's only consumer.
  static boost::asio::awaitable<void> deliver(std::weak_ptr<DataChannelPair> weak, std::shared_ptr<Inbox> inbox);
  void setChannel(ChannelKind kind, std::shared_ptr<rtc::DataChannel> channel);
  void completeOpenIfReady();
  static ChannelKind kindOf(const rtc::DataChannel& channel);
  static boost::asio::awaitable<void> sendBytes(std::shared_ptr<Events> events, ChannelKind kind, std::string bytes);
  static boost::asio::awaitable<void> eventLoop(std::shared_ptr<Events> events, StateSync<State> state);

  StateSync<State> state_{State{}};
  TaskHandle loop_;
  const SerialQueue receiveQueue_ = Executors::makeSerialQueue("ZentrelSDK.DataChannelPair.receive");
  const std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>(receiveQueueByteLimit);
  TaskHandle receiver_;
  // A plain lock: `StateSync` copies its record on every change.
  mutable std::mutex dropsMutex_;
  Drops drops_;
};

}  // namespace zentrel
