#include "support/async_timer.h"

#include "common/test_support.h"
#include "support/async_serial_delegate.h"
#include "support/debounce.h"
#include "support/mailbox.h"
#include "support/multicast_delegate.h"
#include "support/queue_actor.h"
#include "support/run_on.h"
#include "support/serial_inbox.h"
#include "support/serial_runner_actor.h"
#include "support/stopwatch.h"
#include "support/task.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdlib>
#include <future>
#include <unistd.h>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zentrel {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using test::eventually;
using test::runBlocking;

// A gate a coroutine can wait on until the test opens it.
struct Gate {
  AsyncCompleter<Void> completer{"gate", std::nullopt};
  awaitable<void> pass() { co_await completer.wait(); }
  void open() { completer.resume(Void{}); }
};

// Values recorded from several threads.
template <class T>
struct Recorder {
  mutable std::mutex mutex;
  std::vector<T> values;
  void add(T v) {
    std::lock_guard<std::mutex> lock(mutex);
    values.push_back(std::move(v));
  }
  std::vector<T> get() const {
    std::lock_guard<std::mutex> lock(mutex);
    return values;
  }
  std::size_t size() const { return get().size(); }
};

// An application's blocking handler (an RPC method) that never returns holds
// the process at exit only for a bounded time.
TEST(ExecutorsExitTest, AHandlerThatNeverReturnsDoesNotHoldTheExit) {
  auto run = [] {
    // A child still alive by then dies of the alarm: the test fails rather
    // than hangs.
    alarm(60);
    auto started = std::make_shared<std::promise<void>>();
    auto ready = started->get_future();
    boost::asio::post(Executors::blockingPool(), [started] {
      started->set_value();
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    });
    ready.wait();
    std::exit(0);
  };
  // The abandoned threads are the point: ThreadSanitizer must not count
  // them against the child's exit status (the child re-reads its options).
  const char* given = std::getenv("TSAN_OPTIONS");
  const std::optional<std::string> tsan = given ? std::optional<std::string>(given) : std::nullopt;
  const std::string options = tsan.value_or("") + ":report_thread_leaks=0";
  setenv("TSAN_OPTIONS", options.c_str(), 1);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
  if (tsan) {
    setenv("TSAN_OPTIONS", tsan->c_str(), 1);
  } else {
    unsetenv("TSAN_OPTIONS");
  }
}

TEST(TaskTest, ValueFailureAndCancellation) {
  auto ok = spawnTask([]() -> awaitable<int> { co_return 5; }());
  EXPECT_EQ(runBlocking(ok.value()), 5);

  auto failing = spawnTask([]() -> awaitable<void> {
    throw ZentrelError(ZentrelErrorType::invalidState);
    co_return;
  }());
  EXPECT_THROW(runBlocking(failing.value()), ZentrelError);

  // Cancellation interrupts a sleep and is sticky: the next check sees it too.
  std::atomic<bool> checkedAfterSleep{false};
  auto sleeper = spawnTask([](std::atomic<bool>* checked) -> awaitable<void> {
    try {
      co_await sleepFor(60s);
    } catch (const ZentrelError&) {
    }
    auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    checked->store(cancellationRequested(cancellation));
    co_await checkCancellation();
  }(&checkedAfterSleep));
  sleeper.cancel();
  try {
    runBlocking(sleeper.value());
    ADD_FAILURE() << "cancelled task succeeded";
  } catch (const ZentrelError& e) {
    EXPECT_EQ(e.type(), ZentrelErrorType::cancelled);
  }
  EXPECT_TRUE(checkedAfterSleep.load());
  EXPECT_TRUE(sleeper.isCancelled());
  EXPECT_TRUE(sleeper.isFinished());
}

