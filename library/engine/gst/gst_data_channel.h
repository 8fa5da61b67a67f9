#pragma once

#include "engine/data_channel.h"
#include "engine/gst/gst_ref.h"
#include "engine/gst/gst_stats.h"

#include <gst/webrtc/datachannel.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace zentrel::rtc::gst {

/// A webrtcbin data channel.
///
/// Events come straight from webrtcbin's threads (no hop), so message
/// delivery costs no thread switch; the delegate returns at once.
///
/// Drain reports: webrtcbin's buffered amount falls as messages leave its
/// queue, but it signals only when the amount crosses the low threshold. The
/// channel counts the bytes it handed over and reports the difference to
/// what is still buffered, at that signal and at every send. Whoever keeps
/// more than twice the threshold unreported therefore always gets a report:
/// at its last send the engine still held more than the threshold, so the
/// amount must cross it on the way down.
class GstDataChannel : public DataChannel, public std::enable_shared_from_this<GstDataChannel> {
 public:
  /// The smallest SCTP message size every peer accepts; webrtcbin answers a
  /// larger message with an error, so larger ones are refused up front.
  static constexpr std::size_t kMaxMessageSize = 64 * 1024;
  /// webrtcbin's low-threshold signal fires when its queue falls below this.
  static constexpr std::uint64_t kLowThreshold = 1024 * 1024;

  /// Wraps `channel` (a borrowed pointer; the wrapper takes its own
  /// reference) and listens to its signals from now on. `connectionOpen`
  /// turns false when the peer connection is torn down.
  static std::shared_ptr<GstDataChannel> wrap(GstWebRTCDataChannel* channel,
                                              std::shared_ptr<const std::atomic<bool>> connectionOpen);
  ~GstDataChannel() override;

  std::string label() const override { return label_; }
  std::int32_t channelId() const override;
  bool isOrdered() const override { return ordered_; }
  std::int32_t maxRetransmits() const override { return maxRetransmits_; }
  DataChannelState readyState() const override;
  std::uint64_t bufferedAmount() const override;
  bool sendData(DataBuffer buffer) override;
  void close() override;
  void setDelegate(std::weak_ptr<DataChannelDelegate> delegate) override;

  OwnStats::Channel stats() const;

 private:
  GstDataChannel(GstWebRTCDataChannel* channel, std::shared_ptr<const std::atomic<bool>> connectionOpen);
  void connectSignals();

  // Signal handlers: user data is a heap `std::weak_ptr<GstDataChannel>`.
  static void onReadyState(GObject* object, GParamSpec* pspec, gpointer data);
  static void onMessageData(GstWebRTCDataChannel* channel, GBytes* bytes, gpointer data);
  static void onMessageString(GstWebRTCDataChannel* channel, gchar* text, gpointer data);
  static void onBufferedAmountLow(GstWebRTCDataChannel* channel, gpointer data);
  static void onError(GstWebRTCDataChannel* channel, GError* error, gpointer data);

  void deliverMessage(DataBuffer buffer);
  void deliverState();
  /// Bytes drained since the last report (under `sendMutex_`).
  std::uint64_t takeDrainedLocked();
  void reportDrained(std::uint64_t amount);

  GRef<GstWebRTCDataChannel> channel_;
  const std::shared_ptr<const std::atomic<bool>> connectionOpen_;
  std::string label_;
  std::string protocol_;
  bool ordered_ = true;
  std::int32_t maxRetransmits_ = -1;
  std::atomic<int> state_{static_cast<int>(DataChannelState::connecting)};
  std::atomic<bool> wasOpened_{false};
  std::vector<gulong> handlers_;

  mutable std::mutex sendMutex_;  // held across a send so counts match the engine's
  std::uint64_t handedBytes_ = 0;
  std::uint64_t reportedBytes_ = 0;
  std::uint64_t messagesSent_ = 0;

  mutable std::mutex deliveryMutex_;
  std::weak_ptr<DataChannelDelegate> delegate_;
  bool hasDelegate_ = false;
  bool flushing_ = false;
  std::deque<DataBuffer> pending_;  // messages that arrived before a delegate
  std::uint64_t messagesReceived_ = 0;
  std::uint64_t bytesReceived_ = 0;
};

}  // namespace zentrel::rtc::gst
