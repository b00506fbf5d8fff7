#include "probe/trace_scheduler.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/json.h"
#include "logx/logx.h"
#include "probe/due.h"
#include "probe/judge.h"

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
}  // namespace

std::chrono::seconds TraceTick(const config::Center* cfg) {
  if (!cfg) return kTraceTickMax;
  int64_t shortest = kTraceTickMax.count();
  for (const auto& c : cfg->ChecksOf(config::CheckType::MTR))
    shortest = std::min(shortest, c.IntervalS > 0 ? c.IntervalS : cfg->Mtr.IntervalS);
  return std::chrono::seconds(std::max<int64_t>(1, shortest));
}

TraceScheduler::TraceScheduler(Hooks hooks) : hooks_(std::move(hooks)) {}

void TraceScheduler::Tick() {
  auto cfg = hooks_.config();
  if (!cfg || !hooks_.available()) return;
  bool hasV6 = hooks_.hasV6();
  auto now = hooks_.steady();
  for (const auto& c : cfg->ChecksOf(config::CheckType::MTR)) {
    if (hooks_.paused()) return;
    auto r = hooks_.resolve(c.Address);
    for (int fam : {4, 6}) {
      const std::string& addr = fam == 4 ? r.V4 : r.V6;
      if (addr.empty() || (fam == 6 && !hasV6) || !c.InFamily(fam)) continue;
      auto interval = common::Seconds(static_cast<double>(c.IntervalS > 0 ? c.IntervalS : cfg->Mtr.IntervalS));
      std::string key = akey(c.ID, fam);
      {
        auto last = last_.lock();
        if (auto it = last->find(key); it != last->end() && !Due(it->second, now, interval)) continue;
      }
      // A trace of this key still waiting or running is not queued again.
      auto job = [this, c, fam, addr, count = cfg->Mtr.Count] { planned(c, fam, addr, count); };
      if (jobs_.Submit("plan:" + key, job) == JobQueue::Taken::Queued) (*last_.lock())[key] = now;
    }
  }
  if (auto n = jobs_.TakeDropped()) kLog.Warn("traces: {} not run (queue full)", n);
}

void TraceScheduler::planned(const config::Check& check, int family, const std::string& address, int64_t count) {
  if (check.TraceCount > 0) count = check.TraceCount;
  auto hops = hooks_.trace(address, family, static_cast<int>(count), check.TraceProto);
  if (!hops) {
    if (!hooks_.stopping()) kLog.Warn("mtr {}: {}", address, hops.error());
    return;
  }
  if (!hops->empty()) Route(family, *hops, check);
}

void TraceScheduler::OnEvent(const config::Check& check, int family, const std::string& address,
                             const std::string& phase) {
  if (!hooks_.available()) return;
  auto cfg = hooks_.config();
  int64_t count = cfg ? cfg->Mtr.Count : 10;
  // One event trace per target and family waits at a time; the queue
  // bounds the rest when many targets change state at once.
  jobs_.Submit("event:" + akey(check.ID, family), [this, check, family, address, phase, count] {
    auto hops = hooks_.trace(address, family, static_cast<int>(count), "icmp");
    if (!hops) {
      if (!hooks_.stopping()) kLog.Warn("trace {}: {}", address, hops.error());
      return;
    }
    if (hops->empty()) return;
    std::string payload;
    common::json::Writer w(&payload);
    w.BeginObject().Field("phase", phase).Key("mtr").BeginArray();
    for (const auto& h : *hops) mtr::WriteJSON(w, h);
    w.EndArray().Field("ip", address).EndObject();
    hooks_.event("trace", check.ID, family, payload);
    Route(family, *hops, check);
  });
}

void TraceScheduler::Route(int family, const std::vector<mtr::Hop>& hops, const config::Check& check) {
  auto [asnPath, hash] = mtr::Signature(hops);
  std::string key = fmt::format("{}:{}", check.TargetID, family);
  mtr::Route fresh{hops, asnPath, hash, hooks_.now(), std::nullopt};

  // A planned and an event trace of one route may finish together: the
  // read, the decision and the write of a stored route are one step.
  std::lock_guard lk(routeMu_);
  std::optional<mtr::Route> stored = hooks_.loadRoute(key);
  bool changed = stored && stored->Hash != hash && mtr::Changed(stored, hops, asnPath);
  auto step = mtr::DecideRoute(stored, fresh, changed);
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
    hooks_.event("route_change", check.ID, family, payload);
  }
  if (step.store) hooks_.storeRoute(key, *step.store);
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
  auto h = std::make_shared<Handoff>();
  auto job = [h, trace = std::move(trace)] {
    {
      std::lock_guard lk(h->mu);
      if (h->abandoned) return;
      h->started = true;
    }
    Hops r = trace();
    std::lock_guard lk(h->mu);
    h->result = std::move(r);
    h->cv.notify_all();
  };
  auto key = fmt::format("on-demand:{}", onDemand_.fetch_add(1));
  if (jobs_.Submit(key, std::move(job)) != JobQueue::Taken::Queued)
    return common::Fail("trace queue full ({} waiting)", kTraceBacklog);
  auto giveUp = std::chrono::steady_clock::now() + slotWait;
  std::unique_lock lk(h->mu);
  // A trace that has started ends by its own time limit (or ctx's).
  while (!h->result && !ctx.Done() && (h->started || std::chrono::steady_clock::now() < giveUp))
    h->cv.wait_for(lk, ctx.Token(), std::chrono::milliseconds(200), [&] { return h->result.has_value(); });
  if (h->result) return std::move(*h->result);
  h->abandoned = true;
  if (ctx.Stopped()) return common::Fail("trace not run: service stopping");
  if (ctx.Done()) return common::Fail("trace not run: time limit reached");
  return common::Fail("trace not run: no free trace runner within {}s",
                      std::chrono::duration_cast<std::chrono::seconds>(slotWait).count());
}

}  // namespace probe