// The hop runs its body on the target executor and resumes the caller on
// its own, with the value or the failure.
TEST(RunOnTest, RunsThereAndResumesHere) {
  const Executor target = Executors::makeStrand();
  const Executor caller = Executors::makeStrand();
  auto body = [](Executor target, Executor caller) -> awaitable<int> {
    auto onTarget = [](Executor target) -> awaitable<int> {
      const Executor here = co_await boost::asio::this_coro::executor;
      EXPECT_TRUE(here == target);
      co_return 7;
    };
    const int value = co_await runOn(target, onTarget(target));
    const Executor here = co_await boost::asio::this_coro::executor;
    EXPECT_TRUE(here == caller);
    co_return value;
  };
  auto task = spawnTaskOn(caller, body(target, caller));
  EXPECT_EQ(runBlocking(task.value()), 7);

  auto failing = []() -> awaitable<void> {
    throw ZentrelError(ZentrelErrorType::invalidState);
    co_return;
  };
  EXPECT_THROW(runBlocking(runOn(target, failing())), ZentrelError);
}

// Cancelling the awaiting task cancels the body there; a cancellation that
// comes after the body has finished finds nothing to reach (Asio's own
// co_spawn hop used a dangling pointer then).
TEST(RunOnTest, CancellationReachesTheBodyAndOutlivesIt) {
  const Executor target = Executors::makeStrand();
  std::atomic<bool> bodyCancelled{false};
  auto sleeper = [](std::atomic<bool>* cancelled) -> awaitable<void> {
    try {
      co_await sleepFor(60s);
    } catch (const ZentrelError& e) {
      if (e.type() == ZentrelErrorType::cancelled) cancelled->store(true);
      throw;
    }
  };
  auto task = spawnTask(runOn(target, sleeper(&bodyCancelled)));
  task.cancel();
  EXPECT_THROW(runBlocking(task.value()), ZentrelError);
  EXPECT_TRUE(bodyCancelled.load());

  auto quick = []() -> awaitable<int> { co_return 1; };
  std::vector<Task<int>> tasks;
  for (int i = 0; i < 200; ++i) {
    tasks.push_back(spawnTask(runOn(target, quick())));
    tasks.back().cancel();  // before, during or after the body
  }
  for (auto& t : tasks) runBlocking(t.wait());
}

// A producer faster than its consumer is held to the bound, nothing is lost
// or reordered, and a close is seen only after the items before it.
TEST(MailboxTest, SenderWaitsForRoomAndCloseComesAfterTheItems) {
  Mailbox<int> box(4);
  constexpr int kCount = 2000;
  auto producer = spawnTask([](Mailbox<int>* box) -> awaitable<void> {
    for (int i = 0; i < kCount; ++i) EXPECT_TRUE(co_await box->send(i));
    box->close();
  }(&box));
  std::vector<int> received;
  runBlocking([](Mailbox<int>* box, std::vector<int>* out) -> awaitable<void> {
    while (auto value = co_await box->receive()) {
      out->push_back(*value);
      if (out->size() % 97 == 0) co_await sleepFor(1ms);  // a slow consumer now and then
    }
  }(&box, &received));
  runBlocking(producer.wait());
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(received[i], i);
  EXPECT_LE(box.counters().highWaterCost, 4u);
  EXPECT_FALSE(runBlocking(box.send(1)));  // closed
  EXPECT_FALSE(box.trySend(1));
}

// Costs bound bytes, urgent items pass the bound up to the allowance, a
// filter takes items out of order without losing the rest, priority items
// go first, and a close error reaches the receiver after the held items.
TEST(MailboxTest, CostUrgentItemsFilterPriorityAndCloseError) {
  Mailbox<std::string> box(10, 5, [](const std::string& s) { return s == "ccc"; });
  EXPECT_TRUE(box.trySend("aaaaaa", 6));
  EXPECT_FALSE(box.trySend("bbbbb", 5));  // 11 > 10
  EXPECT_TRUE(box.sendUrgent("ccc", 3));   // 9
  EXPECT_TRUE(box.sendUrgent("dd", 2));    // 11, past the bound
  EXPECT_FALSE(box.sendUrgent("eeeee", 5)); // 16 > 15: overflow
  EXPECT_EQ(box.counters().highWaterCost, 11u);

  auto isShort = [](const std::string& s) { return s.size() < 3; };
  EXPECT_EQ(runBlocking(box.receive(isShort)), std::optional<std::string>("dd"));
  EXPECT_EQ(box.clear(isShort), 0u);
  box.close(std::make_exception_ptr(ZentrelError(ZentrelErrorType::network)));
  EXPECT_EQ(runBlocking(box.receive()), std::optional<std::string>("ccc"));
  EXPECT_EQ(runBlocking(box.receive()), std::optional<std::string>("aaaaaa"));
  EXPECT_THROW(runBlocking(box.receive()), ZentrelError);

  // An item costlier than the whole capacity still gets in once the box is empty.
  Mailbox<std::string> small(4);
  EXPECT_TRUE(small.trySend("toolarge", 8));
  EXPECT_FALSE(small.trySend("x", 1));
}

