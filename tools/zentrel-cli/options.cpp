/*
 * Turns argv into an Options value and prints the help, both driven by one table of commands.
 * parseCommandLine finds the command, matches each argument against that command's Option entries
 * and lets the entry's store function check and write the value. It then looks for missing
 * required options, settles where the credentials come from and runs the command's cross-option
 * check, in that order. Each stage relies on the one before, and the first problem found becomes a
 * single line on standard error. The help functions walk the same entries, so an option added to
 * the table is both parsed and described.
 */
#include "options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>

#include "image_file.h"
#include "server/secret_file.h"

namespace zentrel::cli {

// The texts may hold line breaks; printExitCodes indents what follows each one, so they need no
// spaces of their own here.
std::string_view toString(ExitCode code) {
  switch (code) {
    case ExitCode::success: return "done";
    case ExitCode::failure:
      return "failed: could not join, send, publish or list the devices; the call failed or timed out;\n"
             "the session ended; a file asked for could not be written or nothing was received for it";
    case ExitCode::usage:
      return "wrong usage: an unknown command or option, a missing or bad value; nothing was tried";
  }
  // Reached only by a value cast from a number that no enumerator has. Leaving out a default case
  // lets a compiler point at an enumerator the switch does not handle.
  return "unknown";
}

namespace {

// The help prints the codes from this array, in this order. A new enumerator needs an entry here
// as well as a case in toString, or the help stays silent about it.
constexpr ExitCode kExitCodes[] = {ExitCode::success, ExitCode::failure, ExitCode::usage};
// Supplies the names --log-level accepts, the list in its help and the lookup from name back to
// level. A level left out here cannot be chosen on the command line.
constexpr zentrel::LogLevel kLogLevels[] = {zentrel::LogLevel::trace,   zentrel::LogLevel::debug,
                                            zentrel::LogLevel::info,    zentrel::LogLevel::notice,
                                            zentrel::LogLevel::warning, zentrel::LogLevel::error,
                                            zentrel::LogLevel::critical};

// Stores a value into the options; returns why the value is not one it
// takes ("needs ...", read after the option's name), or none.
using Store = std::function<std::optional<std::string>(Options&, const std::string&)>;

// One option of one command: what parses it and what its help says come
// from here, so that the two cannot disagree.
struct Option {
  // The views are not copies: they must refer to text that outlives the table, as the string
  // literals used below do. The parser compares this name with the whole argument.
  std::string_view name;   // "--url"
  // Also decides the parsing: when it is empty the parser takes no following argument, and store
  // gets an empty string.
  std::string_view value;  // what the help calls its value ("URL"); empty for a switch
  std::string help;        // may hold several lines
  // Text for the help only; the parser never stores it. The real default is the member's
  // initializer in Options, so the two have to be changed together: "10" for --timeout stands
  // beside timeout = 10.0.
  std::string fallback;    // what holds when it is not given; shown as the default
  // The parser refuses a value outside this list before it calls store, so a store function may
  // count on getting one of them.
  std::vector<std::string> choices;  // the values it takes, when a fixed set
  Store store;
  // Tested after all arguments are read, against the names that were given, not against the stored
  // value. An empty text given to a required option therefore still counts as given.
  bool required = false;
};

// One command: its options and what its help says around them.
struct Command {
  std::string_view name;
  std::string_view summary;  // one line in the list of commands
  std::string_view details;  // after the options; may be empty
  bool joins = true;         // needs a server, and so a token or the means to mint one
  std::vector<Option> options;
  // Checks what no single option can: values that need or exclude each
  // other. Returns what is wrong.
  std::optional<std::string> (*check)(const Options&) = nullptr;

