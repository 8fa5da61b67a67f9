/*
 * Loads a small credential file into a string with POSIX calls, turning each failure it detects
 * into a std::runtime_error that names the path.
 */
#include "server/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zentrel::server {

namespace {

constexpr std::size_t kLargest = 64 * 1024;

std::runtime_error unreadable(const std::string& path, int error) {
  return std::runtime_error("cannot read " + path + ": " + std::strerror(error));
}

}  // namespace

std::string readSecretFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw unreadable(path, errno);
  struct stat status {};
  if (::fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
    // The error is saved before close, which may overwrite errno. Opening and examining a
    // directory both succeed, so EISDIR is supplied by hand.
    const int error = S_ISDIR(status.st_mode) ? EISDIR : errno;
    ::close(fd);
    throw unreadable(path, error);
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      const int error = errno;
      ::close(fd);
      throw unreadable(path, error);
    }
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
    // Checked after each chunk, so an endless source such as a device is given up within one
    // buffer past the limit. Trailing line breaks count towards it.
    if (text.size() > kLargest) {
      ::close(fd);
      throw std::runtime_error(path + " is larger than 64 KiB: not a token or a secret");
    }
  }
  ::close(fd);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // A file holding only line breaks ends here too.
  if (text.empty()) throw std::runtime_error(path + " is empty");
  return text;
}

}  // namespace zentrel::server
