/*
 * Hashes publish options by folding their fields, one after another, into a running seed. Order
 * matters to the result, and nested optionals and lists are unfolded by overloads.
 */
#include <zentrel/video_publish_options.h>

namespace {

class HashCombiner {
 public:
  template <class T>
  void add(const T& value) {
    mix(std::hash<T>{}(value));
  }

  // Presence is mixed in first, so an empty optional still changes the seed.
  template <class T>
  void add(const std::optional<T>& value) {
    mix(value.has_value());
    if (value) add(*value);
  }

  // The length goes in first, which helps keep neighbouring lists from blending together.
  template <class T>
  void add(const std::vector<T>& values) {
    mix(values.size());
    for (const auto& value : values) add(value);
  }

  std::size_t value() const { return seed_; }

 private:
  void mix(std::size_t h) { seed_ ^= h + 0x9e3779b97f4a7c15ULL + (seed_ << 6) + (seed_ >> 2); }

  std::size_t seed_ = 0;
};

}  // namespace

// Equal options must hash equally, so add just fields that equality compares.
std::size_t std::hash<zentrel::VideoPublishOptions>::operator()(
    const zentrel::VideoPublishOptions& options) const noexcept {
  HashCombiner hash;
  hash.add(options.name);
  hash.add(options.encoding);
  hash.add(options.screenShareEncoding);
  hash.add(options.simulcast);
  hash.add(options.simulcastLayers);
  hash.add(options.screenShareSimulcastLayers);
  hash.add(options.preferredCodec);
  hash.add(options.preferredBackupCodec);
  hash.add(static_cast<int>(options.degradationPreference));
  hash.add(options.streamName);
  return hash.value();
}
