// The loss and latency verdicts of one target and family, the failure
// counters of service checks, and their stored forms.
#include "analyzer/analyzer.h"

#include <algorithm>
#include <cmath>

namespace analyzer {

namespace {

// Judges ping cycles and service checks and reports only the moments their state flips.
// Check::Feed prunes the history, has isBad compare the cycle with the loss limit and the median
// of what is left, adds the cycle if it was good, and last moves the run counters and State.
// Persist and AppendStored give the stored form; ParsePersisted followed by Restore brings it back
// with the runs still counting. FailCounter shares the Event and Persisted forms but keeps no
// history.
constexpr double kHistAge = 3600;  // seconds of history kept
// Feed trims to this before it adds a sample, so up to 721 can stand between two cycles. Restore
// applies the age limit alone.
constexpr size_t kHistMax = 720;

// A number from the map, or nullopt for anything else (text, boolean,
// null, absent). JSON numbers arrive as integers or floats alike.
std::optional<double> number(const common::json::JsonMap& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.is_number()) return std::nullopt;
  return it->second.get<double>();
}

// The limits come before the cast because converting a double outside int's range is undefined. So
// 3.7 gives 3, 0.9 and -5 give 1, and 5e9 gives 1000000000.
int count(const common::json::JsonMap& m, const char* key, int def) {
  auto v = number(m, key);
  if (!v) return def;
  double t = std::trunc(*v);
  if (!(t >= 1)) return 1;  // also NaN
  return t > 1e9 ? 1'000'000'000 : static_cast<int>(t);
}

double lossPct(const icmp::Result& r) {
  if (r.Sent < 1) return 100;
  return 100.0 * (r.Sent - r.Recv) / r.Sent;
}

}  // namespace

Thresholds FromMap(const common::json::JsonMap& m) {
  Thresholds t;
  t.BadCycles = count(m, "bad_cycles", t.BadCycles);
  t.GoodCycles = count(m, "good_cycles", t.GoodCycles);
  t.LossPct = number(m, "loss_pct").value_or(t.LossPct);
  t.RttFactor = number(m, "rtt_factor").value_or(t.RttFactor);
  t.RttAddMs = number(m, "rtt_add_ms").value_or(t.RttAddMs);
  t.FailCount = count(m, "fail_count", t.FailCount);
  return t;
}

void WriteJSON(common::json::Writer& w, const Event& e) {
  w.BeginObject()
      .Field("kind", e.Kind)
      .Field("loss", e.Loss)
      .Field("rtt", e.Rtt)
      .Field("baseline", e.Baseline)
      .FieldOmitEmpty("detail", e.Detail)
      .EndObject();
}

std::string ToJSON(const Event& e) {
  std::string s;
  common::json::Writer w(&s);
  WriteJSON(w, e);
  return s;
}

void WriteJSON(common::json::Writer& w, const Persisted& p) {
  w.BeginObject().Field("state", p.State).Field("bad", p.Bad).Field("good", p.Good).Key("hist");
  if (!p.Hist) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& s : *p.Hist) w.BeginObject().Field("t", s.T).Field("avg", s.Avg).EndObject();
    w.EndArray();
  }
  w.EndObject();
}

std::string ToJSON(const Persisted& p) {
  std::string s;
  common::json::Writer w(&s);
  WriteJSON(w, p);
  return s;
}

common::Result<Persisted> ParsePersisted(const common::json::Json& j) {
  Persisted p;
  common::json::ObjectReader r(j, "persisted");
  r.String("state", p.State).Int("bad", p.Bad).Int("good", p.Good);
  // A null or absent history leaves Hist unset, which differs from an empty list: WriteJSON writes
  // the one as null, the other as [].
  if (const auto* h = common::json::Member(j, "hist"); h && !h->is_null()) {
    std::vector<Sample> hist;
    r.List("hist", hist, [](common::json::ObjectReader& sr, Sample& s) { sr.Double("t", s.T).Double("avg", s.Avg); });
    p.Hist = std::move(hist);
  }
  if (!r.ok()) return common::Fail(r.status().error());
  return p;
}

Check Check::New(const Thresholds& thr) {
  Check c;
  c.Thr = thr;
  return c;
}

Check Check::Restore(const Thresholds& thr, const Persisted& p, double now) {
  Check c = New(thr);
  // Any stored text but "degraded" starts as ok. The counters carry on, so an ok target stored
  // with 2 bad cycles degrades at the next bad one when BadCycles is 3.
  c.State = p.State == kDegraded ? kDegraded : kOK;
  c.bad_ = p.Bad;
  c.good_ = p.Good;
  if (p.Hist) {
    auto young = [&](const Sample& s) { return now - s.T <= kHistAge; };
    // Room for the cycles to come as well: a history that holds the hour
    // gains about one sample as it loses one, and one that had to grow
    // soon after start would leave the block it outgrew as a hole. The room
    // is guessed first and set right once the samples show their width.
    const auto n = static_cast<size_t>(std::count_if(p.Hist->begin(), p.Hist->end(), young));
    c.hist_.fit(n + n / 8 + 8);
    for (const auto& s : *p.Hist)
      if (young(s)) c.hist_.push_back(s);
    c.hist_.fit(n + n / 8 + 8);
  }
  return c;
}

