#pragma once

#include "support/async_completer.h"
#include "support/executors.h"
#include "support/mailbox.h"
#include "support/task.h"
#include "support/state_sync.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zentrel {

/// Only a hint on this platform: every delegate set runs on a strand of the
/// shared pool.
enum class QualityOfService { background, utility, standard, userInitiated, userInteractive };

/// A set of weakly held delegates notified on the set's own serial queue
/// "ZentrelSDK.Multicast.<label>", never on the caller's thread: one worker
/// there drains a mailbox of notifications, and ends once it is empty (a set
/// that lives as long as the process, like the audio manager's, must not
/// hold a task that the pools' wind-down at exit waits for). Destroyed
/// delegates leave the set by themselves. Two notifications reach each
/// delegate in submission order; those already queued are still delivered
/// after the set is destroyed.
///
/// Notifications that carry outside input (received data) use `notifyPaced`,
/// which waits while `capacity` notifications are queued: a slow delegate
/// then slows the reader instead of piling input up here. Other events never
/// wait.
template <class Delegate>
class MulticastDelegate {
 public:
  static constexpr std::size_t defaultCapacity = 256;

  explicit MulticastDelegate(std::string label, QualityOfService qos = QualityOfService::standard,
                             std::size_t capacity = defaultCapacity)
      : queue_(Executors::makeSerialQueue("ZentrelSDK.Multicast." + label)),
        worker_(std::make_shared<Worker>(capacity)) {
    (void)qos;
  }
  ~MulticastDelegate() { worker_->jobs.close(); }
  MulticastDelegate(const MulticastDelegate&) = delete;
  MulticastDelegate& operator=(const MulticastDelegate&) = delete;

  void add(const std::shared_ptr<Delegate>& delegate) {
    if (!delegate) return;
    delegates_.mutate([&](Members& members) {
      prune(members);
      for (const auto& m : members) {
        if (m.lock() == delegate) return;
      }
      members.push_back(delegate);
    });
  }

  void remove(const std::shared_ptr<Delegate>& delegate) {
    delegates_.mutate([&](Members& members) {
      std::erase_if(members, [&](const std::weak_ptr<Delegate>& m) {
        auto live = m.lock();
        return !live || live == delegate;
      });
    });
  }

  void removeAllDelegates() {
    delegates_.mutate([](Members& members) { members.clear(); });
  }

  /// The live members, in the order they were added.
  std::vector<std::shared_ptr<Delegate>> allDelegates() const {
    return delegates_.read([](const Members& members) {
      std::vector<std::shared_ptr<Delegate>> live;
      for (const auto& m : members) {
        if (auto d = m.lock()) live.push_back(std::move(d));
      }
      return live;
    });
  }

  std::size_t countDelegates() const { return allDelegates().size(); }
  bool isDelegatesEmpty() const { return countDelegates() == 0; }
  bool isDelegatesNotEmpty() const { return !isDelegatesEmpty(); }

  /// Calls `block` for every member present now, on the queue; returns at
  /// once. Members are held strongly only while the block runs.
  void notify(std::function<void(Delegate&)> block) const {
    Job job{snapshot(), std::move(block), nullptr};
    if (worker_->jobs.sendUrgent(std::move(job))) startWorker();
  }

  /// Like `notify`, first waiting while `capacity` notifications are queued.
  boost::asio::awaitable<void> notifyPaced(std::function<void(Delegate&)> block) const {
    // A full mailbox has a worker draining it, so the wait always ends.
    const bool queued = co_await worker_->jobs.send(Job{snapshot(), std::move(block), nullptr});
    if (queued) startWorker();
  }

  /// Like `notify`, completing when the block has been called for every
  /// member of the snapshot.
  boost::asio::awaitable<void> notifyAsync(std::function<void(Delegate&)> block) const {
    auto done = std::make_shared<AsyncCompleter<Void>>("MulticastDelegate", std::nullopt);
    if (!worker_->jobs.sendUrgent(Job{snapshot(), std::move(block), done})) co_return;
    startWorker();
    co_await done->wait();
  }

  const std::string& label() const { return queue_.label; }
  /// The notification queue's counters (its high-water mark shows how far a
  /// slow delegate let notifications pile up).
  MailboxCounters counters() const { return worker_->jobs.counters(); }
  /// Whether a worker is draining notifications now (none while idle).
  bool isWorking() const {
    std::lock_guard<std::mutex> lock(worker_->mutex);
    return worker_->running;
  }

 private:
  using Members = std::vector<std::weak_ptr<Delegate>>;

  static void prune(Members& members) {
    std::erase_if(members, [](const std::weak_ptr<Delegate>& m) { return m.expired(); });
  }

  Members snapshot() const { return delegates_.copy(); }

  struct Job {
    Members members;
    std::function<void(Delegate&)> block;
    std::shared_ptr<AsyncCompleter<Void>> done;
  };

  // Shared with the worker, which may outlive the set.
  struct Worker {
    explicit Worker(std::size_t capacity) : jobs(capacity, std::numeric_limits<std::size_t>::max() / 2) {}
    Mailbox<Job> jobs;
    std::mutex mutex;
    bool running = false;
  };

  // Called after each job is queued: either the running worker takes it (it
  // looks again under the lock before it ends) or a new one starts.
  void startWorker() const {
    std::lock_guard<std::mutex> lock(worker_->mutex);
    if (worker_->running) return;
    worker_->running = true;
    spawnTaskOn(queue_.executor, drain(worker_));
  }

  static std::optional<Job> nextJob(Worker& worker) {
    if (auto job = worker.jobs.tryReceive()) return job;
    std::lock_guard<std::mutex> lock(worker.mutex);
    auto job = worker.jobs.tryReceive();
    if (!job) worker.running = false;
    return job;
  }

  static boost::asio::awaitable<void> drain(std::shared_ptr<Worker> worker) {
    while (std::optional<Job> job = nextJob(*worker)) {
      for (const auto& m : job->members) {
        // A member destroyed since the snapshot is skipped.
        if (auto delegate = m.lock()) {
          try {
            job->block(*delegate);
          } catch (const std::exception& e) {
            ZT_LOG_OBJ(LogLevel::error, "MulticastDelegate", std::string("Delegate failed: ") + e.what());
          }
        }
      }
      if (job->done) job->done->resume(Void{});
    }
    co_return;
  }

  SerialQueue queue_;
  const std::shared_ptr<Worker> worker_;
  StateSync<Members> delegates_{Members{}};
};

}  // namespace zentrel
