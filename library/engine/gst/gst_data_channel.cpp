/*
 * Wraps a webrtcbin data channel and turns its GObject signals into delegate calls. Handlers reach
 * the wrapper through weak pointers, so a late signal finds nothing instead of a destroyed object.
 * Incoming messages wait in a queue until a delegate is set and are then replayed in order.
 * Outgoing bytes are counted so that drained amounts can be reported after sends and at the
 * low-threshold signal. One mutex guards the send counters, another the delegate, queue and
 * receive counters; delegate calls are made with neither held.
 */
#include "engine/gst/gst_data_channel.h"

#include "engine/gst/gst_handoff.h"

#include <zentrel/logging.h>

#include <string>
#include <utility>

namespace zentrel::rtc::gst {

namespace {

using Weak = Handed<std::weak_ptr<GstDataChannel>>;

// GLib calls this when it destroys a handler's closure. Each handler has its own box, so each is
// freed exactly once; take() orders the delete after the construction.
void deleteWeak(gpointer data, GClosure*) {
  auto* box = static_cast<Weak*>(data);
  box->take();
  delete box;
}

// The strong pointer keeps the wrapper alive for the rest of the handler; null means it is already
// being destroyed.
std::shared_ptr<GstDataChannel> lockSelf(gpointer data) { return static_cast<Weak*>(data)->take().lock(); }

using Payload = Handed<std::string>;

DataChannelState fromGstState(GstWebRTCDataChannelState state) {
  switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return DataChannelState::open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return DataChannelState::closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return DataChannelState::closed;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING:
    default: return DataChannelState::connecting;
  }
}

}  // namespace

std::shared_ptr<GstDataChannel> GstDataChannel::wrap(GstWebRTCDataChannel* channel,
                                                     std::shared_ptr<const std::atomic<bool>> connectionOpen) {
  std::shared_ptr<GstDataChannel> wrapper(new GstDataChannel(channel, std::move(connectionOpen)));
  // Signals are connected only once a shared_ptr owns the wrapper: inside the constructor
  // weak_from_this() would be empty and every handler would return early.
  wrapper->connectSignals();
  return wrapper;
}

GstDataChannel::GstDataChannel(GstWebRTCDataChannel* channel, std::shared_ptr<const std::atomic<bool>> connectionOpen)
    : channel_(GRef<GstWebRTCDataChannel>::retain(channel)), connectionOpen_(std::move(connectionOpen)) {
  gchar* label = nullptr;
  gchar* protocol = nullptr;
  gboolean ordered = TRUE;
  gint maxRetransmits = -1;
  g_object_get(channel, "label", &label, "protocol", &protocol, "ordered", &ordered, "max-retransmits",
               &maxRetransmits, nullptr);
  // g_object_get hands out copies of the strings, null when unset, which must be freed here.
  label_ = label ? label : "";
  protocol_ = protocol ? protocol : "";
  g_free(label);
  g_free(protocol);
  ordered_ = ordered;
  maxRetransmits_ = maxRetransmits;
  g_object_set(channel, "buffered-amount-low-threshold", static_cast<guint64>(kLowThreshold), nullptr);
}

void GstDataChannel::connectSignals() {
  auto connect = [this](const char* signal, GCallback callback) {
    // A weak pointer avoids a cycle: the wrapper holds a reference to the channel, and the channel
    // holds the handler's data.
    handlers_.push_back(g_signal_connect_data(channel_.get(), signal, callback, new Weak(weak_from_this()),
                                              deleteWeak, GConnectFlags(0)));
  };
  connect("notify::ready-state", G_CALLBACK(onReadyState));
  connect("on-message-data", G_CALLBACK(onMessageData));
  connect("on-message-string", G_CALLBACK(onMessageString));
  connect("on-buffered-amount-low", G_CALLBACK(onBufferedAmountLow));
  connect("on-error", G_CALLBACK(onError));
  // The state may have changed before the handlers were in place.
  GstWebRTCDataChannelState state;
  g_object_get(channel_.get(), "ready-state", &state, nullptr);
  state_.store(static_cast<int>(fromGstState(state)));
  if (fromGstState(state) == DataChannelState::open) wasOpened_.store(true);
}

GstDataChannel::~GstDataChannel() {
  // A handler running on another thread right now finds its weak pointer
  // expired; the box is freed when that call returns.
  for (gulong id : handlers_) g_signal_handler_disconnect(channel_.get(), id);
}

