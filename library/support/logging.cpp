/*
 * Turns log calls into escaped text and hands it to one handler for the whole process. That
 * handler is fixed at first use: `bootstrap` may install one, otherwise the first level check or
 * write installs the default, which prints to standard error from `info` upward. `write` filters
 * by level, escapes message and metadata so that control characters and broken UTF-8 show as plain
 * text, then calls the handler. `writeObject` first folds type, function and metadata into the
 * message, and leaves the escaping to `write`.
 */
#include <zentrel/logging.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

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
  // Reached by a value that matches no case, such as one cast from an integer.
  return "unknown";
}

StreamLogHandler::StreamLogHandler(Stream stream, LogLevel level) : stream_(stream), level_(level) {}

void StreamLogHandler::write(const LogRecord& record) {
  if (record.level < level_) return;
  char timeText[32];
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // Fills the caller's own `tm`; plain `localtime` returns a shared one that another logging
  // thread could overwrite.
  localtime_r(&now, &tm);
  // With a four-digit year this takes 24 characters, so 32 bytes also hold the terminator.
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
  std::fflush(out);
}

namespace logging {
namespace {

constexpr std::string_view kLabel = "ZentrelSDK";

// The length of the well-formed UTF-8 sequence at `at` (its code point in
// `codePoint`), or 0: overlong forms, surrogates and values past U+10FFFF
// are not well formed.
std::size_t sequenceAt(std::string_view text, std::size_t at, char32_t& codePoint) {
  // `char` may be signed, and bytes from 0x80 up would then compare as negative and pass for
  // ASCII.
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  std::size_t length = 0;
  char32_t smallest = 0;
  if ((lead & 0xe0) == 0xc0) {
    length = 2;
    smallest = 0x80;
    codePoint = lead & 0x1f;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3;
    smallest = 0x800;
    codePoint = lead & 0x0f;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4;
    smallest = 0x10000;
    codePoint = lead & 0x07;
  } else {
    return 0;
  }
  // `at` is inside the text, so the subtraction cannot wrap; a sequence cut off by the end counts
  // as malformed.
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xc0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (next & 0x3f);
  }
  // The bytes c0 af, for example, decode to 0x2f, which is below the two-byte minimum 0x80 and so
  // refused as overlong.
  if (codePoint < smallest || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff)) return 0;
  return length;
}

// Characters that terminals and log viewers act on rather than show.
bool isControl(char32_t c) {
  // The backslash is included so that escaped output stays unambiguous: a newline becomes `\n`,
  // while a literal backslash followed by n becomes `\\n`. The ranges above ASCII cover line
  // separators and the marks that change text direction.
  return c < 0x20 || c == '\\' || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
         (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// Where the first byte that escaping changes is, or npos.
std::size_t firstUnsafe(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    const std::size_t length = sequenceAt(text, at, c);
    if (length == 0 || isControl(c)) return at;
    at += length;
  }
  return std::string_view::npos;
}

void appendHex(std::string& out, std::string_view prefix, unsigned value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.append(prefix);
  // Goes from the highest digit down and keeps leading zeros: 0x0b with 2 digits takes shifts 4
  // and 0 and gives "0b".
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kDigits[(value >> shift) & 15]);
}

void appendEscaped(std::string& out, std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    const std::size_t length = sequenceAt(text, at, c);
    if (length == 0) {
      appendHex(out, "\\x", static_cast<unsigned char>(text[at]), 2);
      // Skips one byte only, so that valid text right after a broken sequence is still decoded and
      // kept.
      ++at;
      continue;
    }
    if (!isControl(c)) {
      out.append(text.substr(at, length));
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c == '\\') {
      out.append("\\\\");
    } else if (c < 0x80) {
      appendHex(out, "\\x", static_cast<unsigned>(c), 2);
    } else {
      // Four digits are enough: the highest code point `isControl` accepts is U+2069.
      appendHex(out, "\\u", static_cast<unsigned>(c), 4);
    }
    at += length;
  }
}

