// The host's own network facts: addresses toward the Internet, NAT, the
// public IPv4 addresses and the host name.
#include "netinfo/netinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cassert>
#include <charconv>
#include <cstring>
#include <set>

#include "common/gofmt.h"
#include "config/paths.h"

namespace netinfo {

namespace {

// These targets are only used to ask for a route: outbound connects a datagram socket to them, and
// no packet leaves the host. Each must be a literal address with a port, because outbound parses
// the text and resolves no names.
constexpr std::string_view kTargetV4 = "1.1.1.1:53";
constexpr std::string_view kTargetV6 = "[2606:4700:4700::1111]:53";

// A prefix that does not parse ends the process while the tables are being initialised, also in
// builds where NDEBUG removes the assert.
std::vector<common::Prefix> parseTable(std::initializer_list<std::string_view> texts) {
  std::vector<common::Prefix> out;
  for (auto t : texts) {
    auto p = common::Prefix::Parse(t);
    assert(p && "bad built-in prefix");
    if (!p) std::abort();
    out.push_back(*p);
  }
  return out;
}

// Both tables must stay above specialFirstV4 and specialFirstV6, which are computed from them:
// namespace-scope objects of one file are initialised from top to bottom.
const std::vector<common::Prefix> specialV4 = parseTable({
    "0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12", "192.0.0.0/24",
    "192.0.2.0/24", "192.168.0.0/16", "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4",
    "240.0.0.0/4",
});
const std::vector<common::Prefix> specialV6 = parseTable({
    "::/128", "::1/128", "::ffff:0:0/96", "64:ff9b:1::/48", "100::/64", "2001::/32", "2001:db8::/32", "2002::/16",
    "fc00::/7", "fe80::/10", "ff00::/8",
});

// The first bytes some prefix of a table can start with. An address whose
// first byte is not among them lies outside every prefix of the table, so
// most global addresses are told apart without a scan.
std::bitset<256> firstBytes(const std::vector<common::Prefix>& table) {
  std::bitset<256> out;
  for (const auto& p : table) {
    int span = p.Bits() >= 8 ? 1 : 1 << (8 - p.Bits());
    int from = p.Base().Bytes()[0] & ~(span - 1);
    for (int b = from; b < from + span; ++b) out.set(static_cast<size_t>(b));
  }
  return out;
}
const std::bitset<256> specialFirstV4 = firstBytes(specialV4);
const std::bitset<256> specialFirstV6 = firstBytes(specialV6);

// "host:port" or "[v6]:port".
bool splitHostPort(std::string_view target, std::string_view& host, uint16_t& port) {
  // The last colon separates the port, as an IPv6 host contains colons itself.
  auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = target.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto p = target.substr(colon + 1);
  unsigned v = 0;
  auto r = std::from_chars(p.data(), p.data() + p.size(), v);
  // from_chars stops at the first non-digit, so the end pointer has to be checked as well: "53x"
  // is refused, as are an empty port and one above 65535.
  if (r.ec != std::errc() || r.ptr != p.data() + p.size() || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// An interface address; getifaddrs gives no lengths, each address being as
// long as its family needs.
std::optional<common::IP> ipOfSockaddr(const sockaddr* sa) {
  // getifaddrs leaves the address null for an interface entry that has none.
  if (!sa) return std::nullopt;
  socklen_t len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  auto ip = common::FromSockaddr(sa, len);
  return ip ? std::optional(ip->Unmap()) : std::nullopt;
}

// Owns the list from getifaddrs for one scope. After a failure head is null, so loops over the
// list simply run zero times. Strings such as ifa_name belong to the list and must be copied to
// outlive it.
struct IfAddrs {
  ifaddrs* head = nullptr;
  IfAddrs() {
    if (getifaddrs(&head) != 0) head = nullptr;
  }
  ~IfAddrs() {
    if (head) freeifaddrs(head);
  }
};

// An unreadable file gives ok = false and no lines. Text ending in a newline yields a last empty
// line: "a\nb\n" becomes "a", "b" and "".
std::vector<std::string> readLines(const std::string& path, bool& ok) {
  auto content = config::ReadFile(path);
  ok = content.has_value();
  std::vector<std::string> lines;
  if (!ok) return lines;
  std::string_view rest = *content;
  while (true) {
    auto nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

std::string trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

void Info::Write(common::json::Writer& w) const {
  w.BeginObject()
      .Field("ipv4", IPv4)
      .Field("ipv6", IPv6)
      .Field("local_ipv4", LocalIPv4)
      .Field("local_ipv6", LocalIPv6)
      .Field("nat", NAT)
      .EndObject();
}

void Source::Write(common::json::Writer& w) const {
  w.BeginObject().Field("ip", IP).Field("primary", Primary).Field("label", Label).EndObject();
}

bool IsGlobal(const common::IP& raw) {
  // An IPv4-mapped address starts with a zero byte and takes the scan.
  uint8_t first = raw.Bytes()[0];
  if (!(raw.Is6() ? specialFirstV6 : specialFirstV4).test(first) && (raw.Is4() || first != 0)) return true;
  common::IP ip = raw.Unmap();
  for (const auto& p : ip.Is4() ? specialV4 : specialV6)
    if (p.Contains(ip)) return false;
  return true;
}

// Text that is not an address counts as not global.
bool IsGlobal(std::string_view text) {
  auto ip = common::IP::Parse(text);
  return ip && IsGlobal(*ip);
}

// Finds the source address the kernel would use towards the target. Connecting a UDP socket only
// performs the route lookup and fixes the local address, which getsockname then reads. The result
// is empty for another network name, a malformed target, an address of the other family, or when a
// socket call fails, as connect does without a route.
std::optional<std::string> outbound(std::string_view network, std::string_view target) {
  bool v6 = network == "udp6";
  if (!v6 && network != "udp4") return std::nullopt;
  std::string_view host;
  uint16_t port = 0;
  if (!splitHostPort(target, host, port)) return std::nullopt;
  auto ip = common::IP::Parse(host);
  if (!ip || ip->Is6() != v6) return std::nullopt;

  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len = common::ToSockaddr(*ip, port, ss);
  std::optional<std::string> out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    sockaddr_storage local{};
    socklen_t llen = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0)
      if (auto lip = common::FromSockaddr(reinterpret_cast<sockaddr*>(&local), llen)) out = lip->Unmap().String();
  }
  ::close(fd);
  return out;
}

Info Collect() {
  Info info;
  if (auto a = outbound("udp4", kTargetV4)) {
    info.LocalIPv4 = *a;
    if (IsGlobal(*a)) info.IPv4 = *a;
  }
  if (auto a = outbound("udp6", kTargetV6)) {
    info.LocalIPv6 = *a;
    if (IsGlobal(*a)) info.IPv6 = *a;
  }
  info.NAT = !info.IPv4 && !info.IPv6 && (info.LocalIPv4 || info.LocalIPv6);
  return info;
}

// Returns the host's own source address on that route, not the gateway, and an empty string when
// there is no route.
std::string DefaultRouteV4() { return outbound("udp4", kTargetV4).value_or(""); }

// Any family other than 6 is treated as IPv4.
bool HasDefaultRoute(int family) {
  return family == 6 ? outbound("udp6", kTargetV6).has_value() : outbound("udp4", kTargetV4).has_value();
}

namespace {
// Lines of /proc/net/route read at most.
constexpr size_t kMaxRouteLines = 4096;

// The fields are views into the line, so they last only as long as its text. Runs of blanks count
// as one separator, and trailing blanks add no empty field.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Succeeds only if the whole text is a number. In base 16 from_chars accepts no "0x" prefix, which
// suits the bare digits of the route table.
template <class T>
bool number(std::string_view s, T& v, int base) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

std::string DefaultGatewayV4(std::string_view text) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask ...: addresses
  // in hexadecimal, in the host's byte order; the first line names the
  // columns.
  constexpr uint32_t kUp = 0x1, kGateway = 0x2;
  std::string best;
  int64_t bestMetric = -1;
  size_t n = 0;
  while (!text.empty() && ++n <= kMaxRouteLines) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto f = fields(line);
    if (n == 1 || f.size() < 8 || f[1] != "00000000" || f[7] != "00000000") continue;
    uint32_t gw = 0, flags = 0;
    int64_t metric = 0;
    if (!number(f[2], gw, 16) || !number(f[3], flags, 16) || !number(f[6], metric, 10)) continue;
    if ((flags & (kUp | kGateway)) != (kUp | kGateway) || gw == 0) continue;
    // The lowest metric wins and a tie keeps the earlier line: with metrics 100, 50, 50 the second
    // route is returned. The starting value -1 means nothing has been found yet.
    if (bestMetric >= 0 && metric >= bestMetric) continue;
    in_addr a{};
    // No byte swap is needed, because the hex text is the in-memory address printed as a host
    // integer. On a little-endian machine 0101A8C0 is stored as C0 A8 01 01, which is 192.168.1.1.
    a.s_addr = gw;
    char buf[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &a, buf, sizeof buf)) continue;
    best = buf;
    bestMetric = metric;
  }
  return best;
}

std::string DefaultGatewayV4() {
  auto text = config::ReadFile("/proc/net/route");
  return text ? DefaultGatewayV4(*text) : "";
}

bool HasGlobalV6Address() {
  auto a = outbound("udp6", kTargetV6);
  return a && IsGlobal(*a);
}

// Lists the global IPv4 addresses of interfaces that are up, loopback excluded. Sorting makes the
// result independent of the system's order, so the last-resort choice in Sources is the lowest
// address. An address set on two interfaces appears twice here; Sources drops the repeat.
std::vector<ifaceAddr> interfaceV4() {
  std::vector<ifaceAddr> out;
  IfAddrs ifs;
  for (ifaddrs* i = ifs.head; i; i = i->ifa_next) {
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    auto ip = ipOfSockaddr(i->ifa_addr);
    if (!ip || !ip->Is4() || !IsGlobal(*ip)) continue;
    out.push_back({*ip, i->ifa_name});
  }
  std::sort(out.begin(), out.end(), [](const ifaceAddr& a, const ifaceAddr& b) { return a.ip < b.ip; });
  return out;
}

// Looks among the global IPv4 addresses first, then among all interface addresses, which also
// finds private and IPv6 ones. The comparison is textual, so the argument must be spelled as
// String() writes it.
std::string ifaceOf(std::string_view text) {
  for (const auto& a : interfaceV4())
    if (a.ip.String() == text) return a.iface;
  IfAddrs ifs;
  for (ifaddrs* i = ifs.head; i; i = i->ifa_next) {
    if (!i->ifa_netmask) continue;  // only addresses given with a netmask
    auto ip = ipOfSockaddr(i->ifa_addr);
    if (ip && ip->String() == text) return i->ifa_name;
  }
  return "";
}

std::vector<Source> Sources(std::string_view primary, const std::vector<std::string>& extra,
                            const std::vector<std::string>& exclude) {
  std::set<std::string, std::less<>> excluded;
  for (const auto& e : exclude) excluded.emplace(common::TrimSpace(e));

  std::vector<std::string> candidates;
  std::vector<std::pair<std::string, std::string>> labels;  // ip -> first interface seen
  auto labelOf = [&](std::string_view ip) {
    for (const auto& [k, v] : labels)
      if (k == ip) return v;
    return std::string();
  };
  for (const auto& a : interfaceV4()) {
    std::string ip = a.ip.String();
    if (excluded.count(ip) || std::find(candidates.begin(), candidates.end(), ip) != candidates.end()) continue;
    labels.emplace_back(ip, a.iface);
    candidates.push_back(ip);
  }
  // Behind NAT no interface carries a global address, so the single source is then the address the
  // kernel picks, for example 10.0.0.5. Without a route the list is empty.
  if (candidates.empty()) {
    auto route = outbound("udp4", kTargetV4);
    if (!route) return {};
    return {Source{*route, true, ifaceOf(*route)}};
  }
  auto isCandidate = [&](std::string_view ip) {
    return std::find(candidates.begin(), candidates.end(), ip) != candidates.end();
  };

  std::string chosen;
  std::string_view p = common::TrimSpace(primary);
  if (!p.empty() && isCandidate(p)) {
    chosen = p;
  } else if (auto route = DefaultRouteV4(); !route.empty() && isCandidate(route)) {
    chosen = route;
  } else {
    chosen = candidates.front();
  }

  std::vector<Source> out{Source{chosen, true, labelOf(chosen)}};
  auto add = [&](const std::string& ip) {
    // Addresses that are excluded or on no interface are dropped silently here, and the chosen one
    // is already first in the list.
    if (ip == chosen || !isCandidate(ip)) return;
    for (const auto& s : out)
      if (s.IP == ip) return;
    out.push_back(Source{ip, false, labelOf(ip)});
  };
  // A non-empty extra list replaces the full candidate list: if none of its entries is usable, the
  // result is the chosen source alone.
  if (!extra.empty()) {
    for (const auto& e : extra) {
      std::string ip(common::TrimSpace(e));
      if (!ip.empty()) add(ip);
    }
  } else {
    for (const auto& c : candidates) add(c);
  }
  return out;
}

bool HasSource(const std::vector<Source>& list, std::string_view ip) {
  return std::any_of(list.begin(), list.end(), [&](const Source& s) { return s.IP == ip; });
}

std::string Primary(const std::vector<Source>& list) {
  for (const auto& s : list)
    if (s.Primary) return s.IP;
  return list.empty() ? "" : list.front().IP;
}

std::string Hostname() {
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0) return "";
  // gethostname may leave a truncated name without a terminator, so the last byte is set by hand.
  buf[sizeof buf - 1] = 0;
  return buf;
}

std::string OSName(const std::string& osRelease) {
  bool ok = false;
  // The first PRETTY_NAME line decides. An unreadable file yields no lines and so also ends in
  // "Linux".
  for (const auto& line : readLines(osRelease, ok))
    if (line.rfind("PRETTY_NAME=", 0) == 0) return trimQuotes(std::string_view(line).substr(12));
  return "Linux";
}

std::pair<std::string, std::string> OSID(const std::string& osRelease) {
  bool ok = false;
  std::pair<std::string, std::string> out;
  for (const auto& line : readLines(osRelease, ok)) {
    // Matching at the start of the line keeps VERSION_ID= from being taken for ID=. The loop runs
    // to the end, so a repeated key keeps its last value, and a missing one stays empty.
    if (line.rfind("ID=", 0) == 0) out.first = trimQuotes(std::string_view(line).substr(3));
    if (line.rfind("VERSION_ID=", 0) == 0) out.second = trimQuotes(std::string_view(line).substr(11));
  }
  return out;
}

}  // namespace netinfo
