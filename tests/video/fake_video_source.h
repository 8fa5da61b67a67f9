#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/video_source.h"

namespace zentrel::test {

/// An engine video source that records every frame handed to it.
class FakeVideoSource : public rtc::VideoSource {
 public:
  struct Received {
    std::shared_ptr<rtc::VideoCapturer> capturer;
    rtc::VideoFrame frame;
  };

  bool isScreencast() const override { return false; }
  void adaptOutputFormat(std::int32_t, std::int32_t, std::int32_t) override {}

  void capturerDidCaptureVideoFrame(const std::shared_ptr<rtc::VideoCapturer>& capturer,
                                    const rtc::VideoFrame& frame) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back({capturer, frame});
    }
    changed_.notify_all();
  }

  std::vector<Received> received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

  /// Waits until at least `count` frames have arrived, up to a generous
  /// limit; returns what arrived.
  std::vector<Received> waitForFrames(std::size_t count,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return received_.size() >= count; });
    return received_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Received> received_;
};

}  // namespace zentrel::test
