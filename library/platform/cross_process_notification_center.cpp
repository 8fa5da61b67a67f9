/*
 * Carries named notifications between processes through the file system. An observed name has a
 * directory called after its digest, in which an observing center binds one datagram socket; post
 * sends one byte to the sockets it finds there. One reader thread per center polls its sockets and
 * runs the callbacks. The reader alone closes the descriptors of registered channels, and changes
 * to the channel set reach it through an eventfd. State is shared between the center and that
 * thread, so it lasts until both are done with it.
 */
#include "platform/cross_process_notification_center.h"

#include "platform/private_directory.h"

#include <zentrel/logging.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zentrel::platform {

namespace {

constexpr const char* kType = "CrossProcessNotificationCenter";
// How long a post waits for a live observer whose queue is full (its reader
// is busy) before giving up on it.
constexpr auto kFullQueueBudget = std::chrono::milliseconds(100);

std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

bool makeAddress(const std::filesystem::path& path, sockaddr_un& address) {
  const std::string& text = path.native();
  // Equal length is refused too, because the terminating null needs a byte of its own.
  if (text.size() >= sizeof(address.sun_path)) return false;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Names can hold any byte and be long; a digest keeps the directory name a
// fixed, short, safe path component.
std::string nameDigest(std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(name.data(), name.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  // Sixteen digest bytes give 32 hex characters; a byte of 0xA3 becomes "a3".
  for (unsigned int i = 0; i < 16 && i < length; ++i) {
    text.push_back(hex[digest[i] >> 4]);
    text.push_back(hex[digest[i] & 0xF]);
  }
  return text;
}

std::string randomTag() {
  std::random_device device;
  char text[9];
  std::snprintf(text, sizeof(text), "%08x", static_cast<unsigned>(device()));
  return text;
}

}  // namespace

struct CrossProcessNotificationCenter::State {
  // The one socket for a name, shared by its observers in this center. serial tells it apart from
  // a later channel under the same name.
  struct Channel {
    std::uint64_t serial = 0;
    int fd = -1;
    std::filesystem::path path;
    std::vector<ObserverId> observers;
  };
  // The callback is shared so dispatch can run it without the mutex while removeObserver erases
  // the entry.
  struct Observer {
    std::string name;
    std::shared_ptr<Callback> callback;
  };

  std::filesystem::path directory;
  int wakeFd = -1;
  std::thread reader;

  // Guards the fields below. directory and wakeFd are set before the reader starts and stay
  // unchanged.
  std::mutex mutex;
  std::condition_variable dispatchDone;
  std::unordered_map<std::string, Channel> channels;
  std::map<ObserverId, Observer> observers;
  std::vector<int> closing;  // closed by the reader, which may be polling them
  ObserverId nextObserver = 1;
  std::uint64_t nextSerial = 1;
  // The observer whose callback is running, or 0 for none; ids start at 1.
  ObserverId dispatching = 0;
  std::thread::id readerThread;
  bool stopping = false;

  ~State() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  // Called under `mutex`.
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof(one));
  }

  std::filesystem::path directoryForName(std::string_view name) const {
    return directory / nameDigest(name);
  }

