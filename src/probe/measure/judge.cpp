// The judgement of a ping cycle's measurements: rows, analyzers, canaries.
#include "probe/measure/judge.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace probe {

// The on-time sum is rebuilt as average times count, then the late times are added. With 2 replies
// averaging 10 and one late at 40, the sum is 60 over 3, so the new average is 20.
icmp::Result Judged(const icmp::Result& r) {
  if (r.LateRtts.empty() && r.Late == 0) return r;
  icmp::Result j = r;
  j.Recv = r.Recv + r.Late;
  double sum = r.Avg ? *r.Avg * r.Recv : 0;
  double lo = r.Min.value_or(INFINITY), hi = r.Max.value_or(-INFINITY);
  for (double v : r.LateRtts) {
    sum += v;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // Counts round-trip times, not replies: r.Late may be above zero while LateRtts is empty. With
  // no times at all, returning early keeps the infinities out of Min and Max and avoids dividing
  // by zero.
  const size_t n = static_cast<size_t>(r.Recv) + r.LateRtts.size();
  if (n == 0) return j;
  j.Min = lo;
  j.Max = hi;
  j.Avg = std::round(sum / static_cast<double>(n) * 1000) / 1000;
  return j;
}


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
      const icmp::Result judged = Judged(r);
      for (const auto& t : targets) {
        if (!t.check) {
          int& bad = an.canaryBad[t.canary];
          bad = judged.Recv > 0 ? 0 : bad + 1;
          continue;
        }
        const auto& c = *t.check;
        // The row takes the on-time figures from r, while the analyzer below is fed the judged
        // ones, so the two can differ in loss for the same cycle.
        PingRow row{now, c.ID, fam, addr.String(), fam == 4 ? primary : "", r.Sent, r.Recv, r.Min, r.Avg, r.Max, r.Jitter};
        if (r.Tmax) row.Late = PingRow::LateFigures{r.Late, r.Dup, *r.Tmax};
        out.rows.emplace_back(std::move(row));
        auto key = akey(c.ID, fam);
        auto it = an.checks.find(key);
        // Thresholds are read only when the analyzer is created; an existing one keeps its own
        // here, whatever cfg now says.
        if (it == an.checks.end())
          it = an.checks.emplace(key, analyzer::Check::New(analyzer::FromMap(cfg.MergedThresholds(c)))).first;
        // The change keeps a pointer to the check, so the configuration behind the plan must
        // outlive the returned Judgement.
        if (auto ev = it->second.Feed(judged, now)) out.changes.push_back({&c, fam, addr.String(), std::move(*ev)});
        if (it->second.State == analyzer::kDegraded) ++out.degraded;
      }
    }
  }
  // Counts every analyzer in the set, including those not fed in this cycle.
  out.total = static_cast<int>(an.checks.size());
  return out;
}

}  // namespace probe
