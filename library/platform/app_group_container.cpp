/*
 * Maps a group identifier to a directory under one base, which is either an override held in this
 * process or zentrel-groups inside the user's runtime directory. Lookups give an empty optional
 * when something is missing, while create makes the base and then the container and throws
 * std::system_error on failure. Both check the identifier before touching the file system, since
 * it becomes a path component.
 */
#include <zentrel/app_group_container.h>

#include "platform/private_directory.h"

#include <mutex>
#include <string>
#include <system_error>

namespace zentrel {

namespace {

std::mutex overrideMutex;
std::optional<std::filesystem::path> overrideBase;

// Accepts only a single path component: "a/b" would name a nested directory and ".." would climb
// out of the base. An embedded null is refused because system calls would cut the path there.
bool isValidIdentifier(std::string_view identifier) {
  return !identifier.empty() && identifier != "." && identifier != ".." &&
         identifier.find('/') == std::string_view::npos &&
         identifier.find('\0') == std::string_view::npos;
}

std::optional<std::filesystem::path> base(bool create) {
  {
    // The lock covers only the copy of the override, so it is not held during the runtime
    // directory lookup.
    std::lock_guard lock(overrideMutex);
    if (overrideBase) return overrideBase;
  }
  const auto runtime = platform::userRuntimeDirectory(create);
  if (!runtime) return std::nullopt;
  return *runtime / "zentrel-groups";
}

}  // namespace

std::optional<std::filesystem::path> AppGroupContainer::baseDirectory() { return base(false); }

void AppGroupContainer::setBaseDirectory(std::optional<std::filesystem::path> newBase) {
  std::lock_guard lock(overrideMutex);
  overrideBase = std::move(newBase);
}

std::optional<std::filesystem::path> AppGroupContainer::containerDirectory(
    std::string_view groupIdentifier) {
  if (!isValidIdentifier(groupIdentifier)) return std::nullopt;
  const auto root = base(false);
  if (!root || !platform::isPrivateDirectory(*root)) return std::nullopt;
  auto container = *root / std::string(groupIdentifier);
  if (!platform::isPrivateDirectory(container)) return std::nullopt;
  return container;
}

std::filesystem::path AppGroupContainer::create(std::string_view groupIdentifier) {
  if (!isValidIdentifier(groupIdentifier)) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "Invalid application-group identifier");
  }
  const auto root = base(true);
  if (!root) {
    throw std::system_error(std::make_error_code(std::errc::permission_denied),
                            "No private runtime directory for application groups");
  }
  std::error_code error;
  // The base comes first because the container is created inside it.
  if (!platform::ensurePrivateDirectory(*root, error)) {
    throw std::system_error(error, "Cannot use application-group base " + root->string());
  }
  auto container = *root / std::string(groupIdentifier);
  if (!platform::ensurePrivateDirectory(container, error)) {
    throw std::system_error(error, "Cannot create application-group container " + container.string());
  }
  return container;
}

}  // namespace zentrel
