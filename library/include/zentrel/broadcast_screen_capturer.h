#pragma once

#include <zentrel/buffer_capturer.h>

#include <memory>

namespace zentrel {

/// The capturer of a screen-share track whose frames come from the
/// broadcast extension, a process of its own. The first start announces
/// the capture size (the main screen fitted to the options' longer side)
/// and listens for the extension on the socket of the application group;
/// every frame it sends then goes through this capturer's buffer path and,
/// with `appAudio`, the application's audio into the audio manager's
/// mixer. The stop matching the first start closes the connection, which
/// ends the broadcast; the extension ending it stops the capturer.
///
/// Starting returns false when the bundle names no application group or
/// its container has no room for the socket.
class BroadcastScreenCapturer : public BufferCapturer {
 public:
  class Impl;

  explicit BroadcastScreenCapturer(std::shared_ptr<Impl> impl);

  /// Whether the extension is asked for the application's audio.
  bool appAudio() const;

  Impl& impl() const;
};

}  // namespace zentrel
