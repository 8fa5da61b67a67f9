/*
 * Turns webrtcbin's "get-stats" reply, a structure of nested structures, into reports keyed by
 * record id. Both report functions first pass the reply through the same normalising step, which
 * converts each entry's names, values and time stamps and then repairs the candidate ids across
 * all records. One of them keeps the whole connection and adds the engine's own data-channel
 * figures; the other picks the records of given SSRCs and follows their references to the shared
 * records behind them. The caller's clock pair ties the monotonic stamps to the epoch.
 */
#include "engine/gst/gst_stats.h"

#include <gst/webrtc/webrtc.h>

#include <cctype>
#include <deque>
#include <set>

namespace zentrel::rtc::gst {

namespace {

// Switches on the fundamental type, so that registered enum types land in the enum case. Integers
// widen to 64 bits with their signedness kept, which is why readers such as ssrcValue look for
// both kinds.
std::optional<StatsValue> toStatsValue(const GValue* value) {
  const GType type = G_VALUE_TYPE(value);
  switch (G_TYPE_FUNDAMENTAL(type)) {
    case G_TYPE_BOOLEAN: return StatsValue(static_cast<bool>(g_value_get_boolean(value)));
    case G_TYPE_INT: return StatsValue(static_cast<std::int64_t>(g_value_get_int(value)));
    case G_TYPE_UINT: return StatsValue(static_cast<std::uint64_t>(g_value_get_uint(value)));
    case G_TYPE_INT64: return StatsValue(static_cast<std::int64_t>(g_value_get_int64(value)));
    case G_TYPE_UINT64: return StatsValue(static_cast<std::uint64_t>(g_value_get_uint64(value)));
    case G_TYPE_LONG: return StatsValue(static_cast<std::int64_t>(g_value_get_long(value)));
    case G_TYPE_ULONG: return StatsValue(static_cast<std::uint64_t>(g_value_get_ulong(value)));
    case G_TYPE_DOUBLE: return StatsValue(g_value_get_double(value));
    case G_TYPE_FLOAT: return StatsValue(static_cast<double>(g_value_get_float(value)));
    case G_TYPE_STRING: {
      const gchar* text = g_value_get_string(value);
      return StatsValue(std::string(text ? text : ""));
    }
    case G_TYPE_ENUM: {
      GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_ref(type));
      GEnumValue* entry = g_enum_get_value(klass, g_value_get_enum(value));
      std::optional<StatsValue> result;
      // The nick belongs to the class, so it is copied before the class is released. A number the
      // enum does not know gives no value, and the member is left out.
      if (entry) result = StatsValue(std::string(entry->value_nick));
      g_type_class_unref(klass);
      return result;
    }
    default: return std::nullopt;  // nested structures and lists: GStreamer-only detail
  }
}

// An entry without a type, or with one the enum does not know, gives an empty name, which makes
// normaliseEntries drop it.
std::string statsTypeName(const GstStructure* entry) {
  GstWebRTCStatsType type;
  if (!gst_structure_get(entry, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) return "";
  GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_ref(GST_TYPE_WEBRTC_STATS_TYPE));
  GEnumValue* value = g_enum_get_value(klass, type);
  // The nicks are the W3C names: "outbound-rtp", "candidate-pair"...
  std::string name = value ? value->value_nick : "";
  g_type_class_unref(klass);
  return name;
}

// Type, id and time stamp go to fields of their own; the other convertible fields become members
// under camelCase names. The corrections after the loop therefore look members up by their
// converted names.
Statistics normaliseEntry(const GstStructure* entry, const StatsClock& clock) {
  Statistics stats;
  stats.type = statsTypeName(entry);
  if (const gchar* id = gst_structure_get_string(entry, "id")) stats.id = id;
  double timestamp = 0;
  if (gst_structure_get_double(entry, "timestamp", &timestamp)) stats.timestampUs = clock.toEpochUs(timestamp);
  const gint count = gst_structure_n_fields(entry);
  for (gint i = 0; i < count; ++i) {
    const std::string name = gst_structure_nth_field_name(entry, i);
    if (name == "type" || name == "id" || name == "timestamp") continue;
    if (auto value = toStatsValue(gst_structure_get_value(entry, name.c_str()))) {
      stats.values.emplace(camelCaseKey(name), std::move(*value));
    }
  }
  // webrtcbin writes an empty URL for a candidate that came from no server.
  if (auto url = stats.values.find("url"); url != stats.values.end() && url->second == StatsValue(std::string())) {
    stats.values.erase(url);
  }
  // The sender's clock from its last sender report, which webrtcbin gives
  // in NTP seconds (since 1900), and 0 before the first one.
  if (auto remote = stats.values.find("remoteTimestamp"); remote != stats.values.end()) {
    const double* ntp = std::get_if<double>(&remote->second);
    constexpr double kNtpToUnixSeconds = 2208988800.0;
    // Seconds of 3908988800 become 1700000000 since the Unix epoch, stored as 1.7e15 microseconds.
    // Zero, any other value up to the offset, or a member that is not a double is erased rather
    // than reported as a time before 1970.
    if (ntp && *ntp > kNtpToUnixSeconds) {
      remote->second = (*ntp - kNtpToUnixSeconds) * 1e6;
    } else {
      stats.values.erase(remote);
    }
  }
  return stats;
}

}  // namespace

