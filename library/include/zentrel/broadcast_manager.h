#pragma once

#include <zentrel/observable.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zentrel {

/// Told about every change of the broadcasting flag.
class BroadcastManagerDelegate {
 public:
  virtual ~BroadcastManagerDelegate() = default;
  virtual void broadcastManagerWithDidChangeState(bool isBroadcasting) { (void)isBroadcasting; }
};

/// The host application's process-wide view of the screen broadcast: whether
/// one is running (from the extension's notifications), starting the
/// extension, asking it to stop, and whether the local participant
/// publishes the screen by itself when a broadcast starts.
///
/// A broadcast already running when the manager is first used is seen only
/// from its next notification. The delegate and the observers of
/// `isBroadcastingPublisher` are called on the thread that delivers the
/// notification (the notification center's own), never inside a call to
/// the manager.
class BroadcastManager {
 public:
  /// The single instance, created on first use.
  static BroadcastManager& shared();

  bool isBroadcasting() const;
  /// Emits the current value on subscription and every later change.
  const Observable<bool>& isBroadcastingPublisher() const;

  /// Whether the local participant publishes the screen-share track by
  /// itself when a broadcast starts (default true).
  bool shouldPublishTrack() const;
  void setShouldPublishTrack(bool value);

  /// Held weakly.
  std::shared_ptr<BroadcastManagerDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<BroadcastManagerDelegate>& delegate);

  /// The stand-in of the system broadcast picker with this application's
  /// extension preselected: on the main executor, finds the extension
  /// whose bundle identifier is the "RTCScreenSharingExtension" setting
  /// (Info.plist files in the sub-directories of the plug-ins directory;
  /// the executable is the bundle's "CFBundleExecutable") and starts it as
  /// a process of its own, as the system would. Returns at once; nothing
  /// happens (a warning is logged) when there is no such extension.
  void requestActivation();

  /// Asks the extension to end the broadcast (posts the stop request). The
  /// flag changes when the extension then announces the end.
  void requestStop();

  /// The application group this program shares with its extension: the
  /// bundle's "RTCAppGroupIdentifier", else "group." + its bundle
  /// identifier (less a trailing ".broadcast"); none without either. The group's container
  /// (`AppGroupContainer`) holds the socket the extension connects to, so
  /// it must exist before the first room is made: a participant follows
  /// the broadcast only when it does.
  std::optional<std::string> appGroupIdentifier() const;

  /// Where `requestActivation` looks for extension bundles; by default
  /// "PlugIns" beside the running executable.
  std::filesystem::path plugInsDirectory() const;
  void setPlugInsDirectory(std::filesystem::path directory);

  /// The executable `requestActivation` would start, if it finds one.
  std::optional<std::filesystem::path> extensionExecutable() const;

  BroadcastManager(const BroadcastManager&) = delete;
  BroadcastManager& operator=(const BroadcastManager&) = delete;

 private:
  BroadcastManager();
  ~BroadcastManager();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zentrel
