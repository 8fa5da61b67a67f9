#include "engine/gst/gst_peer_connection.h"

#include "engine/engine_queue.h"
#include "engine/gst/gst_handoff.h"
#include "engine/gst/gst_media_stream.h"
#include "engine/gst/gst_audio_track.h"
#include "engine/gst/gst_video_codec.h"
#include "engine/gst/gst_video_sender.h"
#include "engine/gst/gst_video_track.h"
#include "engine/gst/gst_ice_servers.h"
#include "engine/gst/gst_runtime.h"
#include "engine/gst/gst_sdp.h"
#include "engine/gst/gst_ssrc.h"
#include "engine/gst/gst_stats.h"
#include "engine/peer_connection_factory.h"

#include <zentrel/errors.h>
#include <zentrel/logging.h>

#include <gst/webrtc/nice/nice.h>
#include <gst/rtp/rtp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <agent.h>
#include <nice/interfaces.h>

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <sstream>

namespace zentrel::rtc::gst {

namespace {

using Weak = Handed<std::weak_ptr<GstPeerConnection>>;

void deleteWeak(gpointer data, GClosure*) {
  auto* box = static_cast<Weak*>(data);
  box->take();
  delete box;
}

std::shared_ptr<GstPeerConnection> lockSelf(gpointer data) { return static_cast<Weak*>(data)->take().lock(); }

std::exception_ptr engineError(const std::string& message) {
  return std::make_exception_ptr(ZentrelError(ZentrelErrorType::webRTC, message));
}

// A promise whose reply is handed to `onReply` on webrtcbin's thread: the
// reply structure belongs to the promise, so `onReply` copies what it needs.
// webrtcbin may drop a promise without replying (a connection torn down
// with operations queued): the handler then reports an interruption, so
// every completion runs exactly once.
using ReplyHandler = std::function<void(GstPromiseResult, const GstStructure*)>;

class PromiseReply {
 public:
  explicit PromiseReply(ReplyHandler onReply) : onReply_(std::move(onReply)) {}
  ~PromiseReply() {
    if (!replied_) onReply_(GST_PROMISE_RESULT_INTERRUPTED, nullptr);
  }
  void operator()(GstPromiseResult result, const GstStructure* reply) {
    replied_ = true;
    onReply_(result, reply);
  }

 private:
  ReplyHandler onReply_;
  bool replied_ = false;
};

GstPromise* makePromise(ReplyHandler onReply) {
  using Box = Handed<PromiseReply>;
  auto changed = [](GstPromise* promise, gpointer data) {
    // Called once the promise is replied, interrupted or expired, so this
    // wait returns at once.
    const GstPromiseResult result = gst_promise_wait(promise);
    const GstStructure* reply = result == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise) : nullptr;
    static_cast<Box*>(data)->take()(result, reply);
  };
  return gst_promise_new_with_change_func(changed, new Box(std::move(onReply)), [](gpointer data) {
    auto* box = static_cast<Box*>(data);
    box->take();
    delete box;
  });
}

// The error a reply carries, if any.
std::exception_ptr replyError(GstPromiseResult result, const GstStructure* reply) {
  if (result == GST_PROMISE_RESULT_INTERRUPTED) return engineError("The peer connection is closed");
  if (result == GST_PROMISE_RESULT_EXPIRED) return engineError("The operation expired");
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    std::string message = error ? error->message : "unknown engine error";
    if (error) g_error_free(error);
    return engineError(message);
  }
  return nullptr;
}

// The completion runs on the engine queue, never inline from the call.
template <class F>
void complete(F completion) {
  EngineQueue::shared().post(std::move(completion));
}

bool isCandidateLine(const std::string& line) {
  if (line.rfind("candidate:", 0) != 0) return false;
  std::istringstream fields(line);
  std::string field;
  int count = 0;
  std::string seventh;
  while (fields >> field) {
    if (++count == 7) seventh = field;
  }
  // foundation component transport priority address port "typ" type ...
  return count >= 8 && seventh == "typ";
}

PeerConnectionState fromGstConnectionState(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerConnectionState::connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerConnectionState::connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerConnectionState::disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerConnectionState::failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerConnectionState::closed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
    default: return PeerConnectionState::newState;
  }
}

SignalingState fromGstSignalingState(GstWebRTCSignalingState state) {
  switch (state) {
    case GST_WEBRTC_SIGNALING_STATE_CLOSED: return SignalingState::closed;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER: return SignalingState::haveLocalOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER: return SignalingState::haveRemoteOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER: return SignalingState::haveLocalPrAnswer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER: return SignalingState::haveRemotePrAnswer;
    case GST_WEBRTC_SIGNALING_STATE_STABLE:
    default: return SignalingState::stable;
  }
}

GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer) {
  // Nobody runs a main loop for these pipelines: drop every message, after
  // logging the failures.
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
    GError* error = nullptr;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      gst_message_parse_error(message, &error, nullptr);
    } else {
      gst_message_parse_warning(message, &error, nullptr);
    }
    ZT_LOG_OBJ(LogLevel::warning, "GstPeerConnection",
               std::string("engine reported: ") + (error ? error->message : "unknown"));
    if (error) g_error_free(error);
  }
  // A dropped message is the handler's to release; each one holds its
  // source, so one kept would keep the whole pipeline alive.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

// Every element of `pipeline`, at any depth, made by the factory `name`.
void forEachElementOf(GstElement* pipeline, const char* name, const std::function<void(GstElement*)>& visit) {
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue element = G_VALUE_INIT;
  while (gst_iterator_next(elements, &element) == GST_ITERATOR_OK) {
    GstElement* e = GST_ELEMENT(g_value_get_object(&element));
    GstElementFactory* factory = gst_element_get_factory(e);
    if (factory && g_strcmp0(GST_OBJECT_NAME(factory), name) == 0) visit(e);
    g_value_reset(&element);
  }
  g_value_unset(&element);
  gst_iterator_free(elements);
}

// sctpenc 1.22 retries a message for as long as the SCTP send buffer is
// full, holding its pad's stream lock, and stopping the pipeline waits for
// that lock: with the peer gone the buffer never drains. A flush-start on
// its sink pads ends the retry loop.
void flushSctpEncoders(GstElement* pipeline) {
  forEachElementOf(pipeline, "sctpenc", [](GstElement* sctpenc) {
    GstIterator* pads = gst_element_iterate_sink_pads(sctpenc);
    GValue pad = G_VALUE_INIT;
    while (gst_iterator_next(pads, &pad) == GST_ITERATOR_OK) {
      gst_pad_send_event(GST_PAD(g_value_get_object(&pad)), gst_event_new_flush_start());
      g_value_reset(&pad);
    }
    g_value_unset(&pad);
    gst_iterator_free(pads);
  });
}

GstPadProbeReturn dropData(GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }

// sctpdec 1.22 takes a stream's pad down in two places: where a stream
// reset arrives (its input thread) and where it stops (the state change).
// When both meet (the peer resets a channel as this end stops, sharpest
// when it closes the channel as it opens) sctpdec frees pads still in use:
// GLib criticals, a double free, or a SEGV in the pad's task. So the input
// stops first: no packet, and so no reset, reaches sctpdec once its sink
// pad drops data, and taking that pad's stream lock waits for the packet in
// hand. The state change is then the only one taking pads down.
void stopSctpInput(GstElement* pipeline) {
  forEachElementOf(pipeline, "sctpdec", [](GstElement* sctpdec) {
    GstPad* sink = gst_element_get_static_pad(sctpdec, "sink");
    if (!sink) return;
    gst_pad_add_probe(sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), dropData,
                      nullptr, nullptr);
    GST_PAD_STREAM_LOCK(sink);
    GST_PAD_STREAM_UNLOCK(sink);
    gst_object_unref(sink);
  });
}