std::string camelCaseKey(const std::string& key) {
  std::string out;
  bool upper = false;
  for (char c : key) {
    if (c == '-' || c == '_') {
      // A separator at the very start does not raise the next letter, so "-foo" gives "foo". Runs
      // of separators act as one, and a trailing one vanishes.
      upper = !out.empty();
      continue;
    }
    // toupper is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

StatsClock StatsClock::now() {
  // The clocks are read back to back because their difference converts every stamp. With real time
  // at 1000000000 us and monotonic time at 5000000 us, a stamp of 4000 ms is one second old and
  // becomes 999000000 us.
  return StatsClock{static_cast<double>(g_get_real_time()), static_cast<double>(g_get_monotonic_time())};
}

namespace {

// Gives nullopt both for a missing member and for one that holds something other than text.
std::optional<std::string> textValue(const Statistics& stats, const std::string& name) {
  auto found = stats.values.find(name);
  if (found == stats.values.end()) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&found->second)) return *text;
  return std::nullopt;
}

// Accepts either integer kind. Narrowing a negative signed value to 32 bits restores the unsigned
// SSRC with the same bits.
std::optional<std::uint32_t> ssrcValue(const Statistics& stats) {
  auto found = stats.values.find("ssrc");
  if (found == stats.values.end()) return std::nullopt;
  if (const auto* u = std::get_if<std::uint64_t>(&found->second)) return static_cast<std::uint32_t>(*u);
  if (const auto* i = std::get_if<std::int64_t>(&found->second)) return static_cast<std::uint32_t>(*i);
  return std::nullopt;
}

// webrtcbin 1.22 swaps the sides in its candidate ids: the local candidate
// is named "ice-candidate-remote_..." and the other way round, and the
// pair's references follow the ids, not the types. The record types are
// right (each peer's local candidate is the other's remote one), so ids
// are renamed after their type and the pair's references sorted by the
// type of the candidate they name.
void fixCandidateIds(std::map<std::string, Statistics>& all) {
  static const char* const local = "ice-candidate-local_";
  static const char* const remote = "ice-candidate-remote_";
  // `renamed` maps each candidate's old id to its new one, and `typeOf` is keyed by the new id.
  // Both must be complete before any pair is handled, since a pair may come before its candidates
  // in the map.
  std::map<std::string, std::string> renamed;
  std::map<std::string, std::string> typeOf;
  for (const auto& [id, stats] : all) {
    const bool isLocal = stats.type == "local-candidate";
    if (!isLocal && stats.type != "remote-candidate") continue;
    const std::string& wrong = isLocal ? remote : local;
    // A "local-candidate" called "ice-candidate-remote_7" becomes "ice-candidate-local_7". An id
    // without the opposite side's prefix is kept, so one that already fits its type is not
    // touched.
    std::string fixed = id.rfind(wrong, 0) == 0 ? (isLocal ? local : remote) + id.substr(wrong.size()) : id;
    typeOf[fixed] = stats.type;
    renamed[id] = std::move(fixed);
  }
  if (renamed.empty()) return;
  // The records are keyed by id and map keys cannot be changed in place, so a new map is built and
  // swapped in at the end.
  std::map<std::string, Statistics> result;
  for (auto& [id, stats] : all) {
    if (auto it = renamed.find(id); it != renamed.end()) stats.id = it->second;
    if (stats.type == "candidate-pair") {
      std::optional<std::string> localId, remoteId;
      for (const char* member : {"localCandidateId", "remoteCandidateId"}) {
        auto text = textValue(stats, member);
        if (!text) continue;
        auto it = renamed.find(*text);
        // If localCandidateId is "ice-candidate-local_9" and that record is a remote candidate,
        // the target becomes "ice-candidate-remote_9" and is stored as the remote side.
        const std::string target = it == renamed.end() ? *text : it->second;
        // A reference to a candidate absent from the reply has no known type, so it stays on the
        // side its member name gives.
        auto type = typeOf.find(target);
        if (type == typeOf.end()) {
          (std::string(member) == "localCandidateId" ? localId : remoteId) = target;
        } else {
          (type->second == "local-candidate" ? localId : remoteId) = target;
        }
      }
      // Both members are cleared before writing, or a side left without a candidate would keep its
      // old reference.
      stats.values.erase("localCandidateId");
      stats.values.erase("remoteCandidateId");
      if (localId) stats.values["localCandidateId"] = *localId;
      if (remoteId) stats.values["remoteCandidateId"] = *remoteId;
    }
    // The key is copied out first, because `stats`, its id included, is moved in the same call.
    std::string key = stats.id;
    result.emplace(std::move(key), std::move(stats));
  }
  all = std::move(result);
}

// A null reply gives an empty map. Fields of the reply that are not structures are skipped, as are
// entries lacking a type or an id. The id repair runs last because it needs the candidates and the
// pairs together.
std::map<std::string, Statistics> normaliseEntries(const GstStructure* reply, const StatsClock& clock) {
  std::map<std::string, Statistics> all;
  if (!reply) return all;
  const gint count = gst_structure_n_fields(reply);
  for (gint i = 0; i < count; ++i) {
    const GValue* value = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
    if (!GST_VALUE_HOLDS_STRUCTURE(value)) continue;
    Statistics stats = normaliseEntry(gst_value_get_structure(value), clock);
    if (stats.type.empty() || stats.id.empty()) continue;
    std::string key = stats.id;
    all.emplace(std::move(key), std::move(stats));
  }
  fixCandidateIds(all);
  return all;
}

// Queues the id a member names; a record without that member adds nothing.
void addReference(const Statistics& stats, const char* member, std::deque<std::string>& wanted) {
  if (auto id = textValue(stats, member)) wanted.push_back(*id);
}

}  // namespace