  // Runs the callbacks for one post on the reader thread. The mutex is released during each call,
  // so a callback may add or remove observers or post.
  void dispatch(const std::string& name, std::uint64_t serial) {
    std::vector<ObserverId> ids;
    {
      std::lock_guard lock(mutex);
      const auto it = channels.find(name);
      // The channel may have been removed, or removed and created again, since the datagram was
      // read; the serial keeps an old post from reaching the new observers.
      if (it == channels.end() || it->second.serial != serial) return;
      ids = it->second.observers;
    }
    for (const ObserverId id : ids) {
      std::shared_ptr<Callback> callback;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        const auto it = observers.find(id);
        // Removed since the ids were copied, perhaps by an earlier callback in this loop.
        if (it == observers.end()) continue;
        callback = it->second.callback;
        // Set under the same lock as the lookup, so removeObserver either erases the entry first
        // or sees this id and waits.
        dispatching = id;
      }
      try {
        (*callback)();
      } catch (const std::exception& error) {
        ZT_LOG_OBJ(LogLevel::error, kType, std::string("Observer failed: ") + error.what());
      } catch (...) {
        ZT_LOG_OBJ(LogLevel::error, kType, "Observer failed");
      }
      {
        std::lock_guard lock(mutex);
        dispatching = 0;
      }
      dispatchDone.notify_all();
    }
  }

  // The shared pointer keeps the state alive for the thread even after the center is gone. Each
  // round rebuilds the poll set from channels, since they may have changed during the callbacks.
  static void run(const std::shared_ptr<State>& self) {
    std::vector<pollfd> fds;
    std::vector<std::pair<std::string, std::uint64_t>> targets;
    for (;;) {
      {
        std::lock_guard lock(self->mutex);
        // Closed here, between polls, so a descriptor number cannot be reused while this thread
        // still has it in its poll set.
        for (const int fd : self->closing) ::close(fd);
        self->closing.clear();
        if (self->stopping) break;
        // Slot 0 is the wake descriptor; its empty target keeps both vectors on the same index.
        fds.assign(1, pollfd{self->wakeFd, POLLIN, 0});
        targets.assign(1, {});
        for (const auto& [name, channel] : self->channels) {
          fds.push_back(pollfd{channel.fd, POLLIN, 0});
          targets.emplace_back(name, channel.serial);
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        ZT_LOG_OBJ(LogLevel::error, kType, "poll failed: " + errnoText(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        // Reading resets the counter; otherwise poll would keep returning at once.
        [[maybe_unused]] auto read = ::read(self->wakeFd, &count, sizeof(count));
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // One datagram is one post; take what is queued now, then call.
        std::size_t posts = 0;
        char byte = 0;
        while (::recv(fds[i].fd, &byte, sizeof(byte), MSG_DONTWAIT) >= 0) ++posts;
        for (std::size_t p = 0; p < posts; ++p) self->dispatch(targets[i].first, targets[i].second);
      }
    }
    std::lock_guard lock(self->mutex);
    for (auto& [name, channel] : self->channels) {
      ::unlink(channel.path.c_str());
      ::close(channel.fd);
    }
    self->channels.clear();
    self->observers.clear();
  }
};

CrossProcessNotificationCenter::CrossProcessNotificationCenter(std::shared_ptr<State> state)
    : state_(std::move(state)) {}

std::shared_ptr<CrossProcessNotificationCenter> CrossProcessNotificationCenter::create(
    std::filesystem::path directory) {
  std::error_code error;
  if (!ensurePrivateDirectory(directory, error)) {
    throw std::system_error(error, "Cannot use notification directory " + directory.string());
  }
  auto state = std::make_shared<State>();
  state->directory = std::move(directory);
  state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wakeFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  {
    // The reader's first step takes this mutex, so it cannot run a callback before readerThread is
    // set.
    std::lock_guard lock(state->mutex);
    state->reader = std::thread([state] { State::run(state); });
    state->readerThread = state->reader.get_id();
  }
  return std::shared_ptr<CrossProcessNotificationCenter>(new CrossProcessNotificationCenter(state));
}

// Null when the runtime directory or the center cannot be set up, and it stays null for the rest
// of the process.
std::shared_ptr<CrossProcessNotificationCenter> CrossProcessNotificationCenter::shared() {
  // Never destroyed: observers may be called until the process exits.
  static const auto* const instance = []() -> std::shared_ptr<CrossProcessNotificationCenter>* {
    const auto runtime = userRuntimeDirectory(true);
    if (!runtime) {
      ZT_LOG_OBJ(LogLevel::error, kType, "No private runtime directory; notifications are disabled");
      return new std::shared_ptr<CrossProcessNotificationCenter>();
    }
    try {
      return new std::shared_ptr<CrossProcessNotificationCenter>(create(*runtime / "zentrel-notify"));
    } catch (const std::exception& error) {
      ZT_LOG_OBJ(LogLevel::error, kType,
                 std::string("Notifications are disabled: ") + error.what());
      return new std::shared_ptr<CrossProcessNotificationCenter>();
    }
  }();
  return *instance;
}

// Outside a callback this waits for the reader, including a callback already running; the
// remaining observers of that post are skipped once stopping is set.
CrossProcessNotificationCenter::~CrossProcessNotificationCenter() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->wake();
  }
  state_->dispatchDone.notify_all();
  if (std::this_thread::get_id() == state_->reader.get_id()) {
    // Dropped from one of its own callbacks: the reader ends by itself once
    // the callback returns, and keeps the state alive until then.
    state_->reader.detach();
  } else {
    state_->reader.join();
  }
}

const std::filesystem::path& CrossProcessNotificationCenter::directory() const noexcept {
  return state_->directory;
}

std::filesystem::path CrossProcessNotificationCenter::directoryForName(std::string_view name) const {
  return state_->directoryForName(name);
}

