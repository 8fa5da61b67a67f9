// zentrel-broadcast-extension: the broadcast extension, with a small driver
// that plays the operating system's part. It loads the Info.plist beside
// it, creates the extension's SampleHandler, starts the broadcast and feeds
// it screen frames, app audio and microphone audio until the broadcast is
// ended: by the handler (the host asked for it, or the connection ended),
// by SIGINT or SIGTERM (the user stopping it), or after --duration/--frames.
#include "sample_handler.h"
#include "test_pattern_source.h"
#include "x11_screen_source.h"

#include "platform/broadcast_bundle_info.h"
#include "support/utils.h"

#include <zentrel/app_group_container.h>
#include <zentrel/audio_stream_basic_description.h>
#include <zentrel/sample_buffer.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zentrel::SampleBuffer;
using zentrel::SampleBufferType;

// Defaults hold for whatever the command line leaves out. An empty optional means the feature is
// off: no orientation attached, no time limit, no frame limit. With both limits given, the one
// reached first ends the broadcast.
struct Options {
  int width = 1280;
  int height = 720;
  double fps = 30;
  std::string source = "pattern";
  std::optional<std::string> display;
  std::optional<std::int64_t> orientation;  // the frames' orientation attachment
  int audioMilliseconds = 10;               // length of one app-audio buffer
  double micPerSecond = 1;                  // microphone buffers per second
  std::optional<double> duration;
  std::optional<std::uint64_t> frames;
};

void usage() {
  std::fprintf(stderr,
               "usage: zentrel-broadcast-extension [options]\n"
               "  --width N, --height N   test-pattern size (default 1280x720)\n"
               "  --fps N                 frames per second (default 30)\n"
               "  --source pattern|x11    frame source (default pattern)\n"
               "  --display NAME          X display for --source x11 (default $DISPLAY)\n"
               "  --orientation up|down|left|right|N   orientation attached to frames\n"
               "  --audio-ms N            app-audio buffer length in ms (default 10; 0: none)\n"
               "  --mic-per-second N      microphone buffers per second (default 1; 0: none)\n"
               "  --duration SECONDS      end the broadcast after this time, as the user would\n"
               "  --frames N              end the broadcast after N frames\n");
}

// Returns null after printing a message when the arguments can't be used, which main turns into
// exit status 2. A help request doesn't return: it exits with 0 from here.
std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument by advancing the loop's own index, so it must run only for the
    // option that matched; the && in the chain below sees to that. At the end of argv it gives
    // null, the condition fails and the chain falls through to the "unknown or incomplete" branch.
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    try {
      if (arg == "--help" || arg == "-h") {
        usage();
        std::exit(0);
      } else if (arg == "--width" && (v = value())) {
        options.width = std::stoi(*v);
      } else if (arg == "--height" && (v = value())) {
        options.height = std::stoi(*v);
      } else if (arg == "--fps" && (v = value())) {
        options.fps = std::stod(*v);
      } else if (arg == "--source" && (v = value())) {
        options.source = *v;
      } else if (arg == "--display" && (v = value())) {
        options.display = *v;
      } else if (arg == "--orientation" && (v = value())) {
        // The four words are shorthands for numbers; other text has to parse as an integer, which
        // is passed on without a range check.
        if (*v == "up") options.orientation = 1;
        else if (*v == "down") options.orientation = 3;
        else if (*v == "right") options.orientation = 6;
        else if (*v == "left") options.orientation = 8;
        else options.orientation = std::stoll(*v);
      } else if (arg == "--audio-ms" && (v = value())) {
        options.audioMilliseconds = std::stoi(*v);
      } else if (arg == "--mic-per-second" && (v = value())) {
        options.micPerSecond = std::stod(*v);
      } else if (arg == "--duration" && (v = value())) {
        options.duration = std::stod(*v);
      } else if (arg == "--frames" && (v = value())) {
        options.frames = std::stoull(*v);
      } else {
        std::fprintf(stderr, "unknown or incomplete option %s\n", arg.c_str());
        return std::nullopt;
      }
    } catch (const std::exception&) {
      // The std::sto* functions throw both for text that isn't a number and for one out of range;
      // both end up here.
      std::fprintf(stderr, "bad value for %s\n", arg.c_str());
      return std::nullopt;
    }
  }
  // Written as !(fps > 0) so that NaN, which std::stod accepts, is refused along with zero and
  // negatives: the frame period is 1 / fps. The size limits apply with the x11 source too,
  // although only the test pattern uses the size.
  if (options.width < 16 || options.height < 16 || !(options.fps > 0) || options.audioMilliseconds < 0 ||
      options.micPerSecond < 0 || (options.source != "pattern" && options.source != "x11")) {
    usage();
    return std::nullopt;
  }
  return options;
}

