#pragma once

#include "support/async_completer.h"
#include "support/executors.h"
#include "support/state_sync.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zentrel {

/// Only a hint on this platform: every delegate set runs on a strand of the
/// shared pool.
enum class QualityOfService { background, utility, standard, userInitiated, userInteractive };

/// A set of weakly held delegates notified on the set's own serial queue
/// "ZentrelSDK.Multicast.<label>", never on the caller's thread. Destroyed
/// delegates leave the set by themselves. Two notifications reach each
/// delegate in submission order.
template <class Delegate>
class MulticastDelegate {
 public:
  explicit MulticastDelegate(std::string label, QualityOfService qos = QualityOfService::standard)
      : queue_(Executors::makeSerialQueue("ZentrelSDK.Multicast." + label)) {
    (void)qos;
  }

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
    post(snapshot(), std::move(block), nullptr);
  }

  /// Like `notify`, completing when the block has been called for every
  /// member of the snapshot.
  boost::asio::awaitable<void> notifyAsync(std::function<void(Delegate&)> block) const {
    auto done = std::make_shared<AsyncCompleter<Void>>("MulticastDelegate", std::nullopt);
    post(snapshot(), std::move(block), done);
    co_await done->wait();
  }

  const std::string& label() const { return queue_.label; }

 private:
  using Members = std::vector<std::weak_ptr<Delegate>>;

  static void prune(Members& members) {
    std::erase_if(members, [](const std::weak_ptr<Delegate>& m) { return m.expired(); });
  }

  Members snapshot() const { return delegates_.copy(); }

  void post(Members members, std::function<void(Delegate&)> block,
            std::shared_ptr<AsyncCompleter<Void>> done) const {
    boost::asio::post(queue_.executor, [members = std::move(members), block = std::move(block),
                                        done = std::move(done)] {
      for (const auto& m : members) {
        // A member destroyed since the snapshot is skipped.
        if (auto delegate = m.lock()) {
          try {
            block(*delegate);
          } catch (const std::exception& e) {
            ZT_LOG_OBJ(LogLevel::error, "MulticastDelegate", std::string("Delegate failed: ") + e.what());
          }
        }
      }
      if (done) done->resume(Void{});
    });
  }

  SerialQueue queue_;
  StateSync<Members> delegates_{Members{}};
};

}  // namespace zentrel