// `text` itself when nothing in it needs escaping, else its escaped form,
// kept in `storage`.
std::string_view escaped(std::string_view text, std::string& storage) {
  // The result views either `text` or `storage`, so both must outlive it.
  if (firstUnsafe(text) == std::string_view::npos) return text;
  storage = escape(text);
  return storage;
}

// `once` lets a single installation win, `handler` owns the winner, and `active` lets later calls
// read it without a lock. The handler is not replaced afterwards, which keeps the raw pointer
// valid.
struct Backend {
  std::once_flag once;
  std::shared_ptr<LogHandler> handler;
  std::atomic<LogHandler*> active{nullptr};
};

Backend& backend() {
  // Never destroyed: pool threads may still log while statics are torn down.
  static Backend* instance = new Backend;
  return *instance;
}

LogHandler& activeHandler() {
  Backend& b = backend();
  // Acquire pairs with the release store, so a thread that sees the pointer also sees the handler
  // fully built.
  if (LogHandler* h = b.active.load(std::memory_order_acquire)) return *h;
  // Threads racing on first use wait here until one installation is done, so the load below finds
  // a handler, whether the default or one from `bootstrap`.
  std::call_once(b.once, [&b] {
    b.handler = makeDefaultHandler();
    b.active.store(b.handler.get(), std::memory_order_release);
  });
  return *b.active.load(std::memory_order_acquire);
}

}  // namespace

// Takes effect only before the first `isEnabled` or `write`, since either settles the handler. A
// later call returns false and changes nothing; a null handler is refused without using up the one
// chance.
bool bootstrap(std::shared_ptr<LogHandler> handler) {
  if (!handler) return false;
  Backend& b = backend();
  bool installed = false;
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

// Also installs the default handler when none is set yet, so even asking closes the door to
// `bootstrap`.
bool isEnabled(LogLevel level) { return level >= activeHandler().logLevel(); }

std::string escape(std::string_view text) {
  const std::size_t unsafe = firstUnsafe(text);
  if (unsafe == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  // The prefix is already known to need no change and is copied whole; only the rest is decoded
  // again.
  out.append(text.substr(0, unsafe));
  appendEscaped(out, text.substr(unsafe));
  return out;
}

void write(LogLevel level, std::string_view message, const LogMetadata* metadata, LogSource source) {
  LogHandler& handler = activeHandler();
  if (level < handler.logLevel()) return;
  try {
    std::string messageStorage;
    const std::string_view safeMessage = escaped(message, messageStorage);
    // Metadata is copied only when a key or value needs escaping.
    std::optional<LogMetadata> safeMetadata;
    if (metadata) {
      for (const auto& [key, value] : *metadata) {
        if (firstUnsafe(key) != std::string_view::npos || firstUnsafe(value) != std::string_view::npos) {
          safeMetadata.emplace();
          // One entry that needs escaping means copying the whole map, as the record points to a
          // single one. Distinct keys stay distinct, because backslashes are escaped too.
          for (const auto& [k, v] : *metadata) safeMetadata->emplace(escape(k), escape(v));
          break;
        }
      }
    }
    // The metadata pointer may refer to the local copy, so a handler that keeps metadata past this
    // call must copy it.
    handler.write(LogRecord{level, kLabel, safeMessage, safeMetadata ? &*safeMetadata : metadata, source});
  } catch (...) {
    // Logging never fails its caller.
  }
}

// Type `Room`, function `join`, message `done` and metadata a=1 give `Room.join done [a: 1]`.
// Nothing is escaped here.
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
  // Checked before the line is built, so a disabled level costs no string work; `write` checks
  // again.
  if (!isEnabled(level)) return;
  const std::string line = objectLine(type, source.function, message, metadata);
  // Metadata is passed as null because the line already contains it; `StreamLogHandler` would
  // otherwise print it twice.
  write(level, line, nullptr, source);
}

}  // namespace logging
}  // namespace zentrel