// A receiver waiting through its filter sees a newly accepted item after a
// wake-up; cancelled waits fail with `cancelled` and leave the box usable.
TEST(MailboxTest, FilteredWaitWakeUpAndCancellation) {
  Mailbox<int> box(8);
  ASSERT_TRUE(box.trySend(1));
  std::atomic<bool> acceptOdd{false};
  auto receiver = spawnTask([](Mailbox<int>* box, std::atomic<bool>* acceptOdd) -> awaitable<int> {
    auto value = co_await box->receive([acceptOdd](int v) { return v % 2 == 0 || acceptOdd->load(); });
    co_return value.value_or(-1);
  }(&box, &acceptOdd));
  ASSERT_TRUE(box.trySend(3));
  acceptOdd = true;
  box.wakeReceiver();
  EXPECT_EQ(runBlocking(receiver.value()), 1);

  auto waiting = spawnTask([](Mailbox<int>* box) -> awaitable<void> {
    co_await box->receive([](int v) { return v > 100; });
  }(&box));
  waiting.cancel();
  try {
    runBlocking(waiting.value());
    ADD_FAILURE() << "cancelled receive returned";
  } catch (const ZentrelError& e) {
    EXPECT_EQ(e.type(), ZentrelErrorType::cancelled);
  }
  Mailbox<int> full(1);
  ASSERT_TRUE(full.trySend(0));
  auto sender = spawnTask([](Mailbox<int>* box) -> awaitable<bool> { co_return co_await box->send(1); }(&full));
  sender.cancel();
  EXPECT_THROW(runBlocking(sender.value()), ZentrelError);
  EXPECT_EQ(runBlocking(box.receive()), std::optional<int>(3));
  EXPECT_EQ(full.size(), 1u);
}

TEST(AsyncTimerTest, KeepsRunningAfterFailingBlockAndStopsOnCancel) {
  auto timer = AsyncTimer::create(0.01);
  std::atomic<int> calls{0};
  timer->setTimerBlock([&calls]() -> awaitable<void> {
    if (calls.fetch_add(1) == 0) throw std::runtime_error("first tick fails");
    co_return;
  });
  test::LogCapture logs;
  timer->restart();
  ASSERT_TRUE(eventually([&] { return calls.load() >= 3; }));
  EXPECT_TRUE(logs.contains("Error in timer block: first tick fails"));

  timer->cancel();  // lands while the next sleep is (very likely) in progress
  const int atCancel = calls.load();
  std::this_thread::sleep_for(100ms);  // ten periods: none may run
  EXPECT_LE(calls.load(), atCancel + 1);  // at most a block already past its checks
  const int settled = calls.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), settled);
  EXPECT_FALSE(timer->isStarted());

  // startIfStopped starts a stopped timer once; a second call leaves the
  // running chain alone (no second chain doubling the rate).
  timer->startIfStopped();
  timer->startIfStopped();
  EXPECT_TRUE(timer->isStarted());
  timer->cancel();

  // Restart works again, and destroying the timer stops it.
  timer->restart();
  ASSERT_TRUE(eventually([&] { return calls.load() > settled; }));
  timer.reset();
  const int afterDestroy = calls.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(calls.load(), afterDestroy + 1);
}

