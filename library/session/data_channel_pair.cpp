/*
 * Joins a lossy and a reliable data channel into one sender and one receiver. Outgoing packets are
 * encoded and queued as events, and a single loop writes them to the channels, holding them back
 * while too many bytes are still buffered. Incoming messages are decoded in the engine's callback
 * and pass through a bounded inbox to a second loop, which calls the delegates in turn. Both loops
 * start on creation and stop when the destructor closes their queues. The channels and the event
 * queue's writing end sit in shared state, while the byte counts belong to the sending loop alone.
 */
#include "session/data_channel_pair.h"

#include <limits>

#include "protocol/signal_codec.h"

#include <zentrel/errors.h>
#include <zentrel/logging.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <utility>

namespace zentrel {

namespace {

using boost::asio::awaitable;
using Continuation = boost::asio::any_completion_handler<void(std::exception_ptr)>;

// A sender resumes on its own executor, never inline.
void resume(Executor executor, Continuation continuation, std::exception_ptr error) {
  // The lambda is mutable because the continuation can only be moved and is used up by the call.
  boost::asio::post(executor, [continuation = std::move(continuation), error]() mutable {
    std::move(continuation)(error);
  });
}

std::exception_ptr notOpen() {
  return std::make_exception_ptr(ZentrelError(ZentrelErrorType::invalidState, "Data channel is not open"));
}

}  // namespace

// A factory, because the receiving loop needs a weak pointer to the pair, which exists only once a
// shared pointer owns it.
std::shared_ptr<DataChannelPair> DataChannelPair::create(std::shared_ptr<zentrel::DataChannelDelegate> delegate) {
  std::shared_ptr<DataChannelPair> pair(new DataChannelPair());
  if (delegate) pair->delegates.add(delegate);
  // A bound this large is not reached in practice.
  auto events = std::make_shared<Events>(std::numeric_limits<std::size_t>::max() / 2);
  // The writing end is in place before anyone can send.
  pair->state_.mutate([&](State& state) { state.eventContinuation = events; });
  // The loop gets the queue and the state but not the pair, so it does not keep the pair alive and
  // the destructor can run.
  pair->loop_ = spawnTask(eventLoop(events, pair->state_));
  pair->receiver_ = spawnTaskOn(pair->receiveQueue_.executor, deliver(pair, pair->inbox_));
  return pair;
}

DataChannelPair::~DataChannelPair() {
  inbox_->close();
  // Ends the loop once it has failed whatever still waits.
  if (auto events = state_.get(&State::eventContinuation)) events->close();
}

DataChannelPair::ChannelKind DataChannelPair::kindOf(const rtc::DataChannel& channel) {
  // Any label other than the lossy one counts as reliable.
  return channel.label() == lossyLabel ? ChannelKind::lossy : ChannelKind::reliable;
}

// -- channels ------------------------------------------------------------------------

void DataChannelPair::setChannel(ChannelKind kind, std::shared_ptr<rtc::DataChannel> channel) {
  // Only the swap happens under the state's lock. The calls into the channels come after it, so
  // one that calls back into this pair does not meet a held lock.
  std::shared_ptr<rtc::DataChannel> old = state_.mutate([&](State& state) {
    auto& slot = kind == ChannelKind::lossy ? state.lossy : state.reliable;
    return std::exchange(slot, channel);
  });
  // A replaced channel must no longer report here. Setting the same channel again is no
  // replacement.
  if (old && old != channel) old->setDelegate({});
  if (channel) channel->setDelegate(weak_from_this());
  // The channel may have been open before it got here, and then no later state change would
  // complete the wait.
  completeOpenIfReady();
}

void DataChannelPair::setReliable(std::shared_ptr<rtc::DataChannel> channel) {
  setChannel(ChannelKind::reliable, std::move(channel));
}

void DataChannelPair::setLossy(std::shared_ptr<rtc::DataChannel> channel) {
  setChannel(ChannelKind::lossy, std::move(channel));
}

// Both channels must be present and open; one alone is not enough.
bool DataChannelPair::isOpen() const {
  return state_.read([](const State& state) {
    return state.lossy && state.reliable && state.lossy->readyState() == rtc::DataChannelState::open &&
           state.reliable->readyState() == rtc::DataChannelState::open;
  });
}

void DataChannelPair::completeOpenIfReady() {
  if (isOpen()) openCompleter.resume(Void{});
}

// Drops both channels and makes the pair ready for new ones.
void DataChannelPair::reset() {
  State taken = state_.mutate([](State& state) {
    State old;
    old.lossy = std::exchange(state.lossy, nullptr);
    old.reliable = std::exchange(state.reliable, nullptr);
    // Copied and not taken: the queue and its loop outlive the reset and serve the next channels.
    old.eventContinuation = state.eventContinuation;
    return old;
  });
  for (const auto& channel : {taken.lossy, taken.reliable}) {
    if (!channel) continue;
    // The delegate goes first, so that closing the channel does not call back into this pair.
    channel->setDelegate({});
    channel->close();
  }
  // The next wait for opening must be answered by the new channels, not by the result of the old
  // ones.
  openCompleter.reset();
  // Bytes handed to the old channels will never be reported drained by the
  // new ones, and what still waits would wait for good.
  if (taken.eventContinuation) taken.eventContinuation->trySend(ChannelEvent{ChannelKind::reliable, Reset{}});
}

// Describes the channels present, lossy first. A missing one is left out, so the list may be
// empty.
std::vector<proto::DataChannelInfo> DataChannelPair::channelInfos() const {
  State state = state_.copy();
  std::vector<proto::DataChannelInfo> infos;
  for (const auto& channel : {state.lossy, state.reliable}) {
    if (!channel) continue;
    proto::DataChannelInfo info;
    info.set_label(channel->label());
    // A negative id is raised to 0 before the unsigned cast; -1 would otherwise become 4294967295.
    info.set_id(static_cast<std::uint32_t>(std::max(0, channel->channelId())));
    info.set_target(proto::PUBLISHER);
    infos.push_back(std::move(info));
  }
  return infos;
}

// -- sending -------------------------------------------------------------------------

awaitable<void> DataChannelPair::send(const proto::DataPacket& packet) {
  // Encoded here, at the call: the awaitable holds the bytes, not the packet.
  std::string bytes = SignalCodec::encode(packet);
  const ChannelKind kind = packet.kind() == proto::DataPacket::LOSSY ? ChannelKind::lossy : ChannelKind::reliable;
  // Not a coroutine itself, so the encoding above runs, and may throw, before the caller awaits
  // anything.
  return sendBytes(state_.get(&State::eventContinuation), kind, std::move(bytes));
}

// The callback form of send, for callers that do not await. The callback gets a null pointer on
// success and the error otherwise, posted to the shared executor in both cases. It may be empty.
void DataChannelPair::enqueue(const proto::DataPacket& packet, std::function<void(std::exception_ptr)> done) {
  std::string bytes = SignalCodec::encode(packet);
  const ChannelKind kind = packet.kind() == proto::DataPacket::LOSSY ? ChannelKind::lossy : ChannelKind::reliable;
  std::shared_ptr<Events> events = state_.get(&State::eventContinuation);
  Executor executor = Executors::shared();
  ChannelEvent event{kind, PublishDataRequest{rtc::DataBuffer{std::move(bytes), true}, executor,
                                              Continuation([done = std::move(done)](std::exception_ptr error) {
                                                if (done) done(error);
                                              })}};
  // Relies on trySend leaving a refused event untouched, because the continuation is then taken
  // back out of it to report the failure.
  if (!events || !events->trySend(std::move(event))) {
    auto& request = std::get<PublishDataRequest>(event.detail);
    resume(request.executor, std::move(request.continuation), notOpen());
  }
}

// Finishes once the packet is handed to its channel or has failed, which says nothing about its
// arrival at the other side.
awaitable<void> DataChannelPair::sendBytes(std::shared_ptr<Events> events, ChannelKind kind, std::string bytes) {
  auto initiate = [events, kind, bytes = std::move(bytes)](auto handler) mutable {
    // The sender's own executor, noted in the request so that the loop can post the result back to
    // it.
    Executor executor = boost::asio::get_associated_executor(handler, Executors::shared());
    ChannelEvent event{kind, PublishDataRequest{rtc::DataBuffer{std::move(bytes), true}, executor,
                                                Continuation(std::move(handler))}};
    if (!events || !events->trySend(std::move(event))) {
      auto& request = std::get<PublishDataRequest>(event.detail);
      resume(request.executor, std::move(request.continuation), notOpen());
    }
  };
  // Suspends the sender and stores its continuation in the request. A non-null exception pointer
  // is thrown at this await.
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      initiate, boost::asio::use_awaitable);
}

