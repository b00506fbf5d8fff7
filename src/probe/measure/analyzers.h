// The service's analyzers and their life in the state file: the loss and
// latency analyzers of the ping checks (one per check and family) and the
// failure counters of the service checks. They own the state file's
// "check_state" section: its records are taken as the file is read (the
// histories straight into their coded form), come back as analyzers at
// start for the configured checks, and are written from the analyzers
// themselves when the file is saved, so no text of them is kept in memory.
// A new configuration gives them its thresholds and drops those of checks
// that left it. The ping cycle hands it each cycle's results to judge and
// the check scheduler each check's result; the set and its lock stay here.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/lock_guarded.h"
#include "config/center.h"
#include "config/state.h"
#include "probe/measure/judge.h"
#include "probe/ports.h"

namespace probe {

class Analyzers final : public config::SectionOwner, public CheckJudge {
 public:
  // `now` gives the Unix time that ages the samples read from the file.
  Analyzers(config::State& state, std::function<double()> now) : state_(state), now_(std::move(now)) {}

  // One ping cycle's results through the analyzers (see JudgePing).
  Judgement JudgePing(const PingPlan& plan, const icmp::Results results[2], int count, double now,
                      const std::string& primary, const config::Center& cfg);
  // Failed pings in a row of each canary address that failed its last one.
  std::map<std::string, int> CanariesFailing() const;
  // A service check's result through its failure counter (made with the
  // check's fail count on first use).
  std::optional<analyzer::Event> FeedCheck(const config::Center& cfg, const config::Check& check, bool ok,
                                           const std::string& msg) override;

  // Brings back what the file held for the configured checks; `now` (Unix
  // seconds) ages the restored samples.
  void Restore(const config::Center& cfg, double now);
  // A new configuration: thresholds follow it; analyzers and stored states
  // of checks it no longer has are dropped.
  void Sync(const config::Center& cfg);
  // Marks the state changed when an analyzer changed since the last call
  // (saving the file is the caller's).
  void Persist();
  // The keys of the analyzers and failure counters that are degraded now.
  std::vector<std::string> Degraded();

  // The "check_state" section, for the state store.
  bool Take(const std::string& key, const common::json::Json& value) override;
  void Clear() override;
  void Write(config::SectionWriter& out) override;

 private:
  friend struct AnalyzersPeek;  // the tests look inside
  // A record read from the file that no analyzer has taken over yet.
  struct Stored {
    analyzer::Persisted rec;               // without its samples
    std::optional<analyzer::Check> check;  // with them, when it had a history
  };
  using StoredMap = std::map<std::string, Stored, std::less<>>;
  // A hash of everything the section's text shows.
  static uint64_t fingerprint(const AnalyzerSet& set, const StoredMap& stored);

  config::State& state_;
  std::function<double()> now_;
  // Lock order: the set, then the stored records.
  common::LockGuarded<AnalyzerSet> set_;
  common::LockGuarded<StoredMap> stored_;
  uint64_t persisted_ = 0;  // the fingerprint at the last Persist
};

}  // namespace probe
