#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zentrel {

/// The information dictionary of the running program: its bundle
/// identifier and settings such as "RTCAppGroupIdentifier".
///
/// `main()` is read once from an "Info.plist" property list (XML or binary)
/// beside the executable; a program without one starts with an empty
/// dictionary. An application may also set values in code, before the
/// library reads them. Safe to use from any thread.
class BundleInfo {
 public:
  /// A value of the dictionary. Types that the library does not read
  /// (arrays, dictionaries, data, dates) are kept as `std::monostate`.
  using Value = std::variant<std::monostate, std::string, bool, std::int64_t, double>;

  static constexpr std::string_view bundleIdentifierKey = "CFBundleIdentifier";

  /// The running program's dictionary.
  static BundleInfo& main();

  /// The dictionary of a property-list file, or none when the file cannot
  /// be read or does not hold a dictionary.
  static std::optional<BundleInfo> fromFile(const std::filesystem::path& path);

  BundleInfo() = default;
  BundleInfo(const BundleInfo& other);
  BundleInfo& operator=(const BundleInfo& other);

  /// The text under "CFBundleIdentifier", if it is one.
  std::optional<std::string> bundleIdentifier() const { return string(bundleIdentifierKey); }
  void setBundleIdentifier(std::string identifier);

  /// The value under `key`, if any.
  std::optional<Value> value(std::string_view key) const;
  /// The value under `key` if it is a text; a value of any other type
  /// counts as absent.
  std::optional<std::string> string(std::string_view key) const;

  void setValue(std::string key, Value value);
  void removeValue(std::string_view key);
  /// Replaces the whole dictionary with another one's.
  void replaceContents(const BundleInfo& other);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Value, std::less<>> values_;
};

}  // namespace zentrel
