// What the diagnoser gathers for the rules from the service's parts, and the
// event that follows a degradation when the center asks for verdicts.
#include "probe/measure/diagnoser.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "fakes.h"
#include "threads.h"

namespace probe {
namespace {

// Each AS owns 11.<AS / 100>.0.0/16.
constexpr std::string_view kTable =
    "11.1.0.0/16\t100\n11.2.0.0/16\t200\n11.3.0.0/16\t300\n11.5.0.0/16\t500\n11.7.0.0/16\t700\n";

std::vector<mtr::Hop> hops(std::initializer_list<std::pair<const char*, double>> list) {
  std::vector<mtr::Hop> out;
  for (auto [host, loss] : list) out.push_back(mtr::Hop{static_cast<int>(out.size()) + 1, host, loss});
  return out;
}

// Keeps routes in memory under the keys Fixture::route builds, such as "10:4". A key without a
// route gives nullopt. Watches are not kept: storing one does nothing and loading finds none.
struct Routes final : RouteStore {
  std::map<std::string, mtr::Route> routes;
  std::optional<mtr::Route> LoadRoute(const std::string& key) override {
    if (auto it = routes.find(key); it != routes.end()) return it->second;
    return std::nullopt;
  }
  void StoreRoute(const std::string& key, const mtr::Route& r) override { routes[key] = r; }
  std::optional<diagnosis::RouteWatch> LoadWatch(const std::string&) override { return std::nullopt; }
  void StoreWatch(const std::string&, const diagnosis::RouteWatch&) override {}
};

// Three ping targets (two behind transit AS 200 and origin 500, one behind
// AS 700), a TCP and an HTTP check of the first target's address, and two
// canaries; the probe sits at 11.1.0.2 in AS 100.
constexpr std::string_view kConfig = R"({"diagnosis": {"enabled": true}, "checks": [
  {"id": 1, "target_id": 10, "type": "ping", "address": "11.5.100.1"},
  {"id": 2, "target_id": 20, "type": "ping", "address": "11.5.100.2"},
  {"id": 3, "target_id": 30, "type": "ping", "address": "11.7.100.1"},
  {"id": 4, "target_id": 10, "type": "tcp", "address": "11.5.100.1", "params": {"port": 22}},
  {"id": 5, "target_id": 10, "type": "http", "address": "11.5.100.1"}],
  "canaries": [{"name": "a", "ipv4": "11.7.100.9"}, {"name": "b", "ipv4": "11.7.100.8", "ipv6": "2a0b::8"}]})";

// Holds the parts a Diagnoser reads, with defaults for a healthy probe. The hooks capture `this`
// and read the fields when called, so a test can change `gateway` or `defaultRoute` after
// construction. `d` is declared last and therefore destroyed first, while everything its hooks use
// still exists.
struct Fixture {
  std::shared_ptr<const config::Center> cfg = probetest::Center(kConfig);
  NetView net;
  config::State state{"/nonexistent/state.json"};
  Analyzers analyzers{state, [] { return 1700000000.0; }};
  Routes routes;
  probetest::Events events;
  mtr::AsnDB asn;
  std::stop_source stop;
  bool defaultRoute = true;
  std::string gateway = "11.1.0.1";
  std::optional<bool> gatewayAnswers = true;
  std::unique_ptr<Diagnoser> d;

