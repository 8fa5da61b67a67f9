/*
 * Keeps a history of signal client events that a test can read while the client is still running.
 * The overridden callbacks append each event to the vector for its kind, and the const getters
 * return copies, all under one mutex. Nothing is ever erased, so a test can poll a getter until
 * the expected entry appears, and an entry seen once stays in later copies at the same index.
 */
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/ignored_events.h"

namespace zentrel::test {

/// Records what a signal client tells its delegate, for tests to wait on.
class RecordingSignalDelegate : public IgnoredSignalEvents {
 public:
  struct StateChange {
    ConnectionState state;
    ConnectionState oldState;
    std::optional<ZentrelError> error;
  };
  struct Speakers {
    std::vector<proto::SpeakerInfo> speakers;
    // Taken from the steady clock as the callback runs, so gaps between updates can be measured
    // even if the system time changes.
    std::chrono::steady_clock::time_point receivedAt;
  };
  struct Leave {
    bool canReconnect;
    proto::DisconnectReason reason;
  };

  boost::asio::awaitable<void> signalClientDidUpdateConnectionStateOldStateDisconnectError(
      SignalClient&, ConnectionState state, ConnectionState oldState,
      std::optional<ZentrelError> disconnectError) override {
    // No callback awaits while it holds the lock, so the coroutine cannot suspend with the mutex
    // taken.
    std::lock_guard<std::mutex> lock(mutex_);
    stateChanges_.push_back({state, oldState, std::move(disconnectError)});
    co_return;
  }
  boost::asio::awaitable<void> signalClientDidReceiveConnectResponse(SignalClient&,
                                                                     SignalConnectResponse response) override {
    std::lock_guard<std::mutex> lock(mutex_);
    connectResponses_.push_back(std::move(response));
    co_return;
  }
  boost::asio::awaitable<void> signalClientDidUpdateParticipants(
      SignalClient&, std::vector<proto::ParticipantInfo> participants) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Flattened: one message about three participants adds three entries, so the size counts
    // participant infos and not messages.
    for (auto& p : participants) updates_.push_back(std::move(p));
    co_return;
  }
  boost::asio::awaitable<void> signalClientDidUpdateSpeakers(SignalClient&,
                                                             std::vector<proto::SpeakerInfo> speakers) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // One entry per message, even when its speaker list is empty.
    speakers_.push_back({std::move(speakers), std::chrono::steady_clock::now()});
    co_return;
  }
  boost::asio::awaitable<void> signalClientDidReceiveLeaveReason(SignalClient&, bool canReconnect,
                                                                 proto::DisconnectReason reason) override {
    std::lock_guard<std::mutex> lock(mutex_);
    leaves_.push_back({canReconnect, reason});
    co_return;
  }

  std::vector<StateChange> stateChanges() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stateChanges_;
  }
  std::vector<SignalConnectResponse> connectResponses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connectResponses_;
  }
  std::vector<proto::ParticipantInfo> updates() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return updates_;
  }
  /// The updates about one participant, in arrival order.
  std::vector<proto::ParticipantInfo> updatesOf(const std::string& identity) const {
    std::vector<proto::ParticipantInfo> out;
    // updates() locks for itself and returns a copy. Holding the non-recursive mutex here as well
    // would deadlock, and moving from the copy leaves the record intact.
    for (auto& p : updates()) {
      if (p.identity() == identity) out.push_back(std::move(p));
    }
    return out;
  }
  std::vector<Speakers> speakers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return speakers_;
  }
  std::size_t speakerUpdateCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return speakers_.size();
  }
  /// The first speaker's sid of the last update (empty before any).
  std::string lastSpeakerSid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Also empty when the last update lists nobody: after [A] and then [], the result is empty,
    // not A.
    if (speakers_.empty() || speakers_.back().speakers.empty()) return {};
    return speakers_.back().speakers.front().sid();
  }
  std::vector<Leave> leaves() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return leaves_;
  }

 private:
  // Guards every vector below; mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<StateChange> stateChanges_;
  std::vector<SignalConnectResponse> connectResponses_;
  std::vector<proto::ParticipantInfo> updates_;
  std::vector<Speakers> speakers_;
  std::vector<Leave> leaves_;
};

}  // namespace zentrel::test
