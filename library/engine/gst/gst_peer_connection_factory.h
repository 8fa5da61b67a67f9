#pragma once

#include "engine/peer_connection_factory.h"

#include <mutex>

namespace zentrel::rtc::gst {

/// The factory of the webrtcbin engine.
///
/// Implemented: peer connections (offer/answer, candidates, data channels,
/// connection states, transceivers, statistics), audio and video sources
/// and tracks, and the video codecs this installation can send. Not yet:
/// frame cryptors and key providers; those throw `ZentrelError(webRTC, "not supported by this
/// engine yet: ...")`.
class GstPeerConnectionFactory : public PeerConnectionFactory {
 public:
  explicit GstPeerConnectionFactory(const FactoryState& state);

  std::shared_ptr<PeerConnection> peerConnection(const Configuration& configuration,
                                                 const MediaConstraints& constraints,
                                                 std::weak_ptr<PeerConnectionDelegate> delegate) override;
  std::shared_ptr<VideoSource> videoSource(bool forScreenCast) override;
  std::shared_ptr<AudioSource> audioSource(const MediaConstraints& constraints) override;
  std::shared_ptr<VideoTrack> videoTrack(std::shared_ptr<VideoSource> source, const std::string& trackId) override;
  std::shared_ptr<AudioTrack> audioTrack(std::shared_ptr<AudioSource> source, const std::string& trackId) override;
  RtpCapabilities videoSenderCapabilities() override;
  std::shared_ptr<KeyProvider> keyProvider(const KeyProviderOptions& options) override;
  std::shared_ptr<FrameCryptor> frameCryptorForSender(std::shared_ptr<RtpSender> sender,
                                                      const std::string& participantId,
                                                      FrameCryptorAlgorithm algorithm,
                                                      std::shared_ptr<KeyProvider> keyProvider) override;
  std::shared_ptr<FrameCryptor> frameCryptorForReceiver(std::shared_ptr<RtpReceiver> receiver,
                                                        const std::string& participantId,
                                                        FrameCryptorAlgorithm algorithm,
                                                        std::shared_ptr<KeyProvider> keyProvider) override;
  void setAllowedLocalAddresses(std::vector<std::string> addresses) override;
  std::vector<std::string> allowedLocalAddresses() const override;

 private:
  const FactoryState state_;
  mutable std::mutex mutex_;
  std::vector<std::string> allowedLocalAddresses_;
};

}  // namespace zentrel::rtc::gst
