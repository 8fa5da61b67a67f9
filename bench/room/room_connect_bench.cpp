// Prints the time from `connect` to `connected` on loopback (median of 20
// rounds against the in-process local server) and the process's memory once
// one room is connected.
#include <zentrel/room.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_result.h"
#include "bench_server.h"

namespace {

long residentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main() {
  auto server = zentrel::bench::startBenchServer();
  const long before = residentKilobytes();

  constexpr int rounds = 20;
  std::vector<double> millis;
  for (int i = 0; i < rounds; ++i) {
    auto room = zentrel::Room::create();
    const auto token = server->mintToken("bench-" + std::to_string(i), "bench");
    const auto start = std::chrono::steady_clock::now();
    room->connect(server->url(), token);
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (i == 0) {
      const long after = residentKilobytes();
      std::printf("room_connect: memory with one room connected: %ld KiB resident (%ld KiB before connecting; the server runs in the same process)\n",
                  after, before);
      // Includes the engine's start-up and the server's side of the session.
      zentrel::bench::reportResult("room_connect", {"resident memory added by the first room",
                                                    static_cast<double>(after - before), "KiB"});
    }
    room->disconnect();
  }
  std::sort(millis.begin(), millis.end());
  const double median = (millis[rounds / 2 - 1] + millis[rounds / 2]) / 2;
  std::printf("room_connect: connect to connected on loopback: median %.1f ms, min %.1f ms, max %.1f ms (%d rounds)\n",
              median, millis.front(), millis.back(), rounds);
  zentrel::bench::reportResult("room_connect", {"connect to connected, median", median, "ms"});
  server->stop();
  return 0;
}
