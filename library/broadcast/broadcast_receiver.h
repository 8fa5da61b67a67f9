#pragma once

#include "broadcast/broadcast_audio_codec.h"
#include "broadcast/broadcast_image_codec.h"
#include "broadcast/ipc_channel.h"
#include "platform/socket_path.h"
#include "broadcast/video_rotation.h"

#include <zentrel/audio_pcm_buffer.h>
#include <zentrel/pixel_buffer.h>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace zentrel {

/// The host's receiving end of the broadcast: accepts the extension's
/// connection and turns its messages back into pixel buffers and PCM
/// buffers.
class BroadcastReceiver {
 public:
  struct Image {
    std::shared_ptr<PixelBuffer> pixelBuffer;  // BGRA, of the size the header gave
    VideoRotation rotation = VideoRotation::_0;
  };
  struct Audio {
    std::shared_ptr<AudioPCMBuffer> buffer;  // in the format the extension described
  };
  using Element = std::variant<Image, Audio>;

  /// Listens at `path` and returns once the extension has connected.
  /// Throws the channel's errors (`IPCChannel::accept`).
  static boost::asio::awaitable<std::shared_ptr<BroadcastReceiver>> create(SocketPath path);

  /// A receiver over a connected channel.
  explicit BroadcastReceiver(std::shared_ptr<IPCChannel> channel);

  /// Asks the extension for app audio (`wantsAudio` true).
  boost::asio::awaitable<void> enableAudio();
  /// Asks the extension to stop sending app audio (`wantsAudio` false).
  boost::asio::awaitable<void> disableAudio();

  /// The asynchronous sequence of received elements; one at a time. Image
  /// buffers are recycled: once every strong reference to a handed-out
  /// buffer is gone, a later frame may be decoded into it.
  class Elements {
   public:
    explicit Elements(std::shared_ptr<IPCChannel> channel);

    /// The next image or audio element, or none once the sequence has
    /// ended: the extension closed the socket, `close()` was called, or a
    /// message came without payload. Messages of other kinds are logged
    /// and skipped. Throws channel errors (`corruptMessage`, socket or
    /// header decoding errors) and the codecs' `decodingFailed`; after a
    /// failure, none.
    boost::asio::awaitable<std::optional<Element>> next();

    /// What a received message stands for: an element (stored in
    /// `element`), the end of the sequence, or a message to skip. Throws
    /// the codecs' `decodingFailed`.
    enum class Outcome { element, end, skipped };
    Outcome decode(IPCChannel::Message message, std::optional<Element>& element) const;

   private:
    std::shared_ptr<PixelBuffer> recycledBuffer(const BroadcastImageCodec::Metadata& metadata) const;

    /// Pixel buffers handed out before. One that nobody else holds any
    /// more is decoded into again; a few cover a consumer that keeps the
    /// latest frame while it handles the next.
    static constexpr std::size_t poolSize = 3;

    IPCChannel::IncomingMessages messages_;
    BroadcastImageCodec imageCodec_;
    mutable std::vector<std::shared_ptr<PixelBuffer>> pool_;
    BroadcastAudioCodec audioCodec_;
    bool finished_ = false;
  };
  Elements elements() const { return Elements(channel_); }

  /// Closes the channel: the extension sees the connection end.
  void close();

  const std::shared_ptr<IPCChannel>& channel() const noexcept { return channel_; }

 private:
  std::shared_ptr<IPCChannel> channel_;
};

}  // namespace zentrel