  // Matches the whole argument, so neither a shortened name nor the form --url=VALUE is found. The
  // pointer leads into this command's vector and holds only while that vector is unchanged.
  const Option* find(std::string_view flag) const {
    for (const auto& option : options) {
      if (option.name == flag) return &option;
    }
    return nullptr;
  }
};

std::optional<double> nonNegativeNumber(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // Three refusals: nothing could be read, something follows the number ("2.5s"), or the value is
  // not at least zero. Writing the last as !(value >= 0) also turns away NaN, for which value < 0
  // would be false.
  if (end == text.c_str() || *end != '\0' || !(value >= 0)) return std::nullopt;
  return value;
}

// Accepts a decimal number within [low, high], both ends included. With 1 and 100000, "1" and
// "100000" pass while "0", "100001", "12x" and an empty text give none.
std::optional<long> wholeNumber(const std::string& text, long low, long high) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would make a
  // good number look too large.
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  // The ERANGE test matters even with the range check: on overflow strtol returns the largest
  // long, which is exactly the upper limit count() passes and would otherwise be accepted.
  if (end == text.c_str() || *end != '\0' || errno == ERANGE || value < low || value > high) return std::nullopt;
  return value;
}

// Like the other factories below, takes a pointer to a member and returns a function that writes
// that field of whichever Options it is handed. Given twice, an option with this store keeps the
// last value. An empty value looks the same afterwards as one that was not given.
Store text(std::string Options::*member) {
  return [member](Options& o, const std::string& v) -> std::optional<std::string> {
    o.*member = v;
    return std::nullopt;
  };
}

// Unlike text(), keeps "given but empty" apart from "not given": --data "" leaves an optional that
// holds an empty string.
Store optionalText(std::optional<std::string> Options::*member) {
  return [member](Options& o, const std::string& v) -> std::optional<std::string> {
    o.*member = v;
    return std::nullopt;
  };
}

// Each use adds one entry, so repeating the option collects values in command-line order,
// duplicates included.
Store append(std::vector<std::string> Options::*member) {
  return [member](Options& o, const std::string& v) -> std::optional<std::string> {
    (o.*member).push_back(v);
    return std::nullopt;
  };
}

// For switches: the value is ignored, and no argument sets the member back to false.
Store enable(bool Options::*member) {
  return [member](Options& o, const std::string&) -> std::optional<std::string> {
    o.*member = true;
    return std::nullopt;
  };
}

// A template because the targets differ: duration is an optional<double>, where none means no
// limit was given, while timeout is a plain double with a default.
template <typename T>
Store seconds(T Options::*member) {
  return [member](Options& o, const std::string& v) -> std::optional<std::string> {
    const auto value = nonNegativeNumber(v);
    if (!value) return "needs a non-negative number";
    o.*member = *value;
    return std::nullopt;
  };
}

// Sizes and rates: whole, positive and not absurd.
template <typename T>
Store positive(T Options::*member) {
  return [member](Options& o, const std::string& v) -> std::optional<std::string> {
    // The upper limit is shared by width, height and fps; tighter limits belong to checkPublish.
    // The message speaks only of a positive whole number, also when the value is above 100000.
    const auto value = wholeNumber(v, 1, 100000);
    if (!value) return "needs a positive whole number";
    // At most 100000, so the step from long to a 32-bit int loses nothing.
    o.*member = static_cast<int>(*value);
    return std::nullopt;
  };
}

Store count(long Options::*member) {
  return [member](Options& o, const std::string& v) -> std::optional<std::string> {
    // Zero is accepted here, unlike in positive(), and the only upper limit is what a long can
    // hold.
    const auto value = wholeNumber(v, 0, std::numeric_limits<long>::max());
    if (!value) return "needs a non-negative whole number";
    o.*member = *value;
    return std::nullopt;
  };
}

// A token or a secret: not empty, and from a file read at once, so that a
// file that cannot be read is a usage error before anything is tried.
Store secretText(std::string Options::*member) {
  return [member](Options& o, const std::string& v) -> std::optional<std::string> {
    if (v.empty()) return "needs a value, not an empty text";
    o.*member = v;
    return std::nullopt;
  };
}

Store secretFile(std::string Options::*member) {
  return [member](Options& o, const std::string& path) -> std::optional<std::string> {
    try {
      // Runs while the arguments are still being parsed. The exception's text becomes the reason,
      // printed after the option's name like any other refused value.
      o.*member = zentrel::server::readSecretFile(path);
    } catch (const std::exception& e) {
      return e.what();
    }
    return std::nullopt;
  };
}

// Builds the names with the library's own toString, the same call the --log-level store compares
// against, so the help, the accepted choices and the lookup agree.
std::vector<std::string> logLevelNames() {
  std::vector<std::string> names;
  for (const auto level : kLogLevels) names.emplace_back(zentrel::toString(level));
  return names;
}

// "a, b or c"
std::string listed(const std::vector<std::string>& items, std::string_view last = " or ") {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes before each item but the first, and the one before the last item is
    // `last`. Three items give "a, b or c", two give "a or b", one stands alone and an empty list
    // gives an empty text.
    if (i > 0) text += i + 1 == items.size() ? std::string(last) : std::string(", ");
    text += items[i];
  }
  return text;
}

