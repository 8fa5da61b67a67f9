/*
 * Carries both sides of remote calls over data packets. An outgoing call enters the pending table
 * under a fresh id, sends its request and waits on a completer; a response, a departure or the ack
 * watchdog takes the entry out of the table and resolves it. An incoming request is counted
 * against its caller under a mutex, then acked and answered in a task of its own. Calls and tasks
 * hold the tables and a copy of the send function, not the endpoint, so its destructor can run
 * while they are in flight and end them.
 */
#include "data/rpc_endpoint.h"

#include "data/rpc_handler_pool.h"
#include "data/rpc_packets.h"
#include "support/async_completer.h"
#include "support/task.h"
#include "support/utils.h"

#include <zentrel/errors.h>
#include <zentrel/logging.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace zentrel {

namespace {

using boost::asio::awaitable;
using BuiltIn = RpcError::BuiltInError;

constexpr const char* logType = "RpcEndpoint";
// The overall timer's upper bound, so that an infinite or absurd time-out
// still makes a valid timer (about three years).
constexpr double longestWaitSeconds = 1.0e8;
constexpr const char* errorResponseFailure = "[Rpc] Failed to publish RPC error response for ";

// Sends a packet; false when the send failed. Our own cancellation is
// rethrown: a cancelled request task answers nobody.
awaitable<bool> trySend(RpcEndpoint::SendPacket send, proto::DataPacket packet) {
  // Kept until after the handler, since co_await is not allowed inside a catch block.
  std::exception_ptr failure;
  try {
    co_await send(std::move(packet));
  } catch (...) {
    failure = normalizeCancellation(std::current_exception());
  }
  if (!failure) co_return true;
  // The task's own state decides, not the type of the error: a send that fails as cancelled while
  // this task was not cancelled counts as an ordinary failure.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (cancellationRequested(state)) std::rethrow_exception(failure);
  co_return false;
}

// A failed send is logged, with requestId appended to failureLog, and neither retried nor thrown;
// only cancellation of the task passes through from the send.
awaitable<void> respond(RpcEndpoint::SendPacket send, std::string callerIdentity, std::string requestId,
                        std::optional<std::string> payload,
                        std::optional<RpcError> error, const char* failureLog) {
  proto::DataPacket packet = rpc::makeResponsePacket(callerIdentity, requestId, payload, error);
  const bool sent = co_await trySend(std::move(send), std::move(packet));
  if (!sent) ZT_LOG_OBJ(LogLevel::error, logType, failureLog + requestId);
}

}  // namespace

// Shared by the endpoint and its request tasks, so that a task ending after the endpoint is
// destroyed still has a mutex to lock and maps to clean up. The mutex guards all the other fields.
struct RpcEndpoint::RequestTasks {
  // What one caller holds: its slots go when their tasks end.
  struct Caller {
    std::size_t admitted = 0;
    std::size_t refusing = 0;
  };

  std::mutex mutex;
  std::uint64_t nextKey = 0;
  // Set under the lock by the destructor, so that no task can be listed once the running ones were
  // swapped out for cancelling.
  bool closed = false;
  // Keyed by a local counter rather than the request id, which the peer chooses and might repeat.
  std::unordered_map<std::uint64_t, TaskHandle> running;
  // Holds only callers with a task in flight: an entry is erased with its last slot, so the map
  // does not grow with every identity ever seen.
  std::unordered_map<std::string, Caller> callers;
  RequestCounters counters;
  // Drops are logged at the first and then at most once a second.
  std::optional<std::chrono::steady_clock::time_point> lastDropLog;
  std::uint64_t droppedSinceLog = 0;
};

std::shared_ptr<RpcEndpoint> RpcEndpoint::create(SendPacket send) {
  // make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<RpcEndpoint>(new RpcEndpoint(std::move(send)));
}

RpcEndpoint::RpcEndpoint(SendPacket send)
    : send_(std::move(send)), tasks_(std::make_shared<RequestTasks>()) {}

RpcEndpoint::~RpcEndpoint() {
  std::unordered_map<std::uint64_t, TaskHandle> running;
  {
    std::lock_guard<std::mutex> lock(tasks_->mutex);
    tasks_->closed = true;
    // Taken out under the lock but cancelled outside it, because a task that ends locks the same
    // mutex in tracked().
    running.swap(tasks_->running);
  }
  for (auto& [key, task] : running) task.cancel();
  // The room is going away: its calls would otherwise wait for their
  // time-outs with nobody left to receive the answers.
  endWithDisconnect(manager_->close());
}

