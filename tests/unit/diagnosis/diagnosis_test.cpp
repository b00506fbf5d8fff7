// Tables for the persistent onset of a trace's loss, the diagnosis rules in
// their order, and the payload form.
#include "diagnosis/diagnosis.h"

#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using diagnosis::Inputs;
using diagnosis::Peer;
using diagnosis::Segment;
using diagnosis::TraceHop;

// kIxp is a private AS number, unlike the others. The onset rules pass over such a network when
// naming the AS before the loss.
constexpr uint32_t kOwn = 64496, kTransit = 64497, kOther = 64498, kOrigin = 64502, kIxp = 64512;
const std::string kTarget = "11.0.2.2";

// The probe's path to kTarget: its LAN gateway, two hops of its own
// provider, two of the transit network, then the target's network.
std::vector<TraceHop> clean() {
  // Fields are hop number, address, loss in percent and AS, where 0 means the table has none. Hop
  // n sits at index n - 1, which the tests rely on when they overwrite single hops: index 3 is hop
  // 4.
  return {{1, "192.168.1.1", 0, 0},          {2, "11.0.0.1", 0, kOwn},     {3, "11.0.0.5", 0, kOwn},
          {4, "11.0.1.1", 0, kTransit},      {5, "11.0.1.5", 0, kTransit}, {6, "11.0.3.1", 0, kOrigin},
          {7, kTarget, 0, kOrigin}};
}

// The clean path with the given loss per hop number.
std::vector<TraceHop> lossy(const std::map<int, double>& loss) {
  // Hops not named in the map keep the clean path's loss of 0.
  auto hops = clean();
  for (auto& h : hops)
    if (loss.count(h.N)) h.Loss = loss.at(h.N);
  return hops;
}

// Loss `pct` from hop `from` to the target.
std::vector<TraceHop> from(int first, double pct) {
  // Hop 7 is the target, so from(5, 10) gives hops 5, 6 and 7 a loss of 10% and leaves 1 to 4
  // clean.
  std::map<int, double> m;
  for (int n = first; n <= 7; ++n) m[n] = pct;
  return lossy(m);
}

