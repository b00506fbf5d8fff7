// What the operator reads when the center stops taking uploads and when it
// takes them again: one line at the start of an outage ("center
// unreachable …, N rows queued") and one when the backlog is delivered
// ("center reachable again, drained N rows in T s"), however many uploads
// failed in between.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace probe {

// Whether a failed exchange means that no center could be reached: no
// answer, or a server error. A center that answered 4xx was reached.
bool CenterUnreachable(const common::Error& err);

class OutageLog {
 public:
  // An upload failed for `why` and `rows` rows went to the disk queue. Gives
  // the line to log at the first failure of an outage.
  std::optional<std::string> Failed(std::string_view why, int64_t rows);
  // A drain turn from `start` to `end` (seconds) delivered `rows` rows;
  // `empty` says whether the queue is now empty. Gives the line to log when
  // an outage ends with its backlog delivered; T runs from the first drain
  // turn of the outage.
  std::optional<std::string> Drained(int64_t rows, bool empty, double start, double end);

 private:
  std::mutex mu_;
  bool down_ = false;
  int64_t drained_ = 0;
  std::optional<double> drainStart_;
};

// Repeated failures of the exchanges with the center ("heartbeat",
// "metrics", ...), told so that an outage reads as a few lines: the first
// failure of each exchange in full, then at most one line a minute with the
// count of failures since the last line (and the error again only when it
// changed), and a line when the exchange works again.
class FailureLog {
 public:
  // Seconds on any clock that does not jump.
  using Clock = std::function<double()>;
  static constexpr double kSummaryEvery = 60;

  explicit FailureLog(Clock now) : now_(std::move(now)) {}
  // `what` failed for `why`: gives `first` at the first failure of a streak,
  // a summary once a minute after that, else nothing.
  std::optional<std::string> Failed(std::string_view what, std::string_view why, std::string_view first);
  // `what` worked: ends its streak, and gives "what: works again after N
  // failures" when there was one.
  std::optional<std::string> Succeeded(std::string_view what);
  // Ends the streak of `what` unsaid (another line tells that it ended).
  void Forget(std::string_view what);

 private:
  struct Streak {
    int64_t failures = 0;
    int64_t untold = 0;  // since the last line
    double toldAt = 0;
    std::string why;  // as last told
  };
  Clock now_;
  std::mutex mu_;
  std::map<std::string, Streak, std::less<>> streaks_;
};

}  // namespace probe
