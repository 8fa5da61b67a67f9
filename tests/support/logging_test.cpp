/*
 * Checks how a log record becomes a line of text and which lines get through. The handler tests
 * swap the platform writer for one that collects strings, so they can compare the exact output.
 * The remaining tests cover the object form of a line, first as a direct call and then through the
 * macros, with a LogCapture looking for the expected text.
 */
#include <zentrel/os_log_handler.h>

#include <zentrel/logging.h>
#include <zentrel/zentrel_sdk.h>

#include "common/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace zentrel {
namespace {

struct Written {
  std::vector<std::string> texts;
  // The returned callable holds a pointer to this object, so it must outlive the handler. The
  // tests declare it before the handler, which makes it the last of the two destroyed.
  OSLogHandler::Writer writer() {
    return [this](const OSLog&, const std::string& text) { texts.push_back(text); };
  }
};

LogRecord record(LogLevel level, std::string_view message, const LogMetadata* metadata = nullptr) {
  return LogRecord{level, "ZentrelSDK", message, metadata, {}};
}

TEST(OSLogHandlerTest, LineMetadataMergesOverHandlerMetadata) {
  Written out;
  OSLogHandler handler(LogLevel::debug, OSLog{"io.zentrel.test", "ZTSampleHandler"}, {{"a", "1"}},
                       out.writer());
  const LogMetadata line{{"a", "2"}, {"b", "3"}};
  handler.write(record(LogLevel::info, "hello", &line));
  ASSERT_EQ(out.texts.size(), 1u);
  const std::string& text = out.texts[0];
  // The line's a=2 replaces the handler's a=1 and b=3 is added. Either order passes, so the test
  // does not depend on how the pairs are iterated.
  EXPECT_TRUE(text == "hello -- a=2 b=3" || text == "hello -- b=3 a=2") << text;

  handler.write(record(LogLevel::info, "plain"));
  // The earlier merge did not alter the handler's own metadata: a is 1 again.
  EXPECT_EQ(out.texts.back(), "plain -- a=1");

  handler.setMetadata({});
  // Empty metadata gives no value rather than an empty string, and the line then has no separator.
  EXPECT_FALSE(handler.prettyMetadata().has_value());
  handler.write(record(LogLevel::info, "bare"));
  EXPECT_EQ(out.texts.back(), "bare");

  handler.setMetadataValue("k", "v");
  EXPECT_EQ(handler.prettyMetadata(), "k=v");
  EXPECT_EQ(handler.metadataValue("k"), "v");
}

TEST(OSLogHandlerTest, LinesBelowLevelAreNotWritten) {
  Written out;
  OSLogHandler handler(LogLevel::warning, OSLog{"s", "c"}, {}, out.writer());
  handler.write(record(LogLevel::info, "quiet"));
  handler.write(record(LogLevel::error, "loud"));
  EXPECT_EQ(out.texts, std::vector<std::string>{"loud"});
}

TEST(LoggingTest, ObjectForm) {
  EXPECT_EQ(logging::objectLine("VideoCapturer", "_process", "Frame skipped", nullptr),
            "VideoCapturer._process Frame skipped");
  const LogMetadata meta{{"id", "7"}, {"kind", "video"}};
  EXPECT_EQ(logging::objectLine("Room", "connect", "Connecting", &meta),
            "Room.connect Connecting [id: 7, kind: video]");

  test::LogCapture logs;
  ZT_LOG_OBJ(LogLevel::debug, "Room", "hello", {"sid", "RM_1"});
  ZT_LOG(LogLevel::info, "direct line");
  // The middle part is the enclosing function's name, and GoogleTest puts a test's code in a
  // method called TestBody.
  EXPECT_TRUE(logs.contains("Room.TestBody hello [sid: RM_1]"));
  EXPECT_TRUE(logs.contains("direct line"));
}

TEST(LoggingTest, BackendIsInstalledOncePerProcess) {
  // The test executable installed its own back-end before any line.
  EXPECT_FALSE(logging::bootstrap(logging::makeDefaultHandler()));
  ZentrelSDK::setLoggerStandardOutput();  // no effect now
  test::LogCapture logs;
  ZT_LOG(LogLevel::info, "still captured");
  EXPECT_TRUE(logs.contains("still captured"));
  EXPECT_EQ(ZentrelSDK::version, "2.5.0");
}

}  // namespace
}  // namespace zentrel