// -- the options several commands share ------------------------------------------

std::vector<Option> connectionOptions() {
  // --token and --token-file write the same field, as do --api-secret and --api-secret-file. The
  // stores cannot tell which came first, so settleCredentials refuses the pairs by looking at the
  // names given.
  return {
      {"--url", "URL", "the server, ws://HOST:PORT or wss://HOST:PORT", "", {}, text(&Options::url), true},
      {"--token-file", "FILE", "read the access token from FILE", "", {}, secretFile(&Options::token)},
      {"--token", "TOKEN",
       "the access token; visible to every user of this machine (ps):\nprefer --token-file or ZENTREL_TOKEN", "", {},
       secretText(&Options::token)},
      {"--identity", "ID", "who joins, with --room: mint a token valid for an hour\nfrom the API key and secret",
       "", {}, text(&Options::identity)},
      {"--room", "NAME", "the room to join, for a minted token", "", {}, text(&Options::room)},
      {"--api-key", "KEY", "the API key a token is minted under", "ZENTREL_API_KEY", {}, text(&Options::apiKey)},
      {"--api-secret-file", "FILE", "read the API key's secret from FILE", "", {}, secretFile(&Options::apiSecret)},
      {"--api-secret", "SECRET",
       "the API key's secret; visible to every user of this machine (ps):\n"
       "prefer --api-secret-file or ZENTREL_API_SECRET",
       "", {}, secretText(&Options::apiSecret)},
  };
}

// The wording is a parameter because the time counts from different moments: publish counts from
// when its tracks are published, subscribe from joining.
Option durationOption(std::string help) {
  return {"--duration", "SECONDS", std::move(help), "until Ctrl-C", {}, seconds(&Options::duration)};
}

std::vector<Option> loggingOptions() {
  return {
      {"--log-level", "LEVEL", "write the library's log lines from LEVEL up on standard error:\n" +
                                   listed(logLevelNames()),
       "warning", logLevelNames(),
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         // No branch for an unknown name is needed: the choices hold exactly these names, and the
         // parser has already refused others.
         for (const auto level : kLogLevels) {
           if (zentrel::toString(level) == v) o.logLevel = level;
         }
         return std::nullopt;
       }},
      {"--verbose", "", "the same as --log-level debug", "", {},
       [](Options& o, const std::string&) -> std::optional<std::string> {
         // Writes the same field as --log-level, so the later of the two wins: --verbose
         // --log-level error ends at error.
         o.logLevel = zentrel::LogLevel::debug;
         return std::nullopt;
       }},
  };
}

// connection options, then the command's own, then logging.
std::vector<Option> optionsOf(bool joins, std::vector<Option> own) {
  std::vector<Option> all = joins ? connectionOptions() : std::vector<Option>{};
  all.insert(all.end(), own.begin(), own.end());
  const auto logging = loggingOptions();
  all.insert(all.end(), logging.begin(), logging.end());
  return all;
}

// -- the checks across options ---------------------------------------------------

std::optional<std::string> checkRpcCall(const Options& o) {
  // --to is a required option here and collects values, so by the time this runs there is at least
  // one; what it catches is a repeated --to.
  if (o.to.size() != 1) return "rpc-call calls one participant: give one --to";
  return std::nullopt;
}

