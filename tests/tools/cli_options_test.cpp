#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "platform/test_temp_directory.h"

namespace zentrel {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kCommands = {"devices",  "join",      "listen",  "send",
                                            "rpc-call", "rpc-serve", "publish", "subscribe"};

struct Outcome {
  std::optional<int> code;  // none if it did not end in time
  std::string output;
  std::string errors;
};

// Runs the CLI to its end, with no credentials in its environment.
Outcome runCli(const std::vector<std::string>& arguments) {
  test::ChildProcess cli(ZENTREL_CLI, arguments, {"ZENTREL_TOKEN=", "ZENTREL_API_KEY=", "ZENTREL_API_SECRET="});
  Outcome outcome;
  outcome.code = cli.waitForExit(60s);
  outcome.output = cli.output();
  outcome.errors = cli.errors();
  return outcome;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string joined(const std::vector<std::string>& arguments) {
  std::string text;
  for (const auto& argument : arguments) text += " " + argument;
  return text;
}

// Every command answers --help on standard output with its usage, its
// options (--log-level among them) and the exit codes, and exits 0; an
// option it does not know and a level the library does not have are usage
// errors: one line on standard error naming the fault and the command's help.
TEST(CliOptionsTest, EveryCommandHasHelpAndRefusesUnknownOptionsAndLevels) {
  for (const auto& command : kCommands) {
    SCOPED_TRACE(command);
    for (const std::string help : {"--help", "-h"}) {
      const Outcome helped = runCli({command, help});
      EXPECT_EQ(helped.code, 0) << helped.errors;
      EXPECT_TRUE(contains(helped.output, "usage: zentrel-cli " + command + " ")) << helped.output;
      EXPECT_TRUE(contains(helped.output, "--log-level LEVEL")) << helped.output;
      EXPECT_TRUE(contains(helped.output, "exit codes:\n  0  done\n  1  failed")) << helped.output;
      EXPECT_TRUE(helped.errors.empty()) << helped.errors;
    }

    const Outcome unknown = runCli({command, "--no-such-option"});
    EXPECT_EQ(unknown.code, 2);
    EXPECT_EQ(unknown.errors,
              "error: unknown option --no-such-option (see zentrel-cli " + command + " --help)\n");
    EXPECT_TRUE(unknown.output.empty()) << unknown.output;

    const Outcome level = runCli({command, "--log-level", "loud"});
    EXPECT_EQ(level.code, 2);
    EXPECT_TRUE(contains(level.errors, "trace, debug, info, notice, warning, error or critical, not loud"))
        << level.errors;
    EXPECT_EQ(std::count(level.errors.begin(), level.errors.end(), '\n'), 1) << level.errors;
  }

  const Outcome top = runCli({"--help"});
  EXPECT_EQ(top.code, 0);
  for (const auto& command : kCommands) EXPECT_TRUE(contains(top.output, "\n  " + command + " ")) << command;
  EXPECT_TRUE(contains(top.output, "--log-level LEVEL")) << top.output;
  EXPECT_TRUE(contains(top.output, "  2  wrong usage")) << top.output;
}

// Faults of usage end before anything is tried (nothing on standard
// output, no joining), with exit code 2 and the fault named on one line.
TEST(CliOptionsTest, UsageErrorsNameTheFaultOnOneLine) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::vector<std::string> join = {"--url", "ws://127.0.0.1:1", "--token", "t"};
  auto with = [&](std::string command, std::vector<std::string> extra) {
    std::vector<std::string> arguments = {std::move(command)};
    arguments.insert(arguments.end(), join.begin(), join.end());
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  };
  const std::vector<Case> cases = {
      {{}, "error: no command given (see zentrel-cli --help)"},
      {{"chat"}, "error: unknown command chat (see zentrel-cli --help)"},
      {{"--log-level", "debug"}, "error: unknown command --log-level (see zentrel-cli --help)"},
      {{"join"}, "error: --url is required (see zentrel-cli join --help)"},
      {{"join", "--url", "ws://127.0.0.1:1"},
       "error: give a token (ZENTREL_TOKEN, --token-file or --token), or --identity and --room to mint one "},
      {with("join", {"--log-level"}), "error: --log-level needs a value (LEVEL) (see zentrel-cli join --help)"},
      {with("send", {}), "error: --data is required (see zentrel-cli send --help)"},
      {with("send", {"--data", "x", "--count", "1.5"}), "error: --count needs a non-negative whole number"},
      {with("rpc-call", {"--method", "m"}), "error: --to is required (see zentrel-cli rpc-call --help)"},
      {with("rpc-call", {"--method", "m", "--to", "a", "--to", "b"}), "error: rpc-call calls one participant"},
      {with("rpc-call", {"--method", "m", "--to", "a", "--duration", "1"}),
       "error: --duration is not an option of rpc-call"},
      {with("rpc-serve", {"--method", "m", "--handler", "shout"}),
       "error: --handler takes echo, upper, reverse or fail"},
      {with("listen", {"--wav", "out.wav"}), "error: --wav is for publish and subscribe"},
      {with("publish", {"--video", "film"}), "error: --video takes pattern, x11 or camera, not film"},
      {with("join", {"stray"}), "error: unexpected argument stray"},
      {{"devices", "--url", "ws://127.0.0.1:1"}, "error: --url is not an option of devices"},
  };
  for (const auto& c : cases) {
    const Outcome result = runCli(c.arguments);
    EXPECT_EQ(result.code, 2) << joined(c.arguments);
    EXPECT_EQ(result.errors.rfind(c.message, 0), 0u) << joined(c.arguments) << ": " << result.errors;
    EXPECT_EQ(std::count(result.errors.begin(), result.errors.end(), '\n'), 1) << result.errors;
    EXPECT_TRUE(result.output.empty()) << joined(c.arguments) << ": " << result.output;
  }
}

// Where the token comes from: one of --token and --token-file, a file that
// can be read and holds something, and all that minting needs. Nothing is
// tried when any of it is wrong.
TEST(CliOptionsTest, CredentialFaultsAreUsageErrors) {
  test::TempDirectory directory;
  const std::string file = (directory.path() / "token").string();
  std::ofstream(file) << "t\n";
  const std::string missing = (directory.path() / "missing").string();
  const std::vector<std::string> join = {"join", "--url", "ws://127.0.0.1:1"};
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), join.begin(), join.end());
    return extra;
  };
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {with({"--token", "t", "--token-file", file}), "error: give --token or --token-file, not both"},
      {with({"--token-file", missing}), "error: --token-file cannot read " + missing + ": No such file or directory"},
      {with({"--token-file", directory.path().string()}), "error: --token-file cannot read "},
      {with({"--token-file", "/dev/null"}), "error: --token-file /dev/null is empty"},
      {with({"--token", ""}), "error: --token needs a value, not an empty text"},
      {with({"--identity", "a", "--room", "r"}), "error: to mint a token, give --identity, --room, an API key"},
      {with({"--identity", "a", "--api-key", "k", "--api-secret-file", file}), "error: to mint a token, give"},
      {with({"--identity", "a", "--room", "r", "--api-key", "k", "--api-secret", "s", "--api-secret-file", file}),
       "error: give --api-secret or --api-secret-file, not both"},
  };
  for (const auto& [arguments, message] : cases) {
    const Outcome result = runCli(arguments);
    EXPECT_EQ(result.code, 2) << joined(arguments);
    EXPECT_EQ(result.errors.rfind(message, 0), 0u) << joined(arguments) << ": " << result.errors;
    EXPECT_EQ(std::count(result.errors.begin(), result.errors.end(), '\n'), 1) << result.errors;
    EXPECT_TRUE(result.output.empty()) << joined(arguments) << ": " << result.output;
  }

  // The help names the sources, in their order, and why arguments are the last resort.
  const Outcome help = runCli({"join", "--help"});
  EXPECT_TRUE(contains(help.output, "credentials, the first that applies:\n  --token-file FILE or --token TOKEN"))
      << help.output;
  EXPECT_TRUE(contains(help.output, "\n  ZENTREL_TOKEN\n")) << help.output;
  EXPECT_TRUE(contains(help.output, "visible to every user of this machine (ps)")) << help.output;
}

