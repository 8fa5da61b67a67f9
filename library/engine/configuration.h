#pragma once

#include "engine/ice_server.h"

#include <vector>

namespace zentrel::rtc {

enum class SdpSemantics { planB = 0, unifiedPlan = 1 };
enum class ContinualGatheringPolicy { gatherOnce = 0, gatherContinually = 1 };
enum class CandidateNetworkPolicy { all = 0, lowCost = 1 };
enum class TcpCandidatePolicy { enabled = 0, disabled = 1 };
/// Raw values are the public `IceTransportPolicy` numbers of the room's
/// connect options.
enum class IceTransportPolicy { none = 0, relay = 1, noHost = 2, all = 3 };

/// The configuration of a peer connection.
struct Configuration {
  SdpSemantics sdpSemantics = SdpSemantics::unifiedPlan;
  ContinualGatheringPolicy continualGatheringPolicy = ContinualGatheringPolicy::gatherOnce;
  CandidateNetworkPolicy candidateNetworkPolicy = CandidateNetworkPolicy::all;
  TcpCandidatePolicy tcpCandidatePolicy = TcpCandidatePolicy::enabled;
  std::vector<IceServer> iceServers;
  IceTransportPolicy iceTransportPolicy = IceTransportPolicy::all;
  /// False for a connection that only counts what it receives (a media
  /// server): received streams are depayloaded but never decoded, and make
  /// no tracks.
  bool decodeReceivedMedia = true;
  /// Whether a received video stream that has packets but nothing it can
  /// decode yet keeps asking the sender for a keyframe until it has one.
  /// False for a connection whose owner asks its senders itself (a media
  /// server, which knows which streams it forwards).
  bool askForKeyFrames = true;
  /// Also gather on loopback addresses, in addition to every other
  /// interface. For a server reached on this machine: ICE skips loopback
  /// otherwise, and a host whose only interface is loopback gathers nothing.
  /// The factory's allowed local addresses, when set, are the only ones used
  /// and this has no effect. Read when the connection is made.
  bool gatherOnLoopback = false;

  bool operator==(const Configuration&) const = default;
};

}  // namespace zentrel::rtc
