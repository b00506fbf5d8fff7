// The liveness ticker: the heartbeat file and the watchdog at the heartbeat
// pace from a thread of their own while a command runs.
#include "probe/link/liveness.h"

#include <algorithm>

#include "common/cancel.h"
#include "logx/logx.h"

namespace probe {

namespace {
// Gives the liveness signals from a second thread while a command holds the heartbeat thread.
// Running starts tick() and, when its scope ends, stops and joins it, so the thread does not
// outlive the ticker it refers to.
constexpr logx::Log kLog{"probe"};
}  // namespace

LivenessTicker::LivenessTicker(std::function<void()> beat, std::chrono::seconds pace, std::chrono::seconds limit,
                               Timing timing)
    : beat_(std::move(beat)), pace_(std::max(pace, std::chrono::seconds(1))), limit_(limit), timing_(std::move(timing)) {
  if (!timing_.waitUntil) {
    timing_.waitUntil = [](std::stop_token stop, Clock::time_point until) {
      return common::SleepFor(stop, until - Clock::now());
    };
  }
}

LivenessTicker::Running::Running(LivenessTicker& t) : th_([&t](std::stop_token stop) { t.tick(stop); }) {}

LivenessTicker::Running::~Running() {
  th_.request_stop();
  th_.join();
}

void LivenessTicker::tick(std::stop_token stop) {
  try {
    const auto start = timing_.now();
    // Times are counted from the start, so a slow beat does not shift later ones. Pace 60 and
    // limit 150 beat at 60 and 120; 180 is past the limit.
    for (auto next = start + pace_; next - start <= limit_; next += pace_) {
      if (!timing_.waitUntil(stop, next)) return;
      beat_();
    }
    kLog.Warn("command still running after {} s: liveness signals stop", limit_.count());
  } catch (const std::exception& e) {
    // An exception leaving the thread's function would end the process.
    kLog.Error("liveness ticker: {}", e.what());
  } catch (...) {
    kLog.Error("liveness ticker: unknown exception");
  }
}

}  // namespace probe
