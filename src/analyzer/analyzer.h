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
  // Brings `text` up to ToJSON(Persist()). When it is the text this analyzer
  // wrote last, only what changed since is written: the counts, the samples
  // gone from the front, those added at the back. Any other text is written
  // anew. Returns whether the text changed.
  bool WriteStored(std::string& text);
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
  int bad() const { return bad_; }
  int good() const { return good_; }
  std::vector<Sample> hist() const { return hist_.ToVector(); }

 private:
  // The stored text up to the history's first sample.
  std::string storedHead() const;
  void appendSamples(std::string& out, size_t from, bool comma) const;
  struct Stored;
  size_t cutEnd(const std::string& text, const Stored& was, uint64_t gone) const;

  int bad_ = 0;
  int good_ = 0;
  History hist_;  // good cycles, oldest first
  int minN_ = 12;
  // Samples ever added to and dropped from the history.
  uint64_t added_ = 0, dropped_ = 0;
  // What WriteStored last wrote: the text's length, where its samples start,
  // and the counts of samples added and dropped then.
  struct Stored {
    bool valid = false;
    size_t len = 0, histAt = 0;
    uint64_t added = 0, dropped = 0;
  } stored_;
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