// The one place that writes to the channels. It handles one event at a time: a new request, bytes
// reported as drained, or a reset.
awaitable<void> DataChannelPair::eventLoop(std::shared_ptr<Events> events, StateSync<State> state) {
  // Owned by this loop alone: no lock guards them.
  struct Buffering {
    std::deque<PublishDataRequest> queue;
    std::uint64_t pendingAmount = 0;  // handed over, not yet reported drained
  };
  // Indexed by the channel kind, so the kinds must keep the values 0 and 1.
  Buffering buffers[2];
  auto buffering = [&](ChannelKind kind) -> Buffering& { return buffers[static_cast<int>(kind)]; };

  auto sendStep = [&](ChannelKind kind) {
    Buffering& b = buffering(kind);
    // The threshold decides when to start a packet, not how large the total may get. If it were
    // 100, a pending 90 would let an 80-byte packet out and make 170; the next would wait until at
    // least 70 bytes had drained.
    while (b.pendingAmount <= bufferedAmountThreshold && !b.queue.empty()) {
      PublishDataRequest request = std::move(b.queue.front());
      b.queue.pop_front();
      // Read anew for each request, since the channel may be replaced or removed between two of
      // them.
      std::shared_ptr<rtc::DataChannel> channel = state.read([kind](const State& s) {
        return kind == ChannelKind::lossy ? s.lossy : s.reliable;
      });
      // A failed request never reached the engine: its bytes do not count
      // as pending, and the next request gets its own try.
      if (!channel) {
        resume(request.executor, std::move(request.continuation), notOpen());
        continue;
      }
      // Taken before the send, which moves the data away.
      const std::uint64_t size = request.data.data.size();
      if (!channel->sendData(std::move(request.data))) {
        resume(request.executor, std::move(request.continuation),
               std::make_exception_ptr(ZentrelError(ZentrelErrorType::invalidState, "sendData failed")));
        continue;
      }
      b.pendingAmount += size;
      resume(request.executor, std::move(request.continuation), nullptr);
    }
  };

  // Answers each waiting request with an error, so that no sender stays suspended.
  auto failQueued = [&](Buffering& b) {
    for (PublishDataRequest& request : b.queue) {
      resume(request.executor, std::move(request.continuation), notOpen());
    }
    b.queue.clear();
  };

  for (;;) {
    std::optional<ChannelEvent> event = co_await events->receive();
    if (!event) break;
    const ChannelKind kind = event->channelKind;
    if (auto* request = std::get_if<PublishDataRequest>(&event->detail)) {
      // Goes through the queue even when nothing waits, so packets of one kind leave in the order
      // they came.
      buffering(kind).queue.push_back(std::move(*request));
      sendStep(kind);
    } else if (auto* changed = std::get_if<BufferedAmountChanged>(&event->detail)) {
      Buffering& b = buffering(kind);
      // The counter is unsigned, and taking off more than it holds would wrap around to a huge
      // value and block sending. With 50 pending and 80 reported, it becomes 0.
      if (changed->amount > b.pendingAmount) {
        ZT_LOG_OBJ(LogLevel::error, "DataChannelPair", "Unexpected buffer size detected");
        b.pendingAmount = 0;
      } else {
        b.pendingAmount -= changed->amount;
      }
      sendStep(kind);
    } else {
      // Requests still waiting were meant for the old channels, so they fail and are not carried
      // over.
      for (Buffering& b : buffers) {
        b.pendingAmount = 0;
        failQueued(b);
      }
    }
  }
  // Reached once the queue is closed; requests held back by the threshold get their answer here.
  for (Buffering& b : buffers) failQueued(b);
}

