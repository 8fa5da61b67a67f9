#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace zentrel {

/// Non-recursive, non-fair mutual exclusion with a single operation.
class UnfairLock {
 public:
  template <class F>
  decltype(auto) withLock(F&& block) {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::forward<F>(block)();
  }

 private:
  std::mutex mutex_;
};

/// One plain record of mutable state behind a lock, shared by reference
/// (copies of a `StateSync` see the same record).
///
/// Blocks passed to `mutate`/`read` and the `onDidMutate` callback run under
/// the lock: they must be short and must never call back into the same
/// container (the lock is not recursive).
template <class State>
class StateSync {
 public:
  using OnDidMutate = std::function<void(const State& newState, const State& oldState)>;

  explicit StateSync(State initial, OnDidMutate onDidMutate = {})
      : shared_(std::make_shared<Shared>(std::move(initial), std::move(onDidMutate))) {}

  /// Locked read-modify-write. The block changes the record in place. If it
  /// throws, its partial changes stay and the callback is not called;
  /// otherwise the callback gets (new, old), also when nothing changed.
  template <class F>
  auto mutate(F&& block) {
    return shared_->lock.withLock([&]() {
      State old = shared_->state;
      if constexpr (std::is_void_v<std::invoke_result_t<F, State&>>) {
        std::forward<F>(block)(shared_->state);
        if (shared_->onDidMutate) shared_->onDidMutate(shared_->state, old);
      } else {
        auto result = std::forward<F>(block)(shared_->state);
        if (shared_->onDidMutate) shared_->onDidMutate(shared_->state, old);
        return result;
      }
    });
  }

  /// Locked read of a copy of the record.
  template <class F>
  auto read(F&& block) const {
    return shared_->lock.withLock([&] {
      const State copy = shared_->state;
      return std::forward<F>(block)(copy);
    });
  }

  /// Locked snapshot.
  State copy() const {
    return shared_->lock.withLock([&] { return shared_->state; });
  }

  /// Locked read of one field: `state.get(&State::field)`.
  template <class Field>
  Field get(Field State::*member) const {
    return shared_->lock.withLock([&] { return shared_->state.*member; });
  }

  OnDidMutate onDidMutate() const {
    return shared_->lock.withLock([&] { return shared_->onDidMutate; });
  }
  void setOnDidMutate(OnDidMutate callback) {
    shared_->lock.withLock([&] { shared_->onDidMutate = std::move(callback); });
  }

 private:
  struct Shared {
    Shared(State s, OnDidMutate cb) : state(std::move(s)), onDidMutate(std::move(cb)) {}
    mutable UnfairLock lock;
    State state;
    OnDidMutate onDidMutate;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace zentrel
