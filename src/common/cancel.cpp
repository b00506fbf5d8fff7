// Cancellation and deadlines: derived contexts and sleeps that end on the
// stop signal.
#include "common/cancel.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace common {

SteadyClock::duration Seconds(double s) {
  constexpr double kMax = std::chrono::duration<double>(kMaxWait).count();
  // Written as a negated comparison so that NaN, for which s > 0 is false, also gives zero.
  if (!(s > 0)) return SteadyClock::duration::zero();
  // Must come before the cast, which is undefined for a value the clock's duration cannot hold.
  if (s >= kMax) return kMaxWait;
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(s));
}

namespace {
// now + d, with d cut to kMaxWait.
SteadyClock::time_point later(SteadyClock::duration d) {
  return SteadyClock::now() + std::min<SteadyClock::duration>(d, kMaxWait);
}
}  // namespace

Ctx Ctx::WithTimeout(SteadyClock::duration d) const { return WithDeadline(later(d)); }

Ctx Ctx::WithDeadline(SteadyClock::time_point t) const {
  // A child can shorten its parent's deadline but not extend it.
  if (deadline_ && *deadline_ < t) t = *deadline_;
  return Ctx(stop_, t);
}

std::optional<SteadyClock::duration> Ctx::Remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - SteadyClock::now();
  // A passed deadline gives zero, not a negative duration.
  return left < SteadyClock::duration::zero() ? SteadyClock::duration::zero() : left;
}

namespace {
// Nothing notifies this local condition variable; the stop token or the time limit ends the wait.
bool sleepUntil(const std::stop_token& stop, SteadyClock::time_point until) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // wait_until returns the predicate: true only when stopped.
  return !cv.wait_until(lk, stop, until, [] { return false; }) && !stop.stop_requested();
}
}  // namespace

bool Ctx::Sleep(SteadyClock::duration d) const {
  auto until = later(d);
  // With 2 s left, Sleep of 5 s ends after 2 s and returns false, though no stop was requested.
  bool capped = deadline_ && *deadline_ < until;
  if (capped) until = *deadline_;
  return sleepUntil(stop_, until) && !capped;
}

bool SleepFor(const std::stop_token& stop, SteadyClock::duration d) {
  // No deadline applies here, but the wait is still cut to kMaxWait.
  return sleepUntil(stop, later(d));
}

}  // namespace common
