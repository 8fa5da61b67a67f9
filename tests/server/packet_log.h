/*
 * Collects copies of delivered data packets under a mutex, so a test can poll the log while the
 * pair is still delivering.
 */
#pragma once

#include <mutex>
#include <vector>

#include "session/data_channel_pair.h"
#include "zentrel_models.pb.h"

namespace zentrel::test {

/// Every data packet a pair delivers, in arrival order.
class PacketLog : public DataChannelDelegate {
 public:
  void dataChannelDidReceiveDataPacket(DataChannelPair&, const proto::DataPacket& packet) override {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back(packet);
  }
  // Returns a copy, which the caller can read without the lock.
  std::vector<proto::DataPacket> packets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<proto::DataPacket> packets_;
};

}  // namespace zentrel::test
