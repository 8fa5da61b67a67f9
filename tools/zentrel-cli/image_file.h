#pragma once

#include <zentrel/pixel_buffer.h>

#include <optional>
#include <string>

namespace zentrel::cli {

/// Writes a BGRA picture to `path` as PNG (".png") or JPEG (".jpg",
/// ".jpeg", quality 90), chosen by the extension in any case; returns why
/// it could not, or none once the file is complete.
std::optional<std::string> writeImageFile(const std::string& path, const PixelBuffer& picture);

/// Whether `path` names a format writeImageFile knows.
bool isImageFileName(const std::string& path);

}  // namespace zentrel::cli