StatsReport normaliseStreamStats(const GstStructure* reply, const StreamView& view, const StatsClock& clock) {
  std::map<std::string, Statistics> all = normaliseEntries(reply, clock);
  const bool sending = view.direction == StreamView::Direction::send;
  const std::string own = sending ? "outbound-rtp" : "inbound-rtp";
  // The remote record of a sent stream is the peer's view of receiving it, hence
  // "remote-inbound-rtp" when sending, and the reverse when receiving.
  const std::string remote = sending ? "remote-inbound-rtp" : "remote-outbound-rtp";
  std::map<std::uint32_t, const StreamView::Layer*> layers;
  // Points into `view.layers`, which stays unchanged during this call. If two layers share an
  // SSRC, the later one is used.
  for (const auto& layer : view.layers) layers[layer.ssrc] = &layer;

  StatsReport report;
  report.timestampUs = clock.realNowUs;
  std::deque<std::string> wanted;
  for (auto& [id, stats] : all) {
    if (stats.type != own && stats.type != remote) continue;
    const auto ssrc = ssrcValue(stats);
    // Records without an SSRC, or with one the view does not list, are left out here together with
    // their references.
    auto layer = ssrc ? layers.find(*ssrc) : layers.end();
    if (layer == layers.end()) continue;
    if (stats.type == own) {
      const StreamView::Layer& known = *layer->second;
      auto set = [&](const char* member, const auto& value) {
        // Overwrites webrtcbin's figure only when the view has one; an unset counter leaves the
        // reported value alone.
        if (value) stats.values[member] = static_cast<std::uint64_t>(*value);
      };
      if (view.mid) stats.values["mid"] = *view.mid;
      set("frameWidth", known.frameWidth);
      set("frameHeight", known.frameHeight);
      if (sending) {
        if (!known.rid.empty()) stats.values["rid"] = known.rid;
        if (known.active) stats.values["active"] = *known.active;
        set("framesEncoded", known.framesEncoded);
        set("keyFramesEncoded", known.keyFramesEncoded);
      } else {
        if (view.trackId) stats.values["trackIdentifier"] = *view.trackId;
        set("framesReceived", known.framesReceived);
        set("framesDecoded", known.framesDecoded);
      }
    }
    // Remote records queue their references too, though only the stream's own record is completed
    // from the view.
    for (const char* member : {"codecId", "transportId"}) addReference(stats, member, wanted);
    // Stored as a copy, so that `all` stays whole for the lookups below.
    report.statistics.emplace(id, stats);
  }
  // What the streams refer to, and what that refers to in turn; never
  // another stream's records.
  // Never destroyed: statistics replies still arrive while the process ends.
  static const auto* const shared = new std::set<std::string>{
      "codec", "transport", "candidate-pair", "local-candidate", "remote-candidate", "certificate"};
  while (!wanted.empty()) {
    const std::string id = wanted.front();
    wanted.pop_front();
    auto found = all.find(id);
    // Skipping ids already in the report is what ends the walk when records refer to each other,
    // as when a transport names a pair that names the transport again. The type check stops a
    // reference from pulling in a stream record.
    if (found == all.end() || !shared->count(found->second.type) || report.statistics.count(id)) continue;
    const Statistics& stats = found->second;
    // One list serves all the shared types: a transport leads to its selected pair and
    // certificates, a pair to its two candidates, a certificate to its issuer.
    for (const char* member : {"transportId", "selectedCandidatePairId", "localCertificateId", "remoteCertificateId",
                               "localCandidateId", "remoteCandidateId", "issuerCertificateId"}) {
      addReference(stats, member, wanted);
    }
    report.statistics.emplace(id, stats);
  }
  return report;
}

