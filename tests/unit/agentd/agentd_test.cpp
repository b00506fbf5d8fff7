// The watchdog's decisions and the readers of its input files; the
// watchdog and updater loops tick by tick on a fake clock.
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "agentd/agentd.h"
#include "release/journal.h"
#include "api/devcenter.h"
#include "common/fake_clock.h"
#include "config/home_fixture.h"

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
  for (const char* bad : {"", "not json", "[1]", R"({"version":5})", R"({"force":"yes"})"}) {
    auto r = agentd::ParseUpdateRequest(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), common::ErrorKind::Parse) << bad << ": " << r.error().text();
  }
  auto empty = agentd::ParseUpdateRequest("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Version, "");
}

TEST(Timing, FieldDefaults) {
  agentd::Timing t;
  EXPECT_EQ(t.watchdogTick, seconds(30));
  EXPECT_EQ(t.updaterTick, seconds(20));
  EXPECT_EQ(t.stalePeriod, seconds(60));
  EXPECT_EQ(t.staleAge, 300);
}

// The watchdog loop on a fake clock, with a scripted service manager and a
// real heartbeat file: what it does tick by tick.
class WatchdogLoop : public HomeTest {
 protected:
  struct Tick {
    bool active, enabled;
    std::string heartbeat;  // written before the tick; "" leaves it; "now" is the clock's time
    bool updating = false;  // an update holds the lock
  };
  // Runs one tick per entry; the calls made, each as "<tick> <verb> <unit>".
  std::vector<std::string> run(const agentd::Timing& t, const std::vector<Tick>& ticks) {
    common::FakeClock clock;
    std::stop_source stop;
    size_t i = 0;
    std::vector<std::string> calls;
    auto prepare = [&] {
      if (i >= ticks.size()) {
        stop.request_stop();
        return;
      }
      const auto& hb = ticks[i].heartbeat;
      if (hb == "now")
        write(config::HeartbeatFile(), std::to_string(static_cast<int64_t>(clock.NowSeconds())) + "\n");
      else if (!hb.empty())
        write(config::HeartbeatFile(), hb);
    };
    agentd::ServiceManager sm;
    sm.active = [&](std::string_view) { return ticks[i].active; };
    sm.enabled = [&](std::string_view) { return ticks[i].enabled; };
    sm.act = [&](std::string_view verb, std::string_view unit) {
      calls.push_back(fmt::format("{} {} {}", i, verb, unit));
    };
    sm.updating = [&] { return ticks[i].updating; };
    // Each sleep ends in the next tick, the first one included: set the
    // world up for it.
    const auto start = clock.Steady();
    bool first = true;
    clock.OnSleep([&] {
      if (!first) ++i;
      first = false;
      prepare();
    });
    testing::internal::CaptureStdout();
    agentd::watchdog(common::Ctx(stop.get_token()), clock, t, sm);
    said_ = testing::internal::GetCapturedStdout();
    EXPECT_EQ(i, ticks.size());
    // The first tick comes one watchdogTick after the start, every other one
    // a watchdogTick after the one before.
    auto sleeps = clock.Sleeps();
    if (!sleeps.empty()) {
      EXPECT_EQ(sleeps[0] - start, t.watchdogTick);
    }
    for (size_t k = 1; k < sleeps.size(); ++k) EXPECT_EQ(sleeps[k] - sleeps[k - 1], t.watchdogTick);
    return calls;
  }
  std::string said_;  // the log lines of the last run
};