// -- registration ------------------------------------------------------------------------

void RpcEndpoint::registerHandler(const std::string& method, AnyRpcHandler handler) {
  if (!manager_->registerHandler(method, std::move(handler))) {
    throw ZentrelError(ZentrelErrorType::invalidState, "RPC method '" + method + "' already registered");
  }
}

void RpcEndpoint::registerRpcMethod(const std::string& method, RpcHandler handler) {
  // The index names the alternative explicitly. answer() runs this kind on RpcHandlerPool and
  // awaits the other kind directly in the request's task.
  registerHandler(method, AnyRpcHandler(std::in_place_index<0>, std::move(handler)));
}

void RpcEndpoint::registerRpcMethod(const std::string& method, AsyncRpcHandler handler) {
  registerHandler(method, AnyRpcHandler(std::in_place_index<1>, std::move(handler)));
}

void RpcEndpoint::unregisterRpcMethod(const std::string& method) {
  if (!manager_->unregisterHandler(method)) {
    ZT_LOG_OBJ(LogLevel::warning, logType, "No handler registered for RPC method '" + method + "'");
  }
}

bool RpcEndpoint::isRpcMethodRegistered(const std::string& method) const {
  return manager_->isRegistered(method);
}

// -- caller side ---------------------------------------------------------------------------

awaitable<std::string> RpcEndpoint::performRpc(ParticipantIdentity destinationIdentity, std::string method,
                                               std::string payload, double responseTimeout) {
  // The call holds the tables and the send path, not the endpoint: a room
  // that goes away ends its calls instead of being kept alive by them.
  return call(manager_, send_, std::move(destinationIdentity), std::move(method), std::move(payload),
              responseTimeout);
}

awaitable<std::string> RpcEndpoint::call(std::shared_ptr<RpcStateManager> manager, SendPacket send,
                                         ParticipantIdentity destination, std::string method,
                                         std::string payload, double responseTimeout) {
  // Measured in bytes; exactly maxPayloadBytes still passes. This is a coroutine, so the error
  // surfaces when the call is awaited, not when performRpc() returns.
  if (payload.size() > rpc::maxPayloadBytes) throw RpcError::builtIn(BuiltIn::requestPayloadTooLarge);
  const std::string requestId = makeUuid();

  // Shared between this coroutine and the pending entry, so that whoever took the entry can still
  // resolve it after the call has given up waiting.
  auto completer = std::make_shared<AsyncCompleter<std::string>>("RPC response", std::nullopt);
  auto onResolve = [completer](std::optional<std::string> result, std::optional<RpcError> error) {
    // An error wins over a result; with neither, the call returns an empty string.
    if (error) {
      completer->resumeThrowing(std::move(*error));
    } else {
      completer->resume(std::move(result).value_or(std::string()));
    }
  };
  // Registered before the request leaves, so that a quick ack or response
  // cannot arrive ahead of its entry and be dropped.
  if (!manager->addPending(requestId, PendingRpcResponse{destination, std::move(onResolve)})) {
    throw ZentrelError(ZentrelErrorType::invalidState, "Room is nil");
  }

  std::optional<std::string> result;
  std::exception_ptr failure;
  // Tells a time-out of the wait from one thrown by send(): only the former becomes
  // connectionTimeout, the latter reaches the caller unchanged.
  bool waiting = false;
  TaskHandle watchdog;
  try {
    proto::DataPacket packet =
        rpc::makeRequestPacket(destination.stringValue(), requestId, method, payload, responseTimeout);
    co_await send(std::move(packet));
    // Started after the send completes, so a slow send does not use up the time allowed for the
    // ack. An ack that came in earlier is already noted in the table.
    watchdog = spawnTask(ackWatchdog(manager, requestId));
    waiting = true;
    // The time-out also runs from the end of the send. Only this timer is capped; the request
    // packet was built from the uncapped value.
    std::string value = co_await completer->wait(std::min(responseTimeout, longestWaitSeconds));
    result = std::move(value);
  } catch (...) {
    failure = normalizeCancellation(std::current_exception());
  }
  watchdog.cancel();
  // Whichever way the call ended, nothing of it stays in the tables.
  manager->take(requestId);
  if (failure) {
    if (waiting && isZentrelError(failure, ZentrelErrorType::timedOut)) {
      throw RpcError::builtIn(BuiltIn::connectionTimeout);
    }
    std::rethrow_exception(failure);
  }
  // Without a failure the wait has returned, so result holds a value.
  co_return std::move(*result);
}