// A DTLS connection in GStreamer 1.22 is held by its decoder, its encoder
// and every retransmission timer it armed: one-shot waits on the system
// clock's thread, never cancelled, that fire up to a few seconds after the
// handshake. When such a timer holds the last reference, the connection is
// finalized on the clock's thread, and if its decoder or encoder is being
// disposed here at that moment both invalidate the same signal closures
// (g_signal_connect_object): a SEGV inside GLib. So a stopped pipeline's DTLS
// elements are kept until its timers have fired and are let go here; the
// connection then ends inside their dispose, on this thread.
class RetiredDtlsElements {
 public:
  static RetiredDtlsElements& shared() {
    // Never destroyed: what is held at exit stays held (and reachable).
    static auto* const retired = new RetiredDtlsElements();
    return *retired;
  }

  // Engine queue only.
  void retire(GstElement* pipeline) {
    Batch batch{std::chrono::steady_clock::now() + kHold, {}};
    for (const char* name : {"dtlsdec", "dtlsenc"}) {
      forEachElementOf(pipeline, name,
                       [&](GstElement* element) { batch.elements.push_back(GRef<GstElement>::retain(element)); });
    }
    if (batch.elements.empty()) return;
    batches_.push_back(std::move(batch));
    if (batches_.size() == 1 && !ended_) arm();
  }

 private:
  // OpenSSL's first retransmission timer is 1 s and doubles: this outlasts
  // the timers of a handshake that needed two retransmissions.
  static constexpr std::chrono::seconds kHold{5};

  struct Batch {
    std::chrono::steady_clock::time_point due;
    std::vector<GRef<GstElement>> elements;
  };

  RetiredDtlsElements() {
    // A waiting timer would keep the queue from ending.
    EngineQueue::shared().atShutdown([this] {
      ended_ = true;
      timer_.cancel();
    });
  }

  void arm() {
    timer_.expires_at(batches_.front().due);
    auto release = [this](boost::system::error_code error) {
      if (error || ended_) return;
      const auto now = std::chrono::steady_clock::now();
      while (!batches_.empty() && batches_.front().due <= now) batches_.pop_front();
      if (!batches_.empty()) arm();
    };
    timer_.async_wait(std::move(release));
  }

  boost::asio::steady_timer timer_{EngineQueue::shared().executor()};
  std::deque<Batch> batches_;
  bool ended_ = false;
};

// Stops a pipeline; on the engine queue only (it waits for webrtcbin's
// thread to end).
void stopPipeline(GRef<GstElement> pipeline, GRef<GstElement> webrtc, std::vector<gulong> handlers) {
  for (gulong id : handlers) g_signal_handler_disconnect(webrtc.get(), id);
  stopSctpInput(pipeline.get());
  flushSctpEncoders(pipeline.get());
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  RetiredDtlsElements::shared().retire(pipeline.get());
}

std::atomic<int> connectionCounter{0};
std::atomic<int> liveWebrtcBins{0};
std::atomic<int> liveConnectionObjects{0};

// Every connection still open, so that the engine can stop their pipelines
// when the process ends. Engine queue only.
std::vector<std::weak_ptr<GstPeerConnection>>& liveConnections() {
  static auto* connections = new std::vector<std::weak_ptr<GstPeerConnection>>();
  return *connections;
}

void track(const std::shared_ptr<GstPeerConnection>& pc) {
  static const bool hooked = [] {
    EngineQueue::shared().atShutdown([] {
      for (const auto& weak : std::exchange(liveConnections(), {})) {
        if (auto live = weak.lock()) live->close();
      }
    });
    // Made now, not first at exit, so that its own hook is registered.
    RetiredDtlsElements::shared();
    return true;
  }();
  (void)hooked;
  auto& all = liveConnections();
  std::erase_if(all, [](const auto& weak) { return weak.expired(); });
  all.push_back(pc);
}

}  // namespace

// -- creation and teardown ---------------------------------------------------

}  // namespace zentrel::rtc::gst

namespace zentrel::rtc {
EngineObjectCounts liveEngineObjects() {
  return {gst::liveConnectionObjects.load(), gst::liveWebrtcBins.load(), gst::GstForwardingLine::liveCount()};
}
}  // namespace zentrel::rtc

namespace zentrel::rtc::gst {

std::shared_ptr<GstPeerConnection> GstPeerConnection::create(const Configuration& configuration,
                                                             const std::vector<std::string>& allowedLocalAddresses,
                                                             std::weak_ptr<PeerConnectionDelegate> delegate) {
  ensureGstInitialized();
  std::shared_ptr<GstPeerConnection> pc(new GstPeerConnection());
  pc->delegate_ = std::move(delegate);
  if (!pc->start(configuration, allowedLocalAddresses)) {
    pc->close();
    return nullptr;
  }
  track(pc);
  return pc;
}

bool GstPeerConnection::start(const Configuration& configuration,
                              const std::vector<std::string>& allowedLocalAddresses) {
  const std::string name = "zentrel-pc" + std::to_string(connectionCounter.fetch_add(1));
  GstElement* pipeline = gst_pipeline_new(name.c_str());
  if (!pipeline) return false;
  pipeline_ = GRef<GstElement>::adopt(GST_ELEMENT(gst_object_ref_sink(pipeline)));
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!webrtc) return false;
  gst_bin_add(GST_BIN(pipeline), webrtc);  // the bin takes the floating reference
  liveWebrtcBins.fetch_add(1);
  g_object_weak_ref(G_OBJECT(webrtc), [](gpointer, GObject*) { liveWebrtcBins.fetch_sub(1); }, nullptr);
  webrtc_ = GRef<GstElement>::retain(webrtc);

  // One transport for everything: the media server bundles.
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  decodeReceivedMedia_ = configuration.decodeReceivedMedia;
  askForKeyFrames_ = configuration.askForKeyFrames;
  applyIceServers(configuration);
  configureIceAgent(allowedLocalAddresses, configuration.gatherOnLoopback,
                    configuration.tcpCandidatePolicy == TcpCandidatePolicy::enabled);

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  gst_bus_set_sync_handler(bus, onBusMessage, nullptr, nullptr);
  gst_object_unref(bus);

  connectSignals();
  // webrtcbin must be running before a remote offer or a data channel can
  // be handled.
  return gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

bool GstPeerConnection::applyIceServers(const Configuration& configuration) {
  GstIceServers servers = toGstIceServers(configuration.iceServers);
  for (const std::string& url : servers.skipped) {
    ZT_LOG_OBJ(LogLevel::warning, "GstPeerConnection", "ICE server URL not usable: " + url);
  }
  bool applied = true;
  g_object_set(webrtc_.get(), "stun-server", servers.stunServer ? servers.stunServer->c_str() : nullptr, nullptr);
  for (const std::string& turn : servers.turnServers) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc_.get(), "add-turn-server", turn.c_str(), &added);
    applied = applied && added;
  }
  // webrtcbin knows "all" and "relay" only; "noHost" and "none" act as "all".
  const bool relay = configuration.iceTransportPolicy == IceTransportPolicy::relay;
  if (configuration.iceTransportPolicy == IceTransportPolicy::none ||
      configuration.iceTransportPolicy == IceTransportPolicy::noHost) {
    ZT_LOG_OBJ(LogLevel::warning, "GstPeerConnection", "ICE transport policy not supported, using all");
  }
  g_object_set(webrtc_.get(), "ice-transport-policy",
               relay ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL, nullptr);
  return applied;
}

