/*
 * Builds the errors that the library itself raises for remote calls. The builtIn factory turns an
 * enumerator into a numeric code, looks up its fixed English text and passes both, with the
 * caller's data, to the constructor.
 */
#include <zentrel/rpc.h>

#include <utility>

namespace zentrel {

namespace {

const char* builtInMessage(RpcError::BuiltInError error) {
  using E = RpcError::BuiltInError;
  switch (error) {
    case E::applicationError: return "Application error in method handler";
    case E::connectionTimeout: return "Connection timeout";
    case E::responseTimeout: return "Response timeout";
    case E::recipientDisconnected: return "Recipient disconnected";
    case E::responsePayloadTooLarge: return "Response payload too large";
    case E::sendFailed: return "Failed to send";
    case E::unsupportedMethod: return "Method not supported at destination";
    case E::recipientNotFound: return "Recipient not found";
    case E::requestPayloadTooLarge: return "Request payload too large";
    case E::unsupportedServer: return "RPC not supported by server";
    case E::unsupportedVersion: return "Unsupported RPC version";
  }
  // Reached only by a value outside the cases above, for example an integer cast to the enum; the
  // error then carries an empty message.
  return "";
}

}  // namespace

RpcError::RpcError(int code, std::string message, std::string data)
    : code_(code), message_(std::move(message)), data_(std::move(data)) {}

// The enumerator's own integer value becomes the code, so renumbering the enum changes what peers
// receive.
RpcError RpcError::builtIn(BuiltInError error, std::string data) {
  return RpcError(static_cast<int>(error), builtInMessage(error), std::move(data));
}

}  // namespace zentrel
