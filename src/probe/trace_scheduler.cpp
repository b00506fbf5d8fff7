// The trace scheduler: planned and event traces to the job queue, traces to
// events and stored routes, and the on-demand traces in its slots.
#include "probe/trace_scheduler.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/json.h"
#include "logx/logx.h"
#include "probe/due.h"
#include "probe/judge.h"
#include "probe/ticker.h"

namespace probe {

namespace {
constexpr logx::Log kLog{"probe"};

// Both sides of a "route_change" event are written here, so old and new have the same shape. An
// empty AS path becomes null, not an empty string.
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
}  // namespace

// Finds the pause before the next Tick, in seconds. A check without an interval counts with the
// general mtr one. With checks at 600 and 10 the result is 10; with 600 alone it stays at the 30 s
// maximum; an interval of 0 in both places gives 1, which keeps the loop from spinning.
std::chrono::seconds TraceTick(const config::Center* cfg) {
  if (!cfg) return kTraceTickMax;
  int64_t shortest = kTraceTickMax.count();
  for (const auto& c : cfg->ChecksOf(config::CheckType::MTR))
    shortest = std::min(shortest, c.IntervalS > 0 ? c.IntervalS : cfg->Mtr.IntervalS);
  return std::chrono::seconds(std::max<int64_t>(1, shortest));
}

// A missing entry and one that does not parse both come back as no route, so Route treats either
// as a first sighting.
std::optional<mtr::Route> StateRoutes::LoadRoute(const std::string& key) {
  if (auto v = state_.Get("routes", key))
    if (auto r = mtr::ParseRoute(*v)) return std::move(*r);
  return std::nullopt;
}

void StateRoutes::StoreRoute(const std::string& key, const mtr::Route& r) {
  state_.SetRaw("routes", key, mtr::ToJSON(r));
}

// Blocks its thread until the stop token fires. The period is worked out again before each wait,
// so a new configuration changes the pace without a restart. While the link is not active the
// timer keeps running but plans nothing.
void TraceScheduler::Loop() {
  Ticker(p_.clock, common::Ctx(p_.stop), [this] { return TraceTick(p_.cfgs.Current().get()); }, [this] {
    if (p_.link.Active()) Tick();
  });
}

void TraceScheduler::emit(const std::string& kind, int64_t checkID, int family, std::string payload) {
  p_.events.Emit(kind, checkID, family, p_.net.SourceFor(family), std::move(payload));
}

common::Result<std::vector<mtr::Hop>> TraceScheduler::trace(const std::string& address, int family, int64_t count,
                                                            const std::string& proto) {
  TraceSpec spec{address, family, static_cast<int>(count), proto, p_.net.SourceFor(family), 0};
  return p_.tracer.Trace(common::Ctx(p_.stop), spec);
}

// The job may outlive this call when ctx ends first, so ctx and spec are copied into it. Only the
// tracer is held by reference.
common::Result<std::vector<mtr::Hop>> TraceScheduler::Trace(const common::Ctx& ctx, const TraceSpec& spec) {
  return RunNow(ctx, [&tracer = p_.tracer, ctx, spec] { return tracer.Trace(ctx, spec); });
}

void TraceScheduler::Tick() {
  auto cfg = p_.cfgs.Current();
  if (!cfg || !p_.tracer.Available()) return;
  bool hasV6 = p_.net.HasV6();
  // Taken once before the lookups, so the time spent resolving names does not push back the start
  // of the next interval.
  auto now = p_.clock.Steady();
  for (const auto& c : cfg->ChecksOf(config::CheckType::MTR)) {
    // Asked again for each check, so a pause that begins during a pass stops the rest of it.
    if (p_.paused()) return;
    auto r = p_.names.Resolve(c.Address, common::Ctx(p_.stop).WithTimeout(kLookupWait), true);
    for (int fam : {4, 6}) {
      const std::string& addr = fam == 4 ? r.V4 : r.V6;
      if (addr.empty() || (fam == 6 && !hasV6) || !c.InFamily(fam)) continue;
      auto interval = common::Seconds(static_cast<double>(c.IntervalS > 0 ? c.IntervalS : cfg->Mtr.IntervalS));
      std::string key = akey(c.ID, fam);
      {
        // The lock covers only this lookup and is released before the job is submitted.
        auto last = last_.lock();
        if (auto it = last->find(key); it != last->end() && !Due(it->second, now, interval)) continue;
      }
      // A trace of this key still waiting or running is not queued again.
      auto job = [this, c, fam, addr, count = cfg->Mtr.Count] { planned(c, fam, addr, count); };
      // The time is noted only when the job was queued. A trace that was refused keeps its old
      // time and is tried again on the next pass.
      if (jobs_.Submit("plan:" + key, job) == JobQueue::Taken::Queued) (*last_.lock())[key] = now;
    }
  }
  if (auto n = jobs_.TakeDropped()) kLog.Warn("traces: {} not run (queue full)", n);
}

void TraceScheduler::planned(const config::Check& check, int family, const std::string& address, int64_t count) {
  if (check.TraceCount > 0) count = check.TraceCount;
  auto hops = trace(address, family, count, check.TraceProto);
  if (!hops) {
    if (!p_.stop.stop_requested()) kLog.Warn("mtr {}: {}", address, hops.error());
    return;
  }
  // A trace without hops says nothing about the path, so it is not compared with the stored route.
  if (!hops->empty()) Route(family, *hops, check);
}

// Returns once the job is submitted, and the job keeps copies of its arguments. Event traces use
// ICMP and the general count, or 10 before there is a configuration; the check's own protocol and
// count apply to planned traces only.
void TraceScheduler::OnEvent(const config::Check& check, int family, const std::string& address,
                             const std::string& phase) {
  if (!p_.tracer.Available()) return;
  auto cfg = p_.cfgs.Current();
  int64_t count = cfg ? cfg->Mtr.Count : 10;
  // One event trace per target and family waits at a time; the queue
  // bounds the rest when many targets change state at once.
  jobs_.Submit("event:" + akey(check.ID, family), [this, check, family, address, phase, count] {
    auto hops = trace(address, family, count, "icmp");
    if (!hops) {
      if (!p_.stop.stop_requested()) kLog.Warn("trace {}: {}", address, hops.error());
      return;
    }
    if (hops->empty()) return;
    std::string payload;
    common::json::Writer w(&payload);
    w.BeginObject().Field("phase", phase).Key("mtr").BeginArray();
    for (const auto& h : *hops) mtr::WriteJSON(w, h);
    w.EndArray().Field("ip", address).EndObject();
    // Sent before the route is judged, so this trace's "trace" event comes ahead of any
    // "route_change" it confirms.
    emit("trace", check.ID, family, payload);
    Route(family, *hops, check);
  });
}

void TraceScheduler::Route(int family, const std::vector<mtr::Hop>& hops, const config::Check& check) {
  auto [asnPath, hash] = mtr::Signature(hops);
  // The key uses the target, not the check, so checks of one target share a stored route per
  // family: target 12 over IPv4 is "12:4".
  std::string key = fmt::format("{}:{}", check.TargetID, family);
  mtr::Route fresh{hops, asnPath, hash, p_.clock.NowSeconds(), std::nullopt};

  // A planned and an event trace of one route may finish together: the
  // read, the decision and the write of a stored route are one step.
  std::lock_guard lk(routeMu_);
  std::optional<mtr::Route> stored = p_.routes.LoadRoute(key);
  // Equal hashes settle it without a closer look. A different hash alone is not a change yet:
  // mtr::Changed has to agree.
  bool changed = stored && stored->Hash != hash && mtr::Changed(stored, hops, asnPath);
  auto step = mtr::DecideRoute(stored, fresh, changed);
  // This branch reads the stored route, so it relies on DecideRoute confirming a change only when
  // there was one. With none stored, changed goes in as false.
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
  // Without a route in step.store, the stored one stays as it is.
  if (step.store) p_.routes.StoreRoute(key, *step.store);
}

common::Result<std::vector<mtr::Hop>> TraceScheduler::RunNow(
    const common::Ctx& ctx, std::function<common::Result<std::vector<mtr::Hop>>()> trace,
    std::chrono::milliseconds slotWait) {
  using Hops = common::Result<std::vector<mtr::Hop>>;
  struct Handoff {
    std::mutex mu;
    std::condition_variable_any cv;
    bool started = false, abandoned = false;
    std::optional<Hops> result;
  };
  // Shared by the caller and the job, because either may finish first: the caller can give up
  // while the job is still queued or running.
  auto h = std::make_shared<Handoff>();
  auto job = [h, trace = std::move(trace)] {
    {
      std::lock_guard lk(h->mu);
      // Checked and answered under one lock, so a request given up while waiting never starts a
      // trace for nobody.
      if (h->abandoned) return;
      h->started = true;
    }
    // Runs without the lock, so the waiting caller can still wake and notice that ctx has ended.
    Hops r = trace();
    std::lock_guard lk(h->mu);
    h->result = std::move(r);
    h->cv.notify_all();
  };
  // A fresh number for each request keeps two on-demand traces from being taken for the same job.
  auto key = fmt::format("on-demand:{}", onDemand_.fetch_add(1));
  if (jobs_.Submit(key, std::move(job)) != JobQueue::Taken::Queued)
    return common::Fail("trace queue full ({} waiting)", kTraceBacklog);
  auto giveUp = std::chrono::steady_clock::now() + slotWait;
  std::unique_lock lk(h->mu);
  // A trace that has started ends by its own time limit (or ctx's).
  while (!h->result && !ctx.Done() && (h->started || std::chrono::steady_clock::now() < giveUp))
    h->cv.wait_for(lk, ctx.Token(), std::chrono::milliseconds(200), [&] { return h->result.has_value(); });
  // Looked at first, so a result that arrived just as ctx ended is still returned.
  if (h->result) return std::move(*h->result);
  h->abandoned = true;
  if (ctx.Stopped()) return common::Fail("trace not run: service stopping");
  if (ctx.Done()) return common::Fail("trace not run: time limit reached");
  return common::Fail("trace not run: no free trace runner within {}s",
                      std::chrono::duration_cast<std::chrono::seconds>(slotWait).count());
}

}  // namespace probe