TEST(DebounceTest, OnlyTheLastActionRuns) {
  Debounce debounce(0.05);
  Recorder<int> ran;
  AsyncCompleter<Void> lastRan("last", 10);
  for (int i = 1; i <= 3; ++i) {
    debounce.schedule([&ran, &lastRan, i]() -> awaitable<void> {
      ran.add(i);
      if (i == 3) lastRan.resume(Void{});
      co_return;
    });
  }
  runBlocking(lastRan.wait());
  std::this_thread::sleep_for(100ms);  // two delays: a stale action would have run
  EXPECT_EQ(ran.get(), std::vector<int>{3});

  debounce.schedule([&ran]() -> awaitable<void> {
    ran.add(4);
    co_return;
  });
  debounce.cancel();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ran.get(), std::vector<int>{3});
  // A running action is not cut short by the next schedule.
  Gate gate;
  AsyncCompleter<Void> firstDone("first", 10), secondDone("second", 10);
  debounce.schedule([&]() -> awaitable<void> {
    ran.add(5);
    co_await gate.pass();  // would throw if the action had been cancelled
    ran.add(6);
    firstDone.resume(Void{});
  });
  ASSERT_TRUE(eventually([&] { return ran.size() == 2; }));
  debounce.schedule([&]() -> awaitable<void> {
    ran.add(7);
    secondDone.resume(Void{});
    co_return;
  });
  gate.open();
  runBlocking(firstDone.wait());
  runBlocking(secondDone.wait());
  EXPECT_EQ(ran.get(), (std::vector<int>{3, 5, 6, 7}));
}

TEST(QueueActorTest, SuspendedValuesAreDeliveredByResume) {
  Recorder<int> processed;
  auto queue = QueueActor<int>::create([&processed](int v) -> awaitable<void> {
    processed.add(v);
    co_return;
  });
  runBlocking(queue->process(1));
  runBlocking(queue->process(2));
  runBlocking(queue->process(3, false, /*enqueueIfSuspended=*/false));  // dropped
  runBlocking(queue->process(4, /*processWhenSuspended=*/true));        // handled now
  EXPECT_EQ(processed.get(), std::vector<int>{4});
  EXPECT_EQ(queue->count(), 2u);

  runBlocking(queue->resume());
  EXPECT_EQ(processed.get(), (std::vector<int>{4, 1, 2}));
  runBlocking(queue->process(5));  // resumed: processed directly
  EXPECT_EQ(processed.get(), (std::vector<int>{4, 1, 2, 5}));

  runBlocking(queue->process(6));
  queue->suspend();
  runBlocking(queue->process(7));
  test::LogCapture logs;
  queue->clear();
  EXPECT_TRUE(logs.contains("Clearing queue which is not empty"));
  runBlocking(queue->resume());
  EXPECT_EQ(processed.get(), (std::vector<int>{4, 1, 2, 5, 6}));
}

TEST(QueueActorTest, ArrivalDuringResumeGoesBehindQueuedValues) {
  Gate gate;
  Recorder<int> processed;
  std::atomic<int> active{0}, maxActive{0};
  auto queue = QueueActor<int>::create([&](int v) -> awaitable<void> {
    const int now = ++active;
    maxActive = std::max(maxActive.load(), now);
    if (v == 1) co_await gate.pass();
    processed.add(v);
    --active;
  });
  runBlocking(queue->process(1));
  runBlocking(queue->process(2));
  auto resuming = spawnTask(queue->resume());
  ASSERT_TRUE(eventually([&] { return active.load() == 1; }));  // value 1 is being handled
  auto late = spawnTask(queue->process(99));  // arrives during the hand-over
  // 99 has really arrived (behind 2) while 1 is still being handled.
  ASSERT_TRUE(eventually([&] { return queue->pendingCount() == 2; }));
  EXPECT_EQ(active.load(), 1);
  gate.open();
  runBlocking(resuming.value());
  runBlocking(late.value());
  EXPECT_EQ(processed.get(), (std::vector<int>{1, 2, 99}));
  EXPECT_EQ(maxActive.load(), 1);
}

