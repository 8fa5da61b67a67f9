// The server's only source file with Beast and TLS in it (they are slow to
// compile). Beast's and Asio's TLS implementation come from the library.
#include "server/http_listener.h"

#include <openssl/ssl.h>
#include <zentrel/logging.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <stdexcept>
#include <unordered_map>

#include "protocol/signal_codec.h"
#include "server/message_bounds.h"
#include "signal/url.h"

namespace zentrel::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// One deadline for the TLS handshake and the reading of the request together, not one for each.
constexpr std::chrono::seconds kRequestTimeout{10};
// After refusing a request it stopped reading, how long the server reads
// off the rest (and how much of it) before it closes.
constexpr std::chrono::seconds kLingerTimeout{2};
constexpr std::size_t kMaxLingerBytes = 1024 * 1024;
// Messages are read in pieces of at most this, so that one over the limit
// is dropped as it arrives.
constexpr std::size_t kReadPieceBytes = 64 * 1024;
constexpr const char* kServerName = "zentrel-server";

// Something the listener can close on shutdown.
class Closable {
 public:
  virtual ~Closable() = default;
  // Lets one map hold both kinds of connection, plain and TLS. It can be called in any phase, also
  // before there is a WebSocket.
  virtual void shutdown() = 0;
};

// Matches whole path segments and ignores trailing slashes: "/rtc" and "/prefix/rtc/" end with
// "rtc", "/xrtc" does not.
bool pathEndsWith(std::string_view path, std::string_view suffix) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix &&
         (path.size() == suffix.size() || path[path.size() - suffix.size() - 1] == '/');
}

// When a name is repeated, the value that comes last in the parsed list wins. A target without "?"
// gives no items.
QueryItems parseQuery(std::string_view target) {
  QueryItems items;
  const auto question = target.find('?');
  if (question == std::string_view::npos) return items;
  Url url;
  url.query = std::string(target.substr(question + 1));
  for (auto& [name, value] : url.queryItems()) items[name] = value;
  return items;
}

// Without a "?", find() returns npos and the whole target is kept. The result is a view into the
// caller's string.
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

// Held by shared_ptr, because the accept loop and each connection keep it alive beyond the
// HttpListener. Nothing here is locked: the map, the flag and the counters rely on calls and
// coroutines not running at the same time.
class HttpListener::Impl : public std::enable_shared_from_this<HttpListener::Impl> {
 public:
  Impl(asio::any_io_executor executor, SignalHandler& handler, std::optional<TlsIdentity> identity,
       ConnectionLimits limits)
      : executor_(executor), handler_(handler), limits_(limits), acceptor_(executor) {
    // Without an identity `tls_` stays empty, and acceptLoop() then makes plain connections.
    if (identity) {
      tls_.emplace(ssl::context::tls_server);
      SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
      try {
        tls_->use_certificate_chain(asio::buffer(identity->certificateChainPem));
        tls_->use_private_key(asio::buffer(identity->privateKeyPem), ssl::context::pem);
      } catch (const std::exception& e) {
        throw std::runtime_error(std::string("cannot load the TLS certificate or key: ") + e.what());
      }
    }
  }

