#pragma once

#include <zentrel/buffer_capturer.h>
#include <zentrel/local_video_track.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "engine/video_pattern.h"

namespace zentrel {

// Feeds the counted pattern at 10 fps into a local video track's capturer
// for as long as it lives: this thread is the camera.
class PatternFeeder {
 public:
  PatternFeeder(std::shared_ptr<LocalVideoTrack> track, int width, int height)
      : track_(std::move(track)) {
    thread_ = std::thread([this, width, height] {
      auto capturer = std::dynamic_pointer_cast<BufferCapturer>(track_->capturer());
      std::uint32_t counter = 0;
      while (feeding_) {
        capturer->capture(test::patternFrame(width, height, counter++));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~PatternFeeder() {
    feeding_ = false;
    thread_.join();
  }

 private:
  std::shared_ptr<LocalVideoTrack> track_;
  std::atomic<bool> feeding_{true};
  std::thread thread_;
};

}  // namespace zentrel