// -- engine events -------------------------------------------------------------------

void DataChannelPair::dataChannelDidChangeState(rtc::DataChannel&) { completeOpenIfReady(); }

// Runs inside the engine's callback and does not wait for room in the inbox: a packet that does
// not fit is dropped and counted.
void DataChannelPair::dataChannelDidReceiveMessageWithBuffer(rtc::DataChannel&, const rtc::DataBuffer& buffer) {
  // Decoded here: the parse is the one copy of the payload on its way to
  // the delegates.
  Received packet;
  try {
    packet = std::make_shared<const proto::DataPacket>(SignalCodec::decodeDataPacket(buffer.data));
  } catch (const std::exception&) {
    {
      // The lock covers only the counter, and the logging happens outside it.
      std::lock_guard<std::mutex> lock(dropsMutex_);
      ++drops_.undecodable;
    }
    ZT_LOG_OBJ(LogLevel::error, "DataChannelPair", "Could not decode data message");
    return;
  }
  // Each packet is charged at least this much, so the byte limit also bounds the number of
  // packets. With limits of 1000 bytes and 10 packets the floor would be 100, and ten tiny packets
  // would fill the inbox.
  constexpr std::size_t floor = receiveQueueByteLimit / receiveQueuePacketLimit;
  const std::size_t bytes = buffer.data.size();
  if (inbox_->trySend(std::move(packet), std::max(bytes, floor))) return;

  std::optional<std::uint64_t> dropsToLog;
  {
    std::lock_guard<std::mutex> lock(dropsMutex_);
    ++drops_.dropped;
    // Counts the real size, not the floor charged to the inbox.
    drops_.droppedBytes += bytes;
    ++drops_.sinceLog;
    const auto now = std::chrono::steady_clock::now();
    // At most one report a second. The first drop logs 1; if 40 more follow within that second
    // they stay silent, and the next drop after it reports 41.
    if (!drops_.lastLog || now - *drops_.lastLog >= std::chrono::seconds(1)) {
      drops_.lastLog = now;
      dropsToLog = std::exchange(drops_.sinceLog, 0);
    }
  }
  if (dropsToLog) {
    ZT_LOG_OBJ(LogLevel::warning, "DataChannelPair",
               "Receive queue full: dropped " + std::to_string(*dropsToLog) +
                   " data packet(s) since the last report (the receiver is not keeping up)");
  }
}

