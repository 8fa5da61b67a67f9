#pragma once

#include <zentrel/logging.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrel::cli {

// What the process returns; the one list the help and the README show.
enum class ExitCode : int {
  success = 0,
  failure = 1,  // something asked for did not happen: joining, sending, a call, publishing, writing a file
  usage = 2,    // the command line is wrong; nothing was tried
};

std::string_view toString(ExitCode code);

// Everything a command line can say; each command reads its own part.
struct Options {
  std::string command;
  zentrel::LogLevel logLevel = zentrel::LogLevel::warning;
  // joining
  std::string url, token, apiKey, apiSecret, identity, room;
  std::optional<double> duration;
  // send
  std::optional<std::string> data;
  std::optional<std::string> topic;
  bool reliable = false;
  std::vector<std::string> to;
  long count = 1;
  // rpc-call, rpc-serve
  std::string method;
  std::string payload;
  double timeout = 10.0;
  std::string handler = "echo";
  // publish
  std::string video;
  std::string audio;
  bool simulcast = false;
  bool screen = false;
  std::optional<int> width;
  std::optional<int> height;
  int fps = 30;
  // subscribe; --wav is publish's input and subscribe's output
  std::string snapshot;
  std::string wav;
};

// Reads the command line into `options`. Returns the exit code when the
// process should end at once: success after printing help on standard
// output, usage after a one-line error on standard error.
std::optional<ExitCode> parseCommandLine(int argc, char** argv, Options& options);

}  // namespace zentrel::cli
