/*
 * Turns a header into a binary property list and back. Encoding picks the case's key and value
 * builder from the variant, nests the values under that key and serialises the tree. Decoding
 * parses the bytes, insists on exactly one case key and passes that key's dictionary to the case's
 * reader, which fetches each value through the require and read helpers. These throw
 * PropertyListError with the dotted path of the place that failed. Nodes looked up in a tree are
 * borrowed from it, so the root has to outlive their use.
 */
#include "broadcast/broadcast_ipc_header.h"

#include "broadcast/property_list_error.h"

#include <plist/plist.h>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>

namespace zentrel {

namespace {

using Kind = PropertyListError::Kind;

// plist_free releases a node together with its children, so only a root may be wrapped; wrapping a
// child as well would free it twice.
struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Indexed by the variant's index() in encode() and by the switch in decode(), so the order must
// match BroadcastIPCHeader::Value: index 1 is Audio, "audio" and decodeAudio alike. Reordering one
// of them alone would label payloads wrongly.
constexpr const char* kCaseKeys[] = {"image", "audio", "wantsAudio"};

// ---- Encoding ----

plist_t integer(std::int64_t value) {
  // Negative values are written as 8-byte two's complement, which every
  // reader takes as signed.
  return plist_new_uint(static_cast<std::uint64_t>(value));
}

// The new dictionary takes ownership of the values passed in, so a caller must not free them or
// put them into a second container.
plist_t dictionary(std::initializer_list<std::pair<const char*, plist_t>> items) {
  plist_t dict = plist_new_dict();
  for (const auto& [key, value] : items) plist_dict_set_item(dict, key, value);
  return dict;
}

// A 1280 x 720 image with rotation value 90 becomes {"_0": {"width": 1280, "height": 720}, "_1":
// 90}. The rotation travels as the enumerator's integer value, which decodeImage turns back with
// videoRotationFromRawValue.
plist_t encodeValue(const BroadcastIPCHeader::Image& image) {
  return dictionary({{"_0", dictionary({{"width", integer(image.metadata.width)},
                                        {"height", integer(image.metadata.height)}})},
                     {"_1", integer(static_cast<int>(image.rotation))}});
}

plist_t encodeValue(const BroadcastIPCHeader::Audio& audio) {
  const auto& d = audio.metadata.description;
  // The description has no keys, so position alone identifies a field: the sample rate is element
  // 0 and the integers are elements 1 to 7. decodeAudio reads by the same positions, and both must
  // change together.
  plist_t description = plist_new_array();
  plist_array_append_item(description, plist_new_real(d.mSampleRate));
  // The fields stay unsigned until integer() widens them to 64 bits, so 0xFFFFFFFF is written as
  // 4294967295 and not as -1, which readUInt32 would refuse.
  for (const std::uint32_t field : {d.mFormatID, d.mFormatFlags, d.mBytesPerPacket, d.mFramesPerPacket,
                                    d.mBytesPerFrame, d.mChannelsPerFrame, d.mBitsPerChannel}) {
    plist_array_append_item(description, integer(field));
  }
  return dictionary({{"_0", dictionary({{"sampleCount", integer(audio.metadata.sampleCount)},
                                        {"description", description}})}});
}

plist_t encodeValue(const BroadcastIPCHeader::WantsAudio& wantsAudio) {
  // A real boolean node is needed here, because readBool does not accept the integers 0 and 1.
  return dictionary({{"_0", plist_new_bool(wantsAudio.value ? 1 : 0)}});
}

// ---- Decoding ----

std::string join(const std::string& path, const std::string& key) {
  // An empty path stands for the root, which adds no leading dot: "" and "image" give "image",
  // while "image" and "_0" give "image._0".
  return path.empty() ? key : path + "." + key;
}

const char* typeName(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: return "a boolean";
    case PLIST_UINT: return "a number";
    case PLIST_REAL: return "a real number";
    case PLIST_STRING: return "a string";
    case PLIST_ARRAY: return "an array";
    case PLIST_DICT: return "a dictionary";
    case PLIST_DATE: return "a date";
    case PLIST_DATA: return "data";
    case PLIST_UID: return "a UID";
    default: return "an unknown value";
  }
}

[[noreturn]] void mismatch(const std::string& path, const char* expected, plist_t found) {
  throw PropertyListError(Kind::typeMismatch, path,
                          std::string("Expected to decode ") + expected + " but found " +
                              typeName(found) + " instead.");
}

// Returns the node it was given, still owned by the tree, so that calls can be nested around
// requireKey.
plist_t requireDictionary(plist_t node, const std::string& path) {
  if (plist_get_node_type(node) != PLIST_DICT) mismatch(path, "Dictionary<String, Any>", node);
  return node;
}

// The path in the error is that of the dictionary searched; the missing key itself appears only in
// the message.
plist_t requireKey(plist_t dict, const char* key, const std::string& path) {
  plist_t value = plist_dict_get_item(dict, key);
  if (value == nullptr) {
    throw PropertyListError(Kind::keyNotFound, path,
                            std::string("No value associated with key \"") + key + "\".");
  }
  return value;
}

// Undoes integer(): the 64 raw bits are read as two's complement, so 2^64 - 1 comes back as -1.
// The range is checked on the 64-bit value, before the callers narrow it, so an oversized number
// throws dataCorrupted instead of being cut to its low 32 bits.
std::int64_t readInteger(plist_t node, const std::string& path, const char* typeLabel,
                         std::int64_t min, std::int64_t max) {
  if (plist_get_node_type(node) != PLIST_UINT) mismatch(path, typeLabel, node);
  std::uint64_t raw = 0;
  plist_get_uint_val(node, &raw);
  const auto value = static_cast<std::int64_t>(raw);
  if (value < min || value > max) {
    throw PropertyListError(Kind::dataCorrupted, path,
                            "Parsed property list number <" + std::to_string(value) +
                                "> does not fit in " + typeLabel + ".");
  }
  return value;
}

std::int64_t readInt64(plist_t node, const std::string& path) {
  return readInteger(node, path, "Int64", std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::int64_t>::max());
}

std::int32_t readInt32(plist_t node, const std::string& path) {
  return static_cast<std::int32_t>(readInteger(node, path, "Int32", std::numeric_limits<std::int32_t>::min(),
                                               std::numeric_limits<std::int32_t>::max()));
}

// With 0 as the lower bound, 4294967295 is accepted, while -1 and 4294967296 are both reported as
// dataCorrupted.
std::uint32_t readUInt32(plist_t node, const std::string& path) {
  return static_cast<std::uint32_t>(
      readInteger(node, path, "UInt32", 0, std::numeric_limits<std::uint32_t>::max()));
}

double readDouble(plist_t node, const std::string& path) {
  const auto type = plist_get_node_type(node);
  if (type == PLIST_REAL) {
    double value = 0;
    plist_get_real_val(node, &value);
    return value;
  }
  if (type == PLIST_UINT) {  // a whole rate written as an integer is still that rate
    std::uint64_t raw = 0;
    plist_get_uint_val(node, &raw);
    // The step through a signed integer keeps negative numbers negative: -1 becomes -1.0, not
    // about 1.8e19.
    return static_cast<double>(static_cast<std::int64_t>(raw));
  }
  mismatch(path, "Double", node);
}

bool readBool(plist_t node, const std::string& path) {
  if (plist_get_node_type(node) != PLIST_BOOLEAN) mismatch(path, "Bool", node);
  std::uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

// Width and height may be any 64-bit value here, zero and negative ones included. The limits on
// the size are applied later, by BroadcastImageCodec::decode.
BroadcastIPCHeader decodeImage(plist_t container) {
  const std::string path = "image";
  plist_t metadataNode = requireDictionary(requireKey(container, "_0", path), join(path, "_0"));
  BroadcastImageCodec::Metadata metadata;
  metadata.width = readInt64(requireKey(metadataNode, "width", join(path, "_0")), "image._0.width");
  metadata.height = readInt64(requireKey(metadataNode, "height", join(path, "_0")), "image._0.height");
  const std::int64_t degrees = readInt64(requireKey(container, "_1", path), "image._1");
  const auto rotation = videoRotationFromRawValue(degrees);
  if (!rotation) {
    throw PropertyListError(Kind::dataCorrupted, "image._1",
                            "Cannot initialize VideoRotation from invalid Int value " +
                                std::to_string(degrees));
  }
  return BroadcastIPCHeader::image(metadata, *rotation);
}

BroadcastIPCHeader decodeAudio(plist_t container) {
  const std::string path = "audio._0";
  plist_t metadataNode = requireDictionary(requireKey(container, "_0", "audio"), path);
  BroadcastAudioCodec::Metadata metadata;
  metadata.sampleCount = readInt32(requireKey(metadataNode, "sampleCount", path), path + ".sampleCount");
  const std::string arrayPath = path + ".description";
  plist_t array = requireKey(metadataNode, "description", path);
  if (plist_get_node_type(array) != PLIST_ARRAY) mismatch(arrayPath, "Array<Any>", array);
  constexpr std::uint32_t kFields = 8;
  // Fewer than eight elements is an error whose path ends in the first missing index: an array of
  // five reports "audio._0.description.5". Elements after the eighth are ignored.
  if (plist_array_get_size(array) < kFields) {
    throw PropertyListError(Kind::valueNotFound,
                            join(arrayPath, std::to_string(plist_array_get_size(array))),
                            "Unkeyed container is at end.");
  }
  const auto element = [&](std::uint32_t index) { return plist_array_get_item(array, index); };
  const auto at = [&](std::uint32_t index) { return join(arrayPath, std::to_string(index)); };
  auto& d = metadata.description;
  d.mSampleRate = readDouble(element(0), at(0));
  // Same order as the loop in encodeValue for Audio. Element 0 is the sample rate, so element i
  // belongs to fields[i - 1]: element 1 fills mFormatID and element 7 fills mBitsPerChannel.
  std::uint32_t* const fields[] = {&d.mFormatID,       &d.mFormatFlags,   &d.mBytesPerPacket,
                                   &d.mFramesPerPacket, &d.mBytesPerFrame, &d.mChannelsPerFrame,
                                   &d.mBitsPerChannel};
  for (std::uint32_t i = 1; i < kFields; ++i) *fields[i - 1] = readUInt32(element(i), at(i));
  // Not part of the encoded array, so it gets a fixed value here.
  d.mReserved = 0;
  return BroadcastIPCHeader::audio(metadata);
}

BroadcastIPCHeader decodeWantsAudio(plist_t container) {
  return BroadcastIPCHeader::wantsAudio(readBool(requireKey(container, "_0", "wantsAudio"), "wantsAudio._0"));
}

// to_chars yields the shortest text that reads back as the same value, which for 48000 has no
// decimal point; ".0" is then added to give "48000.0". Text with a point, an exponent, "inf" or
// "nan" contains one of the searched characters and stays as it is.
std::string formatDouble(double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof(text), value);
  std::string out(text, result.ptr);
  if (out.find_first_of(".eninf") == std::string::npos) out += ".0";
  return out;
}

}  // namespace

