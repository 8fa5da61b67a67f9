// The library's only source file with Beast and TLS in it (they are slow to
// compile): the WebSocket client and the small HTTP GET of the validation.
#include "signal/web_socket.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <zentrel/errors.h>
#include <zentrel/logging.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <deque>
#include <mutex>

#include "signal/http_request.h"
#include "signal/trusted_certificates_store.h"
#include "signal/url.h"
#include "support/async_completer.h"
#include "support/executors.h"
#include "support/mailbox.h"

namespace zentrel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr const char* kUserAgent = "zentrel-cpp/2.5.0";
// Applied once a connection is open, as the longest wait for the peer's part of the close
// handshake.
constexpr std::chrono::seconds kCloseTimeout{5};

std::chrono::milliseconds toMilliseconds(double seconds) {
  // The negated test also catches NaN. Zero does not mean "no limit": a deadline of 0 ms expires
  // at once.
  if (!(seconds > 0)) return std::chrono::milliseconds(0);
  // Keeps the product within 64 bits: the cap of 1e9 seconds gives 1e12 ms. Fractions of a
  // millisecond are cut off, so 2.5 becomes 2500 and 0.0004 becomes 0.
  if (seconds > 1e9) seconds = 1e9;
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

ZentrelError networkError(const boost::system::error_code& ec, std::string context = {}) {
  std::string message = context.empty() ? ec.message() : context + ": " + ec.message();
  return ZentrelError(ZentrelErrorType::network, std::move(message),
                      std::make_exception_ptr(boost::system::system_error(ec)));
}

// The error an operation failure becomes: library errors pass unchanged,
// socket and TLS errors become `network` with their text.
std::exception_ptr toLibraryError(std::exception_ptr error) {
  // Rethrowing is the way to sort an exception_ptr by type; the pointer must not be null. The
  // system_error handler has to stand before the std::exception one, its base class, or the error
  // code would be lost.
  try {
    std::rethrow_exception(error);
  } catch (const ZentrelError&) {
    return error;
  } catch (const boost::system::system_error& e) {
    return std::make_exception_ptr(networkError(e.code()));
  } catch (const std::exception& e) {
    return std::make_exception_ptr(ZentrelError(ZentrelErrorType::network, std::string(e.what()), error));
  } catch (...) {
    return std::make_exception_ptr(ZentrelError(ZentrelErrorType::unknown));
  }
}

// Builds a new context on each call, so an authority added earlier in the process counts for the
// next connection, while connections already made keep the context they have.
std::shared_ptr<ssl::context> makeClientTlsContext() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  context->set_default_verify_paths();
  for (const std::string& pem : trustedAuthorityPems()) {
    // These authorities add to the system's default ones and do not replace them.
    context->add_certificate_authority(asio::buffer(pem));
  }
  // Makes the handshake fail when the chain does not lead to a known authority. The check of the
  // server's name is set per connection in prepareTlsClient.
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

// Names the server for SNI and has OpenSSL check the certificate's name (or
// IP address) during the handshake.
void prepareTlsClient(SSL* ssl, const Url& url) {
  // Must run before the handshake, which reads these settings. An IP address gets no SNI entry,
  // because that extension carries DNS names only; it is matched against the certificate's IP
  // entries instead.
  if (url.isIpAddress()) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, url.host.c_str());
    SSL_set1_host(ssl, url.host.c_str());
  }
}

// Completes a type-erased handler on the executor it belongs to, never inline.
template <class Handler, class... Args>
void completeLater(asio::any_io_executor executor, Handler handler, Args... args) {
  // Posting means the caller's continuation cannot run in the middle of a strand function that is
  // still changing its state. The arguments are copied into the closure.
  asio::post(executor, [handler = std::move(handler), args...]() mutable { std::move(handler)(args...); });
}

// What a buffered message costs against the buffer's bound: its size plus
// an overhead, so that a flood of empty messages is bounded too.
std::size_t bufferCost(const WebSocketMessage& message) { return message.data.size() + 64; }

