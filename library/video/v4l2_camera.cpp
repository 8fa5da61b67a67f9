/*
 * Probes Video4Linux nodes and streams frames from them. The probe opens a node, lists the formats
 * the converter takes and closes it again. The stream's constructor agrees on size, format and
 * rate, maps and queues the driver's buffers, turns streaming on and then starts a thread, each
 * step building on those before. That thread waits for a filled buffer or the stop event, converts
 * the frame, hands it to the handler and queues the buffer again. Stream and thread share one
 * Device, whose destructor releases what was acquired, also when the constructor throws half-way.
 */
#include "video/v4l2_camera.h"

#include <zentrel/errors.h>
#include <zentrel/logging.h>
#include <zentrel/video_capturer.h>

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "video/camera_frame_converter.h"

namespace zentrel {
namespace {

constexpr const char* logType = "V4L2CaptureStream";
// Enough for the driver to fill while we convert, few enough to keep the
// delay short.
constexpr unsigned bufferCount = 4;

// Repeats a request that a signal interrupted, so callers see only real failures, with errno still
// set for them.
int xioctl(int fd, unsigned long request, void* argument) {
  int result;
  do {
    result = ::ioctl(fd, request, argument);
  } while (result < 0 && errno == EINTR);
  return result;
}

// Reads the lowest byte first: 0x47504A4D gives "MJPG".
std::string fourccText(std::uint32_t code) {
  std::string text;
  for (int shift = 0; shift < 32; shift += 8) text += static_cast<char>((code >> shift) & 0xFF);
  // Some codes are padded with spaces ("Y16 ").
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The inverse of fourccText: short text is padded with spaces, so "Y16" becomes the code of "Y16
// ", and characters past the fourth are ignored.
std::uint32_t fourccCode(const std::string& text) {
  std::uint32_t code = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // Going through an unsigned byte keeps a negative char from spreading its sign over the higher
    // bytes.
    const auto byte = static_cast<std::uint8_t>(i < text.size() ? text[i] : ' ');
    code |= std::uint32_t{byte} << (8 * i);
  }
  return code;
}

// Closes the descriptor on each way out of the probe. Copying is deleted because a second owner
// would close the same number twice.
struct FileDescriptor {
  int fd = -1;
  explicit FileDescriptor(int fd) : fd(fd) {}
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
};

// Returns 0 when the query fails, which isCamera then refuses. Pass null for card when the name is
// not wanted.
std::uint32_t capabilities(int fd, std::string* card) {
  v4l2_capability capability{};
  if (xioctl(fd, VIDIOC_QUERYCAP, &capability) < 0) return 0;
  if (card) {
    const auto* text = reinterpret_cast<const char*>(capability.card);
    *card = std::string(text, strnlen(text, sizeof(capability.card)));
  }
  // With V4L2_CAP_DEVICE_CAPS set, device_caps describes this node alone while capabilities covers
  // the whole device. Without the distinction, the metadata node beside a camera would pass for a
  // capture node.
  return (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
}

bool isCamera(std::uint32_t caps) { return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING); }

// An interval is seconds per frame, so the rate is its inverse, rounded: 1/30 gives 30, and
// 1001/30000 gives 29.97 and so 30 too. A zero numerator gives 0, for no known rate.
int framesPerSecond(const v4l2_fract& interval) {
  if (interval.numerator == 0) return 0;
  return static_cast<int>(std::lround(static_cast<double>(interval.denominator) / interval.numerator));
}

// The rates a device offers at one size, highest first; {0} when it does
// not say. A range of rates is given by its highest.
std::vector<int> frameRates(int fd, std::uint32_t pixelFormat, std::uint32_t width, std::uint32_t height) {
  std::vector<int> rates;
  v4l2_frmivalenum interval{};
  interval.pixel_format = pixelFormat;
  interval.width = width;
  interval.height = height;
  for (interval.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) == 0; ++interval.index) {
    const int fps = interval.type == V4L2_FRMIVAL_TYPE_DISCRETE ? framesPerSecond(interval.discrete)
                                                                : framesPerSecond(interval.stepwise.min);
    // Different intervals can round to one rate, as 1/30 and 1001/30000 do; it is listed once.
    if (fps > 0 && std::find(rates.begin(), rates.end(), fps) == rates.end()) rates.push_back(fps);
    if (interval.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
  }
  std::sort(rates.rbegin(), rates.rend());
  // The 0 keeps the size in captureFormats, which adds one format per rate. The stream's
  // constructor takes a rate of 0 as leaving the device's own alone.
  if (rates.empty()) rates.push_back(0);
  return rates;
}

std::vector<VideoCaptureFormat> captureFormats(int fd) {
  std::vector<VideoCaptureFormat> formats;
  v4l2_fmtdesc description{};
  description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  for (description.index = 0; xioctl(fd, VIDIOC_ENUM_FMT, &description) == 0; ++description.index) {
    const std::string text = fourccText(description.pixelformat);
    if (!CameraFrameConverter::supports(text)) continue;
    v4l2_frmsizeenum size{};
    size.pixel_format = description.pixelformat;
    for (size.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
      // A range of sizes (virtual devices) is given by its largest.
      const bool discrete = size.type == V4L2_FRMSIZE_TYPE_DISCRETE;
      const std::uint32_t width = discrete ? size.discrete.width : size.stepwise.max_width;
      const std::uint32_t height = discrete ? size.discrete.height : size.stepwise.max_height;
      for (int fps : frameRates(fd, description.pixelformat, width, height)) {
        formats.push_back({{static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)}, text, fps});
      }
      if (!discrete) break;
    }
  }
  return formats;
}

// Codes that mean no node, or no hardware behind it, become deviceNotFound; the rest, such as
// EACCES, become deviceAccessDenied.
[[noreturn]] void throwOpenError(const std::string& path, int error) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR: throw ZentrelError(ZentrelErrorType::deviceNotFound, "Camera device not found: " + path);
    case EBUSY: throw ZentrelError(ZentrelErrorType::deviceAccessDenied, "Camera device busy: " + path);
    default:
      throw ZentrelError(ZentrelErrorType::deviceAccessDenied,
                         "Cannot open camera device " + path + ": " + std::strerror(error));
  }
}

}  // namespace

