// The host's network as the service sees it: its public and local addresses,
// NAT, the IPv4 ping sources with the primary one, and whether IPv6 reaches
// out. A new reading replaces the view and says what changed; readers take
// snapshots. Reading the host (netinfo, an IPv6 echo) is the caller's part;
// what a reading means is pure and tested here.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/lock_guarded.h"
#include "netinfo/netinfo.h"

namespace probe {

class NetView {
 public:
  struct Snapshot {
    netinfo::Info info;
    std::shared_ptr<const std::vector<netinfo::Source>> sources = std::make_shared<std::vector<netinfo::Source>>();
    std::string primary;
    bool hasV6 = false;
  };

  // One reading of the host: the primary source, when there is one, is the
  // probe's IPv4 address (and its local one when the route gave none).
  static Snapshot Reading(netinfo::Info info, std::vector<netinfo::Source> sources, bool hasV6);
  // What differs between two readings, named as in the "network_changed"
  // event, in this order: ipv4, ipv6, local_ipv4, local_ipv6, nat,
  // has_ipv6, sources.
  static std::vector<std::string> Changes(const Snapshot& before, const Snapshot& after);
  // The payload of the "network_changed" event.
  static std::string ChangedPayload(const Snapshot& now, const std::vector<std::string>& what);

  // Puts a new reading in place; returns the one it replaces.
  Snapshot Replace(Snapshot now);
  Snapshot Get() const { return *cur_.read_only_lock(); }
  std::string Primary() const { return cur_.read_only_lock()->primary; }
  bool HasV6() const { return cur_.read_only_lock()->hasV6; }
  // The source address for a measurement in `family`: the primary one for
  // IPv4, the kernel's choice for IPv6.
  std::string SourceFor(int family) const { return family == 4 ? Primary() : ""; }

 private:
  common::LockGuarded<Snapshot, std::shared_mutex> cur_;
};

}  // namespace probe