std::vector<std::uint8_t> BroadcastIPCHeader::encode() const {
  const auto* key = kCaseKeys[value_.index()];
  plist_t inner = std::visit([](const auto& value) { return encodeValue(value); }, value_);
  // From here the root owns the inner dictionary too, so the throw below releases the whole tree.
  const PlistPtr root(dictionary({{key, inner}}));
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root.get(), &bytes, &length);
  if (bytes == nullptr || length == 0) {
    plist_to_bin_free(bytes);
    throw PropertyListError(Kind::invalidValue, "", "Unable to encode the header as a binary property list.");
  }
  // The bytes belong to libplist and must go back through plist_to_bin_free, hence the copy into a
  // vector first.
  std::vector<std::uint8_t> result(bytes, bytes + length);
  plist_to_bin_free(bytes);
  return result;
}

BroadcastIPCHeader BroadcastIPCHeader::decode(std::span<const std::uint8_t> bytes) {
  plist_t raw = nullptr;
  // The parser takes a 32-bit length, and a longer input would be cut by the cast: 2^32 + 10 bytes
  // would be parsed as 10. Empty or oversized input skips the parser, leaves raw null and ends in
  // the same dataCorrupted error as malformed bytes.
  if (!bytes.empty() && bytes.size() <= std::numeric_limits<std::uint32_t>::max()) {
    plist_from_bin(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &raw);
  }
  const PlistPtr root(raw);
  if (!root) {
    throw PropertyListError(Kind::dataCorrupted, "", "The given data was not a valid property list.");
  }
  requireDictionary(root.get(), "");

  // `which` is meaningful only when found is 1. A root with both "image" and "audio" counts 2 and
  // one with neither of the three keys counts 0; both throw. Unknown keys beside a single case key
  // are not counted.
  int found = 0;
  int which = -1;
  for (int i = 0; i < 3; ++i) {
    if (plist_dict_get_item(root.get(), kCaseKeys[i]) != nullptr) {
      ++found;
      which = i;
    }
  }
  if (found != 1) {
    throw PropertyListError(Kind::typeMismatch, "", "Invalid number of keys found, expected one.");
  }
  plist_t container = requireDictionary(plist_dict_get_item(root.get(), kCaseKeys[which]), kCaseKeys[which]);
  switch (which) {
    case 0: return decodeImage(container);
    case 1: return decodeAudio(container);
    default: return decodeWantsAudio(container);
  }
}

