#pragma once

#include <zentrel/buffer_capture_options.h>
#include <zentrel/camera_capture_options.h>
#include <zentrel/screen_share_capture_options.h>
#include <zentrel/track.h>
#include <zentrel/video_publish_options.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zentrel {

class VideoCapturer;
class VideoProcessor;
class VideoRenderer;

/// A video track this client publishes, fed by its capturer. Starting the
/// track starts the capturer; muting stops it.
class LocalVideoTrack final : public Track {
 public:
  class Impl;
  explicit LocalVideoTrack(std::shared_ptr<Impl> impl);

  /// A track fed by the application's buffers (`BufferCapturer`).
  static std::shared_ptr<LocalVideoTrack> createBufferTrack(std::string name = std::string(screenShareVideoName),
                                                            Source source = Source::screenShareVideo,
                                                            BufferCaptureOptions options = {},
                                                            bool reportStatistics = false);
  /// A camera track (`CameraCapturer`); the camera opens when it starts.
  static std::shared_ptr<LocalVideoTrack> createCameraTrack(std::string name = std::string(cameraName),
                                                            CameraCaptureOptions options = {},
                                                            bool reportStatistics = false);
  /// A screen-share track of this process's display (`InAppScreenCapturer`).
  static std::shared_ptr<LocalVideoTrack> createInAppScreenShareTrack(
      std::string name = std::string(screenShareVideoName), ScreenShareCaptureOptions options = {},
      bool reportStatistics = false);
  /// A screen-share track fed by the broadcast extension
  /// (`BroadcastScreenCapturer`): starting it listens for the extension,
  /// and the extension's end stops it, which unpublishes it. It is never
  /// suspended in the background: that would end the broadcast.
  static std::shared_ptr<LocalVideoTrack> createBroadcastScreenCapturerTrack(
      std::string name = std::string(screenShareVideoName), Source source = Source::screenShareVideo,
      ScreenShareCaptureOptions options = {}, bool reportStatistics = false);

  std::shared_ptr<VideoCapturer> capturer() const;

  /// Mutes: disables the engine track and stops the capturer; unmuting
  /// starts the capturer again first. Throws `ZentrelError`.
  void mute();
  void unmute();
  /// Callback forms: `completion` runs on a pool thread, never inline.
  void mute(std::function<void(std::exception_ptr)> completion);
  void unmute(std::function<void(std::exception_ptr)> completion);

  /// The options it was last published with.
  std::optional<VideoPublishOptions> publishOptions() const;
  PublishState publishState() const;

  /// The capturer's frame processor.
  std::shared_ptr<VideoProcessor> processor() const;
  void setProcessor(const std::shared_ptr<VideoProcessor>& processor);

  /// A new track on the same capturer and engine source.
  std::shared_ptr<LocalVideoTrack> clone() const;

  /// Renderers of the captured frames.
  void addVideoRenderer(const std::shared_ptr<VideoRenderer>& renderer);
  void removeVideoRenderer(const std::shared_ptr<VideoRenderer>& renderer);
};

}  // namespace zentrel
