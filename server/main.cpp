// zentrel-server: the local development server.
//
//   zentrel-server [--bind ADDRESS] [--port PORT] [--api-key KEY] [--api-secret-file FILE | --api-secret SECRET]
//                  [--tls-cert FILE --tls-key FILE] [--subscriber-primary true|false]
//                  [--ping-interval SECONDS] [--ping-timeout SECONDS]
//   zentrel-server token --identity ID --room NAME [--name NAME] [--metadata TEXT] [--ttl SECONDS]
//                  [--no-publish] [--no-subscribe] [--no-publish-data] [--no-update-metadata] [--hidden]
//                  [--api-key KEY] [--api-secret-file FILE | --api-secret SECRET]
//
// The key and secret may also come from ZENTREL_API_KEY and ZENTREL_API_SECRET,
// which, unlike arguments, other users of the machine cannot read.
#include <openssl/rand.h>
#include <zentrel/logging.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "server/request_limits.h"
#include "server/secret_file.h"
#include "server/server.h"

namespace {

using zentrel::server::AccessToken;
using zentrel::server::AccessTokenClaims;
using zentrel::server::Server;
using zentrel::server::ServerOptions;

// What parse found on the command line. Options are keyed by their full spelling, dashes included;
// a repeated option keeps its last value, while a repeated flag counts once.
struct Arguments {
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
};

// Options that stand alone. parse looks here first, so a name in this set never consumes the
// argument after it; a new switch missing from it is rejected as unknown.
const std::set<std::string> kFlagNames = {"--no-publish",         "--no-subscribe", "--no-publish-data",
                                          "--no-update-metadata", "--hidden",       "--help"};

Arguments parse(const std::vector<std::string>& args, const std::set<std::string>& known) {
  Arguments out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (kFlagNames.count(arg)) {
      out.flags.insert(arg);
      continue;
    }
    if (!known.count(arg)) throw std::runtime_error("unknown option " + arg);
    if (i + 1 >= args.size()) throw std::runtime_error(arg + " needs a value");
    // The extra ++i steps over the value. With --port 8080 --help, index 0 stores 8080 and moves i
    // to 1, the loop goes on to 2, and --help becomes a flag.
    out.values[arg] = args[++i];
  }
  return out;
}

// Looks an option up in order of precedence: the command line, then the environment variable if
// one is named, then the fallback. An option given with an empty value still wins over the
// environment, while a variable that is set but empty counts as unset.
std::string value(const Arguments& args, const std::string& name, const char* environment = nullptr,
                  const std::string& fallback = {}) {
  if (auto it = args.values.find(name); it != args.values.end()) return it->second;
  if (environment) {
    if (const char* env = std::getenv(environment); env && *env) return env;
  }
  return fallback;
}

// The API secret: from --api-secret or --api-secret-file (not both), else
// from the environment.
std::string secret(const Arguments& args) {
  const auto given = args.values.find("--api-secret");
  const auto file = args.values.find("--api-secret-file");
  if (given != args.values.end() && file != args.values.end()) {
    throw std::runtime_error("give --api-secret or --api-secret-file, not both");
  }
  if (file != args.values.end()) return zentrel::server::readSecretFile(file->second);
  return value(args, "--api-secret", "ZENTREL_API_SECRET");
}

