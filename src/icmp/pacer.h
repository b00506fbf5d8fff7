// The pace of one pinger as a whole: at most a given number of echo requests
// a second over any window, give or take one burst, whatever calls share the
// pinger (the cycle's batches, on-demand pings). Pure: the caller hands in
// the time and waits itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/cancel.h"
#include "common/lock_guarded.h"

namespace icmp {

class Pacer {
 public:
  using TimePoint = common::SteadyClock::time_point;

  // Requests a second at most; 0 (the start) sets no limit.
  void SetRate(int64_t pps);
  // A burst of `n` requests that is due at `now`: reserves n slots, 1/pps
  // apart and after every slot reserved before, and gives the time the burst
  // may leave: its last slot, so that no request leaves before its turn.
  // Slots are never saved up: time left unused is not made up for later.
  TimePoint Reserve(TimePoint now, size_t n);

 private:
  struct State {
    std::chrono::nanoseconds spacing{0};
    TimePoint next{};  // the first free slot
  };
  common::LockGuarded<State> st_;
};

}  // namespace icmp
