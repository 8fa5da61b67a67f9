/*
 * Exercises the shared audio device module and AudioManager through virtual devices: a tone, noise
 * or a WAV file is recorded, sent over a pair of in-process connections where a test needs one,
 * and judged by the spectrum of what is played out. AudioCall builds the pair and PlayoutTap
 * measures the playout; both undo their work in their destructors. CaptureProbe and EventLog watch
 * the recording side and the engine's life cycle. The module and the manager are process-wide, so
 * a virtual input, mute or processing setting carries over to the next test unless that test sets
 * its own.
 */
#include "engine/audio_device_module.h"
#include "engine/peer_connection_factory.h"

#include "common/test_support.h"
#include "engine/engine_queue.h"
#include "engine_test_support.h"
#include "platform/test_temp_directory.h"
#include "tone_analyzer.h"

#include <zentrel/audio_manager.h>
#include <zentrel/audio_session.h>
#include <zentrel/errors.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace zentrel {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// Sets the loopback restriction on every use, so it is in place before a connection is made here,
// whichever test runs first.
rtc::PeerConnectionFactory& factory() {
  auto& shared = rtc::PeerConnectionFactory::shared();
  shared.setAllowedLocalAddresses({"127.0.0.1"});
  return shared;
}

rtc::AudioDeviceModule& module() { return rtc::sharedAudioDeviceModule(); }

// One end of an in-process call. It hands its ICE candidates straight to the other end's
// connection, so they need no signalling channel, and counts the audio streams that arrive.
class Side : public rtc::PeerConnectionDelegate {
 public:
  std::shared_ptr<rtc::PeerConnection> pc;
  // Weak, so that one side does not keep the other's connection alive; a candidate generated once
  // that connection has gone is dropped.
  std::weak_ptr<rtc::PeerConnection> peer;
  std::atomic<int> audioStreams{0};

  void peerConnectionDidGenerateIceCandidate(rtc::PeerConnection&, const IceCandidate& candidate) override {
    if (auto other = peer.lock()) other->addIceCandidate(candidate, [](std::exception_ptr) {});
  }
  void peerConnectionDidAddReceiverStreams(rtc::PeerConnection&, std::shared_ptr<rtc::RtpReceiver> receiver,
                                           std::vector<std::shared_ptr<rtc::MediaStream>> streams) override {
    // A failed ASSERT returns from this callback, so the indexing below is reached only with one
    // stream holding one audio track, and audioStreams counts only such deliveries.
    ASSERT_EQ(streams.size(), 1u);
    ASSERT_EQ(streams[0]->audioTracks().size(), 1u);
    EXPECT_EQ(streams[0]->audioTracks()[0], receiver->track());
    audioStreams.fetch_add(1);
  }
};

// A connection sending the local microphone track, and one receiving it.
struct AudioCall {
  std::shared_ptr<Side> sender = std::make_shared<Side>();
  std::shared_ptr<Side> receiver = std::make_shared<Side>();
  // Declared before track, whose initializer uses it: members are initialized in declaration
  // order.
  std::shared_ptr<rtc::AudioSource> source = factory().audioSource({});
  std::shared_ptr<rtc::AudioTrack> track = factory().audioTrack(source, "microphone");

  AudioCall() {
    sender->pc = factory().peerConnection(rtc::Configuration{}, {}, sender);
    receiver->pc = factory().peerConnection(rtc::Configuration{}, {}, receiver);
    // The sides are linked before any description is exchanged, because a candidate generated
    // while peer is still empty would be lost.
    sender->peer = receiver->pc;
    receiver->peer = sender->pc;
  }
  ~AudioCall() {
    sender->pc->close();
    receiver->pc->close();
    // Waits for the engine queue to drain while the sides, source and track still exist, since
    // they are destroyed right after this body.
    test::runBlocking(rtc::EngineQueue::shared().drain());
  }