  Fixture() {
    EXPECT_TRUE(asn.LoadBytes(kTable));
    NetView::Snapshot s;
    s.primary = "11.1.0.2";
    s.info.IPv4 = "11.1.0.2";
    net.Replace(s);
    d = std::make_unique<Diagnoser>(Diagnoser::Parts{
        net, analyzers, routes, events, asn, stop.get_token(), [this](int) { return defaultRoute; },
        [this] { return gateway; },
        [this](const common::Ctx&, const std::string&, const std::string&) { return gatewayAnswers; }});
  }
  // The path runs from the probe's own AS to the target's origin AS, and the key is always the
  // IPv4 one.
  void route(int64_t target, std::vector<uint32_t> path) {
    routes.routes[fmt::format("{}:4", target)] = mtr::Route{{}, std::move(path), "h", 0, std::nullopt};
  }
  // Puts a degraded state straight into the analyzers, replacing what the key held. Ping keys end
  // in the family, as in "2:4", whereas the TCP check's key in these tests ends in 0, as in "4:0".
  void degrade(const std::string& key, bool ping) {
    auto set = AnalyzersPeek::Set(analyzers).lock();
    if (ping) {
      auto c = analyzer::Check::New(analyzer::FromMap({}));
      // One bad round is not relied on: five go in, stamped 0, 10, 20, 30 and 40 s after the base
      // time, under the default thresholds.
      for (int i = 0; i < 5; ++i) c.Feed(icmp::Result{3, 0}, 1700000000.0 + 10 * i);
      set->checks.insert_or_assign(key, std::move(c));
    } else {
      // With a threshold of 1, this single failure is enough to make the check count as failing.
      auto f = analyzer::NewFailCounter(1);
      f.Feed(false, "refused");
      set->fails.insert_or_assign(key, std::move(f));
    }
  }
};

TEST(Diagnoser, GathersWhatTheServiceKnows) {
  Fixture f;
  // The AS next to the origin is 64512, from the private range, so the transit has to be found one
  // step further back, at 200.
  f.route(10, {100, 200, 64512, 500});
  f.route(20, {100, 200, 500});
  f.route(30, {100, 700});
  f.degrade("2:4", true);
  f.degrade("4:0", false);
  // Only a count above zero makes a canary fail, so these two give 1 failing of 2. The lock lasts
  // for this statement alone and is free again before Gather.
  AnalyzersPeek::Set(f.analyzers).lock()->canaryBad = {{"canary:a:4", 2}, {"canary:b:4", 0}};
  f.d->CycleLag(6, 10);
  // Errors are stored per family. Gather is asked about family 4 below, so the ENOBUFS stored for
  // family 6 must not appear in its input.
  f.d->SendErrors(4, {ENETUNREACH, ENETUNREACH});
  f.d->SendErrors(6, {ENOBUFS});
  auto trace = hops({{"11.1.0.1", 0}, {"11.2.0.2", 40}, {"???", 100}, {"11.5.100.1", 40}});
  auto in = f.d->Gather(*f.cfg, &f.cfg->Checks[0], 4, "11.5.100.1", "degraded", trace);

  EXPECT_EQ(in.Event, "degraded");
  EXPECT_EQ(in.Target, "11.5.100.1");
  EXPECT_TRUE(in.HasDefaultRoute);
  EXPECT_EQ(in.CycleLagS, 6);
  EXPECT_EQ(in.CycleS, 10);
  EXPECT_EQ(in.SendErrors, (std::vector<int>{ENETUNREACH, ENETUNREACH})) << "the family's own";
  EXPECT_EQ(in.CanariesFailing, 1);
  EXPECT_EQ(in.CanariesTotal, 2);
  EXPECT_EQ(in.GatewayAnswered, std::optional<bool>(true));
  EXPECT_EQ(in.OwnAsn, 100u);
  EXPECT_EQ(in.TransitAsn, 200u) << "the private AS is passed over";
  EXPECT_EQ(in.OriginAsn, 500u);
  ASSERT_TRUE(in.Trace);
  ASSERT_EQ(in.Trace->size(), 4u);
  EXPECT_EQ((*in.Trace)[1].Asn, 200u);
  EXPECT_EQ((*in.Trace)[1].Loss, 40);
  EXPECT_EQ((*in.Trace)[2].Asn, 0u);
  // Three ping targets give two peers, because the diagnosed one is left out. They follow the
  // order of the checks: target 20 first, degraded through "2:4", then target 30.
  ASSERT_EQ(in.Peers.size(), 2u);
  EXPECT_EQ(in.Peers[0].TransitAsn, 200u);
  EXPECT_EQ(in.Peers[0].OriginAsn, 500u);
  EXPECT_TRUE(in.Peers[0].Degraded);
  EXPECT_EQ(in.Peers[1].TransitAsn, 0u) << "behind one AS only: no transit";
  EXPECT_EQ(in.Peers[1].OriginAsn, 700u);
  EXPECT_FALSE(in.Peers[1].Degraded);
  // These are checks 4 and 5, which share the diagnosed address. The HTTP check has no failure
  // counter at all, and that counts as not failing.
  ASSERT_EQ(in.Services.size(), 2u);
  EXPECT_EQ(in.Services[0].Kind, "tcp");
  EXPECT_TRUE(in.Services[0].Failing);
  EXPECT_EQ(in.Services[1].Kind, "http");
  EXPECT_FALSE(in.Services[1].Failing);
}

