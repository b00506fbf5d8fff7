/*
 * Tests the steps of a ping cycle that need no network. PlanPing gathers checks and canaries under
 * the addresses to ping, CapacityCycle sets how long a cycle must last, and JudgePing turns the
 * results into rows, state changes and totals. Addresses come from canned lookups and results are
 * built by hand. The analyzers' state is passed in by the caller and carries over from cycle to
 * cycle, so tests of state changes run several cycles on one set.
 */
#include "probe/measure/plan.h"
#include "probe/measure/judge.h"

#include <gtest/gtest.h>

namespace {

using probe::PlanPing;
using probe::Resolution;

// Type and Typed are separate fields and both must be set to agree. The family is passed as Json
// so that a number and a text both go through ParseFamily; without one the check keeps its
// default, which the plan treats as automatic.
config::Check ping(int64_t id, std::string address, std::optional<common::json::Json> family = std::nullopt) {
  config::Check c;
  c.ID = id;
  c.Type = "ping";
  c.Typed = config::CheckType::Ping;
  c.Address = std::move(address);
  if (family) c.Fam = config::ParseFamily(*family);
  return c;
}

config::Check tcp(int64_t id, std::string address) {
  config::Check c = ping(id, std::move(address));
  c.Type = "tcp";
  c.Typed = config::CheckType::TCP;
  return c;
}

// Which checks and canaries stand behind each address: "4 192.0.2.1: 1 2".
std::vector<std::string> describe(const probe::PingPlan& plan) {
  std::vector<std::string> out;
  for (int fam : {4, 6}) {
    // Slot 0 of the table is IPv4 and slot 1 IPv6, so the comparison serves as the index. The
    // result arrays further down are laid out the same way.
    for (const auto& [addr, targets] : plan.table[fam == 6]) {
      std::string line = std::to_string(fam) + " " + addr.String() + ":";
      // A target without a check is a canary and is shown by its own label, such as "canary:c:4".
      for (const auto& t : targets) line += " " + (t.check ? std::to_string(t.check->ID) : t.canary);
      out.push_back(line);
    }
  }
  return out;
}

TEST(PlanPing, FanOutFamiliesAndCanaries) {
  // The named hosts have two, one or no addresses. Any other text is taken as a literal and goes
  // to the IPv6 slot if it contains a colon, to the IPv4 slot if not.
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
  // In the first case dual.test resolves to the literal address of check 1, so both checks stand
  // behind a single entry. Its IPv6 address is left out because the probe has no IPv6 there.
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
      {"checks of other types are not pinged", {ping(1, "192.0.2.1"), tcp(2, "192.0.2.1"), tcp(3, "192.0.2.3")}, {},
       false, {"4 192.0.2.1: 1"}},
  };
  for (const auto& c : cases) {
    auto plan = PlanPing(c.checks, c.canaries, addrs, c.hasV6);
    EXPECT_EQ(describe(plan), c.want) << c.name;
    // Targets counts addresses, not checks: the first case has two checks and one target.
    EXPECT_EQ(plan.Targets(), c.want.size()) << c.name;
  }
}

// Each wanted value is the larger of the configured length and count × targets / pps plus one
// second. For 3 × 2000 requests at 500 pps that is 12 + 1 = 13 s, above the configured 10.
TEST(CapacityCycle, LengthensTheCycleRatherThanDropTargets) {
  struct Case {
    int count;
    size_t targets;
    double configured;
    int64_t pps;
    double want;
  };
  const Case cases[] = {
      {3, 100, 10, 500, 10},  // 30 pps needed: the configured length
      {2, 20, 1, 10, 5},      // 40 requests at 10 pps: 4 s, plus one
      {2, 20, 5, 10, 5},      // fits as configured
      {3, 20, 2, 10, 7},      // 60 requests at 10 pps: 6 s, plus one
      {3, 2000, 10, 500, 13},
      {1, 10, 1, 0, 11},      // a pps below 1 counts as 1
  };
  for (const auto& c : cases) EXPECT_EQ(probe::CapacityCycle(c.count, c.targets, c.configured, c.pps), c.want) << c.targets;
}

// Feeds `cycles` cycles of the same answers through the judge step.
const probe::PingRow& row(const probe::Judgement& j, size_t i) { return std::get<probe::PingRow>(j.rows.at(i)); }

