#include "broadcast/ipc_channel.h"

#include "broadcast/ipc_protocol.h"
#include "support/run_on.h"
#include "support/task.h"

#include <zentrel/errors.h>
#include <zentrel/logging.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <list>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zentrel {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Endpoint = asio::local::stream_protocol::endpoint;

namespace {

using Completion = asio::any_completion_handler<void(std::exception_ptr)>;

struct FramedMessage {
  IPCProtocol::FrameHeader frame;
  std::vector<std::uint8_t> header;
  std::vector<std::uint8_t> payload;
};

// A completion that moves only by construction. Boost 1.81's
// any_completion_handler move assignment wraps its source through the
// unconstrained converting constructor instead of taking it over (and
// recurses, or calls through null); with assignment deleted, nothing that
// holds writes can reach it.
struct CompletionSlot {
  Completion handler;

  CompletionSlot() = default;
  explicit CompletionSlot(Completion h) : handler(std::move(h)) {}
  CompletionSlot(CompletionSlot&&) = default;
  CompletionSlot& operator=(CompletionSlot&&) = delete;
};

struct PendingWrite {
  FramedMessage message;
  Executor executor;          // the sender's, where its completion runs
  CompletionSlot completion;  // empty for an enqueued message
  bool appAudio = false;  // enqueued audio, which the app-audio limit may drop
  std::chrono::microseconds length{0};  // of PCM, for app audio

  std::uint64_t size() const { return message.frame.size() + message.header.size() + message.payload.size(); }
};

void complete(PendingWrite& write, std::exception_ptr error) {
  if (!write.completion.handler) return;
  auto completion = std::move(write.completion.handler);
  asio::post(write.executor, [completion = std::move(completion), error]() mutable {
    std::move(completion)(error);
  });
}

// Errors of a connect attempt that mean nobody listens at the path yet: no
// socket file, a file without a listener, a listener whose backlog is full.
bool nobodyListens(const boost::system::error_code& error) {
  return error == asio::error::connection_refused || error == asio::error::try_again ||
         error == asio::error::would_block ||
         error == boost::system::errc::no_such_file_or_directory;
}

// A process the host starts (its extension, above all) must not inherit
// the socket: a copy held open elsewhere keeps the peer from seeing the end.
void closeOnExec(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFD);
  if (flags >= 0) ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
}

// The library's cancellation (a cancelled wait, or Asio refusing to await
// after cancellation) becomes the channel's own `cancelled`.
std::exception_ptr channelError(std::exception_ptr error) {
  error = normalizeCancellation(std::move(error));
  if (isZentrelError(error, ZentrelErrorType::cancelled)) {
    return std::make_exception_ptr(IPCChannel::Error(IPCChannel::Error::Code::cancelled));
  }
  return error;
}

// A framed message, or the errors that keep it from being sent at all.
FramedMessage frameMessage(const BroadcastIPCHeader& header, std::vector<std::uint8_t> payload) {
  std::vector<std::uint8_t> encoded = header.encode();
  const std::uint64_t contentLength = std::uint64_t{encoded.size()} + payload.size();
  const auto frame = IPCProtocol::frameHeader(contentLength, payload.size());
  if (!frame || contentLength > IPCChannel::maxMessageLength) {
    throw IPCChannel::Error(IPCChannel::Error::Code::messageTooLong,
                            "content of " + std::to_string(contentLength) + " bytes, at most " +
                                std::to_string(IPCChannel::maxMessageLength) + " can be sent");
  }
  return FramedMessage{*frame, std::move(encoded), std::move(payload)};
}

// The PCM time an audio message holds, rounded up. Without a usable rate or
// count the length is unknown and counts as the whole limit, so such
// messages stay bounded too.
std::chrono::microseconds pcmLength(const BroadcastAudioCodec::Metadata& metadata) {
  const double rate = metadata.description.mSampleRate;
  if (!std::isfinite(rate) || rate <= 0 || metadata.sampleCount < 0) {
    return std::chrono::duration_cast<std::chrono::microseconds>(IPCChannel::appAudioQueueLimit);
  }
  const double micros = std::ceil(metadata.sampleCount / rate * 1e6);
  return std::chrono::microseconds(static_cast<std::int64_t>(std::min(micros, 1e15)));
}