  // Adds the track as send-only, so audio flows one way and only the receiver gets a stream. Call
  // it before negotiating, so that the offer describes the track.
  std::shared_ptr<rtc::RtpTransceiver> send() {
    rtc::RtpTransceiverInit init;
    init.direction = rtc::RtpTransceiverDirection::sendOnly;
    return sender->pc->addTransceiverWithTrack(track, init);
  }
};

// What reaches the speaker, kept for measuring.
struct PlayoutTap {
  std::shared_ptr<test::Spectrum> spectrum = std::make_shared<test::Spectrum>();
  // The callback holds its own reference to the spectrum instead of capturing this, so the samples
  // have a valid place to go for as long as the callback exists. Only the first channel is
  // measured.
  int id = module().addPlayoutTap([spectrum = spectrum](const std::vector<std::vector<float>>& block, int) {
    spectrum->add(block[0].data(), block[0].size());
  });
  ~PlayoutTap() { module().removePlayoutTap(id); }
};

// Makes the shared module record a steady tone in place of a microphone. The input stays selected
// after the test that chose it.
void useTone(double frequency) {
  rtc::VirtualAudioInput input;
  input.kind = rtc::VirtualAudioInput::Kind::tone;
  input.frequency = frequency;
  input.amplitude = 0.3;
  module().setVirtualInput(input);
}