TEST_F(WatchdogLoop, RestartsAStaleServiceAndStartsAnEnabledOne) {
  agentd::Timing t;
  // A heartbeat from 1970 on an active service: stale at tick 0, restarted
  // once more than 60 s later (tick 3 at 30 s ticks), then the period
  // begins again.
  std::vector<Tick> ticks(8, Tick{true, true, ""});
  ticks[0].heartbeat = "1000\n";
  EXPECT_EQ(run(t, ticks), (std::vector<std::string>{"3 restart velto-probe", "7 restart velto-probe"}));
  EXPECT_NE(said_.find("WARN agentd velto-probe heartbeat stale "), std::string::npos) << said_;
  // Not active and enabled: started at the first tick (a tick after the
  // daemon's start, not at once) and at every tick; disabled: left alone.
  EXPECT_EQ(run(t, {{false, true, "now"}, {false, true, ""}, {false, false, ""}}),
            (std::vector<std::string>{"0 start velto-probe", "1 start velto-probe"}));
  EXPECT_NE(said_.find("WARN agentd velto-probe not active → start"), std::string::npos) << said_;
  EXPECT_EQ(said_.find("heartbeat stale"), std::string::npos) << said_;
}

TEST_F(WatchdogLoop, AHeartbeatKeptAtItsPaceIsNeverStale) {
  // The stale rule of a 300 ms tick (age 3 s, period 600 ms) against a
  // heartbeat rewritten every tick: nothing is restarted in a minute.
  agentd::Timing t{milliseconds(300), milliseconds(300), milliseconds(600), 3};
  std::vector<Tick> ticks(200, Tick{true, true, "now"});
  EXPECT_TRUE(run(t, ticks).empty());
  // The same heartbeat left alone goes stale and the service is restarted.
  std::vector<Tick> left(200, Tick{true, true, ""});
  left[0].heartbeat = "now";
  auto calls = run(t, left);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "16 restart velto-probe");
}

// While an update holds the lock it stops, replaces and starts the service
// itself: the watchdog neither starts nor restarts it, and a stale count
// begins anew afterwards.
TEST_F(WatchdogLoop, LeavesTheServiceToAnUpdate) {
  agentd::Timing t;
  std::vector<Tick> down(4, Tick{false, true, "", true});
  down.push_back({false, true, "", false});
  EXPECT_EQ(run(t, down), (std::vector<std::string>{"4 start velto-probe"}));
  std::vector<Tick> stale(8, Tick{true, true, "", false});
  stale[0].heartbeat = "1000\n";
  for (int k = 0; k < 3; ++k) stale[k].updating = true;
  EXPECT_EQ(run(t, stale), (std::vector<std::string>{"6 restart velto-probe"}));
}

TEST_F(WatchdogLoop, TheUpdateLockIsSeenFromTheSameProcess) {
  EXPECT_FALSE(agentd::UpdateLockHeld());
  {
    auto held = config::LockUpdates();
    ASSERT_TRUE(held);
    EXPECT_TRUE(agentd::UpdateLockHeld());
  }
  EXPECT_FALSE(agentd::UpdateLockHeld());
}

}  // namespace

// The updater loop on a fake clock against the development center: one
// request file per tick, what each tick made of it.
class UpdaterLoop : public HomeTest {
 protected:
  // Runs one tick per request text ("" writes none) and stops; the request
  // file as it was after each tick ("<missing>" once consumed).
  std::vector<std::string> run(const std::vector<std::string>& centers, const std::vector<std::string>& requests,
                               const std::function<void(size_t)>& beforeTick = {}) {
    agentd::Timing t;
    common::FakeClock clock;
    std::stop_source stop;
    std::vector<std::string> after;
    size_t i = 0;
    auto prepare = [&] {
      if (!requests[i].empty()) write(config::UpdateRequest(), requests[i]);
      if (beforeTick) beforeTick(i);
    };
    prepare();
    bool first = true;
    clock.OnSleep([&] {
      // The sleep that ends in tick 0 comes before any look at the request.
      if (first) {
        first = false;
        if (!requests[0].empty()) {
          EXPECT_NE(read(config::UpdateRequest()), "<missing>") << "taken before tick 0";
        }
        return;
      }
      after.push_back(read(config::UpdateRequest()));
      if (++i == requests.size()) {
        stop.request_stop();
        return;
      }
      prepare();
    });
    testing::internal::CaptureStdout();
    agentd::updater(common::Ctx(stop.get_token()), clock, centers, t);
    said_ = testing::internal::GetCapturedStdout();
    auto sleeps = clock.Sleeps();
    EXPECT_EQ(sleeps.size(), requests.size() + 1);
    for (size_t k = 1; k < sleeps.size(); ++k) EXPECT_EQ(sleeps[k] - sleeps[k - 1], t.updaterTick);
    return after;
  }
  std::string said_;
};

