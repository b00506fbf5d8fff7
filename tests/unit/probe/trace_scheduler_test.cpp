#include "probe/trace_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "common/fake_clock.h"
#include "fakes.h"
#include "probe/center_link.h"
#include "threads.h"

namespace probe {
namespace {

using namespace std::chrono_literals;

std::vector<mtr::Hop> path(std::initializer_list<const char*> hosts) {
  std::vector<mtr::Hop> out;
  for (const char* h : hosts) out.push_back(mtr::Hop{static_cast<int>(out.size()) + 1, h});
  return out;
}

// A scheduler over a fake clock, a fake mtr that answers with `hops`, and
// an in-memory route store.
struct Fixture final : NameLookup, Tracer, RouteStore, EventSink {
  std::shared_ptr<const config::Center> cfg;
  ConfigHolder cfgs;
  NetView net;
  probetest::Link link;
  common::FakeClock clock;
  std::stop_source stop;
  bool paused = false, available = true;
  std::mutex mu;
  std::vector<mtr::Hop> hops = path({"10.0.0.1", "192.0.2.9"});
  std::vector<std::string> traces;  // "<address> v<family> <count> <proto>"
  std::vector<std::pair<std::string, std::string>> events;  // kind, payload
  std::map<std::string, mtr::Route> routes;
  std::unique_ptr<TraceScheduler> s;

  Resolution Resolve(const std::string& a, const common::Ctx&, bool) override {
    return a.find(':') != std::string::npos ? Resolution{"", a, 0} : Resolution{a, "2001:db8::99", 0};
  }
  std::pair<std::string, int> ResolveFamily(const std::string& a, config::Family, const common::Ctx&, bool) override {
    return {a, 4};
  }
  bool Available() const override { return available; }
  common::Result<std::vector<mtr::Hop>> Trace(const common::Ctx&, const TraceSpec& t) override {
    std::lock_guard lk(mu);
    traces.push_back(fmt::format("{} v{} {} {}", t.address, t.family, t.count, t.proto));
    return hops;
  }
  void Emit(std::string_view kind, std::optional<int64_t>, std::optional<int>, std::string,
            std::string payload) override {
    std::lock_guard lk(mu);
    events.emplace_back(kind, std::move(payload));
  }
  std::optional<mtr::Route> LoadRoute(const std::string& key) override {
    std::lock_guard lk(mu);
    if (auto it = routes.find(key); it != routes.end()) return it->second;
    return std::nullopt;
  }
  void StoreRoute(const std::string& key, const mtr::Route& r) override {
    std::lock_guard lk(mu);
    routes[key] = r;
  }
  void v6(bool on) { probetest::Primary(net, "198.51.100.1", on); }

  explicit Fixture(std::string_view body) : cfg(probetest::Center(body)) {
    cfgs.Restore(cfg);
    v6(false);
    s = std::make_unique<TraceScheduler>(TraceScheduler::Parts{cfgs, net, *this, *this, *this, *this, link, clock,
                                                               stop.get_token(), [this] { return paused; }});
    s->Start();
  }
  ~Fixture() { s->Stop(); }

  std::vector<std::string> tick(size_t expect) {
    {
      std::lock_guard lk(mu);
      traces.clear();
    }
    s->Tick();
    probetest::WaitFor([&] {
      std::lock_guard lk(mu);
      return traces.size() >= expect;
    });
    std::this_thread::sleep_for(20ms);
    std::lock_guard lk(mu);
    auto got = traces;
    std::sort(got.begin(), got.end());
    return got;
  }
};

constexpr std::string_view kTraces = R"({"mtr": {"interval_s": 300, "count": 10}, "checks": [
  {"id": 5, "target_id": 50, "type": "mtr", "address": "192.0.2.5"},
  {"id": 6, "target_id": 60, "type": "mtr", "address": "192.0.2.6", "interval_s": 60,
   "params": {"family": "6", "proto": "udp", "count": 3}},
  {"id": 7, "target_id": 70, "type": "tcp", "address": "192.0.2.7", "params": {"port": 22}}
]})";

// Planned traces run per family the check and the host allow, on the
// check's interval or the configuration's.
TEST(TraceScheduler, PlannedTracesPerFamilyOnTheirInterval) {
  Fixture f(kTraces);
  EXPECT_EQ(f.tick(1), std::vector<std::string>{"192.0.2.5 v4 10 icmp"});
  f.v6(true);
  f.clock.Advance(59s);
  EXPECT_EQ(f.tick(2), (std::vector<std::string>{"2001:db8::99 v6 10 icmp", "2001:db8::99 v6 3 udp"}))
      << "IPv6 now reaches out: the new keys are due at once";
  f.clock.Advance(241s);  // 300 s after the first, 241 s after the IPv6 ones
  EXPECT_EQ(f.tick(2), (std::vector<std::string>{"192.0.2.5 v4 10 icmp", "2001:db8::99 v6 3 udp"}));
  f.clock.Advance(300s);
  f.paused = true;
  EXPECT_EQ(f.tick(0), std::vector<std::string>{});
  f.paused = false;
  f.available = false;
  EXPECT_EQ(f.tick(0), std::vector<std::string>{});
}

