/*
 * Four codec descriptions are built on first use as function-local statics, which C++ initialises
 * once even under concurrent calls, so the returned references stay valid until program exit.
 * Lookups funnel into one search: a MIME type is cut down to its codec name, and that name is
 * matched against the full list.
 */
#include <zentrel/video_codec.h>

#include <algorithm>
#include <cctype>

namespace zentrel {

VideoCodec::VideoCodec(std::string mediaType, std::string name, bool isBackup, bool isSVC)
    : mediaType_(std::move(mediaType)), name_(std::move(name)), isBackup_(isBackup), isSVC_(isSVC) {}

const VideoCodec& VideoCodec::h264() {
  static const VideoCodec codec("video", "h264", true, false);
  return codec;
}

const VideoCodec& VideoCodec::vp8() {
  static const VideoCodec codec("video", "vp8", true, false);
  return codec;
}

const VideoCodec& VideoCodec::vp9() {
  static const VideoCodec codec("video", "vp9", false, true);
  return codec;
}

const VideoCodec& VideoCodec::av1() {
  static const VideoCodec codec("video", "av1", false, true);
  return codec;
}

const std::vector<VideoCodec>& VideoCodec::all() {
  static const std::vector<VideoCodec> codecs{h264(), vp8(), vp9(), av1()};
  return codecs;
}

// Listed by hand rather than filtered, so it has to stay in step with the codecs whose isBackup
// flag is true.
const std::vector<VideoCodec>& VideoCodec::allBackup() {
  static const std::vector<VideoCodec> codecs{h264(), vp8()};
  return codecs;
}

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values.
std::string lowercased(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

}  // namespace

// Just the input is folded to lower case; the stored names must already be lower case to match.
std::optional<VideoCodec> VideoCodec::fromName(std::string_view name) {
  const auto wanted = lowercased(name);
  for (const auto& codec : all()) {
    if (codec.name() == wanted) return codec;
  }
  return std::nullopt;
}

// "video/H264/90000" yields h264; "audio/opus" or text without a slash yields nothing.
std::optional<VideoCodec> VideoCodec::fromMimeType(std::string_view mimeType) {
  const auto text = lowercased(mimeType);
  const auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  if (std::string_view(text).substr(0, slash) != "video") return std::nullopt;
  const auto rest = std::string_view(text).substr(slash + 1);
  // Only the part up to a further "/" names the codec.
  return fromName(rest.substr(0, rest.find('/')));
}

}  // namespace zentrel