awaitable<void> RpcEndpoint::ackWatchdog(std::shared_ptr<RpcStateManager> manager, std::string requestId) {
  co_await sleepFor(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(rpc::latencyAllowanceSeconds)));
  // Nothing is returned when the call was acked or has already ended, and the watchdog then
  // finishes quietly. Otherwise it owns the entry, and a response arriving later finds no call.
  if (auto pending = manager->takeIfUnacknowledged(requestId)) {
    pending->onResolve(std::nullopt, RpcError::builtIn(BuiltIn::connectionTimeout));
  }
}

// An ack for an unknown request is passed over in silence, as it may simply arrive after its call
// has ended; only one from the wrong sender is logged.
void RpcEndpoint::acceptRpcAck(const std::string& senderIdentity, const std::string& requestId) {
  if (manager_->acceptAck(senderIdentity, requestId) == RpcStateManager::Match::wrongSender) {
    ZT_LOG_OBJ(LogLevel::warning, logType,
               "[Rpc] Ignoring ack for RPC request " + requestId + " from " + senderIdentity +
                   ", which was not called");
  }
}

void RpcEndpoint::handleIncomingRpcResponse(const std::string& senderIdentity, const proto::RpcResponse& response) {
  const std::string& requestId = response.request_id();
  // Read only after the accepted case; the other two outcomes return first. Accepting removes the
  // entry, so a second response to the same request is logged as unexpected.
  std::optional<PendingRpcResponse> pending;
  switch (manager_->takeResponse(senderIdentity, requestId, pending)) {
    case RpcStateManager::Match::notPending:
      ZT_LOG_OBJ(LogLevel::error, logType, "[Rpc] Response received for unexpected RPC request, id = " + requestId);
      return;
    case RpcStateManager::Match::wrongSender:
      ZT_LOG_OBJ(LogLevel::warning, logType,
                 "[Rpc] Ignoring response for RPC request " + requestId + " from " + senderIdentity +
                     ", which was not called");
      return;
    case RpcStateManager::Match::accepted:
      break;
  }
  if (response.has_error()) {
    pending->onResolve(std::nullopt, rpc::fromProto(response.error()));
  } else {
    pending->onResolve(response.payload(), std::nullopt);
  }
}

// Expects calls already taken out of the table, so that no response or watchdog can find them as
// well.
void RpcEndpoint::endWithDisconnect(std::vector<PendingRpcResponse> pending) {
  for (PendingRpcResponse& call : pending) {
    call.onResolve(std::nullopt, RpcError::builtIn(BuiltIn::recipientDisconnected));
  }
}

void RpcEndpoint::participantDidDisconnect(const std::string& identity) {
  endWithDisconnect(manager_->takeAll(ParticipantIdentity(identity)));
}

// Ends outgoing calls only: request tasks keep running, and registered methods stay as they are.
void RpcEndpoint::roomDidDisconnect() { endWithDisconnect(manager_->takeAll()); }

// -- callee side -----------------------------------------------------------------------------

RpcEndpoint::RequestCounters RpcEndpoint::requestCounters() const {
  std::lock_guard<std::mutex> lock(tasks_->mutex);
  return tasks_->counters;
}

std::size_t RpcEndpoint::admittedRequests(const std::string& callerIdentity) const {
  std::lock_guard<std::mutex> lock(tasks_->mutex);
  // find() rather than operator[], so that asking about an unknown caller adds no entry.
  auto it = tasks_->callers.find(callerIdentity);
  return it == tasks_->callers.end() ? 0 : it->second.admitted;
}

