#pragma once

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/media_lines.h"
#include "server/server_participant.h"
#include "session/data_channel_pair.h"
#include "session/transport.h"
#include "signal/ice_candidate.h"
#include "signal/session_description.h"
#include "support/async_completer.h"
#include "support/executors.h"
#include "support/task.h"
#include "zentrel_rtc.pb.h"

namespace zentrel::server {

/// The server's side of one participant's two peer connections: it answers
/// the participant's publisher offers (receiving every published stream,
/// simulcast layers included, counted but never decoded), offers the
/// subscriber connection (with its data channels) when the subscriber is
/// primary, trickles candidates both ways and hands every data packet
/// arriving on the publisher's channels to the room.
///
/// Every method may be called from any thread; the work runs on tasks.
class PeerSession : public TransportDelegate,
                    public DataChannelDelegate,
                    public std::enable_shared_from_this<PeerSession> {
 public:
  /// Sends a response to the participant; called from any thread.
  using SendSignal = std::function<void(proto::SignalResponse response)>;
  /// A packet from the participant, exactly as it wrote it.
  using OnPacket = std::function<void(proto::DataPacket packet)>;
  /// The m-lines of a publisher offer, once it has been answered.
  using OnMediaLines = std::function<void(std::vector<MediaLine> lines)>;

  static std::shared_ptr<PeerSession> create(bool subscriberPrimary, SendSignal sendSignal, OnPacket onPacket,
                                             OnMediaLines onMediaLines = nullptr);
  ~PeerSession() override;

  void handleOffer(SessionDescription offer);
  void handleAnswer(SessionDescription answer);
  void handleCandidate(IceCandidate candidate, proto::SignalTarget target);
  /// Sends a packet to the participant: over its subscriber channels when
  /// the subscriber is primary, otherwise over its publisher channels.
  /// Packets sent before those channels are open here wait for them (the
  /// participant may see its end open first), in order, for a bounded time.
  void sendPacket(proto::DataPacket packet);
  /// The streams received so far on the publisher's m-line `mid`, in the
  /// order they started. Any thread.
  std::vector<ReceivedStream> receivedStreams(const std::string& mid) const;
  /// Stops every callback at once, then closes the connections once the
  /// steps under way have ended. Returns the closing task.
  TaskHandle close();

  // TransportDelegate
  void transportDidGenerateIceCandidate(const std::shared_ptr<Transport>& transport,
                                        const IceCandidate& candidate) override;
  void transportDidOpenDataChannel(const std::shared_ptr<Transport>& transport,
                                   std::shared_ptr<rtc::DataChannel> channel) override;
  // DataChannelDelegate
  void dataChannelDidReceiveDataPacket(DataChannelPair& pair, const proto::DataPacket& packet) override;

 private:
  explicit PeerSession(bool subscriberPrimary) : subscriberPrimary_(subscriberPrimary) {}
  boost::asio::awaitable<void> start();
  // Runs `body` after the connections exist and after every earlier
  // description step, one at a time.
  void enqueue(std::function<boost::asio::awaitable<void>(std::shared_ptr<PeerSession>)> body);
  void send(proto::SignalResponse response);
  std::shared_ptr<DataChannelPair> sendingChannels() const {
    return subscriberPrimary_ ? subscriberChannels_ : publisherChannels_;
  }
  boost::asio::awaitable<void> flushHeldPackets();
  // Receiving simulcast needs a receive-only transceiver naming the rids
  // before the offer is applied; webrtcbin gives the offer's new video
  // lines the unassociated transceivers in order, so every new video line
  // up to the last simulcast one gets one.
  static boost::asio::awaitable<void> prepareReceivers(std::shared_ptr<Transport> publisher,
                                                       const std::vector<MediaLine>& lines);

  const bool subscriberPrimary_;
  const SerialQueue queue_ = Executors::makeSerialQueue("ZentrelServer.peer");
  AsyncCompleter<Void> ready_{"Peer connections ready", std::nullopt};
  std::shared_ptr<DataChannelPair> publisherChannels_;
  std::shared_ptr<DataChannelPair> subscriberChannels_;

  mutable std::mutex mutex_;
  SendSignal sendSignal_;
  OnPacket onPacket_;
  OnMediaLines onMediaLines_;
  std::shared_ptr<Transport> publisher_;   // answers the participant's publisher
  std::shared_ptr<Transport> subscriber_;  // offers to the participant's subscriber
  Task<void> last_;                        // the latest description step
  std::deque<proto::DataPacket> heldPackets_;  // waiting for the sending channels to open
  bool flushing_ = false;
  bool closed_ = false;
};

}  // namespace zentrel::server
