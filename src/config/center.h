// The center configuration record: what the center tells this probe to
// measure and how, its defaults, and the on-disk cache data/config.json.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace config {

using common::json::Json;
using common::json::JsonMap;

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
};

struct Canary {
  std::string Name;
  std::string IPv4;
  std::string IPv6;
};

struct Firewall {
  std::vector<std::string> CenterV4, CenterV6, PeersV4, PeersV6;
};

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

  // Fills zero intervals and limits with their defaults.
  void Defaults();
  // The checks of one type, in the record's order.
  std::vector<Check> ChecksOf(std::string_view type) const;
  // The global thresholds overlaid by the check's own.
  JsonMap MergedThresholds(const Check& check) const;
};

// Decodes a center body (strictly typed members, unknown ones ignored) and
// applies Defaults().
common::Result<Center> ParseCenter(std::string_view body);
// The cached record, or nothing when missing or damaged.
std::optional<Center> LoadCenterCache();
// Caches the body exactly as the center sent it.
common::Status SaveCenterCache(std::string_view body);

}  // namespace config
