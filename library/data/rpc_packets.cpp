/*
 * Converts between the library's call values and their protobuf form, and computes the time-outs
 * both sides use. The request, ack and response builders all start from makePacket, which sets
 * reliable delivery and the single destination, and then fill in their own part of the packet.
 * Nothing here keeps state or sends anything.
 */
#include "data/rpc_packets.h"

#include <zentrel/errors.h>

#include <limits>

namespace zentrel::rpc {

std::uint32_t responseTimeoutMs(double responseTimeoutSeconds) {
  // A 10 s time-out gives (10 - 2) x 1000 = 8000 ms; 1.5 s gives -500, which the next check turns
  // into 0.
  const double ms = (responseTimeoutSeconds - latencyAllowanceSeconds) * 1000.0;
  if (!(ms > 0)) return 0;  // also NaN
  constexpr double largest = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  // Converting a double beyond the target's range is undefined behaviour, so the cap has to come
  // before the cast.
  if (ms >= largest) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(ms);
}

double handlerResponseTimeout(std::uint32_t responseTimeoutMs) {
  // The integer division happens before the conversion to double, which drops the fraction: 999 ms
  // gives 0 s.
  return static_cast<double>(responseTimeoutMs / 1000);
}

proto::RpcError toProto(const RpcError& error) {
  proto::RpcError wire;
  // The wire field is unsigned: a negative code wraps here, and the cast back to int in fromProto
  // restores it.
  wire.set_code(static_cast<std::uint32_t>(error.code()));
  wire.set_message(error.message());
  wire.set_data(error.data());
  return wire;
}

RpcError fromProto(const proto::RpcError& error) {
  return RpcError(static_cast<int>(error.code()), error.message(), error.data());
}

proto::DataPacket makePacket(const std::string& destinationIdentity) {
  proto::DataPacket packet;
  packet.set_kind(proto::DataPacket::RELIABLE);
  packet.add_destination_identities(destinationIdentity);
  return packet;
}

proto::DataPacket makeRequestPacket(const std::string& destinationIdentity, const std::string& requestId,
                                    const std::string& method, const std::string& payload,
                                    double responseTimeoutSeconds) {
  // The size counts bytes, not characters, and exactly 15360 is still accepted. The check comes
  // first, so no packet is built for an oversized payload.
  if (payload.size() > maxPayloadBytes) {
    throw ZentrelError(ZentrelErrorType::invalidParameter,
                       "cannot publish data larger than " + std::to_string(maxPayloadBytes));
  }
  proto::DataPacket packet = makePacket(destinationIdentity);
  proto::RpcRequest* request = packet.mutable_rpc_request();
  request->set_id(requestId);
  request->set_method(method);
  request->set_payload(payload);
  request->set_response_timeout_ms(responseTimeoutMs(responseTimeoutSeconds));
  request->set_version(version);
  return packet;
}

proto::DataPacket makeAckPacket(const std::string& destinationIdentity, const std::string& requestId) {
  proto::DataPacket packet = makePacket(destinationIdentity);
  packet.mutable_rpc_ack()->set_request_id(requestId);
  return packet;
}

proto::DataPacket makeResponsePacket(const std::string& destinationIdentity, const std::string& requestId,
                                     const std::optional<std::string>& payload,
                                     const std::optional<RpcError>& error) {
  proto::DataPacket packet = makePacket(destinationIdentity);
  proto::RpcResponse* response = packet.mutable_rpc_response();
  response->set_request_id(requestId);
  // An error wins even if a payload is also given. With neither, the response carries an empty
  // payload.
  if (error) {
    *response->mutable_error() = toProto(*error);
  } else {
    response->set_payload(payload.value_or(std::string()));
  }
  return packet;
}

}  // namespace zentrel::rpc
