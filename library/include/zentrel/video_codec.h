#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrel {

/// One of the video codecs the library publishes with. Only the fixed
/// codecs exist; two codecs are equal when their names are.
class VideoCodec {
 public:
  static const VideoCodec& h264();
  static const VideoCodec& vp8();
  static const VideoCodec& vp9();
  static const VideoCodec& av1();

  /// h264, vp8, vp9, av1.
  static const std::vector<VideoCodec>& all();
  /// The codecs that may serve as a backup codec: h264, vp8.
  static const std::vector<VideoCodec>& allBackup();

  /// The codec of that name (any letter case), or none.
  static std::optional<VideoCodec> fromName(std::string_view name);
  /// The codec of a mime type such as "video/VP8" (any letter case), or
  /// none for another media type or a text without "/".
  static std::optional<VideoCodec> fromMimeType(std::string_view mimeType);

  const std::string& mediaType() const { return mediaType_; }
  const std::string& name() const { return name_; }
  bool isBackup() const { return isBackup_; }
  /// Scalable (SVC) coding: one encoding carries every layer.
  bool isSVC() const { return isSVC_; }

  /// mediaType "/" name, e.g. "video/vp8".
  std::string mimeType() const { return mediaType_ + "/" + name_; }
  /// "VideoCodec(name: " name ")".
  std::string description() const { return "VideoCodec(name: " + name_ + ")"; }

  bool operator==(const VideoCodec& other) const { return name_ == other.name_; }

 private:
  VideoCodec(std::string mediaType, std::string name, bool isBackup, bool isSVC);

  std::string mediaType_;
  std::string name_;
  bool isBackup_;
  bool isSVC_;
};

}  // namespace zentrel

/// \cond
template <>
struct std::hash<zentrel::VideoCodec> {
  std::size_t operator()(const zentrel::VideoCodec& codec) const noexcept {
    return std::hash<std::string>{}(codec.name());
  }
};
/// \endcond
