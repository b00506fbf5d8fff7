// The service's analyzers and their life in the state file: the loss and
// latency analyzers of the ping checks (one per check and family) and the
// failure counters of the service checks. At start they come back from the
// "check_state" section; a new configuration gives them its thresholds and
// drops those of checks that left it (from the file too); every heartbeat
// turn writes them back. The ping cycle and the check scheduler reach the
// set through its lock.
#pragma once

#include "common/lock_guarded.h"
#include "config/center.h"
#include "config/state.h"
#include "probe/plan.h"

namespace probe {

class Analyzers {
 public:
  explicit Analyzers(config::State& state) : state_(state) {}

  common::LockGuarded<AnalyzerSet>& Set() { return set_; }

  // Brings back what the state holds for the configured checks; `now`
  // (Unix seconds) ages the restored samples.
  void Restore(const config::Center& cfg, double now);
  // A new configuration: thresholds follow it; analyzers and stored states
  // of checks it no longer has are dropped.
  void Sync(const config::Center& cfg);
  // Writes every analyzer into the state (saving the file is the caller's).
  void Persist();

 private:
  config::State& state_;
  common::LockGuarded<AnalyzerSet> set_;
};

}  // namespace probe
