/*
 * Turns log records into text lines for a writer, which is syslog unless the constructor was given
 * another. Records below the handler's level are dropped before any text is built. The handler's
 * metadata is held both as a map and as ready-made text, so whatever changes the map must rebuild
 * the text too.
 */
#include <zentrel/os_log_handler.h>

#include <syslog.h>

#include <mutex>

namespace zentrel {

OSLogHandler::OSLogHandler(LogLevel level, OSLog log, LogMetadata metadata, Writer writer)
    : logLevel_(level),
      log_(std::move(log)),
      metadata_(std::move(metadata)),
      prettyMetadata_(prettify(metadata_)),
      writer_(writer ? std::move(writer) : syslogWriter()) {}

void OSLogHandler::setMetadata(LogMetadata metadata) {
  metadata_ = std::move(metadata);
  prettyMetadata_ = prettify(metadata_);
}

std::optional<std::string> OSLogHandler::metadataValue(const std::string& key) const {
  auto it = metadata_.find(key);
  if (it == metadata_.end()) return std::nullopt;
  return it->second;
}

void OSLogHandler::setMetadataValue(const std::string& key, std::optional<std::string> value) {
  if (value) {
    metadata_[key] = std::move(*value);
  } else {
    metadata_.erase(key);
  }
  prettyMetadata_ = prettify(metadata_);
}

std::optional<std::string> OSLogHandler::prettify(const LogMetadata& metadata) {
  // Nullopt, not an empty string, lets `render` leave out the separator.
  if (metadata.empty()) return std::nullopt;
  std::string text;
  for (const auto& [key, value] : metadata) {
    if (!text.empty()) text.push_back(' ');
    text.append(key).append("=").append(value);
  }
  return text;
}

std::string OSLogHandler::render(std::string_view message, const LogMetadata* lineMetadata) const {
  std::optional<std::string> rendered;
  // Only a line with its own metadata costs a merge: handler a=1 and line a=2 give "message --
  // a=2".
  if (lineMetadata && !lineMetadata->empty()) {
    LogMetadata merged = metadata_;
    for (const auto& [key, value] : *lineMetadata) merged[key] = value;  // the line wins
    rendered = prettify(merged);
  } else {
    rendered = prettyMetadata_;
  }
  std::string text(message);
  if (rendered) text.append(" -- ").append(*rendered);
  return text;
}

void OSLogHandler::write(const LogRecord& record) {
  if (record.level < logLevel_) return;
  writer_(log_, render(record.message, record.metadata));
}

OSLogHandler::Writer OSLogHandler::syslogWriter() {
  return [](const OSLog& log, const std::string& text) {
    // openlog keeps the ident pointer, so it must outlive every later call.
    static std::once_flag opened;
    // One ident serves the whole process: the first line written here fixes it, whatever subsystem
    // later handlers carry.
    static std::string ident;
    std::call_once(opened, [&] {
      ident = log.subsystem.empty() ? std::string("zentrel") : log.subsystem;
      openlog(ident.c_str(), LOG_PID, LOG_USER);
    });
    if (log.category.empty()) {
      // Passed as an argument, so a percent sign in the text is not read as a format.
      syslog(LOG_INFO, "%s", text.c_str());
    } else {
      syslog(LOG_INFO, "[%s] %s", log.category.c_str(), text.c_str());
    }
  };
}

}  // namespace zentrel
