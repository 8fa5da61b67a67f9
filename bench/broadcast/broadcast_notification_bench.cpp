// Delay from a post to the observer's call across two notification centers
// over one directory (as between two processes: only the sockets are
// shared).
#include "platform/cross_process_notification_center.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

using zentrel::platform::CrossProcessNotificationCenter;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int posts = argc > 1 ? std::atoi(argv[1]) : 500;
  char pattern[] = "/tmp/ztbench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path dir = pattern;
  {
    auto poster = CrossProcessNotificationCenter::create(dir / "notify");
    auto observer = CrossProcessNotificationCenter::create(dir / "notify");
    std::mutex mutex;
    std::condition_variable called;
    int count = 0;
    Clock::time_point arrived;
    observer->addObserver("bench", [&] {
      std::lock_guard lock(mutex);
      arrived = Clock::now();
      ++count;
      called.notify_one();
    });

    std::vector<double> micros;
    for (int i = 0; i < posts; ++i) {
      const auto start = Clock::now();
      poster->post("bench");
      std::unique_lock lock(mutex);
      called.wait(lock, [&] { return count == i + 1; });
      micros.push_back(std::chrono::duration<double, std::micro>(arrived - start).count());
    }
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
    std::printf("Notification post to observer call, %d posts: median %.1f us, p99 %.1f us, max %.1f us\n",
                posts, at(0.5), at(0.99), micros.back());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
