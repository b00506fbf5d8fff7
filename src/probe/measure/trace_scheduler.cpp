// The trace scheduler: planned and event traces to the job queue, traces to
// events and stored routes, and the on-demand traces in its slots.
#include "probe/measure/trace_scheduler.h"

#include <algorithm>
#include <set>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/json.h"
#include "diagnosis/diagnosis.h"
#include "logx/logx.h"
#include "probe/measure/due.h"
#include "probe/measure/judge.h"
#include "probe/ticker.h"

namespace probe {

namespace {
constexpr logx::Log kLog{"probe"};

void writeRoute(common::json::Writer& w, const mtr::Route& r) {
  w.BeginObject().Key("hops").BeginArray();
  for (const auto& h : r.Hops) mtr::WriteJSON(w, h);
  w.EndArray().Key("asn_path");
  if (r.AsnPath.empty()) {
    w.Null();
  } else {
    w.Value(r.AsnPath);
  }
  w.Field("hash", r.Hash).EndObject();
}

// Traces of `family` run over one pinned flow. mtr cannot match the answers
// to pinned UDP probes over IPv6, so IPv6 keeps the unpinned traces.
bool pinned(const config::Center& cfg, int family) { return cfg.Diagnosis.PinnedTraces && family == 4; }

// A route watch in the state file: {"pending":[…],"route":[[…],…],"streak":n}.
common::json::Json watchJSON(const diagnosis::RouteWatch& w) {
  return common::json::Json{{"pending", w.Pending}, {"route", w.Route}, {"streak", w.Streak}};
}

std::optional<diagnosis::AsPath> asPath(const common::json::Json& j) {
  if (!j.is_array() || j.size() > diagnosis::kMaxHops) return std::nullopt;
  diagnosis::AsPath p;
  for (const auto& a : j) {
    // One bad element rejects the whole path. The type test comes first and refuses -1; the range
    // test then refuses 4294967296, which the cast below would turn into 0.
    if (!a.is_number_unsigned() || a.get<uint64_t>() > UINT32_MAX) return std::nullopt;
    p.push_back(static_cast<uint32_t>(a.get<uint64_t>()));
  }
  return p;
}

// Nothing for a record of any other shape or beyond the bounds (the watch
// then starts again from the next trace).
std::optional<diagnosis::RouteWatch> parseWatch(const common::json::Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto route = j.find("route");
  auto pending = j.find("pending");
  auto streak = j.find("streak");
  if (route == j.end() || !route->is_array() || route->size() > diagnosis::kMaxRoutePaths) return std::nullopt;
  if (pending == j.end() || streak == j.end() || !streak->is_number_integer()) return std::nullopt;
  diagnosis::RouteWatch w;
  for (const auto& p : *route) {
    auto path = asPath(p);
    if (!path) return std::nullopt;
    w.Route.push_back(std::move(*path));
  }
  auto pend = asPath(*pending);
  if (!pend) return std::nullopt;
  w.Pending = std::move(*pend);
  // An out-of-range streak is pulled into bounds rather than rejected: -3 becomes 0, and a large
  // one becomes kConfirmTraces.
  w.Streak = static_cast<int>(std::clamp<int64_t>(streak->get<int64_t>(), 0, diagnosis::kConfirmTraces));
  return w;
}
}  // namespace

// Trace checks at 300 s and 10 s give a 10 s tick; one at 300 s alone gives 30 s. A check without
// an interval counts with the mtr default, and the result is at least 1 s so that the loop cannot
// spin.
std::chrono::seconds TraceTick(const config::Center* cfg) {
  if (!cfg) return kTraceTickMax;
  int64_t shortest = kTraceTickMax.count();
  for (const auto& c : cfg->ChecksOf(config::CheckType::MTR))
    shortest = std::min(shortest, c.IntervalS > 0 ? c.IntervalS : cfg->Mtr.IntervalS);
  return std::chrono::seconds(std::max<int64_t>(1, shortest));
}

// A record that ParseRoute rejects reads as no route at all, so callers then treat the next trace
// as the first.
std::optional<mtr::Route> StateRoutes::LoadRoute(const std::string& key) {
  if (auto v = state_.Get("routes", key))
    if (auto r = mtr::ParseRoute(*v)) return std::move(*r);
  return std::nullopt;
}

void StateRoutes::StoreRoute(const std::string& key, const mtr::Route& r) {
  state_.SetRaw("routes", key, mtr::ToJSON(r));
}

std::optional<diagnosis::RouteWatch> StateRoutes::LoadWatch(const std::string& key) {
  if (auto v = state_.Get("route_watch", key)) return parseWatch(*v);
  return std::nullopt;
}

void StateRoutes::StoreWatch(const std::string& key, const diagnosis::RouteWatch& w) {
  state_.Set("route_watch", key, watchJSON(w));
}

void StateRoutes::Sync(const config::Center& cfg) {
  std::set<std::string> live;
  // Checks of every type count here, not just the trace checks, because event traces of ping
  // targets store routes too. Both families are kept even if the check allows only one.
  for (const auto& c : cfg.Checks)
    for (int fam : {4, 6}) live.insert(RouteKey(c, fam));
  for (const char* section : {"routes", "route_watch"})
    for (const auto& k : state_.Keys(section))
      if (!live.contains(k)) state_.Delete(section, k);
}

void TraceScheduler::Loop() {
  // The interval is handed over as a function, not a value, so that it can follow a newly applied
  // configuration.
  Ticker(p_.clock, common::Ctx(p_.stop), [this] { return TraceTick(p_.cfgs.Current().get()); }, [this] {
    if (p_.link.Active()) Tick();
  });
}

void TraceScheduler::emit(const std::string& kind, int64_t checkID, int family, std::string payload) {
  p_.events.Emit(kind, checkID, family, p_.net.SourceFor(family), std::move(payload));
}

common::Result<std::vector<mtr::Hop>> TraceScheduler::trace(const config::Center& cfg, const config::Check& check,
                                                            int family, const std::string& address, int64_t count,
                                                            const std::string& proto) {
  TraceSpec spec{address, family, static_cast<int>(count), proto, p_.net.SourceFor(family), 0};
  // Pinning overrides the protocol the caller asked for: an "icmp" event trace over IPv4 becomes
  // UDP. The ports come from the route key alone, so planned and event traces of one target use
  // the same flow and their paths can be compared.
  if (pinned(cfg, family)) {
    auto ports = diagnosis::PinnedPorts(RouteKey(check, family));
    spec.proto = "udp";
    spec.port = ports.Dst;
    spec.srcPort = ports.Src;
  }
  return p_.tracer.Trace(common::Ctx(p_.stop), spec);
}

common::Result<std::vector<mtr::Hop>> TraceScheduler::Trace(const common::Ctx& ctx, const TraceSpec& spec) {
  // The job holds its own copies of ctx and spec, since a started trace can outlast the caller
  // when ctx ends first.
  return RunNow(ctx, [&tracer = p_.tracer, ctx, spec] { return tracer.Trace(ctx, spec); });
}

void TraceScheduler::Tick() {
  auto cfg = p_.cfgs.Current();
  if (!cfg || !p_.tracer.Available()) return;
  bool hasV6 = p_.net.HasV6();
  // Read once, so the slow name lookups below do not shift the due times of later checks within
  // the same tick.
  auto now = p_.clock.Steady();
  for (const auto& c : cfg->ChecksOf(config::CheckType::MTR)) {
    // Asked again before each check, so a marker that appears midway stops the rest of the tick.
    // Jobs already queued still run.
    if (p_.paused()) return;
    auto r = p_.names.Resolve(c.Address, common::Ctx(p_.stop).WithTimeout(kLookupWait), true);
    for (int fam : {4, 6}) {
      const std::string& addr = fam == 4 ? r.V4 : r.V6;
      if (addr.empty() || (fam == 6 && !hasV6) || !c.InFamily(fam)) continue;
      auto interval = common::Seconds(static_cast<double>(c.IntervalS > 0 ? c.IntervalS : cfg->Mtr.IntervalS));
      std::string key = akey(c.ID, fam);
      {
        // A key not seen before is due at once. The lock covers only this look and is released
        // before the job is submitted.
        auto last = last_.lock();
        if (auto it = last->find(key); it != last->end() && !Due(it->second, now, interval)) continue;
      }
      // A trace of this key still waiting or running is not queued again.
      auto job = [this, c, fam, addr, count = cfg->Mtr.Count] { planned(c, fam, addr, count); };
      // The time is noted only when the job was queued; a refused one stays due and is tried again
      // on the next tick. The "plan:" prefix keeps planned jobs apart from event jobs of the same
      // check and family.
      if (jobs_.Submit("plan:" + key, job) == JobQueue::Taken::Queued) (*last_.lock())[key] = now;
    }
  }
  if (auto n = jobs_.TakeDropped()) kLog.Warn("traces: {} not run (queue full)", n);
}

void TraceScheduler::planned(const config::Check& check, int family, const std::string& address, int64_t count) {
  // The job may have waited in the queue: pinning follows the configuration of now, while check,
  // address and default count are those copied when it was queued.
  auto cfg = p_.cfgs.Current();
  if (!cfg) return;
  if (check.TraceCount > 0) count = check.TraceCount;
  auto hops = trace(*cfg, check, family, address, count, check.TraceProto);
  if (!hops) {
    if (!p_.stop.stop_requested()) kLog.Warn("mtr {}: {}", address, hops.error());
    return;
  }
  // An empty trace says nothing about the path, so it must not reach the follower or replace a
  // stored route.
  if (hops->empty()) return;
  if (p_.follower) p_.follower->Planned(check, family, address, *hops);
  Route(family, *hops, check, address);
}

void TraceScheduler::OnEvent(const config::Check& check, int family, const std::string& address,
                             const std::string& phase) {
  auto cfg = p_.cfgs.Current();
  if (!cfg) return;
  if (!p_.tracer.Available()) {
    // The follower is told even without a tracer, with no hops, so that it need not wait for a
    // trace that will not come.
    if (p_.follower) p_.follower->Traced(cfg, check, family, address, phase, std::nullopt);
    return;
  }
  // One event trace per target and family waits at a time; the queue
  // bounds the rest when many targets change state at once.
  jobs_.Submit("event:" + akey(check.ID, family), [this, cfg, check, family, address, phase] {
    // Event traces take the configured count and ICMP, not the check's own TraceCount and
    // TraceProto, and use the configuration held since the event.
    auto hops = trace(*cfg, check, family, address, cfg->Mtr.Count, "icmp");
    if (!hops) {
      if (!p_.stop.stop_requested()) kLog.Warn("trace {}: {}", address, hops.error());
    }
    if (p_.follower)
      p_.follower->Traced(cfg, check, family, address, phase,
                          hops && !hops->empty() ? std::optional(*hops) : std::nullopt);
    if (!hops || hops->empty()) return;
    std::string payload;
    common::json::Writer w(&payload);
    w.BeginObject().Field("phase", phase).Key("mtr").BeginArray();
    for (const auto& h : *hops) mtr::WriteJSON(w, h);
    w.EndArray().Field("ip", address).EndObject();
    // Emitted before the route bookkeeping, so the "trace" event precedes a route change found in
    // the same trace.
    emit("trace", check.ID, family, payload);
    Route(family, *hops, check, address);
  });
}

void TraceScheduler::Route(int family, const std::vector<mtr::Hop>& hops, const config::Check& check,
                           const std::string& address) {
  auto cfg = p_.cfgs.Current();
  if (cfg && pinned(*cfg, family)) {
    watchRoute(*cfg, family, hops, check, address.empty() ? check.Address : address);
    return;
  }
  confirmRoute(family, hops, check);
}

void TraceScheduler::confirmRoute(int family, const std::vector<mtr::Hop>& hops, const config::Check& check) {
  auto [asnPath, hash] = mtr::Signature(p_.asn, hops);
  std::string key = RouteKey(check, family);
  mtr::Route fresh{hops, asnPath, hash, p_.clock.NowSeconds(), std::nullopt};

  // A planned and an event trace of one route may finish together: the
  // read, the decision and the write of a stored route are one step.
  std::lock_guard lk(routeMu_);
  std::optional<mtr::Route> stored = p_.routes.LoadRoute(key);
  // mtr::Changed is asked only when a route is stored and the hashes differ; equal hashes settle
  // it as unchanged.
  bool changed = stored && stored->Hash != hash && mtr::Changed(p_.asn, stored, hops, asnPath);
  auto step = mtr::DecideRoute(stored, fresh, changed);
  // This branch reads `stored` without a test, so DecideRoute may confirm a change only if there
  // was a stored route.
  if (step.confirmed) {
    kLog.Info("route change {} v{}: {} → {}", check.Name, family, mtr::PathText(stored->AsnPath),
              mtr::PathText(asnPath));
    std::string payload;
    common::json::Writer w(&payload);
    w.BeginObject().Key("old");
    writeRoute(w, *stored);
    w.Key("new");
    writeRoute(w, fresh);
    w.EndObject();
    emit("route_change", check.ID, family, payload);
  }
  if (step.store) p_.routes.StoreRoute(key, *step.store);
}

diagnosis::PinnedTrace TraceScheduler::pinnedTrace(const std::vector<mtr::Hop>& hops) const {
  std::vector<std::pair<int, std::string>> seen;
  for (const auto& h : hops) seen.emplace_back(h.N, h.Host);
  return {diagnosis::IsUnstable(seen), diagnosis::NormalizeAsPath(mtr::AsnPath(p_.asn, hops))};
}

// Test and mark happen under one lock, so two traces finishing together cannot both start a sweep.
// The time is set when the sweep is granted, so a failed one uses up its interval too: with 300 s,
// a request after 299 s is refused and one after 300 s passes.
bool TraceScheduler::sweepDue(const std::string& key, std::chrono::seconds interval) {
  auto now = p_.clock.Steady();
  auto swept = swept_.lock();
  if (auto it = swept->find(key); it != swept->end() && now - it->second < interval) return false;
  (*swept)[key] = now;
  return true;
}

void TraceScheduler::watchRoute(const config::Center& cfg, int family, const std::vector<mtr::Hop>& hops,
                                const config::Check& check, const std::string& address) {
  std::string key = RouteKey(check, family);
  auto [asnPath, hash] = mtr::Signature(p_.asn, hops);
  mtr::Route fresh{hops, asnPath, hash, p_.clock.NowSeconds(), std::nullopt};
  diagnosis::PinnedStep step;
  {
    // The lock is held for this step and again after the sweep, but not during it: the sweep runs
    // several traces, and other runners must be able to record their routes meanwhile.
    std::lock_guard lk(routeMu_);
    auto watch = p_.routes.LoadWatch(key).value_or(diagnosis::RouteWatch{});
    auto before = watch;
    step = diagnosis::OnPinned(watch, pinnedTrace(hops));
    if (watch != before) p_.routes.StoreWatch(key, watch);
    // The first trace of a key is stored whatever the step says, so that a later change has an old
    // route to show.
    if (step.Store || !p_.routes.LoadRoute(key)) p_.routes.StoreRoute(key, fresh);
  }
  auto interval = std::chrono::seconds(check.IntervalS > 0 ? check.IntervalS : cfg.Mtr.IntervalS);
  // sweepDue comes second because asking it uses up the interval; a step that wants no sweep must
  // not do so.
  if (!step.Sweep || !sweepDue(key, interval)) return;
  // The sweep runs in this runner, one flow after another.
  std::vector<diagnosis::PinnedTrace> sweep;
  int count = static_cast<int>(check.TraceCount > 0 ? check.TraceCount : cfg.Mtr.Count);
  for (auto ports : diagnosis::SweepPorts(key)) {
    // Leaving here drops the partial sweep: OnSweep is not asked, and the watch stays as the first
    // step saved it.
    if (p_.stop.stop_requested()) return;
    TraceSpec spec{address, family, count, "udp", p_.net.SourceFor(family), ports.Dst, ports.Src};
    // The tracer is called directly, as this job already holds a runner slot; going through RunNow
    // would need a second one. Failed and empty traces are left out, so `sweep` can be shorter
    // than the list of ports, or empty.
    if (auto r = p_.tracer.Trace(common::Ctx(p_.stop), spec); r && !r->empty()) sweep.push_back(pinnedTrace(*r));
  }
  std::lock_guard lk(routeMu_);
  // Loaded again because another trace of this key may have changed the watch during the sweep.
  auto watch = p_.routes.LoadWatch(key).value_or(diagnosis::RouteWatch{});
  auto out = diagnosis::OnSweep(watch, sweep);
  p_.routes.StoreWatch(key, watch);
  // No kind means no event, and the stored route stays; only the watch has been updated.
  if (out.Kind.empty()) return;
  auto stored = p_.routes.LoadRoute(key);
  kLog.Info("{} {} v{}: {} → {}", out.Kind == "route_change" ? "route change" : "ECMP shift", check.Name, family,
            stored ? mtr::PathText(stored->AsnPath) : "-", mtr::PathText(asnPath));
  std::string payload;
  common::json::Writer w(&payload);
  w.BeginObject().Key("old");
  writeRoute(w, stored ? *stored : fresh);
  w.Key("new");
  writeRoute(w, fresh);
  w.EndObject();
  emit(out.Kind, check.ID, family, payload);
  // Either kind of event makes the new route the stored one, so the next change is reported
  // against it.
  p_.routes.StoreRoute(key, fresh);
}

common::Result<std::vector<mtr::Hop>> TraceScheduler::RunNow(
    const common::Ctx& ctx, std::function<common::Result<std::vector<mtr::Hop>>()> trace,
    std::chrono::milliseconds slotWait) {
  using Hops = common::Result<std::vector<mtr::Hop>>;
  // Shared by the job and the waiting caller, since either may finish first. Its fields are read
  // and written under `mu`.
  struct Handoff {
    std::mutex mu;
    std::condition_variable_any cv;
    bool started = false, abandoned = false;
    std::optional<Hops> result;
  };
  auto h = std::make_shared<Handoff>();
  auto job = [h, trace = std::move(trace)] {
    {
      std::lock_guard lk(h->mu);
      // The caller has already returned a failure, so the slot is freed without running the trace.
      if (h->abandoned) return;
      h->started = true;
    }
    // Run without the lock, so that the caller can keep checking its time limit and ctx.
    Hops r = trace();
    std::lock_guard lk(h->mu);
    h->result = std::move(r);
    h->cv.notify_all();
  };
  // The running number makes each key different, so the queue does not take two on-demand traces
  // for the same job.
  auto key = fmt::format("on-demand:{}", onDemand_.fetch_add(1));
  if (jobs_.Submit(key, std::move(job)) != JobQueue::Taken::Queued)
    return common::Fail("trace queue full ({} waiting)", kTraceBacklog);
  auto giveUp = std::chrono::steady_clock::now() + slotWait;
  // Starting a job does not wake the caller, so the loop looks again at least every 200 ms. A
  // trace that starts after 119 of 120 s is still awaited; one not started by then is given up.
  std::unique_lock lk(h->mu);
  // A trace that has started ends by its own time limit (or ctx's).
  while (!h->result && !ctx.Done() && (h->started || std::chrono::steady_clock::now() < giveUp))
    h->cv.wait_for(lk, ctx.Token(), std::chrono::milliseconds(200), [&] { return h->result.has_value(); });
  // Looked at before ctx, so a result that arrived just as ctx ended is still returned.
  if (h->result) return std::move(*h->result);
  // Set with the lock still held, so a job in the queue either sees it and quits or has already
  // started. A started trace runs on and its result is discarded.
  h->abandoned = true;
  if (ctx.Stopped()) return common::Fail("trace not run: service stopping");
  if (ctx.Done()) return common::Fail("trace not run: time limit reached");
  return common::Fail("trace not run: no free trace runner within {}s",
                      std::chrono::duration_cast<std::chrono::seconds>(slotWait).count());
}

}  // namespace probe
