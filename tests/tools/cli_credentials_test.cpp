#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "platform/test_temp_directory.h"
#include "test_server.h"

namespace zentrel {
namespace {

using namespace std::chrono_literals;

// `zentrel-cli join` with no token among its arguments joins the local
// server three ways, all at once: with ZENTREL_TOKEN; with --token-file (a
// file ending in a newline), which wins over a ZENTREL_TOKEN that would not
// do; and with a token minted for --identity and --room from the API key and
// secret in the environment, which wins over ZENTREL_TOKEN too.
TEST(CliCredentialsTest, JoinsWithATokenFromTheEnvironmentAFileOrMinted) {
  const server::ServerOptions options = test::testServerOptions();
  auto server = test::startTestServer(test::Transport::plain, options);
  const std::string room = "vault";
  test::TempDirectory directory;
  const std::string tokenFile = (directory.path() / "token").string();
  std::ofstream(tokenFile) << server->mintToken("from-file", room) << "\n";

  struct Case {
    std::string identity;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
  };
  const std::vector<Case> cases = {
      {"from-environment", {}, {"ZENTREL_TOKEN=" + server->mintToken("from-environment", room)}},
      {"from-file", {"--token-file", tokenFile}, {"ZENTREL_TOKEN=not-a-token"}},
      {"minted",
       {"--identity", "minted", "--room", room},
       {"ZENTREL_TOKEN=not-a-token", "ZENTREL_API_KEY=" + options.apiKey, "ZENTREL_API_SECRET=" + options.apiSecret}},
  };
  std::vector<std::unique_ptr<test::ChildProcess>> clients;
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {"join", "--url", server->url(), "--duration", "90"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    clients.push_back(std::make_unique<test::ChildProcess>(ZENTREL_CLI, arguments, c.environment));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].identity);
    auto& client = *clients[i];
    EXPECT_TRUE(client.waitForOutput("event: connected to room " + room + " (", 60s))
        << client.output() << client.errors();
    EXPECT_TRUE(client.waitForOutput(") as " + cases[i].identity + ", ", 1s)) << client.output();
  }
  for (auto& client : clients) client->signal(SIGINT);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].identity);
    EXPECT_EQ(clients[i]->waitForExit(30s), 0) << clients[i]->errors();
  }
}

}  // namespace
}  // namespace zentrel
