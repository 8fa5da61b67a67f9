// zentrel-broadcast-host: the host application of a screen broadcast, on
// the library's public API alone. It joins a room and leaves publishing to
// the library: when the broadcast extension starts, the local participant
// publishes the screen it streams (BroadcastManager's automatic
// publishing), and when the broadcast ends the track is unpublished.
//
// The application's audio reaches the room through the microphone track.
// The engine has one recording mix, and the broadcast's app audio goes into
// it (the audio manager's mixer); what leaves the process is that mix, sent
// by a published local audio track. So, while the screen is published, the
// host also publishes a microphone track, recording the engine's virtual
// input (silence) rather than the room's microphone; the app audio is mixed
// in beside it.
//
// Once a second it prints the frames that came in from the extension, the
// frames each simulcast layer sent, the bit rate and its subscribers; at
// the end, a summary. With --duration it asks the extension to stop that
// long after the screen was published, and leaves once the broadcast has
// ended.
#include <zentrel/app_group_container.h>
#include <zentrel/audio_capture_options.h>
#include <zentrel/audio_device.h>
#include <zentrel/audio_manager.h>
#include <zentrel/audio_publish_options.h>
#include <zentrel/broadcast_manager.h>
#include <zentrel/default_mixer_audio_observer.h>
#include <zentrel/local_audio_track.h>
#include <zentrel/local_participant.h>
#include <zentrel/local_track_publication.h>
#include <zentrel/local_video_track.h>
#include <zentrel/logging.h>
#include <zentrel/main_screen.h>
#include <zentrel/room.h>
#include <zentrel/room_options.h>
#include <zentrel/track_statistics.h>
#include <zentrel/video_encoding.h>
#include <zentrel/video_renderer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Filled by parse, which checks it as a whole after the last argument. An empty maxBitrate means
// the rate is worked out by defaultBitrate; an empty duration means the host runs until the
// broadcast ends or a signal comes.
struct Options {
  std::string url;
  std::string token;
  zentrel::Dimensions screen{1280, 720};
  int fps = 30;
  std::optional<int> maxBitrate;
  std::optional<double> duration;
  bool activate = false;
  zentrel::LogLevel logLevel = zentrel::LogLevel::warning;
};

// A 1080p screen at 30 fps takes 4 Mbit/s (the library's own 1080p30
// screen-share preset); other sizes and rates in proportion, at least
// 300 kbit/s.
int defaultBitrate(zentrel::Dimensions screen, int fps) {
  // The cast comes first so that the whole product is computed in double; width times height in
  // int could overflow.
  const double share = static_cast<double>(screen.width) * screen.height / (1920.0 * 1080.0) * fps / 30.0;
  // Rounded to the nearest 100 kbit/s before the floor is applied. 1280x720 at 30 fps is a share
  // of 0.444, so 17.8 steps become 18: 1,800,000. 320x180 at 15 fps rounds to 100,000 and is
  // raised to 300,000.
  return std::max(300'000, static_cast<int>(std::lround(4'000'000 * share / 100'000)) * 100'000);
}

// The options and exit codes in this text are written by hand: a change in parse, defaultBitrate
// or main's return values has to be made here as well.
void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: zentrel-broadcast-host --url URL [options]\n"
               "Joins a room and publishes the screen of the broadcast extension when it starts,\n"
               "with the application's audio; unpublishes when the broadcast ends.\n"
               "  --url URL            the server, ws://HOST:PORT or wss://HOST:PORT\n"
               "  --token-file FILE    read the access token from FILE\n"
               "  --token TOKEN        the access token; visible to every user of this machine\n"
               "                       (ps): prefer --token-file or ZENTREL_TOKEN\n"
               "                       Without either, the token is taken from ZENTREL_TOKEN. The\n"
               "                       local server mints one: zentrel-server token --identity ID\n"
               "                       --room NAME (with its API key and secret).\n"
               "  --width N, --height N  the screen's size, at which the share is announced and\n"
               "                       encoded (default 1280x720); the extension's frames should match\n"
               "  --fps N              the screen share's top frame rate (default 30)\n"
               "  --max-bitrate BPS    its top layer's bit rate (default: 4 Mbit/s for 1080p at\n"
               "                       30 fps, other sizes and rates in proportion)\n"
               "  --duration SECONDS   ask the extension to stop this long after the screen was\n"
               "                       published; leave once the broadcast has ended\n"
               "  --activate           start the extension from this program's PlugIns directory\n"
               "                       (the stand-in of the system's broadcast picker)\n"
               "  --log-level LEVEL    library log lines from LEVEL up go to standard error\n"
               "                       (trace ... critical; default warning)\n"
               "Ctrl-C or SIGTERM asks the extension to stop (a second one leaves at once).\n"
               "Exit codes: 0 done, 1 failed (could not join, the session ended, the broadcast did\n"
               "not end when asked), 2 wrong usage.\n");
}