namespace {

// Every address libnice would gather on by itself, and loopback's: libnice
// skips loopback unless it is given as a local address, and once it is
// given any, it gathers on those alone.
std::vector<std::string> everyLocalAddressWithLoopback() {
  std::vector<std::string> addresses;
  GList* ips = nice_interfaces_get_local_ips(TRUE);
  for (GList* item = ips; item; item = item->next) addresses.emplace_back(static_cast<const char*>(item->data));
  g_list_free_full(ips, g_free);
  return addresses;
}

}  // namespace

void GstPeerConnection::configureIceAgent(const std::vector<std::string>& allowed, bool gatherOnLoopback,
                                          bool tcpCandidates) {
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc_.get(), "ice-agent", &ice, nullptr);
  if (!ice) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp")) {
    g_object_set(ice, "ice-tcp", tcpCandidates ? TRUE : FALSE, nullptr);
  }
  // The process-wide list restricts, so it wins over the wider set.
  const std::vector<std::string> addresses =
      !allowed.empty() || !gatherOnLoopback ? allowed : everyLocalAddressWithLoopback();
  NiceAgent* agent = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
  if (agent) {
    // No UPnP: a connection must not open ports on the user's router, and
    // libnice's UPnP helper runs a thread that it never joins.
    g_object_set(agent, "upnp", FALSE, nullptr);
    // Once the agent has local addresses it gathers on those alone; libnice
    // also ignores loopback unless it is added this way.
    for (const std::string& text : addresses) {
      NiceAddress address;
      nice_address_init(&address);
      if (!nice_address_set_from_string(&address, text.c_str()) || !nice_agent_add_local_address(agent, &address)) {
        ZT_LOG_OBJ(LogLevel::warning, "GstPeerConnection", "Local address not usable: " + text);
      }
    }
    g_object_unref(agent);
  }
  gst_object_unref(ice);
}

void GstPeerConnection::connectSignals() {
  auto connect = [this](const char* signal, GCallback callback) {
    handlers_.push_back(g_signal_connect_data(webrtc_.get(), signal, callback, new Weak(weak_from_this()),
                                              deleteWeak, GConnectFlags(0)));
  };
  connect("on-negotiation-needed", G_CALLBACK(onNegotiationNeeded));
  connect("on-ice-candidate", G_CALLBACK(onIceCandidate));
  connect("on-data-channel", G_CALLBACK(onDataChannel));
  connect("notify::connection-state", G_CALLBACK(onConnectionState));
  connect("pad-added", G_CALLBACK(onPadAdded));
  connect("deep-element-added", G_CALLBACK(onDeepElementAdded));
}

GstPeerConnection::GstPeerConnection() { liveConnectionObjects.fetch_add(1); }

GstPeerConnection::~GstPeerConnection() {
  close();
  liveConnectionObjects.fetch_sub(1);
}

void GstPeerConnection::close() {
  if (!open_->exchange(false)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& transceiver : transceivers_) {
      if (auto media = transceiver->gstSender()->media()) media->stop();
      transceiver->gstReceiver()->end();
    }
  }
  if (!pipeline_) return;
  // Handlers still running find their weak pointer expired or the
  // connection closed; the pipeline stops on the engine queue.
  std::vector<std::shared_ptr<GstForwardingLine>> lines;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines = std::move(forwardingLines_);
    rtpSessions_.clear();  // the pipeline holds them until it stops
  }
  auto stop = [pipeline = pipeline_, webrtc = webrtc_, handlers = handlers_, lines = std::move(lines)]() mutable {
    stopPipeline(std::move(pipeline), webrtc, std::move(handlers));
    for (const auto& line : lines) line->release(webrtc.get());
  };
  if (EngineQueue::shared().isCurrent()) {
    stop();
  } else {
    EngineQueue::shared().post(std::move(stop));
  }
}

void GstPeerConnection::setDelegate(std::weak_ptr<PeerConnectionDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

// -- events --------------------------------------------------------------------

template <class F>
void GstPeerConnection::postEvent(F event) {
  EngineQueue::shared().post([weak = weak_from_this(), event = std::move(event)]() mutable {
    auto self = weak.lock();
    if (!self || !self->open_->load()) return;
    std::shared_ptr<PeerConnectionDelegate> delegate;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      delegate = self->delegate_.lock();
    }
    if (delegate) event(*delegate, *self);
  });
}

void GstPeerConnection::onNegotiationNeeded(GstElement*, gpointer data) {
  auto self = lockSelf(data);
  if (!self) return;
  self->postEvent([](PeerConnectionDelegate& delegate, GstPeerConnection& pc) {
    delegate.peerConnectionShouldNegotiate(pc);
  });
}

void GstPeerConnection::onIceCandidate(GstElement*, guint mLineIndex, gchar* candidate, gpointer data) {
  auto self = lockSelf(data);
  if (!self) return;
  IceCandidate local;
  local.sdp = candidate ? candidate : "";
  local.sdpMLineIndex = static_cast<std::int32_t>(mLineIndex);
  self->postEvent([local = std::move(local)](PeerConnectionDelegate& delegate, GstPeerConnection& pc) mutable {
    // webrtcbin names the m-line by index only; the mid comes from the
    // local description, read here rather than on webrtcbin's thread.
    GstWebRTCSessionDescription* description = nullptr;
    g_object_get(pc.webrtc_.get(), "local-description", &description, nullptr);
    if (description) {
      if (description->sdp) local.sdpMid = midOfMLine(*description->sdp, static_cast<unsigned>(local.sdpMLineIndex));
      gst_webrtc_session_description_free(description);
    }
    delegate.peerConnectionDidGenerateIceCandidate(pc, local);
  });
}

void GstPeerConnection::onDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto self = lockSelf(data);
  if (!self || !channel) return;
  // Wrapped right here, before webrtcbin can deliver the channel's first
  // message; the pointer is borrowed, the wrapper takes its own reference.
  auto wrapper = GstDataChannel::wrap(channel, self->open_);
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->channels_.push_back(wrapper);
  }
  self->postEvent([wrapper](PeerConnectionDelegate& delegate, GstPeerConnection& pc) {
    delegate.peerConnectionDidOpenDataChannel(pc, wrapper);
  });
}

void GstPeerConnection::onConnectionState(GObject*, GParamSpec*, gpointer data) {
  auto self = lockSelf(data);
  if (!self) return;
  self->postEvent([](PeerConnectionDelegate& delegate, GstPeerConnection& pc) {
    const PeerConnectionState state = pc.connectionState();
    // Read on the queue: two quick changes may read the same state once.
    if (state == pc.reportedState_) return;
    pc.reportedState_ = state;
    delegate.peerConnectionDidChangeConnectionState(pc, state);
  });
}

void GstPeerConnection::onPadAdded(GstElement*, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  auto self = lockSelf(data);
  if (!self || !self->open_->load()) return;
  self->receiveStream(pad);
}

