#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrel {

/// The kinds of failure of the library; the raw value is the error code.
enum class ZentrelErrorType : int {
  unknown = 0,
  cancelled = 100,
  timedOut = 101,
  failedToParseUrl = 102,
  failedToConvertData = 103,
  invalidState = 104,
  invalidParameter = 105,
  webRTC = 201,
  network = 202,
  duplicateIdentity = 500,
  serverShutdown = 501,
  participantRemoved = 502,
  roomDeleted = 503,
  stateMismatch = 504,
  joinFailure = 505,
  insufficientPermissions = 506,
  serverPingTimedOut = 601,
  deviceNotFound = 701,
  captureFormatNotFound = 702,
  unableToResolveFPSRange = 703,
  capturerDimensionsNotResolved = 704,
  deviceAccessDenied = 705,
  audioEngine = 801,
  audioSession = 802,
  codecNotSupported = 901,
};

/// The description text of a kind ("Timed out", ...).
std::string_view toString(ZentrelErrorType type);
/// The kind with this code, or none for a code that is not in the table.
std::optional<ZentrelErrorType> zentrelErrorTypeFromCode(int code);

/// The one error type that leaves the library. Immutable.
///
/// `what()` is the localized description: the kind's text, followed by
/// "(message)" when there is a message.
class ZentrelError : public std::exception {
 public:
  static constexpr std::string_view domain = "io.zentrel.sdk";

  explicit ZentrelError(ZentrelErrorType type, std::optional<std::string> message = std::nullopt,
                        std::exception_ptr underlyingError = nullptr);

  ZentrelErrorType type() const noexcept { return type_; }
  int code() const noexcept { return static_cast<int>(type_); }
  const std::optional<std::string>& message() const noexcept { return message_; }
  std::exception_ptr underlyingError() const noexcept { return underlying_; }
  /// The underlying error as a list of at most one element.
  std::vector<std::exception_ptr> underlyingErrors() const;
  const std::string& errorDescription() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  /// Converts any error into a `ZentrelError`: none stays none, a
  /// `ZentrelError` is returned unchanged, a cancellation becomes `cancelled`,
  /// anything else is logged and becomes `unknown`.
  static std::optional<ZentrelError> from(std::exception_ptr error);

 private:
  ZentrelErrorType type_;
  std::optional<std::string> message_;
  std::exception_ptr underlying_;
  std::string description_;
};

/// True when the error is a `ZentrelError` of the given kind.
bool isZentrelError(std::exception_ptr error, ZentrelErrorType type);

}  // namespace zentrel
