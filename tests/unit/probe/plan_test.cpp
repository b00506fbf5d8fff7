#include "probe/plan.h"

#include <gtest/gtest.h>

namespace {

using probe::PlanPing;
using probe::Resolution;

config::Check ping(int64_t id, std::string address, std::optional<common::json::Json> family = std::nullopt) {
  config::Check c;
  c.ID = id;
  c.Type = "ping";
  c.Address = std::move(address);
  if (family) c.Params["family"] = *family;
  return c;
}

// Which checks and canaries stand behind each address: "4 192.0.2.1: 1 2".
std::vector<std::string> describe(const probe::PingPlan& plan) {
  std::vector<std::string> out;
  for (int fam : {4, 6}) {
    for (const auto& [addr, targets] : plan.table[fam == 6]) {
      std::string line = std::to_string(fam) + " " + addr.String() + ":";
      for (const auto& t : targets) line += " " + (t.check ? std::to_string(t.check->ID) : t.canary);
      out.push_back(line);
    }
  }
  return out;
}

TEST(PlanPing, FanOutFamiliesAndCanaries) {
  auto addrs = [](const std::string& a) -> Resolution {
    if (a == "dual.test") return {"192.0.2.1", "2001:db8::1", 1};
    if (a == "v6only.test") return {"", "2001:db8::6", 1};
    if (a == "unresolved.test") return {"", "", 1};
    return {a.find(':') == std::string::npos ? a : "", a.find(':') == std::string::npos ? "" : a, 0};
  };
  using common::json::Json;
  struct Case {
    std::string name;
    std::vector<config::Check> checks;
    std::vector<config::Canary> canaries;
    bool hasV6;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"one address, two checks: pinged once", {ping(1, "192.0.2.1"), ping(2, "dual.test")}, {}, false,
       {"4 192.0.2.1: 1 2"}},
      {"auto with IPv6 connectivity: both families", {ping(1, "dual.test")}, {}, true,
       {"4 192.0.2.1: 1", "6 2001:db8::1: 1"}},
      {"family 6 as a number, family 4 as text", {ping(1, "dual.test", Json(6)), ping(2, "dual.test", Json("4"))}, {},
       true, {"4 192.0.2.1: 2", "6 2001:db8::1: 1"}},
      {"family 6 without IPv6: nothing", {ping(1, "dual.test", Json("6")), ping(2, "v6only.test")}, {}, false, {}},
      {"no address yet: nothing", {ping(1, "unresolved.test")}, {}, true, {}},
      {"canaries per family", {ping(1, "192.0.2.9")}, {{"c", "192.0.2.9", "2001:db8::9"}, {"d", "bad", ""}}, true,
       {"4 192.0.2.9: 1 canary:c:4", "6 2001:db8::9: canary:c:6"}},
      {"an IPv4 text in the IPv6 slot is ignored", {}, {{"x", "2001:db8::5", "192.0.2.5"}}, true, {}},
  };
  for (const auto& c : cases) {
    auto plan = PlanPing(c.checks, c.canaries, addrs, c.hasV6);
    EXPECT_EQ(describe(plan), c.want) << c.name;
    EXPECT_EQ(plan.Targets(), c.want.size()) << c.name;
  }
}

TEST(CapacityCycle, LengthensTheCycleRatherThanDropTargets) {
  struct Case {
    int count;
    size_t targets;
    double cycle;
    int64_t pps;
    std::optional<double> want;
  };
  const Case cases[] = {
      {3, 100, 10, 500, std::nullopt},  // 30 pps needed
      {2, 20, 1, 10, 5},                // 40 requests at 10 pps: 4 s, plus one
      {2, 20, 5, 10, std::nullopt},     // already lengthened
      {3, 2000, 10, 500, 13},
      {1, 10, 1, 0, 11},                // a pps below 1 counts as 1
  };
  for (const auto& c : cases) EXPECT_EQ(probe::CapacityCycle(c.count, c.targets, c.cycle, c.pps), c.want) << c.targets;
}

}  // namespace
