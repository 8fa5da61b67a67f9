#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zentrel::test {

/// Points $XDG_RUNTIME_DIR of this process (and of the processes it
/// starts) at a private directory of its own, removed at exit. The shared
/// notification center and the application-group containers live there,
/// so tests running in parallel never meet each other's broadcasts. Call
/// before anything uses the shared center; later calls return the same
/// directory.
inline const std::filesystem::path& usePrivateRuntimeDirectory() {
  static const std::filesystem::path directory = [] {
    std::string pattern = "/tmp/ztr-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    ::setenv("XDG_RUNTIME_DIR", pattern.c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(std::getenv("XDG_RUNTIME_DIR"), ignored);
    });
    return std::filesystem::path(pattern);
  }();
  return directory;
}

}  // namespace zentrel::test
