#pragma once

#include <zentrel/participant_ids.h>

#include <exception>
#include <functional>
#include <string>

namespace zentrel {

/// The error of a remote procedure call: one of the built-in errors, or the
/// code, message and data a method handler chose. It reaches the caller
/// exactly as the callee sent it. Immutable; `what()` is the message.
class RpcError : public std::exception {
 public:
  /// The errors the protocol defines; the raw value is the code.
  enum class BuiltInError : int {
    applicationError = 1500,
    connectionTimeout = 1501,
    responseTimeout = 1502,
    recipientDisconnected = 1503,
    responsePayloadTooLarge = 1504,
    sendFailed = 1505,
    unsupportedMethod = 1400,
    recipientNotFound = 1401,
    requestPayloadTooLarge = 1402,
    unsupportedServer = 1403,
    unsupportedVersion = 1404,
  };

  RpcError(int code, std::string message, std::string data = {});

  /// The built-in error with its code and message ("Connection timeout", ...).
  static RpcError builtIn(BuiltInError error, std::string data = {});

  int code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const std::string& data() const noexcept { return data_; }
  const char* what() const noexcept override { return message_.c_str(); }

  bool operator==(const RpcError& other) const {
    return code_ == other.code_ && message_ == other.message_ && data_ == other.data_;
  }

 private:
  int code_;
  std::string message_;
  std::string data_;
};

/// What a method handler receives for one call.
struct RpcInvocationData {
  std::string requestId;
  ParticipantIdentity callerIdentity{""};
  std::string payload;
  /// Seconds the caller still waits for the answer, in whole seconds.
  double responseTimeout = 0;

  bool operator==(const RpcInvocationData&) const = default;
};

/// A method handler that blocks: returns the response payload or throws.
/// Throwing `RpcError` sends that error to the caller; anything else is
/// sent as `applicationError`. Handlers run on a small thread pool of their
/// own, several at a time, never on the library's shared threads.
using RpcHandler = std::function<std::string(const RpcInvocationData&)>;

}  // namespace zentrel