// The first observer of a name creates its channel and later ones join it. Failures to set up the
// channel are logged and give an empty result.
std::optional<CrossProcessNotificationCenter::ObserverId> CrossProcessNotificationCenter::addObserver(
    const std::string& name, Callback callback) {
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  auto it = s.channels.find(name);
  if (it == s.channels.end()) {
    const auto folder = s.directoryForName(name);
    std::error_code error;
    if (!ensurePrivateDirectory(s.directory, error) || !ensurePrivateDirectory(folder, error)) {
      ZT_LOG_OBJ(LogLevel::error, kType,
                 "Cannot observe " + name + ": " + folder.string() + ": " + error.message());
      return std::nullopt;
    }
    const std::uint64_t serial = s.nextSerial++;
    // A file is called something like 4242-7-1a2b3c4d.sock: process id, channel serial, random
    // tag. The tag makes a clash unlikely with a file left by an earlier process that had the same
    // id and serial.
    const auto path = folder / (std::to_string(::getpid()) + "-" + std::to_string(serial) + "-" +
                                randomTag() + ".sock");
    sockaddr_un address{};
    if (!makeAddress(path, address)) {
      ZT_LOG_OBJ(LogLevel::error, kType, "Cannot observe " + name + ": path too long: " + path.string());
      return std::nullopt;
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      ZT_LOG_OBJ(LogLevel::error, kType, "Cannot observe " + name + ": socket: " + errnoText(errno));
      return std::nullopt;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      // Saved because close may change errno.
      const int bindError = errno;
      ::close(fd);
      ZT_LOG_OBJ(LogLevel::error, kType, "Cannot observe " + name + ": bind: " + errnoText(bindError));
      return std::nullopt;
    }
    it = s.channels.emplace(name, State::Channel{serial, fd, path, {}}).first;
    // Without this the reader could stay in poll on the old set and miss the new socket.
    s.wake();
  }
  const ObserverId id = s.nextObserver++;
  s.observers.emplace(id, State::Observer{name, std::make_shared<Callback>(std::move(callback))});
  it->second.observers.push_back(id);
  return id;
}

// Once it returns, the callback is not running and will not run again, unless the call came from
// the reader thread, where a callback may be removing itself.
void CrossProcessNotificationCenter::removeObserver(ObserverId id) {
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  const auto observer = s.observers.find(id);
  if (observer == s.observers.end()) return;
  // Looked up before the erase, since the name lives in the observer's entry.
  const auto channel = s.channels.find(observer->second.name);
  s.observers.erase(observer);
  if (channel != s.channels.end()) {
    auto& ids = channel->second.observers;
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    if (ids.empty()) {
      // Unlinked first, so posts stop reaching it before the reader closes it.
      ::unlink(channel->second.path.c_str());
      s.closing.push_back(channel->second.fd);
      s.channels.erase(channel);
      s.wake();
    }
  }
  // Waiting on the reader thread would block the very callback being waited for.
  if (std::this_thread::get_id() != s.readerThread) {
    s.dispatchDone.wait(lock, [&] { return s.dispatching != id; });
  }
}

// Reaches observers in this process too, as they are found through the same directory. Delivery is
// best effort: an observer that cannot be reached is skipped.
void CrossProcessNotificationCenter::post(std::string_view name) {
  const auto folder = state_->directoryForName(name);
  std::vector<std::string> entries;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view file(entry->d_name);
      if (file.size() > 5 && file.substr(file.size() - 5) == ".sock") entries.emplace_back(file);
    }
    ::closedir(dir);
  } else {
    return;  // nobody has ever observed this name
  }

  for (const auto& entry : entries) {
    const auto path = folder / entry;
    struct stat info {};
    // lstat does not follow links, so a symbolic link to a socket is passed over.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_un address{};
    if (!makeAddress(path, address)) continue;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      ZT_LOG_OBJ(LogLevel::error, kType, "Cannot post: socket: " + errnoText(errno));
      return;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      // Refused: the socket's process is gone; its file is all that is left.
      if (errno == ECONNREFUSED) ::unlink(path.c_str());
      ::close(fd);
      continue;
    }
    // The budget is per observer: three with full queues can hold up one post for about 300 ms.
    const auto deadline = std::chrono::steady_clock::now() + kFullQueueBudget;
    for (;;) {
      const char byte = 1;
      if (::send(fd, &byte, sizeof(byte), MSG_NOSIGNAL) == 1) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // The observer's queue is full: wait for its reader to drain it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() > 0) {
          pollfd waiting{fd, POLLOUT, 0};
          ::poll(&waiting, 1, static_cast<int>(left.count()));
          continue;
        }
        ZT_LOG_OBJ(LogLevel::warning, kType, "Observer " + entry + " is not draining; skipped");
        break;
      }
      // The socket was closed after connect succeeded, so its file leads nowhere.
      if (errno == ECONNREFUSED) ::unlink(path.c_str());
      break;
    }
    ::close(fd);
  }
}

}  // namespace zentrel::platform
