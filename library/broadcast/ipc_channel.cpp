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

#include <array>
#include <atomic>
#include <deque>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zentrel {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Endpoint = asio::local::stream_protocol::endpoint;

namespace {

using Completion = asio::any_completion_handler<void(std::exception_ptr)>;

struct PendingWrite {
  IPCProtocol::FrameHeader frame;
  std::vector<std::uint8_t> header;
  std::vector<std::uint8_t> payload;
  Executor executor;  // the sender's, where its completion runs
  Completion completion;
};

void complete(PendingWrite& write, std::exception_ptr error) {
  auto completion = std::move(write.completion);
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

// Everything but `ready` is touched only on the IPC queue.
struct IPCChannel::Impl {
  explicit Impl(Socket s) : socket(std::move(s)) {}

  Socket socket;
  IPCProtocol::Reader reader{maxMessageLength};
  std::deque<PendingWrite> writes;  // the front one is being written
  bool writing = false;
  bool closed = false;       // close() was called
  bool endOfStream = false;  // the peer finished its stream
  std::exception_ptr writeFailure;
  std::atomic<bool> ready{true};
  std::atomic<std::uint64_t> bytesReceived{0};
};

const SerialQueue& IPCChannel::queue() {
  static const SerialQueue instance = Executors::makeSerialQueue("io.zentrel.ipc.queue");
  return instance;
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
  std::vector<std::uint8_t> encoded = header.encode();
  const std::uint64_t contentLength = std::uint64_t{encoded.size()} + payload.size();
  const auto frame = IPCProtocol::frameHeader(contentLength, payload.size());
  if (!frame || contentLength > maxMessageLength) {
    throw Error(Error::Code::messageTooLong,
                "content of " + std::to_string(contentLength) + " bytes, at most " +
                    std::to_string(maxMessageLength) + " can be sent");
  }
  auto self = shared_from_this();
  auto initiate = [self, frame = *frame, encoded = std::move(encoded),
                   payload = std::move(payload)](auto handler) mutable {
    Executor executor = asio::get_associated_executor(handler, Executors::shared());
    PendingWrite write{frame, std::move(encoded), std::move(payload), std::move(executor),
                       Completion(std::move(handler))};
    asio::post(queue().executor, [self, write = std::move(write)]() mutable {
      auto& impl = *self->impl_;
      if (impl.closed || impl.writeFailure) {
        complete(write, impl.writeFailure ? impl.writeFailure
                                          : std::make_exception_ptr(Error(Error::Code::cancelled)));
        return;
      }
      impl.writes.push_back(std::move(write));
      if (!impl.writing) self->startWrite();
    });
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

// On the queue: writes the front message as one gathered write. Messages
// are written one after another, so two never interleave on the socket.
void IPCChannel::startWrite() {
  auto& impl = *impl_;
  impl.writing = true;
  auto& write = impl.writes.front();
  const std::array<asio::const_buffer, 3> buffers{asio::buffer(write.frame), asio::buffer(write.header),
                                                  asio::buffer(write.payload)};
  auto done = [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
    auto& impl = *self->impl_;
    PendingWrite finished = std::move(impl.writes.front());
    impl.writes.pop_front();
    if (!error) {
      complete(finished, nullptr);
      if (impl.writes.empty()) {
        impl.writing = false;
      } else {
        self->startWrite();
      }
      return;
    }
    // Part of a message may be on the socket: nothing may follow it.
    impl.writing = false;
    impl.ready = false;
    if (impl.closed) {
      impl.writeFailure = std::make_exception_ptr(Error(Error::Code::cancelled));
    } else {
      ZT_LOG(LogLevel::error, std::string(IPCProtocol::label) + " error: " + error.message());
      impl.writeFailure = std::make_exception_ptr(boost::system::system_error(error));
    }
    complete(finished, impl.writeFailure);
    while (!impl.writes.empty()) {
      complete(impl.writes.front(), impl.writeFailure);
      impl.writes.pop_front();
    }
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
    boost::system::error_code ignored;
    impl.socket.shutdown(Socket::shutdown_both, ignored);
    impl.socket.close(ignored);
  });
}

bool IPCChannel::isReady() const { return impl_->ready.load(); }

std::uint64_t IPCChannel::bytesReceived() const { return impl_->bytesReceived.load(std::memory_order_relaxed); }

}  // namespace zentrel
