#pragma once

#include "zentrel_models.pb.h"

#include <zentrel/rpc.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The wire side of remote procedure calls: limits, time-out arithmetic and
// the data packets that carry requests, acks and responses.
namespace zentrel::rpc {

/// Largest request or response payload, in UTF-8 bytes.
inline constexpr std::size_t maxPayloadBytes = 15360;
/// Subtracted from the time-out announced to the callee; also how long the
/// caller waits for the ack.
inline constexpr double latencyAllowanceSeconds = 2.0;
inline constexpr std::uint32_t version = 1;

/// The `response_timeout_ms` announced for a caller's time-out in seconds:
/// (timeout - allowance) x 1000, truncated; 0 below the allowance (it would
/// otherwise wrap to a huge unsigned value) and capped at the largest
/// unsigned 32-bit value.
std::uint32_t responseTimeoutMs(double responseTimeoutSeconds);

/// The handler's time-out from the announced one: whole seconds (7500 ms
/// gives 7 s).
double handlerResponseTimeout(std::uint32_t responseTimeoutMs);

proto::RpcError toProto(const RpcError& error);
RpcError fromProto(const proto::RpcError& error);

/// A reliable packet addressed to one identity; the room fills in our own
/// identity when it sends it.
proto::DataPacket makePacket(const std::string& destinationIdentity);

/// Throws `ZentrelError(invalidParameter)` "cannot publish data larger than
/// 15360" for an oversized payload.
proto::DataPacket makeRequestPacket(const std::string& destinationIdentity, const std::string& requestId,
                                    const std::string& method, const std::string& payload,
                                    double responseTimeoutSeconds);
proto::DataPacket makeAckPacket(const std::string& destinationIdentity, const std::string& requestId);
/// Carries the error when there is one, else the payload.
proto::DataPacket makeResponsePacket(const std::string& destinationIdentity, const std::string& requestId,
                                     const std::optional<std::string>& payload,
                                     const std::optional<RpcError>& error);

}  // namespace zentrel::rpc
