#pragma once

#include "frame_source.h"

#include <vector>

namespace zentrel::extension {

/// An animated test pattern: colour bars that drift sideways, a box that
/// bounces across the picture, and the frame number in large digits, so a
/// viewer can tell every frame apart; across the bottom, the frame stamp
/// (tools/common/frame_stamp.h) of the frame number and the time it was
/// drawn, which a viewer's program reads back.
class TestPatternSource : public FrameSource {
 public:
  /// Both sides at least 16 pixels.
  TestPatternSource(int width, int height);

  int width() const override { return width_; }
  int height() const override { return height_; }
  std::string description() const override { return "test pattern"; }
  std::shared_ptr<PixelBuffer> nextFrame(std::uint64_t index) override;

  /// Draws frame `index` into `buffer` (of this source's size), stamped
  /// with the time of drawing.
  void draw(PixelBuffer& buffer, std::uint64_t index) const;

 private:
  int width_;
  int height_;
  std::vector<std::uint32_t> bars_;  // one row of bars, twice as wide, for drifting
  std::shared_ptr<PixelBuffer> buffer_;
};

}  // namespace zentrel::extension
