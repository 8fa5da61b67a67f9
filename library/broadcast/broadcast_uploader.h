#pragma once

#include "broadcast/broadcast_audio_codec.h"
#include "broadcast/broadcast_image_codec.h"
#include "platform/socket_path.h"
#include "broadcast/video_rotation.h"
#include "support/state_sync.h"
#include "support/task.h"

#include <zentrel/sample_buffer.h>

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <memory>

namespace zentrel {

class IPCChannel;

/// The extension's sending end of the broadcast: each video frame becomes a
/// JPEG image message, each app-audio buffer (while the host wants them) a
/// PCM message, written to the host's socket.
///
/// Video is throttled by dropping, not queueing: while one image is being
/// encoded or sent, later frames are dropped, so the frame rate follows the
/// speed of the socket and of the host.
///
/// App audio is queued on the channel during the upload call, so buffers
/// reach the host in the order of the calls. While the host falls behind,
/// the channel drops the oldest waiting audio beyond
/// `IPCChannel::appAudioQueueLimit` and counts it
/// (`channel()->writeQueueStatistics()`).
class BroadcastUploader : public std::enable_shared_from_this<BroadcastUploader> {
 public:
  class Error : public std::exception {
   public:
    enum class Code {
      unsupportedSample,  // a sample type the uploader does not send
      connectionClosed,   // the connection is no longer ready
    };
    explicit Error(Code code) noexcept : code_(code) {}
    Code code() const noexcept { return code_; }
    const char* what() const noexcept override;

   private:
    Code code_;
  };

  struct State {
    bool isUploadingImage = false;   // an image is being encoded or sent
    bool shouldUploadAudio = false;  // the host asked for app audio
  };

  /// Connects to the host's socket (retrying while nobody listens, see
  /// `IPCChannel::connect`) and starts listening for the host's messages.
  /// Throws the channel's errors.
  static boost::asio::awaitable<std::shared_ptr<BroadcastUploader>> connect(SocketPath path);

  /// An uploader over a connected channel.
  static std::shared_ptr<BroadcastUploader> create(std::shared_ptr<IPCChannel> channel);

  /// Closes the channel.
  ~BroadcastUploader();
  BroadcastUploader(const BroadcastUploader&) = delete;
  BroadcastUploader& operator=(const BroadcastUploader&) = delete;

  /// Hands one sample to the host without waiting for the network: a video
  /// frame is encoded on the calling thread and sent by a task of its own;
  /// an app-audio buffer is queued for writing before the call returns.
  /// Throws `Error(connectionClosed)` once the connection is not ready,
  /// `Error(unsupportedSample)` for microphone audio or any other type, and
  /// the codecs' `encodingFailed` for a video sample without image or an
  /// audio sample without format or data.
  /// May be called from several threads at once.
  void upload(const SampleBuffer& sampleBuffer, SampleBufferType type);

  /// Closes the connection; pending sends fail and later uploads throw
  /// `connectionClosed`. Safe to call more than once.
  void close();

  State state() const { return state_.copy(); }

  const std::shared_ptr<IPCChannel>& channel() const noexcept { return channel_; }

  /// The rotation a video sample's orientation attachment stands for.
  static VideoRotation rotation(const SampleBuffer& sampleBuffer);

 private:
  explicit BroadcastUploader(std::shared_ptr<IPCChannel> channel);
  void start();
  void uploadImage(const SampleBuffer& sampleBuffer);
  void uploadAudio(const SampleBuffer& sampleBuffer);
  static boost::asio::awaitable<void> receiveMessages(std::shared_ptr<IPCChannel> channel,
                                                      StateSync<State> state);

  std::shared_ptr<IPCChannel> channel_;
  BroadcastImageCodec imageCodec_{1.0};
  BroadcastAudioCodec audioCodec_;
  StateSync<State> state_{State{}};
  TaskHandle incoming_;
};

}  // namespace zentrel
