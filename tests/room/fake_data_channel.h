/*
 * Sends end in a list that tests read back, and the test controls run the delegate's callbacks on
 * the calling thread before they return. One mutex guards the accept flag, the list and the
 * delegate, while the state and the closed flag are atomics. An event raised with no living
 * delegate is dropped.
 */
#pragma once

#include "engine/data_channel.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace zentrel::test {

/// A data channel that records what it is handed and whose events the test
/// raises by hand.
class FakeDataChannel : public rtc::DataChannel {
 public:
  explicit FakeDataChannel(std::string label, std::int32_t id = 1,
                           rtc::DataChannelState state = rtc::DataChannelState::open)
      : label_(std::move(label)), id_(id), state_(state) {}

  std::string label() const override { return label_; }
  std::int32_t channelId() const override { return id_; }
  bool isOrdered() const override { return true; }
  // Only the exact label "_lossy" gives 0; "_reliable", say, gives -1.
  std::int32_t maxRetransmits() const override { return label_ == "_lossy" ? 0 : -1; }
  rtc::DataChannelState readyState() const override { return state_.load(); }
  std::uint64_t bufferedAmount() const override { return 0; }

  bool sendData(rtc::DataBuffer buffer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A refused buffer leaves no trace in sent().
    if (!accept_) return false;
    sent_.push_back(std::move(buffer.data));
    return true;
  }
  // Sets the flag only: readyState() keeps its value and the delegate hears nothing.
  void close() override { closed_ = true; }
  void setDelegate(std::weak_ptr<rtc::DataChannelDelegate> delegate) override {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = std::move(delegate);
  }

  // Test controls.
  void setAccept(bool accept) {
    std::lock_guard<std::mutex> lock(mutex_);
    accept_ = accept;
  }
  void setState(rtc::DataChannelState state) {
    // Stored first, so a delegate that asks readyState() during the callback sees the new value.
    state_ = state;
    if (auto d = delegate()) d->dataChannelDidChangeState(*this);
  }
  // The amount goes to the delegate alone; bufferedAmount() still returns 0.
  void reportDrained(std::uint64_t amount) {
    if (auto d = delegate()) d->dataChannelDidChangeBufferedAmount(*this, amount);
  }
  void receive(std::string bytes) {
    if (auto d = delegate()) d->dataChannelDidReceiveMessageWithBuffer(*this, rtc::DataBuffer{std::move(bytes), true});
  }
  std::vector<std::string> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::size_t sentCount() const { return sent().size(); }
  bool closed() const { return closed_.load(); }
  // The mutex is released on return, before the callback runs, so a delegate may call sendData()
  // from it without deadlock.
  std::shared_ptr<rtc::DataChannelDelegate> delegate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delegate_.lock();
  }

 private:
  const std::string label_;
  const std::int32_t id_;
  std::atomic<rtc::DataChannelState> state_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mutex_;
  bool accept_ = true;
  std::vector<std::string> sent_;
  std::weak_ptr<rtc::DataChannelDelegate> delegate_;
};

}  // namespace zentrel::test
