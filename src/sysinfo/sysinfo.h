// Host health in a handful of numbers for every heartbeat (load, free disk
// and memory, and the disk queue's figures), and the diagnostic report: the
// probe's own state and the output of a fixed set of system commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/json.h"
#include "netinfo/netinfo.h"

namespace sysinfo {

// The queue's side of the health figures.
class QueueStats {
 public:
  virtual ~QueueStats() = default;
  virtual int64_t Rows() const = 0;
  virtual double SizeMB() const = 0;
};

// The figures of a queue that has Rows() and SizeMB() of its own.
template <class Q>
class QueueStatsOf final : public QueueStats {
 public:
  explicit QueueStatsOf(const Q& q) : q_(q) {}
  int64_t Rows() const override { return q_.Rows(); }
  double SizeMB() const override { return q_.SizeMB(); }

 private:
  const Q& q_;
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

struct DiagInput {
  std::vector<netinfo::Source> sources;
  std::string primary;
  bool hasV6 = false;
  const QueueStats* stats = nullptr;   // nullptr: no queue statistics
  int64_t dropped = 0;
  double cycleS = 0;
  bool selfDegraded = false;
};
// The diagnostic report. `values` holds every key (the health figures and
// the source list as plain values too); Encode writes the members in name
// order and those two records in their own field order.
struct Report {
  common::json::Json values;
  Health health;
  std::vector<netinfo::Source> sources;

  std::string Encode(int indent = 0) const;
};
// Runs the report's commands one after another; the context's stop token
// cuts the running one. Nothing here fails the whole: a command that cannot
// run gives "error: ..." in its place, an unreadable file null.
Report Diag(const common::Ctx& ctx, const DiagInput& in);

}  // namespace sysinfo
