/*
 * Builds the webrtcbin engine's objects for callers that know only the abstract factory interface.
 * A connection request copies the allowed address list under the mutex, then blocks while the
 * engine queue builds the connection; sources and tracks are made directly on the calling thread.
 * A track accepts only a source of this engine's own class, so sources have to come from here
 * first. Failure takes two forms: a connection that cannot be built comes back null, while a wrong
 * source or an unsupported feature throws.
 */
#include "engine/gst/gst_peer_connection_factory.h"

#include "engine/engine_queue.h"
#include "engine/gst/gst_audio_track.h"
#include "engine/gst/gst_peer_connection.h"
#include "engine/gst/gst_runtime.h"
#include "engine/gst/gst_video_codec.h"
#include "engine/gst/gst_video_source.h"
#include "engine/gst/gst_video_track.h"

#include <zentrel/errors.h>

#include <zentrel/logging.h>

#include <gst/gst.h>

namespace zentrel::rtc {

std::unique_ptr<PeerConnectionFactory> makeDefaultPeerConnectionFactory(const FactoryState& state) {
  return std::make_unique<gst::GstPeerConnectionFactory>(state);
}

namespace gst {

GstPeerConnectionFactory::GstPeerConnectionFactory(const FactoryState& state) : state_(state) {
  // Runs before any other method can be called, so GStreamer is initialised by the time a source,
  // track or pipeline is made.
  ensureGstInitialized();
}

std::shared_ptr<PeerConnection> GstPeerConnectionFactory::peerConnection(const Configuration& configuration,
                                                                         const MediaConstraints& constraints,
                                                                         std::weak_ptr<PeerConnectionDelegate> delegate) {
  // DTLS-SRTP is the only key agreement webrtcbin has; the constraint needs
  // no handling.
  (void)constraints;
  // Copied before entering the queue, so `mutex_` is not held while the pipeline is built. A list
  // set after this point does not reach this connection.
  const std::vector<std::string> addresses = allowedLocalAddresses();
  // Capturing by reference relies on `runSync` returning only once the lambda has finished. The
  // explicit return type is needed because the two returns differ: a `GstPeerConnection` pointer
  // and `nullptr`.
  return EngineQueue::shared().runSync([&]() -> std::shared_ptr<PeerConnection> {
    try {
      return GstPeerConnection::create(configuration, addresses, delegate);
    } catch (const std::exception& e) {
      // After this the caller sees the same null as when `create` itself returns none; only the
      // log tells the two apart.
      ZT_LOG_OBJ(LogLevel::error, "GstPeerConnectionFactory", std::string("engine unavailable: ") + e.what());
      return nullptr;
    }
  });
}

std::shared_ptr<VideoSource> GstPeerConnectionFactory::videoSource(bool forScreenCast) {
  return std::make_shared<GstVideoSource>(forScreenCast);
}

std::shared_ptr<AudioSource> GstPeerConnectionFactory::audioSource(const MediaConstraints&) {
  // Echo cancellation, noise suppression and gain control are the audio
  // device module's, for every source alike.
  return std::make_shared<GstAudioSource>();
}

std::shared_ptr<VideoTrack> GstPeerConnectionFactory::videoTrack(std::shared_ptr<VideoSource> source,
                                                                 const std::string& trackId) {
  // The cast gives null both for a null source and for another engine's source, so the one check
  // below rejects both.
  auto own = std::dynamic_pointer_cast<GstVideoSource>(source);
  if (!own) throw ZentrelError(ZentrelErrorType::webRTC, "A video track needs a video source of this engine");
  return GstVideoTrack::local(std::move(own), trackId);
}

std::shared_ptr<AudioTrack> GstPeerConnectionFactory::audioTrack(std::shared_ptr<AudioSource> source,
                                                                 const std::string& trackId) {
  auto own = std::dynamic_pointer_cast<GstAudioSource>(source);
  if (!own) throw ZentrelError(ZentrelErrorType::webRTC, "An audio track needs an audio source of this engine");
  return GstAudioTrack::local(std::move(own), trackId);
}

RtpCapabilities GstPeerConnectionFactory::videoSenderCapabilities() { return installedVideoCodecs(); }

std::shared_ptr<KeyProvider> GstPeerConnectionFactory::keyProvider(const KeyProviderOptions&) {
  throwNotSupported("key providers");
}

std::shared_ptr<FrameCryptor> GstPeerConnectionFactory::frameCryptorForSender(std::shared_ptr<RtpSender>,
                                                                              const std::string&,
                                                                              FrameCryptorAlgorithm,
                                                                              std::shared_ptr<KeyProvider>) {
  throwNotSupported("frame cryptors");
}

std::shared_ptr<FrameCryptor> GstPeerConnectionFactory::frameCryptorForReceiver(std::shared_ptr<RtpReceiver>,
                                                                                const std::string&,
                                                                                FrameCryptorAlgorithm,
                                                                                std::shared_ptr<KeyProvider>) {
  throwNotSupported("frame cryptors");
}

void GstPeerConnectionFactory::setAllowedLocalAddresses(std::vector<std::string> addresses) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces the whole list: setting {a, b} and then {c} leaves {c}, and an empty vector clears
  // it.
  allowedLocalAddresses_ = std::move(addresses);
}

std::vector<std::string> GstPeerConnectionFactory::allowedLocalAddresses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The copy is made before the lock is released, so callers can keep it while another thread sets
  // a new list.
  return allowedLocalAddresses_;
}

}  // namespace gst
}  // namespace zentrel::rtc
