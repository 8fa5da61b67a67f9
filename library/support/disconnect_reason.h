#pragma once

#include <zentrel/errors.h>

// The reasons the server gives for ending a session are the protocol's
// DisconnectReason (zentrel_models.pb.h); declared here without the
// generated header so this stays light to include.
namespace zentrel::proto {
enum DisconnectReason : int;
}

namespace zentrel {

/// The error a server disconnect reason stands for; any reason without a
/// kind of its own gives `unknown`. No message.
ZentrelError errorFromDisconnectReason(proto::DisconnectReason reason);

/// The same from the number on the wire; a number the schema does not name
/// gives `unknown`.
ZentrelError errorFromDisconnectReason(int reason);

}  // namespace zentrel
