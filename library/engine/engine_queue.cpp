#include "engine/engine_queue.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace zentrel::rtc {

struct EngineQueue::Context {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
};

EngineQueue& EngineQueue::shared() {
  // The pool is built first so that it is destroyed last: jobs still
  // queued at exit resume coroutines on it.
  (void)Executors::pool();
  static EngineQueue instance;
  return instance;
}

EngineQueue::EngineQueue() : context_(std::make_unique<Context>()) {
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  thread_ = std::thread([this, &started] {
    started.set_value(std::this_thread::get_id());
    context_->io.run();
  });
  threadId_ = id.get();
}

EngineQueue::~EngineQueue() {
  // Jobs already queued (teardowns of peer connections) still run.
  context_->work.reset();
  if (thread_.joinable()) thread_.join();
}

Executor EngineQueue::executor() const { return context_->io.get_executor(); }

boost::asio::awaitable<void> EngineQueue::drain() {
  co_await run([] {});
}

}  // namespace zentrel::rtc
