#pragma once

#include <zentrel/connect_options.h>
#include <zentrel/connection_state.h>
#include <zentrel/errors.h>
#include <zentrel/local_participant.h>
#include <zentrel/participant_delegate.h>
#include <zentrel/remote_participant.h>
#include <zentrel/room_delegate.h>
#include <zentrel/room_options.h>
#include <zentrel/rpc.h>
#include <zentrel/simulate_scenario.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zentrel {

struct ImplAccess;

/// One session in one room of a media server.
///
/// The calls below block the calling thread until the operation ends; they
/// may be made from any thread except the room's delegate queue.
class Room {
 public:
  class Impl;

  static std::shared_ptr<Room> create(std::shared_ptr<RoomDelegate> delegate = nullptr,
                                      std::optional<ConnectOptions> connectOptions = std::nullopt,
                                      std::optional<RoomOptions> roomOptions = std::nullopt);
  ~Room();

  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  /// Joins the room; throws `ZentrelError` on failure, leaving the room
  /// disconnected.
  void connect(const std::string& url, const std::string& token,
               std::optional<ConnectOptions> connectOptions = std::nullopt,
               std::optional<RoomOptions> roomOptions = std::nullopt);
  /// Sends a leave and ends the session; nothing when disconnected.
  void disconnect();

  void addDelegate(const std::shared_ptr<RoomDelegate>& delegate);
  void removeDelegate(const std::shared_ptr<RoomDelegate>& delegate);
  void removeAllDelegates();

  /// Waits up to 12 s for the room's sid.
  std::string sid();
  std::optional<std::string> currentSid() const;
  std::optional<std::string> name() const;
  std::optional<std::string> metadata() const;
  std::optional<std::string> serverVersion() const;
  std::optional<std::string> serverRegion() const;
  std::optional<std::string> serverNodeId() const;
  std::optional<std::string> url() const;
  std::optional<std::string> token() const;
  ConnectionState connectionState() const;
  std::optional<ZentrelError> disconnectError() const;
  bool isRecording() const;
  int maxParticipants() const;
  int participantCount() const;
  int publishersCount() const;
  ConnectOptions connectOptions() const;
  RoomOptions roomOptions() const;
  /// This client; it has an identity once the room has joined.
  std::shared_ptr<LocalParticipant> localParticipant() const;
  /// The other participants, by identity.
  std::map<ParticipantIdentity, std::shared_ptr<RemoteParticipant>> remoteParticipants() const;
  /// The remote participants and, once it has an identity, the local one.
  std::map<ParticipantIdentity, std::shared_ptr<Participant>> allParticipants() const;
  std::vector<std::shared_ptr<Participant>> activeSpeakers() const;

  /// Registers `handler` for calls of `method`; throws `ZentrelError`
  /// invalidState when the method is taken.
  void registerRpcMethod(const std::string& method, RpcHandler handler);
  /// Logs a warning when nothing is registered under `method`.
  void unregisterRpcMethod(const std::string& method);
  bool isRpcMethodRegistered(const std::string& method) const;

  /// Asks the server to act out a scenario (for tests against a server).
  /// Reconnection scenarios are not supported yet and throw.
  void debugSimulate(SimulateScenario scenario);

  // Application life cycle, called by the application.
  void applicationDidEnterBackground();
  void applicationWillEnterForeground();
  void applicationWillTerminate();

 private:
  // The library's own code reaches the implementation through ImplAccess.
  friend struct ImplAccess;
  Impl& impl() { return *impl_; }
  explicit Room(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace zentrel
