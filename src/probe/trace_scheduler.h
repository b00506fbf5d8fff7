// Path traces: planned ones for every trace target and family on their
// interval, event ones whenever a ping target changes state, at most 4 at
// once and one per key; and what a trace becomes — a "trace" event (event
// traces), and a stored route whose change, once a second differing trace
// confirms it, is a "route_change" event. Running mtr, the state store, the
// resolver and event delivery are the caller's hooks; the clock is a hook
// too, so the scheduling and the route bookkeeping are testable without mtr.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/lock_guarded.h"
#include "common/result.h"
#include "config/center.h"
#include "mtr/mtr.h"
#include "probe/jobs.h"
#include "probe/resolver.h"

namespace probe {

// At most this many traces run at once.
inline constexpr size_t kTraceRunners = 4;
// Traces waiting for a runner; more are dropped (and counted).
inline constexpr size_t kTraceBacklog = 64;
// How long a trace asked for on demand waits for a runner before it gives
// up (a full backlog of scheduled traces could take far longer).
inline constexpr std::chrono::seconds kTraceSlotWait{120};
// How often planned traces are looked at: at most this long apart, and no
// longer apart than the shortest trace interval configured (at least 1 s).
inline constexpr std::chrono::seconds kTraceTickMax{30};
std::chrono::seconds TraceTick(const config::Center* cfg);

class TraceScheduler {
 public:
  struct Hooks {
    std::function<std::shared_ptr<const config::Center>()> config;
    // The busy marker is present: no planned trace starts.
    std::function<bool()> paused = [] { return false; };
    // Whether mtr is installed.
    std::function<bool()> available = [] { return true; };
    std::function<bool()> hasV6 = [] { return false; };
    // The addresses of a trace target (waits a little for a name).
    std::function<Resolution(const std::string& address)> resolve;
    // One trace: mtr toward address in family, `count` probes per hop.
    std::function<common::Result<std::vector<mtr::Hop>>(const std::string& address, int family, int count,
                                                        const std::string& proto)>
        trace;
    // The service is ending: a failed trace is not worth a warning.
    std::function<bool()> stopping = [] { return false; };
    // kind, check ID, family, payload (encoded JSON).
    std::function<void(const std::string&, int64_t, int, std::string)> event;
    // The stored route of "<target id>:<family>", and its replacement.
    std::function<std::optional<mtr::Route>(const std::string& key)> loadRoute;
    std::function<void(const std::string& key, const mtr::Route&)> storeRoute;
    std::function<double()> now;  // Unix seconds, for the stored routes
    std::function<std::chrono::steady_clock::time_point()> steady = [] { return std::chrono::steady_clock::now(); };
  };

  explicit TraceScheduler(Hooks hooks);

  void Start() { jobs_.Start(); }
  void Stop() { jobs_.Stop(); }

  // Queues the planned traces whose interval has passed (the check's, else
  // the configuration's mtr interval).
  void Tick();
  // A ping target changed state (`phase`: the event kind): trace it now.
  void OnEvent(const config::Check& check, int family, const std::string& address, const std::string& phase);
  // Traces refused since the last call because the queue was full.
  int64_t TakeDropped() { return jobs_.TakeDropped(); }
  // Runs one trace asked for on demand in a runner slot shared with the
  // scheduled traces, waiting up to `slotWait` for a free one; fails when
  // the queue is full, no runner came in time, or ctx ends first.
  common::Result<std::vector<mtr::Hop>> RunNow(const common::Ctx& ctx,
                                               std::function<common::Result<std::vector<mtr::Hop>>()> trace,
                                               std::chrono::milliseconds slotWait = kTraceSlotWait);
  // A finished trace against the stored route of the check's target.
  void Route(int family, const std::vector<mtr::Hop>& hops, const config::Check& check);

 private:
  void planned(const config::Check& check, int family, const std::string& address, int64_t count);

  Hooks hooks_;
  // When each planned trace was last queued.
  common::LockGuarded<std::map<std::string, std::chrono::steady_clock::time_point>> last_;
  std::mutex routeMu_;  // one read-decide-write of a stored route at a time
  std::atomic<uint64_t> onDemand_{0};  // names the on-demand jobs
  JobQueue jobs_{"trace", kTraceRunners, kTraceBacklog};
};

}  // namespace probe