// A file's text, less the line breaks that end it; none when unreadable.
std::optional<std::string> readTextFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // An unreadable file is kept apart from an empty one: the first gives no value, the second an
  // empty string, and parse has a different message for each.
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  std::string value = text.str();
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  return value;
}

// Compares with the library's own spelling of each level, so the match is exact and case counts. A
// level missing from this list is refused even if the library has it.
std::optional<zentrel::LogLevel> logLevelNamed(const std::string& name) {
  using zentrel::LogLevel;
  for (const auto level : {LogLevel::trace, LogLevel::debug, LogLevel::info, LogLevel::notice, LogLevel::warning,
                           LogLevel::error, LogLevel::critical}) {
    if (zentrel::toString(level) == name) return level;
  }
  return std::nullopt;
}

// Returns the options, or the exit code (0 after --help).
std::variant<Options, int> parse(int argc, char** argv) {
  Options o;
  std::optional<std::string> tokenFile;
  bool tokenGiven = false;
  // Returns an int, so that "return fail(...)" fills the exit-code side of the variant.
  const auto fail = [](const std::string& problem) {
    std::fprintf(stderr, "zentrel-broadcast-host: %s (--help lists the options)\n", problem.c_str());
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    if (arg == "--activate") {
      o.activate = true;
      continue;
    }
    // rfind with position 0 can match only at the start, so this is a prefix test. The flags that
    // take no value have to be handled above, since from here on every option consumes the next
    // argument.
    if (arg.rfind("--", 0) != 0) return fail("unexpected argument " + arg);
    if (i + 1 >= argc) return fail(arg + " needs a value");
    // Taken whatever it begins with, so a negative number such as -5 reaches the range checks
    // below instead of being read as an option.
    const std::string value = argv[++i];
    try {
      std::size_t used = 0;
      // Converts the whole value or throws. For "30fps" stoi stops after two characters, used is 2
      // against a size of 5, and the value is refused rather than read as 30. Text with no number
      // and numbers out of range throw in the conversion itself.
      const auto number = [&](auto convert) {
        auto n = convert(value, &used);
        if (used != value.size()) throw std::invalid_argument(value);
        return n;
      };
      // Wrapped in lambdas because std::stoi and std::stod are overloaded and cannot be passed by
      // name to a generic parameter.
      const auto toInt = [](const std::string& s, std::size_t* n) { return std::stoi(s, n); };
      const auto toDouble = [](const std::string& s, std::size_t* n) { return std::stod(s, n); };
      if (arg == "--url") {
        o.url = value;
      } else if (arg == "--token") {
        o.token = value;
        tokenGiven = true;
      } else if (arg == "--token-file") {
        tokenFile = value;
      } else if (arg == "--width") {
        o.screen.width = number(toInt);
      } else if (arg == "--height") {
        o.screen.height = number(toInt);
      } else if (arg == "--fps") {
        o.fps = number(toInt);
      } else if (arg == "--max-bitrate") {
        o.maxBitrate = number(toInt);
      } else if (arg == "--duration") {
        o.duration = number(toDouble);
      } else if (arg == "--log-level") {
        const auto level = logLevelNamed(value);
        if (!level) return fail("unknown log level " + value);
        o.logLevel = *level;
      } else {
        return fail("unknown option " + arg);
      }
    } catch (const std::exception&) {
      return fail("bad value for " + arg + ": " + value);
    }
  }
  // The checks wait until all arguments are read, so the order of the options does not matter and
  // a repeated option counts with its last value.
  if (o.url.empty()) return fail("--url is required");
  if (o.screen.width < 16 || o.screen.height < 16) return fail("the screen must be at least 16x16");
  if (o.fps <= 0) return fail("--fps must be positive");
  if (o.maxBitrate && *o.maxBitrate <= 0) return fail("--max-bitrate must be positive");
  // Written as "not greater than zero" so that NaN, which stod accepts as "nan", is refused too; a
  // test for <= 0 would let it through.
  if (o.duration && !(*o.duration > 0)) return fail("--duration must be positive");
  if (tokenGiven && tokenFile) return fail("give --token or --token-file, not both");
  if (tokenFile) {
    auto text = readTextFile(*tokenFile);
    if (!text) return fail("cannot read the token file " + *tokenFile);
    // The file's text replaces the token as a whole; an empty file is caught by the check for an
    // empty token below.
    o.token = std::move(*text);
  } else if (!tokenGiven) {
    // Consulted only when neither option was given. An explicit but empty --token therefore fails
    // below instead of silently falling back to the environment. getenv returns null for an unset
    // variable, which must not be assigned to a string.
    const char* fromEnvironment = std::getenv("ZENTREL_TOKEN");
    o.token = fromEnvironment ? fromEnvironment : "";
  }
  if (o.token.empty()) return fail("give a token: ZENTREL_TOKEN, --token-file or --token");
  return o;
}

