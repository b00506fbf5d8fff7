// The network watch: the host's addresses, sources and IPv6 reachability,
// read at start and every five minutes, and what follows a change.
#include "probe/view/net_watch.h"

#include "common/gofmt.h"
#include "logx/logx.h"
#include "netinfo/netinfo.h"
#include "probe/ticker.h"

namespace probe {

namespace {
// Turns each reading of the host into a swap of the shared network picture. Loop calls follow on
// its ticks, follow calls Detect, and Detect builds the reading, replaces the old one and compares
// the two. Only a non-empty list of changes leads on to the log line, the event and the new
// registration.
constexpr logx::Log kLog{"probe"};
using namespace std::chrono_literals;
}  // namespace

std::vector<std::string> NetWatch::Detect(const common::Ctx& ctx, bool initial) {
  const auto& src = p_.local.Sources;
  auto now = NetView::Reading(netinfo::Collect(), netinfo::Sources(src.Primary, src.Extra, src.Exclude),
                              v6Reachable(ctx));
  auto old = p_.view.Replace(now);
  p_.center.Api().SetSource(now.primary);
  // An initial reading ends before the comparison, so it reports no changes and leaves the pingers
  // open.
  if (initial) return {};
  auto changed = NetView::Changes(old, now);
  // The source lists are compared by content, not by pointer.
  if (old.primary != now.primary || *old.sources != *now.sources) p_.ping.ClosePingers();
  return changed;
}

bool NetWatch::v6Reachable(const common::Ctx& ctx) {
  if (!netinfo::HasGlobalV6Address()) return false;
  auto p = p_.ping.Pinger(6, "");
  if (!p) return false;
  std::vector<icmp::Addr> targets;
  for (const char* t : {"2606:4700:4700::1111", "2001:4860:4860::8888"}) targets.push_back(*icmp::Addr::Parse(t));
  // Canaries without a valid IPv6 address are left out; the two fixed targets remain even with no
  // config.
  if (auto cfg = p_.cfgs.Current())
    for (const auto& c : cfg->Canaries)
      if (auto a = icmp::Addr::Parse(c.IPv6); a && a->Is6()) targets.push_back(*a);
  auto res = (*p)->Ping(ctx, targets, 2, 300ms, 1500ms);
  // One reply from one target is enough.
  for (const auto& [addr, r] : res)
    if (r.Recv > 0) return true;
  return false;
}

void NetWatch::Loop(std::stop_token stop) {
  const common::Ctx ctx(stop);
  Ticker(p_.clock, ctx, [] { return kEvery; }, [&] { follow(ctx); });
}

// A new reading: what changed is an event, and the probe registers again.
void NetWatch::follow(const common::Ctx& ctx) {
  auto changes = Detect(ctx, false);
  if (changes.empty()) return;
  // Detect has already put the new reading in place, so this is the state after the change.
  auto n = p_.view.Get();
  kLog.Info("network changed: {} (primary {}, sources {}, ipv6 {})", common::V(changes), n.primary, n.sources->size(),
            n.hasV6);
  p_.events.Emit("network_changed", std::nullopt, std::nullopt, n.primary, NetView::ChangedPayload(n, changes));
  p_.link.Reregister(ctx);
}

}  // namespace probe
