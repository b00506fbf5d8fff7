/*
 * Pins down how runs of ping cycles turn into "degraded" and "recovered" events, using made-up
 * results and fixed clock values instead of a network. A Check comes either from Check::New or,
 * with past samples behind it, from withHistory; Feed then moves it on, and the tests read the
 * returned event, the state and the history. The history matters twice: it yields the baseline
 * that decides whether a round trip is too slow, and it travels through Persist, JSON and Restore.
 * FailCounter gets the same treatment for plain success or failure, without samples. Order matters
 * throughout, since a Check carries its counts from one Feed to the next.
 */
#include "analyzer/analyzer.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using analyzer::Check;
using analyzer::Event;
using analyzer::Persisted;
using analyzer::Sample;
using analyzer::Thresholds;
using common::json::Json;
using common::json::JsonMap;

// A cycle's summary: `recv` of `sent` answered with average `avg`.
icmp::Result cycle(int sent, int recv, std::optional<double> avg = std::nullopt) {
  // The four round-trip figures start empty and stay so when nothing came back; the events tests
  // rely on this for a null rtt.
  icmp::Result r{sent, recv, {}, {}, {}, {}};
  if (recv > 0) r.Min = r.Avg = r.Max = avg.value_or(10.0), r.Jitter = 0.0;
  return r;
}
// Ten milliseconds without loss is good both with no baseline and against the baselines built
// here. kLost is 100 % loss, so it counts as bad whatever its missing round trip.
const icmp::Result kGood = cycle(3, 3, 10.0);
const icmp::Result kLost = cycle(3, 0);

// A history of n good cycles with the given averages (cycled), `step`
// seconds apart ending at `end`.
Check withHistory(std::vector<double> avgs, int n, double end = 100000, Thresholds thr = {}, double step = 10) {
  std::vector<Sample> hist;
  // The newest sample lies one step before `end`, not at it: 12 samples with the defaults run from
  // 99880 to 99990. `avgs` must not be empty, because its size is the divisor of the index.
  for (int i = 0; i < n; ++i) hist.push_back({end - step * (n - i), avgs[i % avgs.size()]});
  // Restore drops what is older than an hour at `end`, so n * step has to stay within 3600 for the
  // full count to survive.
  return Check::Restore(thr, Persisted{"ok", 0, 0, hist}, end);
}

TEST(FromMap, Table) {
  struct Case {
    const char* name;
    const char* json;
    Thresholds want;
  };
  // The expected values are positional: bad cycles, good cycles, loss, factor, added milliseconds,
  // fail count. Counts lose their fraction and end up no lower than 1, so 2.9 gives 2 while 0.5
  // and -2 give 1; the three other numbers pass through even when negative.
  const Case cases[] = {
      {"empty: defaults", "{}", {3, 5, 20, 1.5, 20, 2}},
      {"every key", R"({"bad_cycles":4,"good_cycles":6,"loss_pct":35.5,"rtt_factor":2,"rtt_add_ms":7,"fail_count":3})",
       {4, 6, 35.5, 2, 7, 3}},
      {"text and booleans ignored", R"({"bad_cycles":"7","loss_pct":"30","fail_count":true,"rtt_factor":null})",
       {3, 5, 20, 1.5, 20, 2}},
      {"counts at least 1", R"({"bad_cycles":0,"good_cycles":-2,"fail_count":0.5})", {1, 1, 20, 1.5, 20, 1}},
      {"counts truncated", R"({"bad_cycles":2.9,"good_cycles":7.99})", {2, 7, 20, 1.5, 20, 2}},
      {"floats unbounded", R"({"loss_pct":-5,"rtt_factor":0,"rtt_add_ms":-1.5})", {3, 5, -5, 0, -1.5, 2}},
      {"objects and lists ignored", R"({"bad_cycles":[4],"good_cycles":{"v":1}})", {3, 5, 20, 1.5, 20, 2}},
      {"unknown keys ignored", R"({"BAD_CYCLES":9,"other":1})", {3, 5, 20, 1.5, 20, 2}},
  };
  for (const auto& c : cases) {
    JsonMap m = Json::parse(c.json).get<JsonMap>();
    EXPECT_EQ(analyzer::FromMap(m), c.want) << c.name;
  }
  // Values built natively rather than parsed count the same.
  JsonMap native{{"bad_cycles", Json(int64_t{5})}, {"loss_pct", Json(int{12})}, {"rtt_factor", Json(2.5)}};
  // An integer is accepted for the loss limit although that threshold can hold fractions, and the
  // keys left out keep their defaults.
  EXPECT_EQ(analyzer::FromMap(native), (Thresholds{5, 5, 12, 2.5, 20, 2}));
}

