/*
 * Lets only the first failure of an outage speak, then adds up delivered rows until a drain turn
 * empties the queue.
 */
#include "probe/outage.h"

#include <fmt/format.h>

namespace probe {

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
  // Set once per outage, so the reported time spans all its drain turns.
  if (!drainStart_) drainStart_ = start;
  drained_ += rows;
  if (!empty) return std::nullopt;
  down_ = false;
  return fmt::format("center reachable again, drained {} rows in {:.1f} s", drained_, end - *drainStart_);
}

}  // namespace probe
