// Tables for AS path normalisation, the pinned ports, unstable traces and
// the route watch's confirmation and sweep.
#include "diagnosis/route.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using diagnosis::AsPath;
using diagnosis::PinnedTrace;
using diagnosis::RouteWatch;

// Zeros and private numbers must go before equal neighbours are merged: {100, 65000, 100, 200}
// first becomes {100, 100, 200}, then {100, 200}. Merging first would leave 100 in the path twice.
TEST(NormalizeAsPath, Table) {
  struct Case {
    const char* name;
    std::vector<uint32_t> in;
    AsPath want;
  };
  // The private ranges are inclusive, 64512-65534 and 4200000000-4294967294, so 65535 and
  // 4294967295 stay in the path.
  const Case cases[] = {
      {"empty", {}, {}},
      {"unknown hops dropped", {0, 100, 0, 200}, {100, 200}},
      {"prepending merged", {100, 100, 100, 200}, {100, 200}},
      {"private IXP between two networks", {100, 64512, 200}, {100, 200}},
      {"private range edges", {64511, 64512, 65534, 65535, 4199999999u, 4200000000u, 4294967294u, 4294967295u},
       {64511, 65535, 4199999999u, 4294967295u}},
      {"a network met again after a private hop", {100, 65000, 100, 200}, {100, 200}},
      {"only unknown and private", {0, 64600, 4200000001u}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnosis::NormalizeAsPath(c.in), c.want) << c.name;
}

TEST(PinnedPorts, StableInRangeAndSpread) {
  // Fixed values (FNV-1a of the key): a change here moves every probe's
  // pinned flows.
  EXPECT_EQ(diagnosis::PinnedPorts("chk-1:4"), (diagnosis::Ports{33505, 63305}));
  EXPECT_EQ(diagnosis::PinnedPorts("chk-2:6"), (diagnosis::Ports{33442, 64457}));
  std::set<uint16_t> dst, src;
  for (int i = 0; i < 200; ++i) {
    auto p = diagnosis::PinnedPorts("chk-" + std::to_string(i) + ":4");
    EXPECT_GE(p.Dst, 33434);
    EXPECT_LE(p.Dst, 33533);
    EXPECT_GE(p.Src, 61000);
    EXPECT_LE(p.Src, 64999);
    dst.insert(p.Dst), src.insert(p.Src);
  }
  // Collisions are expected, so the bounds are loose: 200 keys share 100 possible destination
  // ports and 4000 possible source ports.
  EXPECT_GT(dst.size(), 50u);
  EXPECT_GT(src.size(), 150u);
}

TEST(PinnedPorts, SweepUsesOtherSourcePorts) {
  for (const char* key : {"a:4", "b:6", "chk-77:4"}) {
    auto pinned = diagnosis::PinnedPorts(key);
    auto sweep = diagnosis::SweepPorts(key);
    ASSERT_EQ(sweep.size(), 6u) << key;
    // Seeding the set with the pinned port makes the final size of 7 prove two things: the six
    // sweep ports differ from each other and from the pinned one.
    std::set<uint16_t> srcs{pinned.Src};
    for (const auto& p : sweep) {
      EXPECT_EQ(p.Dst, pinned.Dst) << key;
      EXPECT_GE(p.Src, 61000) << key;
      EXPECT_LE(p.Src, 64999) << key;
      srcs.insert(p.Src);
    }
    EXPECT_EQ(srcs.size(), 7u) << key;
  }
}

TEST(IsUnstable, Table) {
  using Hops = std::vector<std::pair<int, std::string>>;
  EXPECT_FALSE(diagnosis::IsUnstable(Hops{{1, "a"}, {2, "b"}, {3, "c"}}));
  EXPECT_FALSE(diagnosis::IsUnstable(Hops{{1, "a"}, {2, "???"}, {2, "b"}, {2, ""}}));
  EXPECT_FALSE(diagnosis::IsUnstable(Hops{{1, "a"}, {2, "b"}, {2, "b"}}));
  // The two entries for hop 2 need not be adjacent: "b" and "d" clash although hop 3 lies between
  // them.
  EXPECT_TRUE(diagnosis::IsUnstable(Hops{{1, "a"}, {2, "b"}, {3, "c"}, {2, "d"}}));
}

// The three paths share both ends and differ only in the middle, so only a comparison of the whole
// path tells them apart.
const AsPath kOld{100, 200, 300}, kNew{100, 400, 300}, kThird{100, 500, 300};
PinnedTrace stable(AsPath p) { return {false, std::move(p)}; }
// Its path matches none of the others, so counting it by mistake would break a streak and show up
// in the tables.
const PinnedTrace kUnstable{true, {100, 900, 300}};

TEST(RouteWatch, ConfirmationNeedsThreeInARow) {
  struct Case {
    const char* name;
    std::vector<PinnedTrace> traces;
    // Must be as long as traces, since the loop indexes both with i.
    std::vector<bool> sweep;  // per trace
    // Expected after the last trace. With kNew, kNew, kThird, kThird the third trace restarts the
    // count at 1 and the fourth makes it 2.
    int streak;
  };
  const Case cases[] = {
      {"three in a row", {stable(kNew), stable(kNew), stable(kNew)}, {false, false, true}, 3},
      {"the old path breaks the streak",
       {stable(kNew), stable(kNew), stable(kOld), stable(kNew)},
       {false, false, false, false},
       1},
      {"another new path starts over",
       {stable(kNew), stable(kNew), stable(kThird), stable(kThird)},
       {false, false, false, false},
       2},
      {"unstable traces count for nothing",
       {stable(kNew), kUnstable, stable(kNew), kUnstable, stable(kNew)},
       {false, false, false, false, true},
       3},
      {"traces without AS information count for nothing",
       {stable(kNew), stable({}), stable(kNew), stable(kNew)},
       {false, false, false, true},
       3},
  };
  for (const auto& c : cases) {
    // OnPinned changes the watch, so each case needs a fresh one: known route, path being
    // confirmed, streak.
    RouteWatch w{{kOld}, {}, 0};
    for (size_t i = 0; i < c.traces.size(); ++i) {
      auto step = diagnosis::OnPinned(w, c.traces[i]);
      EXPECT_EQ(step.Sweep, c.sweep[i]) << c.name << " trace " << i;
      EXPECT_FALSE(step.Store) << c.name;
    }
    EXPECT_EQ(w.Streak, c.streak) << c.name;
    // Even a confirmed path leaves the route alone; confirmation only asks for a sweep, whose
    // outcome decides.
    EXPECT_EQ(w.Route, std::vector<AsPath>{kOld}) << c.name;
  }
}

// With no route known yet, one stable trace is enough and no streak is needed, but an unstable one
// must not become the route.
TEST(RouteWatch, FirstPathIsStored) {
  RouteWatch w;
  EXPECT_FALSE(diagnosis::OnPinned(w, kUnstable).Store);
  EXPECT_TRUE(diagnosis::OnPinned(w, stable(kOld)).Store);
  EXPECT_EQ(w, (RouteWatch{{kOld}, {}, 0}));
}

TEST(RouteWatch, SweepOutcomes) {
  struct Case {
    const char* name;
    std::vector<PinnedTrace> sweep;
    const char* kind;
    // Expected route afterwards, compared in order; for the undecided case it is the old one,
    // unchanged.
    std::vector<AsPath> store;
  };
  // One counted flow on the old path turns route_change into ecmp_shift. Only the first six flows
  // count: the seventh in the "beyond the sweep" case is on kOld and would otherwise change the
  // kind.
  const Case cases[] = {
      {"every flow moved", {stable(kNew), stable(kNew), stable(kNew), kUnstable, stable(kNew), stable(kNew)},
       "route_change", {kNew}},
      {"moved onto two new paths", {stable(kNew), stable(kThird), stable(kNew), stable(kThird)}, "route_change",
       {kNew, kThird}},
      {"one flow still on the old path",
       {stable(kNew), stable(kOld), stable(kNew), stable(kNew), stable(kNew), stable(kNew)}, "ecmp_shift",
       {kNew, kOld}},
      {"flows beyond the sweep ignored",
       {stable(kNew), stable(kNew), stable(kNew), stable(kNew), stable(kNew), stable(kNew), stable(kOld)},
       "route_change", {kNew}},
      {"no stable flow: undecided", {kUnstable, kUnstable, stable({})}, "", {kOld}},
  };
  for (const auto& c : cases) {
    // The state three matching pinned traces lead to, set directly instead of replayed.
    RouteWatch w{{kOld}, kNew, 3};
    auto out = diagnosis::OnSweep(w, c.sweep);
    EXPECT_EQ(out.Kind, c.kind) << c.name;
    EXPECT_EQ(w.Route, c.store) << c.name;
    // An undecided sweep must keep the confirmed path and its streak, hence the comparison of the
    // whole watch. The checks below hold only for a decision.
    if (out.Kind.empty()) {
      EXPECT_EQ(w, (RouteWatch{{kOld}, kNew, 3})) << c.name;
      continue;
    }
    EXPECT_EQ(out.Old, std::vector<AsPath>{kOld}) << c.name;
    EXPECT_EQ(out.New, kNew) << c.name;
    EXPECT_EQ(out.Store, c.store) << c.name;
    EXPECT_EQ(w.Streak, 0) << c.name;
  }
}

TEST(RouteWatch, AfterAShiftEveryKnownPathIsHome) {
  RouteWatch w{{kOld}, kNew, 3};
  // The steps below rely on the route this sweep leaves in w, so a wrong kind ends the test here.
  ASSERT_EQ(diagnosis::OnSweep(w, {stable(kOld), stable(kNew)}).Kind, "ecmp_shift");
  // Both paths now belong to the route: neither starts a streak.
  EXPECT_FALSE(diagnosis::OnPinned(w, stable(kOld)).Sweep);
  EXPECT_FALSE(diagnosis::OnPinned(w, stable(kNew)).Sweep);
  // If kNew still counted as foreign, the trace above would have left a streak of 1.
  EXPECT_EQ(w.Streak, 0);
  // A sweep without a confirmed path decides nothing.
  EXPECT_EQ(diagnosis::OnSweep(w, {stable(kThird)}).Kind, "");
}

}  // namespace
