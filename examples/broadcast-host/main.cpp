// zentrel-broadcast-host: the host application's side of a screen
// broadcast. It listens on the application group's socket, accepts the
// broadcast extension, asks it for app audio, and shows once a second what
// arrives. The latest frame is written as an image on request (Enter, or
// SIGUSR1) and at the end. After --duration seconds, or on Ctrl-C, it asks
// the extension to stop (BroadcastManager::requestStop) and waits for the
// end of the stream.
#include "platform/broadcast_bundle_info.h"
#include "broadcast/broadcast_image_codec.h"
#include "broadcast/broadcast_receiver.h"
#include "support/task.h"

#include <zentrel/app_group_container.h>
#include <zentrel/broadcast_manager.h>
#include <zentrel/pixel_buffer.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zentrel::BroadcastReceiver;

struct Options {
  // Empty means no time limit; the run then lasts until a signal or the end of the stream. The
  // time counts from the connection, not from program start.
  std::optional<double> duration;
  std::filesystem::path snapshot = "broadcast-snapshot.jpg";
  bool audio = true;
  bool activate = false;
};

void usage() {
  std::fprintf(stderr,
               "usage: zentrel-broadcast-host [options]\n"
               "  --duration SECONDS  ask the extension to stop this long after it connected\n"
               "  --snapshot PATH     where the latest frame is written (.jpg or .ppm;\n"
               "                      default broadcast-snapshot.jpg)\n"
               "  --no-audio          do not ask the extension for app audio\n"
               "  --activate          start the extension (BroadcastManager::requestActivation)\n"
               "While running: Enter or SIGUSR1 writes a snapshot, Ctrl-C stops the broadcast.\n");
}

// Empty on an unknown option or an unreadable number, after printing the usage; main then exits
// with 2. An option that needs a value but stands last fails the `i + 1 < argc` test and falls
// through to the same usage branch.
std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--duration" && i + 1 < argc) {
      try {
        // std::stod throws on text that is not a number and on values out of range; both derive
        // from std::exception. Fractions such as 2.5 are accepted.
        options.duration = std::stod(argv[++i]);
      } catch (const std::exception&) {
        usage();
        return std::nullopt;
      }
    } else if (arg == "--snapshot" && i + 1 < argc) {
      options.snapshot = argv[++i];
    } else if (arg == "--no-audio") {
      options.audio = false;
    } else if (arg == "--activate") {
      options.activate = true;
    } else {
      usage();
      return std::nullopt;
    }
  }
  return options;
}

void say(const std::string& line) {
  std::printf("host: %s\n", line.c_str());
  // Without the flush, lines would sit in the stdio buffer whenever stdout is a pipe or a file.
  std::fflush(stdout);
}

std::string fixed(double value, int decimals = 1) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

// What the receiving task found so far.
struct Progress {
  // Guards every field below. The receiving task writes them while main's loop reads them, so no
  // field may be touched without it.
  std::mutex mutex;
  // Null until the extension has connected; set together with connectedAt under one lock, so a
  // reader sees both or neither.
  std::shared_ptr<BroadcastReceiver> receiver;
  std::optional<Clock::time_point> connectedAt;
  std::uint64_t frames = 0;
  std::uint64_t audioBuffers = 0;
  std::optional<zentrel::VideoRotation> rotation;
  std::shared_ptr<zentrel::PixelBuffer> latest;

  // Takes the mutex itself, and std::mutex is not recursive: a caller that already holds it would
  // deadlock. Gives 0 before a connection.
  std::uint64_t bytes() {
    std::lock_guard lock(mutex);
    return receiver ? receiver->channel()->bytesReceived() : 0;
  }
};

// The parameters are taken by value because a coroutine outlives the call that started it;
// references could dangle after the first suspension. An exception from any awaited call ends the
// task and comes out in main through task.value().
asio::awaitable<void> receive(std::shared_ptr<Progress> progress, zentrel::SocketPath path, bool audio) {
  auto receiver = co_await BroadcastReceiver::create(std::move(path));
  {
    // The block releases the lock before the next co_await. A mutex held across a suspension would
    // stall main's loop and might be unlocked on another thread.
    std::lock_guard lock(progress->mutex);
    progress->receiver = receiver;
    progress->connectedAt = Clock::now();
  }
  say("extension connected");
  if (audio) {
    co_await receiver->enableAudio();
    say("asked the extension for app audio");
  }
  auto elements = receiver->elements();
  for (;;) {
    auto element = co_await elements.next();
    // An empty element is the normal end of the stream.
    if (!element) break;
    // Taken only after the element has arrived and released at the end of each pass, so waiting
    // for the next element never blocks the reporting loop.
    std::lock_guard lock(progress->mutex);
    if (auto* image = std::get_if<BroadcastReceiver::Image>(&*element)) {
      ++progress->frames;
      progress->rotation = image->rotation;
      // Only the newest frame is kept. A snapshot in progress holds its own reference, so
      // replacing the pointer here does not pull the buffer from under it.
      progress->latest = std::move(image->pixelBuffer);
    } else {
      ++progress->audioBuffers;
    }
  }
}