TEST(Baseline, MedianOfAtLeastTwelveSamples) {
  struct Case {
    const char* name;
    std::vector<double> avgs;
    int n;
    std::optional<double> want;
  };
  // Order in the history does not matter, as the falling list shows: its middle values 6 and 7
  // give 6.5. In the outlier case seven of twelve values are 10, so the sixth and seventh in
  // sorted order are both 10 and the 500s have no weight.
  const Case cases[] = {
      {"11 samples: none", {5}, 11, std::nullopt},
      {"12 equal samples", {5}, 12, 5.0},
      {"odd count: middle", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 100}, 13, 7.0},
      {"even count: mean of the middle two", {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 12, 6.5},
      {"outliers do not move it", {10, 10, 10, 10, 10, 10, 10, 500, 500, 500, 500, 500}, 12, 10.0},
  };
  for (const auto& c : cases) EXPECT_EQ(withHistory(c.avgs, c.n).Baseline(), c.want) << c.name;
}

TEST(IsBad, LossAndRttLimit) {
  struct Case {
    const char* name;
    std::optional<double> baseline;  // from a history of 12 equal samples
    icmp::Result r;
    bool bad;
  };
  // The loss limit is inclusive (4 of 5 is exactly 20 % and bad, 5 of 6 is 16.7 % and good), the
  // round-trip limit exclusive. That limit is the larger of baseline * 1.5 and baseline + 20: 10
  // gives max(15, 30) = 30, and 100 gives max(150, 120) = 150, which is why 130 passes.
  const Case cases[] = {
      {"loss exactly 20 % is bad", std::nullopt, cycle(5, 4, 1.0), true},
      {"loss just below", std::nullopt, cycle(6, 5, 1.0), false},
      {"nothing sent counts as 100 %", std::nullopt, cycle(0, 0), true},
      {"no baseline: high RTT is fine", std::nullopt, cycle(3, 3, 5000.0), false},
      {"baseline 10: limit 30, equal is good", 10.0, cycle(3, 3, 30.0), false},
      {"baseline 10: above 30 is bad", 10.0, cycle(3, 3, 30.001), true},
      {"baseline 100: limit 150 by the factor", 100.0, cycle(3, 3, 150.0), false},
      {"baseline 100: above 150", 100.0, cycle(3, 3, 150.001), true},
      {"baseline 100: 130 is fine", 100.0, cycle(3, 3, 130.0), false},
  };
  for (const auto& c : cases) {
    // Twelve samples are the fewest that produce a baseline; a new Check has none, so loss alone
    // decides there.
    Check chk = c.baseline ? withHistory({*c.baseline}, 12) : Check::New({});
    auto v = chk.isBad(c.r);
    EXPECT_EQ(v.bad, c.bad) << c.name;
    // The verdict also hands back the baseline it was judged against, empty when there was none.
    EXPECT_EQ(v.baseline, c.baseline) << c.name;
  }
}

// A run of cycles fed one by one; the events that came out, in order, as
// "index:kind".
std::vector<std::string> run(Check& c, const std::vector<icmp::Result>& cycles, double t0 = 1000) {
  std::vector<std::string> out;
  // Cycle i is fed at t0 + 10 * i. The Check is changed in place, so a caller can go on feeding it
  // after the run.
  for (size_t i = 0; i < cycles.size(); ++i)
    if (auto e = c.Feed(cycles[i], t0 + 10.0 * i)) out.push_back(std::to_string(i) + ":" + e->Kind);
  return out;
}

