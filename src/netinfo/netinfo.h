// What the probe knows about its own host: the addresses it uses toward the
// Internet and whether they are public, NAT, the public IPv4 addresses on its
// interfaces and which of them serve as ping sources, the host name and the
// operating system. Nothing is cached: every call asks the kernel afresh, and
// nothing here reports an error (unknown is absent, empty or false).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ip.h"
#include "common/json.h"

namespace netinfo {

// The host's address summary.
struct Info {
  std::optional<std::string> IPv4;       // route address toward the Internet, when global
  std::optional<std::string> IPv6;
  std::optional<std::string> LocalIPv4;  // route address, global or not
  std::optional<std::string> LocalIPv6;
  bool NAT = false;

  void Write(common::json::Writer& w) const;
};

// One usable IPv4 source address.
struct Source {
  std::string IP;
  bool Primary = false;
  std::string Label;  // interface carrying the address, or empty

  void Write(common::json::Writer& w) const;
  bool operator==(const Source&) const = default;
};

struct ifaceAddr {
  common::IP ip;
  std::string iface;
};

// Outside the special-purpose prefix tables (IPv4-mapped judged as IPv4).
bool IsGlobal(const common::IP& ip);
bool IsGlobal(std::string_view ip);  // unparsable text is not global

// The local address the kernel would use toward `target` ("1.1.1.1:53",
// "[2606:4700:4700::1111]:53"); network "udp4" or "udp6". Sends nothing.
std::optional<std::string> outbound(std::string_view network, std::string_view target);

Info Collect();
std::string DefaultRouteV4();
// Whether the host has a route toward the Internet for the family.
bool HasDefaultRoute(int family);
// The gateway of the IPv4 default route with the lowest metric, from the
// text of /proc/net/route; empty when there is none.
std::string DefaultGatewayV4(std::string_view procNetRoute);
std::string DefaultGatewayV4();
bool HasGlobalV6Address();
// Public IPv4 addresses on up, non-loopback interfaces, ascending.
std::vector<ifaceAddr> interfaceV4();
// The probe's ping sources: the primary first, then the others.
std::vector<Source> Sources(std::string_view primary, const std::vector<std::string>& extra,
                            const std::vector<std::string>& exclude);
std::string ifaceOf(std::string_view ip);
bool HasSource(const std::vector<Source>& list, std::string_view ip);
std::string Primary(const std::vector<Source>& list);

std::string Hostname();
std::string OSName(const std::string& osRelease = "/etc/os-release");
// Distribution identifier and version identifier.
std::pair<std::string, std::string> OSID(const std::string& osRelease = "/etc/os-release");

}  // namespace netinfo
