// The center configuration: its record, parsing with bounds, the cache.
#include "config/center.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/flags.h"
#include "config/paths.h"
#include "logx/logx.h"

namespace config {

using common::json::ObjectReader;

// Turns the center's JSON body into a Center record and answers lookups on it. ParseCenter reads
// the members, fills defaults and then clamps; each check is settled into typed fields as it is
// read, so that later code can branch on those instead of on text. The cache keeps the raw body,
// and loading it runs ParseCenter again, so a cached record obeys the same bounds as a fresh one.
constexpr logx::Log kLog{"probe"};

// Negative values are replaced as well as zeros: a heartbeat of -5 becomes 60, not the lower bound
// 1. Ping.TmaxS is left out because 0 is a real setting for it.
void Center::Defaults() {
  auto atLeast1 = [](int64_t& v, int64_t def) {
    if (v < 1) v = def;
  };
  atLeast1(Intervals.Heartbeat, 60);
  atLeast1(Intervals.ConfigRefreshH, 12);
  atLeast1(Intervals.MetricsFlush, 30);
  atLeast1(Ping.CycleS, 10);
  atLeast1(Ping.Count, 3);
  atLeast1(Ping.Batch, 500);
  atLeast1(Ping.MaxPPS, 500);
  atLeast1(Mtr.IntervalS, 900);
  atLeast1(Mtr.Count, 10);
  atLeast1(Queue.MaxAgeH, 48);
  atLeast1(Queue.MaxMB, 200);
}

std::vector<std::string> Center::Clamp() {
  std::vector<std::string> changed;
  // Compares before and after, so a value already in range adds no text and an empty list means
  // nothing was changed.
  auto clamp = [&](std::string_view name, int64_t& v, int64_t lo, int64_t hi) {
    int64_t was = v;
    v = std::clamp(v, lo, hi);
    if (v != was) changed.push_back(fmt::format("{} {} → {}", name, was, v));
  };
  clamp("intervals.heartbeat", Intervals.Heartbeat, 1, kMaxIntervalS);
  clamp("intervals.config_refresh_h", Intervals.ConfigRefreshH, 1, kMaxConfigRefreshH);
  clamp("intervals.metrics_flush", Intervals.MetricsFlush, 1, kMaxIntervalS);
  clamp("ping.cycle_s", Ping.CycleS, 1, kMaxIntervalS);
  clamp("ping.count", Ping.Count, 1, kMaxPingCount);
  clamp("ping.batch", Ping.Batch, kMinPingBatch, kMaxPingBatch);
  clamp("ping.max_pps", Ping.MaxPPS, 1, kMaxPingPPS);
  {
    // Not a number, or below 0: the usual wait only.
    double was = Ping.TmaxS;
    // Written as a negation because every ordering comparison with NaN is false; a plain `< 0`
    // would let NaN through to std::min.
    if (!(Ping.TmaxS >= 0)) Ping.TmaxS = 0;
    // Relies on CycleS having been clamped above. With cycle_s 5 and tmax_s 30, the smallest of
    // 30, 10 and 5 is taken, giving 5.
    Ping.TmaxS = std::min({Ping.TmaxS, kMaxPingTmaxS, static_cast<double>(Ping.CycleS)});
    if (Ping.TmaxS != was) changed.push_back(fmt::format("ping.tmax_s {} → {}", was, Ping.TmaxS));
  }
  clamp("mtr.interval_s", Mtr.IntervalS, 1, kMaxIntervalS);
  clamp("mtr.count", Mtr.Count, 1, kMaxTraceCount);
  for (auto& c : Checks) {
    // Zero and below keep their meaning (the scheduler's default).
    if (c.IntervalS > kMaxIntervalS) clamp(fmt::format("checks[id={}].interval_s", c.ID), c.IntervalS, 1, kMaxIntervalS);
  }
  return changed;
}

// The match is exact and case-sensitive: "tcp" gives TCP, while "Tcp" gives Other.
CheckType ParseCheckType(std::string_view type) {
  static const std::pair<std::string_view, CheckType> kTypes[] = {
      {"ping", CheckType::Ping}, {"tcp", CheckType::TCP}, {"http", CheckType::HTTP}, {"ssl", CheckType::SSL},
      {"dns", CheckType::DNS},   {"mtr", CheckType::MTR}, {"mtu", CheckType::MTU}};
  for (const auto& [text, t] : kTypes)
    if (type == text) return t;
  return CheckType::Other;
}

Family ParseFamily(const common::json::Json& v) {
  if (v.is_number()) {
    // Read as a double so that 4 and 4.0 both give V4, while 4.5 is not cut down to 4 and gives
    // Other.
    double d = v.get<double>();
    return d == 4 ? Family::V4 : d == 6 ? Family::V6 : Family::Other;
  }
  if (v.is_string()) {
    const auto& t = v.get_ref<const std::string&>();
    return t == "4" ? Family::V4 : t == "6" ? Family::V6 : t == "auto" ? Family::Auto : Family::Other;
  }
  return Family::Other;
}

std::pair<std::string, int> PickAddress(Family fam, const std::string& v4, const std::string& v6, bool hasV6) {
  // A named family never falls back to the other one. V4 with an empty v4 returns ("", 4) even
  // when v6 is set, so a caller must test the text, not the family, to learn that there is no
  // address.
  if (fam == Family::V4) return {v4, 4};
  if (fam == Family::V6) return {hasV6 ? v6 : "", 6};
  if (!v4.empty()) return {v4, 4};
  if (hasV6 && !v6.empty()) return {v6, 6};
  return {"", 4};
}

std::vector<Check> Center::ChecksOf(CheckType type) const {
  std::vector<Check> out;
  // The matches are copied, so the result does not depend on how long this Center lives.
  for (const auto& c : Checks)
    if (c.Is(type)) out.push_back(c);
  return out;
}

JsonMap Center::MergedThresholds(const Check& check) const {
  // Works on a copy, so the global thresholds stay as they are. The overlay is one level deep: {a:
  // 1, b: 2} with a check's {b: 5} gives {a: 1, b: 5}, and a nested value is replaced whole.
  JsonMap m = Thresholds;
  for (const auto& [k, v] : check.Thresholds) m[k] = v;
  return m;
}

namespace {

void readMap(ObjectReader& r, std::string_view key, JsonMap& out) {
  // The optional tells "no map delivered" from "an empty map": the first leaves `out` alone, the
  // second empties it.
  std::optional<JsonMap> m;
  r.Map(key, m);
  if (m) out = std::move(*m);
}

// The typed settings of a check, from its type text and parameters.
void settle(Check& c) {
  c.Typed = ParseCheckType(c.Type);
  if (auto it = c.Params.find("family"); it != c.Params.end()) c.Fam = ParseFamily(it->second);
  if (auto it = c.Params.find("proto"); it != c.Params.end() && it->second.is_string())
    c.TraceProto = it->second.get<std::string>();
  if (auto it = c.Params.find("count"); it != c.Params.end() && it->second.is_number()) {
    double n = it->second.get<double>();
    // The limit is tested on the double, before the cast, because casting a double too large for
    // int64_t is undefined. So 1e30 gives 100 and 2.7 gives 2; 0.5 gives 0, which again means the
    // configuration's mtr count.
    if (n > 0) c.TraceCount = n >= static_cast<double>(kMaxTraceCount) ? kMaxTraceCount : static_cast<int64_t>(n);
  }
}

void readCheck(ObjectReader& r, Check& c) {
  r.Int("id", c.ID)
      .Int("target_id", c.TargetID)
      .Int("org_id", c.OrgID)
      .String("name", c.Name)
      .String("type", c.Type)
      .String("address", c.Address)
      .String("kind", c.Kind)
      .Int("interval_s", c.IntervalS);
  readMap(r, "params", c.Params);
  readMap(r, "thresholds", c.Thresholds);
  // Must come last, since it derives its fields from the Type and Params read above.
  settle(c);
}

}  // namespace

namespace {
void readFirewall(ObjectReader& s, Firewall& f) {
  s.Strings("center_v4", f.CenterV4)
      .Strings("center_v6", f.CenterV6)
      .Strings("peers_v4", f.PeersV4)
      .Strings("peers_v6", f.PeersV6);
}
}  // namespace

common::Status DecodeFirewall(const common::json::Json& j, Firewall& over) {
  ObjectReader r(j, "firewall");
  // If the reader already rejects `j`, no list is read and `over` keeps its contents.
  if (r.ok()) readFirewall(r, over);
  return r.status();
}

std::string Center::CheckLabel(std::string_view stateKey) const {
  auto colon = stateKey.find(':');
  int64_t id = 0, family = 0;
  // The npos test has to come first: `colon + 1` would wrap to 0 and the whole key would be read
  // as the family.
  if (colon == std::string_view::npos || !common::Atoi(stateKey.substr(0, colon), &id) ||
      !common::Atoi(stateKey.substr(colon + 1), &family))
    return std::string(stateKey);
  for (const auto& c : Checks) {
    if (c.ID != id) continue;
    std::string label = c.Name.empty() ? c.Address : c.Name;
    // With a check 12 named "web", the key "12:4" gives "web v4" and "12:0" gives plain "web".
    if (family == 4 || family == 6) label += fmt::format(" v{}", family);
    return label;
  }
  return std::string(stateKey);
}

namespace {
// "diagnosis" is read leniently: an opt-in that is not an object, or a member
// that is not true, leaves the feature off rather than refusing the body.
void readDiagnosis(const common::json::Json& body, Center& c) {
  auto it = body.find("diagnosis");
  if (it == body.end() || !it->is_object()) return;
  // Only a JSON true switches a feature on; 1 or the text "true" counts as off.
  auto on = [&](const char* key) {
    auto m = it->find(key);
    return m != it->end() && m->is_boolean() && m->get<bool>();
  };
  c.Diagnosis.Enabled = on("enabled");
  c.Diagnosis.PinnedTraces = on("pinned_traces");
}
}  // namespace

common::Result<Center> ParseCenter(std::string_view body) {
  auto parsed = common::json::Parse(body);
  if (!parsed) return common::Fail(parsed.error());
  Center c;
  ObjectReader r(*parsed, "config");
  // The single reads are not checked one by one; the r.ok() test after the last of them covers
  // them all.
  r.Int("probe_id", c.ProbeID)
      .String("name", c.Name)
      .String("country", c.Country)
      .String("city", c.City)
      .String("status", c.Status)
      .Int("config_rev", c.ConfigRev)
      .String("etag", c.Etag)
      .Object("intervals", c.Intervals,
              [](ObjectReader& s, auto& i) {
                s.Int("heartbeat", i.Heartbeat).Int("config_refresh_h", i.ConfigRefreshH).Int("metrics_flush", i.MetricsFlush);
              })
      .Object("ping", c.Ping,
              [](ObjectReader& s, auto& p) {
                s.Int("cycle_s", p.CycleS).Int("count", p.Count).Int("batch", p.Batch).Int("max_pps", p.MaxPPS);
                s.Double("tmax_s", p.TmaxS);
              })
      .Object("mtr", c.Mtr, [](ObjectReader& s, auto& m) { s.Int("interval_s", m.IntervalS).Int("count", m.Count); })
      .Object("queue", c.Queue, [](ObjectReader& s, auto& q) { s.Int("max_age_h", q.MaxAgeH).Int("max_mb", q.MaxMB); })
      .List("checks", c.Checks, readCheck)
      .List("canaries", c.Canaries,
            [](ObjectReader& s, Canary& k) { s.String("name", k.Name).String("ipv4", k.IPv4).String("ipv6", k.IPv6); })
      .Object("firewall", c.Firewall, readFirewall)
      .Bool("iperf_enabled", c.IperfEnabled)
      .String("desired_version", c.DesiredVersion)
      .String("asn_etag", c.AsnEtag)
      .Double("server_time", c.ServerTime);
  readMap(r, "thresholds", c.Thresholds);
  if (!r.ok()) return common::Fail(r.status().error());
  // Looks at the parsed body directly instead of going through `r`, so a malformed "diagnosis"
  // cannot fail the parse.
  readDiagnosis(*parsed, c);
  // Defaults must run before Clamp. The other way round, an absent ping.batch of 0 would be raised
  // to the lower bound 10 and then kept, instead of becoming 500.
  c.Defaults();
  if (auto changed = c.Clamp(); !changed.empty())
    kLog.Warn("config: out of range, clamped: {}", fmt::join(changed, ", "));
  return c;
}

std::optional<Center> LoadCenterCache() {
  auto content = ReadFile(ConfigCache());
  if (!content) return std::nullopt;
  auto c = ParseCenter(*content);
  if (!c) return std::nullopt;
  return std::move(*c);
}

// Nothing is checked here; a body that does not parse shows up only as an empty result from
// LoadCenterCache.
common::Status SaveCenterCache(std::string_view body) { return atomicWrite(ConfigCache(), body, 0644); }

}  // namespace config
