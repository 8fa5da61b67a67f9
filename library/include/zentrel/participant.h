#pragma once

#include <zentrel/participant_ids.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace zentrel {

struct ImplAccess;

class ParticipantDelegate;
class TrackPublication;

/// What kind of client a participant is. Raw values are stable.
enum class ParticipantKind : int { unknown = 0, standard = 1, ingress = 2, egress = 3, sip = 4, agent = 5 };
/// "unknown", "standard", "ingress", "egress", "sip", "agent".
std::string_view toString(ParticipantKind kind);

/// The state an agent participant announces in its "zt.agent.state" attribute.
enum class AgentState : int {
  unknown = 0,
  disconnected = 1,
  connecting = 2,
  initializing = 3,
  listening = 4,
  thinking = 5,
  speaking = 6
};
/// "Unknown", "Disconnected", "Connecting", "Initializing", "Listening", "Thinking", "Speaking".
std::string_view toString(AgentState state);

/// The server's estimate of a participant's connection.
enum class ConnectionQuality : int { unknown = 0, poor = 1, good = 2, excellent = 3, lost = 4 };
/// "unknown", "poor", "good", "excellent", "lost".
std::string_view toString(ConnectionQuality quality);

/// What a participant's token lets it do. Compared over every field.
struct ParticipantPermissions {
  bool canSubscribe = false;
  bool canPublish = false;
  bool canPublishData = false;
  /// Raw values of the track sources it may publish (camera 1, microphone 2,
  /// screen-share video 3, screen-share audio 4; 0 for anything else).
  std::set<int> canPublishSources;
  bool hidden = false;
  bool recorder = false;

  bool operator==(const ParticipantPermissions&) const = default;
};

/// Somebody in a room: this client (`LocalParticipant`) or another one
/// (`RemoteParticipant`). Every accessor reads one consistent snapshot.
/// Changes are reported to the participant's delegates and, mirrored, to
/// the room's, on their delegate queues, never inline.
class Participant : public std::enable_shared_from_this<Participant> {
 public:
  using Sid = ParticipantSid;
  using Identity = ParticipantIdentity;
  using Kind = ParticipantKind;
  /// Seconds since 1 January 1970, as the server gives them.
  using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

  struct State {
    std::optional<Sid> sid;
    std::optional<Identity> identity;
    std::optional<std::string> name;
    float audioLevel = 0;
    bool isSpeaking = false;
    std::optional<std::string> metadata;
    std::optional<Date> joinedAt;
    Kind kind = Kind::unknown;
    ConnectionQuality connectionQuality = ConnectionQuality::unknown;
    ParticipantPermissions permissions;
    std::map<std::string, std::shared_ptr<TrackPublication>> trackPublications;
    std::map<std::string, std::string> attributes;

    bool operator==(const State&) const = default;
  };

  class Impl;

  virtual ~Participant();
  Participant(const Participant&) = delete;
  Participant& operator=(const Participant&) = delete;

  std::optional<Sid> sid() const;
  std::optional<Identity> identity() const;
  std::optional<std::string> name() const;
  float audioLevel() const;
  bool isSpeaking() const;
  std::optional<std::string> metadata() const;
  std::optional<Date> joinedAt() const;
  Kind kind() const;
  ConnectionQuality connectionQuality() const;
  ParticipantPermissions permissions() const;
  std::map<std::string, std::shared_ptr<TrackPublication>> trackPublications() const;
  std::map<std::string, std::string> attributes() const;
  /// All of the above in one snapshot.
  State state() const;
  /// For agent participants, the state their "zt.agent.state" attribute names.
  AgentState agentState() const;

  /// "zentrel.<Type>-<sid>", or the object's hash in place of an absent sid.
  std::string id() const;
  /// "<Type>(sid: <sid>)".
  std::string description() const;
  /// Equality and hash of the whole state snapshot.
  bool isEqual(const Participant& other) const;
  std::size_t hash() const;

  void addDelegate(const std::shared_ptr<ParticipantDelegate>& delegate);
  void removeDelegate(const std::shared_ptr<ParticipantDelegate>& delegate);
  void removeAllDelegates();

 protected:
  explicit Participant(std::shared_ptr<Impl> impl);
  virtual std::string_view typeName() const = 0;

 private:
  // The library's own code reaches the implementation through ImplAccess.
  friend struct ImplAccess;
  friend class LocalParticipant;
  friend class RemoteParticipant;
  Impl& impl() const { return *impl_; }
  std::shared_ptr<Impl> impl_;
};

}  // namespace zentrel
