#include "engine/gst/gst_stats.h"

#include <gst/webrtc/webrtc.h>

#include <cctype>

namespace zentrel::rtc::gst {

namespace {

struct Clock {
  double realNowUs;
  double monotonicNowUs;
  double toEpochUs(double monotonicMs) const { return realNowUs - (monotonicNowUs - monotonicMs * 1000.0); }
};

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
      if (entry) result = StatsValue(std::string(entry->value_nick));
      g_type_class_unref(klass);
      return result;
    }
    default: return std::nullopt;  // nested structures and lists: GStreamer-only detail
  }
}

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

Statistics normaliseEntry(const GstStructure* entry, const Clock& clock) {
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
  return stats;
}

}  // namespace

std::string camelCaseKey(const std::string& key) {
  std::string out;
  bool upper = false;
  for (char c : key) {
    if (c == '-' || c == '_') {
      upper = !out.empty();
      continue;
    }
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

StatsReport normaliseStats(const GstStructure* reply, const OwnStats& own) {
  const Clock clock{static_cast<double>(g_get_real_time()), static_cast<double>(g_get_monotonic_time())};
  StatsReport report;
  report.timestampUs = clock.realNowUs;
  if (reply) {
    const gint count = gst_structure_n_fields(reply);
    for (gint i = 0; i < count; ++i) {
      const GValue* value = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
      if (!GST_VALUE_HOLDS_STRUCTURE(value)) continue;
      Statistics stats = normaliseEntry(gst_value_get_structure(value), clock);
      if (stats.type.empty() || stats.id.empty()) continue;
      if (stats.type == "peer-connection") {
        stats.values["dataChannelsOpened"] = static_cast<std::uint64_t>(own.channelsOpened);
        stats.values["dataChannelsClosed"] = static_cast<std::uint64_t>(own.channelsClosed);
        // webrtcbin's requested/accepted counts are as unreliable; W3C
        // dropped them, and so do we.
        stats.values.erase("dataChannelsRequested");
        stats.values.erase("dataChannelsAccepted");
      }
      report.statistics.emplace(stats.id, std::move(stats));
    }
  }
  for (std::size_t i = 0; i < own.channels.size(); ++i) {
    const OwnStats::Channel& channel = own.channels[i];
    Statistics stats;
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
    report.statistics.emplace(stats.id, std::move(stats));
  }
  return report;
}

}  // namespace zentrel::rtc::gst
