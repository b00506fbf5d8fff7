// The pure steps of a ping cycle. First the plan: from the configuration and
// the addresses of its target names, the table of what to ping (each
// distinct address once per family, with the checks and canaries it stands
// for), and the capacity rule that lengthens the cycle rather than drop
// targets. Last the judgement of what was measured.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analyzer/analyzer.h"
#include "config/center.h"
#include "icmp/addr.h"
#include "icmp/ping.h"
#include "probe/resolver.h"
#include "probe/rows.h"

namespace probe {

// One check or canary behind an address.
struct PingTarget {
  const config::Check* check = nullptr;  // null for a canary
  std::string canary;                    // "canary:<name>:<family>"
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

// The cycle that `targets` × `count` echo requests need at `maxPPS`, when the
// current `cycleS` is too short; none when it is long enough.
std::optional<double> CapacityCycle(int count, size_t targets, double cycleS, int64_t maxPPS);

}  // namespace probe

namespace probe {

// The key of a check's analyzer for one family: "<check id>:<family>".
std::string akey(int64_t checkID, int family);

// The analyzers the judge step feeds, held by the caller under its lock.
struct AnalyzerSet {
  std::map<std::string, analyzer::Check> checks;      // by akey(check, family)
  std::map<std::string, analyzer::FailCounter> fails;
  std::map<std::string, int> canaryBad;               // cycles in a row without a reply
};

// What a cycle's measurements decide, to be carried out once the analyzer
// lock is released: rows to upload, state changes to report (each also asks
// for a trace), and the figures of the self-test.
struct Judgement {
  struct Change {
    const config::Check* check;
    int family;
    std::string addr;
    analyzer::Event event;
  };
  std::vector<PingListRow> rows;  // PingRows all
  std::vector<Change> changes;
  int degraded = 0;  // checks whose analyzer is now degraded
  int total = 0;     // analyzers in all
};

// The last, pure step of a ping cycle: each result fans out into a row per
// check and feeds the check's analyzer (made with the check's thresholds on
// first use) and the canaries' counters. An address without a result was
// not answered at all (`count` sent, none received). `primary` is the IPv4
// source named in IPv4 rows.
Judgement JudgePing(const PingPlan& plan, const icmp::Results results[2], int count, double now,
                    const std::string& primary, const config::Center& cfg, AnalyzerSet& an);

}  // namespace probe
