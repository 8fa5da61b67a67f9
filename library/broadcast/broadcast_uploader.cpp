#include "broadcast/broadcast_uploader.h"

#include "broadcast/broadcast_ipc_header.h"
#include "broadcast/ipc_channel.h"

#include <zentrel/logging.h>

#include <cmath>

namespace zentrel {

namespace asio = boost::asio;

namespace {

using State = BroadcastUploader::State;

asio::awaitable<void> sendImage(std::shared_ptr<IPCChannel> channel, StateSync<State> state,
                                BroadcastIPCHeader header, std::vector<std::uint8_t> jpeg) {
  try {
    co_await channel->send(header, std::move(jpeg));
  } catch (...) {
    // A failed send loses the frame; the channel is then no longer ready,
    // which the next upload reports.
  }
  state.mutate([](State& s) { s.isUploadingImage = false; });
}

}  // namespace

const char* BroadcastUploader::Error::what() const noexcept {
  return code_ == Code::unsupportedSample ? "BroadcastUploader.Error.unsupportedSample"
                                          : "BroadcastUploader.Error.connectionClosed";
}

asio::awaitable<std::shared_ptr<BroadcastUploader>> BroadcastUploader::connect(SocketPath path) {
  auto channel = co_await IPCChannel::connect(std::move(path));
  co_return create(std::move(channel));
}

std::shared_ptr<BroadcastUploader> BroadcastUploader::create(std::shared_ptr<IPCChannel> channel) {
  auto uploader = std::shared_ptr<BroadcastUploader>(new BroadcastUploader(std::move(channel)));
  uploader->start();
  return uploader;
}

BroadcastUploader::BroadcastUploader(std::shared_ptr<IPCChannel> channel) : channel_(std::move(channel)) {}

BroadcastUploader::~BroadcastUploader() {
  incoming_.cancel();
  channel_->close();
}

void BroadcastUploader::start() { incoming_ = spawnTask(receiveMessages(channel_, state_)); }

void BroadcastUploader::close() { channel_->close(); }

VideoRotation BroadcastUploader::rotation(const SampleBuffer& sampleBuffer) {
  const std::optional<std::int64_t> orientation = sampleBuffer.videoOrientation();
  if (!orientation) return VideoRotation::_0;
  switch (*orientation) {
    case static_cast<std::int64_t>(ImageOrientation::down): return VideoRotation::_180;
    case static_cast<std::int64_t>(ImageOrientation::right): return VideoRotation::_270;
    case static_cast<std::int64_t>(ImageOrientation::left): return VideoRotation::_90;
    default: return VideoRotation::_0;
  }
}

void BroadcastUploader::upload(const SampleBuffer& sampleBuffer, SampleBufferType type) {
  if (!channel_->isReady()) throw Error(Error::Code::connectionClosed);
  switch (type) {
    case SampleBufferType::video: uploadImage(sampleBuffer); return;
    case SampleBufferType::audioApp: uploadAudio(sampleBuffer); return;
    default: throw Error(Error::Code::unsupportedSample);
  }
}

void BroadcastUploader::uploadImage(const SampleBuffer& sampleBuffer) {
  const bool accepted = state_.mutate([](State& s) {
    if (s.isUploadingImage) return false;
    s.isUploadingImage = true;
    return true;
  });
  if (!accepted) return;  // the previous image is still on its way
  const auto release = [this] { state_.mutate([](State& s) { s.isUploadingImage = false; }); };

  const VideoRotation videoRotation = rotation(sampleBuffer);
  const auto& pixelBuffer = sampleBuffer.imageBuffer();
  if (!pixelBuffer) {
    release();
    throw BroadcastImageCodec::Error(BroadcastImageCodec::Error::Code::encodingFailed);
  }
  const BroadcastImageCodec::Metadata metadata{pixelBuffer->width(), pixelBuffer->height()};
  std::vector<std::uint8_t> jpeg;
  try {
    jpeg = imageCodec_.encode(*pixelBuffer);
  } catch (...) {
    release();
    throw;
  }
  spawnTask(sendImage(channel_, state_, BroadcastIPCHeader::image(metadata, videoRotation), std::move(jpeg)));
}

void BroadcastUploader::uploadAudio(const SampleBuffer& sampleBuffer) {
  if (!state_.get(&State::shouldUploadAudio)) return;
  auto encoded = audioCodec_.encode(sampleBuffer);
  // Queued during the call, not by a task of its own: tasks on separate
  // strands start in any order, and PCM must reach the host in the order
  // the platform delivered it. Nobody waits for the write, so the channel's
  // app-audio limit is what bounds the queue while the host does not read.
  try {
    channel_->enqueue(BroadcastIPCHeader::audio(encoded.metadata), std::move(encoded.payload));
  } catch (...) {
    // As with a failed send, the buffer is lost; a closed connection shows
    // in the next upload.
  }
}

asio::awaitable<void> BroadcastUploader::receiveMessages(std::shared_ptr<IPCChannel> channel,
                                                         StateSync<State> state) {
  auto messages = channel->incomingMessages();
  try {
    for (;;) {
      auto message = co_await messages.next();
      if (!message) break;
      if (const auto* wants = message->header.get<BroadcastIPCHeader::WantsAudio>()) {
        const bool value = wants->value;
        state.mutate([value](State& s) { s.shouldUploadAudio = value; });
      } else {
        ZT_LOG_OBJ(LogLevel::debug, "BroadcastUploader",
                   "Unhandled incoming message: " + message->header.description());
      }
    }
  } catch (...) {
    // The loop ends silently; a closed connection shows in the next upload.
  }
}

}  // namespace zentrel
