#include "broadcast/broadcast_image_codec.h"

#include <zentrel/pixel_buffer.h>

#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

namespace zentrel {

namespace {

using Error = BroadcastImageCodec::Error;

[[noreturn]] void fail(Error::Code code) { throw Error(code); }

// The sides are tested before the product, so the multiplication only sees values already bounded
// by maxSide.
bool withinLimits(std::int64_t width, std::int64_t height) {
  return width >= 1 && height >= 1 && width <= BroadcastImageCodec::maxSide &&
         height <= BroadcastImageCodec::maxSide && width * height <= BroadcastImageCodec::maxPixels;
}

// Zeroes every byte of the buffer outside the top-left `width` x `height`
// pixels, row padding included, so no stale memory reaches the picture.
void clearOutside(std::uint8_t* base, std::size_t pitch, int rows, int width, int height) {
  // Four bytes per BGRA pixel. Must not exceed the pitch, or the unsigned subtraction below would
  // wrap. With a width of 100 and a pitch of 448, bytes 400 to 447 of each picture row are
  // cleared.
  const std::size_t covered = static_cast<std::size_t>(width) * 4;
  for (int y = 0; y < rows; ++y) {
    std::uint8_t* row = base + static_cast<std::size_t>(y) * pitch;
    if (y < height) {
      std::memset(row + covered, 0, pitch - covered);
    } else {
      std::memset(row, 0, pitch);
    }
  }
}

// Destroys a TurboJPEG handle when the call it guards fails. TurboJPEG 2.1
// leaves a handle whose call failed where it stopped in that stream: after
// a header it gave up on half-way, every later header read fails too,
// whatever the bytes. So a handle that failed is never used again; the next
// call makes a fresh one.
class DropOnFailure {
 public:
  explicit DropOnFailure(tjhandle& handle) : handle_(handle) {}
  DropOnFailure(const DropOnFailure&) = delete;
  DropOnFailure& operator=(const DropOnFailure&) = delete;
  ~DropOnFailure() {
    if (!succeeded_ && handle_ != nullptr) {
      tjDestroy(handle_);
      handle_ = nullptr;
    }
  }
  void succeeded() { succeeded_ = true; }

 private:
  tjhandle& handle_;
  bool succeeded_ = false;
};

}  // namespace

const char* BroadcastImageCodec::Error::what() const noexcept {
  return code_ == Code::encodingFailed ? "BroadcastImageCodec.Error.encodingFailed"
                                       : "BroadcastImageCodec.Error.decodingFailed";
}

// The handles and the scratch buffer are used only with the mutex held: a TurboJPEG handle cannot
// serve two threads at once.
struct BroadcastImageCodec::ImageContext {
  std::mutex mutex;
  tjhandle compressor = nullptr;
  tjhandle decompressor = nullptr;
  // Output of the compressor, kept between frames: a fresh buffer of the
  // worst-case size would cost a page fault per 4 KiB on every frame.
  unsigned char* scratch = nullptr;
  unsigned long scratchSize = 0;

  ~ImageContext() {
    if (compressor) tjDestroy(compressor);
    if (decompressor) tjDestroy(decompressor);
    tjFree(scratch);
  }
};

BroadcastImageCodec::BroadcastImageCodec(double quality)
    : quality_(quality), imageContext_(std::make_unique<ImageContext>()) {}

BroadcastImageCodec::~BroadcastImageCodec() = default;

std::vector<std::uint8_t> BroadcastImageCodec::encode(const PixelBuffer& pixelBuffer) const {
  if (pixelBuffer.pixelFormat() != PixelBuffer::pixelFormat32BGRA) fail(Error::Code::encodingFailed);
  const int jpegQuality =
      std::clamp(static_cast<int>(std::lround(std::clamp(quality_, 0.0, 1.0) * 100)), 1, 100);
  const int width = pixelBuffer.width();
  const int height = pixelBuffer.height();

  const auto pixels = pixelBuffer.lockForReading();
  auto& context = *imageContext_;
  std::lock_guard lock(context.mutex);
  if (context.compressor == nullptr) context.compressor = tjInitCompress();
  if (context.compressor == nullptr) fail(Error::Code::encodingFailed);
  DropOnFailure compressorGuard(context.compressor);

  const unsigned long bound = tjBufSize(width, height, TJSAMP_444);
  if (bound == static_cast<unsigned long>(-1) || bound > INT_MAX) fail(Error::Code::encodingFailed);
  if (context.scratchSize < bound) {
    tjFree(context.scratch);
    context.scratchSize = 0;
    context.scratch = tjAlloc(static_cast<int>(bound));
    if (context.scratch == nullptr) fail(Error::Code::encodingFailed);
    context.scratchSize = bound;
  }
  unsigned char* output = context.scratch;
  unsigned long size = context.scratchSize;
  if (tjCompress2(context.compressor, pixels.baseAddress(), width,
                  static_cast<int>(pixels.bytesPerRow()), height, TJPF_BGRA, &output, &size,
                  TJSAMP_444, jpegQuality, TJFLAG_NOREALLOC) != 0 ||
      size == 0) {
    fail(Error::Code::encodingFailed);
  }
  compressorGuard.succeeded();
  return std::vector<std::uint8_t>(output, output + size);
}

std::shared_ptr<PixelBuffer> BroadcastImageCodec::decode(std::span<const std::uint8_t> payload,
                                                         const Metadata& metadata,
                                                         std::shared_ptr<PixelBuffer> reuse) const {
  if (!withinLimits(metadata.width, metadata.height)) fail(Error::Code::decodingFailed);
  if (payload.empty() || payload.size() > ULONG_MAX) fail(Error::Code::decodingFailed);
  const int width = static_cast<int>(metadata.width);
  const int height = static_cast<int>(metadata.height);
  const auto* jpeg = payload.data();
  const auto jpegSize = static_cast<unsigned long>(payload.size());

  auto& context = *imageContext_;
  std::lock_guard lock(context.mutex);
  if (context.decompressor == nullptr) context.decompressor = tjInitDecompress();
  if (context.decompressor == nullptr) fail(Error::Code::decodingFailed);
  DropOnFailure decompressorGuard(context.decompressor);

  // The header first: bytes that are no JPEG cost no picture allocation.
  int jpegWidth = 0;
  int jpegHeight = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(context.decompressor, jpeg, jpegSize, &jpegWidth, &jpegHeight,
                          &subsampling, &colorspace) != 0 ||
      jpegWidth < 1 || jpegHeight < 1) {
    fail(Error::Code::decodingFailed);
  }

