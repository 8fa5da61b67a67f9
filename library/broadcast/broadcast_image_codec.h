#pragma once

#include <zentrel/pixel_buffer.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <vector>

namespace zentrel {

/// A video frame as a JPEG image: BGRA pixel buffer to JPEG bytes on the
/// extension's side, JPEG bytes to a new BGRA pixel buffer on the host's.
///
/// One codec may be used from several threads; calls are serialised on its
/// JPEG compressor and decompressor (its image context). Colours are taken
/// as device RGB, untouched.
class BroadcastImageCodec {
 public:
  /// Size of the captured pixel buffer (not of any scaled image).
  struct Metadata {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const Metadata&) const = default;
  };

  class Error : public std::exception {
   public:
    enum class Code { encodingFailed, decodingFailed };
    explicit Error(Code code) noexcept : code_(code) {}
    Code code() const noexcept { return code_; }
    const char* what() const noexcept override;

   private:
    Code code_;
  };

  /// Largest picture a decoder accepts: no screen is larger, and the size
  /// comes from the peer, so it must not make the host allocate without
  /// limit. 2^25 pixels (for example 8192 x 4096, or 8K UHD) is at most 128
  /// MiB of BGRA.
  static constexpr std::int64_t maxSide = 16384;
  static constexpr std::int64_t maxPixels = std::int64_t{1} << 25;

  /// `quality` from 0 to 1 (the uploader uses 1.0, JPEG quality 100).
  explicit BroadcastImageCodec(double quality = 1.0);
  ~BroadcastImageCodec();
  BroadcastImageCodec(const BroadcastImageCodec&) = delete;
  BroadcastImageCodec& operator=(const BroadcastImageCodec&) = delete;

  double quality() const noexcept { return quality_; }

  /// JPEG file bytes of the whole buffer, neither scaled nor cropped (4:4:4
  /// chroma, so text stays sharp). Takes the buffer's read lock for the
  /// duration. Throws `Error(encodingFailed)`.
  std::vector<std::uint8_t> encode(const PixelBuffer& pixelBuffer) const;

  /// A new BGRA buffer of exactly `metadata`'s size with the JPEG drawn at
  /// its origin, unscaled: a smaller image leaves the rest zero (transparent
  /// black), a larger one is clipped. Throws `Error(decodingFailed)` when
  /// the size is not positive or exceeds maxSide / maxPixels, or the bytes
  /// are not a JPEG image.
  ///
  /// `reuse`, when given and of exactly that size, is written instead of a
  /// new buffer (every byte of it, padding included) and returned: a
  /// receiver recycles the buffers its consumers have let go of, which
  /// spares a fresh allocation, and its page faults, per frame.
  std::shared_ptr<PixelBuffer> decode(std::span<const std::uint8_t> payload, const Metadata& metadata,
                                      std::shared_ptr<PixelBuffer> reuse = nullptr) const;

 private:
  struct ImageContext;
  double quality_;
  std::unique_ptr<ImageContext> imageContext_;
};

}  // namespace zentrel
