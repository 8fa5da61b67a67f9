// zentrel-cli: joins a room and acts in it, or lists this machine's devices.
// The commands, their options and the exit codes are listed once, in
// options.cpp, which parses the command line and writes the help from that
// list. Every command stays until Ctrl-C or --duration, except send and
// rpc-call, which leave once done. Against a server on this machine (a
// loopback host in the URL) media stays on loopback too.
#include <zentrel/audio_manager.h>
#include <zentrel/audio_renderer.h>
#include <zentrel/buffer_capturer.h>
#include <zentrel/camera_capturer.h>
#include <zentrel/local_audio_track.h>
#include <zentrel/local_participant.h>
#include <zentrel/local_track_publication.h>
#include <zentrel/local_video_track.h>
#include <zentrel/logging.h>
#include <zentrel/remote_audio_track.h>
#include <zentrel/remote_track_publication.h>
#include <zentrel/remote_video_track.h>
#include <zentrel/room.h>
#include <zentrel/track_statistics.h>
#include <zentrel/video_renderer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio_device_module.h"
#include "frame_stamp.h"
#include "engine/peer_connection_factory.h"
#include "image_file.h"
#include "options.h"
#include "server/access_token.h"
#include "test_pattern.h"
#include "video/video_encodings.h"
#include "wav_writer.h"

namespace {

using zentrel::cli::ExitCode;
using zentrel::cli::Options;

// Set by the signal handler and polled by the command loops, so a stop request takes effect at the
// next poll and the normal clean-up (unpublishing, closing the WAV file, leaving the room) still
// runs.
std::atomic<bool> interrupted{false};

// Does nothing but set the flag: printing, locking or disconnecting is not allowed inside a signal
// handler, so that work is left to the loops that poll it.
void onSignal(int) { interrupted = true; }

// One event a line: names, metadata and data from the room are escaped as
// in the library's log, so none of them can forge a line or drive the
// terminal.
void say(const std::string& line) {
  const std::string safe = zentrel::logging::escape(line);
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::cout << safe << std::endl;
}

std::string who(const std::shared_ptr<zentrel::Participant>& participant) {
  // Both fallbacks let the event lines be built without checks at the call sites: a null
  // participant prints as "(unknown)", one without an identity as "(no identity)".
  if (!participant) return "(unknown)";
  auto identity = participant->identity();
  return identity ? identity->stringValue() : "(no identity)";
}

// Turns room callbacks into output lines. Apart from printing, it keeps one piece of state,
// `ended`, through which the callbacks tell the command loops that the session is over.
class Printer : public zentrel::RoomDelegate {
 public:
  explicit Printer(bool printData) : printData_(printData) {}

  void roomDidUpdateConnectionStateFrom(zentrel::Room&, zentrel::ConnectionState state,
                                        zentrel::ConnectionState old) override {
    say("state: " + std::string(zentrel::toString(old)) + " -> " + std::string(zentrel::toString(state)));
  }
  void roomDidConnect(zentrel::Room& room) override {
    say("event: connected to room " + room.name().value_or("?") + " (" + room.currentSid().value_or("?") + ") as " +
        who(room.localParticipant()) + ", " + std::to_string(room.remoteParticipants().size()) +
        " other participant(s)");
    for (const auto& [identity, participant] : room.remoteParticipants()) {
      say("event: in the room: " + identity.stringValue());
    }
  }
  void roomDidDisconnectWithError(zentrel::Room&, std::optional<zentrel::ZentrelError> error) override {
    say("event: disconnected" + (error ? std::string(" with error: ") + error->what() : std::string()));
    // Only a disconnect with an error counts as the session ending under us. run() then reports
    // failure instead of leaving the room normally.
    if (error) ended = true;
  }
  void roomDidFailToConnectWithError(zentrel::Room&, std::optional<zentrel::ZentrelError> error) override {
    // Does not set `ended`: run() handles a failed join through the exception it catches around
    // connect().
    say("event: failed to connect" + (error ? std::string(": ") + error->what() : std::string()));
  }
  void roomDidUpdateMetadata(zentrel::Room&, std::string metadata) override { say("event: room metadata: " + metadata); }
  void roomParticipantDidConnect(zentrel::Room&, const std::shared_ptr<zentrel::RemoteParticipant>& p) override {
    say("event: participant joined: " + who(p));
  }
  void roomParticipantDidDisconnect(zentrel::Room&, const std::shared_ptr<zentrel::RemoteParticipant>& p) override {
    say("event: participant left: " + who(p));
  }
  void roomParticipantDidUpdateMetadata(zentrel::Room&, const std::shared_ptr<zentrel::Participant>& p,
                                        const std::string& metadata) override {
    say("event: " + who(p) + " metadata: " + metadata);
  }
  void roomParticipantDidUpdateName(zentrel::Room&, const std::shared_ptr<zentrel::Participant>& p,
                                    const std::string& name) override {
    // An empty name prints nothing, unlike metadata, whose line is printed even when the value is
    // empty.
    if (!name.empty()) say("event: " + who(p) + " name: " + name);
  }
  void roomParticipantDidUpdateAttributes(zentrel::Room&, const std::shared_ptr<zentrel::Participant>& p,
                                          const std::map<std::string, std::string>& diff) override {
    std::string line = "event: " + who(p) + " attributes:";
    for (const auto& [key, value] : diff) line += " " + key + "=" + value;
    say(line);
  }
  void roomDidUpdateSpeakingParticipants(zentrel::Room&,
                                         const std::vector<std::shared_ptr<zentrel::Participant>>& speakers) override {
    std::string line = "event: speaking:";
    // With no speakers the line is just "event: speaking:", which tells the reader that everyone
    // has gone quiet.
    for (const auto& p : speakers) line += " " + who(p);
    say(line);
  }
  void roomParticipantDidReceiveDataForTopic(zentrel::Room&, const std::shared_ptr<zentrel::RemoteParticipant>& p,
                                             const std::string& data, const std::string& topic) override {
    // Payloads are printed only for the commands that ask for them. run() passes true for listen
    // and join, and Receiver passes false.
    if (!printData_) return;
    say("data from " + who(p) + (topic.empty() ? std::string() : " (topic " + topic + ")") + ": " + data);
  }

  // Public so that the command loops can poll it, and atomic because the callback that sets it
  // need not run on the thread that polls.
  std::atomic<bool> ended{false};