TEST(SerialRunnerActorTest, BlocksRunOneAfterAnotherEvenWhenSuspending) {
  SerialRunnerActor<int> runner;
  Gate gate;
  Recorder<std::string> events;
  auto first = spawnTask(runner.run([&]() -> awaitable<int> {
    events.add("first start");
    co_await gate.pass();
    events.add("first end");
    co_return 1;
  }));
  ASSERT_TRUE(eventually([&] { return events.size() == 1; }));
  auto second = spawnTask(runner.run([&]() -> awaitable<int> {
    events.add("second");
    co_return 2;
  }));
  // A cancelled caller's block is skipped, and must not let the third block
  // overtake the first.
  auto cancelled = spawnTask(runner.run([&]() -> awaitable<int> {
    events.add("cancelled block ran");
    co_return 0;
  }));
  auto third = spawnTask(runner.run([&]() -> awaitable<int> {
    events.add("third");
    co_return 3;
  }));
  cancelled.cancel();
  EXPECT_THROW(runBlocking(cancelled.value()), ZentrelError);
  EXPECT_EQ(events.get(), std::vector<std::string>{"first start"});
  gate.open();
  EXPECT_EQ(runBlocking(first.value()), 1);
  EXPECT_EQ(runBlocking(second.value()), 2);
  EXPECT_EQ(runBlocking(third.value()), 3);
  EXPECT_EQ(events.get(), (std::vector<std::string>{"first start", "first end", "second", "third"}));
}

// Cancelling the caller of a running block cancels that block (and only
// it): the next block still runs.
TEST(SerialRunnerActorTest, CancellingTheCallerCancelsItsRunningBlock) {
  SerialRunnerActor<void> runner;
  std::atomic<bool> started{false};
  std::atomic<bool> sawCancellation{false};
  auto running = spawnTask(runner.run([&]() -> awaitable<void> {
    started = true;
    try {
      co_await sleepFor(60s);
    } catch (const ZentrelError& e) {
      sawCancellation = e.type() == ZentrelErrorType::cancelled;
      throw;
    }
  }));
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  running.cancel();
  EXPECT_THROW(runBlocking(running.value()), ZentrelError);
  ASSERT_TRUE(eventually([&] { return sawCancellation.load(); }));
  std::atomic<bool> next{false};
  runBlocking(runner.run([&]() -> awaitable<void> {
    next = true;
    co_return;
  }));
  EXPECT_TRUE(next.load());
}

struct Listener {
  Recorder<int> received;
  Recorder<std::thread::id> threads;
};

TEST(AsyncSerialDelegateTest, NotifiesInOrderWhileDelegateLives) {
  AsyncSerialDelegate<Listener> serial;
  auto listener = std::make_shared<Listener>();
  serial.setDelegate(listener);
  for (int i = 0; i < 5; ++i) {
    runBlocking(serial.notify([i](Listener& l) -> awaitable<void> {
      l.received.add(i);
      co_return;
    }));
  }
  EXPECT_EQ(listener->received.get(), (std::vector<int>{0, 1, 2, 3, 4}));
  listener.reset();
  bool called = false;
  runBlocking(serial.notify([&called](Listener&) -> awaitable<void> {
    called = true;
    co_return;
  }));
  EXPECT_FALSE(called);
}

