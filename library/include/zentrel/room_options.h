#pragma once

#include <zentrel/audio_capture_options.h>
#include <zentrel/audio_publish_options.h>
#include <zentrel/camera_capture_options.h>
#include <zentrel/data_publish_options.h>
#include <zentrel/e2ee_options.h>
#include <zentrel/screen_share_capture_options.h>
#include <zentrel/video_publish_options.h>

#include <optional>

namespace zentrel {

/// Room-wide behaviour, and the options used when an operation is given
/// none. Compared field by field.
struct RoomOptions {
  CameraCaptureOptions defaultCameraCaptureOptions;
  /// Uses the broadcast extension when the bundle settings allow it.
  ScreenShareCaptureOptions defaultScreenShareCaptureOptions;
  AudioCaptureOptions defaultAudioCaptureOptions;
  VideoPublishOptions defaultVideoPublishOptions;
  AudioPublishOptions defaultAudioPublishOptions;
  DataPublishOptions defaultDataPublishOptions;
  bool adaptiveStream = false;
  bool dynacast = false;
  bool stopLocalTrackOnUnpublish = true;
  bool suspendLocalVideoTracksInBackground = true;
  /// Media is encrypted end to end when present.
  std::optional<E2EEOptions> e2eeOptions;
  bool reportRemoteTrackStatistics = false;

  bool operator==(const RoomOptions&) const = default;
};

}  // namespace zentrel
