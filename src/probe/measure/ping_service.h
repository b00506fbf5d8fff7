// The ping measurements: the pingers (one per family and source address),
// the ping cycle that pings every distinct target once per family and fans
// the results out into rows, analyzers and events, and the self-test that
// judges whether the probe itself is at fault.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "common/cancel.h"
#include "common/clock.h"
#include "common/lock_guarded.h"
#include "common/result.h"
#include "config/state.h"
#include "icmp/ping.h"
#include "probe/measure/analyzers.h"
#include "probe/view/config_holder.h"
#include "probe/measure/judge.h"
#include "probe/measure/names.h"
#include "probe/view/net_view.h"
#include "probe/ports.h"
#include "probe/measure/trace_scheduler.h"

namespace probe {

class PingService final : public PingerSource {
 public:
  // What the cycle reads and where its results go.
  struct Parts {
    const ConfigHolder& cfgs;
    const NetView& net;
    Names& names;
    RowSink& rows;
    EventSink& events;
    TraceScheduler& traces;
    Analyzers& analyzers;
    config::State& state;
    const LinkStanding& link;
    const common::Clock& clock;
    // Told of each cycle's lag and of the probe judging itself degraded.
    FaultFollower* faults = nullptr;
  };
  explicit PingService(Parts parts);
  ~PingService() { ClosePingers(); }

  // The self-test verdict of an earlier run, from the state file.
  void Restore();
  // Pings a cycle at a time while the link is active, until stopped.
  void Loop(std::stop_token stop);

  // The pinger of a family and source address, opened on first use and
  // shared by the cycle and the on-demand pings.
  common::Result<std::shared_ptr<icmp::Pinger>> Pinger(int family, const std::string& src) override;
  // Closes every pinger (the sources changed, or the service ends); the
  // next use opens new ones.
  void ClosePingers();

  // The cycle's length: the configured one, lengthened when the targets
  // need more time than the packet rate allows.
  double Cycle() const { return st_.read_only_lock()->cycleS; }
  // The configured length (a configuration applied): a new one replaces
  // the cycle's length; the same one again keeps a lengthened cycle.
  void SetCycle(double s) {
    auto st = st_.lock();
    if (st->configuredS == s) return;
    st->configuredS = s;
    st->cycleS = s;
  }
  bool SelfDegraded() const { return st_.read_only_lock()->selfDegraded; }

 private:
  // A cycle measured and not yet judged.
  struct Measured {
    std::shared_ptr<const config::Center> cfg;  // holds the checks the plan points to
    PingPlan plan;
    icmp::Results results[2];
    std::shared_ptr<icmp::LateTally> late;  // null without a late-reply window
    int count = 0;
    double now = 0;
    std::string primary;
    common::SteadyClock::time_point ready;  // when its late replies are all in
  };
  struct Waiting;
  // Cycles waiting for their late replies at most; beyond, the oldest is
  // judged with what came so far (the window is at most a cycle long, so
  // this does not happen unless the clock jumps).
  static constexpr size_t kMaxWaitingCycles = 4;

  common::SteadyClock::time_point turn(const common::Ctx& ctx, Waiting& waiting);
  std::optional<Measured> measure(const common::Ctx& ctx);
  void pingAll(const common::Ctx& ctx, Measured& m);
  void judge(Measured& m);
  void selfTest(int degraded, int total);

  Parts p_;
  common::LockGuarded<std::map<std::string, std::shared_ptr<icmp::Pinger>>> pingers_;
  struct Status {
    bool selfDegraded = false;
    double configuredS = 10;
    double cycleS = 10;
  };
  common::LockGuarded<Status> st_;
};

}  // namespace probe
