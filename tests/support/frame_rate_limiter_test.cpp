#include "support/frame_rate_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zentrel {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// Timestamps of a source at `fps` from `startNs` for `seconds`, each moved
// by up to `jitterNs` either way (a fixed seed: the same run every time).
std::vector<std::int64_t> source(double fps, double seconds, std::int64_t jitterNs = 0, std::int64_t startNs = 0) {
  std::mt19937 random(7);
  std::uniform_int_distribution<std::int64_t> jitter(-jitterNs, jitterNs);
  std::vector<std::int64_t> stamps;
  const auto count = static_cast<int>(fps * seconds);
  for (int i = 0; i < count; ++i) {
    stamps.push_back(startNs + static_cast<std::int64_t>(i * (kSecond / fps)) + (jitterNs ? jitter(random) : 0));
  }
  return stamps;
}

std::vector<std::int64_t> kept(FrameRateLimiter& limiter, const std::vector<std::int64_t>& stamps) {
  std::vector<std::int64_t> out;
  for (const auto stamp : stamps) {
    if (limiter.shouldKeep(stamp)) out.push_back(stamp);
  }
  return out;
}

// The most frames kept in any one second.
int busiestSecond(const std::vector<std::int64_t>& stamps) {
  int most = 0;
  for (std::size_t i = 0, j = 0; i < stamps.size(); ++i) {
    while (stamps[i] - stamps[j] >= kSecond) ++j;
    most = std::max(most, static_cast<int>(i - j + 1));
  }
  return most;
}

TEST(FrameRateLimiterTest, KeepsTheTargetRateOfAFasterSourceAndEveryFrameOfASlowerOne) {
  struct Case {
    const char* name;
    double sourceFps;
    double maxFps;
    std::int64_t jitterNs;
    double expectedFps;
  };
  const std::vector<Case> cases = {
      {"30 capped at 20", 30, 20, 0, 20},
      {"30 capped at 20, jittery", 30, 20, 5'000'000, 20},
      {"30 capped at 15", 30, 15, 0, 15},
      {"60 capped at 25", 60, 25, 0, 25},
      {"60 capped at 25, jittery", 60, 25, 3'000'000, 25},
      {"30 capped at 30", 30, 30, 0, 30},
      {"30 capped at 30, jittery", 30, 30, 8'000'000, 30},
      {"25 capped at 30", 25, 30, 0, 25},
      {"25 capped at 30, jittery", 25, 30, 8'000'000, 25},
      {"30 capped at 7.5", 30, 7.5, 0, 7.5},
      {"30 without a cap", 30, 0, 5'000'000, 30},
  };
  for (const auto& c : cases) {
    FrameRateLimiter limiter(c.maxFps);
    const auto out = kept(limiter, source(c.sourceFps, 10, c.jitterNs));
    EXPECT_NEAR(static_cast<double>(out.size()), c.expectedFps * 10, 1) << c.name;
    EXPECT_LE(busiestSecond(out), static_cast<int>(c.expectedFps) + 1) << c.name;
  }
}

TEST(FrameRateLimiterTest, ARateChangedMidStreamAppliesFromTheNextFrame) {
  FrameRateLimiter limiter(15);
  EXPECT_NEAR(static_cast<double>(kept(limiter, source(30, 5)).size()), 75, 1);
  limiter.setMaxFramerate(30);
  EXPECT_EQ(kept(limiter, source(30, 5, 0, 5 * kSecond)).size(), 150u);
  limiter.setMaxFramerate(10);
  EXPECT_NEAR(static_cast<double>(kept(limiter, source(30, 5, 0, 10 * kSecond)).size()), 50, 1);
  limiter.setMaxFramerate(0);
  EXPECT_EQ(kept(limiter, source(30, 5, 0, 15 * kSecond)).size(), 150u);

  // The same rate again keeps the schedule rather than starting afresh.
  FrameRateLimiter same(10);
  EXPECT_TRUE(same.shouldKeep(0));
  same.setMaxFramerate(10);
  EXPECT_FALSE(same.shouldKeep(kSecond / 100));
}

TEST(FrameRateLimiterTest, StartsAgainAfterAPauseWithoutABurst) {
  FrameRateLimiter limiter(20);
  auto stamps = source(30, 2);
  const auto resumed = source(30, 2, 0, 7 * kSecond);  // five seconds without frames
  stamps.insert(stamps.end(), resumed.begin(), resumed.end());
  const auto out = kept(limiter, stamps);
  EXPECT_NEAR(static_cast<double>(out.size()), 80, 2);
  // The first frame after the pause is kept, and the time missed is not
  // made up for.
  EXPECT_NE(std::find(out.begin(), out.end(), 7 * kSecond), out.end());
  EXPECT_LE(busiestSecond(out), 21);
}

TEST(FrameRateLimiterTest, ATimestampGoingBackStartsAgainRatherThanDroppingUntilTheClockCatchesUp) {
  FrameRateLimiter limiter(20);
  EXPECT_NEAR(static_cast<double>(kept(limiter, source(30, 4, 0, 100 * kSecond)).size()), 80, 1);
  // The source's clock restarts far behind.
  const auto out = kept(limiter, source(30, 4, 0, 3 * kSecond));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front(), 3 * kSecond);
  EXPECT_NEAR(static_cast<double>(out.size()), 80, 1);
  // A frame with the same timestamp as the last kept one is a duplicate.
  FrameRateLimiter again(20);
  EXPECT_TRUE(again.shouldKeep(kSecond));
  EXPECT_FALSE(again.shouldKeep(kSecond));
}

}  // namespace
}  // namespace zentrel
