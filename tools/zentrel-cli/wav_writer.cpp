/*
 * Streams 16-bit samples to a WAV file through stdio. The constructor writes a header with a data
 * size of zero, write() appends samples and counts frames, and finish() seeks back to write the
 * header again with the real size. The first error is kept and makes later write() calls do
 * nothing, so a caller may check once, at the end.
 */
#include "wav_writer.h"

#include <cerrno>
#include <cstring>
#include <limits>

namespace zentrel::cli {
namespace {

constexpr long kHeaderBytes = 44;

void put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put32(std::uint8_t* at, std::uint32_t value) {
  put16(at, static_cast<std::uint16_t>(value));
  put16(at + 2, static_cast<std::uint16_t>(value >> 16));
}

// The canonical 44-byte header of a 16-bit PCM file with `dataBytes` of
// samples.
void header(std::uint8_t* out, std::uint32_t sampleRate, std::uint16_t channels, std::uint32_t dataBytes) {
  std::memcpy(out, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples.
  put32(out + 4, 36 + dataBytes);
  std::memcpy(out + 8, "WAVEfmt ", 8);
  put32(out + 16, 16);
  put16(out + 20, 1);  // PCM
  put16(out + 22, channels);
  put32(out + 24, sampleRate);
  // Bytes per second: 48000 Hz in stereo gives 192000.
  put32(out + 28, sampleRate * channels * 2);
  put16(out + 32, static_cast<std::uint16_t>(channels * 2));
  put16(out + 34, 16);
  std::memcpy(out + 36, "data", 4);
  put32(out + 40, dataBytes);
}

}  // namespace

WavWriter::WavWriter(const std::string& path, std::uint32_t sampleRate, std::uint16_t channels)
    : sampleRate_(sampleRate), channels_(channels) {
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) {
    error_ = "cannot open it: " + std::string(std::strerror(errno));
    return;
  }
  std::uint8_t bytes[kHeaderBytes];
  header(bytes, sampleRate_, channels_, 0);
  if (std::fwrite(bytes, 1, sizeof bytes, file_) != sizeof bytes) fail("cannot write it");
}

WavWriter::~WavWriter() {
  // The result is lost here; call finish() first to learn of an error.
  if (file_) finish();
}

void WavWriter::fail(const std::string& what) {
  // Later failures often follow from the first, so only that one is kept.
  if (!error_) error_ = what + ": " + std::strerror(errno);
}

void WavWriter::write(const std::int16_t* samples, std::size_t count) {
  if (!file_ || error_ || count == 0) return;
  // The data chunk's size is 32 bits: beyond it, further samples are dropped.
  const std::uint64_t limit = (std::numeric_limits<std::uint32_t>::max() - 36) / (2u * channels_);
  // Once the limit is reached count becomes 0, and the call ends without an error. The 36 held
  // back above keeps the RIFF size from wrapping too.
  if (frames_ + count > limit) count = static_cast<std::size_t>(limit - frames_);
  // Little-endian on disk whatever the host's order.
  scratch_.resize(count * channels_ * 2);
  for (std::size_t i = 0; i < count * channels_; ++i) put16(&scratch_[i * 2], static_cast<std::uint16_t>(samples[i]));
  if (std::fwrite(scratch_.data(), 1, scratch_.size(), file_) != scratch_.size()) {
    fail("cannot write it");
    return;
  }
  // Counted only after a complete write, since finish() derives the data size from it.
  frames_ += count;
}

std::optional<std::string> WavWriter::finish() {
  if (!file_) return error_;
  std::uint8_t bytes[kHeaderBytes];
  header(bytes, sampleRate_, channels_, static_cast<std::uint32_t>(frames_ * channels_ * 2));
  if (!error_ && (std::fseek(file_, 0, SEEK_SET) != 0 || std::fwrite(bytes, 1, sizeof bytes, file_) != sizeof bytes)) {
    fail("cannot complete its header");
  }
  // Closed even after an error. Closing flushes buffered samples, so a full disk may only show
  // here.
  if (std::fclose(file_) != 0) fail("cannot close it");
  // Makes a second finish(), or the destructor, leave the closed file alone.
  file_ = nullptr;
  return error_;
}

}  // namespace zentrel::cli
