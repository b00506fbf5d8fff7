// Service checks (DNS, TCP, HTTP, TLS) on their intervals: which checks are
// due at a tick, at most 16 running at once and none twice, and what a
// finished check becomes — a check row, and an event when its fail counter
// changes state. Running a check, its failure counter and the delivery of
// rows and events come in as the service's parts; the clock too, so the
// scheduling is testable without a network.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "analyzer/analyzer.h"
#include "checks/checks.h"
#include "common/clock.h"
#include "common/lock_guarded.h"
#include "config/center.h"
#include "probe/view/config_holder.h"
#include "probe/measure/jobs.h"
#include "probe/measure/judge.h"
#include "probe/view/net_view.h"
#include "probe/ports.h"
#include "probe/deliver/rows.h"

namespace probe {

// At most this many checks run at once.
inline constexpr size_t kCheckRunners = 16;
// Due checks waiting for a runner; more wait for the next tick.
inline constexpr size_t kCheckBacklog = 4096;

// How often the due checks are looked at.
inline constexpr std::chrono::seconds kCheckTick{5};

class CheckScheduler {
 public:
  // What a check reads, how it runs, and where its results go.
  struct Parts {
    const ConfigHolder& cfgs;
    const NetView& net;  // the source recorded with a row
    CheckRunner& runner;
    CheckJudge& judge;
    RowSink& rows;
    EventSink& events;
    const LinkStanding& link;
    const common::Clock& clock;
    // The service's end: a result cut short says nothing about the target.
    std::stop_token stop;
    // The busy marker is present: no check starts.
    std::function<bool()> paused = [] { return false; };
  };

  explicit CheckScheduler(Parts parts) : p_(std::move(parts)) {}

  void Start() { jobs_.Start(); }
  void Stop() { jobs_.Stop(); }

  // Ticks every kCheckTick while the link is active, until stopped.
  void Loop();
  // Queues the checks whose interval has passed (60 s when none is set).
  void Tick();
  // A finished check: its row, its fail counter, its event.
  void Finish(const config::Center& cfg, const config::Check& check, const checks::CheckResult& res, int family);

 private:
  Parts p_;
  // When each check was last queued.
  common::LockGuarded<std::map<std::string, std::chrono::steady_clock::time_point>> last_;
  JobQueue jobs_{"check", kCheckRunners, kCheckBacklog};
};

}  // namespace probe