namespace {

// Keyframe requests are read from the RTCP itself (below), so the requests
// that webrtcbin's RTP session turns into upstream events are dropped where
// they enter the senders: that session honours one request per requesting
// peer per two round trips, whatever stream it names, and routes them by
// caps that a simulcast sender cannot give.
GstPadProbeReturn dropKeyUnitRequests(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  return event && gst_video_event_is_force_key_unit(event) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// Keyframe requests leave with RTCP, which the RTP session schedules by
// its bandwidth: with its default share (5% of an assumed 64 kbit/s) a
// session of a few streams reports every one to two seconds, and more
// slowly the more streams it has seen, so a request could wait that long,
// and so could the reports (and BYEs) that tell the far end which streams
// are gone. A connection that carries video takes 32 kbit/s for RTCP
// instead, about 2% of a 1.5 Mbit/s stream: requests leave within a few
// tens of milliseconds. Audio alone keeps the default.
constexpr double kVideoRtcpBps = 32'000;

// Every PLI and FIR that arrives, before the RTP session's throttle: one
// peer may ask for several streams (simulcast layers, forwarded tracks) at
// once, and each must be served.
void onFeedbackRtcp(GObject*, guint type, guint fbType, guint, guint mediaSsrc, GstBuffer* fci, gpointer data) {
  if (type != GST_RTCP_TYPE_PSFB) return;
  std::vector<std::uint32_t> ssrcs;
  if (fbType == GST_RTCP_PSFB_TYPE_PLI) {
    ssrcs.push_back(mediaSsrc);
  } else if (fbType == GST_RTCP_PSFB_TYPE_FIR && fci) {
    // A FIR names its streams in its entries: SSRC, sequence number, three
    // reserved bytes.
    GstMapInfo map;
    if (gst_buffer_map(fci, &map, GST_MAP_READ)) {
      for (gsize at = 0; at + 8 <= map.size; at += 8) ssrcs.push_back(GST_READ_UINT32_BE(map.data + at));
      gst_buffer_unmap(fci, &map);
    }
  } else {
    return;
  }
  auto self = lockSelf(data);
  if (!self) return;
  for (std::uint32_t ssrc : ssrcs) self->keyFrameRequestedForSsrc(ssrc);
}

}  // namespace

void GstPeerConnection::onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory) return;
  const gchar* name = GST_OBJECT_NAME(factory);
  if (g_strcmp0(name, "rtpjitterbuffer") == 0) {
    // A jitter buffer holds a new stream's first packet for its whole
    // latency (200 ms) before anything leaves it; starting on a few
    // consecutive packets instead takes that off every first frame, at
    // each hop (the server's connections included).
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "faststart-min-packets")) {
      g_object_set(element, "faststart-min-packets", 3u, nullptr);
    }
    return;
  }
  if (g_strcmp0(name, "rtpsession") == 0) {
    auto self = lockSelf(data);
    GObject* session = nullptr;
    if (self) g_object_get(element, "internal-session", &session, nullptr);
    if (!session) return;
    bool raised = false;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->rtpSessions_.push_back(GRef<GstElement>::retain(element));
      raised = self->rtcpRaised_;
    }
    if (raised) g_object_set(element, "rtcp-fraction", kVideoRtcpBps, nullptr);
    g_signal_connect_data(session, "on-feedback-rtcp", G_CALLBACK(onFeedbackRtcp), new Weak(self->weak_from_this()),
                          deleteWeak, GConnectFlags(0));
    g_object_unref(session);
    return;
  }
  if (g_strcmp0(name, "rtpfunnel") != 0) return;
  GstPad* src = gst_element_get_static_pad(element, "src");
  if (!src) return;
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, dropKeyUnitRequests, nullptr, nullptr);
  gst_object_unref(src);
}

void GstPeerConnection::keyFrameRequestedForSsrc(std::uint32_t ssrc) {
  std::vector<std::shared_ptr<GstVideoSender>> senders;
  std::vector<std::shared_ptr<GstForwardingLine>> lines;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& transceiver : transceivers_) {
      if (auto media = transceiver->gstSender()->media()) senders.push_back(std::move(media));
    }
    lines = forwardingLines_;
  }
  for (const auto& sender : senders) {
    if (sender->requestKeyFrameForSsrc(ssrc)) return;
  }
  for (const auto& line : lines) {
    if (line->keyFrameRequestedForSsrc(ssrc)) return;
  }
}

std::shared_ptr<GstRtpTransceiver> GstPeerConnection::wrapperOf(GstWebRTCRTPTransceiver* native,
                                                                MediaType kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& known : transceivers_) {
    if (known->native() == native) return known;
  }
  auto wrapper = std::make_shared<GstRtpTransceiver>(native, kind, RtpParameters{});
  transceivers_.push_back(wrapper);
  return wrapper;
}

void GstPeerConnection::carriesVideo() {
  std::vector<GRef<GstElement>> sessions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (rtcpRaised_) return;
    rtcpRaised_ = true;
    sessions = rtpSessions_;
  }
  for (const auto& session : sessions) g_object_set(session.get(), "rtcp-fraction", kVideoRtcpBps, nullptr);
}

void GstPeerConnection::receiveStream(GstPad* pad) {
  GstWebRTCRTPTransceiver* native = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(pad), "transceiver")) {
    g_object_get(pad, "transceiver", &native, nullptr);
  }
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  const GstStructure* s = caps && !gst_caps_is_empty(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
  const std::string media = s && gst_structure_get_string(s, "media") ? gst_structure_get_string(s, "media") : "";
  const std::string encoding =
      s && gst_structure_get_string(s, "encoding-name") ? gst_structure_get_string(s, "encoding-name") : "";
  // rtpbin hands over one pad per SSRC and names it in the caps.
  std::optional<std::uint32_t> ssrc;
  if (guint value = 0; s && gst_structure_get_uint(s, "ssrc", &value)) ssrc = value;
  if (caps) gst_caps_unref(caps);

  if (media == "video") carriesVideo();
  bool attached = false;
  if (native && !decodeReceivedMedia_ && (media == "audio" || media == "video")) {
    auto transceiver = wrapperOf(native, media == "audio" ? MediaType::audio : MediaType::video);
    // Bundled lines share their extension ids, and the transceiver's line
    // may not be the stream's (see `ReceivedLayer::mid`): the first line
    // that negotiated each will do.
    int ridExtensionId = 0;
    int midExtensionId = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& known : remoteMedia_) {
        if (ridExtensionId == 0) ridExtensionId = known.ridExtensionId;
        if (midExtensionId == 0) midExtensionId = known.midExtensionId;
      }
    }
    try {
      transceiver->gstReceiver()->attachEncoded(pipeline_.get(), pad, encoding, ridExtensionId, midExtensionId,
                                                askForKeyFrames_);
      attached = true;
    } catch (const std::exception& e) {
      ZT_LOG_OBJ(LogLevel::warning, "GstPeerConnection", std::string("Cannot count a received stream: ") + e.what());
    }
    gst_object_unref(native);
    native = nullptr;
  }
  if (native && media == "audio") {
    auto transceiver = wrapperOf(native, MediaType::audio);
    RemoteMediaLine line;
    if (auto mid = transceiver->mid()) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& known : remoteMedia_) {
        if (known.mid == *mid) line = known;
      }
    }
    try {
      auto receiver = transceiver->gstReceiver();
      auto track = receiver->attachAudio(pipeline_.get(), pad, encoding, line.trackId);
      attached = true;
      if (ssrc) {
        std::lock_guard<std::mutex> lock(mutex_);
        audioSsrcs_[receiver.get()] = *ssrc;
      }
      auto stream = std::make_shared<GstMediaStream>(line.streamId.empty() ? makeUuid() : line.streamId,
                                                     std::vector<std::shared_ptr<VideoTrack>>{},
                                                     std::vector<std::shared_ptr<AudioTrack>>{track});
      postEvent([receiver, stream](PeerConnectionDelegate& delegate, GstPeerConnection& pc) {
        delegate.peerConnectionDidAddReceiverStreams(pc, receiver, {stream});
      });
    } catch (const std::exception& e) {
      ZT_LOG_OBJ(LogLevel::warning, "GstPeerConnection", std::string("Cannot receive an audio stream: ") + e.what());
    }
  }
  if (native && media == "video") {
    auto transceiver = wrapperOf(native, MediaType::video);
    RemoteMediaLine line;
    if (auto mid = transceiver->mid()) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& known : remoteMedia_) {
        if (known.mid == *mid) line = known;
      }
    }
    try {
      auto receiver = transceiver->gstReceiver();
      auto track = receiver->attachVideo(pipeline_.get(), pad, encoding, line.ridExtensionId, line.trackId);
      attached = true;
      if (track) {
        auto stream = std::make_shared<GstMediaStream>(line.streamId.empty() ? makeUuid() : line.streamId,
                                                       std::vector<std::shared_ptr<VideoTrack>>{track});
        postEvent([receiver, stream](PeerConnectionDelegate& delegate, GstPeerConnection& pc) {
          delegate.peerConnectionDidAddReceiverStreams(pc, receiver, {stream});
        });
      }
    } catch (const std::exception& e) {
      ZT_LOG_OBJ(LogLevel::warning, "GstPeerConnection", std::string("Cannot receive a video stream: ") + e.what());
    }
  }
  if (native) gst_object_unref(native);
  if (attached) return;
  // What this engine does not decode is discarded, so that it never stalls
  // the connection's other streams.
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  if (!sink) return;
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(pipeline_.get()), sink);
  gst_element_sync_state_with_parent(sink);
  GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sinkPad);
  gst_object_unref(sinkPad);
}

