#include "probe/measure/trace_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "common/fake_clock.h"
#include "fakes.h"
#include "probe/link/center_link.h"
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
  std::vector<TraceSpec> specs;
  std::function<std::vector<mtr::Hop>(const TraceSpec&)> answer;  // unset: `hops`
  std::vector<std::pair<std::string, std::string>> events;  // kind, payload
  std::map<std::string, mtr::Route> routes;
  std::map<std::string, diagnosis::RouteWatch> watches;
  mtr::AsnDB asn;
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
    specs.push_back(t);
    return answer ? answer(t) : hops;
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
  std::optional<diagnosis::RouteWatch> LoadWatch(const std::string& key) override {
    std::lock_guard lk(mu);
    if (auto it = watches.find(key); it != watches.end()) return it->second;
    return std::nullopt;
  }
  void StoreWatch(const std::string& key, const diagnosis::RouteWatch& w) override {
    std::lock_guard lk(mu);
    watches[key] = w;
  }
  void v6(bool on) { probetest::Primary(net, "198.51.100.1", on); }

  explicit Fixture(std::string_view body) : cfg(probetest::Center(body)) {
    cfgs.Restore(cfg);
    v6(false);
    s = std::make_unique<TraceScheduler>(TraceScheduler::Parts{cfgs, net, *this, *this, *this, *this, link, clock,
                                                               asn, stop.get_token(), [this] { return paused; }});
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

// Targets the center gave no target id keep routes of their own, by address
// and family: two of them on different paths never see each other's route
// as a change.
TEST(TraceScheduler, TargetsWithoutTargetIdKeepTheirOwnRoutes) {
  Fixture f(R"({"mtr": {"interval_s": 300}, "checks": [
    {"id": 1, "type": "mtr", "address": "192.0.2.1"},
    {"id": 2, "type": "mtr", "address": "192.0.2.2"}]})");
  auto a = path({"10.0.0.1", "198.51.100.1", "192.0.2.1"});
  auto b = path({"10.0.0.2", "203.0.113.1", "192.0.2.2"});
  for (int round = 0; round < 3; ++round) {
    f.s->Route(4, a, f.cfg->Checks[0]);
    f.s->Route(4, b, f.cfg->Checks[1]);
  }
  std::lock_guard lk(f.mu);
  for (const auto& [kind, payload] : f.events) EXPECT_NE(kind, "route_change") << payload;
  EXPECT_EQ(f.routes.size(), 2u);
  EXPECT_EQ(f.routes["addr:192.0.2.1:4"].Hops, a);
  EXPECT_EQ(f.routes["addr:192.0.2.2:4"].Hops, b);
}

TEST(RouteKey, TargetIdWhenGivenElseTheAddress) {
  config::Check withId;
  withId.TargetID = 50;
  withId.Address = "192.0.2.5";
  config::Check without;
  without.Address = "example.net";
  EXPECT_EQ(RouteKey(withId, 4), "50:4");
  EXPECT_EQ(RouteKey(withId, 6), "50:6");
  EXPECT_EQ(RouteKey(without, 4), "addr:example.net:4");
  EXPECT_EQ(RouteKey(without, 6), "addr:example.net:6");
}

// The state keeps routes and watches only of targets still configured:
// what a check that left had stored goes with the next configuration.
TEST(StateRoutes, SyncForgetsTargetsThatLeft) {
  config::State state("/nonexistent/state.json");
  StateRoutes routes(state);
  mtr::Route r;
  r.Hops = path({"10.0.0.1"});
  for (const char* k : {"50:4", "50:6", "0:4", "addr:192.0.2.9:4", "addr:192.0.2.1:6", "99:4"})
    routes.StoreRoute(k, r);
  state.Set("route_watch", "50:4", common::json::Json::object());
  state.Set("route_watch", "99:4", common::json::Json::object());
  auto cfg = probetest::Center(R"({"checks": [
    {"id": 5, "target_id": 50, "type": "mtr", "address": "192.0.2.5"},
    {"id": 1, "type": "ping", "address": "192.0.2.1"}]})");
  routes.Sync(*cfg);
  EXPECT_EQ(state.Keys("routes"), (std::vector<std::string>{"50:4", "50:6", "addr:192.0.2.1:6"}));
  EXPECT_EQ(state.Keys("route_watch"), std::vector<std::string>{"50:4"});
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

namespace probe {
namespace {

// Each AS owns 11.<AS / 100>.0.0/16; 64512 is private.
constexpr std::string_view kTable =
    "11.1.0.0/16\t100\n11.2.0.0/16\t200\n11.3.0.0/16\t300\n11.4.0.0/16\t400\n11.5.0.0/16\t500\n"
    "11.6.0.0/16\t64512\n";
const auto kOld = path({"11.1.0.1", "11.2.0.1", "11.3.0.1", "11.5.100.1"});             // 100 200 300 500
const auto kNew = path({"11.1.0.1", "11.2.0.1", "11.6.0.1", "11.4.0.1", "11.5.100.1"});  // 100 200 (64512) 400 500
const auto kUnstable = [] {
  auto h = kNew;
  h.push_back(mtr::Hop{3, "11.3.0.1"});  // two responders at hop 3
  return h;
}();

constexpr std::string_view kPinned = R"({"diagnosis": {"pinned_traces": true}, "mtr": {"count": 4}, "checks": [
  {"id": 5, "target_id": 50, "type": "mtr", "address": "11.5.100.1"}]})";