Persisted Check::Persist() const { return Persisted{State, bad_, good_, hist_.ToVector()}; }

void Check::AppendStored(std::string& out) const {
  // The temporary Writer only opens the object and the array; the samples and closing brackets are
  // appended by hand. Keys and their order must stay those of WriteJSON for Persisted.
  common::json::Writer(&out).BeginObject().Field("state", State).Field("bad", bad_).Field("good", good_).Key("hist").BeginArray();
  bool first = true;
  for (auto c = hist_.begin(); !c.done(); c.next(), first = false) {
    Sample s = *c;
    out += first ? "{\"t\":" : ",{\"t\":";
    common::json::AppendDouble(out, s.T);
    out += ",\"avg\":";
    if (auto k = c.thousandths()) {
      common::json::AppendThousandths(out, *k);
    } else {
      common::json::AppendDouble(out, s.Avg);
    }
    out += '}';
  }
  out += "]}";
}

std::optional<double> Check::Baseline() const {
  if (hist_.size() < static_cast<size_t>(minN_)) return std::nullopt;
  return hist_.MedianAvg();
}

Check::Verdict Check::isBad(const icmp::Result& r) const {
  Verdict v{false, Baseline()};
  if (lossPct(r) >= Thr.LossPct) {
    v.bad = true;
  } else if (v.baseline && r.Avg) {
    double b = *v.baseline;
    // With the defaults, a baseline of 10 ms gives max(15, 30), so 30 ms is good and 31 ms bad; at
    // 100 ms it is max(150, 120). The added term rules below 40 ms.
    v.bad = *r.Avg > std::max(Thr.RttFactor * b, b + Thr.RttAddMs);
  }
  return v;
}

void Check::Age(double now) {
  size_t old = 0;
  // Stops at the first young sample, so it relies on the oldest-first order. Counting first lets
  // erase_front move the coded bytes once.
  for (auto c = hist_.begin(); !c.done() && now - (*c).T > kHistAge; c.next()) ++old;
  hist_.erase_front(old);
}

void Check::prune(double now) {
  Age(now);
  if (hist_.size() > kHistMax) hist_.erase_front(hist_.size() - kHistMax);
}

std::optional<Event> Check::Feed(const icmp::Result& r, double now) {
  prune(now);
  const Verdict v = isBad(r);
  const double loss = r.Sent < 1 ? 100 : std::round(1000.0 * (r.Sent - r.Recv) / r.Sent) / 10;
  // Bad cycles stay out, or a long slowdown would raise the baseline and come to look normal. A
  // good cycle without an average still counts toward recovery.
  if (!v.bad && r.Avg) {
    hist_.push_back(Sample{now, *r.Avg});
  }
  const char* kind = nullptr;
  if (v.bad) {
    ++bad_;
    good_ = 0;
    // The State test gives one event per outage. The count may already be past the limit, as after
    // a restore with a lower BadCycles, hence >=.
    if (State == kOK && bad_ >= Thr.BadCycles) {
      State = kDegraded;
      kind = "degraded";
    }
  } else {
    ++good_;
    bad_ = 0;
    if (State == kDegraded && good_ >= Thr.GoodCycles) {
      State = kOK;
      kind = "recovered";
    }
  }
  if (!kind) return std::nullopt;
  Event e{kind, loss, r.Avg, std::nullopt, ""};
  if (v.baseline) e.Baseline = std::round(*v.baseline * 100) / 100;
  return e;
}

FailCounter NewFailCounter(int n) { return FailCounter{std::max(n, 1), 0, kOK}; }

// One success ends the run. With N = 2, fail, ok, fail stays silent, while fail, fail degrades at
// the second and a third adds no event.
std::optional<Event> FailCounter::Feed(bool ok, const std::string& detail) {
  if (ok) {
    Fails = 0;
    if (State == kDegraded) {
      State = kOK;
      return Event{"recovered", 0, std::nullopt, std::nullopt, detail};
    }
    return std::nullopt;
  }
  ++Fails;
  if (State == kOK && Fails >= N) {
    State = kDegraded;
    return Event{"degraded", 100, std::nullopt, std::nullopt, detail};
  }
  return std::nullopt;
}

Persisted FailCounter::Persist() const { return Persisted{State, Fails, 0, std::nullopt}; }

}  // namespace analyzer