 private:
  const bool printData_;
};

// A token for the identity and room, from the API key and secret, when
// none was given.
void mintTokenIfNeeded(Options& o) {
  // A token given by the user wins and is used as it is; key, secret, identity and room are then
  // not read here.
  if (!o.token.empty()) return;
  zentrel::server::AccessTokenClaims claims;
  claims.apiKey = o.apiKey;
  claims.identity = o.identity;
  claims.grant.room = o.room;
  claims.notBefore = zentrel::server::AccessToken::nowSeconds();
  // The token is valid for one hour from now: with notBefore at 1,000,000 it expires at 1,003,600.
  // The secret is not part of the claims and goes only to mint().
  claims.expiresAt = claims.notBefore + 3600;
  o.token = zentrel::server::AccessToken::mint(claims, o.apiSecret);
}

// Makes the function that answers calls for rpc-serve. The name is captured by value because the
// handler runs long after this function has returned. A name other than the three tested below
// sends the payload back unchanged.
zentrel::RpcHandler builtInHandler(const std::string& name) {
  return [name](const zentrel::RpcInvocationData& call) -> std::string {
    say("rpc: " + call.callerIdentity.stringValue() + " called with " + std::to_string(call.payload.size()) +
        " byte(s)");
    std::string out = call.payload;
    if (name == "upper") {
      // The parameter is unsigned char because std::toupper is undefined for negative values,
      // which a plain char gives for bytes above 127 where char is signed.
      std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    } else if (name == "reverse") {
      // Works on bytes, so "abc" becomes "cba".
      std::reverse(out.begin(), out.end());
    } else if (name == "fail") {
      // Refuses every call on purpose, so a caller can try its error path. The arguments are the
      // code, the message and the data, which here is the caller's own payload; runCall prints the
      // same three parts on the calling side.
      throw zentrel::RpcError(2000, "zentrel-cli refuses", call.payload);
    }
    return out;
  };
}

// Sends the data --count times; returns the exit code.
ExitCode runSend(zentrel::Room& room, const Options& o) {
  // The options are built once and reused for each message. Further down, o.data is dereferenced
  // without a check, so the command line must have supplied it before runSend is called.
  zentrel::DataPublishOptions options;
  options.topic = o.topic;
  options.reliable = o.reliable;
  for (const auto& identity : o.to) options.destinationIdentities.emplace_back(identity);
  // The steady clock is used for all durations here, so setting the system time during a run
  // cannot distort them.
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < o.count && !interrupted; ++i) {
    try {
      room.localParticipant()->publishData(*o.data, options);
    } catch (const std::exception& e) {
      // At this point `i` is the number of messages that went through: if the third one throws,
      // `i` is 2. The first failure ends the command, with no retry.
      std::fprintf(stderr, "error: send failed after %ld message(s): %s\n", i, e.what());
      return ExitCode::failure;
    }
    // Progress appears after every thousandth message, so --count 2500 prints at 1000 and 2000,
    // and a single send prints no progress line.
    if (o.count > 1 && (i + 1) % 1000 == 0) say("sent " + std::to_string(i + 1) + " of " + std::to_string(o.count));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  say("sent " + std::to_string(o.count) + " message(s) of " + std::to_string(o.data->size()) + " byte(s) in " +
      std::to_string(seconds) + " s (" + (o.reliable ? "reliable" : "lossy") + ")");
  // A sent message is handed to the data channel, not yet delivered: the
  // leave travels on the signal connection and could reach the server
  // first, which then drops what is still on its way. Give it a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return ExitCode::success;
}

ExitCode runCall(zentrel::Room& room, const Options& o) {
  const auto start = std::chrono::steady_clock::now();
  try {
    // Blocks until the answer or an error arrives. Only the first --to identity is called, and
    // front() needs the list to be non-empty, so the parser must have ensured that.
    const std::string response = room.localParticipant()->performRpc(o.to.front(), o.method, o.payload, o.timeout);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    say("response (" + std::to_string(ms) + " ms): " + response);
    return ExitCode::success;
  } catch (const zentrel::RpcError& e) {
    // RpcError has its own handler, placed first, so that its code and data can be shown. The
    // string built for the data is a temporary, but it lives until the fprintf call has finished,
    // so its c_str() stays valid.
    std::fprintf(stderr, "error: call failed: %d %s%s\n", e.code(), e.message().c_str(),
                 e.data().empty() ? "" : (" (" + e.data() + ")").c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: call failed: %s\n", e.what());
  }
  // Reached only from the two handlers above, since a successful call has already returned.
  return ExitCode::failure;
}

// Lists what this machine can capture and send; needs no room.
ExitCode runDevices() {
  // An empty camera or audio list is a valid answer and not an error. Only the codec query at the
  // end can make this command fail, and by then the devices have already been printed.
  const auto cameras = zentrel::CameraCapturer::captureDevices();
  if (cameras.empty()) {
    say("cameras: none");
  } else {
    say("cameras:");
    for (const auto& camera : cameras) {
      say("  " + camera.path + ": " + camera.name);
      for (const auto& format : camera.formats) {
        // A frame rate of zero is left out rather than printed as "0 fps".
        say("    " + std::to_string(format.dimensions.width) + "x" + std::to_string(format.dimensions.height) + " " +
            format.pixelFormat + (format.fps > 0 ? " " + std::to_string(format.fps) + " fps" : std::string()));
      }
    }
  }

  auto& audio = zentrel::rtc::sharedAudioDeviceModule();
  // Device type 1 means inputs and 0 means outputs; chooseAudioInput passes the same 1 to the
  // audio module.
  for (const auto& [type, label] : {std::pair{1, "audio inputs:"}, std::pair{0, "audio outputs:"}}) {
    say(label);
    for (const auto& device : audio.devices(type)) {
      say("  " + device.deviceId + ": " + device.name + (device.isDefault ? " (default)" : ""));
    }
  }

  // The codecs come from the peer connection factory, which may throw; catching it here turns that
  // into an error line and an exit code.
  try {
    const auto capabilities = zentrel::rtc::PeerConnectionFactory::shared().videoSenderCapabilities();
    if (capabilities.codecs.empty()) {
      say("video codecs (send): none");
    } else {
      say("video codecs (send):");
      for (const auto& codec : capabilities.codecs) say("  " + codec.mimeType());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: cannot list the video codecs: %s\n", e.what());
    return ExitCode::failure;
  }
  return ExitCode::success;
}

// -- publish ---------------------------------------------------------------------

// Feeds the test pattern into a buffer track at the asked rate for as long
// as it lives: this thread is the camera.
class PatternFeeder {
 public:
  // Starts the thread in the constructor body, after the members it uses have been built. Frames
  // therefore begin before the constructor's caller has done anything else, and stop only when the
  // object is destroyed.
  PatternFeeder(std::shared_ptr<zentrel::BufferCapturer> capturer, int width, int height, int fps)
      : capturer_(std::move(capturer)), pattern_(width, height) {
    thread_ = std::thread([this, fps] {
      // Time per frame in whole nanoseconds: 30 fps gives 33,333,333. The division needs fps to be
      // at least 1.
      const auto period = std::chrono::nanoseconds(1'000'000'000 / fps);
      auto next = std::chrono::steady_clock::now();
      std::uint32_t number = 0;
      // The lock guards only `stopping_`. It is released while a frame is drawn and captured, so
      // the destructor can set the flag without waiting for that work.
      std::unique_lock<std::mutex> lock(mutex_);
      while (!stopping_) {
        lock.unlock();
        capturer_->capture(pattern_.frame(number++));
        lock.lock();
        // The deadline moves on from the previous deadline and not from the current time, so the
        // time spent on a frame does not slow the rate. At 30 fps a frame that takes 10 ms is
        // followed by a wait of about 23 ms.
        next += period;
        // Behind by more than a frame (a slow machine): drop the backlog
        // rather than send a burst.
        if (next < std::chrono::steady_clock::now() - period) next = std::chrono::steady_clock::now();
        // Waiting on the condition instead of sleeping lets the destructor end the thread at once,
        // even at a low frame rate. The predicate also makes spurious wake-ups go back to waiting.
        wake_.wait_until(lock, next, [this] { return stopping_; });
      }
    });
  }
  // Stops the thread and waits for it. The join is required: the thread uses this object's
  // members, and destroying a std::thread that is still joinable ends the process.
  ~PatternFeeder() {
    {
      // Setting the flag under the lock closes the gap between the thread's check of the predicate
      // and its going to sleep. Without it the notification could fall into that gap, and the
      // thread would sleep out its full period.
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  // Shared ownership keeps the capturer alive for as long as the thread may call it, whatever
  // happens to the track.
  std::shared_ptr<zentrel::BufferCapturer> capturer_;
  zentrel::cli::TestPattern pattern_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

std::string formatRate(double framesPerSecond) {
  char text[32];
  // One decimal is kept, so 29.97 prints as "30.0 fps". snprintf cuts the text to the buffer
  // rather than running past it.
  std::snprintf(text, sizeof text, "%.1f fps", framesPerSecond);
  return text;
}

// One line per track and second from the tracks' statistics. The engine
// does not report a frame rate for every layer, so one is worked out from
// the frame counts of two reports when it is missing.
class SendReport {
 public:
  // Builds the status line for one track. Audio gets a single summed bit rate; video gets one part
  // per simulcast layer, in the form "q 320x180 15.0 fps ... | h 640x360 ...". Calling it also
  // updates the counts from which the next frame rate is worked out.
  std::string line(const zentrel::Track& track) {
    const bool isVideo = track.kind() == zentrel::TrackKind::video;
    std::string line = std::string(isVideo ? "video " : "audio ") + track.name() + ":";
    const auto statistics = track.statistics();
    // Early reports may hold nothing for this track; the line is printed anyway, so the track does
    // not seem to be missing.
    if (!statistics || statistics->outboundRtpStream.empty()) return line + " no statistics yet";
    if (!isVideo) {
      std::uint64_t bps = 0;
      for (const auto& stream : statistics->outboundRtpStream) bps += stream.bps;
      // This object is filled only to borrow its formattedBps(), so that sums are written in the
      // same way as single streams.
      zentrel::OutboundRtpStreamStatistics total;
      total.bps = bps;
      return line + " " + total.formattedBps();
    }
    // Lowest layer first, whatever the report's order.
    auto streams = statistics->outboundRtpStream;
    auto rank = [](const zentrel::OutboundRtpStreamStatistics& stream) {
      // The rank is the position in this list: q is 0, h is 1 and f is 2. A missing or other rid
      // gets 3, and those are then ordered by their text, so the order stays the same from one
      // second to the next.
      static const std::vector<std::string> order = {"q", "h", "f"};
      const auto found = std::find(order.begin(), order.end(), stream.rid.value_or(""));
      return std::make_pair(found - order.begin(), stream.rid.value_or(""));
    };
    std::sort(streams.begin(), streams.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    bool first = true;
    for (const auto& stream : streams) {
      line += first ? " " : " | ";
      first = false;
      // A stream without a rid, such as the only one when simulcast is off, is shown as "-".
      line += stream.rid.value_or("-");
      if (stream.frameWidth && stream.frameHeight) {
        line += " " + std::to_string(*stream.frameWidth) + "x" + std::to_string(*stream.frameHeight);
      }
      // The rate is left out until one is known, which for a counted rate takes two different
      // reports.
      if (auto fps = framesPerSecond(track, stream)) line += " " + formatRate(*fps);
      line += " " + stream.formattedBps();
      if (stream.active == false) line += " (paused)";
    }
    return line;
  }

 private:
  // What the previous report said about one layer, and the rate last worked out from it. The
  // timestamp is in microseconds, and zero means no report has been seen yet.
  struct Seen {
    double timestamp = 0;
    std::uint64_t frames = 0;
    std::optional<double> framesPerSecond;
  };

  // Returns the engine's own rate if there is one, and otherwise works it out from the growth of
  // the frame count since the last report. None means there is no counter or only one report so
  // far.
  std::optional<double> framesPerSecond(const zentrel::Track& track,
                                        const zentrel::OutboundRtpStreamStatistics& stream) {
    if (stream.framesPerSecond) return stream.framesPerSecond;
    // Encoded frames are preferred, and sent frames stand in when that counter is missing.
    const auto counted = stream.framesEncoded ? stream.framesEncoded : stream.framesSent;
    if (!counted) return std::nullopt;
    // The key joins track and rid, so each layer has its own history; with the track alone, one
    // layer's count would be compared with another's.
    Seen& seen = seen_[track.mediaTrackId() + "/" + stream.rid.value_or("")];
    // The same report read twice keeps the rate it gave the first time.
    if (stream.timestamp > seen.timestamp) {
      // A count that went down means the counter restarted, and the unsigned subtraction would
      // wrap to a huge number. The old rate is kept in that case, while the new count still
      // becomes the base for the next report.
      if (seen.timestamp > 0 && *counted >= seen.frames) {
        // Dividing by 1e6 turns microseconds into seconds: 45 more frames over 1,500,000
        // microseconds gives 30 fps.
        seen.framesPerSecond =
            static_cast<double>(*counted - seen.frames) / ((stream.timestamp - seen.timestamp) / 1e6);
      }
      seen.timestamp = stream.timestamp;
      seen.frames = *counted;
    }
    return seen.framesPerSecond;
  }

  std::map<std::string, Seen> seen_;
};

// Why a file is not a WAV file the audio input can play, or none.
std::optional<std::string> wavProblem(const std::string& path) {
  // Walks the chunk headers up to the data chunk without reading any samples. It checks the
  // container only; the encoding described inside the format chunk is not looked at.
  std::ifstream file(path, std::ios::binary);
  if (!file) return "cannot open it: " + std::string(std::strerror(errno));
  // The twelve bytes are "RIFF", a four-byte size that is ignored here, and "WAVE". A file shorter
  // than that fails the read and gets the same answer.
  char riff[12];
  if (!file.read(riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return "not a RIFF/WAVE file";
  }
  bool format = false;
  char chunk[8];
  while (file.read(chunk, sizeof chunk)) {
    // The size is stored lowest byte first: the bytes 10 02 00 00 (hex) give 0x0210, or 528. Each
    // char is made unsigned before it is shifted, as a negative one would set all the higher bits.
    const std::uint32_t size = static_cast<std::uint8_t>(chunk[4]) | static_cast<std::uint8_t>(chunk[5]) << 8 |
                               static_cast<std::uint8_t>(chunk[6]) << 16 |
                               static_cast<std::uint32_t>(static_cast<std::uint8_t>(chunk[7])) << 24;
    if (std::memcmp(chunk, "fmt ", 4) == 0) format = true;
    // The first data chunk decides the result, and nothing after it is examined. It counts only if
    // a format chunk came earlier, because a player reading from front to back needs the format
    // first.
    if (std::memcmp(chunk, "data", 4) == 0) {
      if (!format) return "its data comes before its format";
      if (size == 0) return "it holds no samples";
      return std::nullopt;
    }
    // Chunks are padded to an even size.
    file.seekg(static_cast<std::streamoff>(size) + (size & 1), std::ios::cur);
  }
  // Reached when the file ended without a data chunk; a missing format chunk is the problem named
  // first.
  return format ? "it has no data chunk" : "it has no format chunk";
}

// Chooses the audio input; returns an exit code on error.
std::optional<ExitCode> chooseAudioInput(const Options& o) {
  // An empty result means the input is selected. This has to happen before the audio track is
  // made, and prepareMedia calls it in that order.
  auto& module = zentrel::rtc::sharedAudioDeviceModule();
  zentrel::rtc::VirtualAudioInput input;
  if (o.audio == "tone") {
    input.kind = zentrel::rtc::VirtualAudioInput::Kind::tone;
    input.frequency = 440;
    module.setVirtualInput(input);
  } else if (o.audio == "wav") {
    // Checked here so that an unusable file is reported with its reason before the room is joined.
    if (auto problem = wavProblem(o.wav)) {
      std::fprintf(stderr, "error: cannot play %s: %s\n", o.wav.c_str(), problem->c_str());
      return ExitCode::failure;
    }
    input.kind = zentrel::rtc::VirtualAudioInput::Kind::wavFile;
    input.path = o.wav;
    module.setVirtualInput(input);
  } else if (o.audio == "mic") {
    // Setting the virtual input selects it: what is left are real devices.
    module.setVirtualInput(input);
    // The virtual input was just selected, so the current device is the virtual one; its id is
    // needed to leave it out of the search below.
    const std::string virtualId = module.currentDevice(1).deviceId;
    std::optional<zentrel::rtc::AudioDeviceInfo> chosen;
    for (const auto& device : module.devices(1)) {
      if (device.deviceId == virtualId) continue;
      // The first real device is taken and replaced only by one marked as default. With A, B
      // (default) and C, the choice goes from A to B and stays there.
      if (!chosen || (device.isDefault && !chosen->isDefault)) chosen = device;
    }
    // The order of the test matters: `chosen` is dereferenced only if it holds a device. A device
    // that cannot be selected is treated like having none.
    if (!chosen || !module.selectDevice(1, chosen->deviceId)) {
      std::fprintf(stderr, "error: no audio input device found\n");
      return ExitCode::failure;
    }
    say("audio input: " + chosen->name);
  }
  return std::nullopt;
}

// What publish sends, made before joining so that a missing device ends it
// before it enters the room.
struct Media {
  std::shared_ptr<zentrel::LocalVideoTrack> video;
  std::shared_ptr<zentrel::LocalAudioTrack> audio;
  // Declared last and so destroyed first: on an early return the pattern thread is stopped before
  // the tracks are released. Null unless the video is the test pattern.
  std::unique_ptr<PatternFeeder> feeder;
};

// Makes and starts the tracks; returns an exit code on error.
std::optional<ExitCode> prepareMedia(const Options& o, Media& media) {
  // Width and height fall back separately, so a width of 640 with no height gives 640x720 here.
  const zentrel::Dimensions size{o.width.value_or(1280), o.height.value_or(720)};
  if (o.video == "pattern") {
    // The same pattern can be sent as a camera or as a screen share; --screen changes the source
    // and the name, not the pictures.
    const auto source = o.screen ? zentrel::TrackSource::screenShareVideo : zentrel::TrackSource::camera;
    const std::string name(o.screen ? zentrel::Track::screenShareVideoName : zentrel::Track::cameraName);
    media.video = zentrel::LocalVideoTrack::createBufferTrack(name, source, {size, o.fps}, true);
    // Frames flow before the publish, which sizes the layers from them.
    media.feeder = std::make_unique<PatternFeeder>(
        std::dynamic_pointer_cast<zentrel::BufferCapturer>(media.video->capturer()), size.width, size.height, o.fps);
  } else if (o.video == "x11") {
    // Checked first so that the user gets a clear message about the missing display before any
    // capture is set up.
    if (!std::getenv("DISPLAY")) {
      std::fprintf(stderr, "error: --video x11 needs an X display, and DISPLAY is not set\n");
      return ExitCode::failure;
    }
    zentrel::ScreenShareCaptureOptions options;
    // Without a width the dimensions keep the library's default instead of the 1280x720 used for
    // the pattern and the camera.
    if (o.width) options.dimensions = size;
    options.fps = o.fps;
    options.useBroadcastExtension = false;
    media.video = zentrel::LocalVideoTrack::createInAppScreenShareTrack(
        std::string(zentrel::Track::screenShareVideoName), options, true);
  } else if (o.video == "camera") {
    if (zentrel::CameraCapturer::captureDevices().empty()) {
      std::fprintf(stderr, "error: no camera found\n");
      return ExitCode::failure;
    }
    zentrel::CameraCaptureOptions options;
    options.dimensions = size;
    options.fps = o.fps;
    media.video = zentrel::LocalVideoTrack::createCameraTrack(std::string(zentrel::Track::cameraName), options, true);
  }
  // An empty string means that no audio was asked for, and the audio device is then left alone.
  if (!o.audio.empty()) {
    if (auto code = chooseAudioInput(o)) return code;
    try {
      media.audio = zentrel::LocalAudioTrack::createTrack(std::string(zentrel::Track::microphoneName), std::nullopt,
                                                          true);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error: cannot make the audio track: %s\n", e.what());
      return ExitCode::failure;
    }
  }
  return std::nullopt;
}

// Names a local publication for the output as kind, name and sid. The overload further down does
// the same for remote ones and adds the participant and the source.
std::string describe(const std::shared_ptr<zentrel::LocalTrackPublication>& publication) {
  return std::string(zentrel::toString(publication->kind())) + " " + publication->name() + " (" +
         publication->sid().stringValue() + ")";
}

// The encoding the presets give a capture of `size`, at `fps`.
zentrel::VideoEncoding topEncoding(zentrel::Dimensions size, bool isScreenShare, int fps) {
  zentrel::VideoEncoding encoding =
      zentrel::computeSuggestedPreset(size, zentrel::presetsForCapture(size, isScreenShare)).value();
  encoding.maxFps = fps;
  return encoding;
}

// Publishes the media, reports once a second until Ctrl-C, --duration or
// the end of the session, then unpublishes; returns the exit code.
ExitCode runPublish(zentrel::Room& room, const Options& o, Media& media, const Printer& printer) {
  auto participant = room.localParticipant();
  std::vector<std::shared_ptr<zentrel::LocalTrackPublication>> publications;
  ExitCode code = ExitCode::success;
  try {
    if (media.video) {
      zentrel::VideoPublishOptions options;
      options.simulcast = o.simulcast;
      // The asked rate is the top layer's too: the presets alone cap a
      // small capture lower (360p at 20 fps). Their bitrate for the size.
      const zentrel::Dimensions captureSize = media.video->capturer()->dimensions().value_or(
          zentrel::Dimensions{o.width.value_or(1280), o.height.value_or(720)});
      options.encoding = topEncoding(captureSize, false, o.fps);
      options.screenShareEncoding = topEncoding(captureSize, true, o.fps);
      publications.push_back(participant->publishVideoTrack(media.video, options));
      const auto size = media.video->capturer()->dimensions();
      say("published " + describe(publications.back()) +
          (size ? ", " + std::to_string(size->width) + "x" + std::to_string(size->height) : std::string()) + " at " +
          std::to_string(o.fps) + " fps, simulcast " + (o.simulcast ? "on" : "off"));
    }
    if (media.audio) {
      publications.push_back(participant->publishAudioTrack(media.audio));
      const std::string from = o.audio == "wav"    ? o.wav
                               : o.audio == "tone" ? std::string("a 440 Hz tone")
                                                   : std::string("the microphone");
      say("published " + describe(publications.back()) + " from " + from);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: could not publish: %s\n", e.what());
    code = ExitCode::failure;
  }

  if (code == ExitCode::success) {
    SendReport report;
    const auto start = std::chrono::steady_clock::now();
    auto nextReport = start + std::chrono::seconds(1);
    while (!interrupted && !printer.ended) {
      const auto now = std::chrono::steady_clock::now();
      if (o.duration && std::chrono::duration<double>(now - start).count() >= *o.duration) break;
      if (now >= nextReport) {
        for (const auto& publication : publications) {
          if (auto track = publication->track()) say(report.line(*track));
        }
        nextReport += std::chrono::seconds(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  if (!printer.ended) {
    for (const auto& publication : publications) {
      try {
        participant->unpublish(publication);
        say("unpublished " + describe(publication));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "error: could not unpublish %s: %s\n", describe(publication).c_str(), e.what());
      }
    }
  }
  media.feeder.reset();
  return code;
}


// -- subscribe ----------------------------------------------------------------

std::string describe(const std::shared_ptr<zentrel::RemoteParticipant>& participant,
                     const std::shared_ptr<zentrel::RemoteTrackPublication>& publication) {
  return std::string(zentrel::toString(publication->kind())) + " " + publication->name() + " (" +
         publication->sid().stringValue() + ") from " + who(participant) + ", source " +
         std::string(zentrel::toString(publication->source()));
}

// The newest frame of any received video, kept for the snapshot. Holding
// the decoder's buffer is the copy: each decoded frame gets a new one.
struct LatestFrame {
  // Guards `buffer`, which the decoding threads replace and runSubscribe reads once at the end.
  std::mutex mutex;
  std::shared_ptr<zentrel::PixelBuffer> buffer;
};

// Counts one track's frames on its decoding thread, and reads the frame
// stamp the test patterns draw (tools/common/frame_stamp.h): the frame's
// number and its capture time on the machine's monotonic clock, whose age
// on arrival is the latency from capture to this process. Only counters, a
// few cells of the picture and a pointer are touched there, so the decoder
// never waits on us.
class FrameTap : public zentrel::VideoRenderer {
 public:
  // What a second, or the whole subscription, saw.
  struct Tally {
    std::uint64_t frames = 0;
    std::optional<zentrel::Dimensions> size;
    std::optional<std::uint16_t> lastCounter;
    std::vector<double> latenciesMs;  // of the stamps read
  };
  struct Summary {
    std::uint64_t frames = 0;
    double seconds = 0;  // first frame to last
    std::uint64_t stamped = 0;
    std::optional<std::uint64_t> firstCounter, lastCounter;  // unwrapped
    std::uint64_t backwards = 0;  // stamps not after the one before
    std::vector<double> latenciesMs;
  };

  // Receiver passes the same LatestFrame to every tap, so the snapshot is the newest frame over
  // all tracks, not one per track.
  explicit FrameTap(std::shared_ptr<LatestFrame> latest) : latest_(std::move(latest)) {}

  void renderFrame(const zentrel::VideoFrame& frame) override {
    if (!frame.buffer) return;
    const auto now = std::chrono::steady_clock::now();
    const auto stamp = zentrel::tools::readFrameStamp(*frame.buffer);
    const std::uint32_t clock = zentrel::tools::frameStampClockUs();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++second_.frames;
      second_.size = frame.dimensions();
      ++all_.frames;
      if (!first_) first_ = now;
      last_ = now;
      if (stamp) record(*stamp, zentrel::tools::frameStampElapsedUs(stamp->captureTimeUs, clock));
    }
    std::lock_guard<std::mutex> lock(latest_->mutex);
    latest_->buffer = frame.buffer;
  }

  // What came since the previous call.
  Tally take() {
    std::lock_guard<std::mutex> lock(mutex_);
    Tally tally = std::exchange(second_, {});
    second_.size = tally.size;
    return tally;
  }

  Summary summary() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Summary summary = all_;
    if (first_ && last_) summary.seconds = std::chrono::duration<double>(*last_ - *first_).count();
    return summary;
  }

 private:
  // A capture time this far back is another machine's clock.
  static constexpr std::uint32_t kLatestPlausibleUs = 60'000'000;
  // Enough for hours at 60 fps; later frames are counted, their latency not kept.
  static constexpr std::size_t kMaxLatencies = 1 << 20;

  void record(zentrel::tools::FrameStamp stamp, std::uint32_t ageUs) {
    ++all_.stamped;
    second_.lastCounter = stamp.counter;
    // Counters are 16 bits: each stamp is placed nearest after the last.
    std::uint64_t counter = stamp.counter;
    if (all_.lastCounter) {
      const auto step = static_cast<std::uint16_t>(stamp.counter - static_cast<std::uint16_t>(*all_.lastCounter));
      if (step == 0 || step >= 0x8000) {
        ++all_.backwards;
      } else {
        counter = *all_.lastCounter + step;
        all_.lastCounter = counter;
      }
    } else {
      all_.firstCounter = all_.lastCounter = counter;
    }
    if (ageUs > kLatestPlausibleUs) return;
    const double ms = ageUs / 1000.0;
    second_.latenciesMs.push_back(ms);
    if (all_.latenciesMs.size() < kMaxLatencies) all_.latenciesMs.push_back(ms);
  }

  std::shared_ptr<LatestFrame> latest_;
  mutable std::mutex mutex_;
  Tally second_;
  Summary all_;
  std::optional<std::chrono::steady_clock::time_point> first_, last_;
};

// The value below which `share` of `values` lie (nearest rank); sorts them.
double percentile(std::vector<double>& values, double share) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

std::string milliseconds(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", ms);
  return text;
}

// The line a video track leaves behind: what was decoded and, from the
// stamps, which frames and how late.
std::string summaryLine(const std::string& label, FrameTap::Summary summary) {
  std::string line = "frames " + label + ": " + std::to_string(summary.frames) + " decoded";
  if (summary.frames > 1 && summary.seconds > 0) {
    char rate[64];
    std::snprintf(rate, sizeof rate, " in %.1f s (%.1f fps)", summary.seconds,
                  static_cast<double>(summary.frames - 1) / summary.seconds);
    line += rate;
  }
  if (summary.stamped == 0) return line + "; no frame stamp read";
  const std::uint64_t span = *summary.lastCounter - *summary.firstCounter + 1;
  const std::uint64_t inOrder = summary.stamped - summary.backwards;
  line += "; stamps read " + std::to_string(summary.stamped) + ": frames " + std::to_string(*summary.firstCounter) +
          " to " + std::to_string(*summary.lastCounter) + ", " + std::to_string(span - std::min(span, inOrder)) +
          " skipped, " + std::to_string(summary.backwards) + " out of order";
  if (!summary.latenciesMs.empty()) {
    const double median = percentile(summary.latenciesMs, 0.5);
    const double p99 = percentile(summary.latenciesMs, 0.99);
    line += "; latency median " + milliseconds(median) + ", p99 " + milliseconds(p99);
  }
  return line;
}

// The playout mix of every received audio track, as the audio manager hands
// it over (10 ms blocks of 16-bit PCM, on a library queue): kept for the WAV
// file and measured for the level lines.
class PlayoutTap : public zentrel::AudioRenderer {
 public:
  struct Block {
    std::uint32_t sampleRate = 0;
    std::uint16_t channels = 0;
    std::vector<std::int16_t> samples;  // interleaved
  };

  explicit PlayoutTap(bool keepSamples) : keepSamples_(keepSamples) {}

  void renderPcmBuffer(const std::shared_ptr<zentrel::AudioPCMBuffer>& buffer) override {
    // Samples are read as 16-bit integers below, so a buffer in another format is ignored and adds
    // to neither the file nor the level.
    if (!buffer || buffer->format().commonFormat() != zentrel::AudioCommonFormat::pcmFormatInt16) return;
    const auto& format = buffer->format();
    const auto channels = static_cast<std::uint16_t>(format.channelCount());
    const std::uint32_t frames = buffer->frameLength();
    Block block;
    block.sampleRate = static_cast<std::uint32_t>(format.sampleRate());
    block.channels = channels;
    // Room for all channels together: 10 ms of 48 kHz stereo is 480 frames and so 960 samples.
    block.samples.resize(static_cast<std::size_t>(frames) * channels);
    for (std::uint16_t c = 0; c < channels; ++c) {
      // Interleaved audio has all its channels in buffer 0; otherwise each channel has a buffer of
      // its own.
      const auto* from = reinterpret_cast<const std::int16_t*>(buffer->data(format.isInterleaved() ? 0 : c));
      if (!from) return;
      for (std::uint32_t i = 0; i < frames; ++i) {
        // The result is interleaved in either case. In stereo, frame 3 of channel 1 goes to index
        // 3 * 2 + 1 = 7.
        block.samples[i * channels + c] = format.isInterleaved() ? from[i * channels + c] : from[i];
      }
    }
    double squares = 0;
    // Summed as double: one full-scale sample squared is 32768 * 32768 = 1,073,741,824, so an int
    // total would overflow after two of them. The copying and summing are done before the lock is
    // taken, which keeps it short.
    for (const std::int16_t sample : block.samples) squares += static_cast<double>(sample) * sample;
    std::lock_guard<std::mutex> lock(mutex_);
    squares_ += squares;
    samples_ += block.samples.size();
    // The level has been counted by now, so it is measured even when no file is written or when
    // the block is dropped below.
    if (!keepSamples_) return;
    // The main thread empties this every 50 ms; should it stall, keep at
    // most ten seconds rather than grow without end.
    if (pending_.size() >= 1000) {
      ++dropped_;
      return;
    }
    pending_.push_back(std::move(block));
  }

  // Hands over all waiting blocks and leaves an empty list, so no block is written twice and the
  // lock is not held during file writes.
  std::vector<Block> takeBlocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(pending_, {});
  }

  // RMS level in dBFS of the samples since the previous call; none if no
  // audio came, minus infinity for digital silence.
  std::optional<double> takeLevel() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (samples_ == 0) return std::nullopt;
    // Dividing by 32768 makes full scale 1.0, which is 0 dBFS. Samples all at 16384 give 0.5, or
    // about -6.0 dBFS.
    const double rms = std::sqrt(squares_ / static_cast<double>(samples_)) / 32768.0;
    squares_ = 0;
    samples_ = 0;
    return rms > 0 ? 20 * std::log10(rms) : -INFINITY;
  }

  std::uint64_t dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }

 private:
  const bool keepSamples_;
  // Mutable so that the const dropped() can lock it.
  mutable std::mutex mutex_;
  double squares_ = 0;
  std::uint64_t samples_ = 0;
  std::vector<Block> pending_;
  std::uint64_t dropped_ = 0;
};

// Prints the received tracks as they come and go, and taps each video
// track for the per-second lines and the snapshot.
class Receiver : public Printer {
 public:
  Receiver() : Printer(false) {}

  void roomRemoteParticipantDidPublishTrack(zentrel::Room&, const std::shared_ptr<zentrel::RemoteParticipant>& p,
                                            const std::shared_ptr<zentrel::RemoteTrackPublication>& pub) override {
    say("track published: " + describe(p, pub));
  }
  void roomRemoteParticipantDidUnpublishTrack(zentrel::Room&, const std::shared_ptr<zentrel::RemoteParticipant>& p,
                                              const std::shared_ptr<zentrel::RemoteTrackPublication>& pub) override {
    say("track unpublished: " + describe(p, pub));
  }
  void roomParticipantDidSubscribeTrack(zentrel::Room&, const std::shared_ptr<zentrel::RemoteParticipant>& p,
                                        const std::shared_ptr<zentrel::RemoteTrackPublication>& pub) override {
    auto track = pub->track();
    // Without a track there is nothing to tap or measure, so the event is ignored altogether.
    if (!track) return;
    Received received{who(p) + "/" + pub->name(), track, nullptr};
    // report() reads the track's statistics for its bit rate.
    track->setReportStatistics(true);
    if (auto video = std::dynamic_pointer_cast<zentrel::RemoteVideoTrack>(track)) {
      // The map entry made below keeps this tap alive, since the track holds it only weakly. Audio
      // tracks get no tap, because their level is taken from the mix.
      received.frames = std::make_shared<FrameTap>(latest);
      video->addVideoRenderer(received.frames);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Keyed by sid because two participants may well use the same track name. The lock is needed
      // as report() walks the map on the main thread.
      received_[pub->sid().stringValue()] = std::move(received);
    }
    say("subscribed " + describe(p, pub));
  }
  void roomParticipantDidUnsubscribeTrack(zentrel::Room&, const std::shared_ptr<zentrel::RemoteParticipant>& p,
                                          const std::shared_ptr<zentrel::RemoteTrackPublication>& pub) override {
    detach(pub->sid().stringValue());
    say("unsubscribed " + describe(p, pub));
  }
  void roomParticipantDidFailToSubscribeTrackWithSid(zentrel::Room&,
                                                     const std::shared_ptr<zentrel::RemoteParticipant>& p,
                                                     const zentrel::TrackSid& sid,
                                                     const zentrel::ZentrelError& error) override {
    say("could not subscribe " + sid.stringValue() + " from " + who(p) + ": " + error.what());
  }

  // One line per received track: video frames per second and size from
  // the frames counted, audio level of the mix and the track's bit rate.
  std::vector<std::string> report(double seconds, std::optional<double> mixLevel) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    for (const auto& [sid, received] : received_) {
      const bool isVideo = received.track->kind() == zentrel::TrackKind::video;
      std::string line = std::string(isVideo ? "video " : "audio ") + received.label + ":";
      if (isVideo && received.frames) {
        auto tally = received.frames->take();
        line += " " + formatRate(static_cast<double>(tally.frames) / seconds);
        line += tally.size ? " " + std::to_string(tally.size->width) + "x" + std::to_string(tally.size->height)
                           : std::string(" (no frame yet)");
        if (tally.lastCounter) line += " frame " + std::to_string(*tally.lastCounter);
        if (!tally.latenciesMs.empty()) line += " latency " + milliseconds(percentile(tally.latenciesMs, 0.5));
      } else if (!isVideo) {
        char level[48];
        if (!mixLevel) {
          std::snprintf(level, sizeof level, " no audio played yet");
        } else if (std::isinf(*mixLevel)) {
          std::snprintf(level, sizeof level, " silence (mix)");
        } else {
          std::snprintf(level, sizeof level, " %.1f dBFS (mix)", *mixLevel);
        }
        line += level;
      }
      if (const auto statistics = received.track->statistics(); statistics && !statistics->inboundRtpStream.empty()) {
        zentrel::InboundRtpStreamStatistics total;
        for (const auto& stream : statistics->inboundRtpStream) total.bps += stream.bps;
        line += " " + total.formattedBps();
      }
      lines.push_back(std::move(line));
    }
    return lines;
  }

  // Removes the taps: the tracks hold renderers weakly, so this also
  // stops the decoding threads from calling into what is about to go.
  // Returns the summary of every video track received, in the order they
  // went.
  std::vector<std::string> detachAll() {
    std::map<std::string, Received> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      all.swap(received_);
    }
    for (auto& [sid, received] : all) removeTap(received);
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(summaries_, {});
  }

  // Outlives the taps and is not cleared on unsubscribe, so a snapshot can still be taken after
  // the track that supplied the frame has gone.
  const std::shared_ptr<LatestFrame> latest = std::make_shared<LatestFrame>();

 private:
  struct Received {
    std::string label;  // identity/name
    std::shared_ptr<zentrel::Track> track;
    std::shared_ptr<FrameTap> frames;  // video only
  };

  void detach(const std::string& sid) {
    Received received;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = received_.find(sid);
      // An unknown sid is normal here, for instance after a subscription that came without a track
      // or after detachAll().
      if (found == received_.end()) return;
      received = std::move(found->second);
      received_.erase(found);
    }
    removeTap(received);
  }

  void removeTap(const Received& received) {
    if (auto video = std::dynamic_pointer_cast<zentrel::RemoteVideoTrack>(received.track); video && received.frames) {
      video->removeVideoRenderer(received.frames);
      auto line = summaryLine(received.label, received.frames->summary());
      std::lock_guard<std::mutex> lock(mutex_);
      summaries_.push_back(std::move(line));
    }
  }

  std::mutex mutex_;
  std::map<std::string, Received> received_;  // by track sid
  std::vector<std::string> summaries_;        // of the video tracks that went
};

// Writes the WAV file block by block from the playout tap; the first block
// decides the format (the file is reopened then if it differs from the
// usual 48 kHz mono it was opened with).
class WavSink {
 public:
  explicit WavSink(std::string path) : path_(std::move(path)) {
    // Opens the file at once with a guessed format, so that run() can report an unwritable path
    // before joining the room.
    writer_ = std::make_unique<zentrel::cli::WavWriter>(path_, 48000, 1);
  }
  const std::optional<std::string>& error() const { return writer_->error(); }

  void write(const std::vector<PlayoutTap::Block>& blocks) {
    for (const auto& block : blocks) {
      if (!formatKnown_) {
        formatKnown_ = true;
        if (block.sampleRate != writer_->sampleRate() || block.channels != writer_->channels()) {
          // The old writer has to finish first: the assignment below opens the same path again
          // before it destroys the old writer.
          writer_->finish();
          writer_ = std::make_unique<zentrel::cli::WavWriter>(path_, block.sampleRate, block.channels);
        }
      }
      // A format change mid-stream would garble the file: such blocks are
      // left out.
      if (block.sampleRate != writer_->sampleRate() || block.channels != writer_->channels()) continue;
      // The writer counts in frames, not samples: 960 stereo samples are 480 frames.
      writer_->write(block.samples.data(), block.samples.size() / block.channels);
    }
  }

  std::optional<std::string> finish() { return writer_->finish(); }
  // The reference is valid only until a write() that replaces the writer, which can happen at the
  // first block.
  const zentrel::cli::WavWriter& writer() const { return *writer_; }

 private:
  std::string path_;
  std::unique_ptr<zentrel::cli::WavWriter> writer_;
  bool formatKnown_ = false;
};

// Receives until Ctrl-C, --duration or the end of the session, reporting
// once a second; then leaves the tracks and writes the files. Returns the
// exit code.
ExitCode runSubscribe(const Options& o, Receiver& receiver, const std::shared_ptr<PlayoutTap>& playout,
                 std::unique_ptr<WavSink>& wav) {
  const auto start = std::chrono::steady_clock::now();
  auto last = start;
  auto nextReport = start + std::chrono::seconds(1);
  while (!interrupted && !receiver.ended) {
    const auto now = std::chrono::steady_clock::now();
    if (o.duration && std::chrono::duration<double>(now - start).count() >= *o.duration) break;
    if (wav) wav->write(playout->takeBlocks());
    if (now >= nextReport) {
      const double seconds = std::chrono::duration<double>(now - last).count();
      last = now;
      for (const auto& line : receiver.report(seconds, playout->takeLevel())) say(line);
      nextReport += std::chrono::seconds(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (const auto& line : receiver.detachAll()) say(line);
  zentrel::AudioManager::shared().removeRemoteAudioRenderer(playout);

  ExitCode code = ExitCode::success;
  if (!o.snapshot.empty()) {
    std::shared_ptr<zentrel::PixelBuffer> frame;
    {
      std::lock_guard<std::mutex> lock(receiver.latest->mutex);
      frame = receiver.latest->buffer;
    }
    if (!frame) {
      std::fprintf(stderr, "error: no video frame was received, so no snapshot was written\n");
      code = ExitCode::failure;
    } else if (auto problem = zentrel::cli::writeImageFile(o.snapshot, *frame)) {
      std::fprintf(stderr, "error: cannot write the snapshot %s: %s\n", o.snapshot.c_str(), problem->c_str());
      code = ExitCode::failure;
    } else {
      say("snapshot: " + o.snapshot + ", " + std::to_string(frame->width()) + "x" + std::to_string(frame->height()));
    }
  }
  if (wav) {
    wav->write(playout->takeBlocks());
    const auto& writer = wav->writer();
    if (auto problem = wav->finish()) {
      std::fprintf(stderr, "error: cannot write %s: %s\n", o.wav.c_str(), problem->c_str());
      code = ExitCode::failure;
    } else if (writer.seconds() == 0) {
      std::fprintf(stderr, "error: no audio was received; %s holds no samples\n", o.wav.c_str());
      code = ExitCode::failure;
    } else {
      char line[160];
      std::snprintf(line, sizeof line, "wav: %s, %.1f s at %u Hz, %u channel(s)", o.wav.c_str(), writer.seconds(),
                    writer.sampleRate(), static_cast<unsigned>(writer.channels()));
      say(line);
      if (const auto dropped = playout->dropped()) {
        say("wav: " + std::to_string(dropped) + " blocks of 10 ms were dropped (the writer fell behind)");
      }
    }
  }
  return code;
}

// Returns the process's exit code.
ExitCode run(int argc, char** argv) {
  Options o;
  // A returned code means the command line has already settled the outcome, so the program exits
  // before anything is set up.
  if (auto code = zentrel::cli::parseCommandLine(argc, argv, o)) return *code;
  // Library log lines go to standard error; events to standard output.
  zentrel::logging::bootstrap(
      std::make_shared<zentrel::StreamLogHandler>(zentrel::StreamLogHandler::Stream::standardError, o.logLevel));
  // Listing devices needs neither a token nor a room, so it leaves before both.
  if (o.command == "devices") return runDevices();
  mintTokenIfNeeded(o);

  // Installed before the media is prepared and the room joined. A Ctrl-C during the join is
  // therefore remembered, and a loop that polls the flag stops on its first check.
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  Media media;
  if (o.command == "publish") {
    if (auto code = prepareMedia(o, media)) return *code;
  }

  // subscribe: the tracks' taps and the audio tap are in place before
  // joining, so that nothing received early is missed.
  std::shared_ptr<Receiver> receiver;
  std::shared_ptr<PlayoutTap> playout;
  std::unique_ptr<WavSink> wav;
  std::shared_ptr<Printer> printer;
  if (o.command == "subscribe") {
    if (!o.wav.empty()) {
      wav = std::make_unique<WavSink>(o.wav);
      if (wav->error()) {
        std::fprintf(stderr, "error: cannot write %s: %s\n", o.wav.c_str(), wav->error()->c_str());
        return ExitCode::failure;
      }
    }
    receiver = std::make_shared<Receiver>();
    // Samples are kept only when there is a file to write them to; otherwise the tap just measures
    // the level and nothing piles up.
    playout = std::make_shared<PlayoutTap>(wav != nullptr);
    zentrel::AudioManager::shared().addRemoteAudioRenderer(playout);
    // The same object serves twice: the room calls it as its delegate, and runSubscribe reads the
    // counts and the last frame from it.
    printer = receiver;
  } else {
    printer = std::make_shared<Printer>(o.command == "listen" || o.command == "join");
  }
  auto session = zentrel::Room::create(printer);
  say("joining " + o.url + "...");
  try {
    session->connect(o.url, o.token);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: could not join: %s\n", e.what());
    return ExitCode::failure;
  }

  ExitCode code = ExitCode::success;
  if (o.command == "send") {
    code = runSend(*session, o);
  } else if (o.command == "rpc-call") {
    code = runCall(*session, o);
  } else if (o.command == "publish") {
    code = runPublish(*session, o, media, *printer);
  } else if (o.command == "subscribe") {
    code = runSubscribe(o, *receiver, playout, wav);
  } else {
    if (o.command == "rpc-serve") {
      try {
        // Registered once the room is joined. A method that cannot be registered ends the command,
        // as there would be nothing to serve.
        session->registerRpcMethod(o.method, builtInHandler(o.handler));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return ExitCode::failure;
      }
      say("serving " + o.method + " (" + o.handler + ")");
    }
    const auto start = std::chrono::steady_clock::now();
    // Shared by the commands that only wait, with all their output coming from callbacks. Without
    // --duration the loop runs until a signal arrives or the session ends.
    while (!interrupted && !printer->ended) {
      if (o.duration &&
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= *o.duration) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Checked after every command, and it overrides the command's own result: a publish or subscribe
  // that the session cut short fails even if its own code was success.
  if (printer->ended) {
    std::fprintf(stderr, "error: the session ended: %s\n",
                 session->disconnectError() ? session->disconnectError()->what() : "unknown");
    return ExitCode::failure;
  }
  session->disconnect();
  say("left the room");
  return code;
}

}  // namespace

int main(int argc, char** argv) { return static_cast<int>(run(argc, argv)); }