// A hop's usual loss follows the planned traces of targets in ordinary
// times: it starts at 0 and averages in, the destination is left out, and a
// degraded target's traces teach nothing; a hop no planned trace met has
// none.
TEST(Diagnoser, UsualLossOfEachHopFromThePlannedTraces) {
  Fixture f;
  const auto& check = f.cfg->Checks[0];
  // The last hop's host equals the address passed in, which is how the destination is recognised
  // and its 80 % kept out of the averages.
  f.d->Planned(check, 4, "11.5.100.1", hops({{"11.1.0.1", 0}, {"11.2.0.2", 50}, {"???", 100}, {"11.5.100.1", 80}}));
  f.d->Planned(check, 4, "11.5.100.1", hops({{"11.1.0.1", 0}, {"11.2.0.2", 0}}));
  auto in = f.d->Gather(*f.cfg, &check, 4, "11.5.100.1", "degraded",
                        hops({{"11.1.0.1", 10}, {"11.2.0.2", 60}, {"???", 100}, {"11.5.100.1", 40}}));
  ASSERT_TRUE(in.Trace);
  const auto& t = *in.Trace;
  // With weight w, the first trace moves the average from 0 to 50w, and the second, at 0 % loss,
  // leaves 50w(1 - w). A weight of 0.1 would give 5 and then 4.5.
  const double learnt = kUsualWeight * 50 * (1 - kUsualWeight);
  EXPECT_EQ(t[0].Usual, std::optional<double>(0));
  EXPECT_EQ(t[1].Usual, std::optional<double>(learnt));
  EXPECT_FALSE(t[2].Usual) << "no answer, no history";
  EXPECT_FALSE(t[3].Usual) << "the destination is not learnt";
  // While the target is degraded its planned traces teach nothing.
  f.degrade("1:4", true);
  // Had this trace been learnt, its 100 % loss would have raised the average above `learnt`.
  f.d->Planned(check, 4, "11.5.100.1", hops({{"11.2.0.2", 100}}));
  in = f.d->Gather(*f.cfg, &check, 4, "11.5.100.1", "degraded", hops({{"11.2.0.2", 100}}));
  EXPECT_EQ((*in.Trace)[0].Usual, std::optional<double>(learnt));
}

// Of takes no time, so a hop's age is measured against the times handed to Learn. The test moves
// time on by teaching a second hop, one second before the limit and then one second past it.
TEST(UsualLoss, ForgetsAfterADayAndKeepsABoundedTable) {
  UsualLoss u;
  const double t0 = 1'700'000'000;
  u.Learn(hops({{"10.0.0.1", 100}}), "192.0.2.1", t0);
  EXPECT_EQ(u.Of("10.0.0.1"), std::optional<double>(kUsualWeight * 100)) << "from 0, not the first loss";
  u.Learn(hops({{"10.0.0.2", 0}}), "192.0.2.1", t0 + kUsualForgetS - 1);
  EXPECT_TRUE(u.Of("10.0.0.1"));
  u.Learn(hops({{"10.0.0.2", 0}}), "192.0.2.1", t0 + kUsualForgetS + 1);
  EXPECT_FALSE(u.Of("10.0.0.1")) << "not seen for a day";
  EXPECT_TRUE(u.Of("10.0.0.2"));
  // Full: a new hop takes the place of the one seen longest ago.
  UsualLoss full;
  for (size_t i = 0; i < kMaxUsualHops; ++i) {
    std::string host = fmt::format("10.{}.{}.1", i / 256, i % 256);
    full.Learn(hops({{host.c_str(), 0}}), "", t0 + static_cast<double>(i));
  }
  full.Learn(hops({{"172.16.0.1", 0}}), "", t0 + 5000);
  EXPECT_EQ(full.Size(), kMaxUsualHops);
  EXPECT_TRUE(full.Of("172.16.0.1"));
  EXPECT_FALSE(full.Of("10.0.0.1")) << "the oldest gave way";
  EXPECT_TRUE(full.Of("10.0.1.1"));
}

