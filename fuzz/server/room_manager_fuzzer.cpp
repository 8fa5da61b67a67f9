// Feeds sequences of signal requests from several participants to the
// server's room manager, as its WebSocket front end would: four
// participants with different grants join one room over fake connections,
// then each record of the input is one participant's request, or its
// connection closing, resuming or joining again.
//
// Media is off: the room manager is told not to negotiate, so no peer
// connection is made and nothing needs the network or the engine. The
// m-lines of an offer are applied as a peer session reports them once it
// has answered (RoomManager::applyOfferedMediaLines), so tracks are
// announced, unpublished and subscribed to; what only a peer connection
// does (forwarding, keyframes, candidates, data packets) is not reached.
//
// Input: one byte of server options, then records of one byte (action in
// the high bits, participant in the low two) and, for requests, a length
// (2 bytes, little-endian) and that many bytes. A request that decodes has
// every string "$<n>" replaced by the n-th track or participant sid the
// server has sent so far (sids are random), and is encoded again; one that
// does not decode is passed on as it is.
//
// Checked: every response the server sends encodes (as its connection
// would encode it), nothing leaks, and nothing crashes.
#include "server/room_manager.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <zentrel/logging.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/signal_codec.h"
#include "server/access_token.h"
#include "server/media_lines.h"

namespace {

using namespace zentrel;
using namespace zentrel::server;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

constexpr const char* kRoom = "room";
constexpr const char* kApiKey = "fuzz";
constexpr const char* kApiSecret = "fuzz-secret";

struct Participant {
  std::string identity;
  RoomGrant grant;
  bool autoSubscribe = true;
};

// Everything a grant can refuse, and a hidden participant.
const std::array<Participant, 4> kParticipants = {{
    {"alice", {}, true},
    {"bob", {}, false},
    {"carol", {.canPublish = false, .canUpdateMetadata = false}, true},
    {"dave", {.hidden = true}, true},
}};

std::array<std::string, 4> tokens;

// Every string of `message` that begins with `prefix`, recursively.
void collectStrings(const Message& message, std::set<std::string>& out) {
  const auto* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      auto take = [&](const std::string& value) {
        if (value.rfind("PA_", 0) == 0 || value.rfind("TR_", 0) == 0) out.insert(value);
      };
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          take(reflection->GetRepeatedString(message, field, i));
        }
      } else {
        take(reflection->GetString(message, field));
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          collectStrings(reflection->GetRepeatedMessage(message, field, i), out);
        }
      } else {
        collectStrings(reflection->GetMessage(message, field), out);
      }
    }
  }
}

// Replaces every string "$<n>" of `message` (map entries aside) with the
// n-th of `sids`.
void substituteSids(Message& message, const std::vector<std::string>& sids) {
  if (sids.empty()) return;
  const auto* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  auto replacement = [&](const std::string& value) -> const std::string* {
    if (value.size() < 2 || value[0] != '$') return nullptr;
    std::size_t n = 0;
    for (char c : std::string_view(value).substr(1)) {
      if (c < '0' || c > '9') return nullptr;
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return &sids[n % sids.size()];
  };
  for (const FieldDescriptor* field : fields) {
    if (field->is_map()) continue;
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          if (const auto* sid = replacement(reflection->GetRepeatedString(message, field, i))) {
            reflection->SetRepeatedString(&message, field, i, *sid);
          }
        }
      } else if (const auto* sid = replacement(reflection->GetString(message, field))) {
        reflection->SetString(&message, field, *sid);
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          substituteSids(*reflection->MutableRepeatedMessage(&message, field, i), sids);
        }
      } else {
        substituteSids(*reflection->MutableMessage(&message, field), sids);
      }
    }
  }
}

class Harness;

// A participant's WebSocket as the room manager sees it. Like the real one,
// it encodes what is sent, drops what is sent once it is closing, and
// reports its end to the room manager after a close, on a later turn.
class FakeConnection final : public SignalConnection, public std::enable_shared_from_this<FakeConnection> {
 public:
  FakeConnection(Harness& harness, int participant) : harness_(harness), participant_(participant) {}

  void send(const proto::SignalResponse& response) override;
  void close() override;
  std::string remoteAddress() const override { return "fuzz"; }

  bool open() const { return state_ == State::open; }
  bool ended() const { return state_ == State::ended; }
  // The far end closed it.
  void end() { state_ = State::ended; }

 private:
  enum class State { open, closing, ended };
  Harness& harness_;
  int participant_;
  State state_ = State::open;
};

class Harness {
 public:
  explicit Harness(std::uint8_t flags) {
    ServerOptions options;
    options.apiKey = kApiKey;
    options.apiSecret = kApiSecret;
    options.subscriberPrimary = (flags & 1) != 0;
    // Away participants leave at once, or may resume (until the run ends).
    options.departureTimeout = (flags & 2) != 0 ? 0 : 30;
    manager_ = std::make_unique<RoomManager>(io_.get_executor(), options);
    manager_->setNegotiates(false);
    auto observe = [this](const std::string&, const proto::SignalRequest&) { ++requestsTaken_; };
    manager_->setRequestObserver(observe);
    for (int i = 0; i < static_cast<int>(kParticipants.size()); ++i) open(i, false);
  }

