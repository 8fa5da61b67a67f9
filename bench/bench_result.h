#pragma once

// How a benchmark reports a headline figure to scripts/bench: besides its
// own human-readable output, one line on standard output per figure,
//   BENCH_RESULT {"benchmark":...,"figure":...,"value":...,"unit":...,
//                 "reference":...,"reference_value":...,"reference_unit":...,"ratio":...}
// where the reference is measured in the same run (these machines are
// noisy, so only the ratio compares across runs); a figure without one
// carries nulls there. Something the run requires that did not hold (a
// missed frame, say) is one line too,
//   BENCH_FAILURE {"benchmark":...,"failure":...}
// which scripts/bench shows as the benchmark's failure.

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace zentrel::bench {

/// One measured quantity: what it is, its value and its unit ("ms", "MB/s").
struct Measure {
  std::string name;
  double value;
  std::string unit;
};

namespace detail {

inline std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// JSON has no NaN or infinity: a figure that could not be measured is null.
inline std::string jsonNumber(double value) {
  if (!std::isfinite(value)) return "null";
  char text[32];
  std::snprintf(text, sizeof(text), "%.6g", value);
  return text;
}

}  // namespace detail

/// Prints the BENCH_RESULT line of `figure`, next to `reference` and their
/// ratio (figure / reference) when there is one.
inline void reportResult(std::string_view benchmark, const Measure& figure,
                         const std::optional<Measure>& reference = std::nullopt) {
  using detail::jsonNumber;
  using detail::jsonString;
  std::string line = "BENCH_RESULT {\"benchmark\":" + jsonString(benchmark) + ",\"figure\":" + jsonString(figure.name) +
                     ",\"value\":" + jsonNumber(figure.value) + ",\"unit\":" + jsonString(figure.unit);
  if (reference) {
    line += ",\"reference\":" + jsonString(reference->name) + ",\"reference_value\":" + jsonNumber(reference->value) +
            ",\"reference_unit\":" + jsonString(reference->unit) +
            ",\"ratio\":" + jsonNumber(figure.value / reference->value);
  } else {
    line += ",\"reference\":null,\"reference_value\":null,\"reference_unit\":null,\"ratio\":null";
  }
  line += "}\n";
  // One write per line, flushed: the line stays whole even if the program
  // dies later.
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

/// Prints the BENCH_FAILURE line of `failure`; the benchmark also exits
/// with a failing status.
inline void reportFailure(std::string_view benchmark, std::string_view failure) {
  const std::string line = "BENCH_FAILURE {\"benchmark\":" + detail::jsonString(benchmark) +
                           ",\"failure\":" + detail::jsonString(failure) + "}\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace zentrel::bench
