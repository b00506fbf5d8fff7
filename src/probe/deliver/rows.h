// What leaves the probe: metric rows, events and the batches that carry them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "common/json.h"

namespace probe {

// One event: a state change or a notice. Payload is encoded JSON.
struct Event {
  double T = 0;
  std::string Kind;
  std::optional<int64_t> CheckID;
  std::optional<int> Family;
  std::string Src;
  std::string Payload = "null";

  void Write(common::json::Writer& w) const;
};

// The ping result of one check, family and address in one cycle.
struct PingRow {
  double T = 0;
  int64_t CheckID = 0;
  int Family = 4;
  std::string IP;
  std::string Src;
  int Sent = 0, Recv = 0;
  std::optional<double> Min, Avg, Max, Jitter;
  // With a late-reply window only: replies after the usual wait but within
  // Tmax seconds of their request, second replies to one request, and the
  // window. Recv and the times above count on-time replies only.
  struct LateFigures {
    int Late = 0, Dup = 0;
    double Tmax = 0;
    bool operator==(const LateFigures&) const = default;
  };
  std::optional<LateFigures> Late;

  void Write(common::json::Writer& w) const;
};

// A cycle in which a check was not pinged because the probe was busy.
struct GapRow {
  double T = 0;
  int64_t CheckID = 0;
  int Family = 4;
  std::string Src;
  int Sent = 0, Recv = 0;
  std::string Gap;

  void Write(common::json::Writer& w) const;
};

// The outcome of one service check run; Detail is an encoded JSON object.
struct CheckRow {
  double T = 0;
  int64_t CheckID = 0;
  std::string Type;
  bool OK = false;
  double Ms = 0;
  int64_t Code = 0;
  std::string Detail = "{}";
  std::string Src;

  void Write(common::json::Writer& w) const;
};

using PingListRow = std::variant<PingRow, GapRow>;

// {"check":[...],"ping":[...]}
std::string MetricsBatch(const std::vector<PingListRow>& ping, const std::vector<CheckRow>& check);
// {"events":[...]} from encoded events.
std::string EventsBatch(const std::vector<std::string>& events);
// The disk form of a metrics batch that failed: {"idem":key,"batch":batch}.
std::string QueuedMetrics(std::string_view idem, std::string_view batch);
// Its reading: the key, the batch text exactly as it was first sent (so
// the center can recognise a repeat), and the number of rows it carries.
// None when the body is not of that form.
struct QueuedBatch {
  std::string Idem;
  std::string Batch;
  int64_t Rows = 0;
};
std::optional<QueuedBatch> ParseQueuedMetrics(std::string_view body);

// A bounded FIFO of events: producers never block, the consumer waits.
class EventQueue {
 public:
  explicit EventQueue(size_t capacity) : cap_(capacity) {}
  // False when full (the event is not taken).
  bool TryPush(Event e);
  // Waits for a first event, then takes whatever else is already waiting, up
  // to max in all. Empty when stopped.
  std::vector<Event> TakeBatch(const std::stop_token& stop, size_t max);
  // Everything still waiting, without waiting.
  std::vector<Event> Drain();

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Event> q_;
};

// A single-slot wake-up: a signal already pending absorbs further ones.
class Wake {
 public:
  void Post();
  bool TryTake();
  enum class Outcome { Woken, Timeout, Stopped };
  Outcome WaitFor(const std::stop_token& stop, std::chrono::steady_clock::duration d);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

}  // namespace probe
