#include "probe/measure/check_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "common/fake_clock.h"
#include "fakes.h"
#include "probe/measure/analyzers.h"
#include "threads.h"

namespace probe {
namespace {

using namespace std::chrono_literals;

// A scheduler over a fake clock whose checks record their runs and answer
// from `ok`; the failure counters are the service's analyzers.
struct Fixture final : probe::CheckRunner {
  std::shared_ptr<const config::Center> cfg;
  ConfigHolder cfgs;
  NetView net;
  config::State state{"/nonexistent/state.json"};
  Analyzers analyzers{state, [] { return 1700000000.0; }};
  probetest::Rows rows;
  probetest::Events events;
  probetest::Link link;
  common::FakeClock clock;
  std::stop_source stop;
  bool paused = false;
  std::atomic<bool> ok = true;
  common::LockGuarded<std::vector<int64_t>> runs;
  std::unique_ptr<CheckScheduler> s;

  std::pair<checks::CheckResult, int> RunCheck(const common::Ctx&, const config::Check& c,
                                               const std::string&) override {
    runs.lock()->push_back(c.ID);
    checks::CheckResult r;
    r.OK = ok;
    r.Ms = 1.5;
    r.Msg = ok ? "" : "connect failed: refused";
    if (!ok) r.Detail["error"] = "refused";
    return std::pair{r, c.ID % 2 ? 4 : 6};
  }

  explicit Fixture(std::string_view body) : cfg(probetest::Center(body)) {
    cfgs.Restore(cfg);
    probetest::Primary(net, "198.51.100.1");
    s = std::make_unique<CheckScheduler>(CheckScheduler::Parts{cfgs, net, *this, analyzers, rows, events, link, clock,
                                                               stop.get_token(), [this] { return paused; }});
    s->Start();
  }
  ~Fixture() { s->Stop(); }

  // The checks one tick starts, once they have run.
  std::vector<int64_t> tick(size_t expect) {
    runs.lock()->clear();
    s->Tick();
    probetest::WaitFor([&] { return runs.lock()->size() >= expect; });
    std::this_thread::sleep_for(20ms);  // nothing beyond what was expected
    auto got = *runs.lock();
    std::sort(got.begin(), got.end());
    return got;
  }
};

constexpr std::string_view kChecks = R"({"checks": [
  {"id": 1, "type": "tcp", "address": "192.0.2.1", "interval_s": 5, "params": {"port": 22}},
  {"id": 2, "type": "dns", "address": "example.org"},
  {"id": 3, "type": "mtr", "address": "192.0.2.3", "interval_s": 5},
  {"id": 4, "type": "http", "address": "192.0.2.4", "interval_s": 60}
]})";

// Each check is queued when its interval has passed (a second early counts:
// ticks jitter), the default interval is 60 s, and traces are not this
// scheduler's.
TEST(CheckScheduler, QueuesChecksWhenTheirIntervalHasPassed) {
  Fixture f(kChecks);
  struct Step {
    std::chrono::seconds after;
    std::vector<int64_t> run;
  };
  const Step steps[] = {
      {0s, {1, 2, 4}}, {3s, {}}, {1s, {1}}, {2s, {}}, {53s, {1, 2, 4}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    f.clock.Advance(steps[i].after);
    EXPECT_EQ(f.tick(steps[i].run.size()), steps[i].run);
  }
  f.paused = true;
  f.clock.Advance(60s);
  EXPECT_EQ(f.tick(0), std::vector<int64_t>{});
}

TEST(CheckScheduler, RowsAndFailCounterEvents) {
  Fixture f(R"({"thresholds": {"fail_count": 2}, "checks": [
    {"id": 1, "type": "tcp", "address": "192.0.2.1", "params": {"port": 22}},
    {"id": 2, "type": "tcp", "address": "2001:db8::2", "params": {"port": 22}, "thresholds": {"fail_count": 1}}]})");
  auto result = [](bool ok) {
    checks::CheckResult r;
    r.OK = ok;
    r.Ms = 2.25;
    r.Code = ok ? 0 : 111;
    r.Msg = ok ? "" : "connect failed: refused";
    if (!ok) r.Detail["error"] = "refused";
    return r;
  };
  const auto& tcp4 = f.cfg->Checks[0];
  const auto& tcp6 = f.cfg->Checks[1];
  for (bool ok : {true, false, false, false, true}) f.s->Finish(*f.cfg, tcp4, result(ok), 4);
  f.s->Finish(*f.cfg, tcp6, result(false), 6);
  EXPECT_EQ(f.events.Lines(), (std::vector<std::string>{"1 degraded v4", "1 recovered v4", "2 degraded v6"}));
  auto rows = f.rows.Checks();
  ASSERT_EQ(rows.size(), 6u);
  const auto& failed = rows[1];
  EXPECT_EQ(failed.CheckID, 1);
  EXPECT_EQ(failed.Type, "tcp");
  EXPECT_FALSE(failed.OK);
  EXPECT_EQ(failed.Code, 111);
  EXPECT_EQ(failed.Detail, R"({"error":"refused"})");
  EXPECT_EQ(failed.Src, "198.51.100.1");
  EXPECT_EQ(rows[0].Detail, "{}");
  EXPECT_EQ(rows[5].Src, "") << "IPv6 rows carry no source";
}

// A check cut short by the orderly end says nothing about its target.
TEST(CheckScheduler, ResultCutShortByTheEndIsDropped) {
  Fixture f(kChecks);
  f.stop.request_stop();
  EXPECT_EQ(f.tick(3), (std::vector<int64_t>{1, 2, 4}));
  f.s->Stop();
  EXPECT_TRUE(f.rows.Checks().empty());
}

}  // namespace
}  // namespace probe

namespace probe {
namespace {

// The loop looks at the due checks every kCheckTick while the link is
// active, and starts none while it is not; it ends with the stop.
TEST(CheckScheduler, LoopTicksOnTheClockWhileTheLinkIsActive) {
  Fixture f(R"({"checks": [{"id": 1, "type": "tcp", "address": "192.0.2.1", "interval_s": 10, "params": {"port": 22}}]})");
  auto start = f.clock.Steady();
  int sleeps = 0;
  f.clock.OnSleep([&] {
    ++sleeps;
    // A run has finished before the tick that could start it again.
    if (sleeps == 3 || sleeps == 4) probetest::WaitFor([&] { return f.rows.Checks().size() == size_t(sleeps - 2); });
    if (sleeps == 4) f.link.active = false;  // from the 4th tick (20 s) on
    if (sleeps == 6) f.stop.request_stop();
  });
  f.s->Loop();
  auto ticks = f.clock.Sleeps();
  ASSERT_EQ(ticks.size(), 6u);
  for (size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(ticks[i] - start, kCheckTick * int(i + 1)) << i;
  f.s->Stop();
  // Ticks at 5 s (runs), 10 s (not due), 15 s (due again); none after.
  EXPECT_EQ(*f.runs.lock(), (std::vector<int64_t>{1, 1}));
}

}  // namespace
}  // namespace probe