  // Returns the port really bound, which matters for port 0, where the system picks one. Throws
  // when the address does not parse or the socket cannot listen.
  std::uint16_t listen(const std::string& address, std::uint16_t port) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec) throw std::runtime_error("invalid listening address: " + address);
    const tcp::endpoint endpoint(ip, port);
    acceptor_.open(endpoint.protocol(), ec);
    // Each step runs only if the ones before it succeeded, so `ec` still holds the first failure
    // at the end. Address reuse has to be set before the bind to have an effect.
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message());
    const std::uint16_t bound = acceptor_.local_endpoint().port();
    // The coroutine owns a reference to this object, so a pending accept cannot outlive it.
    auto loop = acceptLoop(shared_from_this());
    asio::co_spawn(executor_, std::move(loop), asio::detached);
    return bound;
  }

  void shutdown() {
    // Set before the acceptor closes, so that the accept loop takes the resulting error as its
    // end, and a request still being read is answered with 503.
    stopping_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    // Iterates over a copy, so that a connection leaving the map cannot invalidate the loop.
    auto open = connections_;
    for (auto& [key, weak] : open) {
      if (auto connection = weak.lock()) connection->shutdown();
    }
  }

  SignalHandler& handler() { return handler_; }
  bool stopping() const { return stopping_; }
  const ConnectionLimits& limits() const { return limits_; }
  ConnectionStats& stats() { return stats_; }

  // The map holds weak references and so never prolongs a connection's life. Its key is the
  // address of the Closable part, which remove() gets too, through the conversion of its argument.
  void add(const std::shared_ptr<Closable>& connection) { connections_[connection.get()] = connection; }
  void remove(Closable* connection) { connections_.erase(connection); }

 private:
  // Defined after Connection, whose complete type it needs.
  static asio::awaitable<void> acceptLoop(std::shared_ptr<Impl> self);

  asio::any_io_executor executor_;
  // Connections call it until they have ended, so it must outlive them and not just the
  // HttpListener.
  SignalHandler& handler_;
  const ConnectionLimits limits_;
  ConnectionStats stats_;
  std::optional<ssl::context> tls_;
  tcp::acceptor acceptor_;
  std::unordered_map<Closable*, std::weak_ptr<Closable>> connections_;
  bool stopping_ = false;
};

