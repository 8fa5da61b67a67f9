#include "support/executors.h"

#include <boost/asio/strand.hpp>

#include <algorithm>
#include <mutex>
#include <thread>

namespace zentrel {
namespace {

struct MainExecutor {
  std::mutex mutex;
  Executor executor;
};

MainExecutor& mainExecutorSlot() {
  static MainExecutor slot;
  return slot;
}

// The library's two pools live and end together: work on either may post to
// the other, so at exit both stop and both are joined before either is
// destroyed (a post to a stopped pool is dropped, never a use after free).
struct Pools {
  // At least four threads so that a slow handler on a two-core machine
  // cannot starve timers and delegate queues.
  boost::asio::thread_pool shared{std::max(4u, std::thread::hardware_concurrency())};
  boost::asio::thread_pool blocking{4};

  ~Pools() {
    shared.stop();
    blocking.stop();
    shared.join();
    blocking.join();
  }
};

Pools& pools() {
  static Pools instance;
  return instance;
}

}  // namespace

boost::asio::thread_pool& Executors::pool() { return pools().shared; }

boost::asio::thread_pool& Executors::blockingPool() { return pools().blocking; }

Executor Executors::shared() { return pool().get_executor(); }

Executor Executors::makeStrand() { return boost::asio::make_strand(pool().get_executor()); }

SerialQueue Executors::makeSerialQueue(std::string label) {
  return SerialQueue{std::move(label), makeStrand()};
}

Executor Executors::main() {
  auto& slot = mainExecutorSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (!slot.executor) slot.executor = makeStrand();
  return slot.executor;
}

void Executors::setMainExecutor(Executor executor) {
  auto& slot = mainExecutorSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.executor = std::move(executor);
}

}  // namespace zentrel
