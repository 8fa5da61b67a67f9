/*
 * Accepts the extension's connection and turns its messages into decoded images and audio.
 * Elements::next() reads messages until decode() produces an element, the sequence ends or
 * something throws. Image buffers are shared between the consumer and a small pool, so that later
 * frames of the same size can reuse them.
 */
#include "broadcast/broadcast_receiver.h"

#include <zentrel/logging.h>

namespace zentrel {

namespace asio = boost::asio;

asio::awaitable<std::shared_ptr<BroadcastReceiver>> BroadcastReceiver::create(SocketPath path) {
  auto channel = co_await IPCChannel::accept(std::move(path));
  co_return std::make_shared<BroadcastReceiver>(std::move(channel));
}

BroadcastReceiver::BroadcastReceiver(std::shared_ptr<IPCChannel> channel) : channel_(std::move(channel)) {}

asio::awaitable<void> BroadcastReceiver::enableAudio() {
  co_await channel_->send(BroadcastIPCHeader::wantsAudio(true));
}

asio::awaitable<void> BroadcastReceiver::disableAudio() {
  co_await channel_->send(BroadcastIPCHeader::wantsAudio(false));
}

void BroadcastReceiver::close() { channel_->close(); }

BroadcastReceiver::Elements::Elements(std::shared_ptr<IPCChannel> channel)
    : messages_(std::move(channel)), imageCodec_(1.0) {}

// Sets `element` only when it returns Outcome::element; for the other outcomes it is left
// untouched.
BroadcastReceiver::Elements::Outcome BroadcastReceiver::Elements::decode(
    IPCChannel::Message message, std::optional<Element>& element) const {
  // A message without payload ends the sequence, whatever its header.
  if (!message.payload) return Outcome::end;
  const auto& payload = *message.payload;
  if (const auto* image = message.header.get<BroadcastIPCHeader::Image>()) {
    auto recycled = recycledBuffer(image->metadata);
    auto buffer = imageCodec_.decode(payload, image->metadata, recycled);
    // A buffer that differs from `recycled` is new and joins the pool if there is room; a recycled
    // one is already in it. With a full pool the new buffer is still delivered, just not kept for
    // reuse.
    if (buffer != recycled && pool_.size() < poolSize) pool_.push_back(buffer);
    element = Image{std::move(buffer), image->rotation};
    return Outcome::element;
  }
  if (const auto* audio = message.header.get<BroadcastIPCHeader::Audio>()) {
    element = Audio{audioCodec_.decode(payload, audio->metadata)};
    return Outcome::element;
  }
  ZT_LOG_OBJ(LogLevel::debug, "BroadcastReceiver",
             "Unhandled incoming message: " + message.header.description());
  return Outcome::skipped;
}

std::shared_ptr<PixelBuffer> BroadcastReceiver::Elements::recycledBuffer(
    const BroadcastImageCodec::Metadata& metadata) const {
  // Buffers of another size will not serve again.
  std::erase_if(pool_, [&](const std::shared_ptr<PixelBuffer>& buffer) {
    // When 1280 x 720 frames turn into 720 x 1280, the old buffers all leave the pool and decode()
    // allocates anew. Those a consumer still holds live on through its own pointer.
    return buffer->width() != metadata.width || buffer->height() != metadata.height;
  });
  for (const auto& buffer : pool_) {
    // Only the pool holds it, so nobody can take it back meanwhile.
    if (buffer.use_count() == 1) return buffer;
  }
  return nullptr;
}

asio::awaitable<std::optional<BroadcastReceiver::Element>> BroadcastReceiver::Elements::next() {
  std::optional<Element> element;
  std::exception_ptr failure;
  try {
    // finished_ is never reset, so after the end or a failure each further call returns an empty
    // optional without reading the channel. A skipped message just goes round the loop again.
    while (!finished_) {
      auto message = co_await messages_.next();
      if (!message) {
        finished_ = true;
        break;
      }
      const Outcome outcome = decode(std::move(*message), element);
      if (outcome == Outcome::element) break;
      if (outcome == Outcome::end) finished_ = true;
    }
  } catch (...) {
    // Set before the exception is passed on, so a failure is thrown once and the sequence is over
    // afterwards.
    finished_ = true;
    failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  co_return element;
}

}  // namespace zentrel