TEST(GstAudioTest, AToneCrossesAConnectionAndMutingTheMicrophoneRemovesIt) {
  // Noise suppression can take a steady tone for background noise and remove it, so processing is
  // off while the tone is measured.
  module().setVoiceProcessingEnabled(false);
  useTone(440);
  // Declared before the call, so it hears the first playout and is removed only after the call has
  // been torn down.
  PlayoutTap tap;
  AudioCall call;
  ASSERT_TRUE(call.send());
  test::negotiate(*call.sender->pc, *call.receiver->pc);
  std::string offer = call.sender->pc->localDescription()->sdp;
  // Codec names in a session description are case-insensitive, so the offer is lowered before
  // searching. Taking unsigned char matters: std::tolower is undefined for negative values other
  // than EOF.
  std::transform(offer.begin(), offer.end(), offer.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(offer.find("opus/48000/2"), std::string::npos) << offer;
  EXPECT_NE(offer.find("urn:ietf:params:rtp-hdrext:ssrc-audio-level"), std::string::npos) << offer;

  ASSERT_TRUE(eventually([&] { return tap.spectrum->hasPeakAt(440); }, 30s))
      << "dominant " << tap.spectrum->dominantFrequency() << " Hz after " << tap.spectrum->total() << " samples";
  // The frequency is read from spectrum bins, so the match is allowed two bins of error either
  // way.
  EXPECT_NEAR(tap.spectrum->dominantFrequency(), 440, 2 * tap.spectrum->binHz());
  EXPECT_EQ(call.receiver->audioStreams.load(), 1);

  // The window the spectrum keeps loses the tone's peak before the tail of
  // the tone has left it: silence is both.
  module().setMicrophoneMuted(true);
  EXPECT_TRUE(eventually([&] { return !tap.spectrum->hasPeakAt(440) && tap.spectrum->rms() < 0.01; }, 10s))
      << "rms " << tap.spectrum->rms();
  // Shows that the mute is reversible, and leaves the shared module unmuted for the tests that
  // follow.
  module().setMicrophoneMuted(false);
  EXPECT_TRUE(eventually([&] { return tap.spectrum->hasPeakAt(440); }, 10s));
}

// Sees what the engine records, after its own processing.
class CaptureProbe : public rtc::AudioProcessingDelegate {
 public:
  test::Spectrum spectrum;
  void audioProcessingInitialize(int, int) override {}
  void audioProcessingProcess(rtc::EngineAudioBuffer& buffer) override {
    // Works on a copy, so that the probe leaves the audio in the engine's buffer untouched.
    std::vector<float> scaled(buffer.rawBuffer(0), buffer.rawBuffer(0) + buffer.frames());
    // Brings samples on the 16-bit scale to the range -1 to 1, for example 16384 to 0.5, so the
    // levels can be compared with plain fractions.
    for (float& s : scaled) s /= 32768.0f;
    spectrum.add(scaled.data(), scaled.size());
  }
  void audioProcessingRelease() override {}
};

double settledRms(const test::Spectrum& spectrum) {
  // Two seconds from now, once the noise suppressor has adapted.
  const std::size_t from = spectrum.total();
  // 96000 samples are two seconds at 48 kHz: with 10000 samples seen at the call, it waits for
  // more than 106000. On a timeout the test is marked failed, but a level is still returned and
  // the test goes on.
  EXPECT_TRUE(eventually([&] { return spectrum.total() > from + 2 * 48000; }, 20s));
  return spectrum.rms();
}

TEST(GstAudioTest, VoiceProcessingAttenuatesNoise) {
  rtc::VirtualAudioInput noise;
  noise.kind = rtc::VirtualAudioInput::Kind::noise;
  noise.amplitude = 0.2;
  module().setVirtualInput(noise);
  module().setVoiceProcessingEnabled(false);
  // Gain control would lift what the suppressor takes away.
  module().setVoiceProcessingAGCEnabled(false);
  auto probe = std::make_shared<CaptureProbe>();
  module().setCapturePostProcessingDelegate(probe);
  // Recording is started directly, without a connection, so the probe sees the capture path alone.
  ASSERT_EQ(module().initAndStartRecording(), 0);
  const double raw = settledRms(probe->spectrum);
  // Makes sure the noise really reaches the probe before the ratio is judged. A raw level of 0.12
  // would then require less than 0.04 after processing.
  ASSERT_GT(raw, 0.05);
  // Switched on while recording runs, so both levels come from the same session and the same
  // probe.
  ASSERT_EQ(module().setVoiceProcessingEnabled(true), 0);
  const double processed = settledRms(probe->spectrum);
  EXPECT_LT(processed, raw / 3) << "raw " << raw << ", processed " << processed;
  EXPECT_EQ(module().stopRecording(), 0);
  // The module outlives this test, so the probe is unhooked here.
  module().setCapturePostProcessingDelegate(nullptr);
}

// Writes down every life-cycle event; can refuse one.
class EventLog : public rtc::AudioDeviceModuleDelegate {
 public:
  // The bare name of the event to refuse, such as "willStart" without its flags; empty refuses
  // nothing. The test changes it and refusal without the lock, so only between engine operations.
  std::string refuse;
  int refusal = 0;

  // Hands over the events and leaves the log empty, so each check sees just what happened since
  // the previous take().
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(events_, {});
  }

  int engineDidCreate(AudioEngine*) override { return note("didCreate"); }
  int engineWillEnable(AudioEngine*, bool p, bool r) override { return note("willEnable", p, r); }
  int engineWillStart(AudioEngine*, bool p, bool r) override { return note("willStart", p, r); }
  int engineDidStop(AudioEngine*, bool p, bool r) override { return note("didStop", p, r); }
  int engineDidDisable(AudioEngine*, bool p, bool r) override { return note("didDisable", p, r); }
  int engineWillRelease(AudioEngine*) override { return note("willRelease"); }
  int engineWillConnectOutput(AudioEngine*, AudioNode*, AudioNode*, const AudioFormat&,
                              const AudioEngineContext&) override {
    return note("willConnectOutput");
  }
  int engineWillConnectInput(AudioEngine*, AudioNode* src, AudioNode* dst, const AudioFormat&,
                             const AudioEngineContext& context) override {
    EXPECT_NE(src, nullptr);
    EXPECT_NE(dst, nullptr);
    // The wiring context has to carry the input mixer node under its public key, which is checked
    // whenever the input is connected.
    EXPECT_EQ(context.count(rtc::audioEngineInputMixerNodeKey), 1u);
    return note("willConnectInput");
  }
  void mutedSpeechActivity(int) override {}
  void devicesDidUpdate() override {}

 private:
  // Formats and stores one event, then answers with its return code. The flags print as 0 or 1, so
  // "willEnable" with false and true is stored as "willEnable(0,1)". The event is stored before
  // the answer is chosen, so a refused step still appears in the log.
  int note(const std::string& name, std::optional<bool> p = {}, std::optional<bool> r = {}) {
    std::ostringstream event;
    event << name;
    if (p) event << "(" << *p << "," << *r << ")";
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event.str());
    return name == refuse ? refusal : 0;
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

using Events = std::vector<std::string>;

TEST(GstAudioTest, PublishingMutingAndUnpublishingDriveTheEngineLifeCycle) {
  useTone(440);
  auto log = std::make_shared<EventLog>();
  module().setDelegate(log);
  ASSERT_EQ(module().setMuteMode(1), 0);  // muting stops recording
  AudioCall call;
  auto transceiver = call.send();
  ASSERT_TRUE(transceiver);
  // The sender starts with the first description.
  test::await([&](auto done) { call.sender->pc->offerForConstraints({}, done); });
  // The flags give the state being moved to: recording without playout on the way up, neither on
  // the way down. In mute mode 1 a mute takes the engine down completely and an unmute builds a
  // new one, so the same two lists are expected again below.
  const Events started = {"didCreate", "willEnable(0,1)", "willConnectInput", "willStart(0,1)"};
  const Events stopped = {"didStop(0,0)", "didDisable(0,0)", "willRelease"};
  EXPECT_EQ(log->take(), started);
  EXPECT_TRUE(module().isRecording());

  ASSERT_EQ(module().setMicrophoneMuted(true), 0);
  EXPECT_EQ(log->take(), stopped);
  EXPECT_FALSE(module().isEngineRunning());
  ASSERT_EQ(module().setMicrophoneMuted(false), 0);
  EXPECT_EQ(log->take(), started);

  // Muting by silence leaves the engine running.
  ASSERT_EQ(module().setMuteMode(0), 0);
  ASSERT_EQ(module().setMicrophoneMuted(true), 0);
  ASSERT_EQ(module().setMicrophoneMuted(false), 0);
  EXPECT_EQ(log->take(), Events{});

  // The engine was still running after the silent mute, so removing the track is what stops it,
  // with the same sequence as a stopping mute.
  ASSERT_TRUE(call.sender->pc->removeTrack(transceiver->sender()));
  EXPECT_EQ(log->take(), stopped);
  EXPECT_FALSE(module().isEngineRunning());
  module().setDelegate(nullptr);
}

TEST(GstAudioTest, ARefusalStopsTheWiringWithItsCode) {
  useTone(440);
  auto log = std::make_shared<EventLog>();
  module().setDelegate(log);
  // Refuses one step per turn, in the order the engine takes them. The code only has to come back
  // unchanged from initAndStartRecording().
  for (const std::string step : {"willEnable", "willConnectInput", "willStart"}) {
    SCOPED_TRACE(step);
    log->refuse = step;
    log->refusal = -4100;
    EXPECT_EQ(module().initAndStartRecording(), -4100);
    EXPECT_FALSE(module().isEngineRunning());
    EXPECT_FALSE(module().isRecording());
    const Events events = log->take();
    ASSERT_FALSE(events.empty());
    // Compares the name without its flags, "willStart(0,1)" cut to "willStart". The refused step
    // being the last event shows that the later steps were not attempted.
    EXPECT_EQ(events.back().substr(0, step.size()), step);
    // Stopping must succeed even though the start failed. The take() after it discards whatever
    // the stop reported, so the next turn begins with an empty log.
    EXPECT_EQ(module().stopRecording(), 0);
    log->take();
  }
  // With nothing refused the same module must start normally, so the earlier refusals left no
  // lasting damage.
  log->refuse.clear();
  EXPECT_EQ(module().initAndStartRecording(), 0);
  EXPECT_TRUE(module().isRecording());
  EXPECT_EQ(module().stopRecording(), 0);
  module().setDelegate(nullptr);
}

// A mono 16-bit WAV file of a tone.
void writeToneWav(const std::string& path, double frequency, int seconds) {
  const std::uint32_t rate = 48000;
  const std::uint32_t frames = rate * static_cast<std::uint32_t>(seconds);
  std::vector<std::int16_t> samples(frames);
  for (std::uint32_t i = 0; i < frames; ++i) {
    // A peak of 9000 out of 32767 keeps the tone well clear of clipping.
    samples[i] = static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * frequency * i / rate));
  }
  std::ofstream out(path, std::ios::binary);
  // Writes the bytes as they lie in memory, which gives the little-endian fields WAV needs on a
  // little-endian machine.
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const std::uint32_t dataBytes = frames * 2;
  out.write("RIFF", 4);
  // The RIFF size counts everything after its own field: 4 bytes of "WAVE", 24 of format chunk and
  // 8 of data header make 36. Three seconds hold 144000 frames or 288000 data bytes, so 288036 is
  // written.
  u32(36 + dataBytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // PCM
  u16(1);
  u32(rate);
  // Bytes per second, 96000 for two-byte mono frames; the next two fields are the bytes per frame
  // and the bits per sample.
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(dataBytes);
  out.write(reinterpret_cast<const char*>(samples.data()), dataBytes);
}