// Help is asked for even after a fault, and wins.
TEST(CliOptionsTest, HelpWinsOverEarlierFaults) {
  const Outcome result = runCli({"send", "--no-such-option", "--count", "-3", "--help"});
  EXPECT_EQ(result.code, 0) << result.errors;
  EXPECT_TRUE(contains(result.output, "usage: zentrel-cli send --url URL --data TEXT")) << result.output;
}

// --log-level decides which of the library's lines reach standard error:
// the engine writes a debug line when it starts, which `devices` does.
// --verbose is debug, and the default is warning.
TEST(CliOptionsTest, LogLevelChoosesTheLibraryLinesOnStandardError) {
  struct Case {
    std::vector<std::string> flags;
    bool debugLines;
  };
  const std::vector<Case> cases = {
      {{"--log-level", "debug"}, true},
      {{"--log-level", "trace"}, true},
      {{"--verbose"}, true},
      {{"--verbose", "--log-level", "info"}, false},  // the last one given holds
      {{}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {"devices"};
    arguments.insert(arguments.end(), c.flags.begin(), c.flags.end());
    const Outcome result = runCli(arguments);
    EXPECT_EQ(result.code, 0) << joined(arguments) << ": " << result.errors;
    EXPECT_TRUE(contains(result.output, "video codecs (send)")) << result.output;
    EXPECT_EQ(contains(result.errors, " debug ZentrelSDK "), c.debugLines)
        << joined(arguments) << ": " << result.errors;
  }
}

// A join that fails is a failure, not a usage error.
TEST(CliOptionsTest, AFailedJoinExitsOne) {
  const Outcome result = runCli({"join", "--url", "ws://127.0.0.1:1", "--token", "t"});
  EXPECT_EQ(result.code, 1);
  EXPECT_TRUE(contains(result.errors, "error: could not join")) << result.errors;
}

}  // namespace
}  // namespace zentrel