std::int32_t GstDataChannel::channelId() const {
  gint id = -1;
  g_object_get(channel_.get(), "id", &id, nullptr);
  return id;
}

DataChannelState GstDataChannel::readyState() const { return static_cast<DataChannelState>(state_.load()); }

std::uint64_t GstDataChannel::bufferedAmount() const {
  guint64 amount = 0;
  g_object_get(channel_.get(), "buffered-amount", &amount, nullptr);
  return amount;
}

bool GstDataChannel::sendData(DataBuffer buffer) {
  // Both checks are needed: the channel's last known state may still be open after the connection
  // was torn down.
  if (readyState() != DataChannelState::open || !connectionOpen_->load()) return false;
  // Read before the move below, which leaves the buffer's string unspecified.
  const std::size_t size = buffer.data.size();
  if (size > kMaxMessageSize) return false;
  std::uint64_t drained = 0;
  bool sent = false;
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    GError* error = nullptr;
    if (buffer.isBinary) {
      // The engine keeps the bytes without a copy until they are sent.
      auto* owned = new Payload(std::move(buffer.data));
      // The pointer comes from the string inside the box, not from the caller's buffer: a short
      // string stores its bytes in the object itself, so moving it changes their address.
      GBytes* bytes = g_bytes_new_with_free_func(owned->take().data(), owned->take().size(),
                                                 [](gpointer data) {
                                                   auto* payload = static_cast<Payload*>(data);
                                                   payload->take();
                                                   delete payload;
                                                 },
                                                 owned);
      sent = gst_webrtc_data_channel_send_data_full(channel_.get(), bytes, &error);
      // Drops our reference; the payload is freed with the last one, here if the send kept none.
      g_bytes_unref(bytes);
    } else {
      sent = gst_webrtc_data_channel_send_string_full(channel_.get(), buffer.data.c_str(), &error);
    }
    if (error) {
      ZT_LOG_OBJ(LogLevel::debug, "GstDataChannel", "send failed on " + label_ + ": " + error->message);
      g_error_free(error);
    }
    if (sent) {
      handedBytes_ += size;
      ++messagesSent_;
      // Counted under the same lock as the send, so the new message is in both the handed and the
      // buffered amount and does not look drained.
      drained = takeDrainedLocked();
    }
  }
  // Called after sendMutex_ is released, because a delegate that sends again from this callback
  // would otherwise deadlock.
  reportDrained(drained);
  return sent;
}

std::uint64_t GstDataChannel::takeDrainedLocked() {
  const std::uint64_t buffered = bufferedAmount();
  // The engine's amount may also hold its own control messages: never
  // report more than left our part of the buffer.
  const std::uint64_t drainedTotal = handedBytes_ > buffered ? handedBytes_ - buffered : 0;
  // The total can fall behind what was reported when control messages swell the buffer. With 3000
  // bytes handed over, 1000 buffered and 1500 reported, the total is 2000 and 500 are returned.
  if (drainedTotal <= reportedBytes_) return 0;
  const std::uint64_t amount = drainedTotal - reportedBytes_;
  reportedBytes_ = drainedTotal;
  return amount;
}

void GstDataChannel::reportDrained(std::uint64_t amount) {
  if (amount == 0) return;
  std::shared_ptr<DataChannelDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(deliveryMutex_);
    // Copied under the lock and called outside it, so the delegate may call setDelegate or stats.
    delegate = delegate_.lock();
  }
  if (delegate) delegate->dataChannelDidChangeBufferedAmount(*this, amount);
}

void GstDataChannel::close() {
  // Once the connection is torn down webrtcbin has nothing left to close.
  if (!connectionOpen_->load()) {
    // No delegate call is made here; on the other path the state changes when webrtcbin notifies
    // it.
    state_.store(static_cast<int>(DataChannelState::closed));
    return;
  }
  gst_webrtc_data_channel_close(channel_.get());
}

