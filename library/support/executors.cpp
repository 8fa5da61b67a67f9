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

}  // namespace

boost::asio::thread_pool& Executors::pool() {
  // Stopped and joined at exit. At least four threads so that a slow handler
  // on a two-core machine cannot starve timers and delegate queues.
  static boost::asio::thread_pool instance(std::max(4u, std::thread::hardware_concurrency()));
  return instance;
}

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
