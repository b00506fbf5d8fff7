// What the service has measured and not yet delivered: metric rows waiting
// for the next flush, events waiting for the events thread, and the disk
// queue that holds both while no center takes them. The outbox flushes,
// spills a failed upload to the queue, drains the queue in turns of limited
// length (events first, then metrics, oldest first), and keeps everything
// in the queue at the orderly end. One failure policy for every upload: a
// 401 is the center refusing the token (told to the link, the rows
// dropped); anything else sends the rows to the queue. Nothing is uploaded
// before the probe is registered with the center it talks to: until then
// rows and events wait in the queue, and the drain after the registration
// delivers them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/lock_guarded.h"
#include "common/clock.h"
#include "common/result.h"
#include "probe/view/config_holder.h"
#include "probe/link/outage.h"
#include "probe/ports.h"
#include "probe/deliver/rows.h"
#include "queue/queue.h"

namespace probe {

// The center as the outbox sees it.
class Uploader {
 public:
  virtual ~Uploader() = default;
  virtual common::Status Metrics(const common::Ctx& ctx, const std::string& batch, std::string_view idem) = 0;
  virtual common::Status Events(const common::Ctx& ctx, const std::string& batch) = 0;
};

class Outbox final : public RowSink, public EventSink, public Backlog {
 public:
  struct Hooks {
    // Unix seconds.
    std::function<double()> now;
    // A new idempotency key per metrics batch.
    std::function<std::string()> newIdem;
  };
  // Events kept in memory before the oldest new ones are refused.
  static constexpr size_t kEventCapacity = 2000;
  // Events per upload.
  static constexpr size_t kEventBatch = 50;

  // `link` hears of the center refusing the token ("metrics", "events", "queue").
  Outbox(Uploader& up, queue::Queue& q, LinkStanding& link, Hooks hooks);

  void AddPing(PingListRow row) override;
  // A cycle's rows; taken whole when none are waiting.
  void AddPings(std::vector<PingListRow>&& rows) override;
  void AddCheck(CheckRow row) override;
  // Never blocks; false when the buffer is full (the event is dropped).
  bool Emit(Event e);
  // An event stamped now; a full buffer drops it with a warning.
  void Emit(std::string_view kind, std::optional<int64_t> checkID, std::optional<int> family, std::string src,
            std::string payload) override;

  // Sends the rows gathered since the last flush as one batch.
  void Flush(const common::Ctx& ctx);
  // Waits for events and sends them in batches until stopped.
  void EventsLoop(std::stop_token stop, const common::Ctx& ctx);
  // One turn through the queue, within `budget`: events, then metrics.
  void Drain(const common::Ctx& ctx, std::chrono::milliseconds budget) override;
  // Flushes at the configuration's metrics interval (30 s when unset) until
  // ctx ends.
  void FlushLoop(const common::Ctx& ctx, const common::Clock& clock, const ConfigHolder& cfgs);
  // Everything still in memory into the queue (orderly end).
  void Spill();

  size_t PendingRows();
  // Rows the center took since the start, from flushes and the queue.
  int64_t Delivered() const { return delivered_.load(); }

 private:
  struct Pending {
    std::vector<PingListRow> ping;
    std::vector<CheckRow> check;
  };
  // The failure policy for an upload of `rows` rows that ended with `err`:
  // true when the rows go to the queue, false when they are dropped (401).
  bool failed(std::string_view what, const common::Error& err, int64_t rows);
  void sendEvents(const common::Ctx& ctx, const std::vector<Event>& batch);
  common::Status sendQueued(const common::Ctx& turn, std::string_view stream, const queue::Batch& b, int64_t& rows);
  void push(std::string_view stream, std::string_view body);
  // What is measured before the probe is registered with the current
  // center goes to the queue; said once until an upload goes through.
  void waitForRegistration(std::string_view what);
  // An upload of `what` worked with `rows` rows.
  void delivered(std::string_view what, int64_t rows);

  Uploader& up_;
  queue::Queue& q_;
  LinkStanding& link_;
  Hooks hooks_;
  common::LockGuarded<Pending> pend_;
  EventQueue events_{kEventCapacity};
  OutageLog outage_;
  FailureLog failures_;
  std::atomic<int64_t> delivered_{0};
  std::atomic<bool> waitTold_{false};
};

}  // namespace probe