// The samples of a 16-bit PCM WAV file (any channel count: the first
// channel), as floats; empty when it is not one.
std::vector<float> readWav(const std::string& path, int& rate) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Copies with memcpy because a field may lie at an unaligned offset. Neither reader checks
  // bounds, so callers make sure the bytes exist first.
  auto u32 = [&](std::size_t at) { std::uint32_t v; std::memcpy(&v, &bytes[at], 4); return v; };
  auto u16 = [&](std::size_t at) { std::uint16_t v; std::memcpy(&v, &bytes[at], 2); return v; };
  if (bytes.size() < 12 || std::string(bytes.data(), 4) != "RIFF" || std::string(&bytes[8], 4) != "WAVE") return {};
  int channels = 0;
  int bits = 0;
  // Each turn needs a full chunk header of 8 bytes, four of name and four of size.
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id(&bytes[at], 4);
    const std::uint32_t size = u32(at + 4);
    const std::size_t body = at + 8;
    if (id == "fmt " && body + 16 <= bytes.size()) {
      channels = u16(body + 2);
      rate = static_cast<int>(u32(body + 4));
      bits = u16(body + 14);
    } else if (id == "data" && channels > 0 && bits == 16) {
      std::vector<float> samples;
      // Steps by whole frames, 4 bytes for stereo, reading the first channel. The end is limited
      // to the file's real size, so a declared size that is too large reads nothing past the
      // buffer.
      for (std::size_t i = body; i + 2 * channels <= std::min<std::size_t>(body + size, bytes.size()); i += 2 * channels) {
        samples.push_back(static_cast<std::int16_t>(u16(i)) / 32768.0f);
      }
      return samples;
    }
    // Chunks are padded to an even length: a size of 5 moves 6 bytes on.
    at = body + size + (size & 1);
  }
  return {};
}