namespace {

// One accepted connection: an HTTP request, then possibly a WebSocket.
template <class NextLayer>
class Connection final : public SignalConnection,
                         public Closable,
                         public std::enable_shared_from_this<Connection<NextLayer>> {
 public:
  // Chooses the TLS steps at compile time; on a plain stream those calls would not compile.
  static constexpr bool secure = !std::is_same_v<NextLayer, beast::tcp_stream>;

  template <class... Args>
  Connection(std::shared_ptr<HttpListener::Impl> listener, std::string remote, Args&&... args)
      : listener_(std::move(listener)),
        limits_(listener_->limits()),
        remote_(std::move(remote)),
        ws_(std::forward<Args>(args)...),
        writeDeadline_(ws_.get_executor()) {}

  // Static, with the pointer as a parameter, so that the coroutine itself owns the connection
  // until serve() has returned. A writer may hold it a little longer.
  static asio::awaitable<void> run(std::shared_ptr<Connection> self) {
    self->listener_->add(self);
    co_await self->serve();
    self->listener_->remove(self.get());
  }

  // SignalConnection
  void send(const proto::SignalResponse& response) override {
    // Outside the open state a response is dropped silently: there is no WebSocket yet, or it is
    // on its way down.
    if (state_ != State::open) return;
    // One response may come back as several messages, each within the limit, or lose parts that
    // cannot be made to fit; both cases are counted below.
    BoundedResponse bounded = encodeWithinLimit(response, limits_.maxMessageBytes);
    ConnectionStats& stats = listener_->stats();
    if (bounded.messages.size() > 1) ++stats.splitResponses;
    if (bounded.dropped || bounded.droppedParticipants > 0) {
      ++stats.unsentResponses;
      ZT_LOG_OBJ(LogLevel::error, "HttpListener",
                 "Not sending " + std::string(bounded.dropped ? "a response (case " : "part of a response (case ") +
                     std::to_string(response.message_case()) + ") to " + remote_ + ": it is over the limit of " +
                     std::to_string(limits_.maxMessageBytes) + " bytes a message");
    }
    for (std::string& message : bounded.messages) {
      enqueue(std::move(message));
      // enqueue() may have failed the connection over its queue limit, and the remaining pieces
      // are then pointless.
      if (state_ != State::open) return;
    }
  }

  void close() override {
    if (state_ != State::open) return;
    // What is already queued still goes out, while send() takes nothing new. A writer that is
    // running sees this state when it finishes and does the closing itself.
    state_ = State::closing;
    startWriting();  // closes once the queue is empty
  }

  std::string remoteAddress() const override { return remote_; }

  // Closable
  void shutdown() override {
    // Before the upgrade there is no closing handshake to make. Dropping the socket ends the
    // pending handshake or read with an error, and serve() returns.
    if (state_ == State::http) {
      abort();
    } else {
      close();
    }
  }

 private:
  // `failed`: closed by the server for going past a limit.
  enum class State { http, open, closing, failed, closed };

  // Closing counts as writable because the queue still has to be drained; failed and closed do
  // not.
  bool writable() const { return state_ == State::open || state_ == State::closing; }

  // A message costs its size plus a fixed overhead, so many tiny ones fill the queue as well. With
  // a limit of 1000 and 900 in use, a cost of 100 is taken and 101 fails the connection.
  void enqueue(std::string data) {
    const std::size_t cost = data.size() + kSendQueueOverheadBytes;
    if (queuedBytes_ + cost > limits_.sendQueueBytes) {
      fail("its send queue would hold more than " + std::to_string(limits_.sendQueueBytes) +
           " bytes (it is not reading)");
      return;
    }
    queuedBytes_ += cost;
    ConnectionStats& stats = listener_->stats();
    // The largest queue that any single connection has reached, not a sum over them.
    stats.sendQueueHighWaterBytes = std::max(stats.sendQueueHighWaterBytes, queuedBytes_);
    outgoing_.push_back(std::move(data));
    startWriting();
  }

  // Drops a connection that went past a limit: at once, since a client that
  // does not read would not take a closing handshake either. Everything else
  // follows from the read ending, as for any lost connection.
  void fail(const std::string& reason) {
    // Makes a second call do nothing, so a connection is logged and counted once.
    if (!writable()) return;
    ZT_LOG_OBJ(LogLevel::warning, "HttpListener", "Closing the connection from " + remote_ + ": " + reason);
    ++listener_->stats().slowConnectionsClosed;
    // Changed before the socket is closed: the writer, resuming with an error, sees it and leaves
    // the cleared queue and its byte count alone.
    state_ = State::failed;
    outgoing_.clear();
    queuedBytes_ = 0;
    writeInFlight_ = false;
    writeDeadline_.cancel();
    abort();
  }

  // Called once before each write. The timer holds only a weak reference, so waiting for it does
  // not keep a finished connection alive.
  void armWriteDeadline() {
    writeInFlight_ = true;
    // Cancelling cannot recall a handler that is already queued with success. The number tells
    // such a late handler that a newer write has begun: if 7 expired while 8 is running, 7 does
    // nothing.
    const std::uint64_t serial = ++writeSerial_;
    writeDeadline_.expires_after(limits_.writeTimeout);
    std::weak_ptr<Connection> weak = this->shared_from_this();
    writeDeadline_.async_wait([weak, serial](const boost::system::error_code& ec) {
      if (ec) return;
      auto self = weak.lock();
      // A deadline that expired as its write completed is stale.
      if (!self || !self->writeInFlight_ || self->writeSerial_ != serial) return;
      self->fail("a write did not complete in " + std::to_string(self->limits_.writeTimeout.count()) + " ms");
    });
  }

  void disarmWriteDeadline() {
    writeInFlight_ = false;
    writeDeadline_.cancel();
  }

  // Drops a request over the message limit. A metadata update is answered,
  // so that its sender hears why; anything else has no id to answer with.
  void refuseOversized(std::size_t size, std::uint32_t requestId) {
    ++listener_->stats().oversizedRequests;
    ZT_LOG_OBJ(LogLevel::warning, "HttpListener",
               "Dropped a request of " + std::to_string(size) + " bytes from " + remote_ + ": over the limit of " +
                   std::to_string(limits_.maxMessageBytes) + " bytes a message");
    // The scanner's 0 means that it found no request id.
    if (requestId == 0) return;
    proto::SignalResponse response;
    auto* answer = response.mutable_request_response();
    answer->set_request_id(requestId);
    answer->set_reason(proto::RequestResponse::LIMIT_EXCEEDED);
    answer->set_message("the request of " + std::to_string(size) + " bytes is over the server's limit of " +
                        std::to_string(limits_.maxMessageBytes) + " bytes a message");
    // The answer goes through the ordinary queue, so it counts against the queue limit and is
    // dropped if the connection is already closing.
    send(response);
  }

  // Closes the TCP socket with no WebSocket or TLS farewell. Pending operations then complete with
  // an error, which is how serve() and the writer learn of it. Errors are ignored, since the peer
  // may have closed first.
  void abort() {
    boost::system::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // The whole life of a connection: TLS if used, one HTTP request, then either a single answer or
  // the upgrade and the message loop. The returns before onOpen() end it without the handler
  // having been told of it.
  asio::awaitable<void> serve() {
    auto& tcpStream = beast::get_lowest_layer(ws_);
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // The parser takes a 32-bit limit, so a larger setting is capped rather than wrapped round.
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits_.requestHeaderBytes, UINT32_MAX)));
    parser.body_limit(64 * 1024);
    boost::system::error_code ec;
    // Set once for everything up to the upgrade; respond() replaces it only when it drains.
    tcpStream.expires_after(kRequestTimeout);
    if constexpr (secure) {
      co_await ws_.next_layer().async_handshake(ssl::stream_base::server,
                                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        ZT_LOG_OBJ(LogLevel::debug, "HttpListener", "TLS handshake with " + remote_ + " failed: " + ec.message());
        co_return;
      }
    }
    co_await http::async_read(ws_.next_layer(), buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::header_limit) {
      ZT_LOG_OBJ(LogLevel::info, "HttpListener", "Refused a request from " + remote_ + ": its header is too large");
      const std::string limit = std::to_string(limits_.requestHeaderBytes);
      // The request was never fully parsed, so there is no version to copy, and the answer goes
      // out as HTTP/1.1.
      co_await respond(11, {431, "request header too large: the request line (with the access token in it) and "
                                 "the header fields are over the server's limit of " + limit + " bytes"},
                       /*drain=*/true);
      co_return;
    }
    if (ec == http::error::body_limit) {
      co_await respond(11, {413, "request body too large"}, /*drain=*/true);
      co_return;
    }
    // A timeout, a disconnect or a malformed request ends the connection without an answer.
    if (ec) co_return;
    http::request<http::string_body> request = parser.release();
    // `path` is a view into this copy, which therefore has to stay in the coroutine across the
    // awaits below.
    const std::string target(request.target());
    const std::string_view path = pathOf(target);
    const QueryItems query = parseQuery(target);
    SignalHandler& handler = listener_->handler();

