/*
 * Creates local and remote video tracks and passes frames to their renderers. The renderer list
 * holds weak references guarded by a mutex, so the track never keeps a renderer alive; delivery
 * takes strong references for the length of one frame.
 */
#include "engine/gst/gst_video_track.h"

namespace zentrel::rtc::gst {

namespace {

// Compares without locking: no strong reference is made under the lock.
bool same(const std::weak_ptr<VideoRenderer>& weak, const std::shared_ptr<VideoRenderer>& renderer) {
  // Two pointers share an owner when neither orders before the other, which also works once the
  // weak one has expired.
  return !weak.owner_before(renderer) && !renderer.owner_before(weak);
}

}  // namespace

std::shared_ptr<GstVideoTrack> GstVideoTrack::local(std::shared_ptr<GstVideoSource> source, std::string trackId) {
  return std::shared_ptr<GstVideoTrack>(new GstVideoTrack(std::move(source), std::move(trackId)));
}

std::shared_ptr<GstVideoTrack> GstVideoTrack::remote(std::string trackId) {
  // A remote track has no source, so its source accessors return null.
  return std::shared_ptr<GstVideoTrack>(new GstVideoTrack(nullptr, std::move(trackId)));
}

void GstVideoTrack::addRenderer(const std::shared_ptr<VideoRenderer>& renderer) {
  if (!renderer) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Erasing first keeps a renderer that is added twice from getting each frame twice.
  std::erase_if(renderers_, [&](const auto& weak) { return weak.expired() || same(weak, renderer); });
  renderers_.push_back(renderer);
}

void GstVideoTrack::removeRenderer(const std::shared_ptr<VideoRenderer>& renderer) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(renderers_, [&](const auto& weak) { return weak.expired() || same(weak, renderer); });
}

void GstVideoTrack::deliver(const VideoFrame& frame) {
  if (!enabled_.load()) return;
  std::vector<std::shared_ptr<VideoRenderer>> renderers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& weak : renderers_) {
      if (auto renderer = weak.lock()) renderers.push_back(std::move(renderer));
    }
  }
  // Outside the lock: a renderer may add or remove renderers.
  for (const auto& renderer : renderers) renderer->renderFrame(frame);
}

}  // namespace zentrel::rtc::gst