void GstDataChannel::setDelegate(std::weak_ptr<DataChannelDelegate> delegate) {
  std::deque<DataBuffer> backlog;
  {
    std::lock_guard<std::mutex> lock(deliveryMutex_);
    delegate_ = std::move(delegate);
    // Clearing the delegate makes later messages queue again until another one is set.
    hasDelegate_ = !delegate_.expired();
    // During a flush the running loop goes on and looks up delegate_ for each message, so a
    // delegate set meanwhile receives the rest.
    if (!hasDelegate_ || pending_.empty() || flushing_) return;
    flushing_ = true;
    backlog.swap(pending_);
  }
  // Messages arriving meanwhile queue behind the backlog (flushing_), so the
  // first delegate gets every message in order.
  for (;;) {
    for (DataBuffer& buffer : backlog) {
      std::shared_ptr<DataChannelDelegate> target;
      {
        std::lock_guard<std::mutex> lock(deliveryMutex_);
        target = delegate_.lock();
      }
      if (target) target->dataChannelDidReceiveMessageWithBuffer(*this, buffer);
    }
    backlog.clear();
    // The empty check and the reset of flushing_ share one lock. Otherwise a message could be
    // queued between them and stay there with no loop left to deliver it.
    std::lock_guard<std::mutex> lock(deliveryMutex_);
    if (pending_.empty()) {
      flushing_ = false;
      return;
    }
    backlog.swap(pending_);
  }
}

OwnStats::Channel GstDataChannel::stats() const {
  OwnStats::Channel stats;
  stats.id = channelId();
  stats.label = label_;
  stats.protocol = protocol_;
  stats.state = readyState();
  stats.wasOpened = wasOpened_.load();
  {
    // The two mutexes are taken one after the other, never nested, so sent and received counts may
    // be from slightly different moments.
    std::lock_guard<std::mutex> lock(sendMutex_);
    stats.messagesSent = messagesSent_;
    // Counts bytes webrtcbin accepted, including those still in its buffer.
    stats.bytesSent = handedBytes_;
  }
  std::lock_guard<std::mutex> lock(deliveryMutex_);
  stats.messagesReceived = messagesReceived_;
  stats.bytesReceived = bytesReceived_;
  return stats;
}

void GstDataChannel::deliverMessage(DataBuffer buffer) {
  std::shared_ptr<DataChannelDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(deliveryMutex_);
    ++messagesReceived_;
    bytesReceived_ += buffer.data.size();
    // While a flush runs, a direct delivery would overtake older messages, so this one joins the
    // queue.
    if (!hasDelegate_ || flushing_) {
      pending_.push_back(std::move(buffer));
      return;
    }
    // A delegate that was set but has since been destroyed gives null, and the message is counted
    // but dropped.
    delegate = delegate_.lock();
  }
  if (delegate) delegate->dataChannelDidReceiveMessageWithBuffer(*this, buffer);
}

void GstDataChannel::deliverState() {
  std::shared_ptr<DataChannelDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(deliveryMutex_);
    delegate = delegate_.lock();
  }
  if (delegate) delegate->dataChannelDidChangeState(*this);
}

void GstDataChannel::onReadyState(GObject* object, GParamSpec*, gpointer data) {
  auto self = lockSelf(data);
  if (!self) return;
  GstWebRTCDataChannelState state;
  g_object_get(object, "ready-state", &state, nullptr);
  const int next = static_cast<int>(fromGstState(state));
  // Stays true after the channel closes, so stats can tell a closed channel from one that never
  // opened.
  if (fromGstState(state) == DataChannelState::open) self->wasOpened_.store(true);
  // Comparing with the previous value drops repeated notifications of the same state.
  if (self->state_.exchange(next) != next) self->deliverState();
}

void GstDataChannel::onMessageData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  auto self = lockSelf(data);
  if (!self) return;
  DataBuffer buffer;
  if (bytes) {
    gsize size = 0;
    const auto* raw = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // GBytes may return null for empty data; the size is then 0 and the result an empty string.
    buffer.data.assign(raw ? raw : "", size);
  }
  self->deliverMessage(std::move(buffer));
}

void GstDataChannel::onMessageString(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  auto self = lockSelf(data);
  if (!self) return;
  self->deliverMessage(DataBuffer{text ? text : "", false});
}

void GstDataChannel::onBufferedAmountLow(GstWebRTCDataChannel*, gpointer data) {
  auto self = lockSelf(data);
  if (!self) return;
  std::uint64_t drained = 0;
  {
    std::lock_guard<std::mutex> lock(self->sendMutex_);
    // The amount is taken under the lock, so a concurrent send cannot report the same bytes.
    drained = self->takeDrainedLocked();
  }
  self->reportDrained(drained);
}

void GstDataChannel::onError(GstWebRTCDataChannel*, GError* error, gpointer data) {
  auto self = lockSelf(data);
  if (!self) return;
  ZT_LOG_OBJ(LogLevel::warning, "GstDataChannel",
             "error on " + self->label_ + ": " + (error ? error->message : "unknown"));
}

}  // namespace zentrel::rtc::gst
