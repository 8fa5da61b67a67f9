/*
 * Maps connection and signaling states to fixed names; the views refer to string literals, so they
 * stay valid for the whole run.
 */
#include "engine/peer_connection.h"

namespace zentrel::rtc {

std::string_view toString(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::newState: return ".new";
    case PeerConnectionState::connecting: return ".connecting";
    case PeerConnectionState::connected: return ".connected";
    case PeerConnectionState::disconnected: return ".disconnected";
    case PeerConnectionState::failed: return ".failed";
    case PeerConnectionState::closed: return ".closed";
  }
  // Reached only by a value outside the enum. With no default case, compilers can warn when a new
  // state lacks a name.
  return "unknown";
}

std::string_view toString(SignalingState state) {
  switch (state) {
    case SignalingState::stable: return "stable";
    case SignalingState::haveLocalOffer: return "have-local-offer";
    case SignalingState::haveLocalPrAnswer: return "have-local-pranswer";
    case SignalingState::haveRemoteOffer: return "have-remote-offer";
    case SignalingState::haveRemotePrAnswer: return "have-remote-pranswer";
    case SignalingState::closed: return "closed";
  }
  return "unknown";
}

}  // namespace zentrel::rtc
