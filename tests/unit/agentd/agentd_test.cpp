// The watchdog's decisions and the readers of its input files.
#include <gtest/gtest.h>

#include "agentd/agentd.h"

namespace {

using Action = agentd::WatchdogState::Action;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(HeartbeatAge, Table) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"1000", 500},         {"1000\n", 500}, {"1000 \n\n ", 500}, {" 1000", 0}, {"", 0},
      {"\n", 0},             {"abc", 0},      {"10.5", 0},         {"1000\r\n", 0},
      {"+1000", 500},        {"1500", 0},     {"99999999999999999999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(agentd::HeartbeatAge(c.text, 1500), c.want) << c.text;
}

TEST(Watchdog, StaleActiveServiceIsRestartedAfterThePeriod) {
  // Ticks of 30 s with a 60 s period: the restart comes on the fourth
  // consecutive stale tick (more than 60 s after the first), then the
  // stale period begins again.
  agentd::WatchdogState w;
  std::chrono::steady_clock::time_point t{};
  std::vector<Action> got;
  for (int tick = 0; tick < 8; ++tick) got.push_back(w.Step(301, true, true, t + seconds(30 * tick), seconds(60)));
  EXPECT_EQ(got, (std::vector<Action>{Action::None, Action::None, Action::None, Action::Restart, Action::None,
                                      Action::None, Action::None, Action::Restart}));
}

TEST(Watchdog, EdgeCases) {
  std::chrono::steady_clock::time_point t{};
  struct Step {
    int64_t age;
    bool active, enabled;
    Action want;
    bool staleAfter;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"age of exactly 300 s is fresh", {{300, true, true, Action::None, false}}},
      {"inactive and enabled is started every tick",
       {{0, false, true, Action::Start, false}, {0, false, true, Action::Start, false}}},
      {"inactive and disabled is left alone", {{0, false, false, Action::None, false}}},
      {"stale while inactive starts no timer, only a start",
       {{900, false, true, Action::Start, false}, {900, false, true, Action::Start, false}}},
      {"active again: the period begins anew",
       {{900, true, true, Action::None, true}, {900, true, true, Action::None, true},
        {900, false, true, Action::Start, false}, {900, true, true, Action::None, true},
        {900, true, true, Action::None, true}, {900, true, true, Action::None, true}}},
      {"a fresh heartbeat resets", {{900, true, true, Action::None, true}, {10, true, true, Action::None, false}}},
  };
  for (const auto& c : cases) {
    agentd::WatchdogState w;
    int i = 0;
    for (const auto& s : c.steps) {
      EXPECT_EQ(w.Step(s.age, s.active, s.enabled, t + seconds(30 * i), seconds(60)), s.want) << c.name << " " << i;
      EXPECT_EQ(w.Stale(), s.staleAfter) << c.name << " " << i;
      ++i;
    }
  }
}

TEST(UpdateRequest, Decoding) {
  auto r = agentd::ParseUpdateRequest(R"({"force":true,"ts":1.5,"version":"2.1.0"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Version, "2.1.0");
  EXPECT_TRUE(r->Force);
  auto plain = agentd::ParseUpdateRequest(R"({"ts":1,"Version":"2.1.0","other":[1]})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Version, "2.1.0");
  EXPECT_FALSE(plain->Force);
  for (const char* bad : {"", "not json", "[1]", R"({"version":5})", R"({"force":"yes"})"})
    EXPECT_FALSE(agentd::ParseUpdateRequest(bad)) << bad;
  auto empty = agentd::ParseUpdateRequest("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Version, "");
}

TEST(Timing, TestTickShortensBothLoops) {
  ::setenv("VELTO_TEST_AGENTD_TICK_MS", "200", 1);
  auto t = agentd::DefaultTiming();
  EXPECT_EQ(t.watchdogTick, milliseconds(200));
  EXPECT_EQ(t.updaterTick, milliseconds(200));
  EXPECT_EQ(t.stalePeriod, milliseconds(400));
  EXPECT_EQ(t.staleAge, 2);
  ::setenv("VELTO_TEST_AGENTD_TICK_MS", "300", 1);
  EXPECT_EQ(agentd::DefaultTiming().staleAge, 3);
  ::unsetenv("VELTO_TEST_AGENTD_TICK_MS");
  t = agentd::DefaultTiming();
  EXPECT_EQ(t.watchdogTick, seconds(30));
  EXPECT_EQ(t.updaterTick, seconds(20));
  EXPECT_EQ(t.stalePeriod, seconds(60));
  EXPECT_EQ(t.staleAge, 300);
}

}  // namespace