std::string_view codeName(IPCChannel::Error::Code code) {
  switch (code) {
    case IPCChannel::Error::Code::cancelled: return "cancelled";
    case IPCChannel::Error::Code::corruptMessage: return "corruptMessage";
    case IPCChannel::Error::Code::messageTooLong: return "messageTooLong";
  }
  return "";
}

}  // namespace

IPCChannel::Error::Error(Code code, std::string detail)
    : code_(code), description_("IPCChannel.Error." + std::string(codeName(code))) {
  if (!detail.empty()) description_ += " (" + detail + ")";
}

// The socket, the reader, `inFlight` and the flags are touched only on the
// IPC queue. The write queue is shared with the senders' threads behind its
// lock: a message joins it during the call that sends it, so messages keep
// the order of the calls, and the app-audio limit holds from that moment
// (nothing waits, unbounded, in the IPC queue's own backlog).
struct IPCChannel::Impl {
  explicit Impl(Socket s) : socket(std::move(s)) {}

  struct WriteQueue {
    std::list<PendingWrite> waiting;  // not started yet; a list never assigns its elements
    bool writing = false;              // writeNext runs, or is posted
    std::exception_ptr failure;        // writing has stopped: closed, or a write failed
    std::chrono::microseconds waitingAppAudio{0};
    WriteQueueStatistics statistics;
    std::uint64_t droppedSinceReport = 0;
    std::optional<std::chrono::steady_clock::time_point> lastReport;
  };

  // What admitting a message leaves for its caller to do outside the lock.
  struct Admission {
    std::exception_ptr refused;  // writing has stopped; the message was not queued
    bool startWriting = false;   // post writeNext
    std::uint64_t reportDropped = 0;  // drops to warn about, 0 for no warning
    std::uint64_t totalDropped = 0;
  };

  // Queues `write` (moved from unless refused) and applies the app-audio
  // limit.
  Admission admit(PendingWrite& write);
  // Empties the queue for good; the caller fails what it returns.
  std::list<PendingWrite> stopWriting();

  Socket socket;
  IPCProtocol::Reader reader{maxMessageLength};
  std::optional<PendingWrite> inFlight;  // the message being written
  bool closed = false;       // close() was called
  bool endOfStream = false;  // the peer finished its stream
  std::atomic<bool> ready{true};
  std::atomic<std::uint64_t> bytesReceived{0};

  mutable std::mutex writeMutex;
  WriteQueue writeQueue;  // under writeMutex
};

IPCChannel::Impl::Admission IPCChannel::Impl::admit(PendingWrite& write) {
  Admission admission;
  std::lock_guard lock(writeMutex);
  auto& queue = writeQueue;
  if (queue.failure) {
    admission.refused = queue.failure;
    return admission;
  }
  const bool appAudio = write.appAudio;
  queue.statistics.bufferedBytes += write.size();
  queue.waitingAppAudio += write.length;
  queue.waiting.push_back(std::move(write));
  if (appAudio) {
    std::uint64_t dropped = 0;
    while (queue.waitingAppAudio > appAudioQueueLimit) {
      const auto oldest = std::find_if(queue.waiting.begin(), queue.waiting.end(),
                                       [](const PendingWrite& w) { return w.appAudio; });
      if (oldest == std::prev(queue.waiting.end())) break;  // the newest stays
      queue.waitingAppAudio -= oldest->length;
      queue.statistics.bufferedBytes -= oldest->size();
      queue.waiting.erase(oldest);  // an enqueued message: nobody awaits it
      ++dropped;
    }
    if (dropped > 0) {
      queue.statistics.droppedAppAudioMessages += dropped;
      queue.droppedSinceReport += dropped;
      const auto now = std::chrono::steady_clock::now();
      if (!queue.lastReport || now - *queue.lastReport >= dropLogInterval) {
        admission.reportDropped = queue.droppedSinceReport;
        admission.totalDropped = queue.statistics.droppedAppAudioMessages;
        queue.droppedSinceReport = 0;
        queue.lastReport = now;
      }
    }
  }
  queue.statistics.bufferedBytesHighWaterMark =
      std::max(queue.statistics.bufferedBytesHighWaterMark, queue.statistics.bufferedBytes);
  if (!queue.writing) {
    queue.writing = true;
    admission.startWriting = true;
  }
  return admission;
}

