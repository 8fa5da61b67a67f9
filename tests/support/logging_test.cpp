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

// What a value from outside becomes in a log line: one line, control
// characters shown, readable text (any script) kept.
TEST(LoggingTest, EscapeShowsControlCharactersAndBadUtf8) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const std::string kReadable = "Zo\xc3\xab \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xa5";  // Zoë 日本 🎥
  const std::vector<Case> cases = {
      {"camera 1", "camera 1"},
      {"", ""},
      {"cam\nINFO forged", "cam\\nINFO forged"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"back\\slash", "back\\\\slash"},  // so that an escape in a line always means a character was there
      {kReadable, kReadable},
      {"\xff\xfe", "\\xff\\xfe"},
      {"\x80lone", "\\x80lone"},                     // a continuation byte without a lead
      {"cut \xe6\x97", "cut \\xe6\\x97"},            // a sequence cut short at the end
      {"\xe6\x97x", "\\xe6\\x97x"},                  // ... and before an ASCII character
      {"\xc0\xaf", "\\xc0\\xaf"},                    // an overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      {"next\xc2\x85line", "next\\u0085line"},       // NEL, a C1 control
      {"a\xe2\x80\xa8" "b", "a\\u2028b"},            // line separator
      {"\xe2\x80\xaegnp.exe", "\\u202egnp.exe"},     // right-to-left override
  };
  for (const auto& c : cases) EXPECT_EQ(logging::escape(c.text), c.escaped) << c.escaped;
}

// The logger escapes what reaches every back-end, message and metadata:
// the call sites pass values from outside as they are.
TEST(LoggingTest, LinesReachTheBackEndEscaped) {
  test::LogCapture logs;
  const std::string name = "cam\n2030-01-01T00:00:00+0000 critical ZentrelSDK : forged";
  ZT_LOG_OBJ(LogLevel::info, "Room", "track " + name);
  ZT_LOG(LogLevel::info, "direct " + name);
  const LogMetadata metadata{{"identity", "eve\r\n"}, {"plain", "1"}};
  logging::write(LogLevel::info, "with metadata", &metadata, LogSource{});
  const std::string escaped = "cam\\n2030-01-01T00:00:00+0000 critical ZentrelSDK : forged";
  EXPECT_TRUE(logs.contains("Room.TestBody track " + escaped));
  EXPECT_TRUE(logs.contains("direct " + escaped));
  EXPECT_TRUE(logs.contains("with metadata identity=eve\\r\\n plain=1"));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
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
