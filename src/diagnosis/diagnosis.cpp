// Fault diagnosis: the persistent onset of a trace's loss and rules 1-6.
#include "diagnosis/diagnosis.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "common/json.h"

namespace diagnosis {
namespace {

bool responds(const TraceHop& h) { return !h.Ip.empty() && h.Ip != "???"; }

double threshold(const TraceHop& h) {
  return std::max(kOnsetMinLossPct, h.Usual.value_or(0) + kOnsetMarginPct);
}

bool lossy(const TraceHop& h) { return h.Loss >= threshold(h); }

std::optional<uint32_t> publicAsn(uint32_t asn) {
  if (asn == 0 || IsPrivateAsn(asn)) return std::nullopt;
  return asn;
}

// "40%", "12.5%".
std::string pct(double v) { return fmt::format("{:g}%", std::round(v * 10) / 10); }

// The answering hops in hop order, at most kMaxHops of the trace, ending at
// the one that answered from the target. reached tells whether one did.
std::vector<TraceHop> answering(const std::vector<TraceHop>& hops, const std::string& target, bool& reached) {
  std::vector<TraceHop> out;
  size_t n = std::min(hops.size(), kMaxHops);
  for (size_t i = 0; i < n; ++i)
    if (responds(hops[i])) out.push_back(hops[i]);
  std::stable_sort(out.begin(), out.end(), [](const TraceHop& a, const TraceHop& b) { return a.N < b.N; });
  reached = target.empty() && !out.empty();
  for (size_t i = 0; i < out.size(); ++i) {
    if (!target.empty() && out[i].Ip == target) {
      out.resize(i + 1);
      reached = true;
      break;
    }
  }
  return out;
}

// The AS before the onset is the last public one (a private AS inside a path
// names no network); the onset hop's own AS is the one the table gives it,
// private or not, as the trace beside the diagnosis shows it.
Segment segmentAt(const std::vector<TraceHop>& hops, size_t i) {
  Segment s{hops[i].N, hops[i].Ip, std::nullopt,
            hops[i].Asn != 0 ? std::optional<uint32_t>(hops[i].Asn) : std::nullopt};
  for (size_t j = i; j-- > 0;) {
    if (auto a = publicAsn(hops[j].Asn)) {
      s.AsnBefore = a;
      break;
    }
  }
  return s;
}

}  // namespace

bool IsPrivateAsn(uint32_t asn) {
  return (asn >= 64512 && asn <= 65534) || (asn >= 4200000000u && asn <= 4294967294u);
}

Reading PersistentOnset(const std::vector<TraceHop>& all, const std::string& target) {
  Reading r;
  bool reached = false;
  std::vector<TraceHop> hops = answering(all, target, reached);
  if (hops.empty()) return r;  // nothing answered: no place to point at
  // held[i]: hop i and every later one (and an unreached destination, which
  // lost everything) are lossy.
  std::vector<bool> held(hops.size() + 1, true);
  for (size_t i = hops.size(); i-- > 0;) held[i] = lossy(hops[i]) && held[i + 1];
  for (size_t i = 0; i < hops.size(); ++i) {
    if (held[i]) {
      r.Onset = segmentAt(hops, i);
      r.OnsetLoss = hops[i].Loss;
      r.OnsetAsn = hops[i].Asn;
      r.AtDestination = reached && i + 1 == hops.size();
      break;
    }
    if (lossy(hops[i])) r.ClearsAfter = hops[i].N;
  }
  if (!r.Onset && !reached) {
    // Every answering hop is clean but the target never answered.
    int n = 0;
    for (size_t i = 0; i < std::min(all.size(), kMaxHops); ++i) n = std::max(n, all[i].N);
    bool silentTail = !all.empty() && !responds(all[std::min(all.size(), kMaxHops) - 1]);
    Segment s = segmentAt(hops, hops.size() - 1);
    auto last = publicAsn(hops.back().Asn);
    r.Onset = Segment{silentTail ? n : n + 1, target, last ? last : s.AsnBefore, std::nullopt};
    r.OnsetLoss = 100;
    r.AtDestination = true;
  }
  return r;
}

namespace {

using Rule = std::function<std::optional<Verdict>(const Inputs&, const Reading&)>;

Verdict verdict(std::string kind, std::string sub, std::string confidence, std::vector<std::string> evidence) {
  return Verdict{std::move(kind), std::move(sub), std::move(confidence), "", std::move(evidence), std::nullopt};
}

const char* errnoName(int e) {
  switch (e) {
    case ENETUNREACH: return "ENETUNREACH";
    case EHOSTUNREACH: return "EHOSTUNREACH";
    case ENOBUFS: return "ENOBUFS";
    case EPERM: return "EPERM";
    default: return nullptr;
  }
}

std::string onsetText(const Reading& r) {
  if (r.AtDestination) return fmt::format("onset hop {} loss {} at target only", r.Onset->Hop, pct(r.OnsetLoss));
  return fmt::format("onset hop {} loss {} persists to target", r.Onset->Hop, pct(r.OnsetLoss));
}

void addClears(std::vector<std::string>& ev, const Reading& r) {
  if (r.ClearsAfter > 0) ev.push_back(fmt::format("loss clears after hop {}", r.ClearsAfter));
}

// Rule 1: this host cannot send, has no route, or cannot keep pace.
std::optional<Verdict> selfRule(const Inputs& in, const Reading&) {
  std::vector<std::string> ev;
  for (size_t i = 0; i < std::min(in.SendErrors.size(), kMaxSendErrors); ++i) {
    const char* name = errnoName(in.SendErrors[i]);
    std::string text = name ? fmt::format("send_error {}", name) : "";
    if (name && std::find(ev.begin(), ev.end(), text) == ev.end()) ev.push_back(text);
  }
  if (!ev.empty()) return verdict("self", "local_error", "high", ev);
  if (!in.HasDefaultRoute) return verdict("self", "no_route", "high", {fmt::format("no default route v{}", in.Family)});
  if (in.CycleS > 0 && in.CycleLagS > kOverloadLagShare * in.CycleS)
    return verdict("self", "overload", "medium", {fmt::format("cycle lag {:g}s of {:g}s", in.CycleLagS, in.CycleS)});
  return std::nullopt;
}

bool canariesFail(const Inputs& in) {
  if (in.CanariesTotal <= 0) return false;
  int need = std::max(kMinCanariesFailing, (in.CanariesTotal + 1) / 2);
  return std::min(in.CanariesFailing, in.CanariesTotal) >= need;
}

bool silentTrace(const Inputs& in) {
  return in.Trace && std::none_of(in.Trace->begin(), in.Trace->end(), responds);
}

// Rule 2: enough canaries fail, or the loss begins at the first hop or in
// the probe's own AS. Canaries that fail while the trace puts the onset in
// a network further on share the probe's transit, not its access; a trace
// that merely stops short of the target says nothing against them.
std::optional<Verdict> firstMileRule(const Inputs& in, const Reading& r) {
  bool local = r.Onset && !r.AtDestination && (r.Onset->Hop == 1 || (in.OwnAsn != 0 && r.OnsetAsn == in.OwnAsn));
  bool beyond = r.Onset && !local && !r.AtDestination;
  bool canaries = canariesFail(in) && !beyond;
  bool lan = in.GatewayAnswered == false;
  if (!local && !canaries && !(lan && silentTrace(in))) return std::nullopt;
  std::vector<std::string> ev;
  if (canaries) ev.push_back(fmt::format("canaries {}/{} failing", in.CanariesFailing, in.CanariesTotal));
  if (local) ev.push_back(onsetText(r));
  if (lan) ev.push_back("gateway unreachable");
  if (silentTrace(in)) ev.push_back("no hop answered");
  std::string conf = (lan || (canaries && local)) ? "high" : "medium";
  return verdict("first_mile", lan ? "lan" : "access", conf, ev);
}

struct Group {
  int members = 1;  // the degraded check itself
  int degraded = 1;
  bool siblingHealthy = false;
  bool otherOrigin = false;  // a member of another origin AS
};

Group group(const Inputs& in, uint32_t asn, uint32_t Peer::*field) {
  Group g;
  size_t n = std::min(in.Peers.size(), kMaxPeers);
  for (size_t i = 0; i < n; ++i) {
    const Peer& p = in.Peers[i];
    if (p.*field == asn) {
      ++g.members;
      g.degraded += p.Degraded ? 1 : 0;
      g.otherOrigin = g.otherOrigin || p.OriginAsn != in.OriginAsn;
    } else if (p.*field != 0 && !p.Degraded) {
      g.siblingHealthy = true;
    }
  }
  return g;
}

bool holds(const Group& g) { return g.members >= kSharedFateMin && g.degraded == g.members && g.siblingHealthy; }

Verdict sharedVerdict(const char* kind, const char* sub, uint32_t asn, const Group& g) {
  return verdict(kind, sub, g.members >= kSharedFateHigh ? "high" : "medium",
                 {fmt::format("shared_fate asn {} {}/{} degraded", asn, g.degraded, g.members)});
}

// Rule 3: every monitored check behind the same transit (or origin) AS is
// degraded while checks behind another one are fine. When both hold for the
// same checks, the origin is the narrower explanation.
std::optional<Verdict> sharedFateRule(const Inputs& in, const Reading&) {
  bool transitKnown = in.TransitAsn != 0 && in.TransitAsn != in.OriginAsn;
  Group t = transitKnown ? group(in, in.TransitAsn, &Peer::TransitAsn) : Group{};
  Group o = in.OriginAsn != 0 ? group(in, in.OriginAsn, &Peer::OriginAsn) : Group{};
  bool transit = transitKnown && holds(t), origin = in.OriginAsn != 0 && holds(o);
  if (transit && (t.otherOrigin || !origin)) return sharedVerdict("path", "transit", in.TransitAsn, t);
  if (origin) return sharedVerdict("target", "origin", in.OriginAsn, o);
  return std::nullopt;
}

// Rule 4: the onset lies in a network between the probe's and the target's.
std::optional<Verdict> pathRule(const Inputs& in, const Reading& r) {
  if (!r.Onset || r.AtDestination) return std::nullopt;
  if (in.OriginAsn != 0 && r.OnsetAsn == in.OriginAsn) return std::nullopt;
  std::vector<std::string> ev{onsetText(r)};
  addClears(ev, r);
  bool placed = r.OnsetAsn != 0 && in.OwnAsn != 0;
  return verdict("path", "transit", placed ? "high" : "medium", ev);
}

// Rule 5: the loss begins in the target's own network or at the target, or
// its service checks fail too.
std::optional<Verdict> targetRule(const Inputs& in, const Reading& r) {
  bool onset = r.Onset && (r.AtDestination || (in.OriginAsn != 0 && r.OnsetAsn == in.OriginAsn));
  std::vector<std::string> ev;
  if (onset) ev.push_back(onsetText(r));
  bool failing = false;
  size_t n = std::min(in.Services.size(), kMaxServiceChecks);
  for (size_t i = 0; i < n; ++i) {
    const ServiceCheck& s = in.Services[i];
    if (s.Failing) ev.push_back(fmt::format("{} check {} failing", s.Kind, s.Id));
    failing = failing || s.Failing;
  }
  if (!onset && !failing) return std::nullopt;
  addClears(ev, r);
  bool originSick = false;
  for (size_t i = 0; i < std::min(in.Peers.size(), kMaxPeers); ++i)
    originSick = originSick || (in.OriginAsn != 0 && in.Peers[i].OriginAsn == in.OriginAsn && in.Peers[i].Degraded);
  bool host = onset && r.AtDestination && !originSick;
  std::string conf = failing ? "high" : (n > 0 ? "low" : "medium");
  if (!failing && n > 0) ev.push_back(fmt::format("{} check {} passing", in.Services[0].Kind, in.Services[0].Id));
  return verdict("target", host ? "host" : "origin", conf, ev);
}

Verdict unknownRule(const Inputs& in) {
  return verdict("unknown", "", "low", {in.Trace ? "no onset in trace" : "no trace result"});
}

}  // namespace

Verdict Diagnose(const Inputs& in) {
  Reading r = in.Trace ? PersistentOnset(*in.Trace, in.Target) : Reading{};
  static const Rule rules[] = {selfRule, firstMileRule, sharedFateRule, pathRule, targetRule};
  std::optional<Verdict> v;
  for (const Rule& rule : rules)
    if ((v = rule(in, r))) break;
  if (!v) v = unknownRule(in);
  v->Event = in.Event;
  if (v->Kind != "unknown") v->Seg = r.Onset;
  if (in.LateReplies > 0 && in.LateReplies > in.LostReplies) v->Evidence.push_back("late");
  return *v;
}

std::string PayloadJSON(const Verdict& v) {
  std::string out;
  common::json::Writer w(&out);
  w.BeginObject().Field("confidence", v.Confidence).Field("event", v.Event).Field("evidence", v.Evidence);
  w.Key("segment");
  if (v.Seg) {
    w.BeginObject().Field("asn_after", v.Seg->AsnAfter).Field("asn_before", v.Seg->AsnBefore);
    w.Field("hop", v.Seg->Hop).Field("ip", v.Seg->Ip).EndObject();
  } else {
    w.Null();
  }
  w.Field("sub", v.Sub).Field("verdict", v.Kind).EndObject();
  return out;
}

}  // namespace diagnosis
