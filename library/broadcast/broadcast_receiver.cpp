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

BroadcastReceiver::Elements::Outcome BroadcastReceiver::Elements::decode(
    IPCChannel::Message message, std::optional<Element>& element) const {
  // A message without payload ends the sequence, whatever its header.
  if (!message.payload) return Outcome::end;
  const auto& payload = *message.payload;
  if (const auto* image = message.header.get<BroadcastIPCHeader::Image>()) {
    element = Image{imageCodec_.decode(payload, image->metadata), image->rotation};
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

asio::awaitable<std::optional<BroadcastReceiver::Element>> BroadcastReceiver::Elements::next() {
  std::optional<Element> element;
  std::exception_ptr failure;
  try {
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
    finished_ = true;
    failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  co_return element;
}

}  // namespace zentrel
