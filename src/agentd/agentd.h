// The agent daemon's entry: the kick API, the watchdog that restarts or
// starts the measurement service when its heartbeat goes stale or it is
// not running, and the updater that installs requested releases.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentd/kick.h"
#include "common/cancel.h"
#include "common/clock.h"
#include "common/result.h"

namespace agentd {

// The `agentd` command; returns only on a start-up error.
common::Status Run();

// Periods of the two loops and the stale rule; the loops take them and a
// clock from their caller, so that tests run them on a fake clock.
struct Timing {
  std::chrono::milliseconds watchdogTick{30'000};
  std::chrono::milliseconds updaterTick{20'000};
  std::chrono::milliseconds stalePeriod{60'000};
  int64_t staleAge = 300;  // seconds since the heartbeat file's time
};

// Heartbeat age in whole seconds from the file's text; 0 for anything that
// is not a decimal number after trailing line feeds and blanks are cut.
int64_t HeartbeatAge(std::string_view text, int64_t nowS);

// One tick of the watchdog's decision, without side effects.
class WatchdogState {
 public:
  enum class Action { None, Restart, Start };
  static constexpr int64_t kStaleAge = Timing{}.staleAge;
  // Stale: the heartbeat older than staleAge for longer than stalePeriod.
  Action Step(int64_t age, bool active, bool enabled, std::chrono::steady_clock::time_point now,
              std::chrono::milliseconds stalePeriod, int64_t staleAge = kStaleAge);
  bool Stale() const { return stale_; }

 private:
  bool stale_ = false;
  std::chrono::steady_clock::time_point since_{};
};

// The service manager as the watchdog uses it: whether the unit is active
// or enabled, and the "restart" or "start" of it; and whether an update is
// at work on the service (then the watchdog leaves it to the update).
struct ServiceManager {
  std::function<bool(std::string_view unit)> active, enabled;
  std::function<void(std::string_view verb, std::string_view unit)> act;
  std::function<bool()> updating;
};
// systemctl: is-active / is-enabled --quiet <unit> exited with 0; updating
// while the update lock is held.
ServiceManager Systemctl();
// Whether an update (this process's updater, an `update` command) holds the
// update lock, data/update.lock.
bool UpdateLockHeld();

// Every watchdogTick on `clock`, the first a tick after the start: the heartbeat file's age
// against the stale rule, then a restart or start through `sm`. Until ctx is
// stopped.
void watchdog(const common::Ctx& ctx, const common::Clock& clock, const Timing& t, const ServiceManager& sm);
// Every updaterTick on `clock`: an interrupted update finished or undone,
// then the update request, if any, carried out.
void updater(const common::Ctx& ctx, const common::Clock& clock, const std::vector<std::string>& centers,
             const Timing& t);

// The update request file, decoded.
struct UpdateRequest {
  std::string Version;
  double Ts = 0;
  bool Force = false;
};
// Why not, of kind Parse, when the text is not a JSON object of these fields.
common::Result<UpdateRequest> ParseUpdateRequest(std::string_view text);

}  // namespace agentd
