// Uploads: the events thread, the metrics flush, the drain of the disk queue
// after each successful heartbeat, and the spill of memory into the queue at
// the orderly end.
#include "logx/logx.h"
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
      continue;
    }
    kLog.Warn("events upload failed ({}) → queue", st.error());
    for (const auto& e : encoded) (void)q_->Push(queue::kEvents, e);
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
  if (st.error().Is(api::ErrUnauthorized)) {
    authFail("metrics");
    return;
  }
  kLog.Warn("metrics upload failed ({}) → queue", st.error());
  if (auto pushed = q_->Push(queue::kMetrics, QueuedMetrics(key, batch)); !pushed)
    kLog.Error("queue: {}", pushed.error());
}

void Probe::drainQueue() {
  for (std::string_view stream : {queue::kEvents, queue::kMetrics}) {
    while (auto b = q_->Pop(stream)) {
      common::Status st;
      if (stream == queue::kMetrics) {
        for (const auto& body : b->Bodies) {
          auto parsed = common::json::Parse(body);
          if (!parsed || !parsed->is_object()) continue;
          std::string idem;
          common::json::Json batch;
          common::json::ObjectReader r(*parsed, "queued metrics");
          r.String("idem", idem).Any("batch", batch);
          if (!r.ok() || batch.is_null()) continue;
          // Re-sent exactly as first built: take the raw text of "batch".
          std::string raw = common::json::Encode(batch);
          if (auto at = body.find(",\"batch\":"); body.rfind("{\"idem\":", 0) == 0 && at != std::string::npos &&
                                                  body.size() > at + 10 && body.back() == '}')
            raw = body.substr(at + 9, body.size() - at - 10);
          st = client_->Metrics(ctx(), api::JSONBody::Raw(raw), idem);
          if (!st) break;
        }
      } else {
        st = client_->Events(ctx(), api::JSONBody::Raw(EventsBatch(b->Bodies)));
      }
      if (!st) {
        if (st.error().Is(api::ErrUnauthorized)) {
          authFail("queue");
        } else if (!stop_.stop_requested()) {
          kLog.Info("queue drain paused: {}", st.error());
        }
        return;
      }
      q_->Ack(b->ID);
    }
  }
  q_->EnforceLimits();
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
