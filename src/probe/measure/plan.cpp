// The plan of a ping cycle: what to ping, and the capacity rule.
#include "probe/measure/plan.h"

#include <algorithm>
#include <cmath>

namespace probe {

PingPlan PlanPing(const std::vector<config::Check>& checks, const std::vector<config::Canary>& canaries,
                  const std::function<Resolution(const std::string&)>& addrs, bool hasV6) {
  PingPlan plan;
  auto add = [&](int fam, const std::string& text, PingTarget t) {
    if (fam == 6 && !hasV6) return;
    // Text that does not parse as an address of `fam` adds no target and is not reported. Equal
    // addresses meet in one map entry, so that address is pinged once for all its targets.
    auto a = icmp::Addr::Parse(text);
    if (a && a->Family() == fam) plan.table[fam == 6][*a].push_back(std::move(t));
  };
  for (const auto& c : checks) {
    if (!c.Is(config::CheckType::Ping)) continue;
    auto r = addrs(c.Address);
    for (int fam : {4, 6})
      if (c.InFamily(fam)) add(fam, fam == 4 ? r.V4 : r.V6, PingTarget{&c, ""});
  }
  for (const auto& k : canaries)
    for (int fam : {4, 6})
      add(fam, fam == 4 ? k.IPv4 : k.IPv6, PingTarget{nullptr, CanaryKey(k.Name, fam)});
  return plan;
}

double CapacityCycle(int count, size_t targets, double configured, int64_t maxPPS) {
  const double need = static_cast<double>(count) * static_cast<double>(targets);
  const double pps = static_cast<double>(std::max<int64_t>(1, maxPPS));
  // With count 10, 3000 targets, 60 s and 400 packets/s, need is 30000; 500 per second is too
  // many, so the cycle becomes round(75 + 1) = 76 s. The added second keeps rounding from going
  // below need / pps.
  if (need / configured <= pps) return configured;
  return std::round(need / pps + 1);
}

}  // namespace probe