void RpcEndpoint::handleIncomingRpcRequest(const std::string& callerIdentity, const proto::RpcRequest& request) {
  enum class Admission { handle, refuse, drop };
  Admission admission = Admission::drop;
  // Carries the count out of the locked block, so that the log line is written without holding the
  // mutex.
  std::optional<std::uint64_t> dropsToLog;
  {
    std::lock_guard<std::mutex> lock(tasks_->mutex);
    if (tasks_->closed) return;
    // Adds an entry for a new caller, whose zero counts admit it at once. A drop needs both limits
    // reached, so it never leaves behind an entry without tasks.
    RequestTasks::Caller& caller = tasks_->callers[callerIdentity];
    // If none of a caller's tasks end, requests 1 to 8 are handled, 9 to 40 are refused as busy
    // and the 41st is dropped. Each finished task frees one slot of its own kind.
    if (caller.admitted < maxRequestsPerCaller) {
      admission = Admission::handle;
      ++caller.admitted;
      tasks_->counters.highWaterPerCaller = std::max(tasks_->counters.highWaterPerCaller, caller.admitted);
    } else if (caller.refusing < maxRefusalsPerCaller) {
      admission = Admission::refuse;
      ++caller.refusing;
      ++tasks_->counters.busyRefusals;
    } else {
      ++tasks_->counters.droppedRequests;
      ++tasks_->droppedSinceLog;
      const auto now = std::chrono::steady_clock::now();
      // The limit is per endpoint, not per caller. The first drop logs 1; if 50 more follow within
      // the second, they are only counted, and the next drop after it logs 51.
      if (!tasks_->lastDropLog || now - *tasks_->lastDropLog >= std::chrono::seconds(1)) {
        tasks_->lastDropLog = now;
        dropsToLog = std::exchange(tasks_->droppedSinceLog, 0);
      }
    }
    if (admission != Admission::drop) {
      const std::uint64_t key = tasks_->nextKey++;
      const bool admitted = admission == Admission::handle;
      // Only creates the coroutine; it starts when tracked() awaits it. Its parameters are taken
      // by value, so the request reference need not outlive this call.
      auto body = admitted ? answer(manager_, send_, callerIdentity, request)
                           : refuseBusy(send_, callerIdentity, request.id());
      // Registered under the lock: the task cannot end (and remove itself)
      // before it is listed, since its start is posted, never run inline.
      Task<void> task = spawnTask(tracked(tasks_, key, callerIdentity, admitted, std::move(body)));
      tasks_->running.emplace(key, std::move(task));
    }
  }
  if (admission == Admission::refuse) {
    ZT_LOG_OBJ(LogLevel::warning, logType,
               "[Rpc] Callee is busy: refusing a request for " + request.method() + " from " + callerIdentity +
                   ", which has " + std::to_string(maxRequestsPerCaller) + " requests in progress");
  } else if (dropsToLog) {
    ZT_LOG_OBJ(LogLevel::warning, logType,
               "[Rpc] Dropped " + std::to_string(*dropsToLog) + " request(s) unanswered, the latest for " +
                   request.method() + " from " + callerIdentity + ", whose busy answers are still being sent");
  }
}

// Wraps the answer so that its slot is given back however it ends, whether by return, exception or
// cancellation. Failures of the body stop here.
awaitable<void> RpcEndpoint::tracked(std::shared_ptr<RequestTasks> tasks, std::uint64_t key,
                                     std::string callerIdentity, bool admitted, awaitable<void> body) {
  std::exception_ptr failure;
  try {
    co_await std::move(body);
  } catch (...) {
    failure = normalizeCancellation(std::current_exception());
  }
  // Cancellation is the expected end when the endpoint is destroyed, so it is not logged as an
  // error.
  if (failure && !isZentrelError(failure, ZentrelErrorType::cancelled)) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      ZT_LOG_OBJ(LogLevel::error, logType, std::string("[Rpc] Answering a request failed: ") + e.what());
    } catch (...) {
      ZT_LOG_OBJ(LogLevel::error, logType, "[Rpc] Answering a request failed");
    }
  }
  // No co_await may follow while this lock is held: a suspended task would block every other
  // request, and might resume on another thread.
  std::lock_guard<std::mutex> lock(tasks->mutex);
  // Finds nothing when the destructor has already swapped the map out; the slot is returned all
  // the same.
  tasks->running.erase(key);
  auto it = tasks->callers.find(callerIdentity);
  if (it == tasks->callers.end()) co_return;
  // The flag must match how the request was counted on admission. Returning the wrong kind of slot
  // would loosen one limit and could wrap the other's unsigned count below zero.
  std::size_t& slots = admitted ? it->second.admitted : it->second.refusing;
  --slots;
  if (it->second.admitted == 0 && it->second.refusing == 0) tasks->callers.erase(it);
}

