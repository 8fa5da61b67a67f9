#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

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

// Runs the CLI to its end and reads both its streams to their end (the
// shared ChildProcess may not have drained its pipes yet when the process
// is seen to exit, and these tests read everything it wrote).
Outcome runCli(const std::vector<std::string>& arguments) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<std::string> args{ZENTREL_CLI};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, ZENTREL_CLI, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) throw std::runtime_error("cannot start " + std::string(ZENTREL_CLI));

  Outcome outcome;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&outcome.output, &outcome.errors};
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int open = 2;
  while (open > 0) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buffer[4096];
      const auto count = ::read(fds[i].fd, buffer, sizeof buffer);
      if (count > 0) {
        into[i]->append(buffer, static_cast<std::size_t>(count));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (open > 0) ::kill(pid, SIGKILL);
  for (const auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (open == 0 && WIFEXITED(status)) outcome.code = WEXITSTATUS(status);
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
      {{"join", "--url", "ws://127.0.0.1:1"}, "error: give --token, or --api-key"},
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
