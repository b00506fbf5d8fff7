// One service check and one trace as the service runs them.
#include "probe/measure/runner.h"

#include "checks/checks.h"
#include "common/gofmt.h"

namespace probe {

namespace {
config::Family only(int family) { return family == 6 ? config::Family::V6 : config::Family::V4; }

checks::CheckResult noAddress(int family, const std::string& address) {
  checks::CheckResult r;
  r.OK = false;
  r.Code = -1;
  r.Msg = fmt::format("no v{} address", family);
  r.Detail["error"] = fmt::format("no v{} address for {}", family, address);
  return r;
}
}  // namespace

std::pair<checks::CheckResult, int> Runner::RunCheck(const common::Ctx& ctx, const config::Check& check,
                                                     const std::string& source) {
  std::string src = source.empty() ? net_.Primary() : source;
  auto lookup = [&](const std::string& name, config::Family fam, bool record) {
    return names_.ResolveFamily(name, fam, ctx.WithTimeout(kLookupWait), record);
  };
  const auto& params = check.Params;
  checks::Request req;
  req.Type = check.Type;
  req.Address = check.Address;
  req.Params = params;
  if (check.Is(config::CheckType::DNS)) {
    // For a DNS check the family only picks which address of the resolver is used; anything but
    // "6", "auto" included, means IPv4. The check's own address is passed on as text without a
    // lookup.
    req.Family = checks::Str(params, "family", "auto") == "6" ? 6 : 4;
    if (auto resolver = checks::Str(params, "resolver", ""); !resolver.empty())
      req.IP = lookup(resolver, only(req.Family), false).first;
  } else {
    auto fam = config::Family::Auto;
    if (auto it = params.find("family"); it != params.end()) fam = config::ParseFamily(it->second);
    // With Auto the lookup decides the family, so the request and the returned pair carry the
    // family it chose, not the one configured.
    auto [ip, family] = lookup(check.Address, fam, true);
    req.Family = family;
    // Returning here keeps an empty address from reaching checks::Run; the caller gets an ordinary
    // failed result with code -1.
    if (ip.empty()) return {noAddress(family, check.Address), family};
    req.IP = ip;
  }
  req.Src = req.Family == 6 ? "" : src;
  // Names met on the way (redirect targets) are looked up, not remembered.
  req.Resolve = [&names = names_, stop = ctx](const std::string& host, int family) {
    // This wait derives from the caller's ctx, not from the kCheckLimit context made below.
    return names.ResolveFamily(host, only(family), stop.WithTimeout(kLookupWait), false).first;
  };
  // The time limit is set only here, so the lookups above use up none of the 30 seconds.
  return {checks::Run(ctx.WithTimeout(kCheckLimit), req), req.Family};
}

bool Runner::Available() const { return mtr::Available(); }

common::Result<std::vector<mtr::Hop>> Runner::Trace(const common::Ctx& ctx, const TraceSpec& spec) {
  return mtr::Run(ctx, spec.address, spec.family, spec.count, mtr::Flow{spec.proto, spec.src, spec.port, spec.srcPort});
}

}  // namespace probe
