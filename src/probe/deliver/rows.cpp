// Metric rows, events and batches in their JSON forms, and the codec of
// the batches kept in the disk queue.
#include "probe/deliver/rows.h"

namespace probe {

using common::json::Writer;

// Payload is written raw, so it must already be valid JSON: an empty string would break the whole
// batch, which is why the field defaults to "null".
void Event::Write(Writer& w) const {
  w.BeginObject()
      .Field("t", T)
      .Field("kind", Kind)
      .Field("check_id", CheckID)
      .Field("family", Family)
      .FieldOmitEmpty("src", Src)
      .Key("payload")
      .Raw(Payload)
      .EndObject();
}

void PingRow::Write(Writer& w) const {
  w.BeginObject()
      .Field("t", T)
      .Field("check_id", CheckID)
      .Field("family", Family)
      .Field("ip", IP)
      .FieldOmitEmpty("src", Src)
      .Field("sent", Sent)
      .Field("recv", Recv)
      .Field("min", Min)
      .Field("avg", Avg)
      .Field("max", Max)
      .Field("jitter", Jitter);
  // The three late fields appear together or not at all, so a row without a late-reply window
  // differs from one that had no late replies.
  if (Late) w.Field("late", Late->Late).Field("dup", Late->Dup).Field("tmax", Late->Tmax);
  w.EndObject();
}

void GapRow::Write(Writer& w) const {
  w.BeginObject()
      .Field("t", T)
      .Field("check_id", CheckID)
      .Field("family", Family)
      .FieldOmitEmpty("src", Src)
      .Field("sent", Sent)
      .Field("recv", Recv)
      .Field("gap", Gap)
      .EndObject();
}

// Detail goes in raw like an event's payload and must be encoded JSON; its default is an empty
// object.
void CheckRow::Write(Writer& w) const {
  w.BeginObject()
      .Field("t", T)
      .Field("check_id", CheckID)
      .Field("type", Type)
      .Field("ok", OK)
      .Field("ms", Ms)
      .Field("code", Code)
      .Key("detail")
      .Raw(Detail)
      .FieldOmitEmpty("src", Src)
      .EndObject();
}

std::string MetricsBatch(const std::vector<PingListRow>& ping, const std::vector<CheckRow>& check) {
  std::string out;
  // A size estimate to avoid regrowing the string, not a limit: 10 ping rows and 2 checks reserve
  // 64 + 1800 + 400 = 2264 bytes.
  out.reserve(64 + ping.size() * 180 + check.size() * 200);
  Writer w(&out);
  // Both lists are written even when empty, so the batch has the same shape whichever kind of row
  // is waiting.
  w.BeginObject().Key("check").BeginArray();
  for (const auto& r : check) r.Write(w);
  w.EndArray().Key("ping").BeginArray();
  for (const auto& r : ping) std::visit([&](const auto& row) { row.Write(w); }, r);
  w.EndArray().EndObject();
  return out;
}

std::string EventsBatch(const std::vector<std::string>& events) {
  std::string out;
  Writer w(&out);
  w.BeginObject().Key("events").BeginArray();
  for (const auto& e : events) w.Raw(e);
  w.EndArray().EndObject();
  return out;
}

std::string QueuedMetrics(std::string_view idem, std::string_view batch) {
  std::string out;
  Writer(&out).BeginObject().Field("idem", idem).Key("batch").Raw(batch).EndObject();
  return out;
}

std::optional<QueuedBatch> ParseQueuedMetrics(std::string_view body) {
  auto parsed = common::json::Parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  QueuedBatch q;
  common::json::Json batch;
  common::json::ObjectReader r(*parsed, "queued metrics");
  r.String("idem", q.Idem).Any("batch", batch);
  if (!r.ok() || !batch.is_object()) return std::nullopt;
  // A list that is absent or not an array adds nothing; 2 checks and 3 pings give 5 rows.
  for (const char* list : {"check", "ping"})
    if (const auto* rows = common::json::Member(batch, list); rows && rows->is_array())
      q.Rows += static_cast<int64_t>(rows->size());
  // The text between the key and the closing brace is the batch as written;
  // anything else (a body written by other means) is sent re-encoded.
  std::string head = QueuedMetrics(q.Idem, "0");
  // For the key k1 the head is {"idem":"k1","batch":0} less its last two characters, so it ends
  // right after the colon. A body starting with exactly that text holds the batch from there up to
  // its final brace.
  head.resize(head.size() - 2);  // the stand-in value and the closing brace
  if (body.size() > head.size() && body.substr(0, head.size()) == head && body.back() == '}') {
    q.Batch = std::string(body.substr(head.size(), body.size() - head.size() - 1));
  } else {
    q.Batch = common::json::Encode(batch);
  }
  return q;
}

bool EventQueue::TryPush(Event e) {
  {
    std::lock_guard lk(mu_);
    // Tested under the same lock as the push, so concurrent producers cannot exceed the capacity
    // together.
    if (q_.size() >= cap_) return false;
    q_.push_back(std::move(e));
  }
  // Notified after the lock is released, so the woken consumer does not run straight into a held
  // mutex.
  cv_.notify_one();
  return true;
}

std::vector<Event> EventQueue::TakeBatch(const std::stop_token& stop, size_t max) {
  std::unique_lock lk(mu_);
  // The wait returns whether an event is there, not whether a stop came: events already waiting
  // when the stop arrives are still handed out. With 120 waiting and a max of 50, successive calls
  // give 50, 50 and 20.
  if (!cv_.wait(lk, stop, [&] { return !q_.empty(); })) return {};
  std::vector<Event> out;
  while (!q_.empty() && out.size() < max) {
    out.push_back(std::move(q_.front()));
    q_.pop_front();
  }
  return out;
}

std::vector<Event> EventQueue::Drain() {
  std::lock_guard lk(mu_);
  std::vector<Event> out(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.end()));
  // Moving from the elements leaves hollow events in the deque, so they have to be removed.
  q_.clear();
  return out;
}

// The flag keeps a signal posted while nobody waits, and the next WaitFor then returns at once;
// two posts before it still wake it only once.
void Wake::Post() {
  {
    std::lock_guard lk(mu_);
    pending_ = true;
  }
  cv_.notify_one();
}

bool Wake::TryTake() {
  std::lock_guard lk(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

Wake::Outcome Wake::WaitFor(const std::stop_token& stop, std::chrono::steady_clock::duration d) {
  std::unique_lock lk(mu_);
  bool woken = cv_.wait_for(lk, stop, d, [&] { return pending_; });
  // A stop wins over a pending signal, which is left set and can still be taken by TryTake.
  if (stop.stop_requested()) return Outcome::Stopped;
  if (!woken) return Outcome::Timeout;
  pending_ = false;
  return Outcome::Woken;
}

}  // namespace probe