// Returns the first problem only. The order matters: later tests build on what earlier ones have
// ruled out.
std::optional<std::string> checkPublish(const Options& o) {
  if (o.video.empty() && o.audio.empty()) return "publish needs --video or --audio";
  // True when exactly one of the two holds. --audio tone with --wav a.wav compares false with true
  // and is refused, as is --audio wav without a file; both or neither pass.
  if ((o.audio == "wav") != !o.wav.empty()) return "--audio wav and --wav FILE go together";
  if (o.video.empty() && (o.simulcast || o.screen || o.width || o.height)) {
    return "--simulcast, --screen, --width and --height need --video";
  }
  if (o.screen && o.video == "camera") {
    return "a camera is published as a camera; --screen is for --video pattern (x11 always is one)";
  }
  // Has to come before the size test below, which looks only at whether width is set and then
  // reads height too.
  if (o.width.has_value() != o.height.has_value()) return "--width and --height go together";
  // positive() has let through anything up to 100000, so the real limit for the frame rate is set
  // here.
  if (o.fps > 240) return "--fps is at most 240";
  // Encoders take even sides of at least 16 pixels.
  if (o.width && (*o.width < 16 || *o.height < 16 || *o.width % 2 || *o.height % 2)) {
    return "--width and --height must be even and at least 16";
  }
  return std::nullopt;
}

std::optional<std::string> checkSubscribe(const Options& o) {
  // Checked before joining, so that a file name of no known image type is refused at once rather
  // than when the snapshot is to be written at the end.
  if (!o.snapshot.empty() && !isImageFileName(o.snapshot)) {
    return "--snapshot needs a name ending in .png, .jpg or .jpeg";
  }
  return std::nullopt;
}

// Built on the first call and kept for the rest of the run. Pointers from findCommand and
// Command::find, and the names parseCommandLine collects, lead into this list, so it must stay
// constant once built.
const std::vector<Command>& commands() {
  static const std::vector<Command> all = [] {
    std::vector<Command> list;
    // The one entry with joins false: it gets the logging options alone, and the parser skips the
    // credentials for it.
    list.push_back({"devices", "list the cameras, audio devices and the video codecs this engine can send", "",
                    false, optionsOf(false, {})});
    list.push_back({"join", "print the connection state and the room's events", "", true,
                    optionsOf(true, {durationOption("leave after SECONDS")})});
    list.push_back({"listen", "print received data and participant events", "", true,
                    optionsOf(true, {durationOption("leave after SECONDS")})});
    list.push_back({"send", "send data to everyone or to some participants, then leave", "", true,
                    optionsOf(true, {
                                        {"--data", "TEXT", "what to send", "", {}, optionalText(&Options::data), true},
                                        {"--topic", "TOPIC", "the topic it is sent on", "none", {},
                                         optionalText(&Options::topic)},
                                        {"--reliable", "", "send it reliably (ordered, resent when lost)", "lossy",
                                         {}, enable(&Options::reliable)},
                                        {"--to", "ID", "send only to this participant; repeat it for several",
                                         "everyone", {}, append(&Options::to)},
                                        {"--count", "N", "send it N times", "1", {}, count(&Options::count)},
                                    })});
    // Shares Options::to with send, which allows several participants; checkRpcCall narrows that
    // to one.
    list.push_back({"rpc-call", "call a method of another participant, print the answer and leave", "", true,
                    optionsOf(true,
                              {
                                  {"--to", "ID", "the participant to call", "", {}, append(&Options::to), true},
                                  {"--method", "NAME", "the method to call", "", {}, text(&Options::method), true},
                                  {"--payload", "TEXT", "what the call carries", "empty", {}, text(&Options::payload)},
                                  {"--timeout", "SECONDS", "how long to wait for the answer", "10", {},
                                   seconds(&Options::timeout)},
                              }),
                    checkRpcCall});
    list.push_back(
        {"rpc-serve", "answer calls of a method with a built-in handler", "", true,
         optionsOf(true, {
                             {"--method", "NAME", "the method to answer", "", {}, text(&Options::method), true},
                             {"--handler", "NAME",
                              "how to answer: echo the payload, upper-case it, reverse it,\nor fail with an RPC error",
                              "echo", {"echo", "upper", "reverse", "fail"}, text(&Options::handler)},
                             durationOption("leave after SECONDS"),
                         })});
    list.push_back(
        {"publish", "send video and audio, printing each second what is sent",
         "Each second one line per track: the video's layers (rid, size, frames per second, bit rate),\n"
         "the audio's bit rate. Against a server on this machine, media stays on loopback.",
         true,
         optionsOf(true,
                   {
                       {"--video", "SOURCE",
                        "pattern: a moving picture with a frame counter\n"
                        "x11: this display's screen ($DISPLAY), always a screen share\n"
                        "camera: the first camera",
                        "no video", {"pattern", "x11", "camera"}, text(&Options::video)},
                       {"--audio", "SOURCE",
                        "tone: a 440 Hz tone\n"
                        "wav: the WAV file given with --wav\n"
                        "mic: the default input",
                        "no audio", {"tone", "wav", "mic"}, text(&Options::audio)},
                       {"--wav", "FILE", "the WAV file --audio wav plays", "", {}, text(&Options::wav)},
                       {"--simulcast", "",
                        "send several layers; three need at least 960 px on the longer side,\n"
                        "smaller captures get fewer",
                        "one layer", {}, enable(&Options::simulcast)},
                       {"--screen", "", "publish the pattern as a screen share rather than a camera", "", {},
                        enable(&Options::screen)},
                       {"--width", "W", "the video's width; with --height", "1280, the screen's for x11", {},
                        positive(&Options::width)},
                       {"--height", "H", "the video's height; with --width", "720, the screen's for x11", {},
                        positive(&Options::height)},
                       {"--fps", "N", "frames per second, captured and sent on the top layer; at most 240", "30",
                        {}, positive(&Options::fps)},
                       durationOption("leave SECONDS after the tracks are published"),
                   }),
         checkPublish});
    list.push_back(
        {"subscribe", "receive every track of the room, printing each second what arrives",
         "Prints each track as it comes and goes; each second one line per received track: the video's\n"
         "frame rate and size, the audio's level (RMS of the mix of all received audio, in dBFS) and\n"
         "bit rate. Frames of the test patterns (publish --video pattern, the broadcast extension's)\n"
         "carry a stamp: their number and capture time, so the line also gives the second's last\n"
         "frame number and the median latency from capture to decoded frame (right only for a\n"
         "publisher on this machine, whose clock it is). On leaving, one line per video track:\n"
         "frames decoded, the stamped frames' range, those skipped and out of order, and the\n"
         "latency's median and 99th percentile. Asked for a file, it fails when nothing was\n"
         "received for it.",
         true,
         optionsOf(true,
                   {
                       {"--snapshot", "FILE",
                        "on leaving, write the last received video frame as PNG or JPEG\n"
                        "(by the name's ending: .png, .jpg, .jpeg)",
                        "", {}, text(&Options::snapshot)},
                       {"--wav", "FILE", "write the received audio (the mix) as a 16-bit WAV file", "", {},
                        text(&Options::wav)},
                       durationOption("leave SECONDS after joining"),
                   }),
         checkSubscribe});
    return list;
  }();
  return all;
}

