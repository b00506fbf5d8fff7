// The measurement service: one Probe owns everything the worker loops share
// (settings, token, state store, disk queue, API client, center
// configuration, network picture, ICMP engines, analyzers, pending rows,
// events) and runs the loops until it is stopped.
//
// On SIGTERM/SIGINT, a restart request or the center's restart command the
// service ends in order: the loops stop, the analyzers and the state store are
// saved, and the rows and events still in memory go to the disk queue so the
// next start uploads them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "analyzer/analyzer.h"
#include "api/client.h"
#include "checks/checks.h"
#include "common/cancel.h"
#include "common/lock_guarded.h"
#include "common/result.h"
#include "config/config.h"
#include "icmp/ping.h"
#include "mtr/mtr.h"
#include "netinfo/netinfo.h"
#include "probe/analyzers.h"
#include "probe/center_client.h"
#include "probe/center_link.h"
#include "probe/check_scheduler.h"
#include "probe/commands.h"
#include "probe/config_holder.h"
#include "probe/jobs.h"
#include "probe/names.h"
#include "probe/net_view.h"
#include "probe/net_watch.h"
#include "probe/on_demand.h"
#include "probe/outbox.h"
#include "probe/ping_service.h"
#include "probe/plan.h"
#include "probe/resolver.h"
#include "probe/rows.h"
#include "probe/reports.h"
#include "probe/trace_scheduler.h"
#include "probe/workers.h"
#include "probe/asn_follower.h"
#include "queue/queue.h"
#include "sysinfo/sysinfo.h"

namespace probe {

// How long a check or a trace waits for the addresses of its target name.
inline constexpr std::chrono::seconds kLookupWait{5};

// How long one turn of the queue drain may take on the heartbeat thread: at
// most this, and at most half the heartbeat interval (at least a second).
inline constexpr std::chrono::milliseconds kDrainTurnBudget{20'000};
std::chrono::milliseconds DrainBudget(std::chrono::seconds heartbeat);


class Probe {
 public:
  static common::Result<std::unique_ptr<Probe>> New();
  ~Probe();

  // Runs the service until it is stopped; returns after the orderly end.
  common::Status Run();
  // Ends the service in order; Run then returns and the process exits with
  // `code`.
  void shutdown(int code);
  int ExitCode() const { return exitCode_.load(); }
  // Stops on SIGTERM or SIGINT (call before Run, from the main thread).
  void HandleTerminationSignals();

  std::shared_ptr<const config::Center> config() const { return cfgs_.Current(); }

  using NetSnapshot = NetView::Snapshot;
  NetSnapshot net() const { return net_.Get(); }
  std::string primaryIP() const { return net_.Primary(); }

 private:
  Probe() = default;
  // The disk queue's figures for the health record and the report.
  using QueueStats = sysinfo::QueueStatsOf<queue::Queue>;

  // the hooks of the components
  CenterLink::Hooks linkHooks();
  CheckScheduler::Hooks checkHooks();
  TraceScheduler::Hooks traceHooks();
  OnDemand::Hooks onDemandHooks();
  // What each of the center's commands does.
  void wireCommands();
  // The diagnostic report of the running service, encoded.
  std::string diag(const common::Ctx& c) const;

  void heartbeatLoop(std::stop_token st);
  void kickWatch(std::stop_token st);

  void netWatch(std::stop_token st);

  // ping
  void pingLoop(std::stop_token st);
  std::pair<std::string, int> resolveFamily(const std::string& addr, config::Family fam, bool record) {
    return names_->ResolveFamily(addr, fam, ctx().WithTimeout(kLookupWait), record);
  }
  std::string srcFor(int family) const { return net_.SourceFor(family); }

  // check and trace scheduling
  void checksLoop(std::stop_token st);
  // One service check of the check's type, address and parameters, from
  // `src` (empty: the primary address); the result and the family used.
  std::pair<checks::CheckResult, int> runCheck(const config::Check& check, std::string src);
  void mtrLoop(std::stop_token st);

  // The steps that follow every new configuration.
  void wireConfigSteps();
  void requestUpdate(const config::Center& cfg);

  // uploads
  void eventsLoop(std::stop_token st);
  void flushLoop(std::stop_token st);
  void drainQueue();
  // Everything still in memory into the disk queue (orderly end).
  void spillToQueue();

  common::Ctx ctx() const { return common::Ctx(stop_.get_token()); }
  template <class F>
  void startLoop(F f);

  // Fixed after New.
  std::stop_source stop_;
  std::atomic<int> exitCode_{0};
  config::Local local_;
  std::string token_;
  std::optional<config::State> state_;
  std::unique_ptr<queue::Queue> q_;
  std::function<double()> rand01_;

  ConfigHolder cfgs_;

  NetView net_;

  std::unique_ptr<Analyzers> analyzers_;

  std::unique_ptr<CenterClient> center_;
  std::unique_ptr<Outbox> outbox_;

  std::unique_ptr<CenterLink> link_;

  std::unique_ptr<Commands> commands_;
  std::unique_ptr<OnDemand> onDemand_;

  std::unique_ptr<Names> names_;

  std::unique_ptr<TraceScheduler> traces_;

  std::unique_ptr<CheckScheduler> checks_;

  std::unique_ptr<PingService> ping_;

  std::unique_ptr<Reports> reports_;
  std::unique_ptr<NetWatch> netWatch_;
  std::unique_ptr<AsnFollower> asn_;

  Workers workers_;
  std::vector<std::jthread> loops_;
  std::jthread signals_;
};

}  // namespace probe
