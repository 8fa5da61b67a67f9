/*
 * Runs the room manager and the HTTP listener on one io_context thread and lets other threads use
 * them. start() checks the options, builds both, binds the port and only then launches the thread.
 * Queries are posted to that thread while the caller blocks, so they take turns with the server's
 * own handlers. stop() shuts both down on the same thread, joins it and then destroys them; later
 * queries return a fallback value.
 */
#include "server/server.h"

#include "engine/peer_connection_factory.h"

#include <zentrel/logging.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <stdexcept>
#include <thread>

#include "server/http_listener.h"
#include "signal/signal_client.h"

namespace zentrel::server {

// The server never sends what the client library must refuse: a message
// over what it reads, or a join response (handled ahead of everything else)
// over what it holds beyond its usual bound.
static_assert(ConnectionLimits{}.maxMessageBytes < SignalClient::kMaxMessageBytes);
static_assert(ConnectionLimits{}.maxMessageBytes <=
              SignalClient::kInboundCapacity + SignalClient::kInboundUrgentAllowance);
// One message of the largest size fits an empty send queue, overhead included. These checks cover
// the default limits; those passed in ServerOptions are not compared here.
static_assert(ConnectionLimits{}.maxMessageBytes + kSendQueueOverheadBytes <= ConnectionLimits{}.sendQueueBytes);
// A token too long is read, and refused for what it is.
static_assert(kMaxTokenBytes < ConnectionLimits{}.requestHeaderBytes);

// Declared in this order so that the listener and the rooms go before the
// context whose executor they use.
struct Server::Runtime {
  boost::asio::io_context context{1};
  // Keeps run() from returning while no handler is pending; stop() releases it so the thread can
  // end.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
  std::unique_ptr<RoomManager> rooms;
  std::unique_ptr<HttpListener> listener;
  std::thread thread;
  // Set once run() returns. std::thread has no timed join, so stop() waits on this with a limit
  // before joining.
  std::promise<void> finished;
  bool stopped = false;
};

Server::Server(ServerOptions options) : options_(std::move(options)), runtime_(std::make_unique<Runtime>()) {}

std::unique_ptr<Server> Server::start(ServerOptions options) {
  if (options.apiKey.empty() || options.apiSecret.empty()) {
    throw std::runtime_error("an API key and secret are required");
  }
  // Both or neither: the TLS identity built below dereferences the key after testing the
  // certificate chain alone.
  if (options.tlsCertificateChainPem.has_value() != options.tlsPrivateKeyPem.has_value()) {
    throw std::runtime_error("TLS needs both a certificate chain and its private key");
  }
  // The server's peer connections stay on loopback, like the server.
  rtc::PeerConnectionFactory::shared().setAllowedLocalAddresses({"127.0.0.1"});
  std::unique_ptr<Server> server(new Server(std::move(options)));
  Runtime& runtime = *server->runtime_;
  auto executor = runtime.context.get_executor();
  runtime.rooms = std::make_unique<RoomManager>(executor, server->options_);
  server->rooms_ = runtime.rooms.get();
  std::optional<HttpListener::TlsIdentity> tls;
  if (server->options_.tlsCertificateChainPem) {
    tls = HttpListener::TlsIdentity{*server->options_.tlsCertificateChainPem, *server->options_.tlsPrivateKeyPem};
  }
  // Built and bound before the thread starts, so nothing runs concurrently.
  runtime.listener = std::make_unique<HttpListener>(executor, *runtime.rooms, std::move(tls), server->options_.limits);
  // url() reports this returned port, not the requested one.
  server->port_ = runtime.listener->listen(server->options_.bindAddress, server->options_.port);
  // The captured reference outlives the thread: Runtime sits on the heap behind runtime_, and
  // stop() joins before it is destroyed.
  runtime.thread = std::thread([&runtime] {
    runtime.context.run();
    runtime.finished.set_value();
  });
  ZT_LOG_OBJ(LogLevel::info, "Server", "Listening on " + server->url());
  return server;
}

Server::~Server() { stop(); }

// Call it from a thread other than the server's, since it joins that one. The flag also keeps
// get_future() from being called twice on one promise, which would throw.
void Server::stop() {
  Runtime& runtime = *runtime_;
  if (runtime.stopped) return;
  runtime.stopped = true;
  // Posted because the rooms are used on the server's thread. With the guard gone, run() returns
  // once the remaining work is done.
  boost::asio::post(runtime.context, [&runtime] {
    runtime.rooms->shutdown();
    runtime.listener->shutdown();
    runtime.work.reset();
  });
  // Closing handshakes normally end at once; a client that does not answer
  // is not waited for long.
  auto finished = runtime.finished.get_future();
  // Stopping the context drops handlers that have not started, but one already running still
  // finishes before join() returns.
  if (finished.wait_for(std::chrono::seconds(3)) != std::future_status::ready) runtime.context.stop();
  runtime.thread.join();
  // Peer connections close on the engine's threads: let them finish while
  // the engine is certainly still there.
  runtime.rooms->waitForClosedPeers(std::chrono::seconds(5));
  // The listener goes first because it was built with a reference to the rooms.
  runtime.listener.reset();
  runtime.rooms.reset();
  rooms_ = nullptr;
  ZT_LOG_OBJ(LogLevel::info, "Server", "Stopped");
}

std::string Server::url() const {
  std::string host = options_.bindAddress;
  // Wildcard addresses can be bound but are no destination, so loopback replaces them. This comes
  // before the brackets, which keep IPv6 colons apart from the port: "::" becomes "::1", then
  // "[::1]".
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  const bool secure = options_.tlsCertificateChainPem.has_value();
  return std::string(secure ? "wss://" : "ws://") + host + ":" + std::to_string(port_);
}

std::string Server::mintToken(const std::string& identity, const std::string& room, std::chrono::seconds ttl,
                              RoomGrant grant) const {
  AccessTokenClaims claims;
  claims.apiKey = options_.apiKey;
  claims.identity = identity;
  claims.grant = std::move(grant);
  claims.grant.room = room;
  const std::int64_t now = AccessToken::nowSeconds();
  claims.notBefore = now;
  // One clock reading serves both bounds: with now at 1000 and the default hour, the token runs
  // from 1000 to 4600.
  claims.expiresAt = now + ttl.count();
  return AccessToken::mint(claims, options_.apiSecret);
}

std::vector<std::string> Server::identities(const std::string& room) const {
  if (runtime_->stopped) return {};
  std::promise<std::vector<std::string>> result;
  auto future = result.get_future();
  // result can be captured by reference because get() keeps this frame alive until the handler has
  // set it.
  boost::asio::post(runtime_->context, [this, &result, room] { result.set_value(rooms_->identities(room)); });
  return future.get();
}

// Blocks the caller until f has run on the server's thread. Calling it on that thread, say from a
// request observer, would deadlock: it would wait for a handler only it can run. R is deduced from
// fallback, so f's result must convert to that type.
template <class R, class F>
R Server::onServerThread(R fallback, F f) const {
  if (runtime_->stopped) return fallback;
  std::promise<R> result;
  auto future = result.get_future();
  boost::asio::post(runtime_->context, [&result, &f] { result.set_value(f()); });
  return future.get();
}

ConnectionStats Server::connectionStats() const {
  return onServerThread(ConnectionStats{}, [&] { return runtime_->listener->stats(); });
}

std::vector<RoomManager::TrackView> Server::tracks(const std::string& room, const std::string& identity) const {
  return onServerThread(std::vector<RoomManager::TrackView>{}, [&] { return rooms_->tracks(room, identity); });
}

std::vector<ForwardedTrack> Server::forwardedTracks(const std::string& room, const std::string& identity) const {
  return onServerThread(std::vector<ForwardedTrack>{}, [&] { return rooms_->forwardedTracks(room, identity); });
}

bool Server::setKeyFrameRequestFilter(const std::string& room, const std::string& identity,
                                      std::function<bool(std::uint32_t ssrc)> filter) {
  return onServerThread(false, [&] { return rooms_->setKeyFrameRequestFilter(room, identity, std::move(filter)); });
}

std::vector<std::string> Server::subscribedTracks(const std::string& room, const std::string& identity) const {
  return onServerThread(std::vector<std::string>{}, [&] { return rooms_->subscribedTracks(room, identity); });
}

std::optional<proto::SubscriptionPermission> Server::subscriptionPermission(const std::string& room,
                                                                           const std::string& identity) const {
  return onServerThread(std::optional<proto::SubscriptionPermission>{},
                        [&] { return rooms_->subscriptionPermission(room, identity); });
}

bool Server::muteTrack(const std::string& room, const std::string& identity, const std::string& trackSid,
                       bool muted) {
  return onServerThread(false, [&] { return rooms_->muteTrack(room, identity, trackSid, muted); });
}

bool Server::unpublishTrack(const std::string& room, const std::string& identity, const std::string& trackSid) {
  return onServerThread(false, [&] { return rooms_->unpublishTrack(room, identity, trackSid); });
}

void Server::flood(const std::string& room, const std::string& identity, proto::SignalResponse response,
                   int count) {
  if (runtime_->stopped) return;
  // Nothing waits here, so the handler owns its arguments instead of referring to the caller's as
  // the blocking queries do.
  boost::asio::post(runtime_->context, [this, room, identity, response = std::move(response), count] {
    rooms_->flood(room, identity, response, count);
  });
}

}  // namespace zentrel::server