std::list<PendingWrite> IPCChannel::Impl::stopWriting() {
  auto& queue = writeQueue;
  std::list<PendingWrite> failed = std::move(queue.waiting);
  queue.waiting.clear();
  queue.writing = false;
  queue.waitingAppAudio = std::chrono::microseconds{0};
  queue.statistics.bufferedBytes = 0;
  return failed;
}


const SerialQueue& IPCChannel::queue() {
  // Never destroyed: channels the pools finish at exit still run on it.
  static const auto* const instance = new SerialQueue(Executors::makeSerialQueue("io.zentrel.ipc.queue"));
  return *instance;
}

IPCChannel::IPCChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

IPCChannel::~IPCChannel() = default;

std::shared_ptr<IPCChannel> IPCChannel::adopt(int socketDescriptor) {
  Socket socket(queue().executor);
  socket.assign(asio::local::stream_protocol(), socketDescriptor);
  return std::shared_ptr<IPCChannel>(new IPCChannel(std::make_unique<Impl>(std::move(socket))));
}

asio::awaitable<std::shared_ptr<IPCChannel>> IPCChannel::connect(SocketPath path) {
  auto body = connectOnQueue(path.path());
  std::shared_ptr<IPCChannel> channel;
  std::exception_ptr failure;
  try {
    channel = co_await runOn(IPCChannel::queue().executor, std::move(body));
  } catch (...) {
    failure = channelError(std::current_exception());
  }
  if (failure) std::rethrow_exception(failure);
  co_return channel;
}

asio::awaitable<std::shared_ptr<IPCChannel>> IPCChannel::connectOnQueue(std::string path) {
  const Endpoint endpoint(path);
  for (;;) {
    Socket socket(queue().executor);
    socket.open(endpoint.protocol());
    closeOnExec(socket.native_handle());
    boost::system::error_code error;
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
    if (!error) {
      co_return std::shared_ptr<IPCChannel>(new IPCChannel(std::make_unique<Impl>(std::move(socket))));
    }
    if (!nobodyListens(error)) throw boost::system::system_error(error);
    // A timer wait: the retry never spins, and the task's cancellation ends it.
    co_await sleepFor(connectRetryInterval);
  }
}

asio::awaitable<std::shared_ptr<IPCChannel>> IPCChannel::accept(SocketPath path) {
  auto body = acceptOnQueue(path.path());
  std::shared_ptr<IPCChannel> channel;
  std::exception_ptr failure;
  try {
    channel = co_await runOn(IPCChannel::queue().executor, std::move(body));
  } catch (...) {
    failure = channelError(std::current_exception());
  }
  if (failure) std::rethrow_exception(failure);
  co_return channel;
}

asio::awaitable<std::shared_ptr<IPCChannel>> IPCChannel::acceptOnQueue(std::string path) {
  // A file left by an earlier run would make the bind fail.
  ::unlink(path.c_str());
  const Endpoint endpoint(path);
  asio::local::stream_protocol::acceptor acceptor(queue().executor);
  acceptor.open(endpoint.protocol());
  closeOnExec(acceptor.native_handle());
  acceptor.bind(endpoint);
  // Owner-only before listening: nobody can connect until listen(), so no
  // other user ever reaches the socket.
  if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
    throw boost::system::system_error(errno, boost::system::system_category(), "chmod " + path);
  }
  acceptor.listen();
  Socket socket(queue().executor);
  boost::system::error_code error;
  co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
  // One channel accepts exactly one peer.
  boost::system::error_code ignored;
  acceptor.close(ignored);
  if (error) throw boost::system::system_error(error);
  closeOnExec(socket.native_handle());
  co_return std::shared_ptr<IPCChannel>(new IPCChannel(std::make_unique<Impl>(std::move(socket))));
}

