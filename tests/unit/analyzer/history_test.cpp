#include "analyzer/history.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analyzer/analyzer.h"

namespace {

using analyzer::Check;
using analyzer::History;
using analyzer::Persisted;
using analyzer::Sample;

constexpr double kNow = 1765771200.123456789;  // a time as the service's clock gives it

// Samples compared by their bits: -0 and 0 differ, as they do in the file.
bool sameBits(const std::vector<Sample>& a, const std::vector<Sample>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<uint64_t>(a[i].T) != std::bit_cast<uint64_t>(b[i].T) ||
        std::bit_cast<uint64_t>(a[i].Avg) != std::bit_cast<uint64_t>(b[i].Avg))
      return false;
  return true;
}

// n samples from `start`, `step` seconds apart with a nanosecond-clock
// fraction, averages rounded to 3 decimals as the ping engine gives them.
std::vector<Sample> cycles(double start, int n, double step = 10) {
  std::mt19937_64 rng(7);
  std::vector<Sample> out;
  for (int i = 0; i < n; ++i) {
    double t = static_cast<double>(static_cast<int64_t>((start + step * i) * 1e9) + static_cast<int64_t>(rng() % 1000)) / 1e9;
    out.push_back({t, std::round(std::uniform_real_distribution<double>(0.01, 400)(rng) * 1000) / 1000});
  }
  return out;
}

TEST(History, SamplesComeBackBitForBit) {
  struct Case {
    const char* name;
    std::vector<Sample> in;
  };
  auto with = [](std::vector<Sample> v, size_t at, Sample s) {
    v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), s);
    return v;
  };
  const auto hour = cycles(kNow - 3600, 360);
  const Case cases[] = {
      {"an hour of 10 s cycles", hour},
      {"average not in thousandths", with(hour, 100, {kNow, 10.1234})},
      {"negative zero average", with(hour, 5, {kNow, -0.0})},
      {"negative average", with(hour, 5, {kNow, -1.5})},
      {"average beyond the packed range", with(hour, 5, {kNow, 2e6})},
      {"a time far older", with(hour, 200, {kNow - 86400, 1})},
      {"a time from the clock gone back", with(hour, 200, {kNow - 3700, 1})},
      {"a time far ahead", with(hour, 359, {kNow + 86400, 1})},
      {"small times", cycles(0, 20, 0.25)},
      {"zero and negative times", {{0, 1}, {-0.0, 1}, {-5, 2}, {3, 4}}},
  };
  for (const auto& c : cases) {
    History h;
    for (const auto& s : c.in) h.push_back(s);
    EXPECT_TRUE(sameBits(h.ToVector(), c.in)) << c.name;
    ASSERT_EQ(h.size(), c.in.size()) << c.name;
    EXPECT_EQ(h.front(), c.in.front()) << c.name;
  }
}

TEST(History, WindowMovingForHoursKeepsEverySample) {
  // Two days of cycles through an hour-long window, with a clock step back
  // and a sample that forces the plain form (until the window empties).
  auto all = cycles(kNow, 2 * 8640);
  all[4000].T -= 30;
  all[9000].Avg = 1.0 / 3;
  History h;
  std::deque<Sample> want;
  for (size_t i = 0; i < all.size(); ++i) {
    h.push_back(all[i]);
    want.push_back(all[i]);
    if (want.size() > 360) {
      h.erase_front(1);
      want.pop_front();
    }
    if (i == 12000) {  // a long outage: the window empties
      h.erase_front(h.size());
      want.clear();
    }
    if (i % 997 == 0 || i == 12001) {
      ASSERT_TRUE(sameBits(h.ToVector(), {want.begin(), want.end()})) << "after sample " << i;
    }
  }
  EXPECT_TRUE(sameBits(h.ToVector(), {want.begin(), want.end()}));
}

// Each change of time step and of average at the edges of the code widths,
// up and down, and the largest jumps there are.
TEST(History, EveryCodeWidthComesBackBitForBit) {
  const uint64_t t0 = std::bit_cast<uint64_t>(kNow);
  std::vector<Sample> in{{kNow, 0.05}};
  uint64_t t = t0, dt = 0;
  uint32_t k = 50;
  auto add = [&](int64_t stepChange, int64_t avgChange) {
    dt += static_cast<uint64_t>(stepChange);
    t += dt;
    k = static_cast<uint32_t>(static_cast<int64_t>(k) + avgChange);
    in.push_back({std::bit_cast<double>(t), static_cast<double>(k) / 1000.0});
  };
  for (int w : {10, 16, 22}) {
    const int64_t edge = int64_t{1} << (w - 1);  // the first change that needs the next width
    for (int64_t d : {edge - 1, edge, -edge, -edge - 1}) add(d, 0), add(-d, 0);
  }
  for (int w : {6, 10, 16}) {
    const int64_t edge = int64_t{1} << (w - 1);
    for (int64_t d : {edge - 1, edge, -edge, -edge - 1}) add(0, d + 1000), add(0, -d - 1000);
  }
  add(0, (int64_t{1} << 30) - 1 - k);  // the largest average, then none
  add(0, -static_cast<int64_t>(k));
  in.push_back({-kNow, 1});                                  // a negative time: its bits far above
  in.push_back({0, 1});                                      // and back to zero
  in.push_back({std::numeric_limits<double>::quiet_NaN(), 2});
  in.push_back({std::numeric_limits<double>::infinity(), 3});
  in.push_back({kNow, 4});
  History h;
  for (const auto& s : in) h.push_back(s);
  EXPECT_TRUE(sameBits(h.ToVector(), in));
  EXPECT_TRUE(sameBits({h.front(), h.back()}, {in.front(), in.back()}));
  for (size_t n = 1; n < in.size(); n += 3) {  // and from many points on
    History g;
    for (const auto& s : in) g.push_back(s);
    g.erase_front(n);
    ASSERT_TRUE(sameBits(g.ToVector(), {in.begin() + static_cast<std::ptrdiff_t>(n), in.end()})) << n;
  }
}

