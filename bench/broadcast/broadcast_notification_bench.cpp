// Delay from a post to the observer's call across two notification centers
// over one directory (as between two processes: only the sockets are
// shared), next to the least such a wake-up can cost: one byte over a
// connected Unix datagram socket pair to a thread waiting in poll(), which
// then calls the same kind of observer. The two alternate, so that load
// from elsewhere on the machine falls on both alike.
#include "bench_result.h"
#include "platform/cross_process_notification_center.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using zentrel::platform::CrossProcessNotificationCenter;
using Clock = std::chrono::steady_clock;

namespace {

// Counts calls and stamps the latest one, as both observers do.
struct Arrivals {
  std::mutex mutex;
  std::condition_variable called;
  int count = 0;
  Clock::time_point arrived;

  void call() {
    std::lock_guard lock(mutex);
    arrived = Clock::now();
    ++count;
    called.notify_one();
  }

  // Runs `post` and returns the microseconds until the call it causes.
  double time(const std::function<void()>& post) {
    int expected;
    {
      std::lock_guard lock(mutex);
      expected = count + 1;
    }
    const auto start = Clock::now();
    post();
    std::unique_lock lock(mutex);
    called.wait(lock, [&] { return count >= expected; });
    return std::chrono::duration<double, std::micro>(arrived - start).count();
  }
};

// The reference: a reader thread on one end of a datagram socket pair.
class RawWakeup {
 public:
  explicit RawWakeup(Arrivals& arrivals) {
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds_) != 0) std::exit(1);
    reader_ = std::thread([this, &arrivals] {
      for (;;) {
        pollfd waiting{fds_[1], POLLIN, 0};
        if (::poll(&waiting, 1, -1) < 0) continue;
        char byte = 0;
        if (::recv(fds_[1], &byte, sizeof(byte), MSG_DONTWAIT) != 1) continue;
        if (byte == 0) return;  // stop
        arrivals.call();
      }
    });
  }
  ~RawWakeup() {
    send(0);
    reader_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void post() { send(1); }

 private:
  void send(char byte) {
    if (::send(fds_[0], &byte, sizeof(byte), MSG_NOSIGNAL) != 1) std::exit(1);
  }
  int fds_[2];
  std::thread reader_;
};

struct Summary {
  double median, p99, max;
};

Summary summarise(std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  return {at(0.5), at(0.99), micros.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int posts = argc > 1 ? std::atoi(argv[1]) : 500;
  char pattern[] = "/tmp/ztbench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path dir = pattern;
  {
    auto poster = CrossProcessNotificationCenter::create(dir / "notify");
    auto observer = CrossProcessNotificationCenter::create(dir / "notify");
    Arrivals centerArrivals, rawArrivals;
    observer->addObserver("bench", [&] { centerArrivals.call(); });
    RawWakeup raw(rawArrivals);

    std::vector<double> center, direct;
    for (int i = 0; i < posts; ++i) {
      center.push_back(centerArrivals.time([&] { poster->post("bench"); }));
      direct.push_back(rawArrivals.time([&] { raw.post(); }));
    }
    const auto c = summarise(center);
    const auto d = summarise(direct);
    std::printf("Notification post to observer call, %d posts: median %.1f us, p99 %.1f us, max %.1f us\n", posts,
                c.median, c.p99, c.max);
    std::printf("Raw datagram wake-up of a polling thread:        median %.1f us, p99 %.1f us, max %.1f us\n",
                d.median, d.p99, d.max);
    std::printf("Ratio of medians: %.2f\n", c.median / d.median);
    zentrel::bench::reportResult("broadcast_notification", {"post to observer call, median", c.median, "us"},
                                 zentrel::bench::Measure{"raw datagram wake-up, median", d.median, "us"});
  }
  std::filesystem::remove_all(dir);
  return 0;
}
