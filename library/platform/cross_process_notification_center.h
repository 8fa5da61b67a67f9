#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zentrel::platform {

/// Named, payload-less events for every process of the current user, with
/// no daemon.
///
/// Each name that a center observes is a Unix datagram socket of its own,
/// bound in "<directory>/<hash of the name>/", a directory only the user can
/// reach. Posting sends one byte to every socket in the name's directory;
/// a socket whose process is gone refuses it and its file is removed, so
/// dead observers never block a post. One reader thread per center receives
/// and calls the observers, in post order for each name.
class CrossProcessNotificationCenter {
 public:
  using Callback = std::function<void()>;
  using ObserverId = std::uint64_t;

  /// The process-wide center in "<user runtime directory>/zentrel-notify",
  /// created on first use; null (logged once) when there is no private
  /// directory for it.
  static std::shared_ptr<CrossProcessNotificationCenter> shared();

  /// A center over `directory`, created owner-only if missing. Throws
  /// `std::system_error` when it cannot be made private or the reader
  /// cannot start.
  static std::shared_ptr<CrossProcessNotificationCenter> create(std::filesystem::path directory);

  ~CrossProcessNotificationCenter();
  CrossProcessNotificationCenter(const CrossProcessNotificationCenter&) = delete;
  CrossProcessNotificationCenter& operator=(const CrossProcessNotificationCenter&) = delete;

  /// Delivers `name` once to every live observer of it, in this and every
  /// other process of the user. Returns once it has been handed to each
  /// of them; never fails (an unreachable observer is skipped and logged).
  void post(std::string_view name);

  /// Calls `callback` on the center's reader thread for every later post
  /// of `name`. Returns none (logged) when the socket cannot be set up.
  std::optional<ObserverId> addObserver(const std::string& name, Callback callback);

  /// Stops the observer's calls. When called from another thread than the
  /// reader, a call in progress finishes first: once this returns, the
  /// callback is never called again. Unknown ids are ignored.
  void removeObserver(ObserverId id);

  const std::filesystem::path& directory() const noexcept;

  /// The directory that holds the sockets of one name.
  std::filesystem::path directoryForName(std::string_view name) const;

 private:
  struct State;
  explicit CrossProcessNotificationCenter(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace zentrel::platform
