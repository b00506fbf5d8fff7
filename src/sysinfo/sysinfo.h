// Host health in a handful of numbers for every heartbeat: load, free disk
// and memory, and the disk queue's figures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

namespace sysinfo {

// The queue's side of the health figures.
class QueueStats {
 public:
  virtual ~QueueStats() = default;
  virtual int64_t Rows() const = 0;
  virtual double SizeMB() const = 0;
};

struct Health {
  double Load1 = 0;
  int64_t DiskFreeMB = 0;
  std::optional<int64_t> MemFreeMB;
  int64_t QueueRows = 0;
  double QueueMB = 0;  // truncated to two decimals
  int64_t Dropped = 0;

  void Write(common::json::Writer& w) const;
};

struct Sources {
  std::string loadavg = "/proc/loadavg";
  std::string meminfo = "/proc/meminfo";
  std::string dataDir;  // empty: <Home>/data
};

Health Collect(const QueueStats* stats, int64_t dropped, const Sources& from = {});

}  // namespace sysinfo