using SendHandler = asio::any_completion_handler<void(std::exception_ptr)>;

}  // namespace

// ---------------------------------------------------------------------------
// One connection. Everything below runs on the connection's own strand.

class WebSocket::Impl : public std::enable_shared_from_this<WebSocket::Impl> {
 public:
  // Without a sink of the caller's, messages and the end of input are routed into the inbox, where
  // `next` picks them up. The lambdas may capture `this` because sink_ is a member and goes away
  // with the object.
  Impl(asio::any_io_executor strand, WebSocketOptions options, WebSocketSink sink)
      : strand_(std::move(strand)), options_(options), sink_(std::move(sink)), inbox_(options.bufferBytes) {
    if (!sink_.onMessage) {
      sink_.onMessage = [this](WebSocketMessage message) -> asio::awaitable<void> {
        // The cost is taken before the message is moved away. An empty message costs 64 and one of
        // 1000 bytes costs 1064.
        const std::size_t cost = bufferCost(message);
        // The read loop awaits this call before it reads again, so any wait for room in the inbox
        // holds back reading from the socket too.
        co_await inbox_.send(std::move(message), cost);  // false once closed: the message is not wanted
      };
      sink_.onEnd = [this](std::exception_ptr error) { inbox_.close(error); };
    } else {
      inbox_.close();  // everything goes to the sink: `next` has nothing to wait for
    }
  }
  virtual ~Impl() = default;

  const asio::any_io_executor& strand() const { return strand_; }
  Mailbox<WebSocketMessage>& inbox() { return inbox_; }

  virtual asio::awaitable<void> open(Url url, std::chrono::milliseconds timeout) = 0;
  // Aborts an open still in progress; nothing once the connection is open.
  virtual void abortOpen() = 0;
  virtual void enqueueSend(std::string data, asio::any_io_executor executor, SendHandler handler) = 0;
  virtual void close() = 0;

 protected:
  // Ends the incoming sequence once.
  void finishInput(std::exception_ptr error) {
    // Both a local close and the read loop can get here; the first one decides the error that the
    // receiver sees. A null error means a normal end.
    if (inputEnded_) return;
    inputEnded_ = true;
    if (sink_.onEnd) sink_.onEnd(error);
  }

  asio::any_io_executor strand_;
  const WebSocketOptions options_;
  WebSocketSink sink_;
  Mailbox<WebSocketMessage> inbox_;
  bool inputEnded_ = false;
};

namespace {

// One implementation for plain and TLS streams. The state moves from opening to open, closing and
// closed, and it may skip steps but does not go back. The coroutines hold a shared pointer to the
// connection, so it lives until its reader and writer have finished, even when the owner has let
// go of it.
template <class NextLayer>
class Connection final : public WebSocket::Impl {
 public:
  static constexpr bool secure = !std::is_same_v<NextLayer, beast::tcp_stream>;

  // tls_ must be initialised before ws_, since makeStream dereferences it for a secure stream; the
  // order of the member declarations ensures that. A plain connection passes a null context.
  Connection(asio::any_io_executor strand, std::shared_ptr<ssl::context> tls, WebSocketOptions options,
             WebSocketSink sink)
      : Impl(strand, options, std::move(sink)), tls_(std::move(tls)), resolver_(strand), deadline_(strand), ws_(makeStream(strand)) {}

