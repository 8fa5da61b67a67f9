/*
 * Loads a property list dictionary into a key-value map and serves it under a lock. main reads
 * Info.plist beside the executable once, on first use, and falls back to an empty set when there
 * is none or it cannot be read. Reads return copies, so a result stays usable after another thread
 * changes the map.
 */
#include <zentrel/bundle_info.h>

#include <zentrel/logging.h>

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

namespace zentrel {

namespace {

struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Copies the node's content, so the result outlives the parsed tree. Types without a case here,
// such as nested arrays and dictionaries, become std::monostate: the key remains present but has
// no value.
BundleInfo::Value convert(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      return std::string(text ? text : "", text ? length : 0);
    }
    case PLIST_BOOLEAN: {
      std::uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return value != 0;
    }
    case PLIST_UINT: {
      std::uint64_t value = 0;
      plist_get_uint_val(node, &value);
      return static_cast<std::int64_t>(value);
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return value;
    }
    default:
      return std::monostate{};
  }
}

BundleInfo loadBesideExecutable() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  const auto path = executable.parent_path() / "Info.plist";
  if (!std::filesystem::exists(path, error)) return {};
  auto info = BundleInfo::fromFile(path);
  if (!info) {
    ZT_LOG(LogLevel::warning, "Ignoring unreadable bundle information " + path.string());
    return {};
  }
  return std::move(*info);
}

}  // namespace

BundleInfo& BundleInfo::main() {
  // Never deleted, so references stay valid during static destruction.
  static BundleInfo* const instance = new BundleInfo(loadBesideExecutable());
  return *instance;
}

std::optional<BundleInfo> BundleInfo::fromFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The parser takes a 32-bit length, so larger files are refused before the cast could cut it
  // short.
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;

  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
  const PlistPtr root(raw);
  // A failed parse leaves a null root, and only a dictionary can supply keys.
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;

  BundleInfo info;
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(root.get(), &iter);
  while (iter != nullptr) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(root.get(), iter, &key, &value);
    if (key == nullptr || value == nullptr) {
      free(key);
      break;
    }
    info.values_.insert_or_assign(std::string(key), convert(value));
    // The key is a copy owned by the caller, while value still belongs to root.
    free(key);
  }
  free(iter);
  return info;
}

BundleInfo::BundleInfo(const BundleInfo& other) {
  // Only the source needs locking, as no other thread can see the new object yet.
  std::lock_guard lock(other.mutex_);
  values_ = other.values_;
}

BundleInfo& BundleInfo::operator=(const BundleInfo& other) {
  replaceContents(other);
  return *this;
}

void BundleInfo::replaceContents(const BundleInfo& other) {
  if (this == &other) return;
  // scoped_lock takes both mutexes without deadlock when two threads assign in opposite
  // directions; the self check above keeps it from locking one mutex twice.
  std::scoped_lock lock(mutex_, other.mutex_);
  values_ = other.values_;
}

void BundleInfo::setBundleIdentifier(std::string identifier) {
  setValue(std::string(bundleIdentifierKey), std::move(identifier));
}

std::optional<BundleInfo::Value> BundleInfo::value(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> BundleInfo::string(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  // Text only: a number or boolean under the key gives an empty result, with no conversion.
  if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
  return std::nullopt;
}

void BundleInfo::setValue(std::string key, Value value) {
  std::lock_guard lock(mutex_);
  values_.insert_or_assign(std::move(key), std::move(value));
}

void BundleInfo::removeValue(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (const auto it = values_.find(key); it != values_.end()) values_.erase(it);
}

}  // namespace zentrel
