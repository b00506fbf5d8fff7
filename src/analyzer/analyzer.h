// Loss and latency verdicts per target: turns the per-cycle ping summaries
// of one target and family into "ok" or "degraded", with hysteresis and an
// RTT limit drawn from the target's own recent history (the baseline).
//
// A cycle is bad when its loss reaches LossPct or its average RTT exceeds
// max(RttFactor × baseline, baseline + RttAddMs); BadCycles bad cycles in a
// row degrade a target, GoodCycles good ones recover it, and each change of
// state yields one Event. FailCounter does the same for pass/fail service
// checks. Pure logic: the caller passes the time in and holds its own lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "analyzer/history.h"
#include "common/json.h"
#include "common/result.h"
#include "icmp/ping.h"

namespace analyzer {

struct Thresholds {
  int BadCycles = 3;
  int GoodCycles = 5;
  double LossPct = 20;
  double RttFactor = 1.5;
  double RttAddMs = 20;
  int FailCount = 2;

  bool operator==(const Thresholds&) const = default;
};

// Reads "bad_cycles", "good_cycles", "loss_pct", "rtt_factor", "rtt_add_ms"
// and "fail_count" from a merged thresholds map. A value that is not a
// number keeps the default; the counts are truncated and at least 1.
Thresholds FromMap(const common::json::JsonMap& m);

// A change of state.
struct Event {
  std::string Kind;               // "degraded" or "recovered"
  double Loss = 0;                // loss % of the deciding cycle, one decimal
  std::optional<double> Rtt;      // its average RTT, ms
  std::optional<double> Baseline; // the baseline then, ms, two decimals
  std::string Detail;             // FailCounter only: the check's result

  bool operator==(const Event&) const = default;
};
// {"kind","loss","rtt","baseline"[,"detail"]}
void WriteJSON(common::json::Writer& w, const Event& e);
std::string ToJSON(const Event& e);

// The stored form of a Check or a FailCounter.
struct Persisted {
  std::string State;
  int Bad = 0;
  int Good = 0;
  std::optional<std::vector<Sample>> Hist;  // null for a FailCounter

  bool operator==(const Persisted&) const = default;
};
// {"state","bad","good","hist"}
void WriteJSON(common::json::Writer& w, const Persisted& p);
std::string ToJSON(const Persisted& p);
// Reads a stored record; unknown members are ignored, names match without
// regard to case.
common::Result<Persisted> ParsePersisted(const common::json::Json& j);

inline constexpr const char* kOK = "ok";
inline constexpr const char* kDegraded = "degraded";

// The analyzer of one target and family.
class Check {
 public:
  static Check New(const Thresholds& thr);
  // Rebuilds an analyzer from its stored form, keeping the samples of the
  // last hour before `now`.
  static Check Restore(const Thresholds& thr, const Persisted& p, double now);

  Persisted Persist() const;
  // Appends ToJSON(Persist()) to `out`, written straight from the coded
  // history.
  void AppendStored(std::string& out) const;
  // The median of the history's averages; none below 12 samples.
  std::optional<double> Baseline() const;
  // Takes one cycle's summary at time `now` (Unix seconds); returns the
  // event when the state changed.
  std::optional<Event> Feed(const icmp::Result& r, double now);

  Thresholds Thr;
  std::string State = kOK;

  // Whether the cycle is bad, and the baseline it was judged against.
  struct Verdict {
    bool bad = false;
    std::optional<double> baseline;
  };
  Verdict isBad(const icmp::Result& r) const;
  // Drops samples older than an hour and keeps at most the newest 720.
  void prune(double now);
  // Drops the samples older than an hour only.
  void Age(double now);
  int bad() const { return bad_; }
  int good() const { return good_; }
  std::vector<Sample> hist() const { return hist_.ToVector(); }
  const History& history() const { return hist_; }

 private:
  int bad_ = 0;
  int good_ = 0;
  History hist_;  // good cycles, oldest first
  int minN_ = 12;
};

// Pass/fail counter of a service check: degraded after N failures in a row,
// recovered by the first success.
struct FailCounter {
  int N = 1;
  int Fails = 0;
  std::string State = kOK;

  std::optional<Event> Feed(bool ok, const std::string& detail);
  // {state, Bad = Fails, Good 0, Hist null}
  Persisted Persist() const;
};
FailCounter NewFailCounter(int n);

}  // namespace analyzer
