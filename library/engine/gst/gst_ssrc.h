#pragma once

#include <cstdint>
#include <mutex>
#include <random>

namespace zentrel::rtc::gst {

/// A fresh SSRC for a stream this engine sends (never 0 or 0xffffffff).
inline std::uint32_t randomSsrc() {
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  return std::uniform_int_distribution<std::uint32_t>(1, 0xfffffffeu)(generator);
}

}  // namespace zentrel::rtc::gst