TEST(Feed, StateMachine) {
  using R = std::vector<icmp::Result>;
  struct Case {
    const char* name;
    Thresholds thr;
    R cycles;
    std::vector<std::string> events;
    std::string state;
  };
  // In the restart case cycles 3 to 6 are four good ones, the loss at 7 throws them away, and the
  // five from 8 to 12 recover at index 12. Without the reset the event would come at index 8.
  const Case cases[] = {
      {"three bad in a row degrade on the third", {}, R{kLost, kLost, kLost}, {"2:degraded"}, "degraded"},
      {"interrupted runs do nothing", {}, R{kLost, kLost, kGood, kLost, kLost}, {}, "ok"},
      {"further bad cycles stay quiet", {}, R{kLost, kLost, kLost, kLost, kLost}, {"2:degraded"}, "degraded"},
      {"five good in a row recover on the fifth", {},
       R{kLost, kLost, kLost, kGood, kGood, kGood, kGood, kGood}, {"2:degraded", "7:recovered"}, "ok"},
      {"a bad cycle restarts the good count", {},
       R{kLost, kLost, kLost, kGood, kGood, kGood, kGood, kLost, kGood, kGood, kGood, kGood, kGood},
       {"2:degraded", "12:recovered"}, "ok"},
      {"after recovery degrading needs three again", {},
       R{kLost, kLost, kLost, kGood, kGood, kGood, kGood, kGood, kLost, kLost, kLost},
       {"2:degraded", "7:recovered", "10:degraded"}, "degraded"},
      {"thresholds of 1", {1, 1, 20, 1.5, 20, 2}, R{kLost, kGood, kLost}, {"0:degraded", "1:recovered", "2:degraded"},
       "degraded"},
  };
  for (const auto& c : cases) {
    Check chk = Check::New(c.thr);
    // Comparing the whole list also proves that the cycles not named in it returned no event.
    EXPECT_EQ(run(chk, c.cycles), c.events) << c.name;
    EXPECT_EQ(chk.State, c.state) << c.name;
  }
}

TEST(Feed, EventFields) {
  // No reply at all: loss 100, rtt null, no baseline yet.
  Check fresh = Check::New({});
  run(fresh, {kLost, kLost});
  // The third loss comes almost a thousand seconds after the second and still completes the run:
  // bad cycles are counted, not timed.
  auto e = fresh.Feed(kLost, 2000);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (Event{"degraded", 100, std::nullopt, std::nullopt, ""}));
  // Missing numbers are written as null, whereas an empty detail leaves its key out altogether.
  EXPECT_EQ(analyzer::ToJSON(*e), R"({"kind":"degraded","loss":100,"rtt":null,"baseline":null})");
  EXPECT_EQ(fresh.hist().size(), 0u) << "a cycle without replies adds no sample";

  // 1 of 3 lost with a slow average, against a baseline of 10.125 (rounded to 2).
  Check slow = withHistory({10.12, 10.13}, 12, 100000, {1, 5, 50, 1.5, 20, 2});
  // The loss of 33.3 % is below this Check's limit of 50, so the slow answer is what makes the
  // cycle bad: 88.5 exceeds 10.125 + 20. One bad cycle is enough here.
  auto e2 = slow.Feed(cycle(3, 2, 88.5), 100001);
  ASSERT_TRUE(e2);
  // Loss is rounded to one decimal, the baseline to two.
  EXPECT_EQ(e2->Loss, 33.3);
  EXPECT_EQ(e2->Rtt, 88.5);
  EXPECT_EQ(e2->Baseline, 10.13);
  EXPECT_EQ(analyzer::ToJSON(*e2), R"({"kind":"degraded","loss":33.3,"rtt":88.5,"baseline":10.13})");

  // Loss rounding: 2 of 3 lost is 66.7; 1 of 8 is 12.5.
  Check a = Check::New({1, 1, 10, 1.5, 20, 2});
  // With both counts at 1 and a loss limit of 10, these three cycles flip the state each time, so
  // each Feed returns an event and can be dereferenced directly.
  EXPECT_EQ(a.Feed(cycle(3, 1, 1.0), 1)->Loss, 66.7);
  EXPECT_EQ(a.Feed(cycle(8, 8, 1.0), 2)->Loss, 0);
  EXPECT_EQ(a.Feed(cycle(8, 7, 1.0), 3)->Loss, 12.5);
}