TEST(Diagnoser, WhatIsMissingStaysUnknown) {
  Fixture f;
  f.gateway = "";
  f.defaultRoute = false;
  // Neither a route nor an own IPv6 address is set up, so all three AS numbers stay 0. The
  // fixture's gateway hook would still answer true, so an empty GatewayAnswered means its answer
  // was not used.
  auto in = f.d->Gather(*f.cfg, &f.cfg->Checks[0], 6, "2a0b::1", "degraded", std::nullopt);
  EXPECT_FALSE(in.HasDefaultRoute);
  EXPECT_FALSE(in.GatewayAnswered) << "no gateway looked at over IPv6";
  EXPECT_FALSE(in.Trace);
  EXPECT_EQ(in.CanariesTotal, 1) << "only canaries with an IPv6 address";
  EXPECT_EQ(in.OwnAsn, 0u);
  EXPECT_EQ(in.TransitAsn, 0u);
  EXPECT_EQ(in.OriginAsn, 0u);
}

// A degradation's event trace is followed by one "diagnosis" event when the
// center asks for verdicts; recoveries and a configuration without the
// opt-in give none.
TEST(Diagnoser, OneEventAfterTheTraceWhenAsked) {
  Fixture f;
  f.d->Start();
  // Loss starts at hop 2 and holds at 40 % to the destination, so the verdict blames the path
  // between hop 1 in AS 100 and hop 2 in AS 200.
  auto trace = hops({{"11.1.0.1", 0}, {"11.2.0.2", 40}, {"11.3.0.2", 40}, {"11.5.100.1", 40}});
  f.d->Traced(f.cfg, f.cfg->Checks[0], 4, "11.5.100.1", "recovered", trace);
  // An empty configuration has no "diagnosis" section, so this degradation must stay without an
  // event even though the check itself comes from the enabled one.
  f.d->Traced(probetest::Center("{}"), f.cfg->Checks[0], 4, "11.5.100.1", "degraded", trace);
  f.d->Traced(f.cfg, f.cfg->Checks[0], 4, "11.5.100.1", "degraded", trace);
  ASSERT_TRUE(probetest::WaitFor([&] { return !f.events.All().empty(); }));
  // The event arrives some time after Traced returns, hence the wait; stopping before the list is
  // read means the count is taken once the diagnoser has ended.
  f.d->Stop();
  auto all = f.events.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].kind, "diagnosis");
  EXPECT_EQ(all[0].checkID, std::optional<int64_t>(1));
  EXPECT_EQ(all[0].src, "11.1.0.2");
  auto p = nlohmann::json::parse(all[0].payload);
  EXPECT_EQ(p["event"], "degraded");
  EXPECT_EQ(p["verdict"], "path") << all[0].payload;
  EXPECT_EQ(p["segment"]["hop"], 2) << all[0].payload;
  EXPECT_EQ(p["segment"]["asn_before"], 100) << all[0].payload;
  EXPECT_EQ(p["segment"]["asn_after"], 200) << all[0].payload;
}

TEST(Diagnoser, SelfDegradedGetsItsOwnVerdict) {
  Fixture f;
  f.d->Start();
  // Set before SelfDegraded, since the route hook is read while the verdict is being worked out;
  // this value is what leads to "no_route".
  f.defaultRoute = false;
  f.d->SelfDegraded(f.cfg);
  ASSERT_TRUE(probetest::WaitFor([&] { return !f.events.All().empty(); }));
  f.d->Stop();
  auto e = f.events.All().at(0);
  EXPECT_EQ(e.kind, "diagnosis");
  // The finding concerns the probe as a whole, so the event names neither a check nor a family.
  EXPECT_FALSE(e.checkID);
  EXPECT_FALSE(e.family);
  auto p = nlohmann::json::parse(e.payload);
  EXPECT_EQ(p["event"], "self_degraded");
  EXPECT_EQ(p["verdict"], "self") << e.payload;
  EXPECT_EQ(p["sub"], "no_route") << e.payload;
}

}  // namespace
}  // namespace probe