std::optional<CaptureDevice> probeV4L2Camera(const std::string& path) {
  FileDescriptor device(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (device.fd < 0) return std::nullopt;
  CaptureDevice camera{path, {}, {}};
  if (!isCamera(capabilities(device.fd, &camera.name))) return std::nullopt;
  camera.formats = captureFormats(device.fd);
  if (camera.formats.empty()) return std::nullopt;
  return camera;
}

// What the stream's thread shares with the stream: the device stays open,
// and its buffers mapped, until both have let go.
struct V4L2CaptureStream::Device {
  int fd = -1;
  int stopEvent = -1;
  bool streaming = false;
  std::vector<std::span<std::uint8_t>> buffers;
  std::unique_ptr<CameraFrameConverter> converter;

  // Streaming stops before the buffers are unmapped, and the descriptor closes after both because
  // STREAMOFF needs it. The fields record how far the constructor got, so a half-built device
  // releases just what it holds.
  ~Device() {
    if (streaming) {
      v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      xioctl(fd, VIDIOC_STREAMOFF, &type);
    }
    for (auto buffer : buffers) ::munmap(buffer.data(), buffer.size());
    if (fd >= 0) ::close(fd);
    if (stopEvent >= 0) ::close(stopEvent);
  }

  // Loops until the stop event fires or the device fails. A failure is logged and ends the thread;
  // the handler is not told.
  void run(const FrameHandler& onFrame) {
    bool warnedDrop = false;
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stopEvent, POLLIN, 0}};
      // There is no time-out: a camera that delivers nothing leaves the thread asleep until the
      // stop event wakes it.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        ZT_LOG_OBJ(LogLevel::error, logType, std::string("poll failed: ") + std::strerror(errno));
        return;
      }
      // Tested before the camera, so a frame that is ready together with the stop is not
      // delivered.
      if (fds[1].revents != 0) return;
      v4l2_buffer buffer{};
      buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buffer.memory = V4L2_MEMORY_MMAP;
      if (xioctl(fd, VIDIOC_DQBUF, &buffer) < 0) {
        // The descriptor is non-blocking, so waking without a filled buffer gives EAGAIN and the
        // wait starts over.
        if (errno == EAGAIN) continue;
        // ENODEV: the camera was unplugged.
        ZT_LOG_OBJ(LogLevel::error, logType, std::string("Camera capture ended: ") + std::strerror(errno));
        return;
      }
      // A buffer that is empty or flagged as damaged is not converted, but still goes back to the
      // driver below.
      if (buffer.index < buffers.size() && (buffer.flags & V4L2_BUF_FLAG_ERROR) == 0 && buffer.bytesused > 0) {
        const auto bytes = buffers[buffer.index].first(std::min<std::size_t>(buffer.bytesused, buffers[buffer.index].size()));
        if (auto picture = converter->convert(bytes)) {
          onFrame(std::move(picture), VideoCapturer::createTimeStampNs());
        } else if (!warnedDrop) {
          warnedDrop = true;
          ZT_LOG_OBJ(LogLevel::warning, logType, "Dropping a camera frame that cannot be converted");
        }
      }
      // Queued only once the conversion is over, because the driver may overwrite the memory from
      // here on. A buffer not returned would be lost to the driver.
      if (xioctl(fd, VIDIOC_QBUF, &buffer) < 0) {
        ZT_LOG_OBJ(LogLevel::error, logType, std::string("Camera capture ended: ") + std::strerror(errno));
        return;
      }
    }
  }
};