// -- negotiation -----------------------------------------------------------------

void GstPeerConnection::createDescription(bool offer, const MediaConstraints& constraints,
                                          DescriptionCompletion completion) {
  if (!open_->load()) {
    complete([completion = std::move(completion)] { completion(std::nullopt, engineError("The peer connection is closed")); });
    return;
  }
  auto restart = constraints.mandatory.find(kMediaConstraintsIceRestart);
  if (offer && restart != constraints.mandatory.end() && restart->second == kMediaConstraintsValueTrue) {
    // webrtcbin 1.22 cannot restart ICE: the offer keeps the current
    // credentials and the existing ICE session goes on.
    ZT_LOG_OBJ(LogLevel::debug, "GstPeerConnection", "ICE restart is not available, offering without it");
  }
  try {
    // Media paths are built with the codec the description will carry.
    EngineQueue::shared().runSync([this] { prepareSenders(); });
  } catch (...) {
    complete([completion = std::move(completion), error = std::current_exception()] { completion(std::nullopt, error); });
    return;
  }
  const char* field = offer ? "offer" : "answer";
  GstPromise* promise = makePromise([completion = std::move(completion), field](GstPromiseResult result,
                                                                                const GstStructure* reply) {
    std::exception_ptr error = replyError(result, reply);
    std::optional<SessionDescription> description;
    if (!error && reply) {
      GstWebRTCSessionDescription* native = nullptr;
      gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &native, nullptr);
      if (native) {
        description = fromGstDescription(*native);
        description->sdp = finishLocalDescription(description->sdp);
        gst_webrtc_session_description_free(native);
      }
    }
    complete([completion, description = std::move(description), error] { completion(description, error); });
  });
  g_signal_emit_by_name(webrtc_.get(), offer ? "create-offer" : "create-answer", nullptr, promise);
  gst_promise_unref(promise);
}

void GstPeerConnection::offerForConstraints(const MediaConstraints& constraints, DescriptionCompletion completion) {
  createDescription(true, constraints, std::move(completion));
}

void GstPeerConnection::answerForConstraints(const MediaConstraints& constraints, DescriptionCompletion completion) {
  createDescription(false, constraints, std::move(completion));
}

void GstPeerConnection::applyDescription(bool local, const SessionDescription& description, Completion completion) {
  if (!open_->load()) {
    complete([completion = std::move(completion)] { completion(engineError("The peer connection is closed")); });
    return;
  }
  GstWebRTCSessionDescription* native = nullptr;
  try {
    native = toGstDescription(description);
  } catch (...) {
    complete([completion = std::move(completion), error = std::current_exception()] { completion(error); });
    return;
  }
  if (!local) {
    std::lock_guard<std::mutex> lock(mutex_);
    remoteMedia_ = remoteMediaLines(description.sdp);
  }
  GstPromise* promise = makePromise([weak = weak_from_this(), completion = std::move(completion)](
                                        GstPromiseResult result, const GstStructure* reply) {
    complete([weak, completion, error = replyError(result, reply)] {
      if (auto self = weak.lock(); self && !error) self->updateSenderMids();
      completion(error);
    });
  });
  g_signal_emit_by_name(webrtc_.get(), local ? "set-local-description" : "set-remote-description", native, promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(native);
}

void GstPeerConnection::setLocalDescription(const SessionDescription& description, Completion completion) {
  applyDescription(true, description, std::move(completion));
}

void GstPeerConnection::setRemoteDescription(const SessionDescription& description, Completion completion) {
  applyDescription(false, description, std::move(completion));
}

void GstPeerConnection::addIceCandidate(const IceCandidate& candidate, Completion completion) {
  auto fail = [&](const std::string& message) {
    complete([completion = std::move(completion), error = engineError(message)] { completion(error); });
  };
  if (!open_->load()) return fail("The peer connection is closed");
  std::string line = candidate.sdp;
  if (line.rfind("a=", 0) == 0) line.erase(0, 2);
  if (line.empty()) {
    // An end-of-candidates marker: webrtcbin needs none.
    complete([completion = std::move(completion)] { completion(nullptr); });
    return;
  }
  if (!isCandidateLine(line)) return fail("Invalid ICE candidate");
  // Like a browser, prefer the mid over the index when both are given.
  std::int32_t mLine = candidate.sdpMLineIndex;
  if (candidate.sdpMid) {
    GstWebRTCSessionDescription* remote = nullptr;
    g_object_get(webrtc_.get(), "remote-description", &remote, nullptr);
    if (remote) {
      if (remote->sdp) {
        if (auto index = mLineOfMid(*remote->sdp, *candidate.sdpMid)) mLine = static_cast<std::int32_t>(*index);
      }
      gst_webrtc_session_description_free(remote);
    }
  }
  if (mLine < 0) return fail("Invalid ICE candidate m-line index");
  // webrtcbin 1.22 reports no result for a candidate; one it cannot parse is
  // dropped there.
  g_signal_emit_by_name(webrtc_.get(), "add-ice-candidate", static_cast<guint>(mLine), line.c_str());
  complete([completion = std::move(completion)] { completion(nullptr); });
}

bool GstPeerConnection::setConfiguration(const Configuration& configuration) {
  if (!open_->load()) return false;
  // TURN servers added before stay: webrtcbin cannot remove them.
  return applyIceServers(configuration);
}

// -- reads -------------------------------------------------------------------------

SignalingState GstPeerConnection::signalingState() const {
  if (!open_->load()) return SignalingState::closed;
  GstWebRTCSignalingState state;
  g_object_get(webrtc_.get(), "signaling-state", &state, nullptr);
  return fromGstSignalingState(state);
}

PeerConnectionState GstPeerConnection::connectionState() const {
  if (!open_->load()) return PeerConnectionState::closed;
  GstWebRTCPeerConnectionState state;
  g_object_get(webrtc_.get(), "connection-state", &state, nullptr);
  return fromGstConnectionState(state);
}

std::optional<SessionDescription> GstPeerConnection::readDescription(const char* property) const {
  if (!webrtc_) return std::nullopt;
  GstWebRTCSessionDescription* description = nullptr;
  g_object_get(webrtc_.get(), property, &description, nullptr);
  if (!description) return std::nullopt;
  SessionDescription result = fromGstDescription(*description);
  gst_webrtc_session_description_free(description);
  return result;
}

std::optional<SessionDescription> GstPeerConnection::localDescription() const {
  return readDescription("local-description");
}

std::optional<SessionDescription> GstPeerConnection::remoteDescription() const {
  return readDescription("remote-description");
}

// -- data channels and transceivers -------------------------------------------------

std::shared_ptr<DataChannel> GstPeerConnection::dataChannel(const std::string& label,
                                                            const DataChannelConfiguration& configuration) {
  return EngineQueue::shared().runSync([&]() -> std::shared_ptr<DataChannel> {
    if (!open_->load()) return nullptr;
    GstStructure* options = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN,
                                              configuration.isOrdered ? TRUE : FALSE, "negotiated", G_TYPE_BOOLEAN,
                                              configuration.isNegotiated ? TRUE : FALSE, "protocol", G_TYPE_STRING,
                                              configuration.protocol.c_str(), nullptr);
    if (configuration.maxRetransmits >= 0) {
      gst_structure_set(options, "max-retransmits", G_TYPE_INT, configuration.maxRetransmits, nullptr);
    }
    if (configuration.maxPacketLifeTime >= 0) {
      gst_structure_set(options, "max-packet-lifetime", G_TYPE_INT, configuration.maxPacketLifeTime, nullptr);
    }
    if (configuration.channelId >= 0) gst_structure_set(options, "id", G_TYPE_INT, configuration.channelId, nullptr);
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc_.get(), "create-data-channel", label.c_str(), options, &channel);
    gst_structure_free(options);
    if (!channel) return nullptr;
    auto wrapper = GstDataChannel::wrap(channel, open_);
    g_object_unref(channel);
    std::lock_guard<std::mutex> lock(mutex_);
    channels_.push_back(wrapper);
    return wrapper;
  });
}

