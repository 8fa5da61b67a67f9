#include "support/executors.h"

#include "support/openssl_runtime.h"

#include <boost/asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace zentrel {
namespace {

struct MainExecutor {
  std::mutex mutex;
  Executor executor;
};

// Never destroyed: it is made on first use, after the pools, so a static
// would be destroyed before them, while pool work ending at exit may still
// ask for the main executor.
MainExecutor& mainExecutorSlot() {
  static auto* const slot = new MainExecutor();
  return *slot;
}

// The library's two pools live and end together: work on either may post to
// the other, so at exit both are joined (or stopped) before either is
// destroyed (a post to a stopped pool is dropped, never a use after free).
//
// The process's exit runs in this order, from this destructor:
//  1. the work in flight on the pools finishes, for at most 3 s, while
//     everything it uses still runs (the engine's queue included: a
//     connection's teardown takes several steps there);
//  2. the hooks registered with `atPoolsEnd`: the engine's queue stops
//     what is still open and joins its thread;
//  3. the pools stop (when step 1 ran out of time) and are joined.
struct Pools {
  // At least four threads so that a slow handler on a two-core machine
  // cannot starve timers and delegate queues.
  // On the heap: at exit they may have to be abandoned (see below).
  boost::asio::thread_pool* sharedPool = new boost::asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
  boost::asio::thread_pool* blockingPool = new boost::asio::thread_pool(4);
  boost::asio::thread_pool& shared = *sharedPool;
  boost::asio::thread_pool& blocking = *blockingPool;

  std::mutex hooksMutex;
  std::vector<std::function<void()>> endHooks;

  ~Pools() {
    // Work still in flight at exit (a delegate call, the tasks queued behind
    // it, a connection's teardown) gets a bounded time to finish first.
    // Stopping at once would abandon coroutines that others wait for, and
    // whatever such a chain holds would never be released.
    auto drained = std::make_shared<std::promise<void>>();
    std::future<void> done = drained->get_future();
    std::thread joiner([this, drained] {
      shared.join();
      blocking.join();
      drained->set_value();
    });
    const bool finished = done.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    std::vector<std::function<void()>> hooks;
    {
      std::lock_guard<std::mutex> lock(hooksMutex);
      hooks = std::move(endHooks);
    }
    for (auto hook = hooks.rbegin(); hook != hooks.rend(); ++hook) (*hook)();
    if (!finished) {
      shared.stop();
      blocking.stop();
    }
    // Stopping cannot interrupt a handler that is running. An application's
    // blocking handler (an RPC method) that never returns would hold the
    // process at exit for ever, so after a further bounded wait its thread
    // and the pools are deliberately abandoned: never destroyed (the joiner
    // and that thread still use them), and the process ends with them.
    if (done.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      joiner.detach();
      return;
    }
    joiner.join();
    delete sharedPool;
    delete blockingPool;
  }
};

Pools& pools() {
  // Before the first pool thread: threads that use TLS must not meet
  // OpenSSL's at-exit clean-up.
  ensureOpenSslInitialized();
  static Pools instance;
  return instance;
}

}  // namespace

boost::asio::thread_pool& Executors::pool() { return pools().shared; }

boost::asio::thread_pool& Executors::blockingPool() { return pools().blocking; }

Executor Executors::shared() { return pool().get_executor(); }

Executor Executors::makeStrand() { return boost::asio::make_strand(pool().get_executor()); }

namespace {
thread_local bool markedLibraryThread = false;
}  // namespace

bool Executors::isLibraryThread() {
  return markedLibraryThread || pool().get_executor().running_in_this_thread();
}

void Executors::markLibraryThread() { markedLibraryThread = true; }

bool Executors::isRunningIn(const Executor& strand) {
  const auto* target = strand.target<boost::asio::strand<boost::asio::thread_pool::executor_type>>();
  return target && target->running_in_this_thread();
}

void Executors::atPoolsEnd(std::function<void()> hook) {
  auto& instance = pools();
  std::lock_guard<std::mutex> lock(instance.hooksMutex);
  instance.endHooks.push_back(std::move(hook));
}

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
