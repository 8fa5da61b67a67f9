/*
 * Formats log lines and sends them to one process-wide handler. The handler is chosen once: either
 * `bootstrap` installs the application's, or the first log call or level check installs a default
 * that writes to standard error from `info` up. `writeObject` puts type, function and metadata
 * into the message, then passes it to `write`, which hands a record to the handler.
 */
#include <zentrel/logging.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace zentrel {

std::string_view toString(LogLevel level) {
  switch (level) {
    case LogLevel::trace: return "trace";
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::warning: return "warning";
    case LogLevel::error: return "error";
    case LogLevel::critical: return "critical";
  }
  return "unknown";
}

StreamLogHandler::StreamLogHandler(Stream stream, LogLevel level) : stream_(stream), level_(level) {}

void StreamLogHandler::write(const LogRecord& record) {
  if (record.level < level_) return;
  char timeText[32];
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(timeText, sizeof timeText, "%Y-%m-%dT%H:%M:%S%z", &tm);

  std::string line;
  line.reserve(64 + record.message.size());
  line.append(timeText).append(" ").append(toString(record.level)).append(" ");
  line.append(record.label).append(" :");
  if (record.metadata && !record.metadata->empty()) {
    for (const auto& [key, value] : *record.metadata) line.append(" ").append(key).append("=").append(value);
  }
  line.append(" ").append(record.message).append("\n");
  // One fwrite per line keeps lines whole when several threads log at once.
  std::FILE* out = stream_ == Stream::standardOutput ? stdout : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  // Pushes the line out at once, so that buffered text is not lost if the process dies.
  std::fflush(out);
}

namespace logging {
namespace {

constexpr std::string_view kLabel = "ZentrelSDK";

struct Backend {
  std::once_flag once;
  std::shared_ptr<LogHandler> handler;
  // Borrowed from `handler`, which is set once and then kept, so readers need no lock.
  std::atomic<LogHandler*> active{nullptr};
};

Backend& backend() {
  // Never destroyed: pool threads may still log while statics are torn down.
  static Backend* instance = new Backend;
  return *instance;
}

LogHandler& activeHandler() {
  Backend& b = backend();
  if (LogHandler* h = b.active.load(std::memory_order_acquire)) return *h;
  std::call_once(b.once, [&b] {
    b.handler = makeDefaultHandler();
    b.active.store(b.handler.get(), std::memory_order_release);
  });
  // Not null here: `call_once` returns only after some call has stored a handler, be it this one,
  // another thread's or `bootstrap`'s.
  return *b.active.load(std::memory_order_acquire);
}

}  // namespace

bool bootstrap(std::shared_ptr<LogHandler> handler) {
  // Checked before `call_once`, so a null handler does not use up the single chance to install
  // one.
  if (!handler) return false;
  Backend& b = backend();
  bool installed = false;
  // Skipped when a handler is already in place, even a default made by an earlier `isEnabled`;
  // `installed` then stays false.
  std::call_once(b.once, [&] {
    b.handler = std::move(handler);
    b.active.store(b.handler.get(), std::memory_order_release);
    installed = true;
  });
  return installed;
}

std::shared_ptr<LogHandler> makeDefaultHandler() {
  return std::make_shared<StreamLogHandler>(StreamLogHandler::Stream::standardError, LogLevel::info);
}

bool isEnabled(LogLevel level) { return level >= activeHandler().logLevel(); }

void write(LogLevel level, std::string_view message, const LogMetadata* metadata, LogSource source) {
  LogHandler& handler = activeHandler();
  if (level < handler.logLevel()) return;
  try {
    handler.write(LogRecord{level, kLabel, message, metadata, source});
  } catch (...) {
    // Logging never fails its caller.
  }
}

// Type "Room", function "join", message "ok" and metadata a=1 then b=2 give "Room.join ok [a: 1,
// b: 2]".
std::string objectLine(std::string_view type, std::string_view function, std::string_view message,
                       const LogMetadata* metadata) {
  std::string line;
  line.reserve(type.size() + function.size() + message.size() + 2);
  line.append(type).append(".").append(function).append(" ").append(message);
  if (metadata && !metadata->empty()) {
    line.append(" [");
    bool first = true;
    for (const auto& [key, value] : *metadata) {
      if (!first) line.append(", ");
      line.append(key).append(": ").append(value);
      first = false;
    }
    line.append("]");
  }
  return line;
}

void writeObject(LogLevel level, std::string_view type, std::string_view message,
                 const LogMetadata* metadata, LogSource source) {
  // Tested before the line is built, so a disabled level costs no string work.
  if (!isEnabled(level)) return;
  const std::string line = objectLine(type, source.function, message, metadata);
  // The metadata is already in the text; passing it on would make `StreamLogHandler` print it
  // twice.
  write(level, line, nullptr, source);
}

}  // namespace logging
}  // namespace zentrel