    // Catches a connection that was not yet in the map when shutdown() went through it.
    if (listener_->stopping()) {
      co_await respond(request.version(), {503, "server is shutting down"});
      co_return;
    }
    // Tested before the plain "rtc" path, which would not match it. Any method other than GET
    // falls through to the 404.
    if (request.method() == http::verb::get && pathEndsWith(path, "rtc/validate")) {
      co_await respond(request.version(), handler.validate(query));
      co_return;
    }
    if (!pathEndsWith(path, "rtc")) {
      co_await respond(request.version(), {404, "not found"});
      co_return;
    }
    if (!websocket::is_upgrade(request)) {
      co_await respond(request.version(), {400, "expected a WebSocket upgrade"});
      co_return;
    }
    // Asked before the upgrade is accepted, while a refusal can still be an ordinary HTTP status
    // that the client can read.
    if (auto refusal = handler.checkUpgrade(query)) {
      co_await respond(request.version(), *refusal);
      co_return;
    }

    // The WebSocket stream keeps its own timers from here on; the request deadline left in place
    // would cut the connection off after 10 seconds.
    tcpStream.expires_never();
    // The suggested server settings send keep-alive pings, so a quiet client that answers them
    // stays connected, and one that is silent for 60 seconds is dropped. The 5 seconds also bound
    // the closing handshake.
    websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.handshake_timeout = std::chrono::seconds(5);
    timeouts.idle_timeout = std::chrono::seconds(60);
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, kServerName); }));
    // The upgrade request has already been read off the stream, so it is passed in instead of
    // being read again.
    co_await ws_.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ws_.binary(true);
    // Messages up to this are read (and dropped when over the message
    // limit); a larger one closes the connection with 1009.
    ws_.read_message_max(limits_.maxSkippedMessageBytes);
    // Set before onOpen(), so that the handler can send from within that call.
    state_ = State::open;
    auto self = this->shared_from_this();
    handler.onOpen(self, query);

    for (;;) {
      beast::flat_buffer message;
      std::size_t size = 0;
      bool oversized = false;
      RequestIdScanner scanner;
      // With a limit of 100000 and full pieces, a message of 150000 bytes goes over at the second
      // piece. The scanner then gets the 131072 bytes held so far, and later the last 18928, so it
      // sees the message from its start although little is kept in memory.
      do {
        const std::size_t read = co_await ws_.async_read_some(message, kReadPieceBytes,
                                                              asio::redirect_error(asio::use_awaitable, ec));
        // Leaves only the inner loop; the same test after it leaves the outer one.
        if (ec) break;
        size += read;
        if (message.size() > limits_.maxMessageBytes) oversized = true;
        if (oversized) {
          const auto bytes = message.data();
          scanner.feed({static_cast<const char*>(bytes.data()), bytes.size()});
          message.consume(message.size());
        }
      } while (!ws_.is_message_done());
      if (ec) break;
      if (oversized) {
        refuseOversized(size, scanner.requestId());
        // The message has been read to its end, so the stream stands at the next one and the
        // connection can go on.
        continue;
      }
      const bool isText = ws_.got_text();
      const std::string data = beast::buffers_to_string(message.data());
      handler.onMessage(*this, data, isText);
    }
    if (ec == websocket::error::message_too_big) {
      ++listener_->stats().oversizedRequests;
      ZT_LOG_OBJ(LogLevel::warning, "HttpListener",
                 "Closed the connection from " + remote_ + ": it sent a message over " +
                     std::to_string(limits_.maxSkippedMessageBytes) + " bytes");
    } else if (ec != websocket::error::closed && state_ == State::open) {
      // Only an ending this side did not start is logged here; fail() has logged its own reason.
      ZT_LOG_OBJ(LogLevel::debug, "HttpListener", "Connection from " + remote_ + " ended: " + ec.message());
    }
    const bool wasOpen = state_ != State::closed;
    // Set before onClose(), so that a send() from the handler at that point does nothing. A writer
    // that resumes later sees it and leaves the reset counters alone.
    state_ = State::closed;
    outgoing_.clear();
    queuedBytes_ = 0;
    disarmWriteDeadline();
    // Reached only after onOpen(), so the handler hears of the end of no connection it was not
    // told of. A connection closed for passing a limit comes through here too.
    if (wasOpen) handler.onClose(*this);
  }

  // Answers and closes. With `drain`, the request was not read to its end:
  // the rest is read off first, for a while, since closing a socket with
  // unread input resets the connection and the client may lose the answer.
  asio::awaitable<void> respond(unsigned version, HttpAnswer answer, bool drain = false) {
    http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
    response.set(http::field::server, kServerName);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(false);
    response.body() = std::move(answer.body);
    // Sets the content length from the body, so it has to follow the body's assignment.
    response.prepare_payload();
    boost::system::error_code ec;
    co_await http::async_write(ws_.next_layer(), response, asio::redirect_error(asio::use_awaitable, ec));
    if (drain && !ec) {
      auto& tcpStream = beast::get_lowest_layer(ws_);
      // Ending the sending side lets a plain client see the end of the answer while its input is
      // still being read. Under TLS this would cut off the closing message sent further down.
      if constexpr (!secure) {
        boost::system::error_code ignored;
        tcpStream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      }
      // A fresh deadline for all the draining, not for each read. For TLS it also bounds the
      // shutdown after it.
      tcpStream.expires_after(kLingerTimeout);
      std::array<char, 4096> scratch;
      std::size_t drained = 0;
      // Stops at whichever comes first: the client's end, the deadline or the byte limit, which is
      // 256 full reads of 4096 bytes.
      while (drained < kMaxLingerBytes) {
        const std::size_t read = co_await ws_.next_layer().async_read_some(
            asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        drained += read;
      }
      ec = {};
    }
    if constexpr (secure) {
      // Tells the client that the answer is complete and was not cut short. A failure does not
      // matter, as the socket is closed next.
      co_await ws_.next_layer().async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    }
    abort();
  }

  void startWriting() {
    // A WebSocket stream allows one write at a time, so a single writer empties the queue, and
    // messages added meanwhile are picked up by its loop.
    if (writing_) return;
    // Set here and not in the coroutine, which may start later: two messages queued in a row would
    // otherwise start two writers.
    writing_ = true;
    auto writer = writeLoop(this->shared_from_this());
    asio::co_spawn(ws_.get_executor(), std::move(writer), asio::detached);
  }

  static asio::awaitable<void> writeLoop(std::shared_ptr<Connection> self) {
    boost::system::error_code ec;
    while (!self->outgoing_.empty() && self->writable()) {
      // Moved into the coroutine, because the bytes must stay in place until the write completes,
      // even if fail() clears the queue in the meantime.
      std::string data = std::move(self->outgoing_.front());
      self->outgoing_.pop_front();
      self->armWriteDeadline();
      co_await self->ws_.async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
      // fail() and the end of serve() have already set the byte count to zero, and subtracting
      // from that would wrap it round.
      if (!self->writable()) break;  // dropped meanwhile: the queue is gone
      self->disarmWriteDeadline();
      self->queuedBytes_ -= data.size() + kSendQueueOverheadBytes;
      if (ec) break;
    }
    // There is no suspension between the loop's last test and this line, so no message can slip in
    // unnoticed by both this writer and startWriting().
    self->writing_ = false;
    if (!ec && self->state_ == State::closing) {
      self->writing_ = true;  // nothing more is written once closing
      co_await self->ws_.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // Declared first, because the limits are read through it during construction, and so that it is
  // released after the stream that uses its TLS context.
  std::shared_ptr<HttpListener::Impl> listener_;
  const ConnectionLimits limits_;
  std::string remote_;
  // Has to precede the timer, which takes its executor from this stream.
  websocket::stream<NextLayer> ws_;
  asio::steady_timer writeDeadline_;
  // Moves from http to open, then directly or through closing or failed to closed; it never goes
  // back.
  State state_ = State::http;
  std::deque<std::string> outgoing_;
  // What `outgoing_` and the write in progress cost against the limit.
  std::size_t queuedBytes_ = 0;
  // True while a writer coroutine exists, including its closing handshake; `writeInFlight_` covers
  // just the single write that the deadline watches.
  bool writing_ = false;
  bool writeInFlight_ = false;
  std::uint64_t writeSerial_ = 0;
};

}  // namespace

// Accepts until the acceptor is closed, and gives each connection its own coroutine, so a slow
// handshake does not hold up the next client.
asio::awaitable<void> HttpListener::Impl::acceptLoop(std::shared_ptr<Impl> self) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await self->acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Closing the acceptor ends the pending accept with an error; that is the normal way out and
      // is not logged.
      if (self->stopping_ || !self->acceptor_.is_open()) co_return;
      ZT_LOG_OBJ(LogLevel::warning, "HttpListener", "accept failed: " + ec.message());
      continue;
    }
    // Sends small messages at once instead of holding them back to be joined with later ones.
    socket.set_option(tcp::no_delay(true), ec);
    std::string remote;
    // A client that has already gone leaves the address empty; the connection is still started and
    // ends at its first failed operation.
    if (auto endpoint = socket.remote_endpoint(ec); !ec) {
      remote = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    }
    if (self->tls_) {
      using C = Connection<ssl::stream<beast::tcp_stream>>;
      auto connection = std::make_shared<C>(self, remote, std::move(socket), *self->tls_);
      asio::co_spawn(self->executor_, C::run(connection), asio::detached);
    } else {
      using C = Connection<beast::tcp_stream>;
      auto connection = std::make_shared<C>(self, remote, std::move(socket));
      asio::co_spawn(self->executor_, C::run(connection), asio::detached);
    }
  }
}

HttpListener::HttpListener(asio::any_io_executor executor, SignalHandler& handler, std::optional<TlsIdentity> tls,
                           ConnectionLimits limits)
    : impl_(std::make_shared<Impl>(std::move(executor), handler, std::move(tls), limits)) {}

// Only starts the shutdown and does not wait: the remaining coroutines finish on the executor,
// holding the Impl, and may still call the handler.
HttpListener::~HttpListener() { impl_->shutdown(); }

std::uint16_t HttpListener::listen(const std::string& address, std::uint16_t port) {
  return impl_->listen(address, port);
}

void HttpListener::shutdown() { impl_->shutdown(); }

// A copy of the counters as they stand now; later changes do not show in it.
ConnectionStats HttpListener::stats() const { return impl_->stats(); }

}  // namespace zentrel::server