std::string BroadcastIPCHeader::description() const {
  if (const auto* image = get<Image>()) {
    return "image(Metadata(width: " + std::to_string(image->metadata.width) +
           ", height: " + std::to_string(image->metadata.height) + "), " +
           std::string(toString(image->rotation)) + ")";
  }
  if (const auto* audio = get<Audio>()) {
    const auto& d = audio->metadata.description;
    return "audio(Metadata(sampleCount: " + std::to_string(audio->metadata.sampleCount) +
           ", description: AudioStreamBasicDescription(mSampleRate: " + formatDouble(d.mSampleRate) +
           ", mFormatID: " + std::to_string(d.mFormatID) + ", mFormatFlags: " + std::to_string(d.mFormatFlags) +
           ", mBytesPerPacket: " + std::to_string(d.mBytesPerPacket) +
           ", mFramesPerPacket: " + std::to_string(d.mFramesPerPacket) +
           ", mBytesPerFrame: " + std::to_string(d.mBytesPerFrame) +
           ", mChannelsPerFrame: " + std::to_string(d.mChannelsPerFrame) +
           ", mBitsPerChannel: " + std::to_string(d.mBitsPerChannel) +
           ", mReserved: " + std::to_string(d.mReserved) + ")))";
  }
  // The two other cases have returned by now, so the variant holds WantsAudio and get() cannot be
  // null.
  return std::string("wantsAudio(") + (get<WantsAudio>()->value ? "true" : "false") + ")";
}

}  // namespace zentrel