// Exact match on the name; null when no command has it, which the caller reports as a usage error.
const Command* findCommand(std::string_view name) {
  for (const auto& command : commands()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// -- help --------------------------------------------------------------------------

constexpr std::size_t kColumn = 28;

// `head` in the first column, `text` (several lines) in the second.
void printRow(std::ostream& out, const std::string& head, const std::string& text) {
  out << head;
  std::size_t at = head.size();
  std::istringstream lines(text);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    // A head that reaches the second column gets a line to itself. This also keeps kColumn - at
    // from going below zero, which in an unsigned type would ask for an enormous run of spaces.
    if (!first || at >= kColumn) {
      out << '\n';
      at = 0;
    }
    // "  --token-file FILE" is 19 characters, so 9 spaces bring the text to column 28. Later lines
    // start from at = 0 and get all 28.
    out << std::string(kColumn - at, ' ') << line;
    first = false;
  }
  out << '\n';
}

void printOption(std::ostream& out, const Option& option) {
  std::string head = "  " + std::string(option.name);
  if (!option.value.empty()) head += " " + std::string(option.value);
  std::string text = option.help;
  // A required option shows no default even if its entry has one, since that default could never
  // take effect.
  if (option.required) {
    text += " (required)";
  } else if (!option.fallback.empty()) {
    // After a list of choices, on a line of its own.
    text += (text.find('\n') == std::string::npos ? " " : "\n") + std::string("(default: ") + option.fallback + ")";
  }
  printRow(out, head, text);
}

void printHelpOption(std::ostream& out) { printRow(out, "  -h, --help", "print this help and exit"); }

void printExitCodes(std::ostream& out) {
  out << "exit codes:\n";
  for (const auto code : kExitCodes) {
    std::string text(toString(code));
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
      // Five spaces match the "  1  " printed before the first line, so the continuation lines up
      // under the text. The search resumes right after the break just handled, or it would find
      // the same one again.
      text.insert(at + 1, "     ");
    }
    out << "  " << static_cast<int>(code) << "  " << text << '\n';
  }
}