  auto buffer = reuse && reuse->width() == width && reuse->height() == height
                    ? std::move(reuse)
                    : PixelBuffer::create(width, height, PixelBuffer::Initialization::uninitialized);
  if (!buffer) fail(Error::Code::decodingFailed);
  const auto pixels = buffer->lockForWriting();
  std::uint8_t* base = pixels.baseAddress();
  const std::size_t pitch = pixels.bytesPerRow();
  // A corrupt but readable stream decodes with warnings, like a partly
  // received image; only fatal errors fail. Progressive scans are capped so
  // a hostile stream cannot keep the decoder busy.
  //
  // TurboJPEG 2.1 reports a fatal error as a warning once a warning came
  // before it, and that decode stopped where it was: the rows it never
  // reached keep what the memory held (a previous frame in a reused buffer,
  // uninitialised memory in a fresh one). So a decode with warnings is done
  // again into cleared rows, and what it could not decode is black.
  const auto decodeInto = [&](std::uint8_t* out, std::size_t outPitch) {
    const auto decodeOnce = [&] {
      const int result = tjDecompress2(context.decompressor, jpeg, jpegSize, out, jpegWidth,
                                       static_cast<int>(outPitch), jpegHeight, TJPF_BGRA, TJFLAG_LIMITSCANS);
      if (result != 0 && tjGetErrorCode(context.decompressor) != TJERR_WARNING) fail(Error::Code::decodingFailed);
      return result == 0;
    };
    if (decodeOnce()) return;
    for (int y = 0; y < jpegHeight; ++y) {
      std::memset(out + static_cast<std::size_t>(y) * outPitch, 0, static_cast<std::size_t>(jpegWidth) * 4);
    }
    decodeOnce();
  };

  if (jpegWidth <= width && jpegHeight <= height) {
    decodeInto(base, pitch);
    clearOutside(base, pitch, height, jpegWidth, jpegHeight);
    decompressorGuard.succeeded();
    return buffer;
  }

  // Larger than the buffer: decode whole, then copy the part that fits.
  if (!withinLimits(jpegWidth, jpegHeight)) fail(Error::Code::decodingFailed);
  const std::size_t tempPitch = static_cast<std::size_t>(jpegWidth) * 4;
  std::unique_ptr<std::uint8_t[]> temp(
      new (std::nothrow) std::uint8_t[tempPitch * static_cast<std::size_t>(jpegHeight)]);
  if (!temp) fail(Error::Code::decodingFailed);
  decodeInto(temp.get(), tempPitch);
  const int copyWidth = std::min(width, jpegWidth);
  const int copyHeight = std::min(height, jpegHeight);
  for (int y = 0; y < copyHeight; ++y) {
    std::memcpy(base + static_cast<std::size_t>(y) * pitch,
                temp.get() + static_cast<std::size_t>(y) * tempPitch,
                static_cast<std::size_t>(copyWidth) * 4);
  }
  clearOutside(base, pitch, height, copyWidth, copyHeight);
  decompressorGuard.succeeded();
  return buffer;
}

}  // namespace zentrel