std::shared_ptr<RtpTransceiver> GstPeerConnection::addTransceiver(MediaType mediaType, const RtpTransceiverInit& init) {
  if (mediaType == MediaType::data) return nullptr;
  if (init.direction == RtpTransceiverDirection::stopped) return nullptr;
  // Several encodings on a receive-only transceiver name the simulcast
  // layers to receive; a sender needs a track to have layers.
  const bool receivesLayers = init.direction == RtpTransceiverDirection::recvOnly && init.sendEncodings.size() > 1;
  if (init.sendEncodings.size() > 1 && !receivesLayers) {
    throwNotSupported("several simulcast encodings on a sender without a track");
  }
  if (receivesLayers && mediaType != MediaType::video) throwNotSupported("simulcast audio");
  return EngineQueue::shared().runSync([&]() -> std::shared_ptr<RtpTransceiver> {
    if (!open_->load()) return nullptr;
    const int payloadType = nextPayloadType();
    GstCaps* caps = nullptr;
    if (receivesLayers) {
      auto vp8 = videoCodecElements("VP8");
      if (!vp8) return nullptr;
      caps = videoOfferCaps(*vp8, payloadType, init.sendEncodings, "recv");
    } else {
      caps = codecCaps({defaultCodec(mediaType)});
    }
    GstWebRTCRTPTransceiver* native = nullptr;
    g_signal_emit_by_name(webrtc_.get(), "add-transceiver", toGstDirection(init.direction), caps, &native);
    gst_caps_unref(caps);
    if (!native) return nullptr;
    RtpParameters parameters;
    parameters.encodings = init.sendEncodings;
    auto wrapper = std::make_shared<GstRtpTransceiver>(native, mediaType, std::move(parameters));
    gst_object_unref(native);
    std::lock_guard<std::mutex> lock(mutex_);
    transceivers_.push_back(wrapper);
    return wrapper;
  });
}

std::shared_ptr<RtpTransceiver> GstPeerConnection::addTransceiverWithTrack(std::shared_ptr<MediaStreamTrack> track,
                                                                           const RtpTransceiverInit& init) {
  if (!track) throw ZentrelError(ZentrelErrorType::webRTC, "No track to send");
  if (track->kind() == MediaType::audio) return addAudioTransceiver(std::move(track), init);
  auto video = std::dynamic_pointer_cast<GstVideoTrack>(track);
  if (!video || !video->gstSource()) {
    throw ZentrelError(ZentrelErrorType::webRTC, "Only a local video track of this engine can be sent");
  }
  if (init.direction == RtpTransceiverDirection::stopped) return nullptr;
  const std::string streamId = senderStreamId(*track, init);
  const RtpCapabilities codecs = installedVideoCodecs();
  if (codecs.codecs.empty()) throw ZentrelError(ZentrelErrorType::webRTC, "No video encoder is installed");
  return EngineQueue::shared().runSync([&]() -> std::shared_ptr<RtpTransceiver> {
    if (!open_->load()) return nullptr;
    VideoSenderSetup setup;
    setup.codec = *videoCodecElements(codecs.codecs.front().name);
    setup.payloadType = nextPayloadType();
    setup.encodings = init.sendEncodings.empty() ? std::vector<RtpEncodingParameters>(1) : init.sendEncodings;
    if (setup.encodings.size() > 1) {
      for (std::size_t i = 0; i < setup.encodings.size(); ++i) {
        if (!setup.encodings[i].rid) setup.encodings[i].rid = std::to_string(i);
      }
    }
    GstPad* pad = gst_element_request_pad_simple(webrtc_.get(), "sink_%u");
    if (!pad) return nullptr;
    GstWebRTCRTPTransceiver* native = nullptr;
    g_object_get(pad, "transceiver", &native, nullptr);
    if (!native) {
      gst_element_release_request_pad(webrtc_.get(), pad);
      gst_object_unref(pad);
      return nullptr;
    }
    g_object_set(native, "direction", toGstDirection(init.direction), nullptr);
    // Named in the offer, as for audio; simulcast layers go by their rids.
    if (setup.encodings.size() == 1) setup.ssrc = randomSsrc();
    SenderIdentity identity{senderIdFor(video->trackId()), streamId};
    GstCaps* caps = videoOfferCaps(setup.codec, setup.payloadType, setup.encodings, "send", setup.ssrc);
    setMediaStreamId(caps, identity.streamId, identity.senderId);
    g_object_set(native, "codec-preferences", caps, nullptr);
    gst_caps_unref(caps);
    RtpParameters parameters;
    parameters.encodings = setup.encodings;
    auto sender = std::make_shared<GstRtpSender>(parameters, std::move(identity), video, pad, std::move(setup));
    auto wrapper = std::make_shared<GstRtpTransceiver>(native, MediaType::video, std::move(sender));
    gst_object_unref(native);
    gst_object_unref(pad);
    std::lock_guard<std::mutex> lock(mutex_);
    transceivers_.push_back(wrapper);
    return wrapper;
  });
}

