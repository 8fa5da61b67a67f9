// zentrel-cli: joins a room and acts in it, or lists this machine's devices.
//   devices    list the cameras, audio devices and the video codecs this engine can send
//   join       print the connection state and the room's events
//   listen     print received data and participant events
//   send       send data (topic, reliable or lossy, to everyone or to identities)
//   rpc-call   call a method of another participant and print the answer
//   rpc-serve  answer calls of a method with a built-in handler
// Every command stays until Ctrl-C or --duration, except send and rpc-call,
// which leave once done.
#include <zentrel/camera_capturer.h>
#include <zentrel/logging.h>
#include <zentrel/room.h>

#include <algorithm>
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
#include <vector>

#include "engine/audio_device_module.h"
#include "engine/peer_connection_factory.h"
#include "server/access_token.h"

namespace {

std::atomic<bool> interrupted{false};

void onSignal(int) { interrupted = true; }

void say(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::cout << line << std::endl;
}

std::string who(const std::shared_ptr<zentrel::Participant>& participant) {
  if (!participant) return "(unknown)";
  auto identity = participant->identity();
  return identity ? identity->stringValue() : "(no identity)";
}

class Printer : public zentrel::RoomDelegate {
 public:
  explicit Printer(bool printData) : printData_(printData) {}

  void roomDidUpdateConnectionStateFrom(zentrel::Room&, zentrel::ConnectionState state,
                                        zentrel::ConnectionState old) override {
    say("state: " + std::string(zentrel::toString(old)) + " -> " + std::string(zentrel::toString(state)));
  }
  void roomDidConnect(zentrel::Room& room) override {
    say("event: connected to room " + room.name().value_or("?") + " (" + room.currentSid().value_or("?") + ") as " +
        who(room.localParticipant()) + ", " + std::to_string(room.remoteParticipants().size()) +
        " other participant(s)");
    for (const auto& [identity, participant] : room.remoteParticipants()) {
      say("event: in the room: " + identity.stringValue());
    }
  }
  void roomDidDisconnectWithError(zentrel::Room&, std::optional<zentrel::ZentrelError> error) override {
    say("event: disconnected" + (error ? std::string(" with error: ") + error->what() : std::string()));
    if (error) ended = true;
  }
  void roomDidFailToConnectWithError(zentrel::Room&, std::optional<zentrel::ZentrelError> error) override {
    say("event: failed to connect" + (error ? std::string(": ") + error->what() : std::string()));
  }
  void roomDidUpdateMetadata(zentrel::Room&, std::string metadata) override { say("event: room metadata: " + metadata); }
  void roomParticipantDidConnect(zentrel::Room&, const std::shared_ptr<zentrel::RemoteParticipant>& p) override {
    say("event: participant joined: " + who(p));
  }
  void roomParticipantDidDisconnect(zentrel::Room&, const std::shared_ptr<zentrel::RemoteParticipant>& p) override {
    say("event: participant left: " + who(p));
  }
  void roomParticipantDidUpdateMetadata(zentrel::Room&, const std::shared_ptr<zentrel::Participant>& p,
                                        const std::string& metadata) override {
    say("event: " + who(p) + " metadata: " + metadata);
  }
  void roomParticipantDidUpdateName(zentrel::Room&, const std::shared_ptr<zentrel::Participant>& p,
                                    const std::string& name) override {
    if (!name.empty()) say("event: " + who(p) + " name: " + name);
  }
  void roomParticipantDidUpdateAttributes(zentrel::Room&, const std::shared_ptr<zentrel::Participant>& p,
                                          const std::map<std::string, std::string>& diff) override {
    std::string line = "event: " + who(p) + " attributes:";
    for (const auto& [key, value] : diff) line += " " + key + "=" + value;
    say(line);
  }
  void roomDidUpdateSpeakingParticipants(zentrel::Room&,
                                         const std::vector<std::shared_ptr<zentrel::Participant>>& speakers) override {
    std::string line = "event: speaking:";
    for (const auto& p : speakers) line += " " + who(p);
    say(line);
  }
  void roomParticipantDidReceiveDataForTopic(zentrel::Room&, const std::shared_ptr<zentrel::RemoteParticipant>& p,
                                             const std::string& data, const std::string& topic) override {
    if (!printData_) return;
    say("data from " + who(p) + (topic.empty() ? std::string() : " (topic " + topic + ")") + ": " + data);
  }

  std::atomic<bool> ended{false};

 private:
  const bool printData_;
};

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s COMMAND --url URL (--token TOKEN | --api-key KEY --api-secret SECRET --identity ID --room "
               "NAME) [--duration SECONDS] [--verbose] [command flags]\n"
               "       %s devices [--verbose]\n"
               "commands:\n"
               "  devices                    list the cameras, audio devices and the video codecs this engine can send\n"
               "  join                       print the connection state and events\n"
               "  listen                     print received data and participant events\n"
               "  send --data TEXT [--topic T] [--reliable] [--to ID]... [--count N]\n"
               "  rpc-call --to ID --method M [--payload P] [--timeout SECONDS]\n"
               "  rpc-serve --method M [--handler echo|upper|reverse|fail]\n",
               program, program);
  return 2;
}

