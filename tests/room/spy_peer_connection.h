/*
 * Wraps a real peer connection so that a test can read back which negotiation calls it received,
 * while the real engine still does the work. The factory makes each connection through the
 * process-wide engine, puts a spy around it, keeps that spy in a field for the test and returns it
 * to the caller. Offers, answers, descriptions, ICE candidates and closes are first noted as short
 * strings and then forwarded; the remaining calls pass through without a trace. One mutex guards
 * the list of strings, so a test may read it while other threads drive the connection.
 */
#pragma once

#include "engine/peer_connection_factory.h"

#include <mutex>
#include <string>
#include <vector>

namespace zentrel::test {

/// A real engine connection with a record of the calls it was given.
class SpyPeerConnection : public rtc::PeerConnection {
 public:
  // `inner` must not be null: the forwarding methods dereference it unchecked. SpyFactory tests
  // for null before wrapping.
  explicit SpyPeerConnection(std::shared_ptr<rtc::PeerConnection> inner) : inner_(std::move(inner)) {}

  // Returns a copy taken under the lock, so the caller can iterate over it while new calls are
  // still being recorded.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<std::string> callsStartingWith(const std::string& prefix) const {
    std::vector<std::string> matching;
    for (const auto& call : calls()) {
      // With position 0, `rfind` can match only at the very start. "offer" therefore finds both
      // "offer" and "offer IceRestart", and an empty prefix matches every call.
      if (call.rfind(prefix, 0) == 0) matching.push_back(call);
    }
    return matching;
  }
  const std::shared_ptr<rtc::PeerConnection>& inner() const { return inner_; }

  void offerForConstraints(const rtc::MediaConstraints& constraints, DescriptionCompletion completion) override {
    // Only the presence of the key counts, not its value: an entry set to "false" would still be
    // recorded as "offer IceRestart".
    auto restart = constraints.mandatory.find(rtc::kMediaConstraintsIceRestart);
    // Recorded before forwarding, so the entry is there by the time the completion runs. It shows
    // that the call was made, not that it succeeded.
    record(std::string("offer") + (restart != constraints.mandatory.end() ? " IceRestart" : ""));
    inner_->offerForConstraints(constraints, std::move(completion));
  }
  void answerForConstraints(const rtc::MediaConstraints& constraints, DescriptionCompletion completion) override {
    record("answer");
    inner_->answerForConstraints(constraints, std::move(completion));
  }
  void setLocalDescription(const SessionDescription& description, Completion completion) override {
    record("setLocal " + std::string(toString(description.type)));
    inner_->setLocalDescription(description, std::move(completion));
  }
  void setRemoteDescription(const SessionDescription& description, Completion completion) override {
    record("setRemote " + std::string(toString(description.type)));
    inner_->setRemoteDescription(description, std::move(completion));
  }
  void addIceCandidate(const IceCandidate& candidate, Completion completion) override {
    // The entry carries the whole candidate line, so a test can tell candidates apart and check
    // the order in which they were added.
    record("addIce " + candidate.sdp);
    inner_->addIceCandidate(candidate, std::move(completion));
  }
  // Forwarded without an entry, so a configuration change can't be seen in `calls()`.
  bool setConfiguration(const rtc::Configuration& configuration) override {
    return inner_->setConfiguration(configuration);
  }
  rtc::SignalingState signalingState() const override { return inner_->signalingState(); }
  rtc::PeerConnectionState connectionState() const override { return inner_->connectionState(); }
  std::optional<SessionDescription> localDescription() const override { return inner_->localDescription(); }
  std::optional<SessionDescription> remoteDescription() const override { return inner_->remoteDescription(); }
  std::shared_ptr<rtc::DataChannel> dataChannel(const std::string& label,
                                                const rtc::DataChannelConfiguration& configuration) override {
    return inner_->dataChannel(label, configuration);
  }
  std::shared_ptr<rtc::RtpTransceiver> addTransceiver(rtc::MediaType mediaType,
                                                      const rtc::RtpTransceiverInit& init) override {
    return inner_->addTransceiver(mediaType, init);
  }
  std::shared_ptr<rtc::RtpTransceiver> addTransceiverWithTrack(std::shared_ptr<rtc::MediaStreamTrack> track,
                                                               const rtc::RtpTransceiverInit& init) override {
    return inner_->addTransceiverWithTrack(std::move(track), init);
  }
  // The engine's own objects are handed out unwrapped; what a caller does on them directly leaves
  // no entry.
  std::vector<std::shared_ptr<rtc::RtpTransceiver>> transceivers() const override { return inner_->transceivers(); }
  std::vector<std::shared_ptr<rtc::RtpSender>> senders() const override { return inner_->senders(); }
  bool removeTrack(std::shared_ptr<rtc::RtpSender> sender) override { return inner_->removeTrack(std::move(sender)); }
  void statistics(StatsCompletion completion) override { inner_->statistics(std::move(completion)); }
  void statisticsForSender(std::shared_ptr<rtc::RtpSender> sender, StatsCompletion completion) override {
    inner_->statisticsForSender(std::move(sender), std::move(completion));
  }
  void statisticsForReceiver(std::shared_ptr<rtc::RtpReceiver> receiver, StatsCompletion completion) override {
    inner_->statisticsForReceiver(std::move(receiver), std::move(completion));
  }
  void close() override {
    // One entry per explicit call: closing twice gives two, and destroying the spy without closing
    // gives none.
    record("close");
    inner_->close();
  }
  void setDelegate(std::weak_ptr<rtc::PeerConnectionDelegate> delegate) override {
    // Events go from the inner connection straight to the delegate; the spy neither sees nor
    // records them.
    inner_->setDelegate(std::move(delegate));
  }