// Runs the judge over repeated cycles. The analyzers and the list of changes live on between
// calls, so a test can follow bad cycles with good ones, while last holds only the newest
// judgement.
struct JudgeRun {
  std::vector<config::Check> checks;
  std::vector<config::Canary> canaries;
  config::Center cfg;
  probe::AnalyzerSet an;
  probe::Judgement last;
  std::vector<std::string> changes;  // "<check> v<family> <addr> <kind>", over all cycles

  void cycles(int n, const icmp::Results (&results)[2]) {
    // The plan is made anew in each call, but from the same checks and canaries, so the analyzers
    // meet the same targets again and their history goes on.
    auto plan = PlanPing(checks, canaries, [](const std::string& a) -> Resolution {
      return {a.find(':') == std::string::npos ? a : "", a.find(':') == std::string::npos ? "" : a, 0};
    }, true);
    for (int i = 0; i < n; i++) {
      // Five requests per address and ten seconds between cycles. The times start from 1000 again
      // in every call.
      last = probe::JudgePing(plan, results, 5, 1000.0 + i * 10, "198.51.100.1", cfg, an);
      for (const auto& c : last.changes)
        changes.push_back(std::to_string(c.check->ID) + " v" + std::to_string(c.family) + " " + c.addr + " " +
                          c.event.Kind);
    }
  }
};

icmp::Result answered(int recv, double ms = 10) {
  icmp::Result r;
  r.Sent = 5;
  r.Recv = recv;
  // With no replies the times stay unset, since there was nothing to measure.
  if (recv > 0) r.Min = r.Avg = r.Max = ms, r.Jitter = 0;
  return r;
}

TEST(JudgePing, RowsPerCheckAndFamily) {
  JudgeRun j;
  j.checks = {ping(1, "192.0.2.1"), ping(2, "192.0.2.1"), ping(3, "2001:db8::1")};
  icmp::Results res[2];
  res[0][*icmp::Addr::Parse("192.0.2.1")] = answered(5, 12.5);
  res[1][*icmp::Addr::Parse("2001:db8::1")] = answered(4);
  j.cycles(1, res);
  ASSERT_EQ(j.last.rows.size(), 3u);
  // One measurement, two rows: the address is pinged once for both checks.
  EXPECT_EQ(row(j.last, 0).CheckID, 1);
  // Rows come with IPv4 first and, within an address, in the order of the checks.
  EXPECT_EQ(row(j.last, 1).CheckID, 2);
  EXPECT_EQ(row(j.last, 0).Avg, 12.5);
  EXPECT_EQ(row(j.last, 0).Src, "198.51.100.1");  // IPv4 rows name the source
  EXPECT_EQ(row(j.last, 2).Family, 6);
  EXPECT_EQ(row(j.last, 2).Src, "");
  EXPECT_EQ(row(j.last, 2).Recv, 4);
  EXPECT_EQ(j.last.total, 3);
  EXPECT_TRUE(j.last.changes.empty());
}

// A result with late counting on: `recv` on time at `ms`, `late` replies
// after the wait at `lateMs`.
icmp::Result withLate(int recv, int late, double ms = 10, double lateMs = 1500) {
  icmp::Result r = answered(recv, ms);
  // Set even when it is zero: none late is different from not counting late replies, for which
  // answered() leaves the field alone.
  r.Late = late;
  r.Tmax = 3;
  r.LateRtts.assign(static_cast<size_t>(late), lateMs);
  return r;
}