  // Runs lookup, TCP connect, TLS handshake and WebSocket upgrade under one deadline, then starts
  // the reader. Time-out and cancellation both work by closing the socket under the pending step;
  // the flags tell afterwards which of them caused the failure.
  asio::awaitable<void> open(Url url, std::chrono::milliseconds timeout) override {
    auto self = std::static_pointer_cast<Connection>(shared_from_this());
    std::weak_ptr<Connection> weak = self;
    deadline_.expires_after(timeout);
    // The timer holds a weak pointer only, so a pending wait does not keep a finished connection
    // alive.
    deadline_.async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto connection = weak.lock()) {
        // A timer that has already expired can no longer be cancelled, so its handler may still
        // run after the open has ended.
        if (connection->state_ != State::opening) return;
        // Set before the sockets are closed, so that the error this provokes is reported as a
        // time-out and not as a network failure.
        connection->timedOut_ = true;
        connection->abortSockets();
      }
    });

    std::exception_ptr failure;
    std::optional<unsigned> declinedStatus;
    try {
      auto endpoints =
          co_await resolver_.async_resolve(url.host, std::to_string(url.effectivePort()), asio::use_awaitable);
      auto& tcpStream = beast::get_lowest_layer(ws_);
      co_await tcpStream.async_connect(endpoints, asio::use_awaitable);
      // Turns off Nagle's algorithm, so that small messages leave at once instead of waiting for
      // earlier data to be acknowledged.
      tcpStream.socket().set_option(tcp::no_delay(true));
      if constexpr (secure) {
        prepareTlsClient(ws_.next_layer().native_handle(), url);
        co_await ws_.next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
      }
      // The deadline above bounds the whole open; a timer of Beast's own
      // could fire first and report the time-out as another failure.
      websocket::stream_base::timeout options{};
      options.handshake_timeout = websocket::stream_base::none();
      options.idle_timeout = websocket::stream_base::none();
      options.keep_alive_pings = false;
      ws_.set_option(options);
      ws_.set_option(websocket::stream_base::decorator(
          [](websocket::request_type& request) { request.set(http::field::user_agent, kUserAgent); }));
      // Filled even when the server refuses the upgrade, which is how the HTTP status gets into
      // the error text. redirect_error keeps the failure in `ec` so that both can be looked at
      // together before throwing.
      websocket::response_type response;
      boost::system::error_code ec;
      co_await ws_.async_handshake(response, url.hostHeader(), url.target(),
                                   asio::redirect_error(asio::use_awaitable, ec));
      // The status is kept for a refused upgrade only; after other failures, such as a dropped
      // socket, the response may hold no real answer.
      if (ec == websocket::error::upgrade_declined) declinedStatus = response.result_int();
      if (ec) throw boost::system::system_error(ec);
    } catch (...) {
      // The exception is only stored here, because the flags below must be looked at first: a
      // cancelled open also arrives as an ordinary socket error.
      failure = std::current_exception();
    }
    deadline_.cancel();

    // Cancellation wins over the time-out, and both win over the stored failure. It also holds
    // when the last step succeeded just before the cancel was seen. The state is still `opening`
    // here; `connect` then posts close(), which sets it to `closed`.
    if (cancelled_) throw ZentrelError(ZentrelErrorType::cancelled);
    if (timedOut_) {
      abortSockets();
      throw ZentrelError(ZentrelErrorType::timedOut, "The connection did not open in time");
    }
    if (failure) {
      abortSockets();
      state_ = State::closed;
      if (declinedStatus) {
        throw ZentrelError(ZentrelErrorType::network,
                           "The server declined the WebSocket upgrade (HTTP " + std::to_string(*declinedStatus) + ")");
      }
      std::rethrow_exception(toLibraryError(failure));
    }
    // Must be set before the reader starts, because the read loop leaves after a message when the
    // state is not `open`, and sends are refused until then.
    state_ = State::open;
    // Applies to all later writes: everything passed to `send` goes out as binary messages.
    ws_.binary(true);
    // A larger incoming message makes the read fail with message_too_big, which ends the
    // connection in readLoop.
    ws_.read_message_max(options_.maxMessageBytes);
    // Settle the close handshake within a bounded time from now on.
    websocket::stream_base::timeout options{};
    options.handshake_timeout = kCloseTimeout;
    options.idle_timeout = websocket::stream_base::none();
    options.keep_alive_pings = false;
    ws_.set_option(options);
    // The reader owns a reference to the connection from here on, so dropping the WebSocket is not
    // enough to free it: close() has to end the pending read.
    auto reader = readLoop(self);
    asio::co_spawn(strand_, std::move(reader), asio::detached);
  }

  void abortOpen() override {
    if (state_ != State::opening) return;
    // Only the flag and the sockets change here. The suspended open() wakes with an error, sees
    // the flag and throws `cancelled`.
    cancelled_ = true;
    abortSockets();
  }

  void enqueueSend(std::string data, asio::any_io_executor executor, SendHandler handler) override {
    // Covers sends that reach the strand after a close or a failure. They still complete, with
    // `cancelled`, so the waiting caller is not left hanging.
    if (state_ != State::open) {
      completeLater(executor, std::move(handler), std::make_exception_ptr(ZentrelError(ZentrelErrorType::cancelled)));
      return;
    }
    // Beast allows one write at a time on a stream, so messages queue up here and a single writer
    // sends them in order.
    sends_.push_back(PendingSend{std::move(data), std::move(executor), std::move(handler)});
    // writing_ is read and changed on the strand only, so a second writer cannot start while one
    // is suspended in a write.
    if (!writing_) {
      writing_ = true;
      auto self = std::static_pointer_cast<Connection>(shared_from_this());
      auto writer = writeLoop(self);
      asio::co_spawn(strand_, std::move(writer), asio::detached);
    }
  }

  void close() override {
    // A repeated call does nothing, which matters because the destructor also closes a socket that
    // may have been closed by hand.
    if (state_ == State::closing || state_ == State::closed) return;
    if (state_ == State::opening) {
      abortOpen();
      state_ = State::closed;
      return;
    }
    // Set before anything else, so that the read loop takes the error that follows as this side's
    // own close, and new sends are refused.
    state_ = State::closing;
    finishInput(std::make_exception_ptr(ZentrelError(ZentrelErrorType::cancelled)));
    // Fails the waiting sends only. One that is already being written has left the queue and gets
    // its own result from the writer.
    failQueuedSends();
    auto self = std::static_pointer_cast<Connection>(shared_from_this());
    // Sends the close frame and waits for the peer's, for at most kCloseTimeout. Whatever the
    // outcome, the socket is then closed; the captured `self` keeps the stream alive until that
    // point.
    ws_.async_close(websocket::close_code::normal, [self](const boost::system::error_code& ec) {
      if (ec) ZT_LOG_OBJ(LogLevel::debug, "WebSocket", "close handshake ended with: " + ec.message());
      self->state_ = State::closed;
      self->abortSockets();
    });
  }

 private:
  enum class State { opening, open, closing, closed };

  // Holds all a send needs until its turn: the bytes, the caller's executor and the handler that
  // wakes the caller.
  struct PendingSend {
    std::string data;
    asio::any_io_executor executor;
    SendHandler handler;
  };

  // Returns a prvalue, so the member is built in place.
  websocket::stream<NextLayer> makeStream(const asio::any_io_executor& strand) {
    if constexpr (secure) {
      return websocket::stream<NextLayer>(strand, *tls_);
    } else {
      return websocket::stream<NextLayer>(strand);
    }
  }

  // Ends the connection at TCP level, without a WebSocket or TLS goodbye, so pending operations
  // complete with an error. Cancelling the resolver covers the stage before a socket exists.
  // Calling it again is harmless, as a closed socket is skipped.
  void abortSockets() {
    boost::system::error_code ignored;
    resolver_.cancel();
    auto& socket = beast::get_lowest_layer(ws_).socket();
    if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
  }

  void failQueuedSends() {
    // Taking the whole queue first leaves sends_ empty before handlers are posted. The clear() is
    // needed because a moved-from deque has no guaranteed content.
    auto pending = std::move(sends_);
    sends_.clear();
    for (auto& send : pending) {
      completeLater(send.executor, std::move(send.handler),
                    std::make_exception_ptr(ZentrelError(ZentrelErrorType::cancelled)));
    }
  }

  // One read at a time; the next starts once the sink has taken the message.
  static asio::awaitable<void> readLoop(std::shared_ptr<Connection> self) {
    for (;;) {
      // A new buffer for each message, so that one large message does not leave its memory
      // reserved for the rest of the connection.
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      co_await self->ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        WebSocketMessage message;
        // Describes the message just read, so it has to be asked before the next read begins.
        message.type = self->ws_.got_text() ? WebSocketMessage::Type::text : WebSocketMessage::Type::binary;
        message.data = beast::buffers_to_string(buffer.data());
        // Frees the raw bytes now that they are copied; the wait for the sink below may be long
        // and would otherwise hold the message twice.
        buffer = {};
        try {
          // An exception from the sink costs this one message only: it is logged and reading goes
          // on.
          co_await self->sink_.onMessage(std::move(message));
        } catch (const std::exception& e) {
          ZT_LOG_OBJ(LogLevel::error, "WebSocket", std::string("Message handler failed: ") + e.what());
        }
        if (self->state_ != State::open) co_return;  // closed meanwhile: input has ended
        continue;
      }
      // After a local close the input has already been ended by close(), so the read error is
      // expected and is only logged.
      if (self->state_ == State::closing || self->state_ == State::closed) {
        ZT_LOG_OBJ(LogLevel::debug, "WebSocket", "didCompleteWithError: closed by this side");
      } else if (ec == websocket::error::closed) {
        ZT_LOG_OBJ(LogLevel::debug, "WebSocket", "didCompleteWithError: none");
        // The server closed with a proper close frame, so the input ends without an error. Sends
        // still queued cannot go out any more and fail with `cancelled`.
        self->finishInput(nullptr);
        self->state_ = State::closed;
        self->failQueuedSends();
      } else {
        // Beast's own text for an oversized message names no figure.
        ZentrelError error = ec == websocket::error::message_too_big
                                 ? networkError(ec, "The server sent a message over this client's limit of " +
                                                        std::to_string(self->options_.maxMessageBytes) + " bytes")
                                 : networkError(ec);
        ZT_LOG_OBJ(LogLevel::error, "WebSocket", std::string("didCompleteWithError: ") + error.what());
        // There is no suspension point between these steps, so other work on the strand does not
        // see the input ended while the state still says `open`.
        self->finishInput(std::make_exception_ptr(error));
        self->state_ = State::closed;
        self->failQueuedSends();
        // After an oversized message the socket can still be open, so it is closed here
        // explicitly.
        self->abortSockets();
      }
      co_return;
    }
  }

  static asio::awaitable<void> writeLoop(std::shared_ptr<Connection> self) {
    while (!self->sends_.empty()) {
      // Moved out of the queue before the write: the bytes must stay in place until it completes,
      // and failQueuedSends must not complete the same handler a second time.
      PendingSend send = std::move(self->sends_.front());
      self->sends_.pop_front();
      boost::system::error_code ec;
      co_await self->ws_.async_write(asio::buffer(send.data), asio::redirect_error(asio::use_awaitable, ec));
      std::exception_ptr result;
      if (ec) result = std::make_exception_ptr(networkError(ec));
      // A null result reports success. A failed write fails its own send only; the state is left
      // to the reader, which meets the broken connection itself.
      completeLater(send.executor, std::move(send.handler), result);
    }
    // Nothing can be queued between the empty check and this line, since neither suspends. The
    // next enqueueSend therefore finds the flag cleared and starts a new writer.
    self->writing_ = false;
  }

  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  tcp::resolver resolver_;
  asio::steady_timer deadline_;
  websocket::stream<NextLayer> ws_;
  State state_ = State::opening;
  bool cancelled_ = false;
  bool timedOut_ = false;
  bool writing_ = false;
  std::deque<PendingSend> sends_;
};

