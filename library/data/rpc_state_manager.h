#pragma once

#include <zentrel/participant_ids.h>
#include <zentrel/rpc.h>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace zentrel {

/// A method handler that suspends instead of blocking; runs as a task on the
/// shared pool.
using AsyncRpcHandler = std::function<boost::asio::awaitable<std::string>(RpcInvocationData)>;
using AnyRpcHandler = std::variant<RpcHandler, AsyncRpcHandler>;

/// A call waiting for its answer: who was called, and how to end the wait.
struct PendingRpcResponse {
  ParticipantIdentity participantIdentity;
  /// Called once, with the payload or the error.
  std::function<void(std::optional<std::string> payload, std::optional<RpcError> error)> onResolve;
};

/// The registered handlers and the calls in flight of one room.
///
/// Every operation is a short, non-suspending step under one lock, so
/// operations run one at a time. Taking a pending call out of the tables is
/// what entitles a path (response, ack watchdog, time-out, disconnect) to end
/// it: the tables hand each call to exactly one of them. `onResolve` is
/// called by the taker, outside the lock.
class RpcStateManager {
 public:
  enum class Match { accepted, notPending, wrongSender };

  /// False when the method is taken.
  bool registerHandler(const std::string& method, AnyRpcHandler handler);
  /// False when no handler was registered.
  bool unregisterHandler(const std::string& method);
  bool isRegistered(const std::string& method) const;
  std::optional<AnyRpcHandler> handler(const std::string& method) const;

  /// Registers a call as waiting for its ack and its response. False (and
  /// nothing registered) once the manager is closed.
  bool addPending(const std::string& requestId, PendingRpcResponse pending);
  /// Marks the ack received, when it comes from the identity called.
  Match acceptAck(const std::string& senderIdentity, const std::string& requestId);
  /// Takes the call out of both tables, when the sender is the identity called.
  Match takeResponse(const std::string& senderIdentity, const std::string& requestId,
                     std::optional<PendingRpcResponse>& taken);
  /// Takes the call out of both tables if its ack has not arrived.
  std::optional<PendingRpcResponse> takeIfUnacknowledged(const std::string& requestId);
  /// Takes the call out of both tables, whatever its state.
  std::optional<PendingRpcResponse> take(const std::string& requestId);
  /// Takes every call to this identity.
  std::vector<PendingRpcResponse> takeAll(const ParticipantIdentity& identity);
  /// Takes every call.
  std::vector<PendingRpcResponse> takeAll();
  /// Takes every call and refuses new ones.
  std::vector<PendingRpcResponse> close();

  std::size_t pendingAckCount() const;
  std::size_t pendingResponseCount() const;

 private:
  std::optional<PendingRpcResponse> takeLocked(const std::string& requestId);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, AnyRpcHandler> handlers_;
  std::unordered_set<std::string> pendingAcks_;
  std::unordered_map<std::string, PendingRpcResponse> pendingResponses_;
  bool closed_ = false;
};

}  // namespace zentrel
