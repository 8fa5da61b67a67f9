/*
 * Checks a container that guards a record and reports each completed mutation to a callback with
 * the new and the old value. The tests go from the plain contract, through a block that throws and
 * a callback that is replaced at run time, to several threads mutating at once. In the last one
 * the callback itself records the transitions, so their order can be checked after the threads
 * have ended.
 */
#include "support/state_sync.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace zentrel {
namespace {

struct Record {
  int a = 0;
  int b = 0;
  bool operator==(const Record&) const = default;
};

TEST(StateSyncTest, MutateCallsCallbackWithNewAndOld) {
  std::vector<std::pair<Record, Record>> calls;
  // The callback gets references, so both records are copied into the list to be compared later.
  StateSync<Record> state(Record{}, [&](const Record& n, const Record& o) { calls.emplace_back(n, o); });
  const int result = state.mutate([](Record& r) {
    r.a = 1;
    return 42;
  });
  EXPECT_EQ(result, 42);
  state.mutate([](Record&) {});  // no change still notifies, with equal values
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, (Record{1, 0}));
  EXPECT_EQ(calls[0].second, (Record{0, 0}));
  EXPECT_EQ(calls[1].first, calls[1].second);

  // read, copy and member reads never notify.
  EXPECT_EQ(state.read([](const Record& r) { return r.a; }), 1);
  EXPECT_EQ(state.copy(), (Record{1, 0}));
  EXPECT_EQ(state.get(&Record::a), 1);
  EXPECT_EQ(calls.size(), 2u);
}

TEST(StateSyncTest, FailingBlockKeepsPartialChangeWithoutCallback) {
  int notified = 0;
  StateSync<Record> state(Record{}, [&](const Record&, const Record&) { ++notified; });
  EXPECT_THROW(state.mutate([](Record& r) {
    r.a = 7;
    throw std::runtime_error("fail");
  }),
               std::runtime_error);
  // There is no rollback: what the block wrote before it threw stays in the record.
  EXPECT_EQ(state.get(&Record::a), 7);
  EXPECT_EQ(notified, 0);
  // The lock was released: the container still works.
  state.mutate([](Record& r) { r.b = 1; });
  EXPECT_EQ(notified, 1);
}

TEST(StateSyncTest, CallbackCanBeSetAndCleared) {
  StateSync<Record> state(Record{});
  int notified = 0;
  state.mutate([](Record& r) { r.a = 1; });
  state.setOnDidMutate([&](const Record&, const Record&) { ++notified; });
  EXPECT_TRUE(static_cast<bool>(state.onDidMutate()));
  state.mutate([](Record& r) { r.a = 2; });
  state.setOnDidMutate(nullptr);
  state.mutate([](Record& r) { r.a = 3; });
  // Only the second mutation counts: the first came before the callback was set, the third after
  // it was cleared.
  EXPECT_EQ(notified, 1);
  // Copies share the record.
  StateSync<Record> alias = state;
  alias.mutate([](Record& r) { r.b = 9; });
  EXPECT_EQ(state.get(&Record::b), 9);
}

TEST(StateSyncTest, ConcurrentMutationsAreTotallyOrdered) {
  // Each mutation keeps a == b; the callback must see every transition once,
  // in order, with consistent records.
  std::vector<int> seen;
  // This flag and the list above are plain variables written from the callback on four threads.
  // That works only because the callbacks never overlap; the test reads them after the joins.
  bool consistent = true;
  StateSync<Record> state(Record{}, [&](const Record& n, const Record& o) {
    // A valid step goes, for example, from {4, 4} to {5, 5}; a half-finished mutation would show a
    // and b differing.
    consistent = consistent && n.a == n.b && o.a == o.b && n.a == o.a + 1;
    seen.push_back(n.a);
  });
  constexpr int kThreads = 4, kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        state.mutate([](Record& r) {
          ++r.a;
          ++r.b;
        });
        (void)state.copy();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(consistent);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // 4 threads times 2000 mutations must give exactly 1 to 8000 in order; a lost, repeated or
  // swapped callback breaks the sequence.
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<int>(i) + 1);
}

}  // namespace
}  // namespace zentrel