const char* const kCredentials = "[--token-file FILE | --identity ID --room NAME]";

const char* const kCredentialsHelp =
    "credentials, the first that applies:\n"
    "  --token-file FILE or --token TOKEN (not both)\n"
    "  --identity and --room: a token minted under the API key (--api-key, else ZENTREL_API_KEY)\n"
    "      with its secret (--api-secret-file or --api-secret, else ZENTREL_API_SECRET)\n"
    "  ZENTREL_TOKEN\n"
    "A file is read whole, less the line breaks that end it. Every user of this machine can read\n"
    "a program's arguments (ps), but only you its environment, and a file only as its permissions\n"
    "allow: keep tokens and secrets out of the arguments.\n";

void printCommandHelp(const Command& command) {
  auto& out = std::cout;
  out << "usage: zentrel-cli " << command.name;
  for (const auto& option : command.options) {
    // Only required options are spelled out in the usage line; the others are covered by
    // "[options]".
    if (option.required) out << ' ' << option.name << ' ' << option.value;
  }
  if (command.joins) out << "\n         " << kCredentials;
  std::string summary(command.summary);
  // Summaries are kept in lower case for the command list and become a sentence here. toupper is
  // undefined for negative values other than EOF, which a plain char may hold, hence the cast to
  // unsigned char.
  summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
  out << " [options]\n\n" << summary << ".\n";
  if (!command.details.empty()) out << '\n' << command.details << '\n';
  out << "\noptions:\n";
  for (const auto& option : command.options) printOption(out, option);
  printHelpOption(out);
  if (command.joins) out << '\n' << kCredentialsHelp;
  out << '\n';
  printExitCodes(out);
}

void printTopHelp() {
  auto& out = std::cout;
  out << "usage: zentrel-cli COMMAND [options]\n"
         "       zentrel-cli COMMAND --help   (that command's options)\n\n"
         "Joins a room and acts in it, or lists this machine's devices. Events go to standard output;\n"
         "errors and the library's log lines to standard error. Every command that stays does so until\n"
         "Ctrl-C (or SIGTERM) or --duration.\n\n"
         "commands:\n";
  for (const auto& command : commands()) printRow(out, "  " + std::string(command.name), std::string(command.summary));
  out << "\noptions of the commands that join a room (all but devices):\n";
  for (const auto& option : connectionOptions()) printOption(out, option);
  out << '\n' << kCredentialsHelp;
  out << "\noptions of every command:\n";
  for (const auto& option : loggingOptions()) printOption(out, option);
  printHelpOption(out);
  out << '\n';
  printExitCodes(out);
}

// One line on standard error, and where to read more.
ExitCode usageError(const std::string& problem, std::string_view command) {
  // The space is added only after a command's name, giving "see zentrel-cli send --help" or,
  // before a command is known, "see zentrel-cli --help".
  std::cerr << "error: " << problem << " (see zentrel-cli " << command << (command.empty() ? "" : " ") << "--help)"
            << std::endl;
  return ExitCode::usage;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  // getenv returns null for a variable that is not set, and a std::string must not be built from
  // null.
  return value ? value : "";
}

