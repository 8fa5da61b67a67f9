/*
 * Backs LogCapture with one process-wide record that the log handler fills. Captures are counted:
 * while at least one is alive the handler reports level trace and stores the lines it is given,
 * otherwise it just prints. Overlapping captures share the same lines.
 */
#include "common/test_support.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace zentrel::test {
namespace {

struct Capture {
  std::mutex mutex;
  int active = 0;
  std::vector<std::string> lines;
};

// Never deleted, so a thread that logs during static destruction still finds a live mutex.
Capture& capture() {
  static Capture* instance = new Capture;
  return *instance;
}

// Forwards to standard error at the level named by ZENTREL_TEST_LOG
// (default warning) and records every line while a capture is active.
class TestLogHandler : public LogHandler {
 public:
  TestLogHandler() {
    const char* env = std::getenv("ZENTREL_TEST_LOG");
    const std::string name = env ? env : "warning";
    for (int l = 0; l <= static_cast<int>(LogLevel::critical); ++l) {
      // An unknown name matches no level and leaves the default, warning.
      if (toString(static_cast<LogLevel>(l)) == name) printLevel_ = static_cast<LogLevel>(l);
    }
  }
  LogLevel logLevel() const override {
    std::lock_guard<std::mutex> lock(capture().mutex);
    return capture().active > 0 ? LogLevel::trace : printLevel_;
  }
  void write(const LogRecord& record) override {
    {
      std::lock_guard<std::mutex> lock(capture().mutex);
      if (capture().active > 0) {
        std::string line(record.message);
        if (record.metadata) {
          for (const auto& [key, value] : *record.metadata) line.append(" ").append(key).append("=").append(value);
        }
        capture().lines.push_back(std::move(line));
      }
    }
    // Compared with printLevel_, not logLevel(), so the trace lines a capture lets in do not flood
    // standard error.
    if (record.level >= printLevel_) {
      std::fprintf(stderr, "[%s] %.*s\n", std::string(toString(record.level)).c_str(),
                   static_cast<int>(record.message.size()), record.message.data());
    }
  }

 private:
  LogLevel printLevel_ = LogLevel::warning;
};

}  // namespace

void installTestLogHandler() { logging::bootstrap(std::make_shared<TestLogHandler>()); }

LogCapture::LogCapture() {
  std::lock_guard<std::mutex> lock(capture().mutex);
  // Only the outermost capture clears; a nested one keeps what is already recorded.
  if (capture().active++ == 0) capture().lines.clear();
}

LogCapture::~LogCapture() {
  std::lock_guard<std::mutex> lock(capture().mutex);
  --capture().active;
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(capture().mutex);
  return capture().lines;
}

bool LogCapture::contains(const std::string& text) const {
  for (const auto& line : lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace zentrel::test
