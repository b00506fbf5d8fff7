// The "run_check" command: a service check, a ping or a trace asked for now,
// and the shapes of their answers.
#include "probe/commands/on_demand.h"

#include <algorithm>

#include "common/gofmt.h"
#include "config/config.h"

namespace probe {

namespace {
using common::json::Json;
using common::json::JsonMap;

// An object written by `write`, which gets the writer inside it.
template <class F>
std::string object(F write) {
  std::string out;
  common::json::Writer w(&out);
  // The braces are written here, so `write` adds members only and must close any array it opens.
  w.BeginObject();
  write(w);
  w.EndObject();
  return out;
}

// The pointer leads into `cfg`, so the caller must keep the configuration alive while using it.
// The first check with the ID wins.
const config::Check* findCheck(const config::Center* cfg, int64_t id) {
  if (!cfg) return nullptr;
  for (const auto& c : cfg->Checks)
    if (c.ID == id) return &c;
  return nullptr;
}

common::Result<int> familyOf(const Payload& payload) {
  int64_t f = plInt(payload, "family", 4);
  // Tested at 64 bits before narrowing: 4294967300 would otherwise turn into 4 and pass.
  if (f != 4 && f != 6) return common::Fail("family must be 4 or 6, not {}", f);
  return static_cast<int>(f);
}
}  // namespace

// Three layers, the later one winning: the check's own parameters, the payload's "params" object,
// then the top-level members named in kTopLevelParams. With 5 in the check, 3 in "params" and 2 at
// the top level, the result is 2. A null inside "params" does replace a value, while a top-level
// null is ignored.
JsonMap MergeParams(const config::Check* check, const Payload& payload) {
  JsonMap out;
  if (check) out = check->Params;
  if (auto it = payload.find("params"); it != payload.end() && it->is_object())
    for (const auto& [k, v] : it->items()) out[k] = v;
  for (const char* k : kTopLevelParams)
    if (auto it = payload.find(k); it != payload.end() && !it->is_null()) out[k] = *it;
  return out;
}

common::Result<std::string> SelectSource(const std::vector<netinfo::Source>& sources, const std::string& primary,
                                         const std::string& requested) {
  // The primary is returned without looking it up in the list, so it may be empty; only an address
  // asked for by name must be listed.
  if (requested.empty()) return primary;
  if (netinfo::HasSource(sources, requested)) return requested;
  std::vector<std::string> have;
  for (const auto& s : sources) have.push_back(s.IP);
  return common::Fail("unknown source {} (available: {})", requested, fmt::join(have, ", "));
}

Json CheckAnswer(const checks::CheckResult& r, const std::string& src) {
  // Starting from an object makes an empty detail encode as {} instead of null.
  Json detail = Json::object();
  for (const auto& [k, v] : r.Detail) detail[k] = v;
  return Json{{"ok", r.OK}, {"ms", r.Ms}, {"code", r.Code}, {"detail", detail}, {"ip", r.IP}, {"src", src}};
}

// Settles type, address and source first, so every kind of test shares the same errors for them.
// Service types then go to the runner, while "ping" and "mtr" go to pingOrTrace.
Answer OnDemand::ManualCheck(const common::Ctx& ctx, const Payload& payload) {
  std::string type = plStr(payload, "type");
  if (type.empty()) type = "mtr";
  std::string address = plStr(payload, "address");
  const config::Check* check = nullptr;
  // Held until the end of the method because `check` points into it.
  auto cfg = p_.cfgs.Current();
  if (int64_t id = plInt(payload, "check_id", 0); id != 0) {
    check = findCheck(cfg.get(), id);
    if (!check) return common::Fail("unknown check");
    // An address in the payload takes precedence over the configured one.
    if (address.empty()) address = check->Address;
  }
  if (address.empty()) return common::Fail("address or check_id required");
  auto src = SelectSource(*p_.net.Get().sources, p_.net.Primary(), plStr(payload, "src"));
  if (!src) return common::Fail(src.error());

  if (type == "dns" || type == "tcp" || type == "http" || type == "ssl") {
    // A copy is changed, so the configured check stays as it is. Both forms of the type are set,
    // since the command may ask for another type than the check has.
    config::Check run = check ? *check : config::Check{};
    run.Type = type;
    run.Typed = config::ParseCheckType(type);
    run.Address = address;
    run.Params = MergeParams(check, payload);
    auto [res, family] = p_.runner.RunCheck(ctx, run, *src);
    return common::json::Encode(CheckAnswer(res, *src));
  }
  if (type == "ping" || type == "mtr") return pingOrTrace(ctx, type, address, *src, payload);
  return common::Fail("check type {} not supported in {}", type, config::Version());
}

Answer OnDemand::pingOrTrace(const common::Ctx& ctx, const std::string& type, const std::string& address,
                             const std::string& src, const Payload& payload) {
  auto family = familyOf(payload);
  if (!family) return common::Fail(family.error());
  if (*family == 6 && !p_.net.HasV6()) return common::Fail("no IPv6 connectivity on this probe");
  auto r = p_.names.Resolve(address, ctx.WithTimeout(kLookupWait), false);
  const std::string& ip = *family == 6 ? r.V6 : r.V4;
  if (ip.empty()) return common::Fail("no v{} address for {}", *family, address);
  // The selectable sources are IPv4 addresses, which cannot be bound for an IPv6 test, so family 6
  // runs unbound.
  std::string bound = *family == 6 ? "" : src;
  if (type == "mtr") return trace(ctx, ip, *family, bound, src, payload);
  auto res = PingFrom(ctx, *family, bound, ip, plInt(payload, "count", kPingDefaultCount));
  if (!res) return common::Fail(res.error());
  // Members in name order; the ping result is a record in its own order.
  return object([&](common::json::Writer& w) {
    w.Field("ip", ip).Key("ping");
    icmp::WriteJSON(w, *res);
    w.Field("src", src);
  });
}

Answer OnDemand::trace(const common::Ctx& ctx, const std::string& ip, int family,
                                     const std::string& bound, const std::string& src, const Payload& payload) {
  if (!p_.tracer.Available()) return common::Fail("mtr not installed on this probe");
  std::string proto = plStr(payload, "proto");
  if (proto.empty()) proto = "icmp";
  if (proto != "icmp" && proto != "udp" && proto != "tcp") return common::Fail("proto must be icmp, udp or tcp");
  int64_t port = plInt(payload, "port", 0);
  if (port < 0 || port > 65535) return common::Fail("port {} out of range", port);
  // Clamped before the cast, so a huge count cannot wrap; -5 becomes 0 and the default is 10.
  int count = static_cast<int>(std::clamp<int64_t>(plInt(payload, "count", 10), 0, mtr::kMaxCount));
  auto hops = p_.tracer.Trace(ctx, TraceSpec{ip, family, count, proto, bound, static_cast<int>(port)});
  if (!hops) return common::Fail(hops.error());
  auto [path, hash] = mtr::Signature(*hops);
  return object([&](common::json::Writer& w) {
    // The writer emits members in call order, so the name order of the answer is kept by hand
    // here.
    w.Key("asn_path").BeginArray();
    for (uint32_t a : path) w.Uint(a);
    w.EndArray().Field("hash", hash).Field("ip", ip).Key("mtr").BeginArray();
    for (const auto& h : *hops) mtr::WriteJSON(w, h);
    w.EndArray().Field("proto", proto).Field("src", src);
  });
}

// Pings one address and returns its result. IPv6 and the primary source use the shared pinger;
// another IPv4 source gets a pinger of its own for this call.
common::Result<icmp::Result> OnDemand::PingFrom(const common::Ctx& ctx, int family, const std::string& src,
                                                const std::string& target, int64_t count) {
  auto addr = icmp::Addr::Parse(target);
  if (!addr) return common::Fail("bad address {}", common::Q(target));
  bool shared = family == 6 || src == p_.net.Primary();
  auto p = shared ? p_.pingers.Pinger(family, src) : p_.newPinger(family, src);
  if (!p) return common::Fail(p.error());
  // Closes the call's own pinger on each way out; a shared one must stay open for its other users.
  struct Closer {
    PingerPtr p;
    bool own;
    ~Closer() {
      if (own) p->Close();
    }
  } closer{*p, !shared};
  // Zero and negative counts become the default before the upper limit is applied.
  if (count < 1) count = kPingDefaultCount;
  count = std::min<int64_t>(count, kPingMaxCount);
  std::vector<icmp::Addr> targets{*addr};
  auto res = (*p)->Ping(ctx.WithTimeout(kPingLimit), targets, static_cast<int>(count), kPingPace, kPingLinger);
  if (auto it = res.find(*addr); it != res.end()) return it->second;
  // With no entry for the target, the answer is a result that carries only the number of pings
  // asked for, not an error.
  icmp::Result none;
  none.Sent = static_cast<int>(count);
  return none;
}

}  // namespace probe