// Keeps every normalised record of the connection, then appends one "data-channel" record for each
// channel in `own`.
StatsReport normaliseStats(const GstStructure* reply, const OwnStats& own, const StatsClock& clock) {
  StatsReport report;
  report.timestampUs = clock.realNowUs;
  for (auto& [id, stats] : normaliseEntries(reply, clock)) {
    if (stats.type == "peer-connection") {
      // Assigned rather than emplaced, so the engine's counts replace whatever webrtcbin reported
      // under these names.
      stats.values["dataChannelsOpened"] = static_cast<std::uint64_t>(own.channelsOpened);
      stats.values["dataChannelsClosed"] = static_cast<std::uint64_t>(own.channelsClosed);
      // webrtcbin's requested/accepted counts are as unreliable; W3C
      // dropped them, and so do we.
      stats.values.erase("dataChannelsRequested");
      stats.values.erase("dataChannelsAccepted");
    }
    report.statistics.emplace(id, std::move(stats));
  }
  for (std::size_t i = 0; i < own.channels.size(); ++i) {
    const OwnStats::Channel& channel = own.channels[i];
    Statistics stats;
    // The record id comes from the position in `own.channels`, not from the channel's own id,
    // which starts at -1 and so could not tell new channels apart. A channel keeps its record id
    // between reports only while its position stays the same.
    stats.id = "DC" + std::to_string(i);
    stats.type = "data-channel";
    stats.timestampUs = clock.realNowUs;
    stats.values["label"] = channel.label;
    stats.values["protocol"] = channel.protocol;
    stats.values["dataChannelIdentifier"] = static_cast<std::int64_t>(channel.id);
    stats.values["state"] = std::string(toString(channel.state));
    stats.values["messagesSent"] = channel.messagesSent;
    stats.values["bytesSent"] = channel.bytesSent;
    stats.values["messagesReceived"] = channel.messagesReceived;
    stats.values["bytesReceived"] = channel.bytesReceived;
    // emplace keeps an existing record, so a webrtcbin entry with the same id would win over this
    // one.
    report.statistics.emplace(stats.id, std::move(stats));
  }
  return report;
}

}  // namespace zentrel::rtc::gst