TEST(Feed, HistoryKeepsGoodCyclesOfTheLastHour) {
  // Bad cycles (by RTT) never enter the history, so the baseline holds.
  Check c = withHistory({10}, 12, 5000);
  // 80 ms is above the limit of 30 that a baseline of 10 gives. Were these cycles stored, a
  // lasting slowdown would raise its own baseline and stop looking bad.
  for (int i = 0; i < 5; ++i) c.Feed(cycle(3, 3, 80.0), 5001 + i);
  EXPECT_EQ(c.hist().size(), 12u);
  EXPECT_EQ(c.Baseline(), 10.0);
  EXPECT_EQ(c.State, "degraded");

  // Samples older than 3600 s go at the next Feed (exactly 3600 stays).
  std::vector<Sample> hist = {{0, 1}, {99, 2}, {100, 3}, {200, 4}};
  Check d = Check::Restore({}, Persisted{"ok", 0, 0, hist}, 100);
  // Nothing is too old at time 100, and the sample stamped 200, ahead of the clock, is kept as
  // well.
  EXPECT_EQ(d.hist().size(), 4u);
  // The cut-off is 3700 - 3600 = 100, so the samples at 0 and 99 go, the one at 100 stays, and the
  // good cycle is appended.
  d.Feed(kGood, 3700);
  std::vector<Sample> want = {{100, 3}, {200, 4}, {3700, 10}};
  EXPECT_EQ(d.hist(), want);

  // 800 young samples are cut to the newest 720 at the next Feed.
  Check big = withHistory({1, 2, 3}, 800, 10000, {}, 4);
  EXPECT_EQ(big.hist().size(), 800u) << "restore keeps them";
  auto newest = big.hist().back();
  // The samples span 3200 s, so age removes none of them. A lost cycle still trims the history but
  // adds nothing, which leaves exactly 720 with the newest unchanged.
  big.Feed(kLost, 10000);
  ASSERT_EQ(big.hist().size(), 720u);
  EXPECT_EQ(big.hist().back(), newest);
  // Sample 80 lies 720 steps of 4 s before 10000, at 7120, and 80 % 3 = 2 picks the third average.
  EXPECT_EQ(big.hist().front(), (Sample{10000 - 4.0 * 720, 3}));  // sample 80 of 800
}

TEST(PersistRestore, RoundTripAndRules) {
  Check c = withHistory({4, 6}, 14, 50000);
  run(c, {kLost, kLost, kLost, kGood}, 50001);
  Persisted p = c.Persist();
  EXPECT_EQ(p.State, "degraded");
  EXPECT_EQ(p.Bad, 0);
  EXPECT_EQ(p.Good, 1);
  ASSERT_TRUE(p.Hist);
  // Fourteen restored samples plus the one good cycle; the three losses added none.
  EXPECT_EQ(p.Hist->size(), 15u);

  auto parsed = analyzer::ParsePersisted(Json::parse(analyzer::ToJSON(p)));
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed, p);
  Check back = Check::Restore({}, *parsed, 50100);
  // At 50100 no sample has reached an hour, so restoring drops nothing and the record must come
  // back identical.
  EXPECT_EQ(back.Persist(), p);
  EXPECT_EQ(back.Baseline(), c.Baseline());

  struct Case {
    const char* name;
    Persisted in;
    double now;
    std::string state;
    size_t hist;
  };
  // A state that is not matched exactly falls back to "ok", but the counts beside it are kept as
  // they were. In the last case the cut-off is 3610 - 3600 = 10, so the sample at 10 survives and
  // the one at 0 does not.
  const Case cases[] = {
      {"exact state only", {"Degraded", 1, 0, std::vector<Sample>{}}, 0, "ok", 0},
      {"unknown state is ok", {"weird", 0, 2, std::nullopt}, 0, "ok", 0},
      {"old samples dropped", {"degraded", 3, 0, std::vector<Sample>{{0, 1}, {10, 1}, {3610, 1}}}, 3610, "degraded", 2},
  };
  for (const auto& k : cases) {
    Check r = Check::Restore({}, k.in, k.now);
    EXPECT_EQ(r.State, k.state) << k.name;
    EXPECT_EQ(r.bad(), k.in.Bad) << k.name;
    EXPECT_EQ(r.good(), k.in.Good) << k.name;
    EXPECT_EQ(r.hist().size(), k.hist) << k.name;
  }
}