asio::awaitable<void> IPCChannel::send(const BroadcastIPCHeader& header, std::vector<std::uint8_t> payload) {
  FramedMessage framed = frameMessage(header, std::move(payload));
  auto self = shared_from_this();
  auto initiate = [self, framed = std::move(framed)](auto handler) mutable {
    PendingWrite write{std::move(framed), asio::get_associated_executor(handler, Executors::shared()),
                       CompletionSlot(Completion(std::move(handler)))};
    const auto admission = self->impl_->admit(write);
    if (admission.refused) {
      complete(write, admission.refused);
      return;
    }
    if (admission.startWriting) asio::post(queue().executor, [self] { self->writeNext(); });
  };
  std::exception_ptr failure;
  try {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        std::move(initiate), asio::use_awaitable);
  } catch (...) {
    failure = channelError(std::current_exception());
  }
  if (failure) std::rethrow_exception(failure);
}

void IPCChannel::enqueue(const BroadcastIPCHeader& header, std::vector<std::uint8_t> payload) {
  PendingWrite write{frameMessage(header, std::move(payload)), Executor(), CompletionSlot()};
  if (const auto* audio = header.get<BroadcastIPCHeader::Audio>()) {
    write.appAudio = true;
    write.length = pcmLength(audio->metadata);
  }
  const auto admission = impl_->admit(write);
  if (admission.refused) std::rethrow_exception(admission.refused);
  // The first drop, then at most one line per dropLogInterval: while the
  // host stalls, a line per drop would flood the log.
  if (admission.reportDropped > 0) {
    ZT_LOG_OBJ(LogLevel::warning, "IPCChannel",
               "Dropped " + std::to_string(admission.reportDropped) + " app-audio message(s): more than " +
                   std::to_string(appAudioQueueLimit.count()) + " ms of audio was waiting for the host to read (" +
                   std::to_string(admission.totalDropped) + " in total)");
  }
  if (admission.startWriting) asio::post(queue().executor, [self = shared_from_this()] { self->writeNext(); });
}

IPCChannel::WriteQueueStatistics IPCChannel::writeQueueStatistics() const {
  std::lock_guard lock(impl_->writeMutex);
  return impl_->writeQueue.statistics;
}

// On the queue: writes the oldest waiting message as one gathered write,
// then the next, until none waits. Messages are written one after another,
// so two never interleave on the socket.
void IPCChannel::writeNext() {
  auto& impl = *impl_;
  std::exception_ptr failure;
  std::list<PendingWrite> failed;
  {
    std::lock_guard lock(impl.writeMutex);
    auto& queue = impl.writeQueue;
    if (queue.failure) {
      failure = queue.failure;
      failed = impl.stopWriting();
    } else if (queue.waiting.empty()) {
      queue.writing = false;
      return;
    } else {
      impl.inFlight.emplace(std::move(queue.waiting.front()));
      queue.waiting.pop_front();
      queue.waitingAppAudio -= impl.inFlight->length;
    }
  }
  if (failure) {
    for (auto& write : failed) complete(write, failure);
    return;
  }
  auto& write = *impl.inFlight;
  const std::array<asio::const_buffer, 3> buffers{asio::buffer(write.message.frame),
                                                  asio::buffer(write.message.header),
                                                  asio::buffer(write.message.payload)};
  auto done = [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
    auto& impl = *self->impl_;
    PendingWrite finished = std::move(*impl.inFlight);
    impl.inFlight.reset();
    if (!error) {
      {
        std::lock_guard lock(impl.writeMutex);
        impl.writeQueue.statistics.bufferedBytes -= finished.size();
      }
      complete(finished, nullptr);
      self->writeNext();
      return;
    }
    // Part of a message may be on the socket: nothing may follow it.
    impl.ready = false;
    bool failedHere = false;
    std::exception_ptr failure;
    std::list<PendingWrite> failed;
    {
      std::lock_guard lock(impl.writeMutex);
      auto& queue = impl.writeQueue;
      // A closed channel has set `cancelled` already.
      if (!queue.failure) {
        queue.failure = std::make_exception_ptr(boost::system::system_error(error));
        failedHere = true;
      }
      failure = queue.failure;
      failed = impl.stopWriting();
    }
    if (failedHere) ZT_LOG(LogLevel::error, std::string(IPCProtocol::label) + " error: " + error.message());
    complete(finished, failure);
    for (auto& write : failed) complete(write, failure);
  };
  asio::async_write(impl.socket, buffers, std::move(done));
}

