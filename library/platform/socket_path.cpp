#include "platform/socket_path.h"

#include <zentrel/logging.h>

namespace zentrel {

std::optional<SocketPath> SocketPath::create(std::string path) {
  // std::string holds UTF-8 bytes: size() is the byte count, not characters.
  if (path.size() > maxLength) {
    ZT_LOG(LogLevel::error, "Invalid socket path: " + path);
    return std::nullopt;
  }
  return SocketPath(std::move(path));
}

}  // namespace zentrel
