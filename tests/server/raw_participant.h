#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "protocol/signal_codec.h"
#include "server/server.h"
#include "signal/web_socket.h"
#include "zentrel_rtc.pb.h"

namespace zentrel::test {

/// A participant on a raw signal connection, to send what the signal client
/// never would and to see the responses that it only logs.
class RawParticipant {
 public:
  /// `query`: more of the URL's query ("&auto_subscribe=0").
  RawParticipant(const server::Server& server, const std::string& token, const std::string& query = {}) {
    socket_ = runBlocking(
        WebSocket::connect(server.url() + "/rtc?protocol=12" + query + "&access_token=" + token, 10.0));
    join_ = next([](const proto::SignalResponse& r) { return r.has_join(); }).join();
  }
  ~RawParticipant() { socket_->close(); }

  const proto::JoinResponse& joinResponse() const { return join_; }
  const std::string& sid() const { return join_.participant().sid(); }
  void send(const proto::SignalRequest& request) { runBlocking(socket_->send(SignalCodec::encode(request))); }
  /// The next response that `matches`, skipping the others.
  template <class Match>
  proto::SignalResponse next(Match matches) {
    return runBlocking(nextMatching(socket_, std::move(matches)), std::chrono::seconds(20));
  }
  /// Every response that arrives before the answer to a ping sent now: the
  /// server handles one participant's requests in order, on one thread, so
  /// these are all it said up to the ping, to this participant, about
  /// everything that it handled before (the requests of others included).
  std::vector<proto::SignalResponse> untilPong() {
    proto::SignalRequest ping;
    const std::int64_t stamp = ++lastPing_;
    ping.set_ping(stamp);
    send(ping);
    std::vector<proto::SignalResponse> received;
    auto matches = [&](const proto::SignalResponse& r) {
      if (r.has_pong() && r.pong() == stamp) return true;
      received.push_back(r);
      return false;
    };
    next(matches);
    return received;
  }
  /// Sends `request`, then returns what came before the ping after it.
  std::vector<proto::SignalResponse> exchange(const proto::SignalRequest& request) {
    send(request);
    return untilPong();
  }

 private:
  template <class Match>
  static boost::asio::awaitable<proto::SignalResponse> nextMatching(std::shared_ptr<WebSocket> socket, Match matches) {
    for (;;) {
      auto message = co_await socket->next();
      if (!message) throw std::runtime_error("the server closed the connection");
      auto response = SignalCodec::decodeSignalResponse(message->data);
      if (matches(response)) co_return response;
    }
  }

  std::shared_ptr<WebSocket> socket_;
  proto::JoinResponse join_;
  std::int64_t lastPing_ = 0;
};

}  // namespace zentrel::test
