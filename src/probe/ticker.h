// A fixed-rate timer on a clock handed in: the loops of the schedulers and
// the metrics flush tick on it, so tests drive them on a fake clock.
#pragma once

#include <chrono>

#include "common/cancel.h"
#include "common/clock.h"

namespace probe {

// Runs `every` one period after the start and then once a period (`period`
// gives it before each wait, so a new configuration changes the pace) until
// ctx ends. A late pass does not shift the ones after it.
template <class Period, class F>
void Ticker(const common::Clock& clock, const common::Ctx& ctx, Period period, F every) {
  auto next = clock.Steady();
  while (true) {
    next += period();
    if (!clock.SleepUntil(ctx, next)) return;
    every();
  }
}

}  // namespace probe