using PlainConnection = Connection<beast::tcp_stream>;
using SecureConnection = Connection<ssl::stream<beast::tcp_stream>>;

}  // namespace

// ---------------------------------------------------------------------------

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Needed because the read loop holds its own reference to the connection and would keep it open
// without an owner.
WebSocket::~WebSocket() { close(); }

asio::awaitable<std::shared_ptr<WebSocket>> WebSocket::connect(std::string urlText, double timeoutSeconds,
                                                               WebSocketOptions options, WebSocketSink sink) {
  std::optional<Url> url = Url::parse(urlText);
  if (!url || (url->scheme != "ws" && url->scheme != "wss")) {
    throw ZentrelError(ZentrelErrorType::failedToParseUrl);
  }
  // One strand for each connection: all access to its state is posted or spawned there, which
  // takes the place of a mutex.
  auto strand = Executors::makeStrand();
  std::shared_ptr<Impl> impl;
  if (url->scheme == "wss") {
    impl = std::make_shared<SecureConnection>(strand, makeClientTlsContext(), options, std::move(sink));
  } else {
    impl = std::make_shared<PlainConnection>(strand, nullptr, options, std::move(sink));
  }
  const auto timeout = toMilliseconds(timeoutSeconds);

  // Links two executors: open() runs on the connection's strand, while the waiting caller is
  // resumed on its own executor.
  auto initiate = [impl, url = *url, timeout](auto handler) {
    auto executor = asio::get_associated_executor(handler, impl->strand());
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      std::weak_ptr<Impl> weak = impl;
      // Cancellation may be signalled outside the strand, so the abort is posted there. The weak
      // pointer keeps the slot from extending the connection's life, while the posted lambda holds
      // a strong one.
      slot.assign([weak](asio::cancellation_type) {
        if (auto connection = weak.lock()) {
          asio::post(connection->strand(), [connection] { connection->abortOpen(); });
        }
      });
    }
    auto body = impl->open(url, timeout);
    auto done = [handler = std::move(handler), executor](std::exception_ptr error) mutable {
      completeLater(executor, std::move(handler), error);
    };
    asio::co_spawn(impl->strand(), std::move(body), std::move(done));
  };
  std::exception_ptr failure;
  try {
    // A non-null error of the completion is rethrown here by Asio.
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(initiate,
                                                                                            asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    // Awaited after the task was cancelled: Asio refuses to start.
    failure = e.code() == asio::error::operation_aborted
                  ? std::make_exception_ptr(ZentrelError(ZentrelErrorType::cancelled))
                  : toLibraryError(std::current_exception());
  } catch (...) {
    // Errors thrown by open() arrive here already as library errors and pass unchanged.
    failure = std::current_exception();
  }
  if (failure) {
    // Brings a connection that failed or was abandoned to `closed`. When open() has already set
    // that state, this does nothing.
    asio::post(impl->strand(), [impl] { impl->close(); });
    std::rethrow_exception(failure);
  }
  co_return std::shared_ptr<WebSocket>(new WebSocket(impl));
}