TEST(GstAudioTest, TheVirtualDevicesPlayAWavFileInAndRecordThePlayoutToAnother) {
  module().setVoiceProcessingEnabled(false);
  test::TempDirectory dir("zt-audio");
  const std::string input = (dir.path() / "in.wav").string();
  const std::string output = (dir.path() / "out.wav").string();
  writeToneWav(input, 660, 3);
  rtc::VirtualAudioInput in;
  in.kind = rtc::VirtualAudioInput::Kind::wavFile;
  in.path = input;
  module().setVirtualInput(in);
  rtc::VirtualAudioOutput out;
  out.kind = rtc::VirtualAudioOutput::Kind::wavFile;
  out.path = output;
  module().setVirtualOutput(out);
  {
    PlayoutTap tap;
    AudioCall call;
    ASSERT_TRUE(call.send());
    test::negotiate(*call.sender->pc, *call.receiver->pc);
    ASSERT_TRUE(eventually([&] { return tap.spectrum->hasPeakAt(660); }, 30s))
        << "dominant " << tap.spectrum->dominantFrequency() << " Hz";
    // Half a second more of the tone for the recording.
    const std::size_t heard = tap.spectrum->total();
    ASSERT_TRUE(eventually([&] { return tap.spectrum->total() > heard + 24000; }, 10s));
  }
  // The call is over: playout stops and the file is completed.
  ASSERT_TRUE(eventually([&] { return !module().isPlaying(); }, 10s));
  int rate = 0;
  const auto recorded = readWav(output, rate);
  // At least one full window is needed, or the search below would never run.
  ASSERT_GT(recorded.size(), static_cast<std::size_t>(test::Spectrum::kSize)) << output;
  EXPECT_EQ(rate, 48000);
  // Somewhere in the recording the tone played (it starts late and may
  // stutter on a loaded machine): some stretch of it carries the peak.
  bool found = false;
  // Windows overlap by half, so any unbroken stretch of tone one and a half windows long fully
  // covers at least one. Each window gets a fresh spectrum, so silence or a stutter elsewhere
  // cannot hide the peak.
  for (std::size_t at = 0; !found && at + test::Spectrum::kSize <= recorded.size(); at += test::Spectrum::kSize / 2) {
    test::Spectrum spectrum(rate);
    spectrum.add(recorded.data() + at, test::Spectrum::kSize);
    found = spectrum.hasPeakAt(660);
  }
  EXPECT_TRUE(found) << recorded.size() << " samples recorded";
}

