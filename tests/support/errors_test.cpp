/*
 * Fixes the numeric codes, texts and conversions of ZentrelError. One table ties each listed type
 * to its code and description and reads the code back into the type. Other cases build errors from
 * a message and a cause, from foreign exceptions and from the protocol's disconnect reasons.
 * Together they settle which inputs become a specific type, which fall back to unknown and which
 * give no error at all.
 */
#include <zentrel/errors.h>

#include "support/disconnect_reason.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

namespace zentrel {
namespace {

TEST(ZentrelErrorTest, CodesAndDescriptions) {
  struct Case {
    ZentrelErrorType type;
    int code;
    const char* description;
  };
  // The codes are written out as numbers so that renumbering the enum breaks the test. Types 506,
  // 705 and 901 share the text "Unknown" with code 0, so the description cannot identify a type;
  // only the code can.
  const Case cases[] = {
      {ZentrelErrorType::unknown, 0, "Unknown"},
      {ZentrelErrorType::cancelled, 100, "Cancelled"},
      {ZentrelErrorType::timedOut, 101, "Timed out"},
      {ZentrelErrorType::failedToParseUrl, 102, "Failed to parse URL"},
      {ZentrelErrorType::failedToConvertData, 103, "Failed to convert data"},
      {ZentrelErrorType::invalidState, 104, "Invalid state"},
      {ZentrelErrorType::invalidParameter, 105, "Invalid parameter"},
      {ZentrelErrorType::webRTC, 201, "WebRTC error"},
      {ZentrelErrorType::network, 202, "Network error"},
      {ZentrelErrorType::duplicateIdentity, 500, "Duplicate Participant identity"},
      {ZentrelErrorType::serverShutdown, 501, "Server shutdown"},
      {ZentrelErrorType::participantRemoved, 502, "Participant removed"},
      {ZentrelErrorType::roomDeleted, 503, "Room deleted"},
      {ZentrelErrorType::stateMismatch, 504, "Server state mismatch"},
      {ZentrelErrorType::joinFailure, 505, "Server join failure"},
      {ZentrelErrorType::insufficientPermissions, 506, "Unknown"},
      {ZentrelErrorType::serverPingTimedOut, 601, "Server ping timed out"},
      {ZentrelErrorType::deviceNotFound, 701, "Device not found"},
      {ZentrelErrorType::captureFormatNotFound, 702, "Capture format not found"},
      {ZentrelErrorType::unableToResolveFPSRange, 703, "Unable to resolve FPS range"},
      {ZentrelErrorType::capturerDimensionsNotResolved, 704, "Capturer dimensions not resolved"},
      {ZentrelErrorType::deviceAccessDenied, 705, "Unknown"},
      {ZentrelErrorType::audioEngine, 801, "Audio Engine Error"},
      {ZentrelErrorType::audioSession, 802, "Audio Session Error"},
      {ZentrelErrorType::codecNotSupported, 901, "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    ZentrelError error(c.type);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.errorDescription(), c.description);
    // what() returns a C string, so the characters are compared here; a plain equality check would
    // compare pointers.
    EXPECT_STREQ(error.what(), c.description);
    EXPECT_EQ(zentrelErrorTypeFromCode(c.code), c.type);
  }
  // A number without a type, here 1102 and 600, gives an empty optional. It must not turn into
  // unknown, which has a code of its own, 0.
  EXPECT_EQ(zentrelErrorTypeFromCode(102 + 1000), std::nullopt);
  EXPECT_EQ(zentrelErrorTypeFromCode(600), std::nullopt);
}

TEST(ZentrelErrorTest, MessageAndUnderlyingError) {
  auto cause = std::make_exception_ptr(std::runtime_error("socket closed"));
  ZentrelError error(ZentrelErrorType::invalidState, "not connected", cause);
  // The message is appended in parentheses, directly after the type's description.
  EXPECT_EQ(error.errorDescription(), "Invalid state(not connected)");
  ASSERT_EQ(error.underlyingErrors().size(), 1u);
  // Two exception_ptr values are equal only when they refer to the same exception object, so this
  // shows that the cause is kept and not wrapped or rebuilt.
  EXPECT_EQ(error.underlyingError(), cause);
  EXPECT_TRUE(ZentrelError(ZentrelErrorType::timedOut).underlyingErrors().empty());
}

TEST(ZentrelErrorTest, FromConvertsForeignErrors) {
  // A null exception pointer means there is no error, so the result is empty and not an unknown
  // error.
  EXPECT_FALSE(ZentrelError::from(nullptr).has_value());

  // An error that is already a ZentrelError keeps its type and message instead of being wrapped
  // again.
  auto same = ZentrelError::from(std::make_exception_ptr(ZentrelError(ZentrelErrorType::network, "x")));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->type(), ZentrelErrorType::network);
  EXPECT_EQ(same->message(), "x");

  // Asio reports an aborted operation through Boost's error codes and the standard library has its
  // own; both must end up as cancelled, so callers need to test for one type only.
  auto aborted = ZentrelError::from(std::make_exception_ptr(
      boost::system::system_error(boost::asio::error::operation_aborted)));
  EXPECT_EQ(aborted->type(), ZentrelErrorType::cancelled);
  auto stdCancelled = ZentrelError::from(std::make_exception_ptr(
      std::system_error(std::make_error_code(std::errc::operation_canceled))));
  EXPECT_EQ(stdCancelled->type(), ZentrelErrorType::cancelled);

  // An unrecognized exception keeps nothing but the unknown type: its text "boom" appears neither
  // as the message nor through an underlying error.
  auto other = ZentrelError::from(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_EQ(other->type(), ZentrelErrorType::unknown);
  EXPECT_FALSE(other->message().has_value());
  EXPECT_FALSE(other->underlyingError());
  // C++ can throw values that do not derive from std::exception, such as this int, so the
  // conversion must handle them too.
  auto notAnException = ZentrelError::from(std::make_exception_ptr(42));
  EXPECT_EQ(notAnException->type(), ZentrelErrorType::unknown);
}

TEST(ZentrelErrorTest, DisconnectReasonMapping) {
  // Reasons 1 to 7 have types of their own. Zero, the higher values 8, 13 and 42, and the negative
  // -1 all fall back to unknown, so a reason number the mapping does not know still produces a
  // usable error.
  const std::pair<int, ZentrelErrorType> cases[] = {
      {0, ZentrelErrorType::unknown},           {1, ZentrelErrorType::cancelled},
      {2, ZentrelErrorType::duplicateIdentity}, {3, ZentrelErrorType::serverShutdown},
      {4, ZentrelErrorType::participantRemoved}, {5, ZentrelErrorType::roomDeleted},
      {6, ZentrelErrorType::stateMismatch},     {7, ZentrelErrorType::joinFailure},
      {8, ZentrelErrorType::unknown},           {13, ZentrelErrorType::unknown},
      {42, ZentrelErrorType::unknown},          {-1, ZentrelErrorType::unknown},
  };
  for (auto [reason, type] : cases) {
    SCOPED_TRACE(reason);
    ZentrelError error = errorFromDisconnectReason(reason);
    EXPECT_EQ(error.type(), type);
    // The mapping sets only the type, so callers cannot expect any text about the reason in the
    // message.
    EXPECT_FALSE(error.message().has_value());
    // The protocol's enum, as decoded messages carry it, maps the same way.
    EXPECT_EQ(errorFromDisconnectReason(static_cast<proto::DisconnectReason>(reason)).type(), type);
  }
}

}  // namespace
}  // namespace zentrel
