/*
 * Turns captured frames into upright GStreamer buffers and hands them to the registered sinks. For
 * each captured frame the rate limiter decides first, then the living sinks are collected, the
 * picture is copied and rotated once for all of them, and an output size is worked out. One mutex
 * guards the sink list, the limiter and the adapted box; copying and delivery happen outside it.
 */
#include "engine/gst/gst_video_source.h"

#include <gst/video/video.h>

#include <algorithm>
#include <cstring>

namespace zentrel::rtc::gst {

namespace {

// A borrowed view of source pixels before rotation. The stride is in bytes and may exceed a row's
// pixels; width and height are in pixels.
struct Plane {
  const std::uint8_t* data;
  std::size_t stride;
  std::int32_t width;
  std::int32_t height;
};

}  // namespace

// Returns a buffer the caller must release, or null for an empty frame, an unsupported pixel
// format or a failed allocation. The info is filled for the picture after rotation.
GstBuffer* GstVideoSource::toGstBuffer(const VideoFrame& frame, GstVideoInfo& info) {
  if (!frame.buffer || frame.width() <= 0 || frame.height() <= 0) return nullptr;
  // A quarter turn swaps the sides: 640x480 turned by 90 degrees becomes 480x640.
  const bool sideways = frame.rotation == VideoRotation::_90 || frame.rotation == VideoRotation::_270;
  const std::int32_t width = sideways ? frame.height() : frame.width();
  const std::int32_t height = sideways ? frame.width() : frame.height();

  std::vector<Plane> planes;
  std::shared_ptr<PixelBuffer> pixels;
  GstVideoFormat format = GST_VIDEO_FORMAT_UNKNOWN;
  if (const auto* wrapper = dynamic_cast<const PixelBufferWrapper*>(frame.buffer.get())) {
    pixels = wrapper->pixelBuffer();
    if (!pixels || pixels->pixelFormat() != PixelBuffer::pixelFormat32BGRA) return nullptr;
    format = GST_VIDEO_FORMAT_BGRA;
  } else if (const auto* i420 = dynamic_cast<const I420Buffer*>(frame.buffer.get())) {
    format = GST_VIDEO_FORMAT_I420;
    planes = {{i420->dataY(), static_cast<std::size_t>(i420->strideY()), i420->width(), i420->height()},
              {i420->dataU(), static_cast<std::size_t>(i420->strideU()), i420->chromaWidth(), i420->chromaHeight()},
              {i420->dataV(), static_cast<std::size_t>(i420->strideV()), i420->chromaWidth(), i420->chromaHeight()}};
  } else {
    return nullptr;
  }
  // Also fixes the strides and plane offsets of the new buffer, which the copy below relies on.
  if (!gst_video_info_set_format(&info, format, static_cast<guint>(width), static_cast<guint>(height))) return nullptr;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
  if (!buffer) return nullptr;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buffer);
    return nullptr;
  }
  // Source sizes come from the frame, target sizes from the info, so the two are swapped for a
  // quarter turn. The last argument is bytes per pixel within a plane: 4 for BGRA, 1 for each I420
  // plane.
  auto copyPlanes = [&](const std::vector<Plane>& from, int bytes) {
    for (guint p = 0; p < from.size(); ++p) {
      copyPlaneUpright(from[p].data, from[p].stride, from[p].width, from[p].height,
                       map.data + GST_VIDEO_INFO_PLANE_OFFSET(&info, p),
                       static_cast<std::size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&info, p)),
                       GST_VIDEO_INFO_COMP_WIDTH(&info, p), GST_VIDEO_INFO_COMP_HEIGHT(&info, p), bytes,
                       frame.rotation);
    }
  };
  if (pixels) {
    // The capturer may reuse its buffer once this returns: copy under the
    // read lock.
    auto lock = pixels->lockForReading();
    copyPlanes({{lock.baseAddress(), lock.bytesPerRow(), pixels->width(), pixels->height()}}, 4);
  } else {
    copyPlanes(planes, 1);
  }
  gst_buffer_unmap(buffer, &map);
  return buffer;
}

void GstVideoSource::adaptOutputFormat(std::int32_t width, std::int32_t height, std::int32_t fps) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Negative sides become 0, and a 0 on either side switches the box off.
  adaptWidth_ = std::max(width, 0);
  adaptHeight_ = std::max(height, 0);
  limiter_.setMaxFramerate(fps);
}

void GstVideoSource::addSink(const std::shared_ptr<SourceFrameSink>& sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The raw pointer serves only as a key for removal; the weak reference lets a sink be destroyed
  // without unregistering first.
  sinks_.emplace_back(sink.get(), sink);
}

void GstVideoSource::removeSink(const SourceFrameSink* sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Entries of sinks that are already gone are swept out on the same pass.
  std::erase_if(sinks_, [&](const auto& entry) { return entry.first == sink || entry.second.expired(); });
}

void GstVideoSource::capturerDidCaptureVideoFrame(const std::shared_ptr<VideoCapturer>&, const VideoFrame& frame) {
  std::vector<std::shared_ptr<SourceFrameSink>> sinks;
  std::int32_t boxWidth = 0;
  std::int32_t boxHeight = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!limiter_.shouldKeep(frame.timeStampNs)) return;
    for (const auto& entry : sinks_) {
      // The strong references keep each sink alive through delivery. They are released after the
      // lock, because a sink destroyed at that point may call removeSink(), which takes the same
      // mutex.
      if (auto sink = entry.second.lock()) sinks.push_back(std::move(sink));
    }
    boxWidth = adaptWidth_;
    boxHeight = adaptHeight_;
  }
  // Without sinks the costly copy is skipped.
  if (sinks.empty()) return;
  SourceFrame out;
  out.buffer = toGstBuffer(frame, out.info);
  if (!out.buffer) return;
  out.outputWidth = static_cast<std::int32_t>(GST_VIDEO_INFO_WIDTH(&out.info));
  out.outputHeight = static_cast<std::int32_t>(GST_VIDEO_INFO_HEIGHT(&out.info));
  if (boxWidth > 0 && boxHeight > 0) {
    // Fit inside the adapted box whichever way round the picture stands.
    const std::int32_t longSide = std::max(boxWidth, boxHeight);
    const std::int32_t shortSide = std::min(boxWidth, boxHeight);
    const bool landscape = out.outputWidth >= out.outputHeight;
    // The tighter side decides, and 1.0 rules out enlarging. A 1280x720 picture in a 640x480 box
    // gives min(1, 0.5, 0.67) and so 640x360; a 720x1280 one is measured against 480x640.
    const double scale = std::min({1.0, double(landscape ? longSide : shortSide) / out.outputWidth,
                                   double(landscape ? shortSide : longSide) / out.outputHeight});
    out.outputWidth = std::max(2, static_cast<std::int32_t>(out.outputWidth * scale));
    out.outputHeight = std::max(2, static_cast<std::int32_t>(out.outputHeight * scale));
  }
  // Called without the mutex, so a sink may add or remove sinks meanwhile. Sinks only borrow the
  // buffer and must add a reference to keep it, since this one is dropped right after.
  for (const auto& sink : sinks) sink->pushFrame(out);
  gst_buffer_unref(out.buffer);
}

}  // namespace zentrel::rtc::gst
