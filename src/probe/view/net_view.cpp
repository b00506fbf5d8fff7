// The host's network picture: a reading, what changed against the last one,
// and the "network_changed" payload.
#include "probe/view/net_view.h"

#include <utility>

#include "common/json.h"

namespace probe {

// Builds a snapshot without touching the current view. The primary address is found before the
// sources are moved into the snapshot. When there is none, the addresses in info stay as they were
// read.
NetView::Snapshot NetView::Reading(netinfo::Info info, std::vector<netinfo::Source> sources, bool hasV6) {
  std::string primary = netinfo::Primary(sources);
  if (!primary.empty()) {
    info.IPv4 = primary;
    if (!info.LocalIPv4) info.LocalIPv4 = primary;
  }
  return Snapshot{std::move(info), std::make_shared<const std::vector<netinfo::Source>>(std::move(sources)), primary,
                  hasV6};
}

std::vector<std::string> NetView::Changes(const Snapshot& before, const Snapshot& after) {
  std::vector<std::string> changed;
  if (before.info.IPv4 != after.info.IPv4) changed.push_back("ipv4");
  if (before.info.IPv6 != after.info.IPv6) changed.push_back("ipv6");
  if (before.info.LocalIPv4 != after.info.LocalIPv4) changed.push_back("local_ipv4");
  if (before.info.LocalIPv6 != after.info.LocalIPv6) changed.push_back("local_ipv6");
  if (before.info.NAT != after.info.NAT) changed.push_back("nat");
  if (before.hasV6 != after.hasV6) changed.push_back("has_ipv6");
  // Compares the lists themselves, not the pointers, since each reading makes a new list. Order
  // counts too: the same sources in another order are a change.
  if (*before.sources != *after.sources) changed.push_back("sources");
  return changed;
}

// Writes the state after the change; what, from Changes, tells the receiver which parts differ.
std::string NetView::ChangedPayload(const Snapshot& n, const std::vector<std::string>& what) {
  std::string payload;
  common::json::Writer w(&payload);
  w.BeginObject()
      .Field("has_ipv6", n.hasV6)
      .Field("ipv4", n.info.IPv4)
      .Field("ipv6", n.info.IPv6)
      .Field("local_ipv4", n.info.LocalIPv4)
      .Field("nat", n.info.NAT);
  w.Key("sources").BeginArray();
  for (const auto& s : *n.sources) s.Write(w);
  w.EndArray().Field("what", what).EndObject();
  return payload;
}

NetView::Snapshot NetView::Replace(Snapshot now) {
  auto cur = cur_.lock();
  // The swap happens under one lock, so each reading put in place is handed back exactly once, to
  // the call that replaces it.
  return std::exchange(*cur, std::move(now));
}

}  // namespace probe
