/*
 * Converts PCM audio between sample types, channel counts and sample rates, using doubles with
 * full scale at 1.0 as the common ground. The input is first decoded and mixed into one plane per
 * output channel, then each output frame is interpolated linearly between its two neighbouring
 * input frames and encoded. SampleLayout hides where a sample lies, and readSample and writeSample
 * hide how it is stored. convertPcm does not test the formats itself: samples of an unsupported
 * type read as 0 and are not written.
 */
#include "audio/pcm_converter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace zentrel::audio {
namespace {

// Where one sample of a buffer lives and how it is stored.
struct SampleLayout {
  AudioCommonFormat type;
  std::uint32_t sampleBytes;
  std::uint32_t frameStride;  // bytes from one frame to the next within a buffer
  bool interleaved;

  explicit SampleLayout(const AudioFormat& format)
      : type(format.commonFormat()),
        sampleBytes(format.streamDescription().mBitsPerChannel / 8),
        frameStride(format.bytesPerFrame()),
        interleaved(format.isInterleaved()) {}

  // In interleaved 16-bit stereo a frame takes 4 bytes, so frame 3 of channel 1 starts at 3 * 4 +
  // 2 = 14 in buffer 0. Non-interleaved, the stride is 2 and the same sample starts at byte 6 of
  // buffer 1.
  std::size_t offset(std::uint32_t frame, std::uint32_t channel) const {
    return static_cast<std::size_t>(frame) * frameStride + (interleaved ? channel * sampleBytes : 0);
  }
  std::uint32_t bufferOf(std::uint32_t channel) const { return interleaved ? 0 : channel; }
};

// The samples are copied out with memcpy because a byte pointer need not be aligned for the sample
// type, and reading through a cast pointer would break the aliasing rules.
double readSample(const std::uint8_t* at, AudioCommonFormat type) {
  switch (type) {
    case AudioCommonFormat::pcmFormatFloat32: {
      float v;
      std::memcpy(&v, at, sizeof v);
      return v;
    }
    case AudioCommonFormat::pcmFormatFloat64: {
      double v;
      std::memcpy(&v, at, sizeof v);
      return v;
    }
    case AudioCommonFormat::pcmFormatInt16: {
      std::int16_t v;
      std::memcpy(&v, at, sizeof v);
      // Dividing by 2^15 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
      return v / 32768.0;
    }
    case AudioCommonFormat::pcmFormatInt32: {
      std::int32_t v;
      std::memcpy(&v, at, sizeof v);
      return v / 2147483648.0;
    }
    case AudioCommonFormat::otherFormat: break;
  }
  return 0;
}

// Rounds to the nearest integer and saturates. For 16 bits, 0.5 becomes 16384, -1.0 becomes
// -32768, and 1.0 scales to 32768 and is held at 32767.
template <class Int>
Int toInteger(double value) {
  // Negated as a double, because the negated minimum does not fit the integer type itself.
  constexpr double scale = -static_cast<double>(std::numeric_limits<Int>::min());
  double scaled = std::nearbyint(value * scale);
  if (std::isnan(scaled)) scaled = 0;  // a NaN sample would make the cast undefined
  // Has to precede the cast, which is undefined for values out of range; infinities end at the
  // limits too.
  scaled = std::clamp(scaled, static_cast<double>(std::numeric_limits<Int>::min()),
                      static_cast<double>(std::numeric_limits<Int>::max()));
  return static_cast<Int>(scaled);
}

void writeSample(std::uint8_t* at, AudioCommonFormat type, double value) {
  switch (type) {
    case AudioCommonFormat::pcmFormatFloat32: {
      // Floats are not clamped, so a peak above full scale survives a conversion between float
      // formats.
      const float v = static_cast<float>(value);
      std::memcpy(at, &v, sizeof v);
      return;
    }
    case AudioCommonFormat::pcmFormatFloat64:
      std::memcpy(at, &value, sizeof value);
      return;
    case AudioCommonFormat::pcmFormatInt16: {
      const auto v = toInteger<std::int16_t>(value);
      std::memcpy(at, &v, sizeof v);
      return;
    }
    case AudioCommonFormat::pcmFormatInt32: {
      const auto v = toInteger<std::int32_t>(value);
      std::memcpy(at, &v, sizeof v);
      return;
    }
    case AudioCommonFormat::otherFormat: return;
  }
}

}  // namespace

bool isConvertiblePcmFormat(const AudioFormat& format) {
  return format.commonFormat() != AudioCommonFormat::otherFormat;
}