asio::awaitable<std::optional<IPCChannel::Message>> IPCChannel::receive() {
  auto body = receiveOnQueue(shared_from_this());
  std::optional<Message> message;
  std::exception_ptr failure;
  try {
    message = co_await runOn(IPCChannel::queue().executor, std::move(body));
  } catch (...) {
    failure = channelError(std::current_exception());
  }
  if (failure) std::rethrow_exception(failure);
  co_return message;
}

asio::awaitable<std::optional<IPCChannel::Message>> IPCChannel::receiveOnQueue(
    std::shared_ptr<IPCChannel> self) {
  auto& impl = *self->impl_;
  for (;;) {
    IPCProtocol::Message raw;
    const auto status = impl.reader.next(raw);
    if (status == IPCProtocol::Reader::Status::message) {
      Message message{BroadcastIPCHeader::decode(raw.header), std::nullopt};
      if (raw.payloadLength > 0) message.payload = std::move(raw.payload);
      co_return message;
    }
    if (status == IPCProtocol::Reader::Status::corrupt) {
      impl.ready = false;
      throw Error(Error::Code::corruptMessage);
    }
    // A message cut off by the end of the stream is never delivered.
    if (impl.closed || impl.endOfStream) co_return std::nullopt;

    const auto room = impl.reader.prepare();
    boost::system::error_code error;
    const std::size_t count = co_await impl.socket.async_read_some(
        asio::buffer(room.data(), room.size()), asio::redirect_error(asio::use_awaitable, error));
    impl.reader.commit(count);
    impl.bytesReceived.fetch_add(count, std::memory_order_relaxed);
    if (!error) continue;
    if (error == asio::error::eof || error == asio::error::connection_reset) {
      impl.endOfStream = true;
      impl.ready = false;
      continue;  // hand out what is complete, then end
    }
    if (error == asio::error::operation_aborted && impl.closed) co_return std::nullopt;
    if (error != asio::error::operation_aborted) impl.ready = false;
    throw boost::system::system_error(error);
  }
}

asio::awaitable<std::optional<IPCChannel::Message>> IPCChannel::IncomingMessages::next() {
  if (finished_) co_return std::nullopt;
  std::optional<Message> message;
  std::exception_ptr failure;
  try {
    message = co_await channel_->receive();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure || !message) finished_ = true;
  if (failure) std::rethrow_exception(failure);
  co_return message;
}

void IPCChannel::close() {
  impl_->ready = false;
  asio::post(queue().executor, [self = shared_from_this()] {
    auto& impl = *self->impl_;
    if (impl.closed) return;
    impl.closed = true;
    {
      std::lock_guard lock(impl.writeMutex);
      if (!impl.writeQueue.failure) {
        impl.writeQueue.failure = std::make_exception_ptr(Error(Error::Code::cancelled));
      }
    }
    boost::system::error_code ignored;
    impl.socket.shutdown(Socket::shutdown_both, ignored);
    impl.socket.close(ignored);
  });
}

bool IPCChannel::isReady() const { return impl_->ready.load(); }

std::uint64_t IPCChannel::bytesReceived() const { return impl_->bytesReceived.load(std::memory_order_relaxed); }

}  // namespace zentrel
