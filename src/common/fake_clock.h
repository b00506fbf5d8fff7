// A clock for tests: time moves only when a sleep asks for it or the test
// calls Advance, so a wait of minutes is checked in no time at all.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "common/clock.h"

namespace common {

class FakeClock final : public Clock {
 public:
  // Starts at `wall` on the wall clock and at an arbitrary steady time.
  explicit FakeClock(WallClock::time_point wall = WallClock::time_point(std::chrono::seconds(1'700'000'000)))
      : wall_(wall) {}

  WallClock::time_point Now() const override {
    std::lock_guard l(mu_);
    return wall_;
  }
  SteadyClock::time_point Steady() const override {
    std::lock_guard l(mu_);
    return steady_;
  }
  // Moves both clocks to `t` at once (never backwards), then runs the hook
  // a test set with OnSleep; false when ctx is done before or after.
  bool SleepUntil(const Ctx& ctx, SteadyClock::time_point t) const override {
    if (ctx.Stopped()) return false;
    std::function<void()> hook;
    {
      std::lock_guard l(mu_);
      if (t > steady_) {
        wall_ += std::chrono::duration_cast<WallClock::duration>(t - steady_);
        steady_ = t;
      }
      sleeps_.push_back(steady_);
      hook = onSleep_;
    }
    if (hook) hook();
    return !ctx.Stopped();
  }

  void Advance(SteadyClock::duration d) {
    std::lock_guard l(mu_);
    steady_ += d;
    wall_ += std::chrono::duration_cast<WallClock::duration>(d);
  }
  // Runs after every sleep, e.g. to change the world between two ticks or
  // to stop a loop.
  void OnSleep(std::function<void()> f) {
    std::lock_guard l(mu_);
    onSleep_ = std::move(f);
  }
  // The steady times every sleep ended at, in order.
  std::vector<SteadyClock::time_point> Sleeps() const {
    std::lock_guard l(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  mutable WallClock::time_point wall_;
  mutable SteadyClock::time_point steady_{std::chrono::hours(1000)};
  mutable std::vector<SteadyClock::time_point> sleeps_;
  std::function<void()> onSleep_;
};

}  // namespace common
