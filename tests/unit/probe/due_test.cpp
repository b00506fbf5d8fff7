#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "probe/measure/due.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using probe::Due;

// Drives Due the way the checks loop does: a fixed-rate ticker whose ticks
// arrive early or late by a few milliseconds, and a job started whenever it
// is due. Returns the gaps between starts, rounded to whole seconds.
std::vector<long> startGaps(std::chrono::seconds interval, std::chrono::seconds tick, int ticks) {
  const std::chrono::milliseconds jitter[] = {-3ms, 0ms, 2ms, -1ms, 4ms, -4ms};
  Clock::time_point t0{};
  std::optional<Clock::time_point> last;
  std::vector<long> gaps;
  for (int i = 1; i <= ticks; ++i) {
    auto now = t0 + tick * i + jitter[i % 6];
    if (!Due(last, now, interval)) continue;
    if (last) gaps.push_back(std::lround(std::chrono::duration<double>(now - *last).count()));
    last = now;
  }
  return gaps;
}

TEST(Due, StartsEveryIntervalOnAJitteryTicker) {
  struct Case {
    std::chrono::seconds interval, tick;
    long wantGap;
  };
  const Case cases[] = {
      {5s, 5s, 5},     // every tick
      {10s, 5s, 10},   // every second tick
      {60s, 5s, 60},   // never 65 s
      {30s, 30s, 30},  // planned traces on their 30 s tick
      {7s, 5s, 10},    // not a multiple of the tick: the next tick after it
  };
  for (const auto& c : cases) {
    auto gaps = startGaps(c.interval, c.tick, 200);
    ASSERT_GE(gaps.size(), 5u) << c.interval.count();
    for (long g : gaps) EXPECT_EQ(g, c.wantGap) << "interval " << c.interval.count() << " s";
  }
}

TEST(Due, Edges) {
  Clock::time_point t{};
  EXPECT_TRUE(Due(std::nullopt, t, 60s)) << "never started";
  EXPECT_FALSE(Due(t, t + 58s, 60s)) << "two seconds short";
  EXPECT_TRUE(Due(t, t + 59s, 60s)) << "within the slack";
  EXPECT_TRUE(Due(t, t + 61s, 60s));
}

}  // namespace
