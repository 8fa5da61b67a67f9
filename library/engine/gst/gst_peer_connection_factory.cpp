#include "engine/gst/gst_peer_connection_factory.h"

#include "engine/engine_queue.h"
#include "engine/gst/gst_peer_connection.h"
#include "engine/gst/gst_runtime.h"

#include <zentrel/logging.h>

#include <gst/gst.h>

namespace zentrel::rtc {

std::unique_ptr<PeerConnectionFactory> makeDefaultPeerConnectionFactory(const FactoryState& state) {
  return std::make_unique<gst::GstPeerConnectionFactory>(state);
}

namespace gst {

namespace {

bool hasElement(const char* name) {
  GstElementFactory* factory = gst_element_factory_find(name);
  if (!factory) return false;
  gst_object_unref(factory);
  return true;
}

}  // namespace

GstPeerConnectionFactory::GstPeerConnectionFactory(const FactoryState& state) : state_(state) {
  ensureGstInitialized();
}

std::shared_ptr<PeerConnection> GstPeerConnectionFactory::peerConnection(const Configuration& configuration,
                                                                         const MediaConstraints& constraints,
                                                                         std::weak_ptr<PeerConnectionDelegate> delegate) {
  // DTLS-SRTP is the only key agreement webrtcbin has; the constraint needs
  // no handling.
  (void)constraints;
  const std::vector<std::string> addresses = allowedLocalAddresses();
  return EngineQueue::shared().runSync([&]() -> std::shared_ptr<PeerConnection> {
    try {
      return GstPeerConnection::create(configuration, addresses, delegate);
    } catch (const std::exception& e) {
      ZT_LOG_OBJ(LogLevel::error, "GstPeerConnectionFactory", std::string("engine unavailable: ") + e.what());
      return nullptr;
    }
  });
}

std::shared_ptr<VideoSource> GstPeerConnectionFactory::videoSource(bool) { throwNotSupported("video sources"); }

std::shared_ptr<AudioSource> GstPeerConnectionFactory::audioSource(const MediaConstraints&) {
  throwNotSupported("audio sources");
}

std::shared_ptr<VideoTrack> GstPeerConnectionFactory::videoTrack(std::shared_ptr<VideoSource>, const std::string&) {
  throwNotSupported("video tracks");
}

std::shared_ptr<AudioTrack> GstPeerConnectionFactory::audioTrack(std::shared_ptr<AudioSource>, const std::string&) {
  throwNotSupported("audio tracks");
}

RtpCapabilities GstPeerConnectionFactory::videoSenderCapabilities() { return videoCodecsWith(hasElement); }

RtpCapabilities GstPeerConnectionFactory::videoCodecsWith(const std::function<bool(const char*)>& exists) {
  struct Candidate {
    const char* name;
    std::vector<const char*> encoders;  // any one of them will do
    const char* payloader;
    const char* depayloader;
    std::vector<const char*> decoders;  // any one of them will do
  };
  // openh264 first: x264enc comes only with the "ugly" plugin set. AV1 has
  // encoders here but no RTP payloader in GStreamer 1.22, so it is not
  // offered until one is installed.
  static const std::vector<Candidate> candidates = {
      {"VP8", {"vp8enc"}, "rtpvp8pay", "rtpvp8depay", {"vp8dec"}},
      {"H264", {"openh264enc", "x264enc"}, "rtph264pay", "rtph264depay", {"openh264dec", "avdec_h264"}},
      {"VP9", {"vp9enc"}, "rtpvp9pay", "rtpvp9depay", {"vp9dec"}},
      {"AV1", {"av1enc", "rav1enc", "svtav1enc"}, "rtpav1pay", "rtpav1depay", {"av1dec", "dav1ddec"}},
  };
  auto any = [&](const std::vector<const char*>& names) {
    for (const char* name : names) {
      if (exists(name)) return true;
    }
    return false;
  };
  RtpCapabilities capabilities;
  for (const Candidate& candidate : candidates) {
    if (!any(candidate.encoders) || !exists(candidate.payloader) || !exists(candidate.depayloader) ||
        !any(candidate.decoders)) {
      continue;
    }
    RtpCodecCapability codec;
    codec.name = candidate.name;
    codec.kind = MediaType::video;
    codec.clockRate = 90000;
    capabilities.codecs.push_back(std::move(codec));
  }
  return capabilities;
}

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
  allowedLocalAddresses_ = std::move(addresses);
}

std::vector<std::string> GstPeerConnectionFactory::allowedLocalAddresses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return allowedLocalAddresses_;
}

}  // namespace gst
}  // namespace zentrel::rtc
