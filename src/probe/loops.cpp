// Uploads: the threads that drive the outbox (the events thread, the metrics
// flush) and the drain of the disk queue after each successful heartbeat.
#include "probe/probe.h"

namespace probe {

// How long one drain turn may take: the drain runs on the heartbeat thread,
// and a slow center must not keep the heartbeat file, the watchdog and the
// kicks waiting for a whole backlog. What is left goes in the next turn.
std::chrono::milliseconds DrainBudget(std::chrono::seconds heartbeat) {
  auto half = std::chrono::duration_cast<std::chrono::milliseconds>(heartbeat) / 2;
  return std::clamp(half, std::chrono::milliseconds(1000), kDrainTurnBudget);
}

void Probe::eventsLoop(std::stop_token stop) { outbox_->EventsLoop(stop, ctx()); }

void Probe::flushLoop(std::stop_token stop) {
  while (true) {
    auto cfg = config();
    int64_t every = cfg && cfg->Intervals.MetricsFlush >= 1 ? cfg->Intervals.MetricsFlush : 30;
    if (!common::SleepFor(stop, common::Seconds(static_cast<double>(every)))) return;
    outbox_->Flush(ctx());
  }
}

void Probe::drainQueue() { outbox_->Drain(ctx(), DrainBudget(link_->Interval())); }

}  // namespace probe
