#pragma once

#include <zentrel/pixel_buffer.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace zentrel::cli {

/// A moving picture for publishing without a camera: colour bars that
/// scroll sideways, a white square that bounces across them, and the frame
/// number in large digits in the top-left corner, so that a viewer sees at
/// a glance that frames flow and which ones arrive; across the bottom, the
/// frame stamp (tools/common/frame_stamp.h) of the number and the time the
/// frame was drawn, for programs that read frames back.
class TestPattern {
 public:
  TestPattern(int width, int height);

  /// Frame `number` of the sequence, in a new BGRA buffer, stamped with
  /// the time of drawing.
  std::shared_ptr<PixelBuffer> frame(std::uint32_t number) const;

 private:
  void drawNumber(PixelBuffer::WriteLock& pixels, std::uint32_t number) const;
  void fill(PixelBuffer::WriteLock& pixels, int x, int y, int w, int h, std::uint32_t colour) const;

  int width_;
  int height_;
  // One period of the colour bars, repeated twice so that any scroll
  // offset can copy a whole row from it.
  std::vector<std::uint32_t> bars_;
};

}  // namespace zentrel::cli