// Looks at neither version nor method, so a busy callee gives this error even for a method it does
// not serve. A failed ack is logged and the answer is still attempted.
awaitable<void> RpcEndpoint::refuseBusy(SendPacket send, std::string callerIdentity, std::string requestId) {
  // Acknowledged as usual: a peer sees an ordinary ack, then an error.
  const bool acked = co_await trySend(send, rpc::makeAckPacket(callerIdentity, requestId));
  if (!acked) ZT_LOG_OBJ(LogLevel::error, logType, "[Rpc] Failed to publish RPC ack for " + requestId);
  // Built by hand to pair the applicationError code with busyMessage instead of the built-in text.
  co_await respond(send, callerIdentity, requestId, std::nullopt,
                   RpcError(static_cast<int>(BuiltIn::applicationError), busyMessage), errorResponseFailure);
}

awaitable<void> RpcEndpoint::answer(std::shared_ptr<RpcStateManager> manager, SendPacket send,
                                    std::string callerIdentity, proto::RpcRequest request) {
  // Both refer into the request parameter, which lives in the coroutine frame, so they stay valid
  // across every suspension below.
  const std::string& requestId = request.id();
  const std::string& method = request.method();

  // Sent before any check or handler runs, because the caller gives up early without an ack,
  // however long its response time-out. Requests that end in an error below are acked too.
  const bool acked = co_await trySend(send, rpc::makeAckPacket(callerIdentity, requestId));
  if (!acked) ZT_LOG_OBJ(LogLevel::error, logType, "[Rpc] Failed to publish RPC ack for " + requestId);

  if (request.version() != rpc::version) {
    co_await respond(send, callerIdentity, requestId, std::nullopt, RpcError::builtIn(BuiltIn::unsupportedVersion),
                     errorResponseFailure);
    co_return;
  }
  // A copy: the handler stays alive while it runs, even if unregistered.
  std::optional<AnyRpcHandler> handler = manager->handler(method);
  if (!handler) {
    co_await respond(send, callerIdentity, requestId, std::nullopt, RpcError::builtIn(BuiltIn::unsupportedMethod),
                     errorResponseFailure);
    co_return;
  }

  // The endpoint went away meanwhile: the handler need not start.
  auto before = co_await boost::asio::this_coro::cancellation_state;
  if (cancellationRequested(before)) co_return;

  RpcInvocationData data{requestId, ParticipantIdentity(callerIdentity), request.payload(),
                         rpc::handlerResponseTimeout(request.response_timeout_ms())};
  std::optional<std::string> payload;
  std::optional<RpcError> error;
  // Only noted in the catch block: the answer needs co_await, and the cancellation check has to
  // come before it.
  bool uncaught = false;
  try {
    if (auto* blocking = std::get_if<RpcHandler>(&*handler)) {
      // A blocking handler would hold up the thread that runs this task, so it goes to the pool
      // while the task is suspended.
      std::string value = co_await RpcHandlerPool::run(*blocking, std::move(data));
      payload = std::move(value);
    } else {
      AsyncRpcHandler& suspending = std::get<AsyncRpcHandler>(*handler);
      std::string value = co_await suspending(std::move(data));
      payload = std::move(value);
    }
  } catch (const RpcError& e) {
    // An RpcError is the handler's deliberate answer and goes to the caller unchanged; anything
    // else it throws is replaced by applicationError, so its details stay in this process.
    error = e;
  } catch (...) {
    uncaught = true;
  }
  // Cancelled: the endpoint is gone, and with it whoever would answer.
  auto after = co_await boost::asio::this_coro::cancellation_state;
  // Must come before the uncaught case: a cancelled handler typically ends by throwing, which
  // would otherwise be logged and answered as an application error.
  if (cancellationRequested(after)) co_return;

  // Here exactly one of uncaught, error and payload is set, which is why the size check may
  // dereference payload once the other two are ruled out.
  if (uncaught) {
    ZT_LOG_OBJ(LogLevel::error, logType,
               "[Rpc] Uncaught error returned by RPC handler for " + method +
                   ". Returning APPLICATION_ERROR instead.");
    error = RpcError::builtIn(BuiltIn::applicationError);
  } else if (!error && payload->size() > rpc::maxPayloadBytes) {
    ZT_LOG_OBJ(LogLevel::warning, logType, "[Rpc] Response payload too large for " + method);
    error = RpcError::builtIn(BuiltIn::responsePayloadTooLarge);
  }
  // Matters for the oversized case, where the payload is still held beside the new error; the
  // response is to carry one or the other.
  if (error) payload.reset();
  co_await respond(send, callerIdentity, requestId, std::move(payload), std::move(error),
                   "[Rpc] Failed to publish RPC response for ");
}

}  // namespace zentrel
