// The system clock: the real wall and steady clocks, and sleeps on the
// context's stop signal and deadline.
#include "common/clock.h"

namespace common {

namespace {

class System final : public Clock {
 public:
  WallClock::time_point Now() const override { return WallClock::now(); }
  SteadyClock::time_point Steady() const override { return SteadyClock::now(); }
  bool SleepUntil(const Ctx& ctx, SteadyClock::time_point t) const override {
    const auto now = SteadyClock::now();
    return ctx.Sleep(t > now ? t - now : SteadyClock::duration::zero());
  }
};

}  // namespace

const Clock& SystemClock() {
  static const System clock;
  return clock;
}

}  // namespace common
