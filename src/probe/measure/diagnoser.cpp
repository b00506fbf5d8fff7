// The verdict after a degradation: the service's knowledge gathered into
// the rules' inputs, and the "diagnosis" event.
#include "probe/measure/diagnoser.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <tuple>

#include "config/paths.h"
#include "icmp/ping.h"
#include "logx/logx.h"
#include "netinfo/netinfo.h"
#include "probe/measure/judge.h"

namespace probe {

namespace {
// Gathers what the probe knows about a degradation into diagnosis::Inputs, has diagnosis::Diagnose
// judge it, and emits the verdict as a "diagnosis" event. Traced and SelfDegraded only submit a
// job; the job runs diagnose, which calls Gather and, through it, canaries, ownAsn and peers.
// CycleLag, SendErrors and Planned leave figures behind that Gather reads under the same locks.
// The verdict therefore rests on the figures present when the job runs, which may be newer than
// the degradation itself.
constexpr logx::Log kLog{"probe"};
using namespace std::chrono_literals;

// Returns nothing when the address cannot be parsed or no pinger can be made, which differs from
// false, meaning that no reply came. One reply is enough for true.
std::optional<bool> pingGateway(const common::Ctx& ctx, const std::string& gw, const std::string& src) {
  auto addr = icmp::Addr::Parse(gw);
  if (!addr) return std::nullopt;
  auto p = icmp::Pinger::New(4, src);
  if (!p) return std::nullopt;
  std::vector<icmp::Addr> one{*addr};
  auto res = (*p)->Ping(ctx.WithTimeout(5s), one, 3, 200ms, 1s);
  (*p)->Close();
  auto it = res.find(*addr);
  return it != res.end() && it->second.Recv > 0;
}

// DNS checks are left out, so they never appear among the services of a diagnosis.
bool serviceKind(const config::Check& c) {
  using T = config::CheckType;
  return c.Is(T::TCP) || c.Is(T::HTTP) || c.Is(T::SSL);
}
}  // namespace

// The route and gateway lookups go in as callables, so Gather reaches them only through Parts and
// other ones can be put in their place.
Diagnoser::Parts Diagnoser::System(const NetView& net, Analyzers& analyzers, RouteStore& routes, EventSink& events,
                                   std::stop_token stop) {
  return Parts{net,   analyzers, routes, events, mtr::Table(), std::move(stop), netinfo::HasDefaultRoute,
               [] { return netinfo::DefaultGatewayV4(); }, pingGateway};
}

void Diagnoser::CycleLag(double lagS, double cycleS) {
  auto pace = pace_.lock();
  pace->lagS = lagS;
  pace->cycleS = cycleS;
}

void Diagnoser::SendErrors(int family, std::vector<int> errnos) {
  if (errnos.size() > diagnosis::kMaxSendErrors) errnos.resize(diagnosis::kMaxSendErrors);
  // The comparison is the index: 0 for IPv4, 1 for IPv6. The new list replaces the old one, so an
  // empty list clears the family's errors.
  pace_.lock()->sendErrors[family == 6] = std::move(errnos);
}

void Diagnoser::Traced(std::shared_ptr<const config::Center> cfg, const config::Check& check, int family,
                       const std::string& address, const std::string& phase,
                       std::optional<std::vector<mtr::Hop>> hops) {
  if (!cfg || !cfg->Diagnosis.Enabled || phase != "degraded") return;
  // The job holds its own copies of the check and the configuration pointer, since the caller's
  // references may be gone when it runs.
  auto job = [this, cfg, check, family, address, hops = std::move(hops)] {
    diagnose(*cfg, &check, family, address, "degraded", hops);
  };
  if (jobs_.Submit(akey(check.ID, family), std::move(job)) != JobQueue::Taken::Queued)
    kLog.Warn("diagnosis of {} v{} not run (queue full or one waiting)", check.Name, family);
}

void Diagnoser::SelfDegraded(std::shared_ptr<const config::Center> cfg) {
  if (!cfg || !cfg->Diagnosis.Enabled) return;
  // A null check marks the probe's own diagnosis: Gather then skips the peers, and the event
  // carries no check ID or family. The primary address is read when the job runs.
  auto job = [this, cfg] { diagnose(*cfg, nullptr, 4, p_.net.Primary(), "self_degraded", std::nullopt); };
  if (jobs_.Submit("self", std::move(job)) != JobQueue::Taken::Queued) kLog.Warn("self diagnosis not run");
}

void Diagnoser::Planned(const config::Check& check, int family, const std::string& address,
                        const std::vector<mtr::Hop>& hops) {
  // A degraded target's trace shows the fault, not ordinary times.
  const auto degraded = p_.analyzers.Degraded();
  if (std::find(degraded.begin(), degraded.end(), akey(check.ID, family)) != degraded.end()) return;
  usual_.lock()->Learn(hops, address, config::Now());
}

void Diagnoser::diagnose(const config::Center& cfg, const config::Check* check, int family,
                         const std::string& address, const std::string& event,
                         const std::optional<std::vector<mtr::Hop>>& hops) {
  if (p_.stop.stop_requested()) return;
  auto v = diagnosis::Diagnose(Gather(cfg, check, family, address, event, hops));
  kLog.Info("diagnosis {}: {}/{} ({})", check ? check->Name : "self", v.Kind, v.Sub.empty() ? "none" : v.Sub,
            v.Confidence.empty() ? "none" : v.Confidence);
  if (check)
    p_.events.Emit("diagnosis", check->ID, family, p_.net.SourceFor(family), diagnosis::PayloadJSON(v));
  else
    p_.events.Emit("diagnosis", std::nullopt, std::nullopt, p_.net.Primary(), diagnosis::PayloadJSON(v));
}

diagnosis::Inputs Diagnoser::Gather(const config::Center& cfg, const config::Check* check, int family,
                                    const std::string& address, const std::string& event,
                                    const std::optional<std::vector<mtr::Hop>>& hops) {
  diagnosis::Inputs in;
  in.Event = event;
  in.Family = family;
  in.Target = address;
  in.HasDefaultRoute = p_.hasDefaultRoute(family);
  {
    // The scope drops the lock before the gateway is pinged, so the methods that report pace and
    // send errors need not wait for the ping.
    auto pace = pace_.read_only_lock();
    in.CycleLagS = pace->lagS;
    in.CycleS = pace->cycleS;
    in.SendErrors = pace->sendErrors[family == 6];
  }
  canaries(cfg, family, in);
  // For IPv6, or when no gateway is found, GatewayAnswered is left untouched.
  if (family == 4)
    if (auto gw = p_.gateway(); !gw.empty()) in.GatewayAnswered = p_.gatewayAnswers(common::Ctx(p_.stop), gw, p_.net.SourceFor(4));
  in.OwnAsn = ownAsn(family);
  // Without a trace in.Trace stays unset, which is not the same as a trace with no hops.
  if (hops) {
    std::vector<diagnosis::TraceHop> trace;
    auto usual = usual_.read_only_lock();
    for (const auto& h : *hops) {
      if (trace.size() == diagnosis::kMaxHops) break;
      bool answered = h.Host != mtr::kNoReply;
      // A hop that did not reply has no address to look up, so it gets no usual figure and ASN 0,
      // but it keeps its place in the trace.
      auto u = answered ? usual->Of(h.Host) : std::nullopt;
      trace.push_back({h.N, h.Host, h.Loss, answered ? p_.asn.Lookup(h.Host) : 0,
                       u});
    }
    in.Trace = std::move(trace);
  }
  if (check) peers(cfg, *check, family, in.OwnAsn, in);
  return in;
}

void Diagnoser::canaries(const config::Center& cfg, int family, diagnosis::Inputs& in) {
  auto failing = p_.analyzers.CanariesFailing();
  for (const auto& k : cfg.Canaries) {
    // A canary without an address in this family is not counted at all, so the failing ones are
    // measured against those that could be pinged.
    if ((family == 6 ? k.IPv6 : k.IPv4).empty()) continue;
    ++in.CanariesTotal;
    auto it = failing.find(CanaryKey(k.Name, family));
    if (it != failing.end() && it->second > 0) ++in.CanariesFailing;
  }
}

uint32_t Diagnoser::ownAsn(int family) const {
  auto n = p_.net.Get();
  auto global = family == 6 ? n.info.IPv6 : n.info.IPv4;
  if (global)
    if (uint32_t a = p_.asn.Lookup(*global)) return a;
  // Only IPv4 falls back to the primary address; for IPv6 the answer is 0, as it is for an unknown
  // network.
  return family == 4 ? p_.asn.Lookup(n.primary) : 0;
}

std::pair<uint32_t, uint32_t> Diagnoser::ends(const std::string& key, uint32_t own) {
  auto route = p_.routes.LoadRoute(key);
  if (!route) return {0, 0};
  auto path = diagnosis::NormalizeAsPath(route->AsnPath);
  size_t i = 0;
  while (i < path.size() && path[i] == own) ++i;
  // Nothing is left beyond the probe's own network, so neither end is known.
  if (i == path.size()) return {0, 0};
  uint32_t origin = path.back();
  // With own 100, a path of 100, 200, 300 gives transit 200 and origin 300. For 100, 300 the first
  // foreign network is also the last, so transit is 0 and origin 300.
  uint32_t transit = i + 1 < path.size() ? path[i] : 0;
  return {transit, origin};
}

void Diagnoser::peers(const config::Center& cfg, const config::Check& check, int family, uint32_t own,
                      diagnosis::Inputs& in) {
  std::tie(in.TransitAsn, in.OriginAsn) = ends(RouteKey(check, family), own);
  auto keys = p_.analyzers.Degraded();
  std::set<std::string> degraded(keys.begin(), keys.end());
  for (const auto& c : cfg.Checks) {
    // Ping checks past the limit fall through to the next branch, where serviceKind turns them
    // away.
    if (c.Is(config::CheckType::Ping) && c.ID != check.ID && c.InFamily(family) &&
        in.Peers.size() < diagnosis::kMaxPeers) {
      // A peer with no stored route still counts, with 0 for both ends.
      auto [transit, origin] = ends(RouteKey(c, family), own);
      in.Peers.push_back({transit, origin, degraded.count(akey(c.ID, family)) > 0});
    } else if (serviceKind(c) && c.Address == check.Address && in.Services.size() < diagnosis::kMaxServiceChecks) {
      // Service checks are looked up under family 0, the key their failure counters use.
      in.Services.push_back({c.Is(config::CheckType::SSL) ? "tls" : c.Type, std::to_string(c.ID), degraded.count(akey(c.ID, 0)) > 0});
    }
  }
}

}  // namespace probe