// Settles where the token comes from (see kCredentialsHelp); returns what
// is wrong.
std::optional<std::string> settleCredentials(Options& o, const std::vector<std::string_view>& given) {
  // Asks what was on the command line, not what the fields hold, so the choice of source depends
  // on the options themselves.
  const auto has = [&given](std::string_view name) {
    return std::find(given.begin(), given.end(), name) != given.end();
  };
  if (has("--token") && has("--token-file")) return "give --token or --token-file, not both";
  if (has("--api-secret") && has("--api-secret-file")) return "give --api-secret or --api-secret-file, not both";
  // A token given outright wins over the options for minting, which are then neither completed nor
  // checked.
  if (has("--token") || has("--token-file")) return std::nullopt;
  // One minting option is enough to commit to minting. If the rest is incomplete this is an error,
  // not a fall back to ZENTREL_TOKEN, so --room alone does not quietly join with another token.
  if (has("--identity") || has("--room") || has("--api-key") || has("--api-secret") || has("--api-secret-file")) {
    // The environment only fills what the command line left empty.
    if (o.apiKey.empty()) o.apiKey = environment("ZENTREL_API_KEY");
    if (o.apiSecret.empty()) o.apiSecret = environment("ZENTREL_API_SECRET");
    if (o.identity.empty() || o.room.empty() || o.apiKey.empty() || o.apiSecret.empty()) {
      return "to mint a token, give --identity, --room, an API key (--api-key or ZENTREL_API_KEY) and its "
             "secret (--api-secret-file, --api-secret or ZENTREL_API_SECRET)";
    }
    // Nothing is minted here: o.token is left as it was, and the identity, room, key and secret
    // are ready for whoever mints.
    return std::nullopt;
  }
  o.token = environment("ZENTREL_TOKEN");
  if (o.token.empty()) {
    return "give a token (ZENTREL_TOKEN, --token-file or --token), or --identity and --room to mint one";
  }
  return std::nullopt;
}

// Names another command's option as such: a flag given to the wrong
// command is a likelier slip than a typo.
std::string unknownOption(const std::string& flag, const Command& command) {
  // Anything without a leading dash is a stray argument, often the second word of an unquoted
  // value.
  if (flag.rfind("-", 0) != 0) return "unexpected argument " + flag;
  std::vector<std::string> owners;
  for (const auto& other : commands()) {
    if (other.find(flag)) owners.emplace_back(other.name);
  }
  if (owners.empty()) return "unknown option " + flag;
  // Naming owners helps only while they are few. --to given to join yields "--to is for send and
  // rpc-call", while --duration given to send has five owners and gets the short form.
  if (owners.size() > 2) return flag + " is not an option of " + std::string(command.name);
  return flag + " is for " + listed(owners, " and ");
}

}  // namespace

// Options is filled as the arguments are read, so after a returned exit code it may be partly
// written and should not be used.
std::optional<ExitCode> parseCommandLine(int argc, char** argv, Options& o) {
  if (argc < 2) return usageError("no command given", "");
  const std::string name = argv[1];
  if (name == "--help" || name == "-h") {
    printTopHelp();
    return ExitCode::success;
  }
  const Command* command = findCommand(name);
  if (!command) return usageError("unknown command " + name, "");
  o.command = name;

  // The first problem is reported, unless help is asked for further on.
  std::optional<std::string> problem;
  // Names are added only once their value was stored. The views point into the static command
  // table, not into `flag`, which dies with each pass of the loop.
  std::vector<std::string_view> given;
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      printCommandHelp(*command);
      return ExitCode::success;
    }
    // After a problem the loop goes on only to look for --help. Values are no longer paired with
    // their options, so a later -h counts as a request for help wherever it stands.
    if (problem) continue;
    const Option* option = command->find(flag);
    if (!option) {
      problem = unknownOption(flag, *command);
      continue;
    }
    std::string value;
    if (!option->value.empty()) {
      if (i + 1 >= argc) {
        problem = flag + " needs a value (" + std::string(option->value) + ")";
        continue;
      }
      // The next argument is taken whatever it looks like: --data --help stores the text "--help"
      // and prints no help.
      value = argv[++i];
      if (!option->choices.empty() &&
          std::find(option->choices.begin(), option->choices.end(), value) == option->choices.end()) {
        problem = flag + " takes " + listed(option->choices) + ", not " + value;
        continue;
      }
    }
    if (auto why = option->store(o, value)) {
      problem = flag + " " + *why;
      continue;
    }
    given.push_back(option->name);
  }
  if (problem) return usageError(*problem, command->name);

  for (const auto& option : command->options) {
    if (option.required && std::find(given.begin(), given.end(), option.name) == given.end()) {
      return usageError(std::string(option.name) + " is required", command->name);
    }
  }
  // Comes after the required options and before the command's own check, so a publish command
  // lacking both a token and a source is told about the token first.
  if (command->joins) {
    if (auto why = settleCredentials(o, given)) return usageError(*why, command->name);
  }
  if (command->check) {
    if (auto why = command->check(o)) return usageError(*why, command->name);
  }
  return std::nullopt;
}

}  // namespace zentrel::cli
