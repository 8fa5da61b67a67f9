/*
 * Writes statistics captures as lines of text and parses that text back into the same structure.
 * The writer and the reader each spell out the layer members, so a new member has to be added to
 * both under one name. A capture line starts an empty record, the lines after it fill it in, and
 * an end line adds it to the result. A file that cannot be opened and an unknown line key both
 * throw.
 */
#pragma once

// Captured webrtcbin statistics, as kept in tests/engine/fixtures/: each
// capture is webrtcbin's "get-stats" reply in GStreamer's text form, with
// what the engine knew of the sender's or receiver's streams at that moment
// and the two clocks then. `engine_stats_capture` writes them; the fixture
// test reads them back.
//
//   # comment
//   capture
//   clock <real µs> <monotonic µs>
//   direction send|receive
//   mid <mid>
//   track <track id>
//   layer rid=<rid> ssrc=<ssrc> [<member>=<number> ...]
//   reply <get-stats reply>
//   end

#include "engine/gst/gst_stats.h"

#include <cstdio>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zentrel::test {

struct StatsCapture {
  rtc::gst::StreamView view;
  rtc::gst::StatsClock clock;
  std::string reply;
};

inline void writeStatsCaptures(std::ostream& out, const std::vector<StatsCapture>& captures) {
  // Seventeen significant digits let a double be read back exactly; with the default six, a
  // floating-point clock of 1700000000123456 would come out as 1.7e+15. The setting stays on the
  // stream after the return.
  out << std::setprecision(17);
  for (const auto& capture : captures) {
    const auto& view = capture.view;
    out << "capture\n";
    out << "clock " << capture.clock.realNowUs << " " << capture.clock.monotonicNowUs << "\n";
    out << "direction " << (view.direction == rtc::gst::StreamView::Direction::send ? "send" : "receive") << "\n";
    if (view.mid) out << "mid " << *view.mid << "\n";
    if (view.trackId) out << "track " << *view.trackId << "\n";
    for (const auto& layer : view.layers) {
      out << "layer rid=" << layer.rid << " ssrc=" << layer.ssrc;
      // Tests for presence, not for the value: a count of 0 is written as framesDecoded=0, while
      // an absent member leaves no field and is absent again after reading.
      auto put = [&](const char* name, const auto& value) {
        if (value) out << " " << name << "=" << static_cast<std::uint64_t>(*value);
      };
      put("active", layer.active);
      put("framesEncoded", layer.framesEncoded);
      put("keyFramesEncoded", layer.keyFramesEncoded);
      put("framesReceived", layer.framesReceived);
      put("framesDecoded", layer.framesDecoded);
      put("frameWidth", layer.frameWidth);
      put("frameHeight", layer.frameHeight);
      out << "\n";
    }
    out << "reply " << capture.reply << "\n";
    out << "end\n";
  }
}

inline std::vector<StatsCapture> readStatsCaptures(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<StatsCapture> captures;
  std::string line;
  StatsCapture current;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Only the first space separates key from value, so the spaces inside a reply stay part of it.
    // A line without a space is all key, with an empty rest.
    const auto space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    std::istringstream fields(rest);
    if (key == "capture") {
      // Clears the optional members too, so a capture without a mid or track line does not inherit
      // those of the capture before it.
      current = {};
    } else if (key == "clock") {
      fields >> current.clock.realNowUs >> current.clock.monotonicNowUs;
    } else if (key == "direction") {
      current.view.direction =
          rest == "send" ? rtc::gst::StreamView::Direction::send : rtc::gst::StreamView::Direction::receive;
    } else if (key == "mid") {
      current.view.mid = rest;
    } else if (key == "track") {
      current.view.trackId = rest;
    } else if (key == "layer") {
      rtc::gst::StreamView::Layer layer;
      std::string field;
      while (fields >> field) {
        const auto equals = field.find('=');
        const std::string name = field.substr(0, equals);
        const std::string value = field.substr(equals + 1);
        // The rid is text and has to be taken before stoull, which throws on a value that does not
        // start with a number.
        if (name == "rid") {
          layer.rid = value;
          continue;
        }
        const std::uint64_t number = std::stoull(value);
        if (name == "ssrc") layer.ssrc = static_cast<std::uint32_t>(number);
        if (name == "active") layer.active = number != 0;
        if (name == "framesEncoded") layer.framesEncoded = number;
        if (name == "keyFramesEncoded") layer.keyFramesEncoded = number;
        if (name == "framesReceived") layer.framesReceived = number;
        if (name == "framesDecoded") layer.framesDecoded = number;
        if (name == "frameWidth") layer.frameWidth = static_cast<std::uint32_t>(number);
        if (name == "frameHeight") layer.frameHeight = static_cast<std::uint32_t>(number);
      }
      current.view.layers.push_back(std::move(layer));
    } else if (key == "reply") {
      current.reply = rest;
    } else if (key == "end") {
      captures.push_back(current);
    } else {
      throw std::runtime_error("unknown line in " + path + ": " + key);
    }
  }
  return captures;
}

}  // namespace zentrel::test