 private:
  void record(std::string call) {
    // The lock is released before the caller forwards to the engine, so a completion that runs at
    // once on the same thread can read `calls()` without deadlocking.
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }

  std::shared_ptr<rtc::PeerConnection> inner_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

/// The process-wide engine, with every connection it makes wrapped in a spy
/// (or none at all, to test a refusing engine).
class SpyFactory : public rtc::PeerConnectionFactory {
 public:
  bool refuse = false;
  // The newest connection only. A test that needs two must copy this after the first is made. It
  // is a strong reference, so it keeps that connection alive until replaced or the factory goes.
  std::shared_ptr<SpyPeerConnection> last;

  std::shared_ptr<rtc::PeerConnection> peerConnection(const rtc::Configuration& configuration,
                                                      const rtc::MediaConstraints& constraints,
                                                      std::weak_ptr<rtc::PeerConnectionDelegate> delegate) override {
    // A refusal leaves `last` as it was, so it may still point to an earlier connection.
    if (refuse) return nullptr;
    // The delegate is bound to the real connection here, before the spy around it exists.
    auto inner = engine().peerConnection(configuration, constraints, std::move(delegate));
    if (!inner) return nullptr;
    last = std::make_shared<SpyPeerConnection>(inner);
    return last;
  }
  std::shared_ptr<rtc::VideoSource> videoSource(bool screen) override { return engine().videoSource(screen); }
  std::shared_ptr<rtc::AudioSource> audioSource(const rtc::MediaConstraints& c) override {
    return engine().audioSource(c);
  }
  std::shared_ptr<rtc::VideoTrack> videoTrack(std::shared_ptr<rtc::VideoSource> s, const std::string& id) override {
    return engine().videoTrack(std::move(s), id);
  }
  std::shared_ptr<rtc::AudioTrack> audioTrack(std::shared_ptr<rtc::AudioSource> s, const std::string& id) override {
    return engine().audioTrack(std::move(s), id);
  }
  rtc::RtpCapabilities videoSenderCapabilities() override { return engine().videoSenderCapabilities(); }
  std::shared_ptr<rtc::KeyProvider> keyProvider(const rtc::KeyProviderOptions& o) override {
    return engine().keyProvider(o);
  }
  std::shared_ptr<rtc::FrameCryptor> frameCryptorForSender(std::shared_ptr<rtc::RtpSender> s, const std::string& p,
                                                           rtc::FrameCryptorAlgorithm a,
                                                           std::shared_ptr<rtc::KeyProvider> k) override {
    return engine().frameCryptorForSender(std::move(s), p, a, std::move(k));
  }
  std::shared_ptr<rtc::FrameCryptor> frameCryptorForReceiver(std::shared_ptr<rtc::RtpReceiver> r,
                                                             const std::string& p, rtc::FrameCryptorAlgorithm a,
                                                             std::shared_ptr<rtc::KeyProvider> k) override {
    return engine().frameCryptorForReceiver(std::move(r), p, a, std::move(k));
  }
  void setAllowedLocalAddresses(std::vector<std::string> addresses) override {
    // Changes the shared engine, so the setting outlives this factory and reaches other users of
    // the engine in the process.
    engine().setAllowedLocalAddresses(std::move(addresses));
  }
  std::vector<std::string> allowedLocalAddresses() const override { return engine().allowedLocalAddresses(); }

 private:
  static rtc::PeerConnectionFactory& engine() { return rtc::PeerConnectionFactory::shared(); }
};

}  // namespace zentrel::test
