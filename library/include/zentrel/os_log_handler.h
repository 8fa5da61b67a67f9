#pragma once

#include <zentrel/logging.h>

#include <functional>
#include <optional>
#include <string>

namespace zentrel {

/// A system log object: subsystem and category are fixed when it is made.
struct OSLog {
  std::string subsystem;
  std::string category;
};

/// The system-log back-end. On Linux the system log is `syslog`; the write
/// itself is injectable so that tests can read what would be written.
///
/// Every line goes out at syslog's info priority whatever its level; source,
/// file, function and line are not written.
class OSLogHandler : public LogHandler {
 public:
  /// Receives the log object and the final text of one line.
  using Writer = std::function<void(const OSLog& log, const std::string& text)>;

  OSLogHandler(LogLevel level, OSLog log, LogMetadata metadata = {}, Writer writer = {});

  LogLevel logLevel() const override { return logLevel_; }
  void setLogLevel(LogLevel level) { logLevel_ = level; }

  const LogMetadata& metadata() const { return metadata_; }
  void setMetadata(LogMetadata metadata);
  std::optional<std::string> metadataValue(const std::string& key) const;
  void setMetadataValue(const std::string& key, std::optional<std::string> value);
  const std::optional<std::string>& prettyMetadata() const { return prettyMetadata_; }

  void write(const LogRecord& record) override;

  /// The text a line becomes: the message, then " -- " and "key=value" pairs
  /// joined by single spaces when there is metadata.
  std::string render(std::string_view message, const LogMetadata* lineMetadata) const;

  /// The default writer: `syslog` at LOG_INFO with the subsystem as ident.
  static Writer syslogWriter();

 private:
  static std::optional<std::string> prettify(const LogMetadata& metadata);

  LogLevel logLevel_;
  OSLog log_;
  LogMetadata metadata_;
  std::optional<std::string> prettyMetadata_;
  Writer writer_;
};

}  // namespace zentrel