TEST_F(UpdaterLoop, EachTickTakesTheRequestThatIsThere) {
  apitest::DevCenter center;
  write(home_ + "/VERSION", "2.0.0\n");
  config::SetHome(home_);
  const std::string ts = R"("ts":1700000000)";
  auto after = run({center.url()}, {
                                       R"({"version":"2.0.0",)" + ts + "}",  // already there: nothing to do
                                       "{not json",
                                       R"({"version":"9.9.9",)" + ts + "}",  // the center has no such release
                                       "",
                                   });
  EXPECT_EQ(after, std::vector<std::string>(4, "<missing>"));
  EXPECT_NE(said_.find("WARN agentd update request ignored: "), std::string::npos) << said_;
  EXPECT_EQ(said_.find("update requested: 2.0.0 → 2.0.0"), std::string::npos) << said_;
  EXPECT_NE(said_.find("update requested: 2.0.0 → 9.9.9"), std::string::npos) << said_;
  auto failed = nlohmann::json::parse(read(config::UpdateFailed()));
  EXPECT_EQ(failed.at("version"), "9.9.9");
  EXPECT_TRUE(failed.at("error").get<std::string>().starts_with("release meta: http 404")) << failed.dump();
  EXPECT_EQ(read(home_ + "/VERSION"), "2.0.0\n");
}

TEST_F(UpdaterLoop, ARequestWaitsWhileAnUpdateIsInProgress) {
  // Another update holds the lock during tick 0 only: the request is left
  // for tick 1, which takes it.
  std::optional<config::HomeLock> held;
  auto after = run({"http://127.0.0.1:1"}, {R"({"version":"9.9.9","ts":1})", ""}, [&](size_t tick) {
    if (tick == 0) held.emplace(std::move(*config::LockUpdates()));
    else held.reset();
  });
  EXPECT_EQ(after, (std::vector<std::string>{R"({"version":"9.9.9","ts":1})", "<missing>"}));
  EXPECT_NE(said_.find("INFO agentd update request waits: "), std::string::npos) << said_;
}

TEST_F(UpdaterLoop, AJournalThatCannotBeTrustedHoldsRequestsBack) {
  // It names a directory outside the home as the backup to remove: nothing
  // is removed, the request waits, and the refusal is said once.
  const std::string outside = home_ + "-outside";
  std::filesystem::create_directories(outside + "/keep");
  write(release::JournalPath(home_),
        R"({"step":"backup","from":"2.0.0","to":"2.0.1","backup":")" + outside + R"("})");
  const std::string req = R"({"version":"9.9.9","ts":1})";
  auto after = run({"http://127.0.0.1:1"}, {req, "", ""});
  EXPECT_EQ(after, std::vector<std::string>(3, req));
  EXPECT_TRUE(std::filesystem::exists(outside + "/keep"));
  std::filesystem::remove_all(outside);
  size_t said = 0;
  for (size_t at = said_.find("cannot be trusted"); at != std::string::npos; at = said_.find("cannot be trusted", at + 1))
    ++said;
  EXPECT_EQ(said, 1u) << said_;
  EXPECT_NE(said_.find("ERROR agentd update requests wait: update journal "), std::string::npos) << said_;
  EXPECT_NE(read(config::UpdateFailed()).find("cannot be trusted"), std::string::npos);
}

