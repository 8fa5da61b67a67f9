#pragma once

#include "data/rpc_state_manager.h"
#include "zentrel_models.pb.h"

#include <zentrel/participant_ids.h>
#include <zentrel/rpc.h>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zentrel {

/// The remote procedure calls of one room: the methods it serves, the calls
/// it makes, and the answers to incoming requests.
///
/// Every packet leaves through `SendPacket` as a reliable packet addressed
/// to one identity. Incoming requests are answered in tasks of their own,
/// several at a time, but never more than `maxRequestsPerCaller` of one
/// caller at once: beyond that a request is acknowledged and answered with
/// the busy error (code 1500, "Callee is busy"), so the caller learns at
/// once instead of waiting out its time-out. Those refusals are bounded too
/// (`maxRefusalsPerCaller` being sent per caller); a request beyond both is
/// dropped unanswered (counted, logged first and then at most once a
/// second) and its caller sees no ack.
///
/// A call ends exactly once: with the response, when no ack came within
/// 2 s, when its time-out passes, when its callee leaves or the room
/// disconnects (`recipientDisconnected`), or when the caller's task is
/// cancelled; each of these removes the call from both tables.
class RpcEndpoint : public std::enable_shared_from_this<RpcEndpoint> {
 public:
  /// Requests of one caller being handled or waiting for a handler thread.
  static constexpr std::size_t maxRequestsPerCaller = 8;
  /// Busy answers to one caller still being sent; a caller that floods
  /// requests without reading its channel cannot make them pile up.
  static constexpr std::size_t maxRefusalsPerCaller = 32;
  static constexpr const char* busyMessage = "Callee is busy";

  /// What the bound on incoming requests did so far.
  struct RequestCounters {
    /// Requests answered with the busy error.
    std::uint64_t busyRefusals = 0;
    /// Requests dropped unanswered: their caller had the most requests
    /// admitted and the most refusals in flight.
    std::uint64_t droppedRequests = 0;
    /// The most requests of one caller admitted at once.
    std::size_t highWaterPerCaller = 0;

    bool operator==(const RequestCounters&) const = default;
  };

  /// Sends one data packet through the room; throws `ZentrelError` on
  /// failure.
  using SendPacket = std::function<boost::asio::awaitable<void>(proto::DataPacket)>;

  static std::shared_ptr<RpcEndpoint> create(SendPacket send);
  /// Cancels the request tasks and ends pending calls with
  /// `recipientDisconnected`.
  ~RpcEndpoint();

  RpcEndpoint(const RpcEndpoint&) = delete;
  RpcEndpoint& operator=(const RpcEndpoint&) = delete;

  /// Throws `ZentrelError(invalidState)` "RPC method '<m>' already
  /// registered" when the method is taken.
  void registerRpcMethod(const std::string& method, RpcHandler handler);
  void registerRpcMethod(const std::string& method, AsyncRpcHandler handler);
  /// Logs a warning when nothing was registered.
  void unregisterRpcMethod(const std::string& method);
  bool isRpcMethodRegistered(const std::string& method) const;

  /// Calls `method` on one participant and returns its response payload.
  /// Throws `RpcError`: `requestPayloadTooLarge` before anything is sent,
  /// `connectionTimeout` when no ack comes within 2 s or no response within
  /// `responseTimeout` seconds, `recipientDisconnected`, or the callee's
  /// error. A failure to send is thrown as the room's `ZentrelError`; a
  /// cancelled caller gets `ZentrelError(cancelled)`. Resumes on the
  /// caller's executor. The awaitable does not keep the endpoint alive.
  boost::asio::awaitable<std::string> performRpc(ParticipantIdentity destinationIdentity, std::string method,
                                                 std::string payload, double responseTimeout);

  /// For each incoming request; `callerIdentity` is the packet's outer
  /// identity, set by the server. Acks and answers it in a task of its own,
  /// or refuses or drops it when the caller has too many in progress.
  void handleIncomingRpcRequest(const std::string& callerIdentity, const proto::RpcRequest& request);
  /// Accepted only from the identity that was called.
  void acceptRpcAck(const std::string& senderIdentity, const std::string& requestId);
  /// Accepted only from the identity that was called; others are logged.
  void handleIncomingRpcResponse(const std::string& senderIdentity, const proto::RpcResponse& response);

  /// Ends the pending calls to this identity with `recipientDisconnected`.
  void participantDidDisconnect(const std::string& identity);
  /// Ends every pending call with `recipientDisconnected`.
  void roomDidDisconnect();

  const RpcStateManager& stateManager() const { return *manager_; }
  RequestCounters requestCounters() const;
  /// Requests of this caller admitted and not yet answered.
  std::size_t admittedRequests(const std::string& callerIdentity) const;

 private:
  // The request tasks in flight, so that destruction can cancel them.
  struct RequestTasks;

  explicit RpcEndpoint(SendPacket send);
  void registerHandler(const std::string& method, AnyRpcHandler handler);
  static void endWithDisconnect(std::vector<PendingRpcResponse> pending);

  static boost::asio::awaitable<std::string> call(std::shared_ptr<RpcStateManager> manager, SendPacket send,
                                                  ParticipantIdentity destination, std::string method,
                                                  std::string payload, double responseTimeout);
  static boost::asio::awaitable<void> ackWatchdog(std::shared_ptr<RpcStateManager> manager,
                                                  std::string requestId);
  static boost::asio::awaitable<void> answer(std::shared_ptr<RpcStateManager> manager, SendPacket send,
                                             std::string callerIdentity, proto::RpcRequest request);
  static boost::asio::awaitable<void> refuseBusy(SendPacket send, std::string callerIdentity,
                                                 std::string requestId);
  static boost::asio::awaitable<void> tracked(std::shared_ptr<RequestTasks> tasks, std::uint64_t key,
                                              std::string callerIdentity, bool admitted,
                                              boost::asio::awaitable<void> body);

  const std::shared_ptr<RpcStateManager> manager_ = std::make_shared<RpcStateManager>();
  const SendPacket send_;
  const std::shared_ptr<RequestTasks> tasks_;
};

}  // namespace zentrel
