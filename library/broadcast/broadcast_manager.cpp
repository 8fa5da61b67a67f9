/*
 * Tracks whether a broadcast is running, starts the extension process that produces it and asks it
 * to stop. Started and stopped notifications set one observable flag, and a subscription made in
 * the constructor passes its values on to the delegate. An activation request runs on the main
 * executor, finds the extension's bundle by identifier in the plug-ins directory and spawns its
 * executable. Launching does not touch the flag, which waits for the started notification. The
 * settings sit together behind one StateSync, apart from the flag.
 */
#include <zentrel/broadcast_manager.h>

#include "platform/broadcast_bundle_info.h"
#include "broadcast/darwin_notification_center.h"
#include "support/executors.h"
#include "support/state_sync.h"

#include <zentrel/bundle_info.h>
#include <zentrel/logging.h>

#include <boost/asio/post.hpp>

#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zentrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* type = "BroadcastManager";
constexpr std::string_view executableKey = "CFBundleExecutable";

// Follows the link to the running binary, so the result does not depend on the working directory:
// /opt/app/host gives /opt/app/PlugIns. If the link cannot be read, the relative path is used and
// does depend on it.
fs::path defaultPlugInsDirectory() {
  std::error_code error;
  const auto executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return "PlugIns";
  return executable.parent_path() / "PlugIns";
}

// The executable of the bundle (a directory holding an Info.plist) whose
// identifier is `identifier`.
std::optional<fs::path> findExtension(const fs::path& plugIns, const std::string& identifier) {
  std::error_code error;
  // Uses the non-throwing overloads: a missing or unreadable directory sets the error, the body
  // never runs and the result is none. Directory order is unspecified, so of two usable bundles
  // with the same identifier either may be found.
  for (fs::directory_iterator it(plugIns, error), end; !error && it != end; it.increment(error)) {
    // A failed type check only skips this entry, because a successful increment clears the error
    // before the loop condition reads it.
    if (!it->is_directory(error)) continue;
    const auto info = BundleInfo::fromFile(it->path() / "Info.plist");
    if (!info || info->bundleIdentifier() != identifier) continue;
    const auto name = info->string(executableKey);
    // The name must be a plain file name: appending an absolute path would replace the bundle path
    // altogether, and one like ../x would lead out of the bundle.
    if (!name || name->empty() || name->find('/') != std::string::npos) continue;
    const auto executable = it->path() / *name;
    // A matching bundle whose file may not be executed does not end the search.
    if (::access(executable.c_str(), X_OK) == 0) return executable;
  }
  return std::nullopt;
}

// Starts the extension as a process of its own; a thread of ours reaps it
// when it ends, as the system would.
void launch(const fs::path& executable) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // None of the host's descriptors (its listening or connected sockets
  // above all) may live on in the extension.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Owns the characters that argv points to, which posix_spawn takes as non-const, so it must
  // outlive the call.
  std::string program = executable.string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  // The error number is the return value, not errno. The extension inherits the host's
  // environment.
  const int result = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) {
    ZT_LOG_OBJ(LogLevel::error, type,
               "Failed to start broadcast extension " + program + ": " + std::generic_category().message(result));
    return;
  }
  ZT_LOG_OBJ(LogLevel::info, type, "Started broadcast extension " + program,
             {"pid", std::to_string(pid)});
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt the wait, which is then repeated; any other failure ends the thread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

struct BroadcastManager::Impl {
  struct State {
    bool shouldPublishTrack = true;
    std::weak_ptr<BroadcastManagerDelegate> delegate;
    // While empty, the default directory is worked out again at each query.
    std::optional<fs::path> plugInsDirectory;
  };

  StateSync<State> state{State{}};
  // Only the two notification handlers send to it; outside callers get a const reference.
  Observable<bool> isBroadcastingSubject{false};
  std::vector<std::shared_ptr<Subscription>> subscriptions;
};

