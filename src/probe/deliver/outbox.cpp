// Rows and events on their way to the center: flush, spill to the disk
// queue, drain.
#include "probe/deliver/outbox.h"

#include "api/client.h"
#include "logx/logx.h"
#include "probe/ticker.h"

namespace probe {
namespace {

constexpr logx::Log kLog{"probe"};

std::string encode(const Event& e) {
  std::string out;
  common::json::Writer w(&out);
  e.Write(w);
  return out;
}

}  // namespace

// The failure log's clock goes through the member hooks_, not the parameter that was moved from,
// so hooks_ has to be declared before failures_.
Outbox::Outbox(Uploader& up, queue::Queue& q, LinkStanding& link, Hooks hooks)
    : up_(up), q_(q), link_(link), hooks_(std::move(hooks)), failures_([this] { return hooks_.now(); }) {}

void Outbox::AddPing(PingListRow row) { pend_.lock()->ping.push_back(std::move(row)); }
void Outbox::AddPings(std::vector<PingListRow>&& rows) {
  {
    auto p = pend_.lock();
    // With no ping rows waiting, the whole vector changes hands in one swap, which keeps the lock
    // short; otherwise the rows are moved in behind the waiting ones, keeping their order.
    if (p->ping.empty()) {
      p->ping.swap(rows);
    } else {
      p->ping.reserve(p->ping.size() + rows.size());
      for (auto& r : rows) p->ping.push_back(std::move(r));
    }
  }
  // Frees whatever storage the caller's vector still holds, after the lock is released, and leaves
  // it empty on both paths.
  std::vector<PingListRow>().swap(rows);
}

void Outbox::AddCheck(CheckRow row) { pend_.lock()->check.push_back(std::move(row)); }
bool Outbox::Emit(Event e) { return events_.TryPush(std::move(e)); }

void Outbox::Emit(std::string_view kind, std::optional<int64_t> checkID, std::optional<int> family, std::string src,
                  std::string payload) {
  if (!Emit(Event{hooks_.now(), std::string(kind), checkID, family, std::move(src), std::move(payload)}))
    kLog.Warn("event buffer full, dropping {}", kind);
}

size_t Outbox::PendingRows() {
  auto p = pend_.lock();
  return p->ping.size() + p->check.size();
}

// A body the queue does not accept is only logged: callers get no status back and do not try
// again.
void Outbox::push(std::string_view stream, std::string_view body) {
  if (auto st = q_.Push(stream, body); !st) kLog.Error("queue: {}", st.error());
}

// Callers queue their data only when this returns true. The 401 branch returns before either
// failure log is touched, so a refused token counts neither as an upload failure nor as an outage.
bool Outbox::failed(std::string_view what, const common::Error& err, int64_t rows) {
  if (err.Is(api::ErrUnauthorized)) {
    link_.Refused(what);
    kLog.Warn("{}: dropped {} {} the center refused (401)", what, rows, what == "events" ? "events" : "rows");
    return false;
  }
  // The first failure of each upload is told in full, later ones counted
  // once a minute; a center that did not answer also starts an outage, told
  // once with the rows it queued. A center that answered 4xx is reachable.
  std::string first = what == "events" ? fmt::format("events upload failed ({}) → queue", err)
                                        : fmt::format("metrics upload failed ({}) → queue", err);
  if (auto line = failures_.Failed(what, err.text(), first)) kLog.Warn("{}", *line);
  // The outage counts the rows of this upload; for events that is the number of events.
  if (CenterUnreachable(err))
    if (auto outage = outage_.Failed(err.text(), rows)) kLog.Warn("{}", *outage);
  return true;
}

void Outbox::waitForRegistration(std::string_view what) {
  // exchange sets the flag and returns its old value in one step, so when a flush and the events
  // loop arrive together only one of them logs.
  if (!waitTold_.exchange(true))
    kLog.Info("{}: not registered with the center yet → queue (delivered once registered)", what);
}

void Outbox::delivered(std::string_view what, int64_t rows) {
  // The flag is shared by metrics and events, so a success of either lets the waiting notice be
  // told again.
  waitTold_ = false;
  delivered_ += rows;
  // The outage's end is told by the drain.
  failures_.Forget(what);
}

// The rows are swapped out under the lock and encoded and sent without it, so a slow upload does
// not hold up AddPing or AddCheck. Rows added meanwhile belong to the next flush, and with nothing
// waiting no key is made and nothing is sent.
void Outbox::Flush(const common::Ctx& ctx) {
  Pending taken;
  {
    auto p = pend_.lock();
    if (p->ping.empty() && p->check.empty()) return;
    std::swap(taken, *p);
  }
  std::string batch = MetricsBatch(taken.ping, taken.check);
  // The key is made once, before the first attempt, and is queued with the batch, so a later
  // delivery repeats the same key and the center can recognise it.
  std::string key = hooks_.newIdem();
  if (!link_.Registered()) {
    waitForRegistration("metrics");
    push(queue::kMetrics, QueuedMetrics(key, batch));
    return;
  }
  auto st = up_.Metrics(ctx, batch, key);
  if (st) {
    delivered("metrics", static_cast<int64_t>(taken.ping.size() + taken.check.size()));
    return;
  }
  if (failed("metrics", st.error(), static_cast<int64_t>(taken.ping.size() + taken.check.size())))
    push(queue::kMetrics, QueuedMetrics(key, batch));
}

// Each event is encoded once, and the same text serves the upload and the queue. Events are queued
// one by one, not as a batch, because the drain wraps the popped bodies in a new batch itself.
void Outbox::sendEvents(const common::Ctx& ctx, const std::vector<Event>& batch) {
  std::vector<std::string> encoded;
  encoded.reserve(batch.size());
  for (const auto& e : batch) encoded.push_back(encode(e));
  if (!link_.Registered()) {
    waitForRegistration("events");
    for (const auto& e : encoded) push(queue::kEvents, e);
    return;
  }
  auto st = up_.Events(ctx, EventsBatch(encoded));
  if (st) {
    delivered("events", 0);
    return;
  }
  if (failed("events", st.error(), static_cast<int64_t>(encoded.size())))
    for (const auto& e : encoded) push(queue::kEvents, e);
}

void Outbox::EventsLoop(std::stop_token stop, const common::Ctx& ctx) {
  while (!stop.stop_requested()) {
    auto batch = events_.TakeBatch(stop, kEventBatch);
    // An empty batch comes only from a stop; events pushed after that stay in the buffer until
    // Spill moves them to the queue.
    if (batch.empty()) return;
    sendEvents(ctx, batch);
  }
}

// Sends one batch popped from the queue; counts the rows it carried.
common::Status Outbox::sendQueued(const common::Ctx& turn, std::string_view stream, const queue::Batch& b,
                                  int64_t& rows) {
  // Bodies outside the metrics stream are single encoded events, so all those popped together go
  // up in one request; each metrics body is a whole batch with its own key and needs its own
  // request.
  if (stream != queue::kMetrics) {
    auto st = up_.Events(turn, EventsBatch(b.Bodies));
    if (st) rows += static_cast<int64_t>(b.Bodies.size());
    return st;
  }
  for (const auto& body : b.Bodies) {
    auto q = ParseQueuedMetrics(body);
    if (!q) {
      // A skipped entry does not fail the popped batch, so Drain acknowledges it along with the
      // others.
      kLog.Warn("queue: skipped a metrics entry that is not a queued batch");
      continue;
    }
    // Re-sent exactly as first built, under its first key.
    if (auto st = up_.Metrics(turn, q->Batch, q->Idem); !st) return st;
    rows += q->Rows;
  }
  return common::Ok();
}

void Outbox::FlushLoop(const common::Ctx& ctx, const common::Clock& clock, const ConfigHolder& cfgs) {
  // Reads the current config on every call, so a newly applied interval is picked up; no config,
  // or a value below 1 such as 0, gives 30 seconds.
  auto every = [&cfgs] {
    auto cfg = cfgs.Current();
    int64_t s = cfg && cfg->Intervals.MetricsFlush >= 1 ? cfg->Intervals.MetricsFlush : 30;
    return std::chrono::seconds(s);
  };
  Ticker(clock, ctx, every, [&] { Flush(ctx); });
}

void Outbox::Drain(const common::Ctx& ctx, std::chrono::milliseconds budget) {
  double start = hooks_.now();
  // turn ends at the budget or with ctx, whichever is first. The code below tells the two apart: a
  // used budget is logged, while the end of ctx itself stays silent.
  auto turn = ctx.WithTimeout(budget);
  int64_t rows = 0;
  auto budgetUsed = [&] {
    if (!ctx.Done())
      kLog.Info("queue drain: turn budget used after {} rows, {} queue rows left for the next turn", rows, q_.Rows());
  };
  // Metrics are reached only once the events stream has nothing left to pop, so a long run of
  // events can use up the whole turn.
  for (std::string_view stream : {queue::kEvents, queue::kMetrics}) {
    while (!turn.Done()) {
      auto b = q_.Pop(stream);
      if (!b) break;
      if (auto st = sendQueued(turn, stream, *b, rows); !st) {
        if (st.error().Is(api::ErrUnauthorized)) {
          link_.Refused("queue");
        } else if (turn.Expired()) {
          budgetUsed();
        } else if (!ctx.Done()) {
          kLog.Info("queue drain paused: {}", st.error());
        }
        outage_.Drained(rows, false, start, hooks_.now());
        return;
      }
      // Acknowledged only after the whole popped batch went through. If its third metrics body
      // fails, the first two were already sent but the batch stays unacknowledged; their stored
      // keys mark any repeat.
      q_.Ack(b->ID);
    }
  }
  if (turn.Expired() && q_.Rows() > 0) budgetUsed();
  q_.EnforceLimits();
  delivered_ += rows;
  if (auto line = outage_.Drained(rows, q_.Rows() == 0, start, hooks_.now())) kLog.Info("{}", *line);
}

// Makes no upload. Rows or events added after the swap and the event drain below are not covered,
// so producers should have finished before this runs.
void Outbox::Spill() {
  Pending taken;
  std::swap(taken, *pend_.lock());
  size_t rows = taken.ping.size() + taken.check.size();
  // These rows were never sent, so they get a fresh key here; the row check keeps an empty batch
  // out of the queue.
  if (rows > 0) push(queue::kMetrics, QueuedMetrics(hooks_.newIdem(), MetricsBatch(taken.ping, taken.check)));
  auto events = events_.Drain();
  for (const auto& e : events) push(queue::kEvents, encode(e));
  if (rows > 0 || !events.empty())
    kLog.Info("kept {} rows and {} events in the queue for the next start", rows, events.size());
}

}  // namespace probe
