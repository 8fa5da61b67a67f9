#include "engine/engine_queue.h"

#include "support/executors.h"

#include <zentrel/logging.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <mutex>
#include <vector>

namespace zentrel::rtc {

struct EngineQueue::Context {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::mutex mutex;
  std::vector<std::function<void()>> shutdownHooks;
  bool shutDown = false;
};

EngineQueue& EngineQueue::shared() {
  // Never destroyed: the queue ends when the pools end (see the
  // constructor), which is after every static destroyed before them.
  static EngineQueue* const instance = new EngineQueue();
  return *instance;
}

EngineQueue::EngineQueue() : context_(new Context()) {
  // At exit the pools' work in flight finishes first, with this queue still
  // running (a connection's teardown takes several steps here); then this
  // queue ends, and only then the pools stop. Ending here first would leave
  // that work waiting for good on a queue that no longer runs.
  Executors::atPoolsEnd([this] { shutdown(std::chrono::seconds(5)); });
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  std::promise<void> ended;
  ended_ = ended.get_future();
  thread_ = std::thread([this, &started, ended = std::move(ended)]() mutable {
    Executors::markLibraryThread();
    started.set_value(std::this_thread::get_id());
    context_->io.run();
    ended.set_value();
  });
  threadId_ = id.get();
}

void EngineQueue::atShutdown(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(context_->mutex);
  context_->shutdownHooks.push_back(std::move(hook));
}

void EngineQueue::shutdown(std::chrono::milliseconds limit) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lock(context_->mutex);
    if (context_->shutDown) return;
    context_->shutDown = true;
    hooks = std::move(context_->shutdownHooks);
  }
  // Every pipeline goes to NULL on the queue's own thread (stopping one
  // waits for webrtcbin's threads, which may post back here meanwhile).
  post([hooks = std::move(hooks)] {
    for (const auto& hook : hooks) hook();
  });
  context_->work.reset();
  if (isCurrent()) {
    // Ended from one of its own jobs (exit called by an engine callback):
    // nothing can be joined from here.
    thread_.detach();
    return;
  }
  if (ended_.wait_for(limit) == std::future_status::ready) {
    thread_.join();
    return;
  }
  ZT_LOG_OBJ(LogLevel::error, "EngineQueue", "the engine did not stop in time; leaving it behind at exit");
  context_->io.stop();
  thread_.detach();
}

Executor EngineQueue::executor() const { return context_->io.get_executor(); }

boost::asio::awaitable<void> EngineQueue::drain() {
  co_await run([] {});
}

}  // namespace zentrel::rtc