V4L2CaptureStream::V4L2CaptureStream(const std::string& path, const VideoCaptureFormat& format,
                                     FrameHandler onFrame)
    : device_(std::make_shared<Device>()) {
  Device& device = *device_;
  device.fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (device.fd < 0) throwOpenError(path, errno);
  if (!isCamera(capabilities(device.fd, nullptr))) {
    throw ZentrelError(ZentrelErrorType::deviceNotFound, "Not a camera device: " + path);
  }

  const std::string wanted = std::to_string(format.dimensions.width) + "x" +
                             std::to_string(format.dimensions.height) + " " + format.pixelFormat;
  v4l2_format pixFormat{};
  pixFormat.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  pixFormat.fmt.pix.width = static_cast<std::uint32_t>(format.dimensions.width);
  pixFormat.fmt.pix.height = static_cast<std::uint32_t>(format.dimensions.height);
  pixFormat.fmt.pix.pixelformat = fourccCode(format.pixelFormat);
  pixFormat.fmt.pix.field = V4L2_FIELD_NONE;
  // Has to come before the buffers are requested: their size follows from the format, and drivers
  // refuse a change while buffers are allocated.
  if (xioctl(device.fd, VIDIOC_S_FMT, &pixFormat) < 0) {
    if (errno == EBUSY) throw ZentrelError(ZentrelErrorType::deviceAccessDenied, "Camera device busy: " + path);
    throw ZentrelError(ZentrelErrorType::captureFormatNotFound, "Camera device " + path + " refuses " + wanted);
  }
  // The driver answers with what it will really deliver.
  format_ = {{static_cast<std::int32_t>(pixFormat.fmt.pix.width), static_cast<std::int32_t>(pixFormat.fmt.pix.height)},
             fourccText(pixFormat.fmt.pix.pixelformat),
             format.fps};
  // Another size is accepted from the driver, but not a pixel format the converter cannot read.
  if (!CameraFrameConverter::supports(format_.pixelFormat)) {
    throw ZentrelError(ZentrelErrorType::captureFormatNotFound,
                       "Camera device " + path + " offers " + format_.pixelFormat + " instead of " + wanted);
  }
  if (format.fps > 0) {
    v4l2_streamparm parameters{};
    parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The interval is the inverse of the rate: 30 frames per second is asked for as 1/30 of a
    // second.
    parameters.parm.capture.timeperframe = {1, static_cast<std::uint32_t>(format.fps)};
    // Not every driver sets rates; the device then keeps its own.
    if (xioctl(device.fd, VIDIOC_S_PARM, &parameters) == 0) {
      const int agreed = framesPerSecond(parameters.parm.capture.timeperframe);
      if (agreed > 0) format_.fps = agreed;
    }
  }
  // Built from the agreed format, not the requested one. The driver's bytesperline is passed along
  // because rows may be padded beyond the picture's width.
  device.converter = std::make_unique<CameraFrameConverter>(format_.pixelFormat, format_.dimensions.width,
                                                            format_.dimensions.height, pixFormat.fmt.pix.bytesperline);

  v4l2_requestbuffers request{};
  request.count = bufferCount;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (xioctl(device.fd, VIDIOC_REQBUFS, &request) < 0 || request.count == 0) {
    if (errno == EBUSY) throw ZentrelError(ZentrelErrorType::deviceAccessDenied, "Camera device busy: " + path);
    throw ZentrelError(ZentrelErrorType::captureFormatNotFound,
                       "Camera device " + path + " cannot stream into memory-mapped buffers");
  }
  // The driver may grant another count than the 4 asked for, so its answer bounds the loop.
  for (std::uint32_t index = 0; index < request.count; ++index) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = index;
    if (xioctl(device.fd, VIDIOC_QUERYBUF, &buffer) < 0) {
      throw ZentrelError(ZentrelErrorType::unknown, "Camera device " + path + ": cannot query its buffers");
    }
    void* mapped = ::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, device.fd, buffer.m.offset);
    if (mapped == MAP_FAILED) {
      throw ZentrelError(ZentrelErrorType::unknown, "Camera device " + path + ": cannot map its buffers");
    }
    // Recorded before the buffer is queued, so that ~Device still unmaps it if queueing fails.
    device.buffers.emplace_back(static_cast<std::uint8_t*>(mapped), buffer.length);
    if (xioctl(device.fd, VIDIOC_QBUF, &buffer) < 0) {
      throw ZentrelError(ZentrelErrorType::unknown, "Camera device " + path + ": cannot queue its buffers");
    }
  }
  v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(device.fd, VIDIOC_STREAMON, &type) < 0) {
    if (errno == EBUSY) throw ZentrelError(ZentrelErrorType::deviceAccessDenied, "Camera device busy: " + path);
    throw ZentrelError(ZentrelErrorType::unknown, "Camera device " + path + " cannot start streaming");
  }
  // Set at once, so that ~Device turns streaming off even if the stop event cannot be created.
  device.streaming = true;
  device.stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (device.stopEvent < 0) throw ZentrelError(ZentrelErrorType::unknown, "Cannot create the camera's stop event");

  // The thread holds the Device itself and not the stream, so it can outlive the stream when the
  // destructor detaches it.
  thread_ = std::thread([device = device_, onFrame = std::move(onFrame)] {
    pthread_setname_np(pthread_self(), "zentrel.camera");
    device->run(onFrame);
  });
}

V4L2CaptureStream::~V4L2CaptureStream() {
  const std::uint64_t one = 1;
  // Makes the event readable, which wakes the thread's poll. Nothing reads the event, so the
  // signal cannot be missed by a thread that is busy converting.
  [[maybe_unused]] const auto written = ::write(device_->stopEvent, &one, sizeof(one));
  if (!thread_.joinable()) return;
  // The handler may drop the last owner of the stream, which runs this on the stream's own thread.
  // A thread cannot join itself, so it is detached; it returns from the handler, sees the event at
  // its next poll and releases the Device.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace zentrel