// A state change traces at once; the trace is an event and feeds the
// stored route, whose change is reported when a second trace confirms it.
TEST(TraceScheduler, EventTracesAndConfirmedRouteChanges) {
  Fixture f(kTraces);
  const auto& check = f.cfg->Checks[0];
  f.s->OnEvent(check, 4, "192.0.2.5", "degraded");
  ASSERT_TRUE(probetest::WaitFor([&] {
    std::lock_guard lk(f.mu);
    return !f.routes.empty();
  }));
  {
    std::lock_guard lk(f.mu);
    ASSERT_EQ(f.events.size(), 1u);
    EXPECT_EQ(f.events[0].first, "trace");
    EXPECT_NE(f.events[0].second.find(R"("phase":"degraded")"), std::string::npos) << f.events[0].second;
    EXPECT_NE(f.events[0].second.find(R"("ip":"192.0.2.5")"), std::string::npos) << f.events[0].second;
    EXPECT_EQ(f.traces, std::vector<std::string>{"192.0.2.5 v4 10 icmp"});
    EXPECT_TRUE(f.routes.count("50:4"));
  }
  auto other = path({"10.0.0.1", "198.51.100.1", "198.51.100.2", "192.0.2.9"});
  f.s->Route(4, other, check);
  EXPECT_EQ(f.events.size(), 1u) << "a first differing trace is only a candidate";
  f.s->Route(4, other, check);
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[1].first, "route_change");
  EXPECT_EQ(f.events[1].second.rfind(R"({"old":{"hops":[)", 0), 0u) << f.events[1].second;
  EXPECT_EQ(f.routes["50:4"].Hops.size(), 4u);
}

}  // namespace
}  // namespace probe

namespace probe {
namespace {

// An on-demand trace runs on the scheduler's runners: it waits for a free
// one, but not for ever.
TEST(TraceScheduler, OnDemandTracesShareTheRunners) {
  Fixture f(kTraces);
  auto one = f.s->RunNow(common::Ctx(), [] { return common::Result<std::vector<mtr::Hop>>(path({"10.9.9.9"})); });
  ASSERT_TRUE(one);
  EXPECT_EQ(one->at(0).Host, "10.9.9.9");
  // As a tracer of its own, the scheduler runs the service's tracer in a slot.
  auto two = f.s->Trace(common::Ctx(), TraceSpec{"192.0.2.77", 4, 3, "udp", "198.51.100.1", 33434});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  EXPECT_EQ(f.traces, std::vector<std::string>{"192.0.2.77 v4 3 udp"});

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int running = 0;
  auto blocking = [&] {
    std::unique_lock lk(mu);
    ++running;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return common::Result<std::vector<mtr::Hop>>(path({"10.0.0.1"}));
  };
  std::vector<std::thread> busy;
  for (size_t i = 0; i < kTraceRunners; ++i) busy.emplace_back([&] { EXPECT_TRUE(f.s->RunNow(common::Ctx(), blocking)); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return running == static_cast<int>(kTraceRunners); });
  }
  bool ran = false;
  auto late = f.s->RunNow(
      common::Ctx(), [&] { ran = true; return common::Result<std::vector<mtr::Hop>>(path({})); }, 50ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text().rfind("trace not run: no free trace runner", 0), 0u) << late.error().text();
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : busy) t.join();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran);  // given up: not run later either
}

}  // namespace
}  // namespace probe

namespace {

// The planned traces are looked at often enough for the shortest interval,
// and the drain turn leaves room for the next heartbeat.
TEST(Pacing, TraceTickAndDrainBudget) {
  using std::chrono::seconds;
  const std::pair<const char*, seconds> ticks[] = {
      {R"({})", seconds(30)},
      {R"({"checks":[{"id":1,"type":"mtr","address":"a"}]})", seconds(30)},  // mtr.interval_s 900
      {R"({"mtr":{"interval_s":10},"checks":[{"id":1,"type":"mtr","address":"a"}]})", seconds(10)},
      {R"({"checks":[{"id":1,"type":"mtr","address":"a","interval_s":1},{"id":2,"type":"mtr","address":"b"}]})",
       seconds(1)},
      // Other kinds of check do not count.
      {R"({"checks":[{"id":1,"type":"tcp","address":"a","interval_s":2}]})", seconds(30)},
  };
  for (const auto& [body, want] : ticks) {
    auto c = config::ParseCenter(body);
    ASSERT_TRUE(c) << body;
    EXPECT_EQ(probe::TraceTick(&*c), want) << body;
  }
  EXPECT_EQ(probe::TraceTick(nullptr), seconds(30));

  const std::pair<seconds, std::chrono::milliseconds> budgets[] = {
      {seconds(60), std::chrono::milliseconds(20'000)},
      {seconds(30), std::chrono::milliseconds(15'000)},
      {seconds(1), std::chrono::milliseconds(1'000)},
      {seconds(3600), std::chrono::milliseconds(20'000)},
  };
  for (const auto& [heartbeat, want] : budgets) EXPECT_EQ(probe::DrainBudget(heartbeat), want) << heartbeat.count();
}

}  // namespace
