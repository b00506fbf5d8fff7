#include "common/cancel.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(Ctx, DeadlinesNestAndStopWakesSleepers) {
  std::stop_source src;
  common::Ctx root(src.get_token());
  EXPECT_FALSE(root.Remaining());
  auto child = root.WithTimeout(10s);
  auto grandchild = child.WithTimeout(1h);  // cannot outlive its parent
  ASSERT_TRUE(grandchild.Remaining());
  EXPECT_LE(*grandchild.Remaining(), 10s);

  // A deadline ends a sleep early and says so.
  auto shortCtx = root.WithTimeout(20ms);
  EXPECT_FALSE(shortCtx.Sleep(10s));
  EXPECT_TRUE(shortCtx.Expired());
  EXPECT_TRUE(shortCtx.Done());
  EXPECT_FALSE(shortCtx.Stopped());

  // The stop signal wakes a long sleep in another thread.
  std::jthread sleeper([&] { EXPECT_FALSE(child.Sleep(1h)); });
  std::this_thread::sleep_for(20ms);
  src.request_stop();
  sleeper.join();
  EXPECT_TRUE(grandchild.Stopped());
  EXPECT_FALSE(common::SleepFor(src.get_token(), 1h));

  std::stop_source other;
  EXPECT_TRUE(common::SleepFor(other.get_token(), 1ms));
  EXPECT_TRUE(common::Ctx(other.get_token()).Sleep(1ms));
}

}  // namespace

namespace {

TEST(Seconds, HugeOddAndNegativeValuesNeverWrap) {
  const std::pair<double, common::SteadyClock::duration> cases[] = {
      {1.5, 1500ms},
      {0, 0s},
      {-5, 0s},
      {std::nan(""), 0s},
      {1e10, common::kMaxWait},  // 1e19 ns does not fit in the clock's count
      {std::numeric_limits<double>::infinity(), common::kMaxWait},
      {86400, 24h},
  };
  for (const auto& [secs, want] : cases) EXPECT_EQ(common::Seconds(secs), want) << secs;
}

TEST(Seconds, ALongSleepStillWaitsAndEndsOnStop) {
  // A wait of "forever" must not overflow into one that ends at once.
  std::stop_source src;
  std::atomic<bool> ended{false};
  std::jthread sleeper([&] {
    EXPECT_FALSE(common::SleepFor(src.get_token(), common::SteadyClock::duration::max()));
    ended = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ended.load());
  auto t0 = common::SteadyClock::now();
  src.request_stop();
  sleeper.join();
  EXPECT_LT(common::SteadyClock::now() - t0, 5s);
  common::Ctx ctx;
  EXPECT_GT(*ctx.WithTimeout(common::SteadyClock::duration::max()).Remaining(), 24h);
}

}  // namespace
