// The small interfaces the service's components talk through: where events
// and rows go, the probe's standing with its center, name lookups, how a
// check or a trace runs, the shared pingers, the check failure counters,
// the stored routes, and what the center link's turn reports and drives. A
// component gets the ones it needs at construction; tests hand it fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyzer/analyzer.h"
#include "checks/checks.h"
#include "common/cancel.h"
#include "common/result.h"
#include "config/center.h"
#include "diagnosis/route.h"
#include "icmp/ping.h"
#include "mtr/mtr.h"
#include "probe/measure/resolver.h"
#include "probe/deliver/rows.h"

namespace probe {

// Where events go (the outbox). Never blocks; payload is encoded JSON.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Emit(std::string_view kind, std::optional<int64_t> checkID, std::optional<int> family, std::string src,
                    std::string payload) = 0;
};

// Where metric rows go (the outbox).
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void AddPing(PingListRow row) = 0;
  // A cycle's rows at once.
  virtual void AddPings(std::vector<PingListRow>&& rows) = 0;
  virtual void AddCheck(CheckRow row) = 0;
};

// The probe's standing with its center (the center link).
class LinkStanding {
 public:
  virtual ~LinkStanding() = default;
  // Whether the probe measures: registered, or holding a configuration an
  // earlier run cached, and not removed.
  virtual bool Active() const = 0;
  // Whether uploads may go: registered with the center the exchanges go to
  // now. Until then what is measured waits in the disk queue, so that
  // registration is always the first request a center gets.
  virtual bool Registered() const = 0;
  // The center refused the token during `what`.
  virtual void Refused(std::string_view what) = 0;
  // How a failed exchange with the center is reported, for every caller.
  virtual void Failed(const common::Ctx& ctx, std::string_view what, const common::Error& err) = 0;
};

// How long a check or a trace waits for the addresses of its target name.
inline constexpr std::chrono::seconds kLookupWait{5};

// Target names (the service's resolver and its record of configured names).
class NameLookup {
 public:
  virtual ~NameLookup() = default;
  // The addresses of a target, waiting at most until `wait` is done.
  // `record`: a configured target name, whose answers are remembered.
  virtual Resolution Resolve(const std::string& addr, const common::Ctx& wait, bool record) = 0;
  // The address of the family `fam` picks, and that family.
  virtual std::pair<std::string, int> ResolveFamily(const std::string& addr, config::Family fam,
                                                    const common::Ctx& wait, bool record) = 0;
};

// One service check as the service runs it.
class CheckRunner {
 public:
  virtual ~CheckRunner() = default;
  // The check of the record's type, address and parameters from `src`
  // (empty: the primary address): the result and the family used.
  virtual std::pair<checks::CheckResult, int> RunCheck(const common::Ctx& ctx, const config::Check& check,
                                                       const std::string& src) = 0;
};

// One path trace.
struct TraceSpec {
  std::string address;  // an address, not a name
  int family = 4;
  int count = 10;  // probes per hop
  std::string proto = "icmp";
  std::string src;  // empty: the kernel's choice
  int port = 0;     // tcp and udp only; 0: mtr's default
  int srcPort = 0;  // udp only: a fixed source port pins the flow
};
class Tracer {
 public:
  virtual ~Tracer() = default;
  // Whether traces can run at all (mtr is installed).
  virtual bool Available() const = 0;
  virtual common::Result<std::vector<mtr::Hop>> Trace(const common::Ctx& ctx, const TraceSpec& spec) = 0;
};

// The pingers the ping cycle keeps, one per family and source address.
class PingerSource {
 public:
  virtual ~PingerSource() = default;
  virtual common::Result<std::shared_ptr<icmp::Pinger>> Pinger(int family, const std::string& src) = 0;
};

// The failure counters of the service checks.
class CheckJudge {
 public:
  virtual ~CheckJudge() = default;
  // A check's result; the event when its state changed.
  virtual std::optional<analyzer::Event> FeedCheck(const config::Center& cfg, const config::Check& check, bool ok,
                                                   const std::string& msg) = 0;
};

// The key of a target's stored route and route watch: "<target id>:<family>"
// when the center gave the check a target id, else "addr:<address>:<family>"
// (checks without one would otherwise all share the route "0:<family>").
inline std::string RouteKey(const config::Check& check, int family) {
  if (check.TargetID == 0) return "addr:" + check.Address + ":" + std::to_string(family);
  return std::to_string(check.TargetID) + ":" + std::to_string(family);
}

// The routes last seen per RouteKey, and the watch of the pinned flows over
// them.
class RouteStore {
 public:
  virtual ~RouteStore() = default;
  virtual std::optional<mtr::Route> LoadRoute(const std::string& key) = 0;
  virtual void StoreRoute(const std::string& key, const mtr::Route& route) = 0;
  virtual std::optional<diagnosis::RouteWatch> LoadWatch(const std::string& key) = 0;
  virtual void StoreWatch(const std::string& key, const diagnosis::RouteWatch& watch) = 0;
};

// Who follows a degradation to its verdict: told of each cycle's lag, of
// every finished event trace (or of the trace that could not run) and of
// the probe judging itself degraded. Never blocks the caller for long.
class FaultFollower {
 public:
  virtual ~FaultFollower() = default;
  // How late the last ping cycle started, and the cycle's length.
  virtual void CycleLag(double lagS, double cycleS) = 0;
  // The errno values of the echo requests of the last cycle that the kernel
  // refused to send, one per refusal (bounded by the caller).
  virtual void SendErrors(int family, std::vector<int> errnos) = 0;
  // The event trace of a check's state change (`phase`: the event kind);
  // no hops when no trace ran.
  virtual void Traced(std::shared_ptr<const config::Center> cfg, const config::Check& check, int family,
                      const std::string& address, const std::string& phase,
                      std::optional<std::vector<mtr::Hop>> hops) = 0;
  virtual void SelfDegraded(std::shared_ptr<const config::Center> cfg) = 0;
  // A planned trace of a check's target: what each hop loses in ordinary
  // times.
  virtual void Planned(const config::Check& check, int family, const std::string& address,
                       const std::vector<mtr::Hop>& hops) = 0;
};

// What the center link sends and what it tells the rest of the service.
class LinkReports {
 public:
  virtual ~LinkReports() = default;
  virtual std::string RegisterBody() const = 0;
  virtual std::string HeartbeatBody() const = 0;
  // The status the center reports in a heartbeat answer.
  virtual void StatusSeen(const std::string& status) = 0;
  // After every turn of the heartbeat loop.
  virtual void AfterTurn() = 0;
};

// The center's pending commands, run on the heartbeat thread.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual void Run(const common::Ctx& ctx) = 0;
};

// What waits on disk for the center: a turn through it after every answered
// heartbeat.
class Backlog {
 public:
  virtual ~Backlog() = default;
  virtual void Drain(const common::Ctx& ctx, std::chrono::milliseconds budget) = 0;
};

}  // namespace probe
