#pragma once

#include <zentrel/dimensions.h>
#include <zentrel/video_codec.h>
#include <zentrel/video_frame.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace zentrel {

class TrackDelegate;
struct TrackStatistics;

/// Audio or video; `none` for a server value of neither.
enum class TrackKind : int { audio = 0, video = 1, none = 2 };
/// "audio", "video", "none".
std::string_view toString(TrackKind kind);

/// Where a track's media comes from.
enum class TrackSource : int { unknown = 0, camera = 1, microphone = 2, screenShareVideo = 3, screenShareAudio = 4 };
/// "unknown", "camera", "microphone", "screenShareVideo", "screenShareAudio".
std::string_view toString(TrackSource source);

/// A track's server-assigned id. Compared and hashed by its text.
class TrackSid {
 public:
  explicit TrackSid(std::string value) : value_(std::move(value)) {}
  const std::string& stringValue() const { return value_; }
  const std::string& description() const { return value_; }
  bool operator==(const TrackSid&) const = default;
  auto operator<=>(const TrackSid&) const = default;

 private:
  std::string value_;
};

/// One media track: a local one this client publishes (`LocalAudioTrack`,
/// `LocalVideoTrack`) or a remote one it receives (`RemoteAudioTrack`,
/// `RemoteVideoTrack`). Accessors read one snapshot of its state; events
/// reach delegates on their queue, never inline.
class Track : public std::enable_shared_from_this<Track> {
 public:
  using Sid = TrackSid;
  using Kind = TrackKind;
  using Source = TrackSource;
  /// Raw values are stable.
  enum class TrackState : int { stopped = 0, started = 1 };
  enum class PublishState : int { unpublished = 0, published = 1 };
  /// Statistics of the backup-codec senders, by codec.
  using SimulcastStatistics = std::unordered_map<VideoCodec, std::shared_ptr<const TrackStatistics>>;

  static constexpr std::string_view cameraName = "camera";
  static constexpr std::string_view microphoneName = "microphone";
  static constexpr std::string_view screenShareVideoName = "screen_share";
  static constexpr std::string_view screenShareAudioName = "screen_share_audio";

  class Impl;

  virtual ~Track();
  Track(const Track&) = delete;
  Track& operator=(const Track&) = delete;

  std::string name() const;
  Kind kind() const;
  Source source() const;
  /// Set once a publication holds the track.
  std::optional<Sid> sid() const;
  bool isMuted() const;
  std::optional<Dimensions> dimensions() const;
  /// The last frame a renderer of this track saw; dropped on mute.
  std::optional<VideoFrame> videoFrame() const;
  TrackState trackState() const;
  /// The last statistics, while they are reported.
  std::shared_ptr<const TrackStatistics> statistics() const;
  SimulcastStatistics simulcastStatistics() const;

  /// Starts the track (a local video track starts its capturer, a local
  /// audio track has the audio device record). Starts and stops run one
  /// at a time, in call order; starting a started track does nothing.
  /// Throws `ZentrelError` (a local audio track: `audioEngine` or
  /// `audioSession` with the audio device's result). Not from a delegate
  /// queue: use the callback form there.
  void start();
  void stop();
  /// Callback forms: `completion` runs on a pool thread, never inline.
  void start(std::function<void(std::exception_ptr)> completion);
  void stop(std::function<void(std::exception_ptr)> completion);

  /// Statistics are gathered once a second while this is on and the track
  /// is sent or received.
  void setReportStatistics(bool reportStatistics);

  void addDelegate(const std::shared_ptr<TrackDelegate>& delegate);
  void removeDelegate(const std::shared_ptr<TrackDelegate>& delegate);

  /// The engine track's id: two tracks are equal when these are.
  std::string mediaTrackId() const;
  bool operator==(const Track& other) const { return mediaTrackId() == other.mediaTrackId(); }
  std::size_t hash() const { return std::hash<std::string>{}(mediaTrackId()); }

 protected:
  explicit Track(std::shared_ptr<Impl> impl);
  Impl& impl() const { return *impl_; }

 private:
  friend struct ImplAccess;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zentrel

/// \cond
template <>
struct std::hash<zentrel::TrackSid> {
  std::size_t operator()(const zentrel::TrackSid& sid) const noexcept {
    return std::hash<std::string>{}(sid.stringValue());
  }
};
/// \endcond
