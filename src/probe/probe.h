// The measurement service: Probe builds the parts, wires them to each other
// through their small interfaces (probe/ports.h) and runs their loops until
// it is stopped. The parts come in three groups: what is kept on disk, what
// speaks with the center, and what measures.
//
// On SIGTERM/SIGINT, a restart request or the center's restart command the
// service ends in order: the loops stop, the analyzers and the state store are
// saved, and the rows and events still in memory go to the disk queue so the
// next start uploads them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/cancel.h"
#include "common/result.h"
#include "config/config.h"
#include "probe/measure/analyzers.h"
#include "probe/measure/asn_follower.h"
#include "probe/link/center_client.h"
#include "probe/link/center_link.h"
#include "probe/measure/check_scheduler.h"
#include "probe/measure/diagnoser.h"
#include "probe/commands/commands.h"
#include "probe/view/config_holder.h"
#include "probe/measure/names.h"
#include "probe/view/net_view.h"
#include "probe/view/net_watch.h"
#include "probe/commands/on_demand.h"
#include "probe/deliver/outbox.h"
#include "probe/measure/ping_service.h"
#include "probe/link/reports.h"
#include "probe/measure/runner.h"
#include "probe/measure/trace_scheduler.h"
#include "probe/workers.h"
#include "queue/queue.h"

namespace probe {

// What is kept on disk between runs.
struct Storage {
  std::optional<config::State> state;
  std::unique_ptr<queue::Queue> queue;
};

// The parts that speak with the center.
struct Uplink {
  std::unique_ptr<CenterClient> client;
  std::unique_ptr<CenterLink> link;
  std::unique_ptr<Outbox> outbox;
  std::unique_ptr<Commands> commands;
  std::unique_ptr<Reports> reports;
  std::unique_ptr<AsnFollower> asn;
};

// The parts that measure.
struct Measuring {
  std::unique_ptr<Analyzers> analyzers;
  std::unique_ptr<Names> names;
  std::unique_ptr<Runner> runner;
  std::unique_ptr<StateRoutes> routes;
  std::unique_ptr<Diagnoser> diagnoser;
  std::unique_ptr<TraceScheduler> traces;
  std::unique_ptr<CheckScheduler> checks;
  std::unique_ptr<PingService> ping;
  std::unique_ptr<OnDemand> onDemand;
  std::unique_ptr<NetWatch> netWatch;
};

// What the center's commands reach, for RegisterCommands.
struct CommandParts {
  const config::Local& local;
  const ConfigHolder& cfgs;
  const NetView& net;
  Uplink& up;
  Measuring& meas;
  Workers& workers;
  std::stop_token stop;
};
// Registers what each of the center's commands does.
void RegisterCommands(Commands& commands, const CommandParts& parts);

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

 private:
  Probe() = default;
  common::Status openStorage();
  void buildUplink(std::string token);
  void buildMeasuring();
  void attach();
  // The steps that follow every new configuration.
  void wireConfigSteps();
  // The configuration an earlier run cached, in force until the center answers.
  void restoreCached();
  // Starts a loop of the service on a thread of its own.
  void startLoop(std::function<void(std::stop_token)> body);
  // Stops the loops and the job queues, and waits for them.
  void stopLoops();

  common::Ctx ctx() const { return common::Ctx(stop_.get_token()); }

  std::stop_source stop_;
  std::atomic<int> exitCode_{0};
  config::Local local_;
  ConfigHolder cfgs_;
  NetView net_;
  Storage store_;
  Uplink up_;
  Measuring meas_;
  Workers workers_;
  // The service's loops and the signal watcher.
  std::vector<std::jthread> loops_;
};

}  // namespace probe
