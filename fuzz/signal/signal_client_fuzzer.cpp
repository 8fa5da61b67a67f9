// Feeds arbitrary WebSocket frames to a connected signal client's message
// handling: decoding (binary, or JSON for text frames; the first byte picks)
// and the handling of every response case, with the client's queues open.
// The client is connected for real to an in-process server on loopback, and
// the handling of each frame is awaited before the next one.
#include <google/protobuf/stubs/logging.h>
#include <zentrel/logging.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/ignored_events.h"
#include "common/test_support.h"
#include "server/server.h"
#include "signal/signal_client.h"

namespace {

using namespace zentrel;

struct Harness {
  std::unique_ptr<server::Server> server;
  std::shared_ptr<SignalClient> client;
  std::shared_ptr<SignalClientDelegate> delegate;
  std::string token;

  void connect() {
    client->cleanUp();
    test::runBlocking(client->connect(server->url(), token));
    test::runBlocking(client->resumeQueues());
  }
};

Harness* harness = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  logging::bootstrap(std::make_shared<StreamLogHandler>(StreamLogHandler::Stream::standardError, LogLevel::critical));
  server::ServerOptions options;
  options.apiKey = "fuzz";
  options.apiSecret = "fuzz-secret";
  options.pingInterval = 30;
  options.pingTimeout = 60;
  harness = new Harness;
  harness->server = server::Server::start(options);
  harness->token = harness->server->mintToken("fuzzer", "room", std::chrono::hours(24 * 365));
  harness->client = SignalClient::create();
  harness->delegate = std::make_shared<test::IgnoredSignalEvents>();  // every event, handled as a no-op
  harness->client->setDelegate(harness->delegate);
  harness->connect();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (harness->client->connectionState() != ConnectionState::connected) harness->connect();
  WebSocketMessage message;
  message.type = (data[0] & 1) ? WebSocketMessage::Type::text : WebSocketMessage::Type::binary;
  message.data.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  TaskHandle handling = harness->client->onWebSocketMessage(message);
  test::runBlocking(handling.wait());
  return 0;
}