void say(const std::string& line) {
  std::printf("extension: %s\n", line.c_str());
  // Without the flush, lines would sit in stdout's buffer when the output is a pipe or a file, and
  // a program watching it would see them late.
  std::fflush(stdout);
}

// 16-bit signed interleaved PCM.
zentrel::AudioStreamBasicDescription pcm16(double rate, std::uint32_t channels) {
  zentrel::AudioStreamBasicDescription d;
  d.mSampleRate = rate;
  d.mFormatID = zentrel::kAudioFormatLinearPCM;
  d.mFormatFlags = zentrel::kAudioFormatFlagIsSignedInteger | zentrel::kAudioFormatFlagIsPacked;
  // Uncompressed PCM has one frame per packet, so packet and frame sizes must agree: 4 bytes for
  // stereo, 2 for mono.
  d.mBytesPerPacket = 2 * channels;
  d.mFramesPerPacket = 1;
  d.mBytesPerFrame = 2 * channels;
  d.mChannelsPerFrame = channels;
  d.mBitsPerChannel = 16;
  return d;
}

// A tone: `frames` frames of a sine at `hz`, continuing from `phase`.
SampleBuffer tone(double rate, std::uint32_t channels, std::uint32_t frames, double hz, double& phase) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(frames) * channels * 2);
  auto* samples = reinterpret_cast<std::int16_t*>(data.data());
  for (std::uint32_t f = 0; f < frames; ++f) {
    // The peak of 8000 is about a quarter of the 16-bit range, so the cast can't overflow.
    const auto value = static_cast<std::int16_t>(std::lround(8000 * std::sin(phase)));
    // The step per frame is the angle the tone covers in one sample period: 440 Hz at 48000 frames
    // per second gives about 0.0576 radians, or roughly 109 frames per cycle.
    phase += 2 * M_PI * hz / rate;
    for (std::uint32_t c = 0; c < channels; ++c) samples[f * channels + c] = value;
  }
  // The caller keeps the phase for its next buffer, so the wave joins without a click. Wrapping it
  // leaves the sine unchanged and stops the value from growing, and losing precision, over a long
  // broadcast.
  phase = std::fmod(phase, 2 * M_PI);
  return SampleBuffer::audio(pcm16(rate, channels), std::move(data), frames);
}