  ~Harness() {
    manager_->shutdown();
    io_.poll();
    manager_.reset();
    io_.poll();
  }

  void request(int participant, std::string_view bytes) {
    auto& connection = connections_[participant];
    if (!connection || connection->ended()) return;
    proto::SignalRequest request;
    try {
      request = SignalCodec::decodeSignalRequest(bytes);
    } catch (const std::exception&) {
      manager_->onMessage(*connection, bytes, false);
      return;
    }
    substituteSids(request, sids_);
    const int taken = requestsTaken_;
    manager_->onMessage(*connection, SignalCodec::encode(request), false);
    // What the participant's peer session would report, had it answered the
    // offer: only for an offer the room manager took from the participant.
    if (request.has_offer() && requestsTaken_ > taken) {
      manager_->applyOfferedMediaLines(kRoom, kParticipants[participant].identity,
                                       parseMediaLines(request.offer().sdp()));
    }
  }

  void text(int participant, std::string_view bytes) {
    if (auto& connection = connections_[participant]; connection && !connection->ended()) {
      manager_->onMessage(*connection, bytes, true);
    }
  }

  // The participant's end closes its WebSocket.
  void closeConnection(int participant) {
    auto& connection = connections_[participant];
    if (!connection || connection->ended()) return;
    connection->end();
    manager_->onClose(*connection);
  }

  // A new WebSocket of the participant: resuming its session, or joining
  // afresh (which replaces its session in the room).
  void open(int participant, bool resume) {
    QueryItems query{{"access_token", tokens[participant]}, {"protocol", "12"}};
    if (!kParticipants[participant].autoSubscribe) query["auto_subscribe"] = "0";
    if (resume) {
      query["reconnect"] = "1";
      query["sid"] = participantSids_[participant];
    }
    auto connection = std::make_shared<FakeConnection>(*this, participant);
    connections_[participant] = connection;
    manager_->onOpen(connection, query);
  }

  void run() { io_.poll(); }

  // From FakeConnection.
  void sent(int participant, const proto::SignalResponse& response) {
    if (response.has_join()) participantSids_[participant] = response.join().participant().sid();
    std::set<std::string> found;
    collectStrings(response, found);
    for (const auto& sid : found) {
      if (known_.insert(sid).second) sids_.push_back(sid);
    }
  }
  void closed(std::shared_ptr<FakeConnection> connection) {
    auto onEnd = [this, connection] {
      if (connection->ended()) return;
      connection->end();
      manager_->onClose(*connection);
    };
    boost::asio::post(io_, onEnd);
  }

 private:
  boost::asio::io_context io_;
  std::unique_ptr<RoomManager> manager_;
  std::array<std::shared_ptr<FakeConnection>, 4> connections_;
  std::array<std::string, 4> participantSids_;
  std::set<std::string> known_;
  std::vector<std::string> sids_;  // in the order the server sent them
  int requestsTaken_ = 0;
};

void FakeConnection::send(const proto::SignalResponse& response) {
  if (state_ != State::open) return;
  (void)SignalCodec::encode(response);  // throws, and so ends the run, if it cannot go out
  harness_.sent(participant_, response);
}

void FakeConnection::close() {
  if (state_ != State::open) return;
  state_ = State::closing;
  harness_.closed(shared_from_this());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  logging::bootstrap(std::make_shared<StreamLogHandler>(StreamLogHandler::Stream::standardError, LogLevel::critical));
  const std::int64_t now = AccessToken::nowSeconds();
  for (std::size_t i = 0; i < kParticipants.size(); ++i) {
    AccessTokenClaims claims;
    claims.apiKey = kApiKey;
    claims.identity = kParticipants[i].identity;
    claims.name = kParticipants[i].identity + " the fuzzer";
    claims.grant = kParticipants[i].grant;
    claims.grant.room = kRoom;
    claims.notBefore = now;
    claims.expiresAt = now + 10 * 365 * 24 * 3600;
    tokens[i] = AccessToken::mint(claims, kApiSecret);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  if (input.empty()) return 0;
  Harness harness(input[0]);
  input = input.subspan(1);
  harness.run();
  while (!input.empty()) {
    const std::uint8_t record = input[0];
    input = input.subspan(1);
    const int participant = record & 3;
    const int action = record >> 2;
    if (action < 48) {  // most records are requests
      if (input.size() < 2) break;
      const std::size_t length = std::min<std::size_t>(input[0] | (input[1] << 8), input.size() - 2);
      const auto* bytes = reinterpret_cast<const char*>(input.data() + 2);
      if (action < 44) {
        harness.request(participant, std::string_view(bytes, length));
      } else {
        harness.text(participant, std::string_view(bytes, length));
      }
      input = input.subspan(2 + length);
    } else if (action < 54) {
      harness.closeConnection(participant);
    } else if (action < 60) {
      harness.open(participant, true);
    } else {
      harness.open(participant, false);
    }
    harness.run();
  }
  return 0;
}
