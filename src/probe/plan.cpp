/*
 * Builds the table of what a ping cycle sends and turns the measurements into rows and state
 * changes. Checks and canaries with the same address share one table entry, so the address is
 * measured once and its result fans out again. The entries point into the configuration's checks,
 * and so do the changes in a Judgement, which must not outlive them.
 */
#include "probe/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "probe/probe.h"

namespace probe {

PingPlan PlanPing(const std::vector<config::Check>& checks, const std::vector<config::Canary>& canaries,
                  const std::function<Resolution(const std::string&)>& addrs, bool hasV6) {
  PingPlan plan;
  auto add = [&](int fam, const std::string& text, PingTarget t) {
    if (fam == 6 && !hasV6) return;
    auto a = icmp::Addr::Parse(text);
    // Text that does not parse, or parses to the other family, adds nothing, so that target gets
    // no row this cycle.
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
      add(fam, fam == 4 ? k.IPv4 : k.IPv6, PingTarget{nullptr, fmt::format("canary:{}:{}", k.Name, fam)});
  return plan;
}

std::optional<double> CapacityCycle(int count, size_t targets, double cycleS, int64_t maxPPS) {
  const double need = static_cast<double>(count) * static_cast<double>(targets);
  // A limit of 0 or less counts as 1, which keeps the division below defined.
  const double pps = static_cast<double>(std::max<int64_t>(1, maxPPS));
  if (need / cycleS <= pps) return std::nullopt;
  // Example: 20 requests to 100 targets at 50 per second need 40 s; a 30 s cycle would take about
  // 67 per second, so the answer is round(40 + 1) = 41.
  double n = std::round(need / pps + 1);
  if (n == cycleS) return std::nullopt;
  return n;
}

}  // namespace probe

namespace probe {

std::string akey(int64_t checkID, int family) { return fmt::format("{}:{}", checkID, family); }

Judgement JudgePing(const PingPlan& plan, const icmp::Results results[2], int count, double now,
                    const std::string& primary, const config::Center& cfg, AnalyzerSet& an) {
  Judgement out;
  size_t rows = 0;
  for (const auto& tab : plan.table)
    for (const auto& [_, targets] : tab) rows += targets.size();
  out.rows.reserve(rows);
  for (int fam : {4, 6}) {
    for (const auto& [addr, targets] : plan.table[fam == 6]) {
      icmp::Result r;
      if (auto it = results[fam == 6].find(addr); it != results[fam == 6].end()) {
        r = it->second;
      } else {
        r.Sent = count;
      }
      for (const auto& t : targets) {
        if (!t.check) {
          int& bad = an.canaryBad[t.canary];
          // One reply is enough to reset the run of bad cycles.
          bad = r.Recv > 0 ? 0 : bad + 1;
          continue;
        }
        const auto& c = *t.check;
        out.rows.emplace_back(
            PingRow{now, c.ID, fam, addr.String(), fam == 4 ? primary : "", r.Sent, r.Recv, r.Min, r.Avg, r.Max, r.Jitter});
        auto key = akey(c.ID, fam);
        auto it = an.checks.find(key);
        if (it == an.checks.end())
          it = an.checks.emplace(key, analyzer::Check::New(analyzer::FromMap(cfg.MergedThresholds(c)))).first;
        if (auto ev = it->second.Feed(r, now)) out.changes.push_back({&c, fam, addr.String(), std::move(*ev)});
        if (it->second.State == analyzer::kDegraded) ++out.degraded;
      }
    }
  }
  out.total = static_cast<int>(an.checks.size());
  return out;
}

}  // namespace probe
