#pragma once

#include <zentrel/connect_options.h>
#include <zentrel/connection_state.h>
#include <zentrel/errors.h>
#include <zentrel/room_delegate.h>
#include <zentrel/room_options.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zentrel {

/// What the room knows of a participant from the server's records.
struct ParticipantRecord {
  std::string sid;
  std::string identity;
  std::string name;
  std::string metadata;
};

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
  /// The local participant as the server knows it (empty before joining).
  ParticipantRecord localParticipant() const;
  /// The other participants, by identity.
  std::map<std::string, ParticipantRecord> remoteParticipants() const;

  // Application life cycle, called by the application.
  void applicationDidEnterBackground();
  void applicationWillEnterForeground();
  void applicationWillTerminate();

  Impl& impl() { return *impl_; }

 private:
  explicit Room(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace zentrel
