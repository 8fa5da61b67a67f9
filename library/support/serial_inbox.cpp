/*
 * Queues blocks in a mailbox that one worker coroutine empties on the owner's executor. The worker
 * starts with the first submission, and a block's outcome goes to its completer or, without one, a
 * failure goes to the log. Mailbox and start flag sit in a shared record that the worker also
 * holds, so it can finish queued blocks after the handle is gone.
 */
#include "support/serial_inbox.h"

#include <zentrel/logging.h>

#include <mutex>

#include "support/task.h"

namespace zentrel {

using boost::asio::awaitable;

struct SerialInbox::Shared {
  Shared(std::size_t capacity, std::size_t urgentAllowance) : jobs(capacity, urgentAllowance) {}
  std::mutex mutex;
  bool started = false;
  Mailbox<Job> jobs;
};

SerialInbox::SerialInbox(Executor executor, std::size_t capacity, std::size_t urgentAllowance)
    : executor_(std::move(executor)), shared_(std::make_shared<Shared>(capacity, urgentAllowance)) {}

SerialInbox::~SerialInbox() { shared_->jobs.close(); }

void SerialInbox::startWorker() {
  {
    // Submissions may race here; the flag, set under the lock, lets just one of them spawn the
    // worker.
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->started) return;
    shared_->started = true;
  }
  spawnTaskOn(executor_, drain(shared_));
}

awaitable<void> SerialInbox::drain(std::shared_ptr<Shared> shared) {
  while (std::optional<Job> job = co_await shared->jobs.receive()) {
    std::exception_ptr failure;
    // Caught here so that a failing block does not end the worker and strand the blocks behind it.
    try {
      co_await job->block();
    } catch (...) {
      failure = std::current_exception();
    }
    if (job->done) {
      if (failure) {
        job->done->resumeThrowing(failure);
      } else {
        job->done->resume(Void{});
      }
    } else if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        ZT_LOG_OBJ(LogLevel::error, "SerialInbox", std::string("A block failed: ") + e.what());
      } catch (...) {
        ZT_LOG_OBJ(LogLevel::error, "SerialInbox", "A block failed");
      }
    }
  }
}

awaitable<void> SerialInbox::post(Block block, std::shared_ptr<AsyncCompleter<Void>> done) {
  startWorker();
  // The local copy keeps the mailbox alive while `send` waits for room.
  std::shared_ptr<Shared> shared = shared_;
  const bool queued = co_await shared->jobs.send(Job{std::move(block), done});
  if (!queued && done) done->resumeThrowing(std::make_exception_ptr(ZentrelError(ZentrelErrorType::cancelled)));
}

awaitable<void> SerialInbox::notify(Block block) {
  auto done = std::make_shared<AsyncCompleter<Void>>("SerialInbox", std::nullopt);
  co_await post(std::move(block), done);
  co_await done->wait();
}

bool SerialInbox::postUrgent(Block block) {
  startWorker();
  // With no completer, a failure of this block is only logged by `drain`.
  return shared_->jobs.sendUrgent(Job{std::move(block), nullptr});
}

MailboxCounters SerialInbox::counters() const { return shared_->jobs.counters(); }

}  // namespace zentrel