// Replaces an existing file at the path. Works on the given buffer without touching Progress, so
// encoding and disk writes happen outside the lock.
bool writeSnapshot(const zentrel::PixelBuffer& buffer, const std::filesystem::path& path) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return false;
  const std::string extension = path.extension().string();
  // The comparison is case-sensitive, and every other extension, or none, selects JPEG.
  if (extension == ".ppm") {
    file << "P6\n" << buffer.width() << " " << buffer.height() << "\n255\n";
    const auto pixels = buffer.lockForReading();
    std::string row(static_cast<std::size_t>(buffer.width()) * 3, '\0');
    for (int y = 0; y < buffer.height(); ++y) {
      // The row start comes from bytesPerRow, not 4 * width, because rows may carry padding at
      // their end.
      const std::uint8_t* from = pixels.baseAddress() + static_cast<std::size_t>(y) * pixels.bytesPerRow();
      for (int x = 0; x < buffer.width(); ++x) {
        // Turns four source bytes into three and reverses the colour order: for x = 1, source
        // bytes 6, 5 and 4 become row bytes 3, 4 and 5. The fourth source byte is dropped.
        row[3 * x] = static_cast<char>(from[4 * x + 2]);
        row[3 * x + 1] = static_cast<char>(from[4 * x + 1]);
        row[3 * x + 2] = static_cast<char>(from[4 * x]);
      }
      file.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
  } else {
    const auto jpeg = zentrel::BroadcastImageCodec(0.9).encode(buffer);
    file.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
  }
  return static_cast<bool>(file);
}