// Called from the main loop and from delegate callbacks. Each line is one printf call, so lines
// from different threads do not mix, and the flush makes them appear at once when the output is a
// pipe or a file.
void say(const std::string& line) {
  std::printf("host: %s\n", line.c_str());
  std::fflush(stdout);
}

std::string fixed(double value, int decimals = 1) {
  char text[64];
  // snprintf bounds the text to the buffer, so a very large value is cut short rather than written
  // past the end. fixed(29.97) gives "30.0".
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

std::string size(zentrel::Dimensions d) { return std::to_string(d.width) + "x" + std::to_string(d.height); }

// Counts the frames the screen-share track takes in from the extension:
// a local renderer sees every frame that passed the capture path, as it
// was captured.
class FrameCounter : public zentrel::VideoRenderer {
 public:
  // first and last stay empty until a frame arrives, which is how the summary tells "no frames"
  // from a span of zero.
  struct Count {
    std::uint64_t frames = 0;
    std::optional<Clock::time_point> first, last;
  };

  void renderFrame(const zentrel::VideoFrame&) override {
    // Read before the lock is taken, so that waiting for count() does not shift the frame's time.
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (!count_.first) count_.first = now;
    count_.last = now;
    ++count_.frames;
  }

  // Returns a copy taken under the lock, so the count and the two times belong together.
  Count count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  Count count_;
};

// What the room and the broadcast manager told us, read by the main loop.
class Events : public zentrel::RoomDelegate, public zentrel::BroadcastManagerDelegate {
 public:
  // The callbacks write it and the main loop takes copies. An unpublished screen is marked by
  // screenEnded while the pointer stays set, so the loop can still tell that there was a screen
  // and that it has ended.
  struct State {
    std::shared_ptr<zentrel::LocalTrackPublication> screen;  // while published
    bool screenEnded = false;
    int subscriptions = 0;
    bool disconnected = false;
  };

  void roomLocalParticipantDidPublishTrack(zentrel::Room&, const std::shared_ptr<zentrel::LocalParticipant>&,
                                           const std::shared_ptr<zentrel::LocalTrackPublication>& publication) override {
    // The host's own microphone track is announced through this callback too; without the test it
    // would be taken for the screen.
    if (publication->source() != zentrel::TrackSource::screenShareVideo) return;
    // The library makes the broadcast's track without statistics.
    if (auto track = publication->track()) track->setReportStatistics(true);
    // Gives null both for a missing track and for one that is not a video track; then no frames
    // are counted, but the publication is still recorded.
    if (auto video = std::dynamic_pointer_cast<zentrel::LocalVideoTrack>(publication->track())) {
      video->addVideoRenderer(frames);
    }
    // Comes after the statistics and the renderer are set up, so both are in place once the main
    // loop sees the screen. The library calls above are made without holding the mutex.
    std::lock_guard lock(mutex_);
    state_.screen = publication;
  }

  void roomLocalParticipantDidUnpublishTrack(zentrel::Room&, const std::shared_ptr<zentrel::LocalParticipant>&,
                                             const std::shared_ptr<zentrel::LocalTrackPublication>& publication) override {
    if (publication->source() != zentrel::TrackSource::screenShareVideo) return;
    std::lock_guard lock(mutex_);
    // Compared by sid, so that only the end of the recorded publication ends the run, not that of
    // another screen share.
    if (state_.screen && state_.screen->sid() == publication->sid()) state_.screenEnded = true;
  }

  void roomLocalParticipantRemoteDidSubscribeTrack(
      zentrel::Room&, const std::shared_ptr<zentrel::LocalParticipant>&,
      const std::shared_ptr<zentrel::LocalTrackPublication>& publication) override {
    if (publication->source() != zentrel::TrackSource::screenShareVideo) return;
    say("a participant subscribed to " + publication->name());
    std::lock_guard lock(mutex_);
    ++state_.subscriptions;
  }

  void roomParticipantDidConnect(zentrel::Room&, const std::shared_ptr<zentrel::RemoteParticipant>& p) override {
    say(name(*p) + " joined the room");
  }
  void roomParticipantDidDisconnect(zentrel::Room&, const std::shared_ptr<zentrel::RemoteParticipant>& p) override {
    say(name(*p) + " left the room");
  }

  void roomDidDisconnectWithError(zentrel::Room&, std::optional<zentrel::ZentrelError> error) override {
    std::lock_guard lock(mutex_);
    // Once leaving() was called, the disconnect is the host's own doing and must not be reported
    // as a lost session.
    if (leaving_) return;
    state_.disconnected = true;
    say(std::string("the session ended: ") + (error ? error->what() : "no reason given"));
  }

  // On the notification center's thread.
  void broadcastManagerWithDidChangeState(bool isBroadcasting) override {
    // Only reported. The main loop goes by the track being published and unpublished, not by this
    // state.
    say(isBroadcasting ? "the extension started the broadcast" : "the extension ended the broadcast");
  }

  State state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  // Has to be called before the room is disconnected; otherwise the callback above could announce
  // an ordinary exit as the end of the session.
  void leaving() {
    std::lock_guard lock(mutex_);
    leaving_ = true;
  }

  // The pointer is set at construction and never changes, so it is read without the mutex; the
  // counter has a lock of its own.
  const std::shared_ptr<FrameCounter> frames = std::make_shared<FrameCounter>();

 private:
  static std::string name(const zentrel::Participant& p) {
    const auto identity = p.identity();
    return identity ? identity->stringValue() : std::string("a participant");
  }

  // Guards state_ and leaving_.
  mutable std::mutex mutex_;
  State state_;
  bool leaving_ = false;
};

// One simulcast layer as the statistics show it.
struct Layer {
  std::string rid;
  std::optional<zentrel::Dimensions> size;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  std::uint64_t bps = 0;
  std::optional<double> fps;  // from two reports
};

// Reads the layers of the screen share from its statistics, lowest first,
// working each layer's frame rate out from its frame counts in two reports
// (the engine reports none of its own for every layer).
class LayerReport {
 public:
  // Keeps state between calls: each newer report moves the layer's entry in seen_ forward. Reading
  // the same report again changes nothing and returns the same rates, which lets main read the
  // last one once more for the summary.
  std::vector<Layer> read(const zentrel::TrackStatistics& statistics) {
    std::vector<Layer> layers;
    for (const auto& stream : statistics.outboundRtpStream) {
      Layer layer;
      // A stream without a rid gets "-", which serves both as its label and as its key in seen_.
      layer.rid = stream.rid.value_or("-");
      if (stream.frameWidth && stream.frameHeight) {
        layer.size = zentrel::Dimensions{static_cast<std::int32_t>(*stream.frameWidth),
                                         static_cast<std::int32_t>(*stream.frameHeight)};
      }
      // Encoded frames are preferred; sent frames stand in when the report lacks them, and zero
      // when it has neither.
      layer.frames = stream.framesEncoded.value_or(stream.framesSent.value_or(0));
      layer.bytes = stream.bytesSent.value_or(0);
      layer.bps = stream.bps;
      // Creates a zeroed entry the first time a layer appears. A timestamp of 0 there means that
      // no report has been seen yet.
      Seen& seen = seen_[layer.rid];
      // Skips a report already read, which would otherwise give a time difference of zero to
      // divide by.
      if (stream.timestamp > seen.timestamp) {
        // The first report only sets the starting point. If the count went down, the unsigned
        // difference would wrap to a huge number, so the previous rate is kept for this report.
        if (seen.timestamp > 0 && layer.frames >= seen.frames) {
          // Timestamps are divided by 1e6 to get seconds. From 30 frames at 1,000,000 to 90 frames
          // at 3,000,000 is 60 frames in 2 s: 30 fps.
          seen.fps = static_cast<double>(layer.frames - seen.frames) / ((stream.timestamp - seen.timestamp) / 1e6);
        }
        // Set once per layer and then left alone: it is the starting point of averageFps.
        if (!seen.firstTimestamp) {
          seen.firstTimestamp = stream.timestamp;
          seen.firstFrames = layer.frames;
        }
        seen.timestamp = stream.timestamp;
        seen.frames = layer.frames;
      }
      layer.fps = seen.fps;
      layers.push_back(std::move(layer));
    }
    static const std::vector<std::string> order = {"q", "h", "f"};
    // The position in the list decides first: q is 0, h is 1, f is 2. Any other rid, "-" included,
    // gets 3 and is ordered by name among its like.
    const auto rank = [](const Layer& layer) {
      return std::make_pair(std::find(order.begin(), order.end(), layer.rid) - order.begin(), layer.rid);
    };
    std::sort(layers.begin(), layers.end(), [&](const Layer& a, const Layer& b) { return rank(a) < rank(b); });
    return layers;
  }

  // The rate over every report seen of a layer.
  std::optional<double> averageFps(const std::string& rid) const {
    // Uses find rather than operator[], so that asking about an unknown layer does not add one.
    const auto found = seen_.find(rid);
    if (found == seen_.end() || !found->second.firstTimestamp) return std::nullopt;
    const Seen& seen = found->second;
    const double seconds = (seen.timestamp - *seen.firstTimestamp) / 1e6;
    // With a single report the first and last timestamps are equal, so there is no span to divide
    // by and no rate to give.
    if (seconds <= 0) return std::nullopt;
    return static_cast<double>(seen.frames - seen.firstFrames) / seconds;
  }

 private:
  struct Seen {
    double timestamp = 0;
    std::uint64_t frames = 0;
    std::optional<double> fps;
    std::optional<double> firstTimestamp;
    std::uint64_t firstFrames = 0;
  };
  std::map<std::string, Seen> seen_;
};

// With average set, the rate covers all reports seen so far (the summary); otherwise it is the one
// between the last two (the line printed each second). A layer's size and rate are left out while
// unknown, as in "q 30 frames".
std::string describeLayers(const std::vector<Layer>& layers, bool average, const LayerReport& report) {
  std::string text;
  for (const auto& layer : layers) {
    if (!text.empty()) text += ", ";
    text += layer.rid;
    if (layer.size) text += " " + size(*layer.size);
    text += " " + std::to_string(layer.frames) + " frames";
    const auto fps = average ? report.averageFps(layer.rid) : layer.fps;
    if (fps) text += " (" + fixed(*fps) + " fps)";
  }
  return text.empty() ? "no layer yet" : text;
}

// 1,800,000 gives "1.80 Mbit/s" and 350,000 gives "350 kbit/s".
std::string rate(std::uint64_t bps) {
  if (bps >= 1'000'000) return fixed(bps / 1e6, 2) + " Mbit/s";
  return fixed(bps / 1e3, 0) + " kbit/s";
}

// The microphone track that carries the app audio: on the engine's virtual
// input, so that nothing but the broadcast's audio (and silence) is sent.
std::shared_ptr<zentrel::LocalTrackPublication> publishAppAudio(zentrel::LocalParticipant& participant) {
  auto& manager = zentrel::AudioManager::shared();
  // The input is chosen before the track is made and published, so that recording does not begin
  // on the room's microphone.
  for (const auto& device : manager.inputDevices()) {
    if (device.id() == zentrel::AudioDevice::virtualInputId) manager.setInputDevice(device);
  }
  auto track = zentrel::LocalAudioTrack::createTrack(std::string(zentrel::Track::microphoneName),
                                                     zentrel::AudioCaptureOptions::noProcessing, true);
  // An exception from here is caught in main, which then goes on with the video alone.
  return participant.publishAudioTrack(track);
}

// Gives 0 when there is no publication (the audio could not be published), no track or no report
// yet, so the caller need not check.
std::uint64_t outboundBps(const std::shared_ptr<zentrel::LocalTrackPublication>& publication) {
  const auto track = publication ? publication->track() : nullptr;
  const auto statistics = track ? track->statistics() : nullptr;
  std::uint64_t bps = 0;
  if (statistics) {
    for (const auto& stream : statistics->outboundRtpStream) bps += stream.bps;
  }
  return bps;
}

}  // namespace

