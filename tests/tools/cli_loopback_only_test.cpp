#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "common/child_process.h"
#include "common/network_namespace.h"
#include "test_server.h"

namespace zentrel {
namespace {

using namespace std::chrono_literals;

// On a host whose only interface is loopback, `zentrel-cli join` reaches a
// local server (its state turns connected only once its primary transport
// has connected), and a reliable message from `zentrel-cli send` arrives:
// both tools' transports made ICE, DTLS and SCTP on loopback.
TEST(CliLoopbackOnlyTest, JoinsALocalServerAndReceivesReliableData) {
  if (!test::insideLoopbackNamespace()) {
    if (const auto reason = test::loopbackNamespaceUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
    test::rerunInLoopbackNamespace();
    return;
  }
  auto server = test::startTestServer(test::Transport::plain, test::testServerOptions());
  const std::string room = "attic";
  test::ChildProcess receiver(ZENTREL_CLI, {"join", "--url", server->url(), "--duration", "90"},
                              {"ZENTREL_TOKEN=" + server->mintToken("receiver", room)});
  ASSERT_TRUE(receiver.waitForOutput("state: .connecting -> .connected", 40s)) << receiver.output() << receiver.errors();

  test::ChildProcess sender(ZENTREL_CLI, {"send", "--url", server->url(), "--data", "over loopback", "--reliable"},
                            {"ZENTREL_TOKEN=" + server->mintToken("sender", room)});
  const auto sent = sender.waitForExit(40s);
  ASSERT_TRUE(sent.has_value()) << sender.output() << sender.errors();
  EXPECT_EQ(*sent, 0) << sender.output() << sender.errors();
  EXPECT_TRUE(receiver.waitForOutput("data from sender: over loopback", 20s)) << receiver.output() << receiver.errors();

  receiver.signal(SIGINT);
  const auto left = receiver.waitForExit(30s);
  ASSERT_TRUE(left.has_value()) << receiver.output() << receiver.errors();
  EXPECT_EQ(*left, 0) << receiver.errors();
  EXPECT_NE(receiver.output().find("left the room"), std::string::npos) << receiver.output();
}

}  // namespace
}  // namespace zentrel
