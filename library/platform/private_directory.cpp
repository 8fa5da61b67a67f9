/*
 * Finds or makes directories that only the effective user can use. The ownership and mode test is
 * shared: creation runs it after mkdir, and the runtime lookup runs it on each candidate before
 * returning it.
 */
#include "platform/private_directory.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace zentrel::platform {

bool isPrivateDirectory(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  // Mask 077 covers the group and other bits: 0700 passes, 0750 fails.
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

bool ensurePrivateDirectory(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  // An existing entry is not an error yet; the check below decides whether it is acceptable.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    error = std::error_code(errno, std::generic_category());
    return false;
  }
  if (!isPrivateDirectory(path)) {
    error = std::make_error_code(std::errc::permission_denied);
    return false;
  }
  return true;
}

std::optional<std::filesystem::path> userRuntimeDirectory(bool create,
                                                          const std::filesystem::path& tmp) {
  // A relative or empty value is ignored, and the fallback under `tmp` is tried.
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    std::filesystem::path path(xdg);
    if (isPrivateDirectory(path)) return path;
  }
  const std::filesystem::path fallback = tmp / ("zentrel-" + std::to_string(::geteuid()));
  if (create) {
    std::error_code error;
    if (ensurePrivateDirectory(fallback, error)) return fallback;
    return std::nullopt;
  }
  if (isPrivateDirectory(fallback)) return fallback;
  return std::nullopt;
}

}  // namespace zentrel::platform
