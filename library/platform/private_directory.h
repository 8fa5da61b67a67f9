#pragma once

#include <filesystem>
#include <optional>
#include <system_error>

namespace zentrel::platform {

/// Whether `path` is a directory only its owner can enter and write and
/// that nobody else could have planted: a real directory (not a symbolic
/// link), owned by the effective user, without any group or other
/// permission bits.
bool isPrivateDirectory(const std::filesystem::path& path);

/// Makes `path` a private directory (mode 0700) unless it already is one.
/// Fails (returning false with `error` set) when something else exists
/// there, including a directory of another user or with wider permissions.
bool ensurePrivateDirectory(const std::filesystem::path& path, std::error_code& error);

/// The user's runtime directory: $XDG_RUNTIME_DIR when it names a private
/// directory, otherwise "<tmp>/zentrel-<uid>", created when `create` is set
/// and used only when it is private (so another user cannot plant it). None
/// when neither is usable.
std::optional<std::filesystem::path> userRuntimeDirectory(
    bool create, const std::filesystem::path& tmp = "/tmp");

}  // namespace zentrel::platform