TEST(JudgePing, LateRepliesAreNotLoss) {
  struct Case {
    const char* name;
    icmp::Result r;
    int recv;  // what the analyzers count as received
    std::optional<double> min, avg, max;
  };
  // The average weighs each late reply like one on time. Mixed gives (3 × 10 + 50) / 4 = 20, and
  // late and lost gives (4 + 2 × 1000) / 3 = 668, with the two lost requests left out of it.
  const Case cases[] = {
      {"no late counting", answered(3, 10), 3, 10, 10, 10},
      {"on time only", withLate(5, 0), 5, 10, 10, 10},
      {"all late", withLate(0, 5), 5, 1500, 1500, 1500},
      {"mixed: the late times join the average", withLate(3, 1, 10, 50), 4, 10, 20, 50},
      {"late and lost", withLate(1, 2, 4, 1000), 3, 4, 668, 1000},
  };
  for (const auto& c : cases) {
    auto j = probe::Judged(c.r);
    EXPECT_EQ(j.Recv, c.recv) << c.name;
    EXPECT_EQ(j.Min, c.min) << c.name;
    EXPECT_EQ(j.Avg, c.avg) << c.name;
    EXPECT_EQ(j.Max, c.max) << c.name;
  }

  // Through the judge step: the row keeps its on-time figures and carries the
  // late ones; the analyzer is not degraded by replies that came late.
  JudgeRun run;
  // The second address answers on time without late counting, to set its row against the late one.
  run.checks = {ping(1, "192.0.2.1"), ping(2, "192.0.2.2")};
  icmp::Results res[2];
  res[0][*icmp::Addr::Parse("192.0.2.1")] = withLate(0, 5);
  res[0][*icmp::Addr::Parse("192.0.2.2")] = answered(5);
  // One cycle more than the three that degrade an address with no replies, so late replies taken
  // for loss would show as a change.
  run.cycles(4, res);
  EXPECT_TRUE(run.changes.empty());
  const auto& late = row(run.last, 0);
  EXPECT_EQ(late.Recv, 0);
  EXPECT_EQ(late.Avg, std::nullopt);
  ASSERT_TRUE(late.Late);
  // The five late replies and the Tmax of 3 appear here, beside an on-time count of zero.
  EXPECT_EQ(*late.Late, (probe::PingRow::LateFigures{5, 0, 3}));
  EXPECT_FALSE(row(run.last, 1).Late) << "a result without late counting has no late figures";
}

TEST(JudgePing, StateChangesAndTheSelfTestFigures) {
  struct Case {
    const char* name;
    int recv;                         // replies to 192.0.2.1 each cycle; -1: no result at all
    int cycles;
    std::vector<std::string> changes;
    int degraded;
  };
  const Case cases[] = {
      {"all answered", 5, 6, {}, 0},
      {"two bad cycles are not yet a change", 0, 2, {}, 0},
      {"three bad cycles degrade", 0, 3, {"1 v4 192.0.2.1 degraded"}, 1},
      // An address the pinger gave nothing for: every request lost.
      {"no result counts as all lost", -1, 3, {"1 v4 192.0.2.1 degraded"}, 1},
  };
  for (const auto& c : cases) {
    JudgeRun j;
    // The second address always answers, so the total stays 2 and any degraded count comes from
    // the first.
    j.checks = {ping(1, "192.0.2.1"), ping(2, "192.0.2.2")};
    icmp::Results res[2];
    // For -1 the address gets no entry at all, which is not the same input as an entry with zero
    // replies, though both must be judged alike.
    if (c.recv >= 0) res[0][*icmp::Addr::Parse("192.0.2.1")] = answered(c.recv);
    res[0][*icmp::Addr::Parse("192.0.2.2")] = answered(5);
    j.cycles(c.cycles, res);
    EXPECT_EQ(j.changes, c.changes) << c.name;
    EXPECT_EQ(j.last.degraded, c.degraded) << c.name;
    EXPECT_EQ(j.last.total, 2) << c.name;
    if (c.recv < 0) {
      // There is no result to copy from, so the figure comes from the number of requests per
      // cycle.
      EXPECT_EQ(row(j.last, 0).Sent, 5) << c.name;
    }
  }
}

TEST(JudgePing, RecoveryAfterGoodCycles) {
  JudgeRun j;
  j.checks = {ping(1, "192.0.2.1")};
  // down is left empty on purpose: an address without an entry counts as all lost.
  icmp::Results down[2], up[2];
  up[0][*icmp::Addr::Parse("192.0.2.1")] = answered(5);
  j.cycles(3, down);
  // Five good cycles bring exactly one recovery, and the cycles after it do not report it again.
  j.cycles(5, up);
  EXPECT_EQ(j.changes, (std::vector<std::string>{"1 v4 192.0.2.1 degraded", "1 v4 192.0.2.1 recovered"}));
  EXPECT_EQ(j.last.degraded, 0);
}

TEST(JudgePing, CanariesCountSilentCyclesAndReset) {
  JudgeRun j;
  j.canaries = {{"c", "192.0.2.9", ""}};
  icmp::Results silent[2], heard[2];
  // One reply out of five is enough to end a canary's silence.
  heard[0][*icmp::Addr::Parse("192.0.2.9")] = answered(1);
  j.cycles(3, silent);
  // The count is kept per canary and family, under the label the plan gives the target, and grows
  // by one for each silent cycle.
  EXPECT_EQ(j.an.canaryBad["canary:c:4"], 3);
  EXPECT_TRUE(j.last.rows.empty());  // canaries make no rows
  j.cycles(1, heard);
  EXPECT_EQ(j.an.canaryBad["canary:c:4"], 0);
}

}  // namespace
