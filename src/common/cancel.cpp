#include "common/cancel.h"

#include <condition_variable>
#include <mutex>

namespace common {

Ctx Ctx::WithTimeout(SteadyClock::duration d) const { return WithDeadline(SteadyClock::now() + d); }

Ctx Ctx::WithDeadline(SteadyClock::time_point t) const {
  if (deadline_ && *deadline_ < t) t = *deadline_;
  return Ctx(stop_, t);
}

std::optional<SteadyClock::duration> Ctx::Remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - SteadyClock::now();
  return left < SteadyClock::duration::zero() ? SteadyClock::duration::zero() : left;
}

namespace {
bool sleepUntil(const std::stop_token& stop, SteadyClock::time_point until) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // wait_until returns the predicate: true only when stopped.
  return !cv.wait_until(lk, stop, until, [] { return false; }) && !stop.stop_requested();
}
}  // namespace

bool Ctx::Sleep(SteadyClock::duration d) const {
  auto until = SteadyClock::now() + d;
  bool capped = deadline_ && *deadline_ < until;
  if (capped) until = *deadline_;
  return sleepUntil(stop_, until) && !capped;
}

bool SleepFor(const std::stop_token& stop, SteadyClock::duration d) {
  return sleepUntil(stop, SteadyClock::now() + d);
}

}  // namespace common
