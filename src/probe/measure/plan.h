// The first pure step of a ping cycle, its plan: from the configuration and
// the addresses of its target names, the table of what to ping (each
// distinct address once per family, with the checks and canaries it stands
// for), and the capacity rule that lengthens the cycle rather than drop
// targets. The last step, the judgement, is in judge.h.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/center.h"
#include "icmp/addr.h"
#include "icmp/ping.h"
#include "probe/measure/resolver.h"

namespace probe {

// The key of a canary in the plan and in the analyzers' failure counts.
inline std::string CanaryKey(const std::string& name, int family) {
  return "canary:" + name + ":" + std::to_string(family);
}

// One check or canary behind an address.
struct PingTarget {
  const config::Check* check = nullptr;  // null for a canary
  std::string canary;                    // CanaryKey
};

struct PingPlan {
  std::map<icmp::Addr, std::vector<PingTarget>> table[2];  // [0]: IPv4, [1]: IPv6
  size_t Targets() const { return table[0].size() + table[1].size(); }
};

// `checks` are the configuration's checks (they must outlive the plan), of
// which the ping checks are planned; `addrs` gives the addresses of a
// check's target. Each check is pinged in the families its "family"
// parameter allows ("auto": both), IPv6 only when the host has IPv6
// connectivity.
PingPlan PlanPing(const std::vector<config::Check>& checks, const std::vector<config::Canary>& canaries,
                  const std::function<Resolution(const std::string&)>& addrs, bool hasV6);

// The cycle length the packet budget allows: the `configured` length while
// `targets` × `count` echo requests fit in it at `maxPPS` (below 1 counts as
// 1), else round(targets × count ÷ maxPPS + 1) s. Reckoned from the
// configured length every cycle: the same configuration applied again keeps
// the lengthened cycle, and fewer targets bring the configured one back.
double CapacityCycle(int count, size_t targets, double configured, int64_t maxPPS);

}  // namespace probe