TEST(PersistedJson, WriteAndRead) {
  EXPECT_EQ(analyzer::ToJSON(Persisted{"ok", 2, 0, std::nullopt}), R"({"state":"ok","bad":2,"good":0,"hist":null})");
  EXPECT_EQ(analyzer::ToJSON(Persisted{"ok", 0, 1, std::vector<Sample>{{1765771200.5, 12.25}}}),
            R"({"state":"ok","bad":0,"good":1,"hist":[{"t":1765771200.5,"avg":12.25}]})");

  struct Case {
    const char* name;
    const char* json;
    std::optional<Persisted> want;  // nullopt: an error
  };
  // Absent members take empty or zero values, but a member of the wrong kind fails the whole
  // record, unlike FromMap, which skips such values.
  const Case cases[] = {
      {"names without regard to case, unknown ignored",
       R"({"STATE":"degraded","Bad":3,"good":0,"Hist":[{"T":5,"AVG":1.5}],"extra":true})",
       Persisted{"degraded", 3, 0, std::vector<Sample>{{5, 1.5}}}},
      {"null history", R"({"state":"ok","bad":1,"good":0,"hist":null})", Persisted{"ok", 1, 0, std::nullopt}},
      {"absent members", R"({})", Persisted{"", 0, 0, std::nullopt}},
      {"wrong kind", R"({"state":"ok","bad":"1"})", std::nullopt},
      {"not an object", R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = analyzer::ParsePersisted(Json::parse(c.json));
    if (!c.want) {
      EXPECT_FALSE(got) << c.name;
      // Without a parsed value there is nothing to dereference below.
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, *c.want) << c.name;
  }
}

TEST(FailCounter, DegradesAfterNAndRecoversOnFirstSuccess) {
  auto f = analyzer::NewFailCounter(2);
  EXPECT_FALSE(f.Feed(false, "connect failed: refused"));
  auto e = f.Feed(false, "connect failed: refused");
  ASSERT_TRUE(e);
  // There is no ping behind this event, so loss is a fixed 100 here and 0 on recovery, and the
  // caller's text goes into the detail.
  EXPECT_EQ(*e, (Event{"degraded", 100, std::nullopt, std::nullopt, "connect failed: refused"}));
  EXPECT_EQ(analyzer::ToJSON(*e),
            R"({"kind":"degraded","loss":100,"rtt":null,"baseline":null,"detail":"connect failed: refused"})");
  EXPECT_FALSE(f.Feed(false, "x")) << "already degraded";
  // Failures are counted on past the threshold, to 3 with N at 2, and the record carries no
  // history.
  EXPECT_EQ(f.Persist(), (Persisted{"degraded", 3, 0, std::nullopt}));
  auto r = f.Feed(true, "ok 12 ms");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Event{"recovered", 0, std::nullopt, std::nullopt, "ok 12 ms"}));
  EXPECT_FALSE(f.Feed(true, ""));
  EXPECT_EQ(f.Fails, 0);

  // A success in between restarts the count; N below 1 becomes 1.
  auto g = analyzer::NewFailCounter(2);
  g.Feed(false, "");
  g.Feed(true, "");
  // This is the second failure in total but the first since the success; a count that was not
  // reset would degrade here.
  EXPECT_FALSE(g.Feed(false, ""));
  for (int n : {0, -3}) {
    auto h = analyzer::NewFailCounter(n);
    EXPECT_EQ(h.N, 1);
    EXPECT_TRUE(h.Feed(false, ""));
  }
}

}  // namespace