struct Options {
  std::string command, url, token, apiKey, apiSecret, identity, room;
  std::optional<double> duration;
  bool verbose = false;
  // send
  std::optional<std::string> data;
  std::optional<std::string> topic;
  bool reliable = false;
  std::vector<std::string> to;
  long count = 1;
  // rpc
  std::string method;
  std::string payload;
  double timeout = 10.0;
  std::string handler = "echo";
};

std::optional<double> number(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || value < 0) return std::nullopt;
  return value;
}

// Parses argv into `o`; returns an exit code on error.
std::optional<int> parse(int argc, char** argv, Options& o) {
  o.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--verbose") {
      o.verbose = true;
      continue;
    }
    if (flag == "--reliable") {
      o.reliable = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "error: %s needs a value\n", flag.c_str());
      return usage(argv[0]);
    }
    const std::string v = argv[++i];
    if (flag == "--url") o.url = v;
    else if (flag == "--token") o.token = v;
    else if (flag == "--api-key") o.apiKey = v;
    else if (flag == "--api-secret") o.apiSecret = v;
    else if (flag == "--identity") o.identity = v;
    else if (flag == "--room") o.room = v;
    else if (flag == "--data") o.data = v;
    else if (flag == "--topic") o.topic = v;
    else if (flag == "--to") o.to.push_back(v);
    else if (flag == "--method") o.method = v;
    else if (flag == "--payload") o.payload = v;
    else if (flag == "--handler") o.handler = v;
    else if (flag == "--duration" || flag == "--timeout" || flag == "--count") {
      auto value = number(v);
      if (!value) {
        std::fprintf(stderr, "error: %s needs a non-negative number\n", flag.c_str());
        return 2;
      }
      if (flag == "--duration") o.duration = *value;
      if (flag == "--timeout") o.timeout = *value;
      if (flag == "--count") o.count = static_cast<long>(*value);
    } else {
      std::fprintf(stderr, "error: unknown flag %s\n", flag.c_str());
      return usage(argv[0]);
    }
  }
  static const std::vector<std::string> commands = {"join", "listen", "send", "rpc-call", "rpc-serve"};
  if (std::find(commands.begin(), commands.end(), o.command) == commands.end()) {
    std::fprintf(stderr, "error: unknown command %s\n", o.command.c_str());
    return usage(argv[0]);
  }
  if (o.url.empty()) {
    std::fprintf(stderr, "error: --url is required\n");
    return usage(argv[0]);
  }
  if (o.command == "send" && !o.data) {
    std::fprintf(stderr, "error: send needs --data\n");
    return 2;
  }
  if (o.command == "rpc-call" && (o.to.size() != 1 || o.method.empty())) {
    std::fprintf(stderr, "error: rpc-call needs one --to and a --method\n");
    return 2;
  }
  if (o.command == "rpc-serve" && o.method.empty()) {
    std::fprintf(stderr, "error: rpc-serve needs a --method\n");
    return 2;
  }
  static const std::vector<std::string> handlers = {"echo", "upper", "reverse", "fail"};
  if (std::find(handlers.begin(), handlers.end(), o.handler) == handlers.end()) {
    std::fprintf(stderr, "error: unknown handler %s (echo, upper, reverse, fail)\n", o.handler.c_str());
    return 2;
  }
  if (o.token.empty()) {
    if (o.apiKey.empty() || o.apiSecret.empty() || o.identity.empty() || o.room.empty()) {
      std::fprintf(stderr, "error: give --token, or --api-key, --api-secret, --identity and --room to mint one\n");
      return usage(argv[0]);
    }
    zentrel::server::AccessTokenClaims claims;
    claims.apiKey = o.apiKey;
    claims.identity = o.identity;
    claims.grant.room = o.room;
    claims.notBefore = zentrel::server::AccessToken::nowSeconds();
    claims.expiresAt = claims.notBefore + 3600;
    o.token = zentrel::server::AccessToken::mint(claims, o.apiSecret);
  }
  return std::nullopt;
}

zentrel::RpcHandler builtInHandler(const std::string& name) {
  return [name](const zentrel::RpcInvocationData& call) -> std::string {
    say("rpc: " + call.callerIdentity.stringValue() + " called with " + std::to_string(call.payload.size()) +
        " byte(s)");
    std::string out = call.payload;
    if (name == "upper") {
      std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    } else if (name == "reverse") {
      std::reverse(out.begin(), out.end());
    } else if (name == "fail") {
      throw zentrel::RpcError(2000, "zentrel-cli refuses", call.payload);
    }
    return out;
  };
}