// Pinned traces go over one UDP flow per target, the same on every trace;
// IPv6 keeps unpinned traces (mtr cannot match pinned UDP answers there).
TEST(PinnedTraces, OneFlowPerTargetOverIPv4) {
  Fixture f(kPinned);
  f.v6(true);
  const auto& check = f.cfg->Checks[0];
  f.s->OnEvent(check, 4, "11.5.100.1", "degraded");
  f.s->OnEvent(check, 6, "2001:db8::5", "degraded");
  ASSERT_TRUE(probetest::WaitFor([&] {
    std::lock_guard lk(f.mu);
    return f.specs.size() == 2;
  }));
  std::lock_guard lk(f.mu);
  auto pin = diagnosis::PinnedPorts("50:4");
  for (const auto& t : f.specs) {
    if (t.family == 4) {
      EXPECT_EQ(t.proto, "udp");
      EXPECT_EQ(t.port, pin.Dst);
      EXPECT_EQ(t.srcPort, pin.Src);
    } else {
      EXPECT_EQ(t.proto, "icmp");
      EXPECT_EQ(t.srcPort, 0);
    }
  }
}

// A new path must show on three pinned traces in a row; the sweep of other
// flows then tells a route change (no flow on the old path) from an ECMP
// shift (some still on it). Unstable traces count for nothing.
TEST(PinnedTraces, RouteChangeOrEcmpShiftAfterTheSweep) {
  struct Case {
    const char* name;
    std::vector<const std::vector<mtr::Hop>*> pinned;  // after the first (old) trace
    int sweepOnOld;                                      // sweep flows still on the old path
    std::vector<std::string> events;
    size_t routePaths;
  };
  const Case cases[] = {
      {"two traces are not enough", {&kNew, &kNew}, 0, {}, 1},
      {"all flows moved", {&kNew, &kNew, &kNew}, 0, {"route_change"}, 1},
      {"some flows on the old path", {&kNew, &kNew, &kNew}, 2, {"ecmp_shift"}, 2},
      {"an unstable trace does not count", {&kNew, &kUnstable, &kNew}, 0, {}, 1},
      {"the old path breaks the streak", {&kNew, &kNew, &kOld, &kNew}, 0, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(kPinned);
    ASSERT_TRUE(f.asn.LoadBytes(kTable));
    int onOld = 0;
    f.answer = [&](const TraceSpec& t) {
      if (t.srcPort == diagnosis::PinnedPorts("50:4").Src) return kNew;
      return onOld++ < c.sweepOnOld ? kOld : kNew;
    };
    const auto& check = f.cfg->Checks[0];
    f.s->Route(4, kOld, check, "11.5.100.1");
    for (const auto* hops : c.pinned) f.s->Route(4, *hops, check, "11.5.100.1");
    std::vector<std::string> kinds;
    for (const auto& [kind, payload] : f.events) kinds.push_back(kind);
    EXPECT_EQ(kinds, c.events);
    EXPECT_EQ(f.watches["50:4"].Route.size(), c.routePaths);
    if (!c.events.empty()) {
      EXPECT_EQ(f.specs.size(), size_t(diagnosis::kSweepFlows)) << "the sweep: six other flows";
      EXPECT_EQ(f.events[0].second.rfind(R"({"old":{"hops":[)", 0), 0u) << f.events[0].second;
      EXPECT_EQ(f.routes["50:4"].Hops, kNew);
    }
  }
}

// A sweep runs at most once per planned interval; until then the
// confirmed path waits. Here no sweep flow gives a stable trace, so every
// sweep is undecided and the next pinned trace asks for another.
TEST(PinnedTraces, OneSweepPerInterval) {
  Fixture f(kPinned);
  ASSERT_TRUE(f.asn.LoadBytes(kTable));
  f.answer = [](const TraceSpec&) { return kUnstable; };
  const auto& check = f.cfg->Checks[0];
  f.s->Route(4, kOld, check, "11.5.100.1");
  for (int i = 0; i < 5; ++i) f.s->Route(4, kNew, check, "11.5.100.1");
  EXPECT_EQ(f.specs.size(), size_t(diagnosis::kSweepFlows));
  f.clock.Advance(std::chrono::seconds(900));  // mtr.interval_s unset: 900
  f.s->Route(4, kNew, check, "11.5.100.1");
  EXPECT_EQ(f.specs.size(), size_t(2 * diagnosis::kSweepFlows));
  EXPECT_TRUE(f.events.empty());
}

}  // namespace
}  // namespace probe