// App audio as a broadcast delivers it (16-bit stereo at 44.1 kHz, 20 ms
// per buffer), at the pace it arrives.
class AppAudioFeeder {
 public:
  explicit AppAudioFeeder(double frequency) {
    thread_ = std::thread([this, frequency] {
      const auto format = *AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 44100, 2, true);
      // Counts on across buffers, which keeps the sine's phase continuous; starting again at zero
      // for each buffer could add a click every 20 ms.
      std::uint64_t frame = 0;
      while (running_) {
        // 882 frames are 20 ms at 44.1 kHz, matching the pause at the end of each turn.
        auto buffer = AudioPCMBuffer::create(format, 882);
        auto* samples = reinterpret_cast<std::int16_t*>(buffer->data());
        for (int i = 0; i < 882; ++i, ++frame) {
          const auto value = static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * frequency * frame / 44100.0));
          // The samples are interleaved, so frame i fills positions 2i and 2i+1, with the same
          // value in both channels.
          samples[2 * i] = samples[2 * i + 1] = value;
        }
        buffer->setFrameLength(882);
        AudioManager::shared().mixer()->enqueueAppAudio(*buffer);
        // The broadcast's pace: this thread is the extension, not a wait.
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  // Clears the flag and then joins, since destroying a thread that is still joinable would
  // terminate the process. The loop notices the flag after its current buffer and pause.
  ~AppAudioFeeder() {
    running_ = false;
    thread_.join();
  }

 private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// A host finds the virtual devices by the ids the public header gives,
// whatever devices the machine has besides them.
TEST(GstAudioManagerTest, TheVirtualDevicesAreListedAndChosenByTheirPublicIds) {
  auto& manager = AudioManager::shared();
  const auto find = [](const std::vector<AudioDevice>& devices, std::string_view id) -> std::optional<AudioDevice> {
    for (const auto& device : devices) {
      if (device.id() == id) return device;
    }
    return std::nullopt;
  };
  const auto input = find(manager.inputDevices(), AudioDevice::virtualInputId);
  const auto output = find(manager.outputDevices(), AudioDevice::virtualOutputId);
  ASSERT_TRUE(input);
  ASSERT_TRUE(output);
  // The selection belongs to the shared manager, so it is saved here and put back at the end. The
  // assertions above come first, so a missing device ends the test before anything has changed.
  const AudioDevice previousInput = manager.inputDevice();
  const AudioDevice previousOutput = manager.outputDevice();
  manager.setInputDevice(*input);
  manager.setOutputDevice(*output);
  EXPECT_EQ(manager.inputDevice().id(), AudioDevice::virtualInputId);
  EXPECT_EQ(manager.outputDevice().id(), AudioDevice::virtualOutputId);
  manager.setInputDevice(previousInput);
  manager.setOutputDevice(previousOutput);
}

TEST(GstAudioManagerTest, AppAudioIsMixedInBesideTheMicrophoneAndOutlivesItsMute) {
  auto& manager = AudioManager::shared();
  manager.setVoiceProcessingEnabled(false);
  useTone(440);
  PlayoutTap tap;
  AudioCall call;
  ASSERT_TRUE(call.send());
  test::negotiate(*call.sender->pc, *call.receiver->pc);
  ASSERT_TRUE(eventually([&] { return tap.spectrum->hasPeakAt(440); }, 30s));

  // Started once the microphone tone is heard. 1000 Hz is no multiple of 440 (880 and 1320 are the
  // nearest), so harmonics of the microphone tone do not pass for app audio. Declared last, the
  // feeder stops before the call is torn down.
  AppAudioFeeder app(1000);
  EXPECT_TRUE(eventually([&] { return tap.spectrum->hasPeakAt(440) && tap.spectrum->hasPeakAt(1000); }, 10s))
      << "dominant " << tap.spectrum->dominantFrequency() << " Hz";
  manager.setMicrophoneMuted(true);
  // The mute must silence the microphone alone: the 440 Hz peak goes while the app's 1000 Hz keeps
  // arriving over the same track.
  EXPECT_TRUE(eventually([&] { return !tap.spectrum->hasPeakAt(440) && tap.spectrum->hasPeakAt(1000); }, 10s))
      << "dominant " << tap.spectrum->dominantFrequency() << " Hz";
  EXPECT_NEAR(tap.spectrum->dominantFrequency(), 1000, 2 * tap.spectrum->binHz());
  manager.setMicrophoneMuted(false);
}

TEST(GstAudioManagerTest, ASessionThatCannotBeActivatedFailsRecordingWithAnAudioSessionError) {
  auto& manager = AudioManager::shared();
  useTone(440);
  // The simulated failure stays set on the shared session until it is cleared with nullopt below.
  AudioSession::shared()->setFailure(AudioSession::Operation::activate, "the device is busy");
  try {
    manager.startLocalRecording();
    // Reached only if nothing was thrown. An exception of another type is not caught here and
    // fails the test through GoogleTest.
    ADD_FAILURE() << "recording started";
  } catch (const ZentrelError& e) {
    EXPECT_EQ(e.type(), ZentrelErrorType::audioSession);
    EXPECT_EQ(e.message(), "Failed to configure audio session");
  }
  EXPECT_FALSE(manager.isEngineRunning());
  AudioSession::shared()->setFailure(AudioSession::Operation::activate, std::nullopt);
  // The same call now succeeds, so the failed attempt left the manager usable. Starting also
  // configures and activates the session, and stopping deactivates it again.
  EXPECT_NO_THROW(manager.startLocalRecording());
  EXPECT_TRUE(manager.isEngineRunning());
  EXPECT_EQ(AudioSession::shared()->configuration(), AudioSessionConfiguration::playAndRecordSpeaker());
  EXPECT_TRUE(AudioSession::shared()->isActive());
  manager.stopLocalRecording();
  EXPECT_FALSE(manager.isEngineRunning());
  EXPECT_FALSE(AudioSession::shared()->isActive());
}

}  // namespace
}  // namespace zentrel
