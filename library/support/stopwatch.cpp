#include "support/stopwatch.h"

#include <charconv>
#include <cmath>
#include <ctime>

namespace zentrel {
namespace {

// Round half away from zero to two decimals.
double round2(double value) { return std::round(value * 100) / 100; }

// Shortest text that reads back as the same double, with at least one digit
// after the point ("1.0", "0.12").
std::string shortest(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  if (text.find_first_of(".eE") == std::string::npos && text.find_first_of("ni") == std::string::npos) {
    text += ".0";
  }
  return text;
}

}  // namespace

Stopwatch::Stopwatch(std::string label) : label(std::move(label)), start(now()) {}

double Stopwatch::now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void Stopwatch::split(std::string splitLabel) { splits.push_back(Entry{std::move(splitLabel), now()}); }

double Stopwatch::total() const {
  if (splits.empty()) return 0;
  return splits.back().time - start;
}

std::string Stopwatch::description() const {
  std::string text = "Stopwatch(" + label + ", ";
  double previous = start;
  for (const Entry& entry : splits) {
    text += entry.label + " +" + shortest(round2(entry.time - previous)) + "s, ";
    previous = entry.time;
  }
  text += "total " + shortest(round2(total())) + "s)";
  return text;
}

}  // namespace zentrel