// Waits until `deadline`, returning early (with the signal) on SIGINT or
// SIGTERM, or when `stop` is set (looked at every 20 ms).
std::optional<int> waitUntil(Clock::time_point deadline, const sigset_t& signals, const std::atomic<bool>& stop) {
  for (;;) {
    if (stop) return std::nullopt;
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    // Sleeping in slices of at most 20 ms is what lets a change of the stop flag be noticed, since
    // setting it doesn't wake sigtimedwait.
    const auto step = std::min<Clock::duration>(deadline - now, 20ms);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(step).count();
    timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    const int signal = ::sigtimedwait(&signals, nullptr, &timeout);
    // A negative result means the slice timed out or was interrupted; the loop then checks the
    // flag and the deadline again.
    if (signal > 0) return signal;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Signals are taken synchronously by the frame loop; every thread started
  // from here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // sigtimedwait needs these signals blocked. In a thread that left them unblocked, their default
  // action would end the process before broadcastFinished could run.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a closed pipe or socket then fails with an error instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);

  const auto options = parse(argc, argv);
  if (!options) return 2;

  std::unique_ptr<zentrel::extension::FrameSource> source;
  if (options->source == "x11") {
    std::string error;
    source = zentrel::extension::X11ScreenSource::open(options->display, error);
    if (!source) {
      std::fprintf(stderr, "extension: %s\n", error.c_str());
      return 1;
    }
  } else {
    source = std::make_unique<zentrel::extension::TestPatternSource>(options->width, options->height);
  }

  // What installing the extension does: its application group's container.
  if (const auto group = zentrel::BroadcastBundleInfo::groupIdentifier()) {
    // A failure here is only reported; the broadcast goes ahead without the container.
    try {
      zentrel::AppGroupContainer::create(*group);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "extension: no container for %s: %s\n", group->c_str(), e.what());
    }
  }

  // The platform's side of the handler: a finish request ends the loops.
  std::atomic<bool> stop{false};
  std::mutex finishMutex;
  // Three states: empty when the handler never asked to finish, a null pointer when it finished
  // without error, and a real exception when it failed. The exit status depends on telling them
  // apart.
  std::optional<std::exception_ptr> finishRequest;
  auto handler = zentrel::ZTSampleHandler::create<SampleHandler>();
  // Set before the broadcast starts, so a request made during the start is kept and both loops
  // below end at once. The request is stored before the flag is raised, so it is in place once a
  // loop sees the flag. The callback refers to locals of main, which must outlive its last call.
  handler->setFinishBroadcastHandler([&](std::exception_ptr error) {
    {
      std::lock_guard lock(finishMutex);
      finishRequest = error;
    }
    stop = true;
  });

  handler->broadcastStarted(std::nullopt);
  say("broadcast started, " + std::to_string(source->width()) + "x" + std::to_string(source->height()) +
      " at " + std::to_string(static_cast<int>(options->fps)) + " fps from the " + source->description());

  // Audio comes on a thread of its own, as the platform delivers it.
  std::thread audio([&] {
    double appPhase = 0;
    double micPhase = 0;
    const auto start = Clock::now();
    auto nextApp = start;
    auto nextMic = start;
    const auto appPeriod = std::chrono::milliseconds(std::max(options->audioMilliseconds, 1));
    // A rate of 0 turns the microphone off, and this avoids dividing by it; the maximum is never
    // added to a time, as the branch below is then skipped.
    const auto micPeriod = options->micPerSecond > 0
                               ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / options->micPerSecond))
                               : Clock::duration::max();
    while (!stop) {
      const auto now = Clock::now();
      if (options->audioMilliseconds > 0 && now >= nextApp) {
        // 48 frames per millisecond at 48000 Hz: the default 10 ms gives 480 frames.
        const auto frames = static_cast<std::uint32_t>(48 * options->audioMilliseconds);
        handler->processSampleBuffer(tone(48000, 2, frames, 440, appPhase), SampleBufferType::audioApp);
        // Advancing from the due time and not from now keeps the average rate right despite the 2
        // ms polling; after a stall, one overdue buffer goes out per pass until the schedule is
        // caught up.
        nextApp += appPeriod;
      }
      if (options->micPerSecond > 0 && now >= nextMic) {
        // A microphone buffer is 10 ms long whatever the rate, so at the default of one per second
        // most of each second has no microphone audio.
        handler->processSampleBuffer(tone(48000, 1, 480, 220, micPhase), SampleBufferType::audioMic);
        nextMic += micPeriod;
      }
      std::this_thread::sleep_for(2ms);
    }
  });

  const auto start = Clock::now();
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / options->fps));
  const std::optional<Clock::time_point> end =
      options->duration ? std::optional(start + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(*options->duration)))
                        : std::nullopt;
  std::uint64_t frames = 0;
  std::optional<int> signal;
  while (!stop) {
    // Checked before capturing, so a limit of 0 sends no frame.
    if (options->frames && frames >= *options->frames) break;
    if (end && Clock::now() >= *end) break;
    if (auto pixels = source->nextFrame(frames)) {
      auto sample = SampleBuffer::video(std::move(pixels));
      if (options->orientation) sample.setAttachment(std::string(zentrel::videoSampleOrientationKey), *options->orientation);
      handler->processSampleBuffer(sample, SampleBufferType::video);
    }
    // A frame the source couldn't deliver still counts, towards the frame limit and the schedule
    // alike.
    ++frames;
    // Deadlines are measured from the start, so delays don't add up: at 30 fps the wait after
    // frame 90 ends 3 s after the start, however long single captures took.
    signal = waitUntil(start + period * static_cast<std::int64_t>(frames), signals, stop);
    if (signal) break;
  }
  // The audio thread watches only this flag, so it must be raised when a limit or a signal ended
  // the loop as well. Joining before broadcastFinished makes sure that no audio buffer reaches the
  // handler after it.
  stop = true;
  audio.join();

  handler->broadcastFinished();
  std::optional<std::exception_ptr> request;
  {
    std::lock_guard lock(finishMutex);
    request = finishRequest;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  char rate[64];
  std::snprintf(rate, sizeof rate, " in %.1f s (%.1f fps)", seconds, seconds > 0 ? frames / seconds : 0.0);
  const std::string count = " after " + std::to_string(frames) + " frames" + rate;
  int status = 0;
  // A signal takes precedence over a finish request that arrived at about the same time. Only a
  // request carrying an error makes the exit status 1.
  if (signal) {
    say(std::string("broadcast stopped by ") + (*signal == SIGINT ? "SIGINT" : "SIGTERM") + count);
  } else if (request && *request) {
    say("broadcast finished with error: " + zentrel::errorText(*request) + count);
    status = 1;
  } else if (request) {
    say("broadcast finished without error" + count);
  } else {
    say("broadcast ended by the user" + count);
  }
  handler.reset();
  return status;
}
