/*
 * Tests that a named notification posted through the center reaches the live subscriptions to that
 * name, within one process and between two. The in-process tests count deliveries in atomics,
 * because subscribers run on the center's thread, and poll those counts with eventually. A
 * sentinel subscription shows when a later post has been delivered, so that silence from a
 * cancelled one means something. The two-process tests start a helper program on the same notify
 * folder, talk to it in lines over pipes, and end it by closing its input or by SIGKILL.
 */
#include "broadcast/darwin_notification_center.h"

#include "common/test_support.h"
#include "platform/cross_process_notification_center.h"
#include "platform/test_temp_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zentrel {
namespace {

using platform::CrossProcessNotificationCenter;
using test::eventually;
namespace fs = std::filesystem;

TEST(DarwinNotificationTest, SystemWideNames) {
  EXPECT_EQ(notificationName(DarwinNotification::broadcastStarted), "iOS_BroadcastStarted");
  EXPECT_EQ(notificationName(DarwinNotification::broadcastStopped), "iOS_BroadcastStopped");
  EXPECT_EQ(notificationName(DarwinNotification::broadcastRequestStop), "iOS_BroadcastRequestStop");
}

class DarwinNotificationCenterTest : public ::testing::Test {
 protected:
  test::TempDirectory dir_{"ztd"};
  // Declared after dir_ because its folder lies inside it: members are built in order and
  // destroyed in reverse, so the center goes before the directory object.
  DarwinNotificationCenter center_{CrossProcessNotificationCenter::create(dir_.path() / "notify")};
};

TEST_F(DarwinNotificationCenterTest, EverySubscriptionReceivesEveryPostOfItsName) {
  std::atomic<int> first{0}, second{0}, stopped{0};
  std::vector<DarwinNotification> seen;
  auto a = center_.publisher(DarwinNotification::broadcastStarted).sink([&](DarwinNotification n) {
    seen.push_back(n);  // deliveries come one at a time from the center's thread
    // Counting after push_back matters: once the test thread reads 5, the atomic also makes the
    // five writes to the unlocked vector visible to it.
    ++first;
  });
  auto b = center_.publisher(DarwinNotification::broadcastStarted).sink([&](DarwinNotification) { ++second; });
  auto c = center_.publisher(DarwinNotification::broadcastStopped).sink([&](DarwinNotification) { ++stopped; });
  for (int i = 0; i < 5; ++i) center_.postNotification(DarwinNotification::broadcastStarted);
  EXPECT_TRUE(eventually([&] { return first == 5 && second == 5; }));
  center_.postNotification(DarwinNotification::broadcastStopped);
  EXPECT_TRUE(eventually([&] { return stopped == 1; }));
  EXPECT_EQ(first.load(), 5);
  EXPECT_EQ(seen, std::vector<DarwinNotification>(5, DarwinNotification::broadcastStarted));
}

TEST_F(DarwinNotificationCenterTest, CancelledOrDroppedSubscriptionReceivesNothingMore) {
  std::atomic<int> cancelled{0}, dropped{0}, sentinel{0};
  auto captured = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = captured;
  // The init-capture moves the only shared_ptr into the subscriber, so watch expires when the
  // subscriber itself is destroyed.
  auto a = center_.publisher(DarwinNotification::broadcastRequestStop)
               .sink([&, captured = std::move(captured)](DarwinNotification) { ++cancelled; });
  auto b = center_.publisher(DarwinNotification::broadcastRequestStop).sink([&](DarwinNotification) { ++dropped; });
  auto s = center_.publisher(DarwinNotification::broadcastRequestStop).sink([&](DarwinNotification) { ++sentinel; });
  center_.postNotification(DarwinNotification::broadcastRequestStop);
  ASSERT_TRUE(eventually([&] { return cancelled == 1 && dropped == 1 && sentinel == 1; }));

  EXPECT_FALSE(a->isCancelled());
  a->cancel();
  EXPECT_TRUE(a->isCancelled());
  EXPECT_TRUE(watch.expired());  // the subscriber is dropped at once
  a->cancel();  // a second cancel does nothing
  b.reset();
  center_.postNotification(DarwinNotification::broadcastRequestStop);
  center_.postNotification(DarwinNotification::broadcastRequestStop);
  // One delivery before the cancel plus two after it make 3, so both later posts have reached the
  // sentinel when the other counts are checked.
  ASSERT_TRUE(eventually([&] { return sentinel == 3; }));
  EXPECT_EQ(cancelled.load(), 1);
  EXPECT_EQ(dropped.load(), 1);
}

TEST_F(DarwinNotificationCenterTest, SubscriberMayDropItsOwnSubscription) {
  std::atomic<int> calls{0};
  std::shared_ptr<Subscription> subscription;
  std::mutex mutex;
  {
    std::lock_guard lock(mutex);
    // The callback releases the subscription while its own subscriber is still running. The test
    // holds mutex during the assignment, so the callback can't reset the pointer before it is set.
    subscription = center_.publisher(DarwinNotification::broadcastStarted).sink([&](DarwinNotification) {
      ++calls;
      std::lock_guard inner(mutex);
      subscription.reset();
    });
  }
  center_.postNotification(DarwinNotification::broadcastStarted);
  center_.postNotification(DarwinNotification::broadcastStarted);
  std::atomic<int> sentinel{0};
  ASSERT_TRUE(eventually([&] { return calls == 1; }));
  auto s = center_.publisher(DarwinNotification::broadcastStarted).sink([&](DarwinNotification) { ++sentinel; });
  center_.postNotification(DarwinNotification::broadcastStarted);
  // The second post above may still be queued and reach the new subscriber
  // too: what matters is that the dropped one heard nothing more.
  ASSERT_TRUE(eventually([&] { return sentinel >= 1; }));
  EXPECT_EQ(calls.load(), 1);
}

TEST(DarwinNotificationCenterWithoutCenterTest, PostsAndSubscriptionsDoNothing) {
  DarwinNotificationCenter center(nullptr);
  center.postNotification(DarwinNotification::broadcastStarted);
  auto captured = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = captured;
  auto subscription = center.publisher(DarwinNotification::broadcastStarted)
                          .sink([captured = std::move(captured)](DarwinNotification) {});
  ASSERT_NE(subscription, nullptr);
  EXPECT_TRUE(watch.expired());  // never to be called, so not kept
  subscription->cancel();
  EXPECT_TRUE(subscription->isCancelled());
  EXPECT_EQ(&DarwinNotificationCenter::shared(), &DarwinNotificationCenter::shared());
}

// ---- Two real processes ----

class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> args) {
    int in[2], out[2];
    // O_CLOEXEC keeps the original pipe ends out of the child, while the copies made by adddup2
    // lose the flag and survive. If the child inherited in[1], closing input_ would never give it
    // an end of input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // These pointers lead into the strings of args, which must stay unchanged until posix_spawn
    // returns. argv[0] is used as a path, with no search of PATH.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int result = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (result != 0) throw std::runtime_error("posix_spawn: " + std::string(std::strerror(result)));
  }
  ~ChildProcess() {
    if (input_ >= 0) ::close(input_);
    // finish() and crash() set pid_ to -1 after reaping, and the check matters: kill() on -1 would
    // signal every process the user may reach.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(output_);
  }

  /// The next line the child printed, or none after `limit`.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // One chunk may hold several lines. With "A\nB\n" buffered, end is 1, "A" is returned and
      // two characters are erased; the next call finds "B" without polling.
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd waiting{output_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the fixed deadline decides
      // whether to give up.
      if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[256];
      const auto n = ::read(output_, chunk, sizeof(chunk));
      // The end of the stream gives none, even if an unfinished line is still in buffer_.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  /// Closes the child's input and waits for its exit status.
  int finish() {
    ::close(input_);
    input_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A child ended by a signal has no exit code and gives -1, which a check for 0 rejects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void crash() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

class TwoProcessTest : public DarwinNotificationCenterTest {
 protected:
  ChildProcess spawn(const std::string& mode) {
    // The helper gets the same folder as center_, which is what joins the two processes. The
    // object is returned without a copy; a copy's destructor would kill the child both refer to.
    return ChildProcess({ZENTREL_TEST_HELPER, (dir_.path() / "notify").string(), mode});
  }
};

TEST_F(TwoProcessTest, PostReachesTheOtherProcessUntilItCancels) {
  auto child = spawn("observe");
  // The test posts only after this line, since a post made before the helper subscribes could be
  // missed.
  ASSERT_EQ(child.readLine(), "ready");

  center_.postNotification(DarwinNotification::broadcastRequestStop);
  // A and B may come in either order, hence the sort.
  std::vector<std::string> lines{*child.readLine(), *child.readLine()};
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"A", "B"}));

  child.send("cancel-a");
  ASSERT_EQ(child.readLine(), "cancelled-a");
  center_.postNotification(DarwinNotification::broadcastRequestStop);
  // B shares the delivery with A; once B has it and the child answered a
  // ping, a delivery to A would have been printed.
  EXPECT_EQ(child.readLine(), "B");
  child.send("ping");
  EXPECT_EQ(child.readLine(), "pong");
  EXPECT_EQ(child.finish(), 0);
  // finish() leaves output_ open, so leftover lines could still be read; with the pipe empty and
  // the writer gone, the read reports the end.
  EXPECT_EQ(child.readLine(std::chrono::milliseconds(100)), std::nullopt);  // nothing else printed
}

TEST_F(TwoProcessTest, SubscriptionReceivesAPostFromAnotherProcess) {
  std::atomic<int> started{0};
  auto subscription =
      center_.publisher(DarwinNotification::broadcastStarted).sink([&](DarwinNotification) { ++started; });
  auto child = spawn("post");
  EXPECT_EQ(child.finish(), 0);
  EXPECT_TRUE(eventually([&] { return started == 1; }));
}

TEST_F(TwoProcessTest, CrashedSubscriberDoesNotBreakPosting) {
  auto child = spawn("observe");
  ASSERT_EQ(child.readLine(), "ready");
  child.crash();  // its socket file stays behind
  const auto folder = center_.notificationCenter()->directoryForName("iOS_BroadcastRequestStop");
  // The helper prints for two observers, A and B, yet a single socket file stands for both.
  ASSERT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  std::atomic<int> received{0};
  auto subscription =
      center_.publisher(DarwinNotification::broadcastRequestStop).sink([&](DarwinNotification) { ++received; });
  // If the dead child's file stayed in place, the count after this post would be 2.
  center_.postNotification(DarwinNotification::broadcastRequestStop);
  EXPECT_TRUE(eventually([&] { return received == 1; }));
  // Only the live subscription's socket is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace zentrel