class Delegate : public zentrel::BroadcastManagerDelegate {
 public:
  void broadcastManagerWithDidChangeState(bool isBroadcasting) override {
    say(isBroadcasting ? "the extension announced the start of the broadcast"
                       : "the extension announced the end of the broadcast");
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The signals must be blocked before any thread starts, since new threads inherit the mask; an
  // unblocked thread could take SIGINT and end the process instead of leaving it for the signalfd.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A write to a socket whose peer has gone then fails with an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  const int signalDescriptor = ::signalfd(-1, &signals, SFD_CLOEXEC);

  const auto options = parse(argc, argv);
  if (!options) return 2;

  const auto group = zentrel::BroadcastBundleInfo::groupIdentifier();
  if (!group) {
    say("no application group: the Info.plist beside this program has no bundle identifier");
    return 1;
  }
  // What installing the application does: its group's shared container.
  try {
    zentrel::AppGroupContainer::create(*group);
  } catch (const std::exception& e) {
    say("cannot create the container of " + *group + ": " + e.what());
    return 1;
  }
  const auto path = zentrel::BroadcastBundleInfo::socketPath(*group);
  if (!path) {
    say("no socket path for " + *group);
    return 1;
  }

  auto& manager = zentrel::BroadcastManager::shared();
  const auto delegate = std::make_shared<Delegate>();
  manager.setDelegate(delegate);

  auto progress = std::make_shared<Progress>();
  // Started before the activation below, so the receiving side is under way when the extension is
  // asked to start. The task shares ownership of progress with main.
  auto task = zentrel::spawnTask(receive(progress, *path, options->audio));
  say("listening at " + path->path());
  if (options->activate) {
    say("starting the broadcast extension");
    manager.requestActivation();
  } else {
    say("waiting for the broadcast extension (start zentrel-broadcast-extension)");
  }

  // Standard input is polled only on a terminal. With /dev/null or a closed pipe it would always
  // be ready, and the loop would spin.
  const bool interactive = ::isatty(STDIN_FILENO) != 0;
  // Copies the pointer under the lock and writes the file after releasing it, so a slow disk does
  // not hold up the receiving task. Returns whether a file was written.
  const auto snapshot = [&](const char* why) {
    std::shared_ptr<zentrel::PixelBuffer> latest;
    {
      std::lock_guard lock(progress->mutex);
      latest = progress->latest;
    }
    if (!latest) {
      say(std::string("no frame yet for a snapshot (") + why + ")");
      return false;
    }
    const bool written = writeSnapshot(*latest, options->snapshot);
    say(std::string(written ? "wrote " : "could not write ") + options->snapshot.string() + " (" +
        std::to_string(latest->width()) + "x" + std::to_string(latest->height()) + ", " + why + ")");
    return written;
  };

  // Doubles as the loop's state: empty while running, then the start of the 5 s grace period.
  std::optional<Clock::time_point> stopRequestedAt;
  const auto requestStop = [&](const std::string& why) {
    stopRequestedAt = Clock::now();
    say(why + ": asking the extension to stop");
    manager.requestStop();
  };

  auto lastReport = Clock::now();
  std::uint64_t reportedFrames = 0, reportedAudio = 0, reportedBytes = 0;
  while (!task.isFinished()) {
    pollfd fds[2] = {{signalDescriptor, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    // The 100 ms timeout bounds how late the loop notices a finished task, an elapsed duration or
    // a due report when no input arrives.
    if (::poll(fds, interactive ? 2 : 1, 100) > 0) {
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        if (::read(signalDescriptor, &info, sizeof(info)) == sizeof(info)) {
          if (info.ssi_signo == SIGUSR1) {
            snapshot("on request");
          } else if (stopRequestedAt) {
            say("stopping now");
            break;
          } else {
            requestStop(info.ssi_signo == SIGINT ? "Ctrl-C" : "SIGTERM");
          }
        }
      }
      if (interactive && (fds[1].revents & POLLIN)) {
        char line[256];
        if (::read(STDIN_FILENO, line, sizeof(line)) > 0) snapshot("on request");
      }
    }

    // Copied in one locked step so that the checks and the report below work on values from the
    // same moment.
    std::optional<Clock::time_point> connectedAt;
    std::uint64_t frames, audioBuffers;
    std::optional<zentrel::VideoRotation> rotation;
    {
      std::lock_guard lock(progress->mutex);
      connectedAt = progress->connectedAt;
      frames = progress->frames;
      audioBuffers = progress->audioBuffers;
      rotation = progress->rotation;
    }
    const auto now = Clock::now();
    if (!connectedAt) {
      if (stopRequestedAt) break;  // nobody came
      continue;
    }
    // The stopRequestedAt test keeps the request from being repeated on every pass once the
    // duration is over.
    if (options->duration && !stopRequestedAt &&
        now - *connectedAt >= std::chrono::duration<double>(*options->duration)) {
      requestStop(fixed(*options->duration) + " s elapsed");
    }
    if (stopRequestedAt && now - *stopRequestedAt > 5s) {
      say("the extension did not stop within 5 s; closing the connection");
      break;
    }
    if (now - lastReport >= 1s) {
      // Rates divide by the measured interval, which can exceed one second: 33 frames in 1.1 s
      // give 30.0 fps, not 33.
      const double seconds = std::chrono::duration<double>(now - lastReport).count();
      const std::uint64_t bytes = progress->bytes();
      say(fixed((frames - reportedFrames) / seconds) + " fps, " +
          fixed((bytes - reportedBytes) * 8 / seconds / 1e6) + " Mbit/s, " +
          std::to_string(audioBuffers - reportedAudio) + " audio buffers, rotation " +
          (rotation ? std::string(zentrel::toString(*rotation)) : std::string("none yet")) + ", " +
          std::to_string(frames) + " frames so far");
      lastReport = now;
      reportedFrames = frames;
      reportedAudio = audioBuffers;
      reportedBytes = bytes;
    }
  }

  // Whatever ended the loop, the connection ends here.
  std::shared_ptr<BroadcastReceiver> receiver;
  {
    std::lock_guard lock(progress->mutex);
    receiver = progress->receiver;
  }
  // The receiver is closed before the task is cancelled. If nobody connected there is nothing to
  // close, and the cancellation alone addresses the waiting task.
  if (receiver) receiver->close();
  task.cancel();
  int status = 0;
  try {
    // main is not a coroutine, so the task's result is awaited on a strand and handed over through
    // a future. get() blocks until the task is done and rethrows what it threw.
    auto finished = asio::co_spawn(zentrel::Executors::makeStrand(), task.value(), asio::use_future);
    finished.get();
    say("the stream has ended");
  } catch (const std::exception& e) {
    if (!receiver) {
      say("no extension connected");
    } else {
      say(std::string("broadcast receiver error: ") + e.what());
      status = 1;
    }
  }

  std::optional<Clock::time_point> connectedAt;
  std::uint64_t frames, audioBuffers;
  std::optional<zentrel::VideoRotation> rotation;
  {
    // Read again because frames may have arrived after the loop's last copy.
    std::lock_guard lock(progress->mutex);
    connectedAt = progress->connectedAt;
    frames = progress->frames;
    audioBuffers = progress->audioBuffers;
    rotation = progress->rotation;
  }
  // Stays 0 without a connection, which the summary tests before dividing.
  const double seconds = connectedAt ? std::chrono::duration<double>(Clock::now() - *connectedAt).count() : 0;
  const std::uint64_t bytes = progress->bytes();
  // With no frames the snapshot is not attempted. Otherwise it overwrites one made earlier on
  // request, as both use the same path.
  const bool wrote = frames > 0 && snapshot("at the end");
  // For example, 300 frames and 12,500,000 bytes in 10 s read as 30.0 fps, 12.5 MB and 10.0
  // Mbit/s.
  say("summary: " + std::to_string(frames) + " frames in " + fixed(seconds) + " s (" +
      fixed(seconds > 0 ? frames / seconds : 0) + " fps), " + fixed(bytes / 1e6) + " MB received (" +
      fixed(seconds > 0 ? bytes * 8 / seconds / 1e6 : 0) + " Mbit/s), " + std::to_string(audioBuffers) +
      " audio buffers, last rotation " +
      (rotation ? std::string(zentrel::toString(*rotation)) : std::string("none")) + ", snapshot " +
      (wrote ? std::filesystem::absolute(options->snapshot).string() : std::string("not written")));
  return status;
}
