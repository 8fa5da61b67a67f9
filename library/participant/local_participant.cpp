#include <zentrel/local_participant.h>

#include <zentrel/logging.h>

#include <boost/asio/post.hpp>

#include "participant/participant_impl.h"
#include "support/impl_access.h"
#include "data/rpc_endpoint.h"
#include "support/executors.h"
#include "support/block_on.h"
#include "support/task.h"

namespace zentrel {

using boost::asio::awaitable;

namespace {

std::shared_ptr<ParticipantRoom> requireRoom(const Participant::Impl& impl) {
  auto room = impl.room();
  if (!room) {
    ZT_LOG_OBJ(LogLevel::error, "LocalParticipant", "Room is nil");
    throw ZentrelError(ZentrelErrorType::invalidState, "Room is nil");
  }
  return room;
}

// The packet a publishData call sends, and the room to send it through.
std::pair<std::shared_ptr<ParticipantRoom>, proto::DataPacket> preparePublishData(
    const std::shared_ptr<LocalParticipant>& self, std::string data, const std::optional<DataPublishOptions>& given) {
  auto room = requireRoom(ImplAccess::of(*self));
  const DataPublishOptions options =
      given ? *given : room->defaultDataPublishOptions();
  auto identity = self->identity();
  if (!identity) throw ZentrelError(ZentrelErrorType::invalidState, "identity is nil");
  proto::DataPacket packet;
  packet.set_kind(options.reliable ? proto::DataPacket::RELIABLE : proto::DataPacket::LOSSY);
  proto::UserPacket& user = *packet.mutable_user();
  user.set_participant_identity(identity->stringValue());
  user.set_payload(std::move(data));
  for (const auto& destination : options.destinationIdentities) {
    user.add_destination_identities(destination.stringValue());
  }
  user.set_topic(options.topic.value_or(""));
  return {std::move(room), std::move(packet)};
}

// Sends the change, then takes it locally: the local events then report
// what the server was asked for.
awaitable<void> updateBody(std::shared_ptr<LocalParticipant> self, std::optional<std::string> name,
                           std::optional<std::string> metadata,
                           std::optional<std::map<std::string, std::string>> attributes) {
  auto room = requireRoom(ImplAccess::of(*self));
  const std::uint32_t version = ImplAccess::of(*self).infoVersion();
  co_await room->updateLocalParticipant(name, metadata, attributes);
  ImplAccess::of(*self).mutateUnlessInfoChangedSince(version, [&](Participant::State& s) {
    if (name) s.name = name;
    if (metadata) s.metadata = metadata;
    if (attributes) s.attributes = *attributes;
  });
}

std::shared_ptr<LocalParticipant> selfOf(LocalParticipant& participant) {
  return std::static_pointer_cast<LocalParticipant>(participant.shared_from_this());
}

}  // namespace

// Both forms put the packet on the room's send queue during the call, so
// packets leave in the order of the calls, whichever form made them.
void LocalParticipant::publishData(std::string data, std::optional<DataPublishOptions> options) {
  auto [room, packet] = preparePublishData(selfOf(*this), std::move(data), options);
  blockOn(room->send(std::move(packet)));
}

void LocalParticipant::publishData(std::string data, std::optional<DataPublishOptions> options,
                                   std::function<void(std::optional<ZentrelError>)> completion) {
  auto report = [completion = std::move(completion)](std::exception_ptr error) {
    if (!completion) return;
    if (error) {
      completion(ZentrelError::from(normalizeCancellation(error)));
    } else {
      completion(std::nullopt);
    }
  };
  try {
    auto [room, packet] = preparePublishData(selfOf(*this), std::move(data), options);
    room->send(std::move(packet), std::move(report));
  } catch (...) {
    // Completions run on the pool, never inline.
    boost::asio::post(Executors::shared(), [report, error = std::current_exception()] { report(error); });
  }
}

void LocalParticipant::setMetadata(std::string metadata) {
  blockOn(updateBody(selfOf(*this), std::nullopt, std::move(metadata), std::nullopt));
}

void LocalParticipant::setName(std::string name) {
  blockOn(updateBody(selfOf(*this), std::move(name), std::nullopt, std::nullopt));
}

void LocalParticipant::setAttributes(std::map<std::string, std::string> attributes) {
  blockOn(updateBody(selfOf(*this), std::nullopt, std::nullopt, std::move(attributes)));
}

void LocalParticipant::registerRpcMethod(const std::string& method, RpcHandler handler) {
  try {
    auto room = requireRoom(impl());
    room->rpcEndpoint()->registerRpcMethod(method, std::move(handler));
  } catch (const std::exception& e) {
    ZT_LOG_OBJ(LogLevel::error, "LocalParticipant", e.what());
  }
}

void LocalParticipant::unregisterRpcMethod(const std::string& method) {
  auto room = requireRoom(impl());
  room->rpcEndpoint()->unregisterRpcMethod(method);
}

std::string LocalParticipant::performRpc(const ParticipantIdentity& destinationIdentity, const std::string& method,
                                         const std::string& payload, double responseTimeout) {
  auto room = requireRoom(impl());
  return blockOn(room->rpcEndpoint()->performRpc(destinationIdentity, method, payload, responseTimeout));
}

void LocalParticipant::performRpc(const ParticipantIdentity& destinationIdentity, const std::string& method,
                                  const std::string& payload, double responseTimeout,
                                  std::function<void(std::optional<std::string>, std::exception_ptr)> completion) {
  auto body = [](std::shared_ptr<LocalParticipant> self, ParticipantIdentity destination, std::string method,
                 std::string payload, double timeout,
                 std::function<void(std::optional<std::string>, std::exception_ptr)> completion) -> awaitable<void> {
    std::optional<std::string> result;
    std::exception_ptr error;
    try {
      auto room = requireRoom(ImplAccess::of(*self));
      std::string response = co_await room->rpcEndpoint()->performRpc(destination, method, payload, timeout);
      result = std::move(response);
    } catch (...) {
      error = normalizeCancellation(std::current_exception());
    }
    if (completion) completion(std::move(result), error);
  };
  spawnTask(body(selfOf(*this), destinationIdentity, method, payload, responseTimeout, std::move(completion)));
}

}  // namespace zentrel
