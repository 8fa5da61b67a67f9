/*
 * Captures from a Video4Linux camera and feeds its pictures to a video source. Opening picks a
 * device, then one of its formats, then creates a stream whose callback hands each frame to the
 * base class. The stream and its device path sit together in one optional guarded by a mutex, so a
 * query sees both or neither. The public class forwards to Impl, except for the device list, which
 * comes from the shared device manager.
 */
#include "video/camera_capturer_impl.h"

#include <zentrel/errors.h>
#include <zentrel/logging.h>

#include <utility>

#include "video/capture_device_manager.h"
#include "video/capture_format_selection.h"

namespace zentrel {

namespace {
constexpr const char* logType = "CameraCapturer";
}  // namespace

std::shared_ptr<CameraCapturer> CameraCapturer::Impl::create(std::weak_ptr<rtc::VideoCapturerDelegate> delegate,
                                                             CameraCaptureOptions options,
                                                             const std::shared_ptr<VideoProcessor>& processor) {
  return makePublic<CameraCapturer>(std::make_shared<Impl>(std::move(delegate), std::move(options), processor));
}

CameraCapturer::Impl::Impl(std::weak_ptr<rtc::VideoCapturerDelegate> delegate, CameraCaptureOptions options,
                           const std::shared_ptr<VideoProcessor>& processor)
    : OwnSourceCapturer(delegate, processor),
      capturer(std::make_shared<rtc::VideoCapturer>(delegate)),
      options(std::move(options)) {}

// A capturer dropped while started still closes its camera here (the
// base logs the missing stop).
CameraCapturer::Impl::~Impl() = default;

// Each failure is thrown before open_ is assigned, so a failed open leaves the capturer without a
// source and the queries keep returning none.
void CameraCapturer::Impl::openSource() {
  auto& devices = CaptureDeviceManager::shared();
  std::optional<CaptureDevice> camera;
  if (options.device) {
    camera = devices.camera(*options.device);
    if (!camera) throw ZentrelError(ZentrelErrorType::deviceNotFound, "Camera device not found: " + *options.device);
  } else {
    // The list is in path order, so with no device named in the options the default is the first
    // path that probes as a camera.
    auto cameras = devices.cameras();
    if (cameras.empty()) throw ZentrelError(ZentrelErrorType::deviceNotFound, "No camera device found");
    camera = std::move(cameras.front());
  }
  // Size outweighs rate: for 1280x720 at 30 fps with no preferred format, 1280x720 at 15 fps
  // (distance 0, 15) beats 1920x1080 at 30 fps (distance 640 + 360 = 1000, 0). None comes back
  // only when the camera lists no formats.
  const auto format = selectCaptureFormat(camera->formats, options);
  if (!format) {
    throw ZentrelError(ZentrelErrorType::captureFormatNotFound, "No capture format for camera " + camera->path);
  }

  // Held weakly: the stream's thread must not keep the capturer alive.
  std::weak_ptr<Impl> weak = std::static_pointer_cast<Impl>(shared_from_this());
  auto onFrame = [weak](std::shared_ptr<PixelBuffer> frame, std::int64_t timeStampNs) {
    auto self = weak.lock();
    if (!self) return;
    self->capturePixelBuffer(std::move(frame), self->capturer, timeStampNs, VideoRotation::_0, self->options);
  };
  auto stream = std::make_unique<V4L2CaptureStream>(camera->path, *format, std::move(onFrame));
  // The log and the published dimensions use the format the stream reports, not the one requested
  // from it.
  const VideoCaptureFormat agreed = stream->format();
  ZT_LOG_OBJ(LogLevel::info, logType,
             "Capturing " + camera->path + " (" + camera->name + ") at " + agreed.dimensions.description() + " " +
                 agreed.pixelFormat + " " + std::to_string(agreed.fps) + " fps");
  setDimensions(agreed.dimensions);
  // Taken only to store the result, so device() and captureFormat() are not held up while the
  // camera is being opened.
  std::lock_guard lock(mutex_);
  open_ = Open{camera->path, std::move(stream)};
}

// Swapping leaves open_ empty before the stream goes away; with nothing open, both steps do
// nothing.
void CameraCapturer::Impl::closeSource() {
  std::optional<Open> closing;
  {
    std::lock_guard lock(mutex_);
    closing.swap(open_);
  }
  // Destroyed outside the lock: it waits for the stream's thread.
  closing.reset();
}

std::optional<std::string> CameraCapturer::Impl::device() const {
  std::lock_guard lock(mutex_);
  if (!open_) return std::nullopt;
  return open_->device;
}

// The format is copied out under the lock, since closeSource() may destroy the stream right after
// it is released.
std::optional<VideoCaptureFormat> CameraCapturer::Impl::captureFormat() const {
  std::lock_guard lock(mutex_);
  if (!open_) return std::nullopt;
  return open_->stream->format();
}

CameraCapturer::CameraCapturer(std::shared_ptr<Impl> impl) : VideoCapturer(std::move(impl)) {}

std::vector<CaptureDevice> CameraCapturer::captureDevices() { return CaptureDeviceManager::shared().cameras(); }

const CameraCaptureOptions& CameraCapturer::options() const { return impl().options; }

std::optional<std::string> CameraCapturer::device() const { return impl().device(); }

std::optional<VideoCaptureFormat> CameraCapturer::captureFormat() const { return impl().captureFormat(); }

CameraCapturer::Impl& CameraCapturer::impl() const { return static_cast<Impl&>(VideoCapturer::impl()); }

}  // namespace zentrel
