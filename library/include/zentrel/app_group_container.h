#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zentrel {

/// The directories that an application shares with its extensions: one per
/// application-group identifier, under a base directory that only the user
/// can reach ("$XDG_RUNTIME_DIR/zentrel-groups" by default, or
/// "/tmp/zentrel-<uid>/zentrel-groups" when there is no usable runtime
/// directory). A process is entitled to a group when the group's directory
/// exists; installing the host or its extension is what creates it.
class AppGroupContainer {
 public:
  /// The container of a group, or none when the process is not entitled
  /// to it: no such directory, or one that is not a private directory of
  /// this user, or an identifier that is not a single path component.
  static std::optional<std::filesystem::path> containerDirectory(std::string_view groupIdentifier);

  /// Creates the container of a group (and the base) with owner-only
  /// permissions, as an installer would, and returns it. Throws
  /// `std::system_error` when that is impossible or unsafe.
  static std::filesystem::path create(std::string_view groupIdentifier);

  /// The base in use, or none when there is no safe one.
  static std::optional<std::filesystem::path> baseDirectory();
  /// Replaces the default base for this process (none restores it).
  static void setBaseDirectory(std::optional<std::filesystem::path> base);
};

}  // namespace zentrel