awaitable<void> DataChannelPair::deliver(std::weak_ptr<DataChannelPair> weak, std::shared_ptr<Inbox> inbox) {
  // Packets leave the mailbox one by one, so at most one is outside it and
  // its bound holds; after a batch the worker yields the pool thread.
  constexpr int batch = 64;
  // Counts from 1, so the first yield comes after the 64th packet and not after the first.
  for (int handled = 1;; ++handled) {
    std::optional<Received> packet = co_await inbox->receive();
    if (!packet) co_return;
    // The pair is held only while a packet is being delivered. If it is gone, there are no
    // delegates left to call.
    auto self = weak.lock();
    if (!self) co_return;
    for (const auto& delegate : self->delegates.allDelegates()) {
      try {
        // Awaited one after the other, so the delegates see packets in order, and a slow one holds
        // back the packets behind it.
        co_await delegate->dataChannelDidReceiveSharedDataPacket(*self, *packet);
      } catch (const std::exception& e) {
        // Caught for each delegate, so the remaining ones still get the packet and the loop goes
        // on.
        ZT_LOG_OBJ(LogLevel::error, "DataChannelPair", std::string("Delegate failed: ") + e.what());
      }
    }
    // Let go before the next wait; otherwise the idle loop would keep the pair alive and its
    // destructor could not close the inbox.
    self.reset();
    if (handled % batch == 0) {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
  }
}

// The inbox's counters are read before the lock on the drop counters is taken, so the two groups
// may be from slightly different moments.
DataChannelPair::ReceiveCounters DataChannelPair::receiveCounters() const {
  ReceiveCounters counters;
  counters.waiting = inbox_->counters();
  counters.delivered = counters.waiting.received;
  std::lock_guard<std::mutex> lock(dropsMutex_);
  counters.dropped = drops_.dropped;
  counters.droppedBytes = drops_.droppedBytes;
  counters.undecodable = drops_.undecodable;
  return counters;
}

void DataChannelPair::dataChannelDidChangeBufferedAmount(rtc::DataChannel& channel, std::uint64_t amount) {
  const ChannelKind kind = kindOf(channel);
  // The identity check and the queue pointer come from one read of the state, so a reset cannot
  // fall between them.
  auto [current, events] = state_.read([&](const State& state) {
    const auto& slot = kind == ChannelKind::lossy ? state.lossy : state.reliable;
    return std::pair<bool, std::shared_ptr<Events>>(slot.get() == &channel, state.eventContinuation);
  });
  // A channel taken out by `reset()` reports into a past it no longer has.
  if (!current || !events) return;
  // Sent as an event and not subtracted here, because the pending count belongs to the loop and
  // has no lock.
  events->trySend(ChannelEvent{kind, BufferedAmountChanged{amount}});
}

}  // namespace zentrel
