/*
 * Races cancellation of a subscription against other cancels and against sending, over many rounds
 * because the interleaving differs from run to run. Both tests use one helper that releases its
 * threads together and joins them, so the checks after it run with no thread left.
 */
#include <zentrel/observable.h>
#include <zentrel/subscription.h>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace zentrel {
namespace {

constexpr int rounds = 50;
constexpr int cancellers = 3;

// Runs `work` on `cancellers` threads released together, and `alongside`
// on one more, then joins them.
template <class Work, class Alongside>
void race(Work work, Alongside alongside) {
  // Counts the three cancellers plus the one alongside: nobody proceeds until all four have
  // arrived.
  std::latch start(cancellers + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < cancellers; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      work();
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    alongside();
  });
  for (auto& thread : threads) thread.join();
}

TEST(SubscriptionTest, ConcurrentCancelsAndDestructionRunTheActionOnce) {
  for (int round = 0; round < rounds; ++round) {
    std::atomic<int> runs{0};
    auto token = std::make_shared<Subscription>([&] { ++runs; });
    race([&] { token->cancel(); }, [&] { token->cancel(); });
    // Four cancels have already run, so dropping the last reference must not run the action a
    // second time.
    token.reset();
    EXPECT_EQ(runs.load(), 1);
  }
}

TEST(SubscriptionTest, ObservationCancelledFromSeveralThreadsWhileSendingEnds) {
  Observable<int> observable(0);
  for (int round = 0; round < rounds; ++round) {
    std::atomic<int> calls{0};
    auto subscription = observable.subscribe([&](const int&) { ++calls; });
    race([&] { subscription->cancel(); }, [&] { observable.send(round); });
    EXPECT_TRUE(subscription->isCancelled());
    // How many calls got in before the cancel varies, so the count is compared with itself, not
    // with a fixed number.
    const int seen = calls.load();
    observable.send(-1);  // no call starts once cancel has returned
    EXPECT_EQ(calls.load(), seen);
  }
}

}  // namespace
}  // namespace zentrel
