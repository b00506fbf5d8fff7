// Cancellation and deadlines.
//
// One std::stop_token is the service's stop signal; every loop, sleep, wait and
// external program watches it. A Ctx adds an optional deadline to a stop
// token: WithTimeout() derives a child that ends at the earlier of the
// parent's deadline and the new one, and is stopped with the parent.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

namespace common {

using SteadyClock = std::chrono::steady_clock;

// The longest wait or interval anything is asked for; longer ones are cut to
// it, so that "now + d" can never overflow a clock's nanosecond count.
inline constexpr std::chrono::hours kMaxWait{24 * 365 * 10};

// Seconds (an interval from a file, the center or a setting) as a duration:
// NaN and negatives give zero, anything beyond kMaxWait gives kMaxWait. The
// one way a number of seconds becomes a duration, so that no huge value can
// wrap into a negative or tiny wait.
SteadyClock::duration Seconds(double s);

class Ctx {
 public:
  Ctx() = default;
  explicit Ctx(std::stop_token stop) : stop_(std::move(stop)) {}
  Ctx(std::stop_token stop, SteadyClock::time_point deadline)
      : stop_(std::move(stop)), deadline_(deadline) {}

  // A child that also ends after `d` (or at the parent's deadline, if earlier).
  Ctx WithTimeout(SteadyClock::duration d) const;
  Ctx WithDeadline(SteadyClock::time_point t) const;

  bool Stopped() const { return stop_.stop_requested(); }
  bool Expired() const { return deadline_ && SteadyClock::now() >= *deadline_; }
  // Stopped or past the deadline.
  bool Done() const { return Stopped() || Expired(); }
  // Time left until the deadline; nullopt when there is none.
  std::optional<SteadyClock::duration> Remaining() const;
  const std::optional<SteadyClock::time_point>& Deadline() const { return deadline_; }
  const std::stop_token& Token() const { return stop_; }

  // Sleeps for `d` or until done; returns false when it ended early because
  // the context is done.
  bool Sleep(SteadyClock::duration d) const;

 private:
  std::stop_token stop_;
  std::optional<SteadyClock::time_point> deadline_;
};

// Sleeps for `d` unless `stop` fires first; false when stopped.
bool SleepFor(const std::stop_token& stop, SteadyClock::duration d);

}  // namespace common