// Runs in a fixed order: signals, options, the group's container, the room, then one loop that
// polls the signals and the state in Events, and last the teardown and summary. The callbacks only
// record; every decision to stop or leave is made in the loop, on this thread.
int main(int argc, char** argv) {
  // Signals are read from a descriptor by the main loop; every thread the
  // library starts inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // A blocked signal stays pending until it is read from the descriptor, instead of ending the
  // process. This has to come before anything that starts a thread: a thread with the signals
  // unblocked would receive them itself.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A write to a closed pipe or socket then fails with an error instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  const int signalDescriptor = ::signalfd(-1, &signals, SFD_CLOEXEC);

  const auto parsed = parse(argc, argv);
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  // Refers into parsed, which lives until main returns.
  const Options& o = std::get<Options>(parsed);
  zentrel::logging::bootstrap(
      std::make_shared<zentrel::StreamLogHandler>(zentrel::StreamLogHandler::Stream::standardError, o.logLevel));

  // What installing the application does: its group's shared container,
  // where the extension's socket lives. It must exist before the room is
  // made, for its participant to follow the broadcast.
  auto& broadcast = zentrel::BroadcastManager::shared();
  const auto group = broadcast.appGroupIdentifier();
  if (!group) {
    say("no application group: the Info.plist beside this program has no bundle identifier");
    return 1;
  }
  try {
    zentrel::AppGroupContainer::create(*group);
  } catch (const std::exception& e) {
    say("cannot create the container of " + *group + ": " + e.what());
    return 1;
  }

  // The screen's size is what the share announces before the first frame;
  // the encodings are set explicitly, since the library's defaults for a
  // screen share favour sharpness over motion (5 fps at 720p).
  zentrel::MainScreen::setSize(o.screen);
  zentrel::RoomOptions roomOptions;
  roomOptions.defaultScreenShareCaptureOptions.dimensions = o.screen;
  roomOptions.defaultScreenShareCaptureOptions.fps = o.fps;
  roomOptions.defaultScreenShareCaptureOptions.appAudio = true;
  const int bitrate = o.maxBitrate.value_or(defaultBitrate(o.screen, o.fps));
  roomOptions.defaultVideoPublishOptions.screenShareEncoding = zentrel::VideoEncoding{bitrate, o.fps};
  // Nothing above sets this field, so the test sees the default the library gave it. It comes
  // before the room is made, so there is nothing to undo on failure.
  if (!roomOptions.defaultScreenShareCaptureOptions.useBroadcastExtension) {
    say("the bundle settings name no broadcast extension (RTCScreenSharingExtension)");
    return 1;
  }

  auto events = std::make_shared<Events>();
  // The delegate and automatic publishing are set before the room is joined, so that a broadcast
  // starting right after the join is handled.
  broadcast.setDelegate(events);
  broadcast.setShouldPublishTrack(true);
  auto room = zentrel::Room::create(events, std::nullopt, roomOptions);
  say("joining " + o.url + "...");
  try {
    room->connect(o.url, o.token);
  } catch (const std::exception& e) {
    say(std::string("could not join: ") + e.what());
    return 1;
  }
  auto participant = room->localParticipant();
  say("joined room " + room->name().value_or("?") + " as " +
      (participant->identity() ? participant->identity()->stringValue() : std::string("?")) + "; the screen goes out at " +
      size(o.screen) + ", up to " + std::to_string(o.fps) + " fps and " + rate(static_cast<std::uint64_t>(bitrate)));

  if (o.activate) {
    // No broadcast runs yet: turning the screen share on starts the
    // extension, whose start then publishes the screen.
    say("starting the broadcast extension");
    try {
      // A failure is reported but does not end the program: the loop below still picks up an
      // extension that is started by other means.
      participant->setScreenShare(true);
    } catch (const std::exception& e) {
      say(std::string("could not turn the screen share on: ") + e.what());
    }
  } else {
    say("waiting for the broadcast extension (start zentrel-broadcast-extension)");
  }

  // The loop's own reference, set once and kept after the track is unpublished, so that it can
  // still be named. While it is empty no broadcast has been taken up.
  std::shared_ptr<zentrel::LocalTrackPublication> screen;
  std::shared_ptr<zentrel::LocalTrackPublication> audio;
  std::optional<Clock::time_point> publishedAt, stopRequestedAt;
  // The latest report that was not null. It outlives the track, and the summary is drawn from it.
  std::shared_ptr<const zentrel::TrackStatistics> lastStatistics;
  LayerReport layers;
  auto lastReport = Clock::now();
  std::uint64_t reportedFrames = 0;
  int status = 0;

  // Only asks: the loop keeps running until the screen is unpublished or the 10 s limit passes.
  // The time set here also keeps the duration check from asking again and makes the next signal
  // leave at once.
  const auto requestStop = [&](const std::string& why) {
    stopRequestedAt = Clock::now();
    say(why + ": asking the extension to stop");
    broadcast.requestStop();
  };

  for (;;) {
    pollfd descriptor{signalDescriptor, POLLIN, 0};
    // The 100 ms timeout sets the pace of the loop: without a signal, everything below is checked
    // about ten times a second.
    if (::poll(&descriptor, 1, 100) > 0 && (descriptor.revents & POLLIN)) {
      signalfd_siginfo info{};
      if (::read(signalDescriptor, &info, sizeof(info)) == sizeof(info)) {
        const std::string name = info.ssi_signo == SIGINT ? "Ctrl-C" : "SIGTERM";
        // Before any screen is published there is nothing to stop, so even the first signal leaves
        // at once.
        if (screen && !stopRequestedAt) {
          requestStop(name);
        } else {
          say(name + ": leaving now");
          break;
        }
      }
    }

    // One copy per pass, so all the checks below judge the same moment even if a callback arrives
    // in between.
    const auto state = events->state();
    if (state.disconnected) {
      status = 1;
      break;
    }
    const auto now = Clock::now();
    // True at most once, since screen is never cleared. publishedAt is the time the loop noticed
    // the track, which can be one polling interval after it was published.
    if (!screen && state.screen && !state.screenEnded) {
      screen = state.screen;
      publishedAt = now;
      say("published " + screen->name() + " (" + screen->sid().stringValue() + ")" +
          (screen->dimensions() ? ", " + size(*screen->dimensions()) : std::string()));
      try {
        audio = publishAppAudio(*participant);
        say("published " + audio->name() + " (" + audio->sid().stringValue() +
            "): the app audio, over the virtual input's silence");
      } catch (const std::exception& e) {
        say(std::string("could not publish the audio track; the app audio stays here: ") + e.what());
      }
    }
    if (screen) {
      if (auto track = screen->track()) {
        // Fetched in every pass rather than once a second, so that the report kept when the track
        // goes away is recent.
        if (auto statistics = track->statistics()) lastStatistics = statistics;
      }
    }
    // Checked before the time limits below, so a broadcast that has ended counts as done, with
    // status 0, even if it took nearly the whole 10 s.
    if (screen && state.screenEnded) {
      say(screen->name() + " was unpublished: the broadcast is over");
      break;
    }
    if (screen && o.duration && !stopRequestedAt && now - *publishedAt >= std::chrono::duration<double>(*o.duration)) {
      requestStop(fixed(*o.duration) + " s since the screen was published");
    }
    if (stopRequestedAt && now - *stopRequestedAt > 10s) {
      say("the broadcast did not end within 10 s of the request; leaving");
      status = 1;
      break;
    }
    if (screen && now - lastReport >= 1s) {
      // The time that really passed, not an assumed second: 33 frames in 1.1 s are 30 fps.
      const double seconds = std::chrono::duration<double>(now - lastReport).count();
      const auto in = events->frames->count();
      // Feeds each second's report into layers, which builds up the history that the averages in
      // the summary need.
      const auto current = lastStatistics ? layers.read(*lastStatistics) : std::vector<Layer>{};
      std::uint64_t bps = 0;
      for (const auto& layer : current) bps += layer.bps;
      say(fixed(std::chrono::duration<double>(now - *publishedAt).count()) + " s: " + std::to_string(in.frames) +
          " frames in (" + fixed(static_cast<double>(in.frames - reportedFrames) / seconds) + " fps); sent " +
          describeLayers(current, false, layers) + "; video " + rate(bps) + ", audio " + rate(outboundBps(audio)) +
          "; " + std::to_string(state.subscriptions) +
          (state.subscriptions == 1 ? " subscriber" : " subscribers"));
      lastReport = now;
      reportedFrames = in.frames;
    }
  }

  // Leaving: the app audio's track goes with the screen.
  events->leaving();
  // Done while the room is still joined. After a lost session it may fail, which is reported and
  // does not keep the summary from being printed.
  if (audio) {
    try {
      participant->unpublish(audio);
      say("unpublished " + audio->name());
    } catch (const std::exception& e) {
      say(std::string("could not unpublish the audio track: ") + e.what());
    }
  }
  // Copied before the disconnect, so that the summary shows the state in which the session was
  // left.
  const auto final = events->state();
  room->disconnect();
  say("left the room");

  const auto in = events->frames->count();
  // Runs from the first frame to the last, so n frames span n - 1 intervals: 301 frames over 10 s
  // are 30 fps. With a single frame the span is 0 and the summary shows 0 fps.
  const double inSeconds = in.first && in.last ? std::chrono::duration<double>(*in.last - *in.first).count() : 0;
  // Usually reads a report the loop has already counted, which leaves the averages as they are. If
  // the broadcast ended before the loop read a second report, a layer may have no average, and its
  // rate is left out.
  const auto published = lastStatistics ? layers.read(*lastStatistics) : std::vector<Layer>{};
  std::uint64_t bytes = 0;
  for (const auto& layer : published) bytes += layer.bytes;
  // Counted up to now, so the average rate includes the time spent stopping and leaving.
  // 22,500,000 bytes over 100 s are 1.80 Mbit/s.
  const double sentSeconds = publishedAt ? std::chrono::duration<double>(Clock::now() - *publishedAt).count() : 0;
  const auto drops = zentrel::AudioManager::shared().mixer()->appAudioDrops();
  say("summary: " + std::to_string(in.frames) + " frames in over " + fixed(inSeconds) + " s (" +
      fixed(inSeconds > 0 && in.frames > 1 ? (in.frames - 1) / inSeconds : 0) + " fps); published " +
      describeLayers(published, true, layers) + "; " + fixed(bytes / 1e6) + " MB of video sent" +
      (sentSeconds > 0 ? " (" + rate(static_cast<std::uint64_t>(bytes * 8 / sentSeconds)) + ")" : std::string()) +
      "; " + std::to_string(final.subscriptions) + (final.subscriptions == 1 ? " subscription" : " subscriptions") +
      "; app audio dropped: " + std::to_string(drops.overQueueLimit + drops.unconvertible) + " buffers");
  // Not a failure in itself: a signal while waiting for the extension ends here with status 0.
  if (!screen) say("no broadcast was published");
  return status;
}