// Sends the data --count times; returns the exit code.
int runSend(zentrel::Room& room, const Options& o) {
  zentrel::DataPublishOptions options;
  options.topic = o.topic;
  options.reliable = o.reliable;
  for (const auto& identity : o.to) options.destinationIdentities.emplace_back(identity);
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < o.count && !interrupted; ++i) {
    try {
      room.localParticipant()->publishData(*o.data, options);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error: send failed after %ld message(s): %s\n", i, e.what());
      return 1;
    }
    if (o.count > 1 && (i + 1) % 1000 == 0) say("sent " + std::to_string(i + 1) + " of " + std::to_string(o.count));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  say("sent " + std::to_string(o.count) + " message(s) of " + std::to_string(o.data->size()) + " byte(s) in " +
      std::to_string(seconds) + " s (" + (o.reliable ? "reliable" : "lossy") + ")");
  // A sent message is handed to the data channel, not yet delivered: the
  // leave travels on the signal connection and could reach the server
  // first, which then drops what is still on its way. Give it a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return 0;
}

int runCall(zentrel::Room& room, const Options& o) {
  const auto start = std::chrono::steady_clock::now();
  try {
    const std::string response = room.localParticipant()->performRpc(o.to.front(), o.method, o.payload, o.timeout);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    say("response (" + std::to_string(ms) + " ms): " + response);
    return 0;
  } catch (const zentrel::RpcError& e) {
    std::fprintf(stderr, "error: call failed: %d %s%s\n", e.code(), e.message().c_str(),
                 e.data().empty() ? "" : (" (" + e.data() + ")").c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: call failed: %s\n", e.what());
  }
  return 1;
}

// Lists what this machine can capture and send; needs no room.
int runDevices() {
  const auto cameras = zentrel::CameraCapturer::captureDevices();
  if (cameras.empty()) {
    say("cameras: none");
  } else {
    say("cameras:");
    for (const auto& camera : cameras) {
      say("  " + camera.path + ": " + camera.name);
      for (const auto& format : camera.formats) {
        say("    " + std::to_string(format.dimensions.width) + "x" + std::to_string(format.dimensions.height) + " " +
            format.pixelFormat + (format.fps > 0 ? " " + std::to_string(format.fps) + " fps" : std::string()));
      }
    }
  }

  auto& audio = zentrel::rtc::sharedAudioDeviceModule();
  for (const auto& [type, label] : {std::pair{1, "audio inputs:"}, std::pair{0, "audio outputs:"}}) {
    say(label);
    for (const auto& device : audio.devices(type)) {
      say("  " + device.deviceId + ": " + device.name + (device.isDefault ? " (default)" : ""));
    }
  }

  try {
    const auto capabilities = zentrel::rtc::PeerConnectionFactory::shared().videoSenderCapabilities();
    if (capabilities.codecs.empty()) {
      say("video codecs (send): none");
    } else {
      say("video codecs (send):");
      for (const auto& codec : capabilities.codecs) say("  " + codec.mimeType());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: cannot list the video codecs: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage(argv[0]);
  if (std::string(argv[1]) == "devices") {
    bool verbose = false;
    for (int i = 2; i < argc; ++i) {
      if (std::string(argv[i]) != "--verbose") {
        std::fprintf(stderr, "error: devices takes no flag but --verbose\n");
        return usage(argv[0]);
      }
      verbose = true;
    }
    zentrel::logging::bootstrap(std::make_shared<zentrel::StreamLogHandler>(
        zentrel::StreamLogHandler::Stream::standardError, verbose ? zentrel::LogLevel::debug : zentrel::LogLevel::warning));
    return runDevices();
  }
  Options o;
  if (auto code = parse(argc, argv, o)) return *code;
  // Library log lines go to standard error; events to standard output.
  zentrel::logging::bootstrap(std::make_shared<zentrel::StreamLogHandler>(
      zentrel::StreamLogHandler::Stream::standardError, o.verbose ? zentrel::LogLevel::debug : zentrel::LogLevel::warning));

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  auto printer = std::make_shared<Printer>(o.command == "listen" || o.command == "join");
  auto session = zentrel::Room::create(printer);
  say("joining " + o.url + "...");
  try {
    session->connect(o.url, o.token);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: could not join: %s\n", e.what());
    return 1;
  }

  int code = 0;
  if (o.command == "send") {
    code = runSend(*session, o);
  } else if (o.command == "rpc-call") {
    code = runCall(*session, o);
  } else {
    if (o.command == "rpc-serve") {
      try {
        session->registerRpcMethod(o.method, builtInHandler(o.handler));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
      }
      say("serving " + o.method + " (" + o.handler + ")");
    }
    const auto start = std::chrono::steady_clock::now();
    while (!interrupted && !printer->ended) {
      if (o.duration &&
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= *o.duration) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (printer->ended) {
    std::fprintf(stderr, "error: the session ended: %s\n",
                 session->disconnectError() ? session->disconnectError()->what() : "unknown");
    return 1;
  }
  session->disconnect();
  say("left the room");
  return code;
}