BroadcastManager& BroadcastManager::shared() {
  // Never destroyed: notifications may arrive during static destruction.
  static BroadcastManager* const instance = new BroadcastManager();
  return *instance;
}

BroadcastManager::BroadcastManager() : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  auto& center = DarwinNotificationCenter::shared();
  auto started = center.publisher(DarwinNotification::broadcastStarted).sink([&impl](DarwinNotification) {
    impl.isBroadcastingSubject.send(true);
  });
  auto stopped = center.publisher(DarwinNotification::broadcastStopped).sink([&impl](DarwinNotification) {
    impl.isBroadcastingSubject.send(false);
  });
  // The manager lives for the whole process, so the observer may refer to it.
  auto forward = impl.isBroadcastingSubject.subscribe([&impl](const bool& value) {
    // The strong reference keeps the delegate alive during the call, which is made after the state
    // read has returned. An expired or unset delegate is skipped.
    if (auto delegate = impl.state.read([](const Impl::State& s) { return s.delegate.lock(); })) {
      delegate->broadcastManagerWithDidChangeState(value);
    }
  });
  impl.subscriptions = {std::move(started), std::move(stopped), std::move(forward)};
}

BroadcastManager::~BroadcastManager() = default;

bool BroadcastManager::isBroadcasting() const { return impl_->isBroadcastingSubject.value(); }

const Observable<bool>& BroadcastManager::isBroadcastingPublisher() const {
  return impl_->isBroadcastingSubject;
}

bool BroadcastManager::shouldPublishTrack() const {
  return impl_->state.get(&Impl::State::shouldPublishTrack);
}

void BroadcastManager::setShouldPublishTrack(bool value) {
  impl_->state.mutate([value](Impl::State& s) { s.shouldPublishTrack = value; });
}

std::shared_ptr<BroadcastManagerDelegate> BroadcastManager::delegate() const {
  return impl_->state.read([](const Impl::State& s) { return s.delegate.lock(); });
}

void BroadcastManager::setDelegate(const std::shared_ptr<BroadcastManagerDelegate>& delegate) {
  impl_->state.mutate([&](Impl::State& s) { s.delegate = delegate; });
}

std::optional<std::string> BroadcastManager::appGroupIdentifier() const {
  return BroadcastBundleInfo::groupIdentifier();
}

fs::path BroadcastManager::plugInsDirectory() const {
  auto configured = impl_->state.get(&Impl::State::plugInsDirectory);
  return configured ? *configured : defaultPlugInsDirectory();
}

void BroadcastManager::setPlugInsDirectory(fs::path directory) {
  impl_->state.mutate([&](Impl::State& s) { s.plugInsDirectory = std::move(directory); });
}

std::optional<fs::path> BroadcastManager::extensionExecutable() const {
  const auto identifier = BroadcastBundleInfo::screenSharingExtension();
  if (!identifier) return std::nullopt;
  return findExtension(plugInsDirectory(), *identifier);
}

// Returns without waiting for the launch; failures appear only in the log. Does its own lookup
// instead of calling extensionExecutable(), whose empty result does not tell a missing identifier
// from a missing bundle.
void BroadcastManager::requestActivation() {
  boost::asio::post(Executors::main(), [this] {
    const auto identifier = BroadcastBundleInfo::screenSharingExtension();
    if (!identifier) {
      ZT_LOG_OBJ(LogLevel::warning, type, "No broadcast extension configured");
      return;
    }
    const auto executable = findExtension(plugInsDirectory(), *identifier);
    if (!executable) {
      ZT_LOG_OBJ(LogLevel::warning, type,
                 "Broadcast extension " + *identifier + " not found in " + plugInsDirectory().string());
      return;
    }
    launch(*executable);
  });
}

// Only posts the request: isBroadcasting() stays true until the stopped notification arrives.
void BroadcastManager::requestStop() {
  DarwinNotificationCenter::shared().postNotification(DarwinNotification::broadcastRequestStop);
}

}  // namespace zentrel
