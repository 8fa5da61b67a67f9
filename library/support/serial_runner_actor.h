#pragma once

#include "support/async_completer.h"
#include "support/mailbox.h"
#include "support/task.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <type_traits>

namespace zentrel {

/// Runs submitted blocks strictly one after another, in submission order,
/// each after the previous one has finished (also when a block suspends):
/// one worker drains a mailbox of blocks on a strand of its own, or on its
/// owner's strand when given one (the blocks may then touch its fields).
///
/// Cancelling a caller of `run` cancels its block (the cancellation is
/// emitted on the worker's strand); a block whose caller is cancelled before
/// it starts is skipped, but never starts before the previous block has
/// finished. The mailbox is not bounded: its callers are the library's own
/// code, and input from outside is bounded before it gets here.
template <class T = void>
class SerialRunnerActor {
  using Result = std::conditional_t<std::is_void_v<T>, Void, T>;

 public:
  using Block = std::function<boost::asio::awaitable<T>()>;

  SerialRunnerActor() : SerialRunnerActor(Executors::makeStrand()) {}
  explicit SerialRunnerActor(Executor strand) : shared_(std::make_shared<Shared>(std::move(strand))) {}
  ~SerialRunnerActor() { shared_->jobs.close(); }
  SerialRunnerActor(const SerialRunnerActor&) = delete;
  SerialRunnerActor& operator=(const SerialRunnerActor&) = delete;

  /// Submits `block` at the call (so blocks run in the order of the calls)
  /// and returns the awaitable of its result.
  boost::asio::awaitable<T> run(Block block) {
    auto job = std::make_shared<Job>(std::move(block));
    job->done = std::make_unique<AsyncCompleter<Result>>("SerialRunnerActor", std::nullopt);
    submit(job);
    return result(shared_->strand, std::move(job));
  }

  /// Submits `block` at the call like `run`, for a caller that does not
  /// wait: `completion` runs on the worker's strand with the block's failure
  /// (null on success) once it has ended. Such a block cannot be cancelled.
  void post(Block block, std::function<void(std::exception_ptr)> completion) {
    auto job = std::make_shared<Job>(std::move(block));
    job->completion = std::move(completion);
    submit(std::move(job));
  }

 private:
  struct Job {
    explicit Job(Block b) : block(std::move(b)) {}
    Block block;
    // Exactly one of the two: `run` waits on `done`, `post` gets `completion`.
    std::unique_ptr<AsyncCompleter<Result>> done;
    std::function<void(std::exception_ptr)> completion;

    void finish(std::exception_ptr failure, std::optional<Result> value) {
      if (completion) {
        completion(failure);
      } else if (failure) {
        done->resumeThrowing(failure);
      } else {
        done->resume(std::move(*value));
      }
    }
    // Touched only on the worker's strand.
    bool cancelled = false;
    bool running = false;
    boost::asio::cancellation_signal signal;
  };

  struct Shared : std::enable_shared_from_this<Shared> {
    explicit Shared(Executor s) : strand(std::move(s)), jobs(std::numeric_limits<std::size_t>::max() / 2) {}

    void start() {
      std::lock_guard<std::mutex> lock(mutex);
      if (started) return;
      started = true;
      spawnTaskOn(strand, drain(this->shared_from_this()));
    }

    static boost::asio::awaitable<void> drain(std::shared_ptr<Shared> self) {
      while (auto job = co_await self->jobs.receive()) {
        co_await runOne(self->strand, *job);
      }
    }

    static boost::asio::awaitable<void> runOne(Executor strand, std::shared_ptr<Job> job) {
      if (job->cancelled) {
        job->finish(std::make_exception_ptr(ZentrelError(ZentrelErrorType::cancelled)), std::nullopt);
        co_return;
      }
      job->running = true;
      std::exception_ptr failure;
      std::optional<Result> value;
      try {
        // The block runs with its own job's signal, never the worker's.
        auto token = boost::asio::bind_cancellation_slot(job->signal.slot(), boost::asio::use_awaitable);
        if constexpr (std::is_void_v<T>) {
          co_await boost::asio::co_spawn(strand, job->block(), token);
          value.emplace();
        } else {
          value.emplace(co_await boost::asio::co_spawn(strand, job->block(), token));
        }
      } catch (...) {
        failure = normalizeCancellation(std::current_exception());
      }
      job->running = false;
      job->finish(failure, std::move(value));
    }

    const Executor strand;
    std::mutex mutex;
    bool started = false;
    Mailbox<std::shared_ptr<Job>> jobs;
  };

  static boost::asio::awaitable<T> result(Executor strand, std::shared_ptr<Job> job) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await job->done->wait();
      } else {
        co_return co_await job->done->wait();
      }
    } catch (const ZentrelError& error) {
      // Our own wait was cancelled: pass the cancellation on to the block,
      // or skip it if it has not started.
      if (error.type() == ZentrelErrorType::cancelled) {
        boost::asio::post(strand, [job] {
          job->cancelled = true;
          if (job->running) job->signal.emit(boost::asio::cancellation_type::all);
        });
      }
      throw;
    }
  }

  void submit(std::shared_ptr<Job> job) {
    shared_->start();
    if (!shared_->jobs.trySend(std::shared_ptr<Job>(job))) {
      job->finish(std::make_exception_ptr(ZentrelError(ZentrelErrorType::cancelled)), std::nullopt);
    }
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace zentrel
