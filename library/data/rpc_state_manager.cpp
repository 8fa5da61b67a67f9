/*
 * Keeps the method handlers and the outstanding calls of a room behind one mutex. A call is
 * entered in both the ack set and the response map; an ack removes only the first entry, while the
 * take functions remove both and hand the call to whoever asked first. Later attempts for the same
 * id find nothing, which is how a response, a time-out and a disconnect avoid ending one call
 * twice.
 */
#include "data/rpc_state_manager.h"

namespace zentrel {

bool RpcStateManager::registerHandler(const std::string& method, AnyRpcHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An existing handler is kept, since emplace does not overwrite; replacing one requires
  // unregistering it first.
  return handlers_.emplace(method, std::move(handler)).second;
}

bool RpcStateManager::unregisterHandler(const std::string& method) {
  std::lock_guard<std::mutex> lock(mutex_);
  return handlers_.erase(method) > 0;
}

bool RpcStateManager::isRegistered(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handlers_.count(method) > 0;
}

std::optional<AnyRpcHandler> RpcStateManager::handler(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = handlers_.find(method);
  if (it == handlers_.end()) return std::nullopt;
  // Returns a copy, so the caller can run the handler without the lock and a concurrent
  // unregisterHandler cannot destroy it midway.
  return it->second;
}

bool RpcStateManager::addPending(const std::string& requestId, PendingRpcResponse pending) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked under the same lock that close takes to set the flag, so a call is either refused here
  // or found by the takeAll that close runs.
  if (closed_) return false;
  pendingAcks_.insert(requestId);
  pendingResponses_.insert_or_assign(requestId, std::move(pending));
  return true;
}

RpcStateManager::Match RpcStateManager::acceptAck(const std::string& senderIdentity,
                                                  const std::string& requestId) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pendingAcks_.count(requestId) == 0) return Match::notPending;
  auto it = pendingResponses_.find(requestId);
  // An ack from another participant changes nothing, so the real callee's ack can still be
  // accepted.
  if (it != pendingResponses_.end() && it->second.participantIdentity.stringValue() != senderIdentity) {
    return Match::wrongSender;
  }
  pendingAcks_.erase(requestId);
  return Match::accepted;
}

RpcStateManager::Match RpcStateManager::takeResponse(const std::string& senderIdentity,
                                                     const std::string& requestId,
                                                     std::optional<PendingRpcResponse>& taken) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = pendingResponses_.find(requestId);
  if (it == pendingResponses_.end()) return Match::notPending;
  // The call stays pending after a wrong sender, and `taken` is left untouched.
  if (it->second.participantIdentity.stringValue() != senderIdentity) return Match::wrongSender;
  // Drops the ack entry too, so a response that overtakes its ack leaves nothing for
  // takeIfUnacknowledged to find.
  taken = takeLocked(requestId);
  return Match::accepted;
}

std::optional<PendingRpcResponse> RpcStateManager::takeIfUnacknowledged(const std::string& requestId) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A missing id means the ack arrived or the call has already ended; either way the caller must
  // not end it.
  if (pendingAcks_.count(requestId) == 0) return std::nullopt;
  return takeLocked(requestId);
}

std::optional<PendingRpcResponse> RpcStateManager::take(const std::string& requestId) {
  std::lock_guard<std::mutex> lock(mutex_);
  return takeLocked(requestId);
}

std::vector<PendingRpcResponse> RpcStateManager::takeAll(const ParticipantIdentity& identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<PendingRpcResponse> taken;
  for (auto it = pendingResponses_.begin(); it != pendingResponses_.end();) {
    if (it->second.participantIdentity == identity) {
      // The ack entry goes first because the key belongs to the map node that is erased below.
      pendingAcks_.erase(it->first);
      taken.push_back(std::move(it->second));
      it = pendingResponses_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

std::vector<PendingRpcResponse> RpcStateManager::takeAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<PendingRpcResponse> taken;
  taken.reserve(pendingResponses_.size());
  for (auto& [id, pending] : pendingResponses_) taken.push_back(std::move(pending));
  pendingResponses_.clear();
  pendingAcks_.clear();
  return taken;
}

std::vector<PendingRpcResponse> RpcStateManager::close() {
  std::unordered_map<std::string, AnyRpcHandler> handlers;  // destroyed outside the lock
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    // Swapping moves the handlers out, so the destructors of their captures run after the mutex is
    // released and may call back into this manager.
    handlers.swap(handlers_);
  }
  // takeAll locks the non-recursive mutex itself, so the scope above must have ended. No call can
  // slip in between, as closed_ is already set.
  return takeAll();
}

std::size_t RpcStateManager::pendingAckCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pendingAcks_.size();
}

std::size_t RpcStateManager::pendingResponseCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pendingResponses_.size();
}

// The caller must already hold mutex_. Erasing an absent ack id is harmless, so this works before
// and after the ack.
std::optional<PendingRpcResponse> RpcStateManager::takeLocked(const std::string& requestId) {
  pendingAcks_.erase(requestId);
  auto it = pendingResponses_.find(requestId);
  if (it == pendingResponses_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the map's element.
  PendingRpcResponse pending = std::move(it->second);
  pendingResponses_.erase(it);
  return pending;
}

}  // namespace zentrel
