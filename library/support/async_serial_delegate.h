#pragma once

#include "support/async_completer.h"
#include "support/mailbox.h"
#include "support/task.h"

#include <zentrel/logging.h>

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>

namespace zentrel {

/// One weakly held delegate, called one block at a time in submission order
/// (each call finishes before the next starts) by a worker draining a
/// bounded mailbox on a strand of its own.
///
/// `post` waits only for room in the mailbox, so a fast producer is slowed
/// to the delegate's pace; `notify` also waits for its block to end;
/// `postUrgent` never waits, for events raised where waiting is impossible.
/// Blocks already queued still run after the holder is destroyed (with the
/// delegate, if it still exists).
template <class Delegate>
class AsyncSerialDelegate {
 public:
  using Block = std::function<boost::asio::awaitable<void>(Delegate&)>;

  explicit AsyncSerialDelegate(std::size_t capacity = 64, std::size_t urgentAllowance = 1024)
      : shared_(std::make_shared<Shared>(capacity, urgentAllowance)) {}
  ~AsyncSerialDelegate() { shared_->jobs.close(); }
  AsyncSerialDelegate(const AsyncSerialDelegate&) = delete;
  AsyncSerialDelegate& operator=(const AsyncSerialDelegate&) = delete;

  void setDelegate(std::weak_ptr<Delegate> delegate) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->delegate = std::move(delegate);
  }
  std::shared_ptr<Delegate> delegate() const { return shared_->current(); }

  /// Runs `block` with the delegate, if it still exists when its turn comes,
  /// and waits for it to end (its failure is rethrown).
  boost::asio::awaitable<void> notify(Block block) {
    auto done = std::make_shared<AsyncCompleter<Void>>("AsyncSerialDelegate", std::nullopt);
    co_await post(std::move(block), done);
    co_await done->wait();
  }

  /// Queues `block`, waiting only for room.
  boost::asio::awaitable<void> post(Block block, std::shared_ptr<AsyncCompleter<Void>> done = nullptr) {
    std::shared_ptr<Shared> shared = shared_;
    shared->startWorker();
    if (!co_await shared->jobs.send(Job{std::move(block), done})) {
      if (done) done->reset();
    }
  }

  /// Queues `block` without waiting, past the bound if need be. False when
  /// even the urgent allowance is used up (the block is dropped).
  bool postUrgent(Block block) {
    shared_->startWorker();
    return shared_->jobs.sendUrgent(Job{std::move(block), nullptr});
  }

  /// Blocks waiting now, and the most that ever waited.
  auto counters() const { return shared_->jobs.counters(); }

 private:
  struct Job {
    Block block;
    std::shared_ptr<AsyncCompleter<Void>> done;
  };

  struct Shared : std::enable_shared_from_this<Shared> {
    Shared(std::size_t capacity, std::size_t urgentAllowance) : jobs(capacity, urgentAllowance) {}

    std::shared_ptr<Delegate> current() const {
      std::lock_guard<std::mutex> lock(mutex);
      return delegate.lock();
    }

    void startWorker() {
      std::lock_guard<std::mutex> lock(mutex);
      if (started) return;
      started = true;
      spawnTaskOn(Executors::makeStrand(), drain(this->shared_from_this()));
    }

    static boost::asio::awaitable<void> drain(std::shared_ptr<Shared> self) {
      while (std::optional<Job> job = co_await self->jobs.receive()) {
        std::exception_ptr failure;
        try {
          if (auto delegate = self->current()) co_await job->block(*delegate);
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
          ZT_LOG_OBJ(LogLevel::error, "AsyncSerialDelegate", "A delegate call failed");
        }
      }
    }

    mutable std::mutex mutex;
    std::weak_ptr<Delegate> delegate;
    bool started = false;
    Mailbox<Job> jobs;
  };

  std::shared_ptr<Shared> shared_;
};

}  // namespace zentrel
