/*
 * Connects application renderers to a received video track. Adding a renderer wraps it in an
 * adapter, which the track keeps under the renderer's address and registers with the engine track.
 * The adapter converts each frame, records it on the track and passes it on. Removal looks up the
 * same adapter, since that is the object the engine knows.
 */
#include <zentrel/remote_video_track.h>

#include <zentrel/logging.h>
#include <zentrel/video_renderer.h>

#include "engine/video_frame.h"
#include "engine/video_track.h"
#include "track/remote_video_track_impl.h"

namespace zentrel {

namespace {

// Hands decoded frames to one application renderer, held weakly, as BGRA
// pixel buffers, and keeps the track's size and last frame up to date.
class RendererAdapter final : public rtc::VideoRenderer {
 public:
  // Both references are weak. The track owns its adapters, so a strong one back to it would form a
  // cycle.
  RendererAdapter(std::weak_ptr<zentrel::VideoRenderer> renderer, std::weak_ptr<Track::Impl> track)
      : renderer_(std::move(renderer)), track_(std::move(track)) {}

  void renderFrame(const rtc::VideoFrame& frame) override {
    auto renderer = renderer_.lock();
    // Checked before converting, so a renderer that is gone costs no pixel work.
    if (!renderer || !frame.buffer) return;
    std::shared_ptr<PixelBuffer> pixels;
    // A frame that already wraps a pixel buffer hands it over, while I420 is converted. Any other
    // kind leaves `pixels` null and the frame is dropped.
    if (const auto* wrapper = dynamic_cast<const rtc::PixelBufferWrapper*>(frame.buffer.get())) {
      pixels = wrapper->pixelBuffer();
    } else if (const auto* i420 = dynamic_cast<const rtc::I420Buffer*>(frame.buffer.get())) {
      pixels = i420->toPixelBuffer();
    }
    if (!pixels) return;
    const zentrel::VideoFrame converted{std::move(pixels), frame.rotation, frame.timeStampNs};
    // The track is updated before the renderer is called, so a renderer that asks the track finds
    // this frame and its size. If the track is gone, the frame is still rendered.
    if (auto track = track_.lock()) {
      track->setDimensions(Dimensions{frame.width(), frame.height()});
      track->setVideoFrame(converted);
    }
    renderer->renderFrame(converted);
  }

 private:
  std::weak_ptr<zentrel::VideoRenderer> renderer_;
  std::weak_ptr<Track::Impl> track_;
};

}  // namespace

std::shared_ptr<RemoteVideoTrack> RemoteVideoTrack::Impl::create(std::string name, TrackSource source,
                                                                 std::shared_ptr<rtc::MediaStreamTrack> mediaTrack,
                                                                 bool reportStatistics) {
  return makeTrack<RemoteVideoTrack>(
      std::make_shared<Impl>(std::move(name), source, std::move(mediaTrack), reportStatistics));
}

void RemoteVideoTrack::Impl::addVideoRenderer(const std::shared_ptr<VideoRenderer>& renderer) {
  auto videoTrack = std::dynamic_pointer_cast<rtc::VideoTrack>(mediaTrack);
  if (!videoTrack) {
    ZT_LOG_OBJ(LogLevel::error, "RemoteVideoTrack", "mediaTrack is not a RTCVideoTrack");
    return;
  }
  std::shared_ptr<rtc::VideoRenderer> adapter;
  {
    std::lock_guard<std::mutex> lock(adaptersMutex_);
    // Adding the same renderer twice has no effect, so it never receives a frame twice.
    if (adapters_.contains(renderer.get())) return;
    adapter = std::make_shared<RendererAdapter>(renderer, weak_from_this());
    adapters_.emplace(renderer.get(), adapter);
  }
  // Done after the adapters' mutex is released: neither the state's lock nor the engine call is
  // taken inside it.
  state.mutate([&](State& s) { s.videoRenderers.push_back(renderer); });
  videoTrack->addRenderer(adapter);
}

void RemoteVideoTrack::Impl::removeVideoRenderer(const std::shared_ptr<VideoRenderer>& renderer) {
  auto videoTrack = std::dynamic_pointer_cast<rtc::VideoTrack>(mediaTrack);
  if (!videoTrack) {
    ZT_LOG_OBJ(LogLevel::error, "RemoteVideoTrack", "mediaTrack is not a RTCVideoTrack");
    return;
  }
  std::shared_ptr<rtc::VideoRenderer> adapter;
  {
    std::lock_guard<std::mutex> lock(adaptersMutex_);
    auto found = adapters_.find(renderer.get());
    if (found == adapters_.end()) return;
    // Moved out before the erase, because the engine still needs this very object for
    // `removeRenderer` below.
    adapter = std::move(found->second);
    adapters_.erase(found);
  }
  // Weak entries are compared without locking them: no strong reference
  // is made under the state's lock.
  state.mutate([&](State& s) {
    std::erase_if(s.videoRenderers, [&](const std::weak_ptr<VideoRenderer>& held) {
      // Neither ordered before the other means both share one owner; this works for expired
      // entries too.
      return !held.owner_before(renderer) && !renderer.owner_before(held);
    });
  });
  videoTrack->removeRenderer(adapter);
}

RemoteVideoTrack::RemoteVideoTrack(std::shared_ptr<Impl> impl) : Track(std::move(impl)) {}

void RemoteVideoTrack::addVideoRenderer(const std::shared_ptr<VideoRenderer>& renderer) {
  // The constructor accepts only this class's `Impl`, so the downcast holds.
  static_cast<Impl&>(impl()).addVideoRenderer(renderer);
}

void RemoteVideoTrack::removeVideoRenderer(const std::shared_ptr<VideoRenderer>& renderer) {
  static_cast<Impl&>(impl()).removeVideoRenderer(renderer);
}

}  // namespace zentrel
