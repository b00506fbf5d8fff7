// Path traces: planned ones for every trace target and family on their
// interval, event ones whenever a ping target changes state, at most 4 at
// once and one per key; and what a trace becomes — a "trace" event (event
// traces), and a stored route whose change, once a second differing trace
// confirms it, is a "route_change" event. The tracer, the stored routes, the
// names and event delivery are the service's parts; the clock too, so the
// scheduling and the route bookkeeping are testable without mtr.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/clock.h"
#include "common/lock_guarded.h"
#include "common/result.h"
#include "config/center.h"
#include "config/state.h"
#include "diagnosis/route.h"
#include "mtr/mtr.h"
#include "probe/view/config_holder.h"
#include "probe/measure/jobs.h"
#include "probe/view/net_view.h"
#include "probe/ports.h"
#include "probe/measure/resolver.h"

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

// The routes in the state file's "routes" section.
class StateRoutes final : public RouteStore {
 public:
  explicit StateRoutes(config::State& state) : state_(state) {}
  std::optional<mtr::Route> LoadRoute(const std::string& key) override;
  void StoreRoute(const std::string& key, const mtr::Route& route) override;
  // In the "route_watch" section, which only pinned traces write.
  std::optional<diagnosis::RouteWatch> LoadWatch(const std::string& key) override;
  void StoreWatch(const std::string& key, const diagnosis::RouteWatch& watch) override;
  // Forgets the routes and watches of targets no check of `cfg` has.
  void Sync(const config::Center& cfg);

 private:
  config::State& state_;
};

// A Tracer itself too: the traces asked for on demand run in its slots.
class TraceScheduler final : public Tracer {
 public:
  // What a trace reads, how it runs, and where its results go.
  struct Parts {
    const ConfigHolder& cfgs;
    const NetView& net;  // IPv6 reachability, the source of an event
    NameLookup& names;
    Tracer& tracer;
    EventSink& events;
    RouteStore& routes;
    const LinkStanding& link;
    const common::Clock& clock;
    // The AS numbers of the hops.
    const mtr::AsnDB& asn;
    // The service's end: a failed trace is then not worth a warning.
    std::stop_token stop;
    // The busy marker is present: no planned trace starts.
    std::function<bool()> paused = [] { return false; };
    // Told of every event trace (or of one that could not run).
    FaultFollower* follower = nullptr;
  };

  explicit TraceScheduler(Parts parts) : p_(std::move(parts)) {}

  void Start() { jobs_.Start(); }
  void Stop() { jobs_.Stop(); }

  // Ticks every TraceTick while the link is active, until stopped.
  void Loop();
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
  // Tracer: whether the service's tracer can run, and one trace in a slot
  // (RunNow with kTraceSlotWait).
  bool Available() const override { return p_.tracer.Available(); }
  common::Result<std::vector<mtr::Hop>> Trace(const common::Ctx& ctx, const TraceSpec& spec) override;
  // A finished trace against the stored route of the check's target
  // (`address`: where the trace went, for the sweep of pinned traces).
  void Route(int family, const std::vector<mtr::Hop>& hops, const config::Check& check,
             const std::string& address = "");

 private:
  void planned(const config::Check& check, int family, const std::string& address, int64_t count);

  // One trace of the schedule's own from the family's source, over the
  // check's pinned flow when the configuration asks for pinned traces.
  common::Result<std::vector<mtr::Hop>> trace(const config::Center& cfg, const config::Check& check, int family,
                                              const std::string& address, int64_t count, const std::string& proto);
  // The route bookkeeping of unpinned traces: a change confirmed by a
  // second differing trace.
  void confirmRoute(int family, const std::vector<mtr::Hop>& hops, const config::Check& check);
  // The route watch of pinned traces: a new path on kConfirmTraces traces in
  // a row, then a sweep of other flows tells a route change from an ECMP
  // shift.
  void watchRoute(const config::Center& cfg, int family, const std::vector<mtr::Hop>& hops,
                  const config::Check& check, const std::string& address);
  diagnosis::PinnedTrace pinnedTrace(const std::vector<mtr::Hop>& hops) const;
  // Whether the sweep of `key` may run now: once per planned interval.
  bool sweepDue(const std::string& key, std::chrono::seconds interval);
  void emit(const std::string& kind, int64_t checkID, int family, std::string payload);

  Parts p_;
  // When each planned trace was last queued.
  common::LockGuarded<std::map<std::string, std::chrono::steady_clock::time_point>> last_;
  std::mutex routeMu_;  // one read-decide-write of a stored route at a time
  // When each key's last sweep started.
  common::LockGuarded<std::map<std::string, std::chrono::steady_clock::time_point>> swept_;
  std::atomic<uint64_t> onDemand_{0};  // names the on-demand jobs
  JobQueue jobs_{"trace", kTraceRunners, kTraceBacklog};
};

}  // namespace probe
