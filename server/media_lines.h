#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zentrel::server {

/// What one m-line of a participant's publisher offer says about the media
/// the participant sends.
struct MediaLine {
  std::string kind;  // "audio", "video", "application"
  std::string mid;
  /// From "a=msid:<stream> <track>": the track is the client's track id,
  /// which its add-track request names as `cid`. Empty when the line has
  /// no a=msid, or one without a track, or several that name different
  /// tracks (`msidConflict`). An "a=ssrc:<n> msid:" is not read: some
  /// engines name their transceiver there, not the track.
  std::string streamId;
  std::string trackId;
  /// The encoding name of the first payload type offered ("VP8", "opus").
  std::string codec;
  /// The simulcast layers the participant sends ("a=rid:<rid> send"), in
  /// order.
  std::vector<std::string> sendRids;
  /// False for a rejected line (port 0) or one that sends nothing
  /// (inactive, recvonly).
  bool sending = true;
  /// Its a=msid lines name different tracks, so it names none.
  bool msidConflict = false;

  bool operator==(const MediaLine&) const = default;
};

/// The m-lines of a session description, in order. Lines it does not know
/// are skipped; it never throws.
std::vector<MediaLine> parseMediaLines(std::string_view sdp);

/// "video/VP8", "audio/opus": the mime type of a codec on a line of `kind`.
std::string mimeType(const std::string& kind, const std::string& codec);

}  // namespace zentrel::server
