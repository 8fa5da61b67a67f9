#pragma once

#include <zentrel/camera_capture_options.h>
#include <zentrel/video_capture_format.h>

#include <optional>
#include <vector>

namespace zentrel {

/// The format a camera captures in, out of those it supports:
/// `options.preferredFormat` when the device offers it (a preferred rate of
/// 0 takes the offered rate closest to `options.fps`), otherwise the format
/// closest to `options.dimensions`, then to `options.fps`, uncompressed
/// before compressed at equal distance. None when `supported` is empty.
std::optional<VideoCaptureFormat> selectCaptureFormat(const std::vector<VideoCaptureFormat>& supported,
                                                      const CameraCaptureOptions& options);

}  // namespace zentrel
