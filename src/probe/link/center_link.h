// The service's standing with its center: registration, the heartbeat turn,
// configuration refreshes handed to the configuration holder, the count of
// refused tokens after which the probe considers itself removed, and the
// watch for kicks. The link owns that standing and its lock; the rest of the
// service reaches it through Active() and Unauthorized(), and gives it what
// it reports (bodies) and what follows a turn (its followers). Clocks and
// randomness come in through the hooks, so the removal and refresh timing is
// testable.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/client.h"
#include "common/cancel.h"
#include "common/lock_guarded.h"
#include "common/result.h"
#include "probe/view/config_holder.h"
#include "probe/ports.h"
#include "probe/link/outage.h"
#include "probe/deliver/rows.h"

namespace probe {

// How often a probe the center removed asks to be registered again.
inline constexpr std::chrono::seconds kRemovedRetry{300};
// Refused tokens in a row after which the probe counts itself removed.
inline constexpr int kAuthFailLimit = 3;

// How long one turn of the queue drain may take on the heartbeat thread: at
// most this, and at most half the heartbeat interval (at least a second).
inline constexpr std::chrono::milliseconds kDrainTurnBudget{20'000};
std::chrono::milliseconds DrainBudget(std::chrono::seconds heartbeat);

// The center exchanges the link makes.
class CenterAPI {
 public:
  virtual ~CenterAPI() = default;
  // The answer is the center configuration.
  virtual common::Result<std::string> Register(const common::Ctx& ctx, const std::string& body) = 0;
  virtual common::Result<api::HeartbeatResp> Heartbeat(const common::Ctx& ctx, const std::string& body) = 0;
  // Absent when the configuration is unchanged (304).
  virtual common::Result<std::optional<std::string>> Config(const common::Ctx& ctx, std::string_view etag) = 0;
  // The center the next exchange goes to.
  virtual std::string Center() const = 0;
};

class CenterLink final : public LinkStanding {
 public:
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  struct Hooks {
    // Before every turn of the heartbeat loop (the heartbeat file and the
    // watchdog).
    std::function<void()> beforeTurn = [] {};
    SteadyClock steady = [] { return std::chrono::steady_clock::now(); };
    WallClock wall = [] { return std::chrono::system_clock::now(); };
    // Uniform in [0, 1): spreads the configuration refreshes of many probes.
    std::function<double()> rand01 = [] { return 0.5; };
  };

  // What the turns report and drive: the bodies sent and what follows an
  // answer (the status seen, the pending commands, the queue drain, the
  // state saved after the turn). Attached once those parts exist, before the
  // loop starts; unattached, bodies are "{}" and nothing follows.
  struct Followers {
    LinkReports* reports = nullptr;
    CommandRunner* commands = nullptr;
    Backlog* backlog = nullptr;
  };

  CenterLink(CenterAPI& api, ConfigHolder& cfgs, Hooks hooks);
  void Attach(Followers f) { f_ = f; }

  // Registered, or holding a configuration from an earlier run, and not
  // removed: the service measures and uploads (what the center does not take
  // goes to the disk queue).
  bool Active() const override;
  // Registered with the center the exchanges go to now: after a switch to
  // another center the next turn registers there first.
  bool Registered() const override;
  bool Removed() const;
  // When the center last answered (registration, heartbeat or
  // configuration); absent until it has in this run.
  std::optional<std::chrono::system_clock::time_point> LastAnswered() const;
  // When the center last answered a heartbeat; absent until it has in this
  // run.
  std::optional<std::chrono::system_clock::time_point> LastHeartbeat() const;
  // Refused tokens in a row (kAuthFailLimit makes the probe removed).
  int AuthFails() const;

  // The center refused the token during `what`; the third refusal in a row
  // marks the probe removed, and registering is then retried every five
  // minutes (at once on a kick).
  void Unauthorized(std::string_view what);
  void Refused(std::string_view what) override { Unauthorized(what); }
  // How a failed exchange with the center is reported, for every caller: a
  // refused token is counted (Unauthorized), anything else is a warning
  // unless the service is stopping: the first of a run in full, then a
  // count once a minute.
  void Failed(const common::Ctx& ctx, std::string_view what, const common::Error& err) override;

  // One heartbeat turn: register when not registered with the current
  // center (and due), then deliver what waited on disk; else send a
  // heartbeat and follow its answer; refresh the configuration when due.
  void Turn(const common::Ctx& ctx, bool kicked);
  // Registers now (the network changed): a failure other than a refused
  // token leaves the probe to register again on the next turn.
  void Reregister(const common::Ctx& ctx);
  // Fetches the configuration (unconditionally when forced) and applies it;
  // schedules the next refresh.
  void Refresh(const common::Ctx& ctx, bool force);

  // The heartbeat thread: turns at the center's heartbeat interval (five
  // minutes while removed), at once after a kick.
  void Loop(std::stop_token stop, const common::Ctx& ctx);
  // A kick: the heartbeat loop turns at once.
  void Kick() { wake_.Post(); }
  // The pace of the heartbeat loop: the center's heartbeat interval (five
  // minutes while removed).
  std::chrono::seconds Interval() const;
  // Watches the kick file (touched by the agent daemon) and the restart
  // request, checking once a second until stopped or a restart is asked for.
  void WatchKicks(std::stop_token stop, const std::function<void()>& restart);

 private:
  struct Standing {
    bool registered = false;
    std::string center;  // the one registered with
    bool removed = false;
    int authFails = 0;
    std::chrono::steady_clock::time_point nextRegister{};
    std::chrono::system_clock::time_point nextRefresh{};
    std::optional<std::chrono::system_clock::time_point> answered;
    std::optional<std::chrono::system_clock::time_point> heartbeat;  // answered
  };
  common::Status register_(const common::Ctx& ctx);
  bool registerDue(bool kicked);
  void heartbeat(const common::Ctx& ctx);
  // An exchange with the center worked: ends its run of failures.
  void worked(std::string_view what);

  CenterAPI& api_;
  ConfigHolder& cfgs_;
  Hooks hooks_;
  Followers f_;
  FailureLog failures_;
  common::LockGuarded<Standing> st_;
  Wake wake_;
};

}  // namespace probe