TEST(PersistentOnset, Table) {
  // The defaults describe a path without an onset, so such a row needs only its hops and an empty
  // segment. A segment lists the hop, its address, the AS before and the AS after; clears is the
  // last hop whose loss did not carry on to the target.
  struct Case {
    const char* name;
    std::vector<TraceHop> hops;
    std::optional<Segment> want;
    double loss = 0;
    bool atDest = false;
    int clears = 0;
  };
  // Loss is judged against what a hop usually loses. With 8% from hop 4 on, hop 4 is excused by
  // its usual 4%, and the onset moves to hop 5, which has no such allowance.
  auto margin = from(4, 8);
  margin[3].Usual = 4;  // hop 4 usually loses 4%: 8% is within its margin
  // Hop 4 is clean but private and hop 5 starts the loss, so the AS before must come from hop 3,
  // giving kOwn to kOther.
  auto ixp = from(5, 30);
  ixp[3].Asn = kIxp, ixp[4].Asn = kOther;
  auto atIxp = from(4, 30);
  atIxp[3].Asn = kIxp;
  // Hop 5 gives no answer in the middle of the loss. Its 100% neither ends the run nor becomes the
  // reported level, which stays at hop 4's 40%.
  auto gap = from(4, 40);
  gap[4] = {5, "???", 100, 0};
  // The last two hops are silent, so the loss is charged to the target: hop 7 with the target's
  // own address, 100%, and no AS after it. The AS before is that of the last hop that answered,
  // passing over a private one, so both variants give kTransit.
  auto unreached = clean();
  unreached[5] = {6, "???", 100, 0}, unreached[6] = {7, "???", 100, 0};
  auto unreachedIxp = unreached;
  unreachedIxp[4].Asn = kIxp;
  // With no hop answering at all there is nothing to place the loss behind, so no onset is
  // expected, unlike the unreached target above.
  auto silent = clean();
  for (auto& h : silent) h.Ip = "???", h.Loss = 100;
  // An onset needs loss that lasts to the target. With 60% at hop 3, 0 at hop 4 and 20% from hop
  // 5, hop 3 is written off as clearing and the onset is hop 5. A dip works the same way: 2% at
  // hop 5 cancels the 40% at hop 4 and moves the onset to hop 6. In the ECMP rows the loss is an
  // average over branches: 40% on one of four shows as 10% and counts, while 30% on one of eight
  // shows as 3.75% and does not.
  const Case cases[] = {
      {"clean", clean(), std::nullopt},
      {"rate limited at hop 3 only", lossy({{3, 40}}), std::nullopt, 0, false, 3},
      {"onset at the first transit hop", from(4, 40), Segment{4, "11.0.1.1", kOwn, kTransit}, 40},
      {"onset inside an AS", from(5, 40), Segment{5, "11.0.1.5", kTransit, kTransit}, 40},
      {"rate limited hop before the onset", lossy({{3, 60}, {5, 20}, {6, 20}, {7, 20}}),
       Segment{5, "11.0.1.5", kTransit, kTransit}, 20, false, 3},
      {"a later hop below the level breaks it", lossy({{4, 40}, {5, 2}, {6, 40}, {7, 40}}),
       Segment{6, "11.0.3.1", kTransit, kOrigin}, 40, false, 4},
      {"usual level plus margin", margin, Segment{5, "11.0.1.5", kTransit, kTransit}, 8},
      {"ECMP: one of four branches losing 40%", from(5, 10), Segment{5, "11.0.1.5", kTransit, kTransit}, 10},
      {"ECMP: one of eight branches losing 30%", from(5, 3.75), std::nullopt},
      {"private IXP AS between two networks", ixp, Segment{5, "11.0.1.5", kOwn, kOther}, 30},
      // The hop's own AS as the table has it, private or not (the trace shows it).
      {"onset at the IXP hop", atIxp, Segment{4, "11.0.1.1", kOwn, kIxp}, 30},
      {"silent hop passed over", gap, Segment{4, "11.0.1.1", kOwn, kTransit}, 40},
      {"loss only at the target", lossy({{7, 50}}), Segment{7, kTarget, kOrigin, kOrigin}, 50, true},
      {"target never answered", unreached, Segment{7, kTarget, kTransit, std::nullopt}, 100, true},
      {"target never answered behind a private AS", unreachedIxp, Segment{7, kTarget, kTransit, std::nullopt}, 100,
       true},
      {"onset where the table has no AS", from(1, 40), Segment{1, "192.168.1.1", std::nullopt, std::nullopt}, 40},
      {"nothing answered", silent, std::nullopt},
      {"no hops", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = diagnosis::PersistentOnset(c.hops, kTarget);
    EXPECT_EQ(r.Onset, c.want) << c.name;
    // Exact comparison of doubles is fine because the expected loss is the onset hop's own figure
    // passed through.
    EXPECT_EQ(r.OnsetLoss, c.loss) << c.name;
    EXPECT_EQ(r.AtDestination, c.atDest) << c.name;
    EXPECT_EQ(r.ClearsAfter, c.clears) << c.name;
  }
}

TEST(PersistentOnset, HopsBeyondTheLimitIgnored) {
  std::vector<TraceHop> hops;
  // Loss starts at hop 65 and lasts to the end, so finding no onset depends on hops above 64 being
  // left out.
  for (int n = 1; n <= 100; ++n) hops.push_back({n, "11.0.9." + std::to_string(n), n > 64 ? 50.0 : 0.0, 0});
  EXPECT_EQ(diagnosis::PersistentOnset(hops, "").Onset, std::nullopt);
}

// A starting point that on its own leads to unknown with "no trace result". A case adds only the
// inputs it is about, so any other verdict comes from those.
Inputs base() {
  Inputs in;
  in.Event = "degraded";
  in.Target = kTarget;
  in.OwnAsn = kOwn;
  in.TransitAsn = kTransit;
  in.OriginAsn = kOrigin;
  return in;
}

// Rows follow the order in which the rules are tried, and several feed two rules at once to show
// which one wins. A send error or an overloaded host, for instance, beats a clear transit onset in
// the same inputs, though the verdict still carries the trace's segment.
TEST(Diagnose, RulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(Inputs&)> setup;
    const char* kind;
    const char* sub;
    const char* conf;
    std::vector<std::string> evidence;
    int segHop = 0;  // 0: no segment
  };
  // The hops are captured by value because the returned function runs long after the argument is
  // gone.
  auto trace = [](std::vector<TraceHop> h) { return [h](Inputs& in) { in.Trace = h; }; };
  auto onset4 = "onset hop 4 loss 40% persists to target";
  // A peer is its transit AS, its origin AS and whether it is degraded. The two degraded ones
  // differ in origin, so the transit is all they share with the target. The healthy one shares
  // neither AS; without such a sibling the shared rules stay silent, as the "no healthy sibling"
  // row shows.
  const Peer degradedT{kTransit, 64503, true}, degradedT2{kTransit, 64504, true}, healthyElse{64499, 64505, false};
  // The limits sit between neighbouring rows. A lag of 6s of a 10s cycle is overload, 5s is not.
  // Canaries at 2/3 count, 2/5 is only 40%, and 1/1 is too few despite being all of them. Shared
  // fate includes the target itself: two degraded peers behind its transit make 3/3 and high
  // confidence, one makes 2/2 and medium, and a single healthy peer behind that transit rules it
  // out.
  const Case cases[] = {
      // Rule 1.
      {"send errors, unknown ones ignored, repeats merged",
       [](Inputs& in) { in.SendErrors = {EINVAL, ENETUNREACH, ENETUNREACH, EPERM}, in.Trace = from(4, 40); },
       "self", "local_error", "high", {"send_error ENETUNREACH", "send_error EPERM"}, 4},
      {"no default route", [](Inputs& in) { in.HasDefaultRoute = false; }, "self", "no_route", "high",
       {"no default route v4"}},
      {"overloaded host", [](Inputs& in) { in.CycleLagS = 6, in.Trace = from(4, 40); }, "self", "overload", "medium",
       {"cycle lag 6s of 10s"}, 4},
      {"half a cycle late is no overload", [](Inputs& in) { in.CycleLagS = 5, in.Trace = from(4, 40); }, "path",
       "transit", "high", {onset4}, 4},
      {"other send errors do not count", [](Inputs& in) { in.SendErrors = {EINVAL}; }, "unknown", "", "low",
       {"no trace result"}},
      // Rule 2.
      {"canaries 3/3", [](Inputs& in) { in.CanariesFailing = 3, in.CanariesTotal = 3; }, "first_mile", "access",
       "medium", {"canaries 3/3 failing"}},
      {"canaries 2/3", [](Inputs& in) { in.CanariesFailing = 2, in.CanariesTotal = 3; }, "first_mile", "access",
       "medium", {"canaries 2/3 failing"}},
      {"canaries 2/5 below half", [](Inputs& in) { in.CanariesFailing = 2, in.CanariesTotal = 5; }, "unknown", "",
       "low", {"no trace result"}},
      {"one canary of one is not enough", [](Inputs& in) { in.CanariesFailing = 1, in.CanariesTotal = 1; }, "unknown",
       "", "low", {"no trace result"}},
      {"canaries and the gateway silent",
       [](Inputs& in) { in.CanariesFailing = 3, in.CanariesTotal = 3, in.GatewayAnswered = false; }, "first_mile",
       "lan", "high", {"canaries 3/3 failing", "gateway unreachable"}},
      {"gateway silent and no hop answered",
       [](Inputs& in) {
         // A silent gateway needs support before the LAN is blamed: here no hop answers, in the
         // row above the canaries fail too.
         in.GatewayAnswered = false;
         in.Trace = std::vector<TraceHop>{{1, "???", 100, 0}, {2, "???", 100, 0}};
       },
       "first_mile", "lan", "high", {"gateway unreachable", "no hop answered"}},
      {"onset at the first hop", trace(from(1, 30)), "first_mile", "access", "medium",
       {"onset hop 1 loss 30% persists to target"}, 1},
      {"onset in the probe's own AS",
       [](Inputs& in) { in.Trace = from(2, 30), in.CanariesFailing = 2, in.CanariesTotal = 2; }, "first_mile",
       "access", "high", {"canaries 2/2 failing", "onset hop 2 loss 30% persists to target"}, 2},
      {"canaries sharing the probe's transit",
       [](Inputs& in) { in.Trace = from(4, 40), in.CanariesFailing = 3, in.CanariesTotal = 3; }, "path", "transit",
       "high", {onset4}, 4},
      {"canaries failing, trace stops after the first mile",
       [](Inputs& in) {
         // Only hop 1 answers, so nothing shows the loss to lie beyond the first mile and the
         // failing canaries decide. The segment points at hop 3, the last one traced. When the
         // trace does reach into the transit, as in the row before, the same canaries give way to
         // the path verdict.
         in.Trace = std::vector<TraceHop>{{1, "192.168.1.1", 0, 0}, {2, "???", 100, 0}, {3, "???", 100, 0}};
         in.CanariesFailing = 3, in.CanariesTotal = 3;
       },
       "first_mile", "access", "medium", {"canaries 3/3 failing"}, 3},
      // Rule 3.
      {"shared transit", [&](Inputs& in) { in.Peers = {degradedT, degradedT2, healthyElse}; }, "path", "transit",
       "high", {"shared_fate asn 64497 3/3 degraded"}},
      {"shared transit carries the trace's onset",
       [&](Inputs& in) { in.Peers = {degradedT, healthyElse}, in.Trace = from(5, 20); }, "path", "transit", "medium",
       {"shared_fate asn 64497 2/2 degraded"}, 5},
      {"one healthy behind the transit",
       [&](Inputs& in) { in.Peers = {degradedT, {kTransit, 64504, false}, healthyElse}; }, "unknown", "", "low",
       {"no trace result"}},
      {"no healthy sibling", [&](Inputs& in) { in.Peers = {degradedT, degradedT2}; }, "unknown", "", "low",
       {"no trace result"}},
      {"alone behind its transit", [&](Inputs& in) { in.Peers = {healthyElse}; }, "unknown", "", "low",
       {"no trace result"}},
      {"shared origin", [&](Inputs& in) { in.Peers = {{kTransit, kOrigin, true}, healthyElse}; }, "target", "origin",
       "medium", {"shared_fate asn 64502 2/2 degraded"}},
      {"shared origin over several transits",
       [&](Inputs& in) { in.Peers = {{64499, kOrigin, true}, {64506, kOrigin, true}, healthyElse}; }, "target",
       "origin", "high", {"shared_fate asn 64502 3/3 degraded"}},
      // Rule 4.
      {"onset in transit", trace(from(4, 40)), "path", "transit", "high", {onset4}, 4},
      {"rate limited hop before the onset", trace(lossy({{3, 60}, {5, 20}, {6, 20}, {7, 20}})), "path", "transit",
       "high", {"onset hop 5 loss 20% persists to target", "loss clears after hop 3"}, 5},
      {"own AS unknown", [](Inputs& in) { in.Trace = from(4, 40), in.OwnAsn = 0; }, "path", "transit", "medium",
       {onset4}, 4},
      {"rate limited hop alone", trace(lossy({{3, 40}})), "unknown", "", "low", {"no onset in trace"}},
      // Rule 5.
      {"onset in the origin AS", trace(from(6, 25)), "target", "origin", "medium",
       {"onset hop 6 loss 25% persists to target"}, 6},
      {"loss at the target only", trace(lossy({{7, 50}})), "target", "host", "medium",
       {"onset hop 7 loss 50% at target only"}, 7},
      {"loss at the target, its network sick too",
       [](Inputs& in) { in.Trace = lossy({{7, 50}}), in.Peers = {{64499, kOrigin, true}, {64499, kOrigin, false}}; },
       "target", "origin", "medium", {"onset hop 7 loss 50% at target only"}, 7},
      {"only ICMP loses, tcp passes",
       [](Inputs& in) { in.Trace = lossy({{7, 50}}), in.Services = {{"tcp", "12", false}}; }, "target", "host",
       "low", {"onset hop 7 loss 50% at target only", "tcp check 12 passing"}, 7},
      {"tcp fails with a clean trace", [](Inputs& in) { in.Trace = clean(), in.Services = {{"tcp", "12", true}}; },
       "target", "origin", "high", {"tcp check 12 failing"}},
      // Rule 6 and late replies.
      {"no trace", [](Inputs&) {}, "unknown", "", "low", {"no trace result"}},
      {"late rather than lost", [](Inputs& in) { in.Trace = from(4, 40), in.LateReplies = 5, in.LostReplies = 1; },
       "path", "transit", "high", {onset4, "late"}, 4},
      {"lost rather than late", [](Inputs& in) { in.Trace = from(4, 40), in.LateReplies = 1, in.LostReplies = 5; },
       "path", "transit", "high", {onset4}, 4},
  };
  // Fresh inputs for each row keep one case from leaking into the next.
  for (const auto& c : cases) {
    Inputs in = base();
    c.setup(in);
    auto v = diagnosis::Diagnose(in);
    EXPECT_EQ(v.Kind, c.kind) << c.name;
    EXPECT_EQ(v.Sub, c.sub) << c.name;
    EXPECT_EQ(v.Confidence, c.conf) << c.name;
    EXPECT_EQ(v.Evidence, c.evidence) << c.name;
    // Hop numbers start at 1, which leaves 0 free to mean that no segment was given.
    EXPECT_EQ(v.Seg ? v.Seg->Hop : 0, c.segHop) << c.name;
    // The event is handed through to the verdict unchanged, whichever rule applied.
    EXPECT_EQ(v.Event, "degraded") << c.name;
  }
}

TEST(PayloadJSON, KeysAscendingSegmentOrNull) {
  // Verdict fields are given as kind, sub, confidence, event, evidence and segment, but the
  // payload sorts its keys and writes the kind under "verdict". An AS that is not known becomes
  // null rather than 0.
  diagnosis::Verdict v{"path", "transit", "high", "self_degraded", {"onset hop 4 loss 40% persists to target"},
                       Segment{4, "11.0.1.1", std::nullopt, kTransit}};
  EXPECT_EQ(diagnosis::PayloadJSON(v),
            R"({"confidence":"high","event":"self_degraded","evidence":["onset hop 4 loss 40% persists to target"],)"
            R"("segment":{"asn_after":64497,"asn_before":null,"hop":4,"ip":"11.0.1.1"},"sub":"transit","verdict":"path"})");
  // Missing parts stay present in the payload: no evidence is an empty list, no segment is null,
  // and an empty sub is an empty string, so a reader finds the same keys each time.
  diagnosis::Verdict u{"unknown", "", "low", "degraded", {}, std::nullopt};
  EXPECT_EQ(diagnosis::PayloadJSON(u),
            R"({"confidence":"low","event":"degraded","evidence":[],"segment":null,"sub":"","verdict":"unknown"})");
}

}  // namespace
