// Uploads: the events thread, the metrics flush, the drain of the disk queue
// after each successful heartbeat, and the spill of memory into the queue at
// the orderly end.
#include "logx/logx.h"
#include "common/test_setting.h"
#include "probe/probe.h"

namespace probe {

namespace {
constexpr logx::Log kLog{"probe"};
using namespace std::chrono_literals;

std::string encode(const Event& e) {
  std::string out;
  common::json::Writer w(&out);
  e.Write(w);
  return out;
}
}  // namespace

void Probe::eventsLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto batch = events_.TakeBatch(stop, 50);
    if (batch.empty()) return;
    std::vector<std::string> encoded;
    encoded.reserve(batch.size());
    for (const auto& e : batch) encoded.push_back(encode(e));
    auto st = client_->Events(ctx(), api::JSONBody::Raw(EventsBatch(encoded)));
    if (st) continue;
    if (st.error().Is(api::ErrUnauthorized)) {
      authFail("events");
      kLog.Warn("events: dropped {} events the center refused (401)", encoded.size());
      continue;
    }
    kLog.Warn("events upload failed ({}) → queue", st.error());
    for (const auto& e : encoded)
      if (auto pushed = q_->Push(queue::kEvents, e); !pushed) kLog.Error("queue: {}", pushed.error());
    if (auto line = outage_.Failed(st.error().text(), static_cast<int64_t>(encoded.size()))) kLog.Warn("{}", *line);
  }
}

void Probe::flushLoop(std::stop_token stop) {
  while (true) {
    auto cfg = config();
    int64_t every = cfg && cfg->Intervals.MetricsFlush >= 1 ? cfg->Intervals.MetricsFlush : 30;
    if (!common::SleepFor(stop, common::Seconds(static_cast<double>(every)))) return;
    flushMetrics();
  }
}

void Probe::flushMetrics() {
  Pending taken;
  {
    auto p = pend_.lock();
    if (p->ping.empty() && p->check.empty()) return;
    std::swap(taken, *p);
  }
  std::string batch = MetricsBatch(taken.ping, taken.check);
  std::string key = api::NewIdem();
  auto st = client_->Metrics(ctx(), api::JSONBody::Raw(batch), key);
  if (st) return;
  auto rows = static_cast<int64_t>(taken.ping.size() + taken.check.size());
  if (st.error().Is(api::ErrUnauthorized)) {
    authFail("metrics");
    kLog.Warn("metrics: dropped {} rows the center refused (401)", rows);
    return;
  }
  kLog.Warn("metrics upload failed ({}) → queue", st.error());
  if (auto pushed = q_->Push(queue::kMetrics, QueuedMetrics(key, batch)); !pushed)
    kLog.Error("queue: {}", pushed.error());
  if (auto line = outage_.Failed(st.error().text(), rows)) kLog.Warn("{}", *line);
}

// Sends one batch popped from the queue; counts the rows it carried.
common::Status Probe::sendQueued(const common::Ctx& turn, std::string_view stream, const queue::Batch& b,
                                 int64_t& rows) {
  if (stream != queue::kMetrics) {
    auto st = client_->Events(turn, api::JSONBody::Raw(EventsBatch(b.Bodies)));
    if (st) rows += static_cast<int64_t>(b.Bodies.size());
    return st;
  }
  for (const auto& body : b.Bodies) {
    auto q = ParseQueuedMetrics(body);
    if (!q) {
      kLog.Warn("queue: skipped a metrics entry that is not a queued batch");
      continue;
    }
    // Re-sent exactly as first built, under its first key.
    if (auto st = client_->Metrics(turn, api::JSONBody::Raw(q->Batch), q->Idem); !st) return st;
    rows += q->Rows;
  }
  return common::Ok();
}

namespace {
// How long one drain turn may take: the drain runs on the heartbeat thread,
// and a slow center must not keep the heartbeat file, the watchdog and the
// kicks waiting for a whole backlog. What is left goes in the next turn.
std::chrono::milliseconds drainBudget() { return common::TestSetting("VELTO_TEST_DRAIN_BUDGET_S", kDrainTurnBudget); }
}  // namespace

void Probe::logBudgetUsed(int64_t rows) {
  if (stop_.stop_requested()) return;
  kLog.Info("queue drain: turn budget used after {} rows, {} queue rows left for the next turn", rows, q_->Rows());
}

void Probe::drainQueue() {
  double start = config::Now();
  auto turn = ctx().WithTimeout(drainBudget());
  int64_t rows = 0;
  for (std::string_view stream : {queue::kEvents, queue::kMetrics}) {
    while (!turn.Done()) {
      auto b = q_->Pop(stream);
      if (!b) break;
      if (auto st = sendQueued(turn, stream, *b, rows); !st) {
        if (st.error().Is(api::ErrUnauthorized)) {
          authFail("queue");
        } else if (turn.Expired()) {
          logBudgetUsed(rows);
        } else if (!stop_.stop_requested()) {
          kLog.Info("queue drain paused: {}", st.error());
        }
        outage_.Drained(rows, false, start, config::Now());
        return;
      }
      q_->Ack(b->ID);
    }
  }
  if (turn.Expired() && q_->Rows() > 0) logBudgetUsed(rows);
  q_->EnforceLimits();
  if (auto line = outage_.Drained(rows, q_->Rows() == 0, start, config::Now())) kLog.Info("{}", *line);
}

void Probe::spillToQueue() {
  Pending taken;
  std::swap(taken, *pend_.lock());
  if (!taken.ping.empty() || !taken.check.empty()) {
    std::string batch = MetricsBatch(taken.ping, taken.check);
    if (auto st = q_->Push(queue::kMetrics, QueuedMetrics(api::NewIdem(), batch)); !st)
      kLog.Error("queue: {}", st.error());
  }
  auto events = events_.Drain();
  for (const auto& e : events)
    if (auto st = q_->Push(queue::kEvents, encode(e)); !st) kLog.Error("queue: {}", st.error());
  if (!taken.ping.empty() || !taken.check.empty() || !events.empty())
    kLog.Info("kept {} rows and {} events in the queue for the next start", taken.ping.size() + taken.check.size(),
              events.size());
}

}  // namespace probe
