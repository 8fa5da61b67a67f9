#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zentrel {

/// Log levels, lowest first. A line is written when its level is at or above
/// the level of the installed back-end.
enum class LogLevel : std::uint8_t { trace, debug, info, notice, warning, error, critical };

std::string_view toString(LogLevel level);

/// Metadata values are carried as their description text.
using LogMetadata = std::map<std::string, std::string>;

/// Where a line was written.
struct LogSource {
  std::string_view module = "Zentrel";
  std::string_view file;
  std::string_view function;
  std::uint32_t line = 0;
};

/// One line as it reaches a back-end. Its message and metadata arrive
/// escaped (`logging::escape`): one record is one line of text, whatever
/// names or values from outside it quotes.
struct LogRecord {
  LogLevel level = LogLevel::info;
  std::string_view label;  // the logger's label, "ZentrelSDK"
  std::string_view message;
  const LogMetadata* metadata = nullptr;  // per-line metadata, may be null
  LogSource source;
};

/// A log back-end. Installed once per process; safe to call from any thread.
class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual LogLevel logLevel() const = 0;
  virtual void write(const LogRecord& record) = 0;
};

/// Writes lines as text to a stream (standard output or standard error):
/// "<time> <level> <label> :[ <metadata>] <message>".
class StreamLogHandler : public LogHandler {
 public:
  enum class Stream { standardOutput, standardError };
  StreamLogHandler(Stream stream, LogLevel level);
  LogLevel logLevel() const override { return level_; }
  void write(const LogRecord& record) override;

 private:
  Stream stream_;
  LogLevel level_;
};

namespace logging {

/// Installs the process's back-end. Only the first installation takes
/// effect (also when a line was already written with the default back-end
/// installed lazily); returns whether this one did.
bool bootstrap(std::shared_ptr<LogHandler> handler);

/// The default back-end, used when nothing was installed before the first
/// line: standard error at level info.
std::shared_ptr<LogHandler> makeDefaultHandler();

/// Whether a line at this level would be written.
bool isEnabled(LogLevel level);

/// Text made safe for one line of a log: kept as it is, except
/// - newline, carriage return, tab and backslash: `\n`, `\r`, `\t`, `\\`;
/// - other ASCII control characters and DEL: `\xHH` (ESC is `\x1b`);
/// - bytes that are not valid UTF-8: `\xHH` each;
/// - the C1 controls, the line and paragraph separators and the bidi
///   controls, which terminals and viewers act on: `\uHHHH`.
/// Valid UTF-8 otherwise passes unchanged.
std::string escape(std::string_view text);

/// Writes one line through the shared logger "ZentrelSDK". The message and
/// the metadata are escaped here, once for every back-end: names, identities
/// and other values from outside cannot start a forged line.
void write(LogLevel level, std::string_view message, const LogMetadata* metadata,
           LogSource source);

/// The object form of a line: "Type.function message[ [key: value, ...]]".
std::string objectLine(std::string_view type, std::string_view function, std::string_view message,
                       const LogMetadata* metadata);

/// Writes a line in the object form.
void writeObject(LogLevel level, std::string_view type, std::string_view message,
                 const LogMetadata* metadata, LogSource source);

}  // namespace logging
}  // namespace zentrel

/// Direct form: `ZT_LOG(LogLevel::info, "text")`. The message is only built
/// when the level is enabled.
#define ZT_LOG(level, message)                                                            \
  do {                                                                                    \
    if (::zentrel::logging::isEnabled(level)) {                                           \
      ::zentrel::logging::write((level), (message), nullptr,                              \
                                ::zentrel::LogSource{"Zentrel", __FILE__, __func__,       \
                                                     static_cast<std::uint32_t>(__LINE__)}); \
    }                                                                                     \
  } while (0)

/// Object form: `ZT_LOG_OBJ(LogLevel::debug, "Room", "text")`, optionally with
/// a `LogMetadata` as last argument.
#define ZT_LOG_OBJ(level, type, message, ...)                                             \
  do {                                                                                    \
    if (::zentrel::logging::isEnabled(level)) {                                           \
      const ::zentrel::LogMetadata _zt_meta{__VA_ARGS__};                                 \
      ::zentrel::logging::writeObject((level), (type), (message),                         \
                                      _zt_meta.empty() ? nullptr : &_zt_meta,             \
                                      ::zentrel::LogSource{"Zentrel", __FILE__, __func__, \
                                                           static_cast<std::uint32_t>(__LINE__)}); \
    }                                                                                     \
  } while (0)
