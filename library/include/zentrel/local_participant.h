#pragma once

#include <zentrel/audio_capture_options.h>
#include <zentrel/audio_publish_options.h>
#include <zentrel/camera_capture_options.h>
#include <zentrel/data_publish_options.h>
#include <zentrel/errors.h>
#include <zentrel/participant.h>
#include <zentrel/participant_track_permission.h>
#include <zentrel/rpc.h>
#include <zentrel/screen_share_capture_options.h>
#include <zentrel/track.h>
#include <zentrel/video_publish_options.h>

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zentrel {

class LocalAudioTrack;
class LocalTrackPublication;
class LocalVideoTrack;

/// This client in the room.
///
/// The blocking calls below may be made from any thread except a delegate
/// queue or a blocking RPC handler; each has a callback form that returns at
/// once and reports on a pool thread, never inline. All need the room: when
/// it is gone they fail with `ZentrelError` invalidState "Room is nil".
class LocalParticipant final : public Participant {
 public:
  explicit LocalParticipant(std::shared_ptr<Impl> impl) : Participant(std::move(impl)) {}

  /// Sends user data to the room (to everyone, or to the options'
  /// destinations), with the room's default options when none are given.
  /// Returns once the packet is handed to its data channel; throws
  /// `ZentrelError`.
  void publishData(std::string data, std::optional<DataPublishOptions> options = std::nullopt);
  void publishData(std::string data, std::optional<DataPublishOptions> options,
                   std::function<void(std::optional<ZentrelError>)> completion);

  /// Ask the server to change this participant's name, metadata or
  /// attributes (the token must allow it); the local value changes once the
  /// request is sent. Throw `ZentrelError`.
  void setMetadata(std::string metadata);
  void setName(std::string name);
  void setAttributes(std::map<std::string, std::string> attributes);

  /// Registers `handler` for calls of `method` from other participants.
  /// Never throws: a failure (method taken, room gone) is logged.
  void registerRpcMethod(const std::string& method, RpcHandler handler);
  void unregisterRpcMethod(const std::string& method);
  /// Calls `method` on the participant `destinationIdentity` and returns
  /// its response payload. Throws `RpcError` (the callee's error, or a
  /// built-in one) or `ZentrelError` (room gone).
  std::string performRpc(const ParticipantIdentity& destinationIdentity, const std::string& method,
                         const std::string& payload, double responseTimeout = 10.0);
  /// Callback form: exactly one of payload and error is set.
  void performRpc(const ParticipantIdentity& destinationIdentity, const std::string& method,
                  const std::string& payload, double responseTimeout,
                  std::function<void(std::optional<std::string>, std::exception_ptr)> completion);

  using PublicationCompletion = std::function<void(std::shared_ptr<LocalTrackPublication>, std::exception_ptr)>;
  using CaptureOptions = std::variant<CameraCaptureOptions, AudioCaptureOptions, ScreenShareCaptureOptions>;
  using PublishOptions = std::variant<VideoPublishOptions, AudioPublishOptions>;

  /// Publishes a local track: starts it, asks the server to accept it and
  /// sends it on the publisher connection. Publishes of one participant run
  /// one after another. Options default to the room's. Throws
  /// `ZentrelError`; a failed publish leaves the track stopped.
  std::shared_ptr<LocalTrackPublication> publishVideoTrack(const std::shared_ptr<LocalVideoTrack>& track,
                                                           std::optional<VideoPublishOptions> options = std::nullopt);
  std::shared_ptr<LocalTrackPublication> publishAudioTrack(const std::shared_ptr<LocalAudioTrack>& track,
                                                           std::optional<AudioPublishOptions> options = std::nullopt);
  /// Callback forms: exactly one of publication and error is set.
  void publishVideoTrack(const std::shared_ptr<LocalVideoTrack>& track, std::optional<VideoPublishOptions> options,
                         PublicationCompletion completion);
  void publishAudioTrack(const std::shared_ptr<LocalAudioTrack>& track, std::optional<AudioPublishOptions> options,
                         PublicationCompletion completion);

  /// Stops sending the publication's track and forgets the publication;
  /// with `notify` the delegates hear of it. Throws `ZentrelError`.
  void unpublish(const std::shared_ptr<LocalTrackPublication>& publication, bool notify = true);
  void unpublish(const std::shared_ptr<LocalTrackPublication>& publication, bool notify,
                 std::function<void(std::exception_ptr)> completion);
  /// Unpublishes every publication; a failure is logged and the rest go on.
  void unpublishAll(bool notify = true);

  /// Turn a source on (unmuting its publication, or creating and
  /// publishing a track) or off (muting the camera or microphone,
  /// unpublishing a screen share). Return the publication, if any.
  std::shared_ptr<LocalTrackPublication> setCamera(bool enabled,
                                                   std::optional<CameraCaptureOptions> captureOptions = std::nullopt,
                                                   std::optional<VideoPublishOptions> publishOptions = std::nullopt);
  std::shared_ptr<LocalTrackPublication> setMicrophone(bool enabled,
                                                       std::optional<AudioCaptureOptions> captureOptions = std::nullopt,
                                                       std::optional<AudioPublishOptions> publishOptions = std::nullopt);
  std::shared_ptr<LocalTrackPublication> setScreenShare(bool enabled);
  /// The general form of the three above.
  std::shared_ptr<LocalTrackPublication> setSource(TrackSource source, bool enabled,
                                                   std::optional<CaptureOptions> captureOptions = std::nullopt,
                                                   std::optional<PublishOptions> publishOptions = std::nullopt);
  void setSource(TrackSource source, bool enabled, std::optional<CaptureOptions> captureOptions,
                 std::optional<PublishOptions> publishOptions, PublicationCompletion completion);

  /// Who may subscribe to this participant's tracks. Stored, and sent to
  /// the server while connected. Throws `ZentrelError`.
  void setTrackSubscriptionPermissions(bool allParticipantsAllowed,
                                       std::vector<ParticipantTrackPermission> trackPermissions = {});
  bool allParticipantsAllowed() const;
  std::vector<ParticipantTrackPermission> trackPermissions() const;

  /// Publishes a backup codec (by name, as the server names it) for a video
  /// publication. An unknown codec name does nothing. Throws `ZentrelError`.
  void publishAdditionalVideoCodec(const std::string& codec, const std::shared_ptr<LocalTrackPublication>& publication);

  std::vector<std::shared_ptr<LocalTrackPublication>> localAudioTracks() const;
  std::vector<std::shared_ptr<LocalTrackPublication>> localVideoTracks() const;

 protected:
  std::string_view typeName() const override { return "LocalParticipant"; }
};

}  // namespace zentrel
