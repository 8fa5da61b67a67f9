#pragma once

#include "support/async_completer.h"
#include "support/executors.h"
#include "support/mailbox.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace zentrel {

/// An actor's mailbox of work: blocks run one at a time, each to its end,
/// in order, by one worker on the owner's executor (its strand), so they may
/// touch the owner's fields.
///
/// `post` waits only for room, so a fast producer is slowed to the actor's
/// pace; `notify` also waits for its block to end; `postUrgent` never waits,
/// for events raised where waiting is impossible (engine and timer
/// callbacks), and may go past the bound up to an allowance.
///
/// Destroying the handle closes the inbox: blocks already in it still run,
/// later ones are refused.
class SerialInbox {
 public:
  using Block = std::function<boost::asio::awaitable<void>()>;

  SerialInbox(Executor executor, std::size_t capacity, std::size_t urgentAllowance = 1024);
  ~SerialInbox();
  SerialInbox(const SerialInbox&) = delete;
  SerialInbox& operator=(const SerialInbox&) = delete;

  const Executor& executor() const { return executor_; }

  /// Queues `block`, waiting only for room; `done`, when given, is resumed
  /// with the block's end (or reset when the inbox refused it).
  boost::asio::awaitable<void> post(Block block, std::shared_ptr<AsyncCompleter<Void>> done = nullptr);
  /// Queues `block` and waits for it to end; its failure is rethrown.
  boost::asio::awaitable<void> notify(Block block);
  /// Queues `block` without waiting. False when even the urgent allowance
  /// is used up, or the inbox is closed (the block is dropped).
  bool postUrgent(Block block);

  /// Blocks waiting now, and the most that ever waited.
  MailboxCounters counters() const;

 private:
  struct Job {
    Block block;
    std::shared_ptr<AsyncCompleter<Void>> done;
  };
  struct Shared;
  static boost::asio::awaitable<void> drain(std::shared_ptr<Shared> shared);
  void startWorker();

  const Executor executor_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zentrel
