/*
 * Checks the one-shot value holder that coroutines wait on, and the map that keeps one such holder
 * per key. Waits run as spawned tasks, so a test can resume, cancel, reset or destroy the
 * completer while they are pending. Because a spawned wait registers at its own pace, tests poll
 * waiterCount before any step that must hit a waiter already parked.
 */
#include "support/async_completer.h"

#include "common/test_support.h"
#include "support/completer_map_actor.h"
#include "support/task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zentrel {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using test::runBlocking;

// Runs a wait as a task so it can be cancelled and inspected.
Task<int> waitTask(AsyncCompleter<int>& completer, std::optional<double> timeout) {
  return spawnTask(completer.wait(timeout));
}

// Blocks until the task ends and reports the type of its error. A wait that succeeds is recorded
// as a failure here and yields unknown.
ZentrelErrorType failureKind(const Task<int>& task) {
  try {
    runBlocking(task.value());
  } catch (const ZentrelError& e) {
    return e.type();
  }
  ADD_FAILURE() << "the wait did not fail";
  return ZentrelErrorType::unknown;
}

TEST(AsyncCompleterTest, ResumeBeforeAndAfterWaits) {
  AsyncCompleter<int> completer("test", 10);
  // The resume may land before or after this wait registers; both orders must deliver 7.
  auto early = waitTask(completer, std::nullopt);
  completer.resume(7);
  EXPECT_EQ(runBlocking(early.value()), 7);
  // A wait after the resume returns the stored value at once.
  EXPECT_EQ(runBlocking(completer.wait(0.001)), 7);

  // After reset it waits again.
  completer.reset();
  auto later = waitTask(completer, std::nullopt);
  // Makes sure the waiter is parked, so that the 8 is delivered by waking it and not by finding a
  // stored value.
  ASSERT_TRUE(test::eventually([&] { return completer.waiterCount() == 1; }));
  completer.resume(8);
  EXPECT_EQ(runBlocking(later.value()), 8);
}

TEST(AsyncCompleterTest, TimeOutFailsOnlyThatWaiter) {
  AsyncCompleter<int> completer("test", 30);
  // Taken before the wait is spawned, so the measured time cannot come out shorter than the 0.5
  // second wait itself.
  const auto start = std::chrono::steady_clock::now();
  auto shortWait = waitTask(completer, 0.5);
  auto longWait = waitTask(completer, std::nullopt);
  EXPECT_EQ(failureKind(shortWait), ZentrelErrorType::timedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_FALSE(longWait.isFinished());
  completer.resume(3);
  EXPECT_EQ(runBlocking(longWait.value()), 3);
}

TEST(AsyncCompleterTest, CancellingOneWaiterFailsOnlyIt) {
  AsyncCompleter<int> completer("test", 30);
  auto a = waitTask(completer, std::nullopt);
  auto b = waitTask(completer, std::nullopt);
  // Both waiters must be registered first, or the cancellation could hit a task that has not begun
  // to wait.
  ASSERT_TRUE(test::eventually([&] { return completer.waiterCount() == 2; }));
  a.cancel();
  EXPECT_EQ(failureKind(a), ZentrelErrorType::cancelled);
  completer.resume(5);
  EXPECT_EQ(runBlocking(b.value()), 5);
}

TEST(AsyncCompleterTest, ResetAndDestructionFailEveryWaiter) {
  // Held by pointer so the test can destroy it while a waiter is pending.
  auto completer = std::make_unique<AsyncCompleter<int>>("test", 30);
  auto a = waitTask(*completer, std::nullopt);
  auto b = waitTask(*completer, 20);
  ASSERT_TRUE(test::eventually([&] { return completer->waiterCount() == 2; }));
  // The arrow calls the completer's own reset, which fails the waiters but leaves the object
  // usable for the next wait.
  completer->reset();
  EXPECT_EQ(failureKind(a), ZentrelErrorType::cancelled);
  EXPECT_EQ(failureKind(b), ZentrelErrorType::cancelled);

  auto c = waitTask(*completer, std::nullopt);
  ASSERT_TRUE(test::eventually([&] { return completer->waiterCount() == 1; }));
  completer.reset();  // destroys the completer
  EXPECT_EQ(failureKind(c), ZentrelErrorType::cancelled);
}

TEST(AsyncCompleterTest, StoredErrorAnswersLaterWaits) {
  AsyncCompleter<int> completer("stored", 30);
  completer.resumeThrowing(ZentrelError(ZentrelErrorType::network, "down"));
  // Capturing starts after the error was stored, so the expected line must come from the later
  // wait.
  test::LogCapture logs;
  auto task = waitTask(completer, std::nullopt);
  EXPECT_EQ(failureKind(task), ZentrelErrorType::network);
  EXPECT_TRUE(logs.contains("stored throwing existing error"));
}

TEST(AsyncCompleterTest, ResumeRacingWithWaitIsNeverMissed) {
  // A resume that lands while a wait is starting must still answer it: with
  // a lost wake-up the wait would run into its time-out instead.
  for (int i = 0; i < 300; ++i) {
    AsyncCompleter<int> completer("race", 30);
    auto task = waitTask(completer, 5);
    std::thread resumer([&] { completer.resume(i); });
    EXPECT_EQ(runBlocking(task.value()), i);
    // The thread refers to this pass's completer and i, so it must finish before they go away;
    // destroying a joinable thread would also terminate the program.
    resumer.join();
  }
}

TEST(CompleterMapActorTest, KeyedCompleters) {
  CompleterMapActor<std::string> map("map", 30);
  // Asking for an unknown key creates its completer, so waiter and resumer may arrive in either
  // order.
  auto waiting = spawnTask(map.completer("a")->wait());
  map.resume("a", "value-a");
  map.resume("b", "value-b");  // a later wait on "b" sees it
  EXPECT_EQ(runBlocking(waiting.value()), "value-a");
  EXPECT_EQ(runBlocking(map.completer("b")->wait()), "value-b");

  auto pending = spawnTask(map.completer("c")->wait());
  // Looking up the same key again reaches the same completer, which is how its waiter count can be
  // polled.
  ASSERT_TRUE(test::eventually([&] { return map.completer("c")->waiterCount() == 1; }));
  map.reset();
  try {
    runBlocking(pending.value());
    ADD_FAILURE() << "reset did not fail the waiter";
  } catch (const ZentrelError& e) {
    EXPECT_EQ(e.type(), ZentrelErrorType::cancelled);
  }
  EXPECT_FALSE(map.completer("a")->isCompleted());  // the map was emptied
}

}  // namespace
}  // namespace zentrel
