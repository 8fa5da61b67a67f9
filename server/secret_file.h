#pragma once

#include <string>

namespace zentrel::server {

/// Reads a token or an API secret kept in a file, which, unlike a program's
/// arguments, other users of the machine cannot read: the whole file, less
/// the line breaks that end it. Throws `std::runtime_error` naming the file
/// and why it gave nothing: it cannot be read, is a directory, is empty, or
/// is larger than any token or secret (64 KiB).
std::string readSecretFile(const std::string& path);

}  // namespace zentrel::server