std::shared_ptr<RtpTransceiver> GstPeerConnection::addAudioTransceiver(std::shared_ptr<MediaStreamTrack> track,
                                                                        const RtpTransceiverInit& init) {
  auto audio = std::dynamic_pointer_cast<GstAudioTrack>(track);
  if (!audio || !audio->gstSource()) {
    throw ZentrelError(ZentrelErrorType::webRTC, "Only a local audio track of this engine can be sent");
  }
  if (init.sendEncodings.size() > 1) throwNotSupported("several encodings of an audio track");
  if (init.direction == RtpTransceiverDirection::stopped) return nullptr;
  const std::string streamId = senderStreamId(*audio, init);
  return EngineQueue::shared().runSync([&]() -> std::shared_ptr<RtpTransceiver> {
    if (!open_->load()) return nullptr;
    // The first Opus line takes the customary 111; bundled lines never
    // share a payload type.
    int payloadType = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      payloadType = opusPayloadTypeTaken_ ? 0 : 111;
      opusPayloadTypeTaken_ = true;
    }
    if (payloadType == 0) payloadType = nextPayloadType();
    GstPad* pad = gst_element_request_pad_simple(webrtc_.get(), "sink_%u");
    if (!pad) return nullptr;
    GstWebRTCRTPTransceiver* native = nullptr;
    g_object_get(pad, "transceiver", &native, nullptr);
    if (!native) {
      gst_element_release_request_pad(webrtc_.get(), pad);
      gst_object_unref(pad);
      return nullptr;
    }
    g_object_set(native, "direction", toGstDirection(init.direction), nullptr);
    // The offer names the stream's SSRC from the start: a receiving webrtcbin
    // files a bundled stream it cannot place under the first line, and loses
    // it once that line stops.
    const std::uint32_t ssrc = randomSsrc();
    SenderIdentity identity{senderIdFor(audio->trackId()), streamId};
    GstCaps* caps = audioOfferCaps(payloadType, ssrc);
    setMediaStreamId(caps, identity.streamId, identity.senderId);
    g_object_set(native, "codec-preferences", caps, nullptr);
    gst_caps_unref(caps);
    RtpParameters parameters;
    parameters.encodings = init.sendEncodings.empty() ? std::vector<RtpEncodingParameters>(1) : init.sendEncodings;
    auto sender = std::make_shared<GstRtpSender>(parameters, std::move(identity), audio, pad, payloadType, ssrc);
    auto wrapper = std::make_shared<GstRtpTransceiver>(native, MediaType::audio, std::move(sender));
    gst_object_unref(native);
    gst_object_unref(pad);
    std::lock_guard<std::mutex> lock(mutex_);
    transceivers_.push_back(wrapper);
    return wrapper;
  });
}

std::string GstPeerConnection::senderStreamId(const MediaStreamTrack& track, const RtpTransceiverInit& init) {
  // Each id is one word of the m-line's "a=msid".
  if (!isMsidToken(track.trackId())) {
    throw ZentrelError(ZentrelErrorType::webRTC, "A track id must be printable and without spaces to be sent");
  }
  if (init.streamIds.size() > 1) throwNotSupported("a track sent in several streams");
  if (init.streamIds.empty()) return "-";
  if (!isMsidToken(init.streamIds[0])) {
    throw ZentrelError(ZentrelErrorType::webRTC, "A stream id must be printable and without spaces");
  }
  return init.streamIds[0];
}

std::string GstPeerConnection::senderIdFor(const std::string& trackId) const {
  // The track's first sender is known by the track's id, which is what a
  // peer reading the "a=msid" expects; a further one that sends it too
  // (another codec of the same track) gets an id of its own.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& transceiver : transceivers_) {
    const auto& sender = transceiver->gstSender();
    if (sender->senderId() == trackId && sender->track()) return makeUuid();
  }
  return trackId;
}

int GstPeerConnection::nextPayloadType() {
  // Each m-line gets its own payload type: a receiving webrtcbin renumbers
  // the packets of a second bundled m-line that shares one. 111 stays for
  // Opus.
  std::lock_guard<std::mutex> lock(mutex_);
  int type = nextPayloadType_++;
  if (type == 111) type = nextPayloadType_++;
  if (nextPayloadType_ > 127) nextPayloadType_ = 96;
  return type;
}

void GstPeerConnection::prepareSenders() {
  std::vector<std::shared_ptr<GstRtpTransceiver>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all = transceivers_;
  }
  for (const auto& transceiver : all) {
    transceiver->gstSender()->prepare(pipeline_.get());
    if (transceiver->gstSender()->media()) carriesVideo();
  }
}

void GstPeerConnection::updateSenderMids() {
  std::vector<std::shared_ptr<GstRtpTransceiver>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all = transceivers_;
  }
  for (const auto& transceiver : all) {
    auto mid = transceiver->mid();
    if (!mid) continue;
    if (auto media = transceiver->gstSender()->media()) media->setMid(*mid);
    if (auto audio = transceiver->gstSender()->audioMedia()) audio->setMid(*mid);
  }
}

std::shared_ptr<RtpForwardingSender> GstPeerConnection::addForwardingSender(const ForwardedCodec& codec,
                                                                           const std::string& streamId,
                                                                           const std::string& trackId) {
  if (codec.kind == MediaType::data || codec.encodingName.empty() || codec.clockRate <= 0) return nullptr;
  if (!isMsidToken(streamId) || !isMsidToken(trackId)) {
    ZT_LOG_OBJ(LogLevel::warning, "GstPeerConnection",
               "Cannot forward a stream under the msid '" + streamId + " " + trackId + "'");
    return nullptr;
  }
  return EngineQueue::shared().runSync([&]() -> std::shared_ptr<RtpForwardingSender> {
    if (!open_->load()) return nullptr;
    std::shared_ptr<GstForwardingLine> line;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& known : forwardingLines_) {
        if (known->codec() == codec && known->isFree()) {
          line = known;
          break;
        }
      }
    }
    if (!line) {
      int payloadType = 0;
      if (codec.kind == MediaType::audio && codec.encodingName == "OPUS") {
        std::lock_guard<std::mutex> lock(mutex_);
        payloadType = opusPayloadTypeTaken_ ? 0 : 111;
        opusPayloadTypeTaken_ = true;
      }
      if (payloadType == 0) payloadType = nextPayloadType();
      try {
        line = GstForwardingLine::create(pipeline_.get(), webrtc_.get(), codec, payloadType);
      } catch (const std::exception& e) {
        ZT_LOG_OBJ(LogLevel::warning, "GstPeerConnection", std::string("Cannot forward a stream: ") + e.what());
        return nullptr;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        forwardingLines_.push_back(line);
        transceivers_.push_back(line->transceiver());
      }
      if (codec.kind == MediaType::video) carriesVideo();
    }
    return line->attachSender(streamId, trackId);
  });
}

std::vector<std::shared_ptr<RtpTransceiver>> GstPeerConnection::transceivers() const {
  if (!open_->load()) {
    std::lock_guard<std::mutex> lock(mutex_);
    return {transceivers_.begin(), transceivers_.end()};
  }
  std::vector<std::shared_ptr<RtpTransceiver>> result;
  GArray* natives = nullptr;
  g_signal_emit_by_name(webrtc_.get(), "get-transceivers", &natives);
  for (guint i = 0; natives && i < natives->len; ++i) {
    GstWebRTCRTPTransceiver* native = g_array_index(natives, GstWebRTCRTPTransceiver*, i);
    GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
    g_object_get(native, "kind", &kind, nullptr);
    // Made by webrtcbin for a remote offer's m-line when not known yet.
    result.push_back(wrapperOf(native, kind == GST_WEBRTC_KIND_AUDIO ? MediaType::audio : MediaType::video));
  }
  if (natives) g_array_unref(natives);
  return result;
}