// A delegate that gives its own inbox gets its calls on its own strand, as
// blocks of its work: in order with the blocks it queues itself, and never
// overlapping any of them, even while one suspends. A queued call does not
// keep the inbox alive once its owner and the holder are gone.
TEST(AsyncSerialDelegateTest, CallsThroughTheDelegatesInboxAreBlocksOfItsWork) {
  const Executor strand = Executors::makeStrand();
  auto inbox = std::make_shared<SerialInbox>(strand, 4);
  auto listener = std::make_shared<Listener>();
  auto serial = std::make_unique<AsyncSerialDelegate<Listener>>();
  serial->setDelegate(listener, inbox);

  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> offStrand{false};
  auto step = [&](int value) -> awaitable<void> {
    if (running.fetch_add(1) != 0) overlapped = true;
    if (!Executors::isRunningIn(strand)) offStrand = true;
    co_await sleepFor(1ms);  // others may run on the strand now, but no block
    listener->received.add(value);
    running.fetch_sub(1);
  };
  for (int i = 0; i < 20; i += 2) {
    runBlocking(serial->post([&step, i](Listener&) { return step(i); }));
    ASSERT_TRUE(inbox->postUrgent([&step, i] { return step(i + 1); }));
  }
  runBlocking(inbox->notify([]() -> awaitable<void> { co_return; }));
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(listener->received.get(), expected);
  EXPECT_FALSE(overlapped.load());
  EXPECT_FALSE(offStrand.load());

  // The owner and the holder let go while a call is still queued behind a
  // held block: the inbox closes at once, and what it holds still runs.
  auto gate = std::make_shared<AsyncCompleter<Void>>("gate", std::nullopt);
  ASSERT_TRUE(inbox->postUrgent([gate]() -> awaitable<void> { co_await gate->wait(); }));
  runBlocking(serial->post([](Listener& l) -> awaitable<void> {
    l.received.add(-1);
    co_return;
  }));
  std::weak_ptr<SerialInbox> weakInbox = inbox;
  serial.reset();
  inbox.reset();
  EXPECT_TRUE(weakInbox.expired());
  gate->resume(Void{});
  EXPECT_TRUE(eventually([&] { return listener->received.get().back() == -1; }));
}

TEST(MulticastDelegateTest, DropsDestroyedMembersAndNeverCallsInline) {
  MulticastDelegate<Listener> multicast("test");
  EXPECT_EQ(multicast.label(), "ZentrelSDK.Multicast.test");
  auto a = std::make_shared<Listener>();
  auto b = std::make_shared<Listener>();
  multicast.add(a);
  multicast.add(b);
  multicast.add(a);  // no duplicates
  EXPECT_EQ(multicast.countDelegates(), 2u);
  b.reset();
  EXPECT_EQ(multicast.countDelegates(), 1u);
  EXPECT_EQ(multicast.allDelegates().front(), a);

  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < 3; ++i) {
    multicast.notify([i](Listener& l) {
      l.received.add(i);
      l.threads.add(std::this_thread::get_id());
    });
  }
  runBlocking(multicast.notifyAsync([](Listener& l) { l.received.add(3); }));
  EXPECT_EQ(a->received.get(), (std::vector<int>{0, 1, 2, 3}));
  for (auto id : a->threads.get()) EXPECT_NE(id, caller);

  // An idle set holds no worker (the pools' wind-down at exit would wait for
  // it); the next notifications start one again, still in order, however
  // they meet the ending worker.
  for (int round = 0; round < 50; ++round) {
    ASSERT_TRUE(eventually([&] { return !multicast.isWorking(); }));
    multicast.notify([](Listener& l) { l.received.add(4); });
    runBlocking(multicast.notifyPaced([](Listener& l) { l.received.add(5); }));
  }
  ASSERT_TRUE(eventually([&] { return a->received.get().size() == 104; }));
  for (std::size_t i = 4; i < 104; ++i) EXPECT_EQ(a->received.get()[i], i % 2 == 0 ? 4 : 5) << i;

  multicast.remove(a);
  EXPECT_TRUE(multicast.isDelegatesEmpty());
  multicast.add(a);
  EXPECT_TRUE(multicast.isDelegatesNotEmpty());
  multicast.removeAllDelegates();
  EXPECT_EQ(multicast.countDelegates(), 0u);
}

TEST(StopwatchTest, Description) {
  Stopwatch watch("connect", 100.0);
  EXPECT_EQ(watch.total(), 0);
  EXPECT_EQ(watch.description(), "Stopwatch(connect, total 0.0s)");
  watch.splits.push_back({"signal", 100.123});
  watch.splits.push_back({"engine", 100.456});
  EXPECT_EQ(watch.description(), "Stopwatch(connect, signal +0.12s, engine +0.33s, total 0.46s)");
  Stopwatch other("connect", 100.0);
  EXPECT_NE(watch, other);
  other.splits = watch.splits;
  EXPECT_EQ(watch, other);
  Stopwatch live("live");
  live.split("x");
  EXPECT_GE(live.total(), 0);
}

}  // namespace
}  // namespace zentrel
