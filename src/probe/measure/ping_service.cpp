// The ping cycle: every cycle each distinct target address is pinged once per
// family, the one result fans out into a row per check and the check's
// analyzer, and the self-test judges whether the probe itself is at fault.
// With a late-reply window a cycle is judged once its window has closed,
// while the next cycles already run.
#include "probe/measure/ping_service.h"

#include <algorithm>
#include <malloc.h>

#include <cmath>
#include <exception>

#include "common/gofmt.h"
#include "config/paths.h"
#include "logx/logx.h"
#include "probe/measure/judge.h"

namespace probe {

namespace {
constexpr logx::Log kLog{"probe"};
using namespace std::chrono_literals;

// How long a cycle waits, for all its names together, before it pings what
// it has: targets given as addresses never wait on the resolver.
constexpr auto kCycleLookupWait = 1s;
}  // namespace

PingService::PingService(Parts parts) : p_(parts) {}

void PingService::Restore() {
  if (auto v = p_.state.Get("misc", "self_degraded"); v && v->is_boolean()) st_.lock()->selfDegraded = v->get<bool>();
}

common::Result<std::shared_ptr<icmp::Pinger>> PingService::Pinger(int family, const std::string& src) {
  std::string key = fmt::format("{}:{}", family, src);
  auto ps = pingers_.lock();
  if (auto it = ps->find(key); it != ps->end()) return it->second;
  auto p = icmp::Pinger::New(family, src);
  if (!p) return common::Fail(p.error());
  // The operator's packet budget from the first request on, on-demand pings
  // included; every cycle sets it again from the configuration it measures.
  if (auto cfg = p_.cfgs.Current()) (*p)->SetMaxPps(cfg->Ping.MaxPPS);
  ps->emplace(key, *p);
  return *p;
}

void PingService::ClosePingers() {
  std::map<std::string, std::shared_ptr<icmp::Pinger>> old;
  std::swap(old, *pingers_.lock());
  for (auto& [k, p] : old) p->Close();
}

// Cycles whose late replies may still come, oldest first. Cycles are judged
// in the order they ran; at the orderly end those still waiting are not
// judged (their window did not close: an unfinished cycle measured nothing).
struct PingService::Waiting {
  std::deque<Measured> cycles;
  common::SteadyClock::time_point Ready() const { return cycles.front().ready; }
};

void PingService::Loop(std::stop_token stop) {
  const common::Ctx ctx(stop);
  Waiting waiting;
  auto next = p_.clock.Steady();
  // When the cycle should start if every cycle kept to its length: a cycle
  // that overran makes the next one late.
  auto planned = next;
  while (!stop.stop_requested()) {
    auto now = p_.clock.Steady();
    while (!waiting.cycles.empty() && (waiting.Ready() <= now || waiting.cycles.size() > kMaxWaitingCycles)) {
      try {
        judge(waiting.cycles.front());
      } catch (const std::exception& e) {
        kLog.Error("ping cycle panic: {}", e.what());
      }
      waiting.cycles.pop_front();
    }
    if (now >= next) {
      double lag = std::max(0.0, std::chrono::duration<double>(now - planned).count());
      if (p_.faults) p_.faults->CycleLag(lag, Cycle());
      planned = now + common::Seconds(Cycle());
      next = turn(ctx, waiting);
    }
    auto wake = waiting.cycles.empty() ? next : std::min(next, waiting.Ready());
    if (!p_.clock.SleepUntil(ctx, wake)) return;
  }
}

// One cycle when the link is active; when the next one is due.
common::SteadyClock::time_point PingService::turn(const common::Ctx& ctx, Waiting& waiting) {
  auto start = p_.clock.Steady();
  if (!p_.link.Active()) return start + 2s;
  try {
    if (auto m = measure(ctx)) {
      if (m->ready <= p_.clock.Steady() && waiting.cycles.empty())
        judge(*m);
      else
        waiting.cycles.push_back(std::move(*m));
    }
  } catch (const std::exception& e) {
    kLog.Error("ping cycle panic: {}", e.what());
  }
  // Hand the cycle's temporary memory back to the system.
  malloc_trim(0);
  auto wait = common::Seconds(Cycle()) - (p_.clock.Steady() - start);
  return p_.clock.Steady() + std::max<common::SteadyClock::duration>(wait, 500ms);
}

std::optional<PingService::Measured> PingService::measure(const common::Ctx& ctx) {
  auto cfg = p_.cfgs.Current();
  if (!cfg) return std::nullopt;
  // The configuration's own checks: cfg holds them for the whole cycle.
  const auto& checks = cfg->Checks;
  const auto isPing = [](const config::Check& c) { return c.Is(config::CheckType::Ping); };
  double now = config::Now();
  auto n = p_.net.Get();
  const std::string primary = n.primary;

  if (auto reason = config::Busy(); !reason.empty()) {
    for (const auto& c : checks)
      if (isPing(c)) p_.rows.AddPing(GapRow{now, c.ID, 4, primary, 0, 0, reason});
    return std::nullopt;
  }
  const int count = static_cast<int>(cfg->Ping.Count);

  // Every name is looked up at once; the cycle waits for them together, and
  // at most kCycleLookupWait, then pings what it has.
  {
    std::vector<std::string> names;
    for (const auto& c : checks)
      if (isPing(c)) names.push_back(c.Address);
    p_.names.Prefetch(names);
  }
  const auto lookups = ctx.WithTimeout(kCycleLookupWait);
  Measured m{cfg, PlanPing(checks, cfg->Canaries,
                           [&](const std::string& a) { return p_.names.Resolve(a, lookups, true); }, n.hasV6),
             {}, nullptr, count, now, primary, {}};
  const size_t T = m.plan.Targets();
  if (T == 0) return std::nullopt;

  // Capacity: lengthen the cycle rather than drop targets, and say so once
  // for each new length.
  bool lengthened = false;
  double N = 0;
  {
    auto st = st_.lock();
    N = CapacityCycle(count, T, st->configuredS, cfg->Ping.MaxPPS);
    if (N != st->cycleS) {
      st->cycleS = N;
      lengthened = N > st->configuredS;
    }
  }
  if (lengthened) {
    kLog.Warn("capacity: {} targets × {} > {} pps → cycle {:.0f} s", T, count, std::max<int64_t>(1, cfg->Ping.MaxPPS),
              N);
    std::string payload;
    common::json::Writer(&payload).BeginObject().Field("cycle_s", N).Field("targets", T).EndObject();
    p_.events.Emit("capacity_warning", std::nullopt, std::nullopt, primary, payload);
  }
  pingAll(ctx, m);

  // A cycle cut short by the stop signal measured nothing: its unsent
  // requests are no loss of the targets.
  if (ctx.Stopped()) return std::nullopt;
  m.ready = m.late ? m.late->Final() : p_.clock.Steady();
  return m;
}

// Refusals of one errno passed on per cycle; more say nothing new.
constexpr int kMaxSendErrorsKept = 16;

// Pings the plan's addresses, both families at once, into m.results.
void PingService::pingAll(const common::Ctx& ctx, Measured& m) {
  const auto& ping = m.cfg->Ping;
  icmp::Options opt;
  if (ping.TmaxS > 0) {
    opt.tmax = std::chrono::duration_cast<icmp::Duration>(std::chrono::duration<double>(ping.TmaxS));
    opt.late = m.late = std::make_shared<icmp::LateTally>();
  }
  std::vector<std::pair<int, std::shared_ptr<icmp::Pinger>>> used;
  {
    std::vector<std::jthread> runs;
    for (int fam : {4, 6}) {
      auto& tab = m.plan.table[fam == 6];
      if (tab.empty()) continue;
      auto p = Pinger(fam, fam == 4 ? m.primary : "");
      if (!p) {
        kLog.Error("pinger v{}: {}", fam, p.error());
        continue;
      }
      (*p)->SetMaxPps(ping.MaxPPS);
      used.emplace_back(fam, *p);
      std::vector<icmp::Addr> addrs;
      for (const auto& [a, _] : tab) addrs.push_back(a);
      const int batch = static_cast<int>(ping.Batch);
      runs.emplace_back([&ctx, opt, pg = *p, addrs = std::move(addrs), &out = m.results[fam == 6], n = m.count, batch] {
        out = pg->PingBatches(ctx, addrs, n, batch, 250ms, 1s, opt);
      });
    }
  }
  // The requests the kernel refused, for the verdict of a degradation.
  for (const auto& [fam, pg] : used) {
    std::vector<int> errnos;
    for (const auto& [e, n] : pg->TakeSendErrors())
      errnos.insert(errnos.end(), static_cast<size_t>(std::min<int>(n, kMaxSendErrorsKept)), e);
    if (p_.faults) p_.faults->SendErrors(fam, std::move(errnos));
  }
}

void PingService::judge(Measured& m) {
  if (m.late)
    for (auto& r : m.results) m.late->AddTo(r);
  Judgement verdict = p_.analyzers.JudgePing(m.plan, m.results, m.count, m.now, m.primary, *m.cfg);
  p_.rows.AddPings(std::move(verdict.rows));
  for (const auto& ch : verdict.changes) {
    const auto& c = *ch.check;
    kLog.Info("{} v{} {}: {} (loss {:.1f}%)", c.Name, ch.family, ch.addr, ch.event.Kind, ch.event.Loss);
    p_.events.Emit(ch.event.Kind, c.ID, ch.family, p_.net.SourceFor(ch.family), analyzer::ToJSON(ch.event));
    p_.traces.OnEvent(c, ch.family, ch.addr, ch.event.Kind);
  }
  if (auto n = p_.traces.TakeDropped()) kLog.Warn("traces: {} not run (queue full)", n);
  selfTest(verdict.degraded, verdict.total);
}

void PingService::selfTest(int degraded, int total) {
  std::map<std::string, int> canaries = p_.analyzers.CanariesFailing();
  bool byChecks = total > 2 && degraded >= total * 0.5;
  bool byCanaries = !canaries.empty();
  for (const auto& [k, v] : canaries)
    if (v <= 2) byCanaries = false;
  bool verdict = byChecks || byCanaries;
  {
    auto st = st_.lock();
    if (st->selfDegraded == verdict) return;
    st->selfDegraded = verdict;
  }
  p_.state.Set("misc", "self_degraded", verdict);
  std::string payload;
  if (!verdict) {
    kLog.Warn("SELF-TEST ok: recovered");
    common::json::Writer(&payload).BeginObject().Field("reason", "recovered").EndObject();
    p_.events.Emit("self_ok", std::nullopt, std::nullopt, p_.net.Primary(), payload);
    return;
  }
  std::string reason = byCanaries ? "all canaries unreachable"
                                  : fmt::format("{}/{} checks degraded simultaneously", degraded, total);
  kLog.Warn("SELF-TEST DEGRADED: {}", reason);
  common::json::Writer(&payload).BeginObject().Field("reason", reason).EndObject();
  p_.events.Emit("self_degraded", std::nullopt, std::nullopt, p_.net.Primary(), payload);
  if (p_.faults) p_.faults->SelfDegraded(p_.cfgs.Current());
}

}  // namespace probe