std::optional<std::uint32_t> convertedFrameCount(std::uint64_t inputFrames, double inputRate,
                                                 double outputRate) {
  // Written as negated comparisons so that a NaN rate is refused as well.
  if (!(inputRate > 0) || !(outputRate > 0)) return std::nullopt;
  // 480 frames from 48000 to 44100 Hz make exactly 441; 100 frames make 91.875, which is cut to
  // 91.
  const double frames = std::trunc(outputRate * static_cast<double>(inputFrames) / inputRate);
  // The range is checked before the cast. The negated test also catches NaN, which infinite rates
  // can produce.
  if (!(frames >= 0) || frames > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(frames);
}

void convertPcm(const AudioPCMBuffer& input, AudioPCMBuffer& output, std::uint32_t outputFrames) {
  const SampleLayout in(input.format());
  const SampleLayout out(output.format());
  const std::uint32_t inChannels = input.format().channelCount();
  const std::uint32_t outChannels = output.format().channelCount();
  const std::uint32_t inFrames = input.frameLength();
  // Bounds the writes below by the storage of `output`; the length set at the end is this reduced
  // number.
  outputFrames = std::min(outputFrames, output.frameCapacity());

  if (inFrames == 0 || outputFrames == 0) {
    // Nothing to interpolate from: silence (zero is silence in every common type).
    for (std::uint32_t b = 0; b < output.bufferCount(); ++b) {
      if (auto* data = output.data(b)) {
        std::memset(data, 0, static_cast<std::size_t>(outputFrames) * out.frameStride);
      }
    }
    output.setFrameLength(outputFrames);
    return;
  }

  // Input decoded once into one plane per output channel, channels already mixed.
  std::vector<double> planes(static_cast<std::size_t>(outChannels) * inFrames);
  auto inSample = [&](std::uint32_t frame, std::uint32_t channel) {
    return readSample(input.data(in.bufferOf(channel)) + in.offset(frame, channel), in.type);
  };
  for (std::uint32_t frame = 0; frame < inFrames; ++frame) {
    for (std::uint32_t c = 0; c < outChannels; ++c) {
      double value = 0;
      // Equal counts map one to one, and mono is copied to every output channel. Going down to
      // mono averages, so 0.5 and -0.25 give 0.125, which keeps full-scale input within full
      // scale. Otherwise channels pair up by index: six to two drops the last four, two to six
      // leaves the last four silent.
      if (inChannels == outChannels || inChannels == 1) {
        value = inSample(frame, inChannels == 1 ? 0 : c);
      } else if (outChannels == 1) {
        for (std::uint32_t i = 0; i < inChannels; ++i) value += inSample(frame, i);
        value /= inChannels;
      } else if (c < inChannels) {
        value = inSample(frame, c);
      }
      planes[static_cast<std::size_t>(c) * inFrames + frame] = value;
    }
  }

  // Output frame i sits at input position i * inRate / outRate; at equal
  // rates that is exactly i, so nothing is interpolated.
  const double inRate = input.format().sampleRate();
  const double outRate = output.format().sampleRate();
  for (std::uint32_t frame = 0; frame < outputFrames; ++frame) {
    // From 44100 to 48000 Hz, frame 1 sits at 0.91875, so it takes 0.08125 of input frame 0 and
    // 0.91875 of input frame 1.
    const double position = static_cast<double>(frame) * inRate / outRate;
    // Compared before the cast: with extreme rate ratios the position may not fit.
    const std::uint32_t below =
        position >= inFrames - 1 ? inFrames - 1 : static_cast<std::uint32_t>(position);
    // On the last input frame both neighbours are the same, so output past the end repeats that
    // sample. The subtraction cannot wrap, since empty input has already returned.
    const auto above = std::min(below + 1, inFrames - 1);
    const double fraction = std::clamp(position - below, 0.0, 1.0);
    for (std::uint32_t c = 0; c < outChannels; ++c) {
      const double* plane = planes.data() + static_cast<std::size_t>(c) * inFrames;
      // A frame that falls on an input frame is taken as it is, so that a
      // non-finite neighbour cannot spoil it.
      const double value =
          fraction == 0 ? plane[below] : plane[below] * (1 - fraction) + plane[above] * fraction;
      writeSample(output.data(out.bufferOf(c)) + out.offset(frame, c), out.type, value);
    }
  }
  output.setFrameLength(outputFrames);
}

}  // namespace zentrel::audio
