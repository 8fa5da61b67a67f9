#include "engine/peer_connection_factory.h"

#include "engine/engine_queue.h"

#include <zentrel/errors.h>

namespace zentrel::rtc {

StateSync<FactoryState>& PeerConnectionFactory::state() {
  static StateSync<FactoryState> instance{FactoryState{}};
  return instance;
}

PeerConnectionFactory& PeerConnectionFactory::shared() {
  // Built once, on the engine queue; the settings are read then and frozen.
  // Never destroyed: connections torn down at exit may still reach it.
  static PeerConnectionFactory* instance = EngineQueue::shared().runSync([] {
    FactoryState settings = state().mutate([](FactoryState& s) {
      s.isInitialized = true;
      return s;
    });
    return makeDefaultPeerConnectionFactory(settings).release();
  });
  return *instance;
}

void throwNotSupported(const std::string& operation) {
  throw ZentrelError(ZentrelErrorType::webRTC, "not supported by this engine yet: " + operation);
}

}  // namespace zentrel::rtc
