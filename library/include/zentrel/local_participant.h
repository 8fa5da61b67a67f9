#pragma once

#include <zentrel/data_publish_options.h>
#include <zentrel/errors.h>
#include <zentrel/participant.h>
#include <zentrel/rpc.h>

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace zentrel {

/// This client in the room.
///
/// The blocking calls below may be made from any thread except a delegate
/// queue or a blocking RPC handler; each has a callback form that returns at
/// once and reports on a pool thread, never inline. All need the room: when
/// it is gone they fail with `ZentrelError` invalidState "Room is nil".
class LocalParticipant final : public Participant {
 public:
  explicit LocalParticipant(std::shared_ptr<Impl> impl) : Participant(std::move(impl)) {}

  /// Sends user data to the room (to everyone, or to the options'
  /// destinations), with the room's default options when none are given.
  /// Returns once the packet is handed to its data channel; throws
  /// `ZentrelError`.
  void publishData(std::string data, std::optional<DataPublishOptions> options = std::nullopt);
  void publishData(std::string data, std::optional<DataPublishOptions> options,
                   std::function<void(std::optional<ZentrelError>)> completion);

  /// Ask the server to change this participant's name, metadata or
  /// attributes (the token must allow it); the local value changes once the
  /// request is sent. Throw `ZentrelError`.
  void setMetadata(std::string metadata);
  void setName(std::string name);
  void setAttributes(std::map<std::string, std::string> attributes);

  /// Registers `handler` for calls of `method` from other participants.
  /// Never throws: a failure (method taken, room gone) is logged.
  void registerRpcMethod(const std::string& method, RpcHandler handler);
  void unregisterRpcMethod(const std::string& method);
  /// Calls `method` on the participant `destinationIdentity` and returns
  /// its response payload. Throws `RpcError` (the callee's error, or a
  /// built-in one) or `ZentrelError` (room gone).
  std::string performRpc(const ParticipantIdentity& destinationIdentity, const std::string& method,
                         const std::string& payload, double responseTimeout = 10.0);
  /// Callback form: exactly one of payload and error is set.
  void performRpc(const ParticipantIdentity& destinationIdentity, const std::string& method,
                  const std::string& payload, double responseTimeout,
                  std::function<void(std::optional<std::string>, std::exception_ptr)> completion);

 protected:
  std::string_view typeName() const override { return "LocalParticipant"; }
};

}  // namespace zentrel
