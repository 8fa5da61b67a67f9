#pragma once

#include <zentrel/buffer_capture_options.h>
#include <zentrel/camera_capture_options.h>
#include <zentrel/screen_share_capture_options.h>

#include <variant>

namespace zentrel {

/// The options a capturer was made with, handed to local renderers with
/// every frame.
using VideoCaptureOptions = std::variant<CameraCaptureOptions, ScreenShareCaptureOptions, BufferCaptureOptions>;

}  // namespace zentrel
