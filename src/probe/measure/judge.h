// The last pure step of a ping cycle: what was measured fans out into rows,
// the checks' analyzers and the canaries' counters, and yields the changes
// of state to report.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "analyzer/analyzer.h"
#include "config/center.h"
#include "icmp/ping.h"
#include "probe/measure/plan.h"
#include "probe/deliver/rows.h"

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

// What the analyzers judge of a result: late replies count as received, and
// their round-trip times join the on-time ones (minimum, average, maximum).
// Without late replies, the result itself.
icmp::Result Judged(const icmp::Result& r);

// Each result fans out into a row per check and feeds the check's analyzer
// (made with the check's thresholds on first use) and the canaries'
// counters. An address without a result was not answered at all (`count`
// sent, none received). `primary` is the IPv4 source named in IPv4 rows.
// With late counting on (the result's Tmax set) rows carry the late figures
// and the analyzers judge the result with its late replies (Judged).
Judgement JudgePing(const PingPlan& plan, const icmp::Results results[2], int count, double now,
                    const std::string& primary, const config::Center& cfg, AnalyzerSet& an);

}  // namespace probe
