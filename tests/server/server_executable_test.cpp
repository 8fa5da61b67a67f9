/*
 * Runs the server executable as a real child process and judges it from outside, by exit status,
 * output and, for a running server, a signal connection made to it. Two ways of running the child
 * are used: ServerProcess, which reads standard output through a pipe, and the shared
 * test::ChildProcess, where standard error is checked too. The token tests verify what the command
 * printed with the same secret through secretFor. The server tests listen on port 0, so they must
 * read the address from the output before they can connect, and they end the server with SIGTERM,
 * expecting status 0.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/test_support.h"
#include "platform/test_temp_directory.h"
#include "server/server.h"
#include "signal/signal_client.h"

extern char** environ;

namespace zentrel {
namespace {

using namespace std::chrono_literals;

// The zentrel-server executable as a child process, its standard output
// read line by line.
class ServerProcess {
 public:
  // The environment given here replaces the parent's whole environment, so a key or secret set in
  // the shell running the tests cannot reach the child. Both vectors are taken by value because
  // argv and envp point into their strings, which must live until posix_spawn returns.
  explicit ServerProcess(std::vector<std::string> args, std::vector<std::string> environment = {}) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Inserted before the pointers are collected: growing the vector afterwards could move the
    // strings and leave argv dangling.
    args.insert(args.begin(), ZENTREL_SERVER_EXECUTABLE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go, or the pipe would stay open after the child
    // exits and readLine would never see the end of the output.
    close(out[1]);
    output_ = fdopen(out[0], "r");
  }
  ~ServerProcess() {
    // A test that stops early leaves the child running, so it is killed and reaped here. The check
    // on pid_ matters: kill with -1 would signal every process the user may signal.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      wait();
    }
    if (output_) fclose(output_);
  }

  // Blocks until a line or the end of the output, which gives nullopt. A line longer than 4095
  // characters comes back in several pieces.
  std::optional<std::string> readLine() {
    char buffer[4096];
    if (!fgets(buffer, sizeof buffer, output_)) return std::nullopt;
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  // Returns only once the child has closed its output. Each line gets its newline back, so output
  // that isn't empty ends with one.
  std::string readAll() {
    std::string all;
    while (auto line = readLine()) all += *line + "\n";
    return all;
  }
  void signal(int number) { kill(pid_, number); }
  // Gives the exit status, or -1 if a signal ended the child. Setting exited_ keeps the destructor
  // from killing a process id that is already reaped and may belong to another process.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  FILE* output_ = nullptr;
};

// The key lookup that AccessToken::verify is given: only key1 has a secret.
std::optional<std::string> secretFor(std::string_view key) {
  if (key == "key1") return std::string("secret1");
  return std::nullopt;
}

TEST(ServerExecutableTest, TokenCommandMintsAVerifiableToken) {
  ServerProcess mint({"token", "--api-key", "key1", "--identity", "alice", "--room", "studio", "--name", "Alice",
                      "--ttl", "600", "--no-publish"},
                     {"ZENTREL_API_SECRET=secret1"});
  // The output is read to its end before waiting, so the child cannot block on a full pipe while
  // the test waits for its exit.
  const std::string token = mint.readAll();
  ASSERT_EQ(mint.wait(), 0);
  const auto now = server::AccessToken::nowSeconds();
  // The last character is the newline after the token, which is not part of it.
  const auto claims = server::AccessToken::verify(token.substr(0, token.size() - 1), secretFor, now);
  EXPECT_EQ(claims.identity, "alice");
  EXPECT_EQ(claims.name, "Alice");
  EXPECT_EQ(claims.grant.room, "studio");
  EXPECT_FALSE(claims.grant.canPublish);
  EXPECT_TRUE(claims.grant.canSubscribe);
  // The child took its time before now was read: a token minted one second earlier leaves 599,
  // hence the tolerance.
  EXPECT_NEAR(static_cast<double>(claims.expiresAt - now), 600, 5);

  // The identity is left out here, so the command must fail without printing a token.
  ServerProcess incomplete({"token", "--api-key", "key1", "--room", "studio"}, {"ZENTREL_API_SECRET=secret1"});
  EXPECT_EQ(incomplete.readAll(), "");
  EXPECT_EQ(incomplete.wait(), 1);
}

// The secret may come from a file: the whole file, less its final newline.
// One that cannot be read, and a secret given both ways, end the command
// with the fault named on standard error; nothing is minted.
TEST(ServerExecutableTest, TheSecretMayComeFromAFile) {
  test::TempDirectory directory;
  const std::string file = (directory.path() / "secret").string();
  std::ofstream(file) << "secret1\n";
  const std::vector<std::string> mint = {"token", "--api-key", "key1", "--identity", "alice", "--room", "studio"};
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), mint.begin(), mint.end());
    return extra;
  };

  // The environment holds a different secret, so the token verifies against secret1 only if the
  // file's secret was the one used.
  test::ChildProcess fromFile(ZENTREL_SERVER_EXECUTABLE, with({"--api-secret-file", file}),
                              {"ZENTREL_API_SECRET=not-this-one"});
  ASSERT_EQ(fromFile.waitForExit(), 0) << fromFile.errors();
  const std::string token = fromFile.output();
  ASSERT_FALSE(token.empty());
  const auto claims = server::AccessToken::verify(token.substr(0, token.size() - 1), secretFor,
                                                  server::AccessToken::nowSeconds());
  EXPECT_EQ(claims.identity, "alice");

  struct Case {
    std::vector<std::string> extra;
    std::string error;
  };
  // The last case names a readable file and the right secret, so only giving both can be the
  // reason for refusing.
  const std::vector<Case> cases = {
      {{"--api-secret-file", file + ".missing"},
       "zentrel-server: cannot read " + file + ".missing: No such file or directory\n"},
      {{"--api-secret-file", directory.path().string()},
       "zentrel-server: cannot read " + directory.path().string() + ": Is a directory\n"},
      {{"--api-secret-file", file, "--api-secret", "secret1"},
       "zentrel-server: give --api-secret or --api-secret-file, not both\n"},
  };
  for (const auto& c : cases) {
    test::ChildProcess refused(ZENTREL_SERVER_EXECUTABLE, with(c.extra));
    EXPECT_EQ(refused.waitForExit(), 1) << c.error;
    EXPECT_EQ(refused.errors(), c.error);
    EXPECT_EQ(refused.output(), "");
  }
}

TEST(ServerExecutableTest, WithoutKeyAndSecretPrintsAWorkingDevelopmentToken) {
  ServerProcess server({"--port", "0"});
  std::string url;
  std::string token;
  while (auto line = server.readLine()) {
    if (line->rfind("zentrel-server listening on ", 0) == 0) {
      // The prefix is 28 characters long; the address runs from there to the next space.
      url = line->substr(28, line->find(' ', 28) - 28);
    } else if (line->rfind("eyJ", 0) == 0) {
      token = *line;
      // Stops at the token because the server keeps running and a further read could block. The
      // address must therefore be printed before it.
      break;
    }
  }
  ASSERT_EQ(url.rfind("ws://127.0.0.1:", 0), 0u) << url;
  ASSERT_FALSE(token.empty());

  auto client = SignalClient::create();
  const auto response = test::runBlocking(client->connect(url, token));
  const auto& join = std::get<proto::JoinResponse>(response);
  EXPECT_EQ(join.participant().identity(), "dev");
  EXPECT_EQ(join.room().name(), "dev");
  client->cleanUp();

  server.signal(SIGTERM);
  // Status 0 shows that the server handled the signal: one killed by it would give -1.
  EXPECT_EQ(server.wait(), 0);
}

// The server's log (its standard output) quotes names from outside on the
// line that names them: a newline in an identity or a track name cannot
// start a line of its own, nor an escape sequence reach the terminal.
TEST(ServerExecutableTest, NamesWithNewlinesAreLoggedOnOneLine) {
  test::ChildProcess server(ZENTREL_SERVER_EXECUTABLE, {"--port", "0"},
                            {"ZENTREL_API_KEY=key1", "ZENTREL_API_SECRET=secret1"});
  const std::string listening = "zentrel-server listening on ";
  // Waits for the end of the listening line, so the address cut out below is complete.
  ASSERT_TRUE(server.waitForOutput(" (API key key1)\n")) << server.output() << server.errors();
  const std::string started = server.output();
  const auto at = started.find(listening) + listening.size();
  const std::string url = started.substr(at, started.find(' ', at) - at);

  // Shaped like a log entry, so that it would pass for one if it ever began a line.
  const std::string forged = "2030-01-01T00:00:00+0000 critical ZentrelSDK : RoomManager.forged admin joined";
  server::AccessTokenClaims claims;
  claims.apiKey = "key1";
  claims.identity = "mallory\n" + forged;
  claims.grant.room = "studio";
  claims.notBefore = server::AccessToken::nowSeconds();
  claims.expiresAt = claims.notBefore + 600;
  auto client = SignalClient::create();
  test::runBlocking(client->connect(url, server::AccessToken::mint(claims, "secret1")));
  test::runBlocking(client->resumeQueues());
  const auto nothing = [](proto::AddTrackRequest&) { return 0; };
  test::runBlocking(client->sendAddTrack<int>("cid-1", "cam\r\n" + forged + "\x1b[2J", proto::VIDEO, proto::CAMERA,
                                              proto::Encryption::NONE, nothing));
  // The cid closes the entry for the track, so once it shows, both names have been logged.
  ASSERT_TRUE(server.waitForOutput(", cid cid-1)\n")) << server.output();
  client->cleanUp();
  server.signal(SIGTERM);
  EXPECT_EQ(server.waitForExit(), 0);

  const std::string log = server.output();
  // A backslash and the letter n, two printable characters in place of the newline.
  const std::string escaped = "\\n" + forged;
  EXPECT_NE(log.find(" Participant mallory" + escaped + " (PA_"), std::string::npos) << log;
  EXPECT_NE(log.find(" publishes track TR_"), std::string::npos) << log;
  EXPECT_NE(log.find(" (cam\\r" + escaped + "\\x1b[2J, cid cid-1)\n"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_EQ(log.find('\r'), std::string::npos) << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.rfind(forged, 0), 0u) << "a forged line: " << line;
  }
}

}  // namespace
}  // namespace zentrel
