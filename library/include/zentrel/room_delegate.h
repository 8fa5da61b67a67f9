#pragma once

#include <zentrel/connection_state.h>
#include <zentrel/errors.h>

#include <optional>
#include <string>

namespace zentrel {

class Room;

/// Events of a room, delivered one at a time on the room's delegate queue,
/// never on the caller's thread. Every method does nothing by default.
class RoomDelegate {
 public:
  virtual ~RoomDelegate() = default;
  virtual void roomDidUpdateConnectionStateFrom(Room& /*room*/, ConnectionState /*state*/,
                                                ConnectionState /*oldState*/) {}
  virtual void roomDidConnect(Room& /*room*/) {}
  virtual void roomIsReconnecting(Room& /*room*/) {}
  virtual void roomDidReconnect(Room& /*room*/) {}
  virtual void roomDidDisconnectWithError(Room& /*room*/, std::optional<ZentrelError> /*error*/) {}
  virtual void roomDidFailToConnectWithError(Room& /*room*/, std::optional<ZentrelError> /*error*/) {}
  virtual void roomDidUpdateReconnectMode(Room& /*room*/, ReconnectMode /*mode*/) {}
  virtual void roomDidUpdateMetadata(Room& /*room*/, std::string /*metadata*/) {}
  virtual void roomDidUpdateIsRecording(Room& /*room*/, bool /*isRecording*/) {}
};

}  // namespace zentrel
