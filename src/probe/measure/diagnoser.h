// The verdict that follows a degradation when the center asks for one
// ("diagnosis": {"enabled": true}): what the service knows once the event
// trace has finished — the trace with the AS of each hop, the canaries, the
// default route and whether the gateway answers, how late the cycles run,
// which other targets behind the same ASes are degraded, the service checks
// of the same address — gathered into the inputs of diagnosis::Diagnose,
// and a "diagnosis" event with its verdict. The rules themselves are pure
// (src/diagnosis); this component gathers and runs them on a thread of its
// own, so neither the ping cycle nor a trace runner waits for it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/lock_guarded.h"
#include "diagnosis/diagnosis.h"
#include "mtr/asn.h"
#include "probe/measure/analyzers.h"
#include "probe/measure/jobs.h"
#include "probe/measure/usual_loss.h"
#include "probe/ports.h"
#include "probe/view/net_view.h"

namespace probe {

// Diagnoses waiting for their turn; more are dropped (and counted).
inline constexpr size_t kDiagnosisBacklog = 64;

class Diagnoser final : public FaultFollower {
 public:
  // Whether `gw` answers a few pings from `src`; none when it could not be
  // tried.
  using GatewayPing = std::function<std::optional<bool>(const common::Ctx&, const std::string& gw, const std::string& src)>;
  struct Parts {
    const NetView& net;
    Analyzers& analyzers;  // degraded states, failing canaries
    RouteStore& routes;    // the AS paths of every target
    EventSink& events;
    const mtr::AsnDB& asn;
    std::stop_token stop;
    std::function<bool(int family)> hasDefaultRoute;
    std::function<std::string()> gateway;  // the IPv4 default gateway; empty: none
    GatewayPing gatewayAnswers;
  };
  // The host's routes and a real ping of the gateway.
  static Parts System(const NetView& net, Analyzers& analyzers, RouteStore& routes, EventSink& events,
                      std::stop_token stop);

  explicit Diagnoser(Parts parts) : p_(std::move(parts)) {}

  void Start() { jobs_.Start(); }
  void Stop() { jobs_.Stop(); }

  void CycleLag(double lagS, double cycleS) override;
  void SendErrors(int family, std::vector<int> errnos) override;
  void Traced(std::shared_ptr<const config::Center> cfg, const config::Check& check, int family,
              const std::string& address, const std::string& phase,
              std::optional<std::vector<mtr::Hop>> hops) override;
  void SelfDegraded(std::shared_ptr<const config::Center> cfg) override;
  // Each answering hop's usual loss (percent) follows the planned traces of
  // targets that are not degraded now (UsualLoss).
  void Planned(const config::Check& check, int family, const std::string& address,
               const std::vector<mtr::Hop>& hops) override;

  // What the service knows, as the rules take it (`check` null: the probe
  // itself).
  diagnosis::Inputs Gather(const config::Center& cfg, const config::Check* check, int family,
                           const std::string& address, const std::string& event,
                           const std::optional<std::vector<mtr::Hop>>& hops);

 private:
  struct Pace {
    double lagS = 0, cycleS = 10;
    std::vector<int> sendErrors[2];  // of the last cycle, per family (4, 6)
  };
  // The transit and origin AS of a stored route, the probe's own AS skipped.
  std::pair<uint32_t, uint32_t> ends(const std::string& routeKey, uint32_t own);
  uint32_t ownAsn(int family) const;
  void canaries(const config::Center& cfg, int family, diagnosis::Inputs& in);
  void peers(const config::Center& cfg, const config::Check& check, int family, uint32_t own, diagnosis::Inputs& in);
  void diagnose(const config::Center& cfg, const config::Check* check, int family, const std::string& address,
                const std::string& event, const std::optional<std::vector<mtr::Hop>>& hops);

  Parts p_;
  common::LockGuarded<Pace> pace_;
  common::LockGuarded<UsualLoss> usual_;
  JobQueue jobs_{"diagnosis", 1, kDiagnosisBacklog};
};

}  // namespace probe
