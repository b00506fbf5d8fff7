// The check scheduler: due checks to the job queue, finished ones to rows,
// failure counters and events.
#include "probe/measure/check_scheduler.h"

#include "common/json.h"
#include "logx/logx.h"
#include "probe/measure/due.h"
#include "probe/ticker.h"

namespace probe {

namespace {
constexpr logx::Log kLog{"probe"};

// The checks the scheduler runs on their intervals.
bool scheduled(const config::Check& c) {
  using T = config::CheckType;
  return c.Is(T::DNS) || c.Is(T::TCP) || c.Is(T::HTTP) || c.Is(T::SSL);
}
}  // namespace

void CheckScheduler::Loop() {
  Ticker(p_.clock, common::Ctx(p_.stop), [] { return kCheckTick; }, [this] {
    if (p_.link.Active()) Tick();
  });
}

void CheckScheduler::Tick() {
  auto cfg = p_.cfgs.Current();
  if (!cfg || p_.paused()) return;
  auto now = p_.clock.Steady();
  for (const auto& c : cfg->Checks) {
    if (!scheduled(c)) continue;
    auto interval = common::Seconds(static_cast<double>(c.IntervalS > 0 ? c.IntervalS : 60));
    std::string key = akey(c.ID, 0);
    {
      auto last = last_.lock();
      if (auto it = last->find(key); it != last->end() && !Due(it->second, now, interval)) continue;
    }
    // A check still waiting or running is not started again; one that
    // finds the queue full is due again at the next tick.
    auto job = [this, cfg, c] {
      auto [res, family] = p_.runner.RunCheck(common::Ctx(p_.stop), c, "");
      if (!p_.stop.stop_requested()) Finish(*cfg, c, res, family);
    };
    if (jobs_.Submit(key, std::move(job)) == JobQueue::Taken::Queued) (*last_.lock())[key] = now;
  }
  if (auto n = jobs_.TakeDropped()) kLog.Warn("checks: {} due checks wait for the next tick (queue full)", n);
}

void CheckScheduler::Finish(const config::Center& cfg, const config::Check& check, const checks::CheckResult& res,
                            int family) {
  std::string detail = common::json::Encode(common::json::Json(res.Detail));
  std::string src = p_.net.SourceFor(family);
  p_.rows.AddCheck(CheckRow{p_.clock.NowSeconds(), check.ID, check.Type, res.OK, res.Ms, res.Code, detail, src});
  auto ev = p_.judge.FeedCheck(cfg, check, res.OK, res.Msg);
  if (!ev) return;
  kLog.Info("{} {}: {} ({})", check.Name, check.Type, ev->Kind, res.Msg.empty() ? "none" : res.Msg);
  p_.events.Emit(ev->Kind, check.ID, family, std::move(src), analyzer::ToJSON(*ev));
}

}  // namespace probe
