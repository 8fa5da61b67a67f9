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
      std::printf("room_connect: memory with one room connected: %ld KiB resident (%ld KiB before connecting; the server runs in the same process)\n",
                  residentKilobytes(), before);
    }
    room->disconnect();
  }
  std::sort(millis.begin(), millis.end());
  std::printf("room_connect: connect to connected on loopback: median %.1f ms, min %.1f ms, max %.1f ms (%d rounds)\n",
              (millis[rounds / 2 - 1] + millis[rounds / 2]) / 2, millis.front(), millis.back(), rounds);
  server->stop();
  return 0;
}
