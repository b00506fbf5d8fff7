#include "probe/check_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "threads.h"

namespace probe {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const config::Center> center(std::string_view body) {
  auto c = config::ParseCenter(body);
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return std::make_shared<const config::Center>(std::move(*c));
}

// A scheduler over a fake clock whose checks record their runs and answer
// from `ok`.
struct Fixture {
  std::shared_ptr<const config::Center> cfg;
  common::LockGuarded<AnalyzerSet> an;
  std::chrono::steady_clock::time_point steady{};
  bool paused = false;
  std::atomic<bool> stopping = false;
  std::atomic<bool> ok = true;
  common::LockGuarded<std::vector<int64_t>> runs;
  std::mutex mu;  // rows and events come from the runner threads
  std::vector<CheckRow> rows;
  std::vector<std::string> events;
  std::unique_ptr<CheckScheduler> s;

  explicit Fixture(std::string_view body) : cfg(center(body)) {
    CheckScheduler::Hooks h;
    h.config = [this] { return cfg; };
    h.paused = [this] { return paused; };
    h.run = [this](const config::Check& c) {
      runs.lock()->push_back(c.ID);
      checks::CheckResult r;
      r.OK = ok;
      r.Ms = 1.5;
      r.Msg = ok ? "" : "connect failed: refused";
      if (!ok) r.Detail["error"] = "refused";
      return std::pair{r, c.ID % 2 ? 4 : 6};
    };
    h.stopping = [this] { return stopping.load(); };
    h.row = [this](CheckRow r) {
      std::lock_guard lk(mu);
      rows.push_back(std::move(r));
    };
    h.event = [this](const config::Check& c, int family, const analyzer::Event& ev) {
      std::lock_guard lk(mu);
      events.push_back(fmt::format("{} {} v{}", c.ID, ev.Kind, family));
    };
    h.source = [](int family) { return family == 4 ? "198.51.100.1" : ""; };
    h.now = [] { return 1700000000.0; };
    h.steady = [this] { return steady; };
    s = std::make_unique<CheckScheduler>(an, std::move(h));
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
    f.steady += steps[i].after;
    EXPECT_EQ(f.tick(steps[i].run.size()), steps[i].run);
  }
  f.paused = true;
  f.steady += 60s;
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
  EXPECT_EQ(f.events, (std::vector<std::string>{"1 degraded v4", "1 recovered v4", "2 degraded v6"}));
  ASSERT_EQ(f.rows.size(), 6u);
  const auto& failed = f.rows[1];
  EXPECT_EQ(failed.CheckID, 1);
  EXPECT_EQ(failed.Type, "tcp");
  EXPECT_FALSE(failed.OK);
  EXPECT_EQ(failed.Code, 111);
  EXPECT_EQ(failed.Detail, R"({"error":"refused"})");
  EXPECT_EQ(failed.Src, "198.51.100.1");
  EXPECT_EQ(f.rows[0].Detail, "{}");
  EXPECT_EQ(f.rows[5].Src, "") << "IPv6 rows carry no source";
}

// A check cut short by the orderly end says nothing about its target.
TEST(CheckScheduler, ResultCutShortByTheEndIsDropped) {
  Fixture f(kChecks);
  f.stopping = true;
  EXPECT_EQ(f.tick(3), (std::vector<int64_t>{1, 2, 4}));
  f.s->Stop();
  EXPECT_TRUE(f.rows.empty());
}

}  // namespace
}  // namespace probe
