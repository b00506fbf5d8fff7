// The liveness signals while a command runs: commands run one after another
// on the heartbeat thread and hold its heartbeat requests back, so a ticker
// of their own keeps data/heartbeat and the service manager's watchdog at the
// heartbeat pace meanwhile, up to the longest a command may take.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

#include "probe/commands/iperf.h"

namespace probe {

// The longest a command may run: a bandwidth test of the longest duration
// allowed, killed at its grace, and a minute to spare. Past it the ticker
// stops, so that a command that hangs is still caught by the agent daemon's
// stale rule and the unit's WatchdogSec.
inline constexpr std::chrono::seconds kLongestCommand =
    std::chrono::seconds(kMaxIperfDuration) + kIperfGrace + std::chrono::seconds(60);

// The signals themselves: data/heartbeat rewritten with the time, WATCHDOG=1.
// Before every heartbeat turn, and from the ticker.
void LivenessBeat();

// The ticker's clock: the time, and a sleep until a time (false when stop
// was requested first; empty: a real sleep).
struct LivenessTiming {
  using Clock = std::chrono::steady_clock;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<bool(std::stop_token, Clock::time_point)> waitUntil;
};

class LivenessTicker {
 public:
  using Clock = LivenessTiming::Clock;
  using Timing = LivenessTiming;

  // `beat` gives the signals (it must not throw); `pace` is the heartbeat interval.
  LivenessTicker(std::function<void()> beat, std::chrono::seconds pace, std::chrono::seconds limit = kLongestCommand,
                 Timing timing = {});

  // Runs `work` on the calling thread while a thread of the ticker calls
  // `beat` every `pace` from its start on, until `work` returns or `limit`
  // passed; returns what `work` returned.
  template <class Work>
  auto While(Work&& work) {
    Running r(*this);
    return work();
  }

 private:
  // Starts the ticker thread; ends and joins it when it goes.
  class Running {
   public:
    explicit Running(LivenessTicker& t);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    std::jthread th_;
  };
  void tick(std::stop_token stop);

  std::function<void()> beat_;
  std::chrono::seconds pace_, limit_;
  Timing timing_;
};

}  // namespace probe
