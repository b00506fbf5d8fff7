// The center configuration record: what the center tells this probe to
// measure and how, its defaults, and the on-disk cache data/config.json.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace config {

using common::json::Json;
using common::json::JsonMap;

// Bounds of the center's numbers, applied when a body is parsed (after the
// defaults): a value outside is set to the nearest bound, with one warning.
// Intervals in seconds: more than a day between two turns of a loop is no
// configuration but a mistake, and a day keeps every wait far from overflow.
inline constexpr int64_t kMaxIntervalS = 86400;
// Hours between configuration refreshes: at least once a day.
inline constexpr int64_t kMaxConfigRefreshH = 24;
// Echo requests per target per cycle: the on-demand ping's limit.
inline constexpr int64_t kMaxPingCount = 100;
// Targets per send batch: each batch is one sending thread, so a tiny batch
// means a thread per target; a huge one is one slow burst.
inline constexpr int64_t kMinPingBatch = 10;
inline constexpr int64_t kMaxPingBatch = 10000;
// Echo requests per second: beyond this the probe floods its own uplink.
inline constexpr int64_t kMaxPingPPS = 100000;
// Probes per hop of a trace: the trace's time limit grows with it.
inline constexpr int64_t kMaxTraceCount = 100;
// How long a ping reply may take and still count as late rather than lost
// ("ping.tmax_s"; 0: replies after the usual wait are lost): at most this,
// and at most the cycle.
inline constexpr double kMaxPingTmaxS = 10;

// The kinds of check the probe knows; the center's text stays in Type.
enum class CheckType { Ping, TCP, HTTP, SSL, DNS, MTR, MTU, Other };
CheckType ParseCheckType(std::string_view type);

// The address families a check's "family" parameter names: "auto" (each
// the host can reach; also when absent), "4" or "6" (text or number), or
// anything else (Other), which selects no family for pings and traces and
// counts as "auto" where a service check picks its one address.
enum class Family { Auto, V4, V6, Other };
Family ParseFamily(const common::json::Json& v);
// The address a service check uses and its family, from a target's
// addresses: the named family's (empty when it has none, or IPv6 is not
// usable), else IPv4 first, then IPv6 when usable; ("", 4) when none.
std::pair<std::string, int> PickAddress(Family fam, const std::string& v4, const std::string& v6, bool hasV6);

struct Check {
  int64_t ID = 0;
  int64_t TargetID = 0;
  int64_t OrgID = 0;
  std::string Name;
  std::string Type;
  std::string Address;
  std::string Kind;
  int64_t IntervalS = 0;
  JsonMap Params;
  JsonMap Thresholds;
  // Settled from Type and Params when parsed.
  CheckType Typed = CheckType::Other;
  config::Family Fam = config::Family::Auto;
  // Traces: the protocol ("icmp", "udp", "tcp") and probes per hop (0: the
  // configuration's mtr count).
  std::string TraceProto = "icmp";
  int64_t TraceCount = 0;

  bool Is(CheckType t) const { return Typed == t; }
  // Whether the check pings or traces in family 4 or 6.
  bool InFamily(int family) const {
    return Fam == config::Family::Auto || (Fam == config::Family::V4 && family == 4) ||
           (Fam == config::Family::V6 && family == 6);
  }
};

struct Canary {
  std::string Name;
  std::string IPv4;
  std::string IPv6;
};

struct Firewall {
  std::vector<std::string> CenterV4, CenterV6, PeersV4, PeersV6;
};
// Reads "center_v4", "center_v6", "peers_v4", "peers_v6" of an object over
// `over`: each list present replaces that set, the others stay.
common::Status DecodeFirewall(const common::json::Json& j, Firewall& over);

struct Center {
  int64_t ProbeID = 0;
  std::string Name, Country, City, Status;
  int64_t ConfigRev = 0;
  std::string Etag;
  struct {
    int64_t Heartbeat = 0, ConfigRefreshH = 0, MetricsFlush = 0;
  } Intervals;
  struct {
    int64_t CycleS = 0, Count = 0, Batch = 0, MaxPPS = 0;
    double TmaxS = 0;
  } Ping;
  struct {
    int64_t IntervalS = 0, Count = 0;
  } Mtr;
  JsonMap Thresholds;
  struct {
    int64_t MaxAgeH = 0, MaxMB = 0;
  } Queue;
  std::vector<Check> Checks;
  std::vector<Canary> Canaries;
  config::Firewall Firewall;
  bool IperfEnabled = false;
  std::string DesiredVersion;
  std::string AsnEtag;
  double ServerTime = 0;
  // Opt-in fault diagnosis: a verdict after every degradation, and traces
  // over one pinned flow per target with route changes that equal-cost
  // paths cannot fake. Absent, null or not an object: both off.
  struct {
    bool Enabled = false;
    bool PinnedTraces = false;
  } Diagnosis;

  // Fills zero intervals and limits with their defaults.
  void Defaults();
  // Sets every number beyond its bound (above) to the bound and returns one
  // text per change ("ping.count 2000000000 → 100").
  std::vector<std::string> Clamp();
  // The checks of one type, in the record's order.
  std::vector<Check> ChecksOf(CheckType type) const;
  // The global thresholds overlaid by the check's own.
  JsonMap MergedThresholds(const Check& check) const;
  // What an operator calls the check of a state key "<check id>:<family>"
  // (family 0 for service checks): its name, else its address, with " v4"
  // or " v6"; the key itself when no check has that id.
  std::string CheckLabel(std::string_view stateKey) const;
};

// Decodes a center body (strictly typed members, unknown ones ignored),
// applies Defaults() and Clamp(), and logs one warning per clamped value.
common::Result<Center> ParseCenter(std::string_view body);
// The cached record, or nothing when missing or damaged.
std::optional<Center> LoadCenterCache();
// Caches the body exactly as the center sent it.
common::Status SaveCenterCache(std::string_view body);

}  // namespace config
