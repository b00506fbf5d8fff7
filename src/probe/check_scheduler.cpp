/*
 * Turns due service checks into jobs and finished jobs into rows and events. Tick queues a job per
 * due check, the job runs the check through a hook, and Finish writes the row and feeds the fail
 * counter shared with the analyzer set. Jobs capture this object, so it must outlive them.
 */
#include "probe/check_scheduler.h"

#include "common/json.h"
#include "logx/logx.h"
#include "probe/due.h"

namespace probe {

namespace {
constexpr logx::Log kLog{"probe"};

// The checks the scheduler runs on their intervals.
bool scheduled(const config::Check& c) {
  using T = config::CheckType;
  return c.Is(T::DNS) || c.Is(T::TCP) || c.Is(T::HTTP) || c.Is(T::SSL);
}
}  // namespace

CheckScheduler::CheckScheduler(common::LockGuarded<AnalyzerSet>& an, Hooks hooks) : an_(an), hooks_(std::move(hooks)) {}

void CheckScheduler::Tick() {
  auto cfg = hooks_.config();
  if (!cfg || hooks_.paused()) return;
  auto now = hooks_.steady();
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
      // The job holds its own copies of the check and the configuration pointer, so a
      // configuration replaced meanwhile does not affect it.
      auto [res, family] = hooks_.run(c);
      if (!hooks_.stopping()) Finish(*cfg, c, res, family);
    };
    // The time is stamped only for a job that was queued, so a refused one stays due.
    if (jobs_.Submit(key, std::move(job)) == JobQueue::Taken::Queued) (*last_.lock())[key] = now;
  }
  if (auto n = jobs_.TakeDropped()) kLog.Warn("checks: {} due checks wait for the next tick (queue full)", n);
}

void CheckScheduler::Finish(const config::Center& cfg, const config::Check& check, const checks::CheckResult& res,
                            int family) {
  std::string detail = common::json::Encode(common::json::Json(res.Detail));
  hooks_.row(CheckRow{hooks_.now(), check.ID, check.Type, res.OK, res.Ms, res.Code, detail, hooks_.source(family)});

  int failCount = analyzer::FromMap(cfg.MergedThresholds(check)).FailCount;
  std::optional<analyzer::Event> ev;
  {
    auto an = an_.lock();
    std::string key = akey(check.ID, 0);
    auto it = an->fails.find(key);
    // A counter is created at the first result; an existing one keeps the limit it has.
    if (it == an->fails.end()) it = an->fails.emplace(key, analyzer::NewFailCounter(failCount)).first;
    // The event is carried out of this block so that logging and the hook run without the set's
    // lock.
    ev = it->second.Feed(res.OK, res.Msg);
  }
  if (!ev) return;
  kLog.Info("{} {}: {} ({})", check.Name, check.Type, ev->Kind, res.Msg);
  hooks_.event(check, family, *ev);
}

}  // namespace probe