asio::awaitable<std::optional<WebSocketMessage>> WebSocket::next() {
  // The local copy keeps the inbox alive while this call waits, even if the WebSocket is destroyed
  // meanwhile; its destructor then ends the wait by closing the input.
  std::shared_ptr<Impl> impl = impl_;
  std::optional<WebSocketMessage> message = co_await impl->inbox().receive();
  co_return message;
}

// Measured in bufferCost units, not in pure payload: a message of 100 bytes counts as 164.
std::size_t WebSocket::bufferedBytes() const { return impl_->inbox().counters().cost; }

std::size_t WebSocket::bufferedBytesHighWater() const { return impl_->inbox().counters().highWaterCost; }

// Resumes once the message has been written, or with an error. Success means the data was handed
// to the socket, not that the server has received it.
asio::awaitable<void> WebSocket::send(std::string data) {
  std::shared_ptr<Impl> impl = impl_;
  auto initiate = [impl, data = std::move(data)](auto handler) mutable {
    auto executor = asio::get_associated_executor(handler, impl->strand());
    // Hands the message to the strand, where state and queue may be touched. Wrapping the handler
    // in SendHandler gives it one fixed type, which the virtual enqueueSend needs.
    asio::post(impl->strand(),
               [impl, data = std::move(data), executor, handler = SendHandler(std::move(handler))]() mutable {
                 impl->enqueueSend(std::move(data), std::move(executor), std::move(handler));
               });
  };
  std::exception_ptr failure;
  try {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(initiate,
                                                                                            asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    failure = e.code() == asio::error::operation_aborted
                  ? std::make_exception_ptr(ZentrelError(ZentrelErrorType::cancelled))
                  : toLibraryError(std::current_exception());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

void WebSocket::close() {
  std::shared_ptr<Impl> impl = impl_;
  // Returns before the closing has happened. The lambda's reference keeps the connection alive
  // until then, which the destructor relies on.
  asio::post(impl->strand(), [impl] { impl->close(); });
}

// ---------------------------------------------------------------------------
// HTTP GET

namespace {

// A single GET on its own connection, built like Connection: one strand, one deadline over all
// steps, and aborting by closing the socket. An object serves one run() only, as done_ and the
// other flags are not reset.
template <class Stream>
class HttpFetch : public std::enable_shared_from_this<HttpFetch<Stream>> {
 public:
  static constexpr bool secure = !std::is_same_v<Stream, beast::tcp_stream>;

  HttpFetch(asio::any_io_executor strand, std::shared_ptr<ssl::context> tls)
      : strand_(strand), tls_(std::move(tls)), resolver_(strand), deadline_(strand), stream_(makeStream(strand)) {}

  const asio::any_io_executor& strand() const { return strand_; }

  void abort() {
    // A cancel that arrives after the result is settled must not turn it into a failure.
    if (done_) return;
    cancelled_ = true;
    abortSockets();
  }

  asio::awaitable<std::string> run(Url url, std::chrono::milliseconds timeout) {
    auto self = this->shared_from_this();
    std::weak_ptr<HttpFetch> weak = self;
    deadline_.expires_after(timeout);
    deadline_.async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      // done_ guards against a timer that expired just as the request finished.
      if (auto fetch = weak.lock(); fetch && !fetch->done_) {
        fetch->timedOut_ = true;
        fetch->abortSockets();
      }
    });
    std::exception_ptr failure;
    std::string body;
    try {
      auto endpoints =
          co_await resolver_.async_resolve(url.host, std::to_string(url.effectivePort()), asio::use_awaitable);
      auto& tcpStream = beast::get_lowest_layer(stream_);
      co_await tcpStream.async_connect(endpoints, asio::use_awaitable);
      tcpStream.socket().set_option(tcp::no_delay(true));
      if constexpr (secure) {
        prepareTlsClient(stream_.native_handle(), url);
        co_await stream_.async_handshake(ssl::stream_base::client, asio::use_awaitable);
      }
      // The 11 is Beast's notation for HTTP/1.1.
      http::request<http::empty_body> request{http::verb::get, url.target(), 11};
      request.set(http::field::host, url.hostHeader());
      request.set(http::field::user_agent, kUserAgent);
      request.set(http::field::cache_control, "no-cache");
      request.set(http::field::pragma, "no-cache");
      // The connection is not reused, so the server is asked to close it after its answer.
      request.set(http::field::connection, "close");
      co_await http::async_write(stream_, request, asio::use_awaitable);
      beast::flat_buffer buffer;
      http::response_parser<http::string_body> parser;
      // Caps the body at 1 MiB (1,048,576 bytes); a longer one makes the read fail and is reported
      // as a network error.
      parser.body_limit(1024 * 1024);
      co_await http::async_read(stream_, buffer, parser, asio::use_awaitable);
      // The status is not looked at here: the body of a 404 is returned just like that of a 200.
      body = parser.release().body();
    } catch (...) {
      failure = std::current_exception();
    }
    // Set before the cleanup, so that a late timer or abort finds the request finished. The socket
    // is then closed on success as well as on failure.
    done_ = true;
    deadline_.cancel();
    abortSockets();
    // Same order as in Connection::open: the flags explain why the socket failed, so they are
    // tested before the stored error.
    if (cancelled_) throw ZentrelError(ZentrelErrorType::cancelled);
    if (timedOut_) throw ZentrelError(ZentrelErrorType::timedOut, "The request did not complete in time");
    if (failure) std::rethrow_exception(toLibraryError(failure));
    co_return body;
  }

 private:
  Stream makeStream(const asio::any_io_executor& strand) {
    if constexpr (secure) {
      return Stream(strand, *tls_);
    } else {
      return Stream(strand);
    }
  }

  void abortSockets() {
    boost::system::error_code ignored;
    resolver_.cancel();
    auto& socket = beast::get_lowest_layer(stream_).socket();
    if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
  }

  asio::any_io_executor strand_;
  // Declared before stream_, because makeStream dereferences it and the stream must be destroyed
  // first.
  std::shared_ptr<ssl::context> tls_;
  tcp::resolver resolver_;
  asio::steady_timer deadline_;
  Stream stream_;
  bool done_ = false;
  bool cancelled_ = false;
  bool timedOut_ = false;
};

// Runs one HttpFetch on a strand of its own and brings the body back to the caller's executor,
// with the same cancellation link as WebSocket::connect.
template <class Stream>
asio::awaitable<std::string> fetch(Url url, std::chrono::milliseconds timeout, std::shared_ptr<ssl::context> tls) {
  auto strand = Executors::makeStrand();
  auto operation = std::make_shared<HttpFetch<Stream>>(strand, std::move(tls));
  auto initiate = [operation, url = std::move(url), timeout](auto handler) {
    auto executor = asio::get_associated_executor(handler, operation->strand());
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      std::weak_ptr<HttpFetch<Stream>> weak = operation;
      slot.assign([weak](asio::cancellation_type) {
        if (auto op = weak.lock()) asio::post(op->strand(), [op] { op->abort(); });
      });
    }
    auto body = operation->run(url, timeout);
    auto done = [handler = std::move(handler), executor](std::exception_ptr error, std::string text) mutable {
      // Posted by hand and not through completeLater, so that the body is moved to the caller
      // instead of copied.
      asio::post(executor, [handler = std::move(handler), error, text = std::move(text)]() mutable {
        std::move(handler)(error, std::move(text));
      });
    };
    asio::co_spawn(operation->strand(), std::move(body), std::move(done));
  };
  std::exception_ptr failure;
  std::string body;
  try {
    std::string text =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::string)>(
            initiate, asio::use_awaitable);
    body = std::move(text);
  } catch (const boost::system::system_error& e) {
    // Asio reports a wait begun in an already cancelled task as operation_aborted; callers see it
    // as `cancelled`, like an abort during the request.
    failure = e.code() == asio::error::operation_aborted
                  ? std::make_exception_ptr(ZentrelError(ZentrelErrorType::cancelled))
                  : toLibraryError(std::current_exception());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  co_return body;
}

}  // namespace

asio::awaitable<std::string> HttpRequest::getString(std::string urlText, double timeoutSeconds) {
  std::optional<Url> url = Url::parse(urlText);
  // Url::parse gives the scheme in lower case, so comparing with lower-case names is enough. Other
  // schemes, ws and wss included, are refused before any network access.
  if (!url || (url->scheme != "http" && url->scheme != "https")) {
    throw ZentrelError(ZentrelErrorType::failedToParseUrl);
  }
  const auto timeout = toMilliseconds(timeoutSeconds);
  // The stream type is chosen at compile time, so the two schemes need separate calls; only https
  // builds a TLS context.
  if (url->scheme == "https") {
    std::string body = co_await fetch<ssl::stream<beast::tcp_stream>>(*url, timeout, makeClientTlsContext());
    co_return body;
  }
  std::string body = co_await fetch<beast::tcp_stream>(*url, timeout, nullptr);
  co_return body;
}

}  // namespace zentrel