int integer(const Arguments& args, const std::string& name, int fallback) {
  auto it = args.values.find(name);
  if (it == args.values.end()) return fallback;
  std::size_t used = 0;
  // std::stoi itself throws on text that does not begin with a number and on values beyond int,
  // but it stops quietly at the first character after the digits. Comparing used with the length
  // catches that: 60s gives 60 with used 2 of 3, and is refused.
  const int number = std::stoi(it->second, &used);
  if (used != it->second.size()) throw std::runtime_error(name + " needs a number");
  return number;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns twice as many characters as bytes asked for, the high half of each byte first: 0xa7
// becomes a7.
std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> data(bytes);
  // Any result but 1 means the buffer was not filled with random bytes. Without the throw, its
  // initial zeros would become a predictable secret.
  if (RAND_bytes(data.data(), static_cast<int>(data.size())) != 1) throw std::runtime_error("no randomness");
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Whole KiB or MiB, as the limits are given.
std::string sizeText(std::size_t bytes) {
  // Exact multiples of 1 MiB print as MiB, the rest as KiB: 2097152 gives 2 MiB and 1572864 gives
  // 1536 KiB.
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  return std::to_string(bytes / 1024) + " KiB";
}

// Built from a default ConnectionLimits, so the help follows a change to those defaults. The 4 MiB
// that clients read is plain text and has to be kept in step by hand.
std::string limitsText() {
  const zentrel::server::ConnectionLimits limits;
  return "Limits of each connection:\n"
         "  signal message   " + sizeText(limits.maxMessageBytes) +
         " each way, under the 4 MiB clients read: a larger request is\n"
         "                   dropped (answered LIMIT_EXCEEDED), a larger participant list split\n"
         "  send queue       " + sizeText(limits.sendQueueBytes) +
         "; a client that fills it, or leaves a write unfinished for " +
         std::to_string(limits.writeTimeout.count() / 1000) + " s,\n"
         "                   is disconnected\n"
         "  request header   " + sizeText(limits.requestHeaderBytes) +
         " with the access token in it (HTTP 431 past it)\n"
         "  access token     " + sizeText(zentrel::server::kMaxTokenBytes) + " (HTTP 401 past it)\n";
}

void usage() {
  std::cout << "usage:\n"
               "  zentrel-server [--bind ADDRESS] [--port PORT] [--api-key KEY]\n"
               "                 [--api-secret-file FILE | --api-secret SECRET]\n"
               "                 [--tls-cert FILE --tls-key FILE] [--subscriber-primary true|false]\n"
               "                 [--ping-interval SECONDS] [--ping-timeout SECONDS]\n"
               "  zentrel-server token --identity ID --room NAME [--name NAME] [--metadata TEXT]\n"
               "                 [--ttl SECONDS] [--no-publish] [--no-subscribe] [--no-publish-data]\n"
               "                 [--no-update-metadata] [--hidden] [--api-key KEY]\n"
               "                 [--api-secret-file FILE | --api-secret SECRET]\n"
               "The key comes from --api-key, else ZENTREL_API_KEY; the secret from --api-secret or\n"
               "--api-secret-file (the whole file, less the line breaks that end it), else from\n"
               "ZENTREL_API_SECRET. --api-secret is visible to every user of this machine (ps shows\n"
               "arguments): prefer --api-secret-file or ZENTREL_API_SECRET.\n"
               "The server listens on 127.0.0.1 unless --bind names another address.\n"
            << "Requests past a limit are refused (metadata " << zentrel::server::kMaxMetadataBytes << " bytes, "
            << zentrel::server::kMaxTracksPerParticipant << " tracks, ...): docs/architecture.md, \"Server limits\".\n"
            << limitsText();
}

int mintCommand(const std::vector<std::string>& rest) {
  const Arguments args =
      parse(rest, {"--identity", "--room", "--name", "--metadata", "--ttl", "--api-key", "--api-secret",
                   "--api-secret-file"});
  if (args.flags.count("--help")) {
    usage();
    return 0;
  }
  AccessTokenClaims claims;
  claims.apiKey = value(args, "--api-key", "ZENTREL_API_KEY");
  const std::string apiSecret = secret(args);
  claims.identity = value(args, "--identity");
  claims.grant.room = value(args, "--room");
  claims.name = value(args, "--name");
  claims.metadata = value(args, "--metadata");
  if (claims.apiKey.empty() || apiSecret.empty()) throw std::runtime_error("an API key and secret are required");
  if (claims.identity.empty() || claims.grant.room.empty())
    throw std::runtime_error("--identity and --room are required");
  const int ttl = integer(args, "--ttl", 6 * 3600);
  if (ttl <= 0) throw std::runtime_error("--ttl must be positive");
  // The permissions are granted unless a --no- flag withdraws them; hidden works the other way and
  // is set only by its flag.
  claims.grant.canPublish = !args.flags.count("--no-publish");
  claims.grant.canSubscribe = !args.flags.count("--no-subscribe");
  claims.grant.canPublishData = !args.flags.count("--no-publish-data");
  claims.grant.canUpdateMetadata = !args.flags.count("--no-update-metadata");
  claims.grant.hidden = args.flags.count("--hidden") > 0;
  const std::int64_t now = AccessToken::nowSeconds();
  // Both ends come from one clock reading, so they lie exactly ttl seconds apart. The sum is
  // 64-bit, and even the largest int cannot overflow it.
  claims.notBefore = now;
  claims.expiresAt = now + ttl;
  std::cout << AccessToken::mint(claims, apiSecret) << "\n";
  return 0;
}

// Runs the server until SIGINT or SIGTERM. Options are checked and the certificate files read
// before Server::start, so a bad argument throws before the server is started.
int serveCommand(const std::vector<std::string>& rest) {
  const Arguments args =
      parse(rest, {"--bind", "--port", "--api-key", "--api-secret", "--api-secret-file", "--tls-cert", "--tls-key",
                   "--subscriber-primary", "--ping-interval", "--ping-timeout"});
  if (args.flags.count("--help")) {
    usage();
    return 0;
  }
  zentrel::logging::bootstrap(std::make_shared<zentrel::StreamLogHandler>(
      zentrel::StreamLogHandler::Stream::standardOutput, zentrel::LogLevel::info));
  ServerOptions options;
  options.bindAddress = value(args, "--bind", nullptr, "127.0.0.1");
  const int port = integer(args, "--port", 7880);
  // Must come before the cast: 65536 would narrow to 0, and 0 is a valid request for a free port.
  if (port < 0 || port > 65535) throw std::runtime_error("--port out of range");
  options.port = static_cast<std::uint16_t>(port);
  options.apiKey = value(args, "--api-key", "ZENTREL_API_KEY");
  options.apiSecret = secret(args);
  // True only when both are missing. A key or secret found in the environment counts as given, so
  // a run with just one of the two ends in the throw below.
  const bool generated = options.apiKey.empty() && options.apiSecret.empty();
  if (generated) {
    // Nothing built in: a fresh secret for this run only.
    options.apiKey = "dev-" + randomHex(4);
    // 32 random bytes make 64 hex digits; the key above gets 8 after its dev- prefix.
    options.apiSecret = randomHex(32);
  } else if (options.apiKey.empty() || options.apiSecret.empty()) {
    throw std::runtime_error("give both an API key and an API secret (or neither for a development run)");
  }
  const std::string cert = value(args, "--tls-cert");
  const std::string key = value(args, "--tls-key");
  if (cert.empty() != key.empty()) throw std::runtime_error("--tls-cert and --tls-key go together");
  if (!cert.empty()) {
    options.tlsCertificateChainPem = readFile(cert);
    options.tlsPrivateKeyPem = readFile(key);
  }
  const std::string primary = value(args, "--subscriber-primary", nullptr, "true");
  if (primary != "true" && primary != "false") throw std::runtime_error("--subscriber-primary takes true or false");
  options.subscriberPrimary = primary == "true";
  options.pingInterval = integer(args, "--ping-interval", options.pingInterval);
  options.pingTimeout = integer(args, "--ping-timeout", options.pingTimeout);

  // Signals are taken synchronously below; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // New threads inherit this mask, so it has to be set before Server::start. With a signal left
  // unblocked in some thread, its default action could end the process before sigwait took it and
  // stop() ran.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto server = Server::start(options);
  std::cout << "zentrel-server listening on " << server->url() << " (API key " << options.apiKey << ")\n";
  if (generated) {
    std::cout << "No API key and secret were given: this run uses a generated secret.\n"
                 "Development token (identity \"dev\", room \"dev\", valid 24 hours):\n"
              << server->mintToken("dev", "dev", std::chrono::hours(24)) << "\n";
  }
  // This thread now sleeps until a signal, so text still buffered for a pipe or file might not
  // show until shutdown.
  std::cout.flush();
  int received = 0;
  sigwait(&signals, &received);
  std::cout << "Shutting down...\n";
  server->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    // Only the first argument selects the command, and it is removed before parsing. Everything
    // else, including no arguments at all, goes to the server command.
    if (!args.empty() && args[0] == "token") {
      return mintCommand(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    return serveCommand(args);
  } catch (const std::exception& e) {
    // Exceptions from either command, those of std::stoi included, end here with exit status 1.
    // The message goes to standard error, which keeps it out of a captured token.
    std::cerr << "zentrel-server: " << e.what() << "\n";
    return 1;
  }
}