std::vector<std::shared_ptr<RtpSender>> GstPeerConnection::senders() const {
  std::vector<std::shared_ptr<RtpSender>> result;
  for (const auto& transceiver : transceivers()) result.push_back(transceiver->sender());
  return result;
}

bool GstPeerConnection::removeTrack(std::shared_ptr<RtpSender> sender) {
  if (!sender) return false;
  auto owner = ownerOf(sender.get(), nullptr);
  if (!owner || !owner->gstSender()->removeTrack()) return false;
  // webrtcbin 1.22 cannot remove a track: the m-line stops sending and the
  // caller renegotiates.
  const RtpTransceiverDirection direction = owner->direction();
  owner->setDirection(direction == RtpTransceiverDirection::sendRecv ? RtpTransceiverDirection::recvOnly
                                                                     : RtpTransceiverDirection::inactive);
  return true;
}

// -- statistics ------------------------------------------------------------------------

OwnStats GstPeerConnection::ownStats() const {
  OwnStats own;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& weak : channels_) {
    if (auto channel = weak.lock()) {
      own.channels.push_back(channel->stats());
      if (own.channels.back().wasOpened) ++own.channelsOpened;
      if (own.channels.back().wasOpened && own.channels.back().state == DataChannelState::closed) ++own.channelsClosed;
    }
  }
  return own;
}

void GstPeerConnection::statistics(StatsCompletion completion) {
  if (!open_->load()) {
    complete([completion = std::move(completion), own = ownStats()] { completion(normaliseStats(nullptr, own)); });
    return;
  }
  GstPromise* promise = makePromise([weak = weak_from_this(), completion = std::move(completion)](
                                        GstPromiseResult, const GstStructure* reply) {
    OwnStats own;
    if (auto self = weak.lock()) own = self->ownStats();
    complete([completion, report = normaliseStats(reply, own)] { completion(report); });
  });
  g_signal_emit_by_name(webrtc_.get(), "get-stats", nullptr, promise);
  gst_promise_unref(promise);
}

std::shared_ptr<GstRtpTransceiver> GstPeerConnection::ownerOf(const RtpSender* sender,
                                                             const RtpReceiver* receiver) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& transceiver : transceivers_) {
    if ((sender && transceiver->sender().get() == sender) || (receiver && transceiver->receiver().get() == receiver)) {
      return transceiver;
    }
  }
  return nullptr;
}

std::optional<StreamView> GstPeerConnection::senderView(const std::shared_ptr<RtpSender>& sender) const {
  auto owner = ownerOf(sender.get(), nullptr);
  if (!owner) return std::nullopt;
  StreamView view;
  view.direction = StreamView::Direction::send;
  view.mid = owner->mid();
  if (auto track = sender->track()) view.trackId = track->trackId();
  // A sender without a media path (no track, or not negotiated yet) has no
  // streams of its own. An audio sender has one, without layers.
  if (auto audio = owner->gstSender()->audioMedia()) {
    StreamView::Layer layer;
    layer.ssrc = audio->ssrc();
    view.layers.push_back(std::move(layer));
  }
  for (const SentLayer& sent : sender->layers()) {
    StreamView::Layer layer;
    layer.rid = sent.rid;
    layer.ssrc = sent.ssrc;
    layer.active = sent.isActive;
    layer.framesEncoded = sent.framesEncoded;
    layer.keyFramesEncoded = sent.keyFramesEncoded;
    if (sent.frameWidth > 0 && sent.frameHeight > 0) {
      layer.frameWidth = static_cast<std::uint32_t>(sent.frameWidth);
      layer.frameHeight = static_cast<std::uint32_t>(sent.frameHeight);
    }
    view.layers.push_back(std::move(layer));
  }
  return view;
}

std::optional<StreamView> GstPeerConnection::receiverView(const std::shared_ptr<RtpReceiver>& receiver) const {
  auto owner = ownerOf(nullptr, receiver.get());
  if (!owner) return std::nullopt;
  StreamView view;
  view.direction = StreamView::Direction::receive;
  view.mid = owner->mid();
  if (auto track = receiver->track()) view.trackId = track->trackId();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto audio = audioSsrcs_.find(receiver.get()); audio != audioSsrcs_.end()) {
      StreamView::Layer layer;
      layer.ssrc = audio->second;
      view.layers.push_back(std::move(layer));
    }
  }
  for (const ReceivedLayer& received : receiver->layers()) {
    if (received.ssrc == 0) continue;  // no packet yet: its SSRC is not known
    StreamView::Layer layer;
    layer.rid = received.rid;
    layer.ssrc = received.ssrc;
    layer.framesReceived = received.framesReceived;
    layer.framesDecoded = received.framesDecoded;
    if (received.frameWidth > 0 && received.frameHeight > 0) {
      layer.frameWidth = static_cast<std::uint32_t>(received.frameWidth);
      layer.frameHeight = static_cast<std::uint32_t>(received.frameHeight);
    }
    view.layers.push_back(std::move(layer));
  }
  return view;
}

void GstPeerConnection::requestStreamStatistics(std::function<StreamView()> view, StreamStatsReply onReply) {
  if (!open_->load()) {
    onReply(nullptr, view(), StatsClock::now());
    return;
  }
  GstPromise* promise = makePromise([view = std::move(view), onReply = std::move(onReply)](
                                        GstPromiseResult, const GstStructure* reply) {
    // The layers' counters are read as the reply arrives, so that they
    // and webrtcbin's counters describe the same moment.
    onReply(reply, view(), StatsClock::now());
  });
  g_signal_emit_by_name(webrtc_.get(), "get-stats", nullptr, promise);
  gst_promise_unref(promise);
}

void GstPeerConnection::statisticsForSender(std::shared_ptr<RtpSender> sender, StatsCompletion completion) {
  auto first = senderView(sender);
  if (!first) throw ZentrelError(ZentrelErrorType::webRTC, "The sender is not one of this connection's");
  requestStreamStatistics(
      [weak = weak_from_this(), sender, fallback = std::move(*first)] {
        auto self = weak.lock();
        auto now = self ? self->senderView(sender) : std::nullopt;
        return now ? *now : fallback;
      },
      [completion = std::move(completion)](const GstStructure* reply, const StreamView& view, const StatsClock& clock) {
        complete([completion, report = normaliseStreamStats(reply, view, clock)] { completion(report); });
      });
}

void GstPeerConnection::statisticsForReceiver(std::shared_ptr<RtpReceiver> receiver, StatsCompletion completion) {
  auto first = receiverView(receiver);
  if (!first) throw ZentrelError(ZentrelErrorType::webRTC, "The receiver is not one of this connection's");
  requestStreamStatistics(
      [weak = weak_from_this(), receiver, fallback = std::move(*first)] {
        auto self = weak.lock();
        auto now = self ? self->receiverView(receiver) : std::nullopt;
        return now ? *now : fallback;
      },
      [completion = std::move(completion)](const GstStructure* reply, const StreamView& view, const StatsClock& clock) {
        complete([completion, report = normaliseStreamStats(reply, view, clock)] { completion(report); });
      });
}

}  // namespace zentrel::rtc::gst
