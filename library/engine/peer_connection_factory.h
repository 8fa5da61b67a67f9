#pragma once

#include "engine/audio_track.h"
#include "engine/configuration.h"
#include "engine/frame_cryptor.h"
#include "engine/key_provider.h"
#include "engine/media_constraints.h"
#include "engine/peer_connection.h"
#include "engine/rtp_parameters.h"
#include "engine/video_track.h"
#include "support/state_sync.h"

#include <zentrel/audio_manager_types.h>

#include <memory>
#include <string>
#include <vector>

namespace zentrel::rtc {

using zentrel::AudioDeviceModuleType;

/// Settings read once when the process-wide factory is built.
struct FactoryState {
  AudioDeviceModuleType admType = AudioDeviceModuleType::audioEngine;
  bool bypassVoiceProcessing = false;
  /// Set when the factory has been built; later changes have no effect.
  bool isInitialized = false;

  bool operator==(const FactoryState&) const = default;
};

/// Makes every engine object. Its operations run on the engine queue (a call
/// from elsewhere runs there while the caller waits).
class PeerConnectionFactory {
 public:
  /// The process-wide factory, built on first use.
  static PeerConnectionFactory& shared();
  static StateSync<FactoryState>& state();

  virtual ~PeerConnectionFactory() = default;

  /// A new peer connection, or none when the engine cannot make one.
  virtual std::shared_ptr<PeerConnection> peerConnection(const Configuration& configuration,
                                                         const MediaConstraints& constraints,
                                                         std::weak_ptr<PeerConnectionDelegate> delegate) = 0;
  virtual std::shared_ptr<VideoSource> videoSource(bool forScreenCast) = 0;
  virtual std::shared_ptr<AudioSource> audioSource(const MediaConstraints& constraints) = 0;
  virtual std::shared_ptr<VideoTrack> videoTrack(std::shared_ptr<VideoSource> source, const std::string& trackId) = 0;
  virtual std::shared_ptr<AudioTrack> audioTrack(std::shared_ptr<AudioSource> source, const std::string& trackId) = 0;
  /// Video codecs this engine can encode and packetise.
  virtual RtpCapabilities videoSenderCapabilities() = 0;

  virtual std::shared_ptr<KeyProvider> keyProvider(const KeyProviderOptions& options) = 0;
  virtual std::shared_ptr<FrameCryptor> frameCryptorForSender(std::shared_ptr<RtpSender> sender,
                                                              const std::string& participantId,
                                                              FrameCryptorAlgorithm algorithm,
                                                              std::shared_ptr<KeyProvider> keyProvider) = 0;
  virtual std::shared_ptr<FrameCryptor> frameCryptorForReceiver(std::shared_ptr<RtpReceiver> receiver,
                                                                const std::string& participantId,
                                                                FrameCryptorAlgorithm algorithm,
                                                                std::shared_ptr<KeyProvider> keyProvider) = 0;

  /// The local addresses ICE may gather candidates on, for peer connections
  /// made afterwards; empty (the default) means every interface. Tests and
  /// the local server set "127.0.0.1" so that no packet leaves loopback. When
  /// set, it is the whole list: a configuration's `gatherOnLoopback` adds
  /// nothing to it.
  virtual void setAllowedLocalAddresses(std::vector<std::string> addresses) = 0;
  virtual std::vector<std::string> allowedLocalAddresses() const = 0;
};

/// Builds the engine this library ships with (defined by the engine's
/// implementation).
std::unique_ptr<PeerConnectionFactory> makeDefaultPeerConnectionFactory(const FactoryState& state);

/// The error of an operation this engine does not provide yet:
/// `ZentrelError(webRTC, "not supported by this engine yet: <operation>")`.
[[noreturn]] void throwNotSupported(const std::string& operation);

}  // namespace zentrel::rtc
