/*
 * Gives error kinds their text, maps numeric codes back to kinds, and brings foreign exceptions
 * into the library's own error type. Construction fixes the description from the kind's text and
 * the optional message. Conversion from an exception pointer rethrows it to learn its type: the
 * library's own errors pass through, cancellations from either system-error family become
 * `cancelled`, and the rest are logged at debug level and become `unknown`.
 */
#include <zentrel/errors.h>

#include <zentrel/logging.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <system_error>

namespace zentrel {

std::string_view toString(ZentrelErrorType type) {
  using T = ZentrelErrorType;
  switch (type) {
    case T::cancelled: return "Cancelled";
    case T::timedOut: return "Timed out";
    case T::failedToParseUrl: return "Failed to parse URL";
    case T::failedToConvertData: return "Failed to convert data";
    case T::invalidState: return "Invalid state";
    case T::invalidParameter: return "Invalid parameter";
    case T::webRTC: return "WebRTC error";
    case T::network: return "Network error";
    case T::duplicateIdentity: return "Duplicate Participant identity";
    case T::serverShutdown: return "Server shutdown";
    case T::participantRemoved: return "Participant removed";
    case T::roomDeleted: return "Room deleted";
    case T::stateMismatch: return "Server state mismatch";
    case T::joinFailure: return "Server join failure";
    case T::serverPingTimedOut: return "Server ping timed out";
    case T::deviceNotFound: return "Device not found";
    case T::captureFormatNotFound: return "Capture format not found";
    case T::unableToResolveFPSRange: return "Unable to resolve FPS range";
    case T::capturerDimensionsNotResolved: return "Capturer dimensions not resolved";
    case T::audioEngine: return "Audio Engine Error";
    case T::audioSession: return "Audio Session Error";
    // These kinds have no text of their own.
    case T::unknown:
    case T::insufficientPermissions:
    case T::deviceAccessDenied:
    case T::codecNotSupported: return "Unknown";
  }
  // Reached by a value that matches no case, such as one cast from an arbitrary number. Without a
  // `default`, compilers can warn when a new kind lacks a case.
  return "Unknown";
}

std::optional<ZentrelErrorType> zentrelErrorTypeFromCode(int code) {
  using T = ZentrelErrorType;
  // A new kind must be added here too, or its code gives none.
  static constexpr T all[] = {
      T::unknown, T::cancelled, T::timedOut, T::failedToParseUrl, T::failedToConvertData,
      T::invalidState, T::invalidParameter, T::webRTC, T::network, T::duplicateIdentity,
      T::serverShutdown, T::participantRemoved, T::roomDeleted, T::stateMismatch, T::joinFailure,
      T::insufficientPermissions, T::serverPingTimedOut, T::deviceNotFound,
      T::captureFormatNotFound, T::unableToResolveFPSRange, T::capturerDimensionsNotResolved,
      T::deviceAccessDenied, T::audioEngine, T::audioSession, T::codecNotSupported};
  for (T t : all) {
    if (static_cast<int>(t) == code) return t;
  }
  return std::nullopt;
}

ZentrelError::ZentrelError(ZentrelErrorType type, std::optional<std::string> message,
                           std::exception_ptr underlyingError)
    : type_(type), message_(std::move(message)), underlying_(std::move(underlyingError)) {
  // No space separates the parts: `timedOut` with the message "5 s" gives "Timed out(5 s)". A
  // message that is present but empty still adds "()".
  description_ = std::string(toString(type_));
  if (message_) description_.append("(").append(*message_).append(")");
}

std::vector<std::exception_ptr> ZentrelError::underlyingErrors() const {
  if (!underlying_) return {};
  return {underlying_};
}

namespace {

bool isCancellation(const std::error_code& ec) {
  // Compares with a portable condition, so a system-category ECANCELED matches as well as a
  // generic one.
  return ec == std::errc::operation_canceled;
}

bool isCancellation(const boost::system::error_code& ec) {
  return ec == boost::asio::error::operation_aborted || ec == boost::system::errc::operation_canceled;
}

}  // namespace

std::optional<ZentrelError> ZentrelError::from(std::exception_ptr error) {
  if (!error) return std::nullopt;
  try {
    // Rethrowing gives the handlers the object behind the pointer. They run from specific to
    // general, since `std::exception` placed first would catch both kinds of system error.
    std::rethrow_exception(error);
  } catch (const ZentrelError& e) {
    return e;
  } catch (const boost::system::system_error& e) {
    if (isCancellation(e.code())) return ZentrelError(ZentrelErrorType::cancelled);
    ZT_LOG_OBJ(LogLevel::debug, "ZentrelError", std::string("Uncategorized error for: ") + e.what());
  } catch (const std::system_error& e) {
    if (isCancellation(e.code())) return ZentrelError(ZentrelErrorType::cancelled);
    ZT_LOG_OBJ(LogLevel::debug, "ZentrelError", std::string("Uncategorized error for: ") + e.what());
  } catch (const std::exception& e) {
    ZT_LOG_OBJ(LogLevel::debug, "ZentrelError", std::string("Uncategorized error for: ") + e.what());
  } catch (...) {
    ZT_LOG_OBJ(LogLevel::debug, "ZentrelError", "Uncategorized error for: unknown exception");
  }
  // The original exception is not attached, so its text is found only in the debug line logged
  // above.
  return ZentrelError(ZentrelErrorType::unknown);
}

bool isZentrelError(std::exception_ptr error, ZentrelErrorType type) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const ZentrelError& e) {
    // Compares the stored kind without converting: an Asio abort, which `from` turns into
    // `cancelled`, gives false here.
    return e.type() == type;
  } catch (...) {
    return false;
  }
}

}  // namespace zentrel