// Random pushes and drops of any count, against a plain list: samples of
// every code width and bit position, and the plain form coming and going.
TEST(History, RandomUseMatchesAPlainList) {
  std::mt19937_64 rng(2026);
  History h;
  std::deque<Sample> want;
  double t = kNow;
  for (int op = 0; op < 20000; ++op) {
    const auto r = rng() % 100;
    if (r < 70) {
      const int scale[] = {0, 1, 3, 5, 9, 15, 40};
      t += 10 + static_cast<double>(static_cast<int64_t>(rng() % 2001) - 1000) * 1e-9 * std::pow(10, scale[rng() % 7] / 5);
      double avg = r < 1 ? 0.0415 : static_cast<double>(rng() % (uint64_t{1} << (1 + rng() % 30))) / 1000.0;
      h.push_back({t, avg});
      want.push_back({t, avg});
    } else {
      const size_t n = r < 96 ? 1 : rng() % 80;
      h.erase_front(n);
      for (size_t i = 0; i < n && !want.empty(); ++i) want.pop_front();
    }
    ASSERT_EQ(h.size(), want.size()) << op;
    if (op % 101 == 0) {
      ASSERT_TRUE(sameBits(h.ToVector(), {want.begin(), want.end()})) << op;
    }
  }
}

// An hour of a steady path (25 ms within half a millisecond, cycles starting
// within a millisecond of their time) takes about 4 bytes a sample, room for
// the cycles to come included.
TEST(History, AnHourOfASteadyPathIsSmall) {
  std::mt19937_64 rng(11);
  std::vector<Sample> hour;
  for (int i = 0; i < 360; ++i) {
    double t = kNow - 3590 + 10.0 * i + static_cast<double>(rng() % 1000000) * 1e-9;
    hour.push_back({t, static_cast<double>(24500 + rng() % 1000) / 1000.0});
  }
  Check c = Check::Restore({}, Persisted{"ok", 0, 360, hour}, kNow);
  ASSERT_EQ(c.history().size(), 360u);
  EXPECT_TRUE(sameBits(c.history().ToVector(), hour));
  EXPECT_LE(c.history().capacityBytes(), 360 * 4 * 9 / 8 + 64);
}

TEST(History, MedianOfAverages) {
  auto sorted = [](std::vector<Sample> v) {
    std::vector<double> a;
    for (const auto& s : v) a.push_back(s.Avg);
    std::sort(a.begin(), a.end());
    size_t n = a.size();
    return n % 2 == 1 ? a[n / 2] : (a[n / 2 - 1] + a[n / 2]) / 2;
  };
  EXPECT_FALSE(History().MedianAvg());
  for (int n : {1, 2, 12, 13, 360, 361}) {
    auto packed = cycles(kNow, n);
    auto plain = packed;
    plain[0].Avg = 0.0001;  // not in thousandths: the plain form
    for (const auto& v : {packed, plain}) {
      History h;
      for (const auto& s : v) h.push_back(s);
      EXPECT_EQ(h.MedianAvg(), sorted(v)) << n;
    }
  }
}

// The stored text written straight from the coded history, against a full
// encoding of the persisted record.
class StoredText : public ::testing::Test {
 protected:
  // Restored with an hour of history, as the service starts.
  Check c = Check::Restore({}, Persisted{"ok", 0, 400, cycles(kNow - 3590, 360)}, kNow);
  double now = kNow;

  icmp::Result cycle(int recv, double avg) {
    icmp::Result r{3, recv, {}, {}, {}, {}};
    if (recv > 0) r.Min = r.Avg = r.Max = avg, r.Jitter = 0.0;
    return r;
  }
};

TEST_F(StoredText, MatchesAFullEncodingAfterEveryChange) {
  struct Step {
    const char* name;
    int cycles;      // fed before writing, 10 s apart
    int recv;        // of 3
    double avg;
    double skip;     // seconds passed before them
  };
  const Step steps[] = {
      {"as restored", 0, 3, 0, 0},
      {"one good cycle: one sample more", 1, 3, 0.042, 0},
      {"three good cycles: the oldest go", 3, 3, 0.05, 0},
      {"lost cycles: counts change, no sample", 2, 0, 0, 0},
      {"degraded: a longer state", 1, 0, 0, 0},
      {"slow cycles kept out of the history", 2, 3, 900, 0},
      {"recovery over five good ones", 5, 3, 0.047, 0},
      {"half an hour gone: half the samples out", 1, 3, 0.061, 1800},
      {"a whole hour gone: all out", 1, 3, 0.07, 3700},
      {"from a single sample on", 4, 3, 0.033, 0},
      {"an average that is no thousandth: plain samples", 1, 3, 0.0415, 0},
      {"fractional seconds", 3, 3, 12.25, 0.123456789},
  };
  for (const auto& s : steps) {
    now += s.skip;
    for (int i = 0; i < s.cycles; ++i) c.Feed(cycle(s.recv, s.avg), now += 10);
    std::string text = "prefix";
    c.AppendStored(text);
    ASSERT_EQ(text, "prefix" + analyzer::ToJSON(c.Persist())) << s.name;
  }
  Check empty = Check::New({});
  std::string text;
  empty.AppendStored(text);
  EXPECT_EQ(text, R"({"state":"ok","bad":0,"good":0,"hist":[]})");
}

}  // namespace
