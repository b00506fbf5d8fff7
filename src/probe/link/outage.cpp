// The lines an outage of the center leaves in the log.
#include "probe/link/outage.h"

#include <fmt/format.h>

namespace probe {

// Sorts failed exchanges and condenses repeated ones into a few log lines. OutageLog follows one
// outage from the first failed upload to an empty queue, while FailureLog keeps a streak for each
// exchange by name. Both return the line to log, or nothing, and guard their state with a mutex.
bool CenterUnreachable(const common::Error& err) {
  const long status = err.HttpStatus();
  // 404 counts as reached; 503 or an error of another kind does not.
  return !(err.kind() == common::ErrorKind::Http && status >= 400 && status < 500);
}

std::optional<std::string> OutageLog::Failed(std::string_view why, int64_t rows) {
  std::lock_guard lk(mu_);
  if (down_) return std::nullopt;
  down_ = true;
  drained_ = 0;
  drainStart_.reset();
  return fmt::format("center unreachable ({}), {} rows queued", why, rows);
}

std::optional<std::string> OutageLog::Drained(int64_t rows, bool empty, double start, double end) {
  std::lock_guard lk(mu_);
  if (!down_) return std::nullopt;
  // Turns add up until the queue is empty: 300 rows from 10 to 12 s, then 50 from 70 to 71 s, read
  // as 350 rows in 61.0 s.
  if (!drainStart_) drainStart_ = start;
  drained_ += rows;
  if (!empty) return std::nullopt;
  down_ = false;
  return fmt::format("center reachable again, drained {} rows in {:.1f} s", drained_, end - *drainStart_);
}

std::optional<std::string> FailureLog::Failed(std::string_view what, std::string_view why, std::string_view first) {
  std::lock_guard lk(mu_);
  double now = now_();
  auto it = streaks_.find(what);
  if (it == streaks_.end()) {
    streaks_.emplace(std::string(what), Streak{1, 0, now, std::string(why)});
    return std::string(first);
  }
  Streak& s = it->second;
  s.failures++;
  s.untold++;
  // After a first failure at 0 s, those at 20 and 40 s stay silent and one at 60 s reports 3 more.
  if (now - s.toldAt < kSummaryEvery) return std::nullopt;
  std::string line = fmt::format("{}: {} more failure{} in the last {:.0f} s", what, s.untold, s.untold == 1 ? "" : "s",
                                 now - s.toldAt);
  line += why == s.why ? " (same error)" : fmt::format(", now: {}", why);
  s.untold = 0;
  s.toldAt = now;
  s.why = why;
  return line;
}

void FailureLog::Forget(std::string_view what) {
  std::lock_guard lk(mu_);
  if (auto it = streaks_.find(what); it != streaks_.end()) streaks_.erase(it);
}

std::optional<std::string> FailureLog::Succeeded(std::string_view what) {
  std::lock_guard lk(mu_);
  auto it = streaks_.find(what);
  if (it == streaks_.end()) return std::nullopt;
  // Counts the whole streak, including failures already told.
  int64_t n = it->second.failures;
  streaks_.erase(it);
  return fmt::format("{}: works again after {} failure{}", what, n, n == 1 ? "" : "s");
}

}  // namespace probe
