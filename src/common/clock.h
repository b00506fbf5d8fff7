// Time handed to whatever waits or measures: the wall clock, the steady
// clock and a sleep that ends early when its context is done. The system
// clock in service; tests hand in a FakeClock (common/fake_clock.h) whose
// sleeps take no real time.
#pragma once

#include <chrono>

#include "common/cancel.h"

namespace common {

using WallClock = std::chrono::system_clock;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallClock::time_point Now() const = 0;
  virtual SteadyClock::time_point Steady() const = 0;
  // Sleeps until `t` on the steady clock unless ctx is done first; false
  // when ctx ended the sleep (or was done already).
  virtual bool SleepUntil(const Ctx& ctx, SteadyClock::time_point t) const = 0;

  bool Sleep(const Ctx& ctx, SteadyClock::duration d) const { return SleepUntil(ctx, Steady() + d); }
  // Seconds since the epoch on the wall clock, with fractions.
  double NowSeconds() const { return std::chrono::duration<double>(Now().time_since_epoch()).count(); }
};

// The real clocks; one instance shared by every thread.
const Clock& SystemClock();

}  // namespace common
