// zentrel-cli join: joins a room, prints the connection state and the
// room's events as they happen, and leaves on Ctrl-C or after --duration.
#include <zentrel/logging.h>
#include <zentrel/room.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "server/access_token.h"

namespace {

std::atomic<bool> interrupted{false};

void onSignal(int) { interrupted = true; }

void say(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::cout << line << std::endl;
}

class Printer : public zentrel::RoomDelegate {
 public:
  void roomDidUpdateConnectionStateFrom(zentrel::Room&, zentrel::ConnectionState state,
                                        zentrel::ConnectionState old) override {
    say("state: " + std::string(zentrel::toString(old)) + " -> " + std::string(zentrel::toString(state)));
  }
  void roomDidConnect(zentrel::Room& room) override {
    say("event: connected to room " + room.name().value_or("?") + " (" + room.currentSid().value_or("?") +
        ") as " + room.localParticipant()->identity().value_or(zentrel::ParticipantIdentity("?")).stringValue() + ", " + std::to_string(room.remoteParticipants().size()) +
        " other participant(s)");
  }
  void roomDidDisconnectWithError(zentrel::Room&, std::optional<zentrel::ZentrelError> error) override {
    say("event: disconnected" + (error ? std::string(" with error: ") + error->what() : std::string()));
    if (error) ended = true;
  }
  void roomDidFailToConnectWithError(zentrel::Room&, std::optional<zentrel::ZentrelError> error) override {
    say("event: failed to connect" + (error ? std::string(": ") + error->what() : std::string()));
  }
  void roomDidUpdateMetadata(zentrel::Room&, std::string metadata) override { say("event: metadata: " + metadata); }
  std::atomic<bool> ended{false};
};

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s join --url URL (--token TOKEN | --api-key KEY --api-secret SECRET --identity ID --room "
               "NAME) [--identity ID] [--room NAME] [--duration SECONDS] [--verbose]\n",
               program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "join") return usage(argv[0]);
  std::string url, token, apiKey, apiSecret, identity, room;
  std::optional<double> duration;
  bool verbose = false;
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (flag == "--verbose") {
      verbose = true;
      continue;
    }
    if (!(v = value())) {
      std::fprintf(stderr, "error: %s needs a value\n", flag.c_str());
      return usage(argv[0]);
    }
    if (flag == "--url") url = *v;
    else if (flag == "--token") token = *v;
    else if (flag == "--api-key") apiKey = *v;
    else if (flag == "--api-secret") apiSecret = *v;
    else if (flag == "--identity") identity = *v;
    else if (flag == "--room") room = *v;
    else if (flag == "--duration") {
      char* end = nullptr;
      duration = std::strtod(v->c_str(), &end);
      if (end == v->c_str() || *end != '\0' || *duration < 0) {
        std::fprintf(stderr, "error: --duration needs a number of seconds\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "error: unknown flag %s\n", flag.c_str());
      return usage(argv[0]);
    }
  }
  if (url.empty()) {
    std::fprintf(stderr, "error: --url is required\n");
    return usage(argv[0]);
  }
  if (token.empty()) {
    if (apiKey.empty() || apiSecret.empty() || identity.empty() || room.empty()) {
      std::fprintf(stderr, "error: give --token, or --api-key, --api-secret, --identity and --room to mint one\n");
      return usage(argv[0]);
    }
    zentrel::server::AccessTokenClaims claims;
    claims.apiKey = apiKey;
    claims.identity = identity;
    claims.grant.room = room;
    claims.notBefore = zentrel::server::AccessToken::nowSeconds();
    claims.expiresAt = claims.notBefore + 3600;
    token = zentrel::server::AccessToken::mint(claims, apiSecret);
  }
  // Library log lines go to standard error; events to standard output.
  zentrel::logging::bootstrap(std::make_shared<zentrel::StreamLogHandler>(
      zentrel::StreamLogHandler::Stream::standardError, verbose ? zentrel::LogLevel::debug : zentrel::LogLevel::warning));

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  auto printer = std::make_shared<Printer>();
  auto session = zentrel::Room::create(printer);
  say("joining " + url + "...");
  try {
    session->connect(url, token);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: could not join: %s\n", e.what());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  while (!interrupted && !printer->ended) {
    if (duration && std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= *duration) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (printer->ended) {
    std::fprintf(stderr, "error: the session ended: %s\n",
                 session->disconnectError() ? session->disconnectError()->what() : "unknown");
    return 1;
  }
  session->disconnect();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  say("left the room");
  return 0;
}
