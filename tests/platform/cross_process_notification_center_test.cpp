#include "platform/cross_process_notification_center.h"

#include "common/test_support.h"
#include "platform/test_temp_directory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zentrel::platform {
namespace {

namespace fs = std::filesystem;
using test::eventually;

// Two centers over one directory behave as two processes would: they share
// nothing but the sockets in the directory.
class CrossProcessNotificationCenterTest : public ::testing::Test {
 protected:
  test::TempDirectory dir_{"ztn"};
  std::shared_ptr<CrossProcessNotificationCenter> first_ =
      CrossProcessNotificationCenter::create(dir_.path() / "notify");
  std::shared_ptr<CrossProcessNotificationCenter> second_ =
      CrossProcessNotificationCenter::create(dir_.path() / "notify");
};

TEST_F(CrossProcessNotificationCenterTest, EveryObserverGetsEveryPostOfItsName) {
  std::atomic<int> a{0}, b{0}, c{0}, other{0};
  ASSERT_TRUE(first_->addObserver("name", [&] { ++a; }));
  ASSERT_TRUE(first_->addObserver("name", [&] { ++b; }));
  ASSERT_TRUE(second_->addObserver("name", [&] { ++c; }));
  ASSERT_TRUE(second_->addObserver("other", [&] { ++other; }));

  // More posts than a socket queues (10 by default): none may be lost.
  constexpr int kPosts = 200;
  for (int i = 0; i < kPosts; ++i) second_->post("name");
  EXPECT_TRUE(eventually([&] { return a == kPosts && b == kPosts && c == kPosts; }))
      << a << " " << b << " " << c;
  EXPECT_EQ(other.load(), 0);
}

TEST_F(CrossProcessNotificationCenterTest, RemovedObserverGetsNothingMore) {
  std::atomic<int> removed{0}, sentinel{0};
  const auto id = second_->addObserver("name", [&] { ++removed; });
  ASSERT_TRUE(id);
  ASSERT_TRUE(second_->addObserver("name", [&] { ++sentinel; }));
  first_->post("name");
  ASSERT_TRUE(eventually([&] { return removed == 1 && sentinel == 1; }));

  second_->removeObserver(*id);
  second_->removeObserver(*id);  // unknown by now: ignored
  first_->post("name");
  first_->post("name");
  // The sentinel shares the socket and is called after the removed one
  // would have been: once it has both posts, the removed one had its chance.
  ASSERT_TRUE(eventually([&] { return sentinel == 3; }));
  EXPECT_EQ(removed.load(), 1);
}

TEST_F(CrossProcessNotificationCenterTest, RemovalWaitsForACallInProgress) {
  std::atomic<bool> entered{false}, finished{false};
  const auto id = second_->addObserver("name", [&] {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished = true;
  });
  first_->post("name");
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  second_->removeObserver(*id);
  EXPECT_TRUE(finished.load());
}

TEST_F(CrossProcessNotificationCenterTest, ObserverMayRemoveItselfWhileCalled) {
  std::atomic<int> calls{0};
  std::optional<CrossProcessNotificationCenter::ObserverId> id;
  std::atomic<bool> ready{false};
  std::atomic<bool> removed{false};
  id = second_->addObserver("name", [&] {
    ++calls;
    while (!ready) std::this_thread::yield();
    second_->removeObserver(*id);
    removed = true;
  });
  ready = true;
  first_->post("name");
  first_->post("name");
  std::atomic<int> sentinel{0};
  // The next observer comes once the removal is over: added earlier, it
  // would join the same socket and could be handed the second post, which
  // the reader may already have taken with the first.
  ASSERT_TRUE(eventually([&] { return removed.load(); }));
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(second_->addObserver("name", [&] { ++sentinel; }));
  first_->post("name");
  ASSERT_TRUE(eventually([&] { return sentinel == 1; }));
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(CrossProcessNotificationCenterTest, DeadObserversNeitherBlockNorLinger) {
  const auto folder = first_->directoryForName("name");
  std::atomic<int> live{0};
  ASSERT_TRUE(second_->addObserver("name", [&] { ++live; }));

  // What a crashed process leaves: a socket file nobody is bound to.
  const auto stale = folder / "999999-1-dead.sock";
  {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  std::ofstream(folder / "not-a-socket.sock") << "x";
  ASSERT_TRUE(fs::exists(stale));

  first_->post("name");
  EXPECT_TRUE(eventually([&] { return live == 1; }));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(folder / "not-a-socket.sock"));  // never touched
}

TEST_F(CrossProcessNotificationCenterTest, SocketsLiveInPrivateDirectoriesAndGoAway) {
  const auto id = second_->addObserver("a name/with odd ../ characters", [] {});
  ASSERT_TRUE(id);
  const auto folder = second_->directoryForName("a name/with odd ../ characters");
  EXPECT_EQ(folder.parent_path(), dir_.path() / "notify");
  struct stat info {};
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  second_->removeObserver(*id);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 0);
  ASSERT_TRUE(second_->addObserver("a name/with odd ../ characters", [] {}));
  second_.reset();  // a center that goes away removes its sockets
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 0);
}

TEST_F(CrossProcessNotificationCenterTest, PostingANameNobodyObservesDoesNothing) {
  first_->post("never observed");
  EXPECT_FALSE(fs::exists(first_->directoryForName("never observed")));
}

}  // namespace
}  // namespace zentrel::platform
