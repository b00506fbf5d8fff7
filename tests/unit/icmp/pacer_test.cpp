// The pinger's shared pace: when bursts may leave, and that no window holds
// more than the rate allows plus one burst.
#include "icmp/pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

TEST(Pacer, BurstsLeaveAtTheirLastSlot) {
  struct Burst {
    ms due;
    size_t n;
    ms leaves;
  };
  struct Case {
    const char* name;
    int64_t pps;
    std::vector<Burst> bursts;
  } cases[] = {
      {"no limit", 0, {{0ms, 5, 0ms}, {1ms, 100, 1ms}}},
      // 10 a second: 100 ms apart, whoever asks.
      {"one at a time", 10, {{0ms, 1, 0ms}, {0ms, 1, 100ms}, {0ms, 1, 200ms}, {50ms, 1, 300ms}}},
      {"a burst waits for its last slot", 10, {{0ms, 3, 200ms}, {0ms, 2, 400ms}}},
      // Time left unused is not saved up for a later burst.
      {"idle time is no credit", 10, {{0ms, 1, 0ms}, {5000ms, 3, 5200ms}}},
      {"an empty burst", 10, {{0ms, 0, 0ms}, {0ms, 1, 0ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    icmp::Pacer p;
    p.SetRate(c.pps);
    const icmp::Pacer::TimePoint t0{};
    for (const auto& b : c.bursts) EXPECT_EQ(p.Reserve(t0 + b.due, b.n) - t0, b.leaves);
  }
}

// Callers that each want far more than the rate, interleaved: every request
// leaves at or after a slot of its own, so any window of a second holds at
// most the rate plus one burst.
TEST(Pacer, ManyCallersKeepTheRateOverAnyWindow) {
  icmp::Pacer p;
  p.SetRate(10);
  const icmp::Pacer::TimePoint t0{};
  std::vector<icmp::Pacer::TimePoint> sent;
  auto now = t0;
  for (int i = 0; i < 60; ++i) {
    size_t n = 1 + static_cast<size_t>(i % 3);
    auto at = p.Reserve(now, n);
    for (size_t k = 0; k < n; ++k) sent.push_back(at);
    now += 40ms;  // each caller asks far sooner than its turn
    now = std::max(now, at - 100ms);
  }
  std::sort(sent.begin(), sent.end());
  for (size_t i = 0; i < sent.size(); ++i) {
    auto in = std::upper_bound(sent.begin(), sent.end(), sent[i] + 999ms) - (sent.begin() + static_cast<long>(i));
    EXPECT_LE(in, 10 + 3) << "window from request " << i;
  }
}

}  // namespace
