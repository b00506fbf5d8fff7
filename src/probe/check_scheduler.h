// Service checks (DNS, TCP, HTTP, TLS) on their intervals: which checks are
// due at a tick, at most 16 running at once and none twice, and what a
// finished check becomes — a check row, and an event when its fail counter
// changes state. Running a check (resolution, source address, the check
// itself) and delivering rows and events are the caller's hooks; the clock
// is a hook too, so the scheduling is testable without a network.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "analyzer/analyzer.h"
#include "checks/checks.h"
#include "common/lock_guarded.h"
#include "config/center.h"
#include "probe/jobs.h"
#include "probe/judge.h"
#include "probe/rows.h"

namespace probe {

// At most this many checks run at once.
inline constexpr size_t kCheckRunners = 16;
// Due checks waiting for a runner; more wait for the next tick.
inline constexpr size_t kCheckBacklog = 4096;

class CheckScheduler {
 public:
  struct Hooks {
    std::function<std::shared_ptr<const config::Center>()> config;
    // The busy marker is present: no check starts.
    std::function<bool()> paused = [] { return false; };
    // Runs one check: its result and the family it ran in.
    std::function<std::pair<checks::CheckResult, int>(const config::Check&)> run;
    // The service is ending: a result cut short says nothing about the target.
    std::function<bool()> stopping = [] { return false; };
    std::function<void(CheckRow)> row;
    std::function<void(const config::Check&, int family, const analyzer::Event&)> event;
    // The source address recorded with a row of `family`.
    std::function<std::string(int family)> source;
    std::function<double()> now;  // Unix seconds, for rows
    std::function<std::chrono::steady_clock::time_point()> steady = [] { return std::chrono::steady_clock::now(); };
  };

  CheckScheduler(common::LockGuarded<AnalyzerSet>& an, Hooks hooks);

  void Start() { jobs_.Start(); }
  void Stop() { jobs_.Stop(); }

  // Queues the checks whose interval has passed (60 s when none is set).
  void Tick();
  // A finished check: its row, its fail counter, its event.
  void Finish(const config::Center& cfg, const config::Check& check, const checks::CheckResult& res, int family);

 private:
  common::LockGuarded<AnalyzerSet>& an_;
  Hooks hooks_;
  // When each check was last queued.
  common::LockGuarded<std::map<std::string, std::chrono::steady_clock::time_point>> last_;
  JobQueue jobs_{"check", kCheckRunners, kCheckBacklog};
};

}  // namespace probe
