// What the probe tells its center about itself: the registration body (its
// capabilities, addresses and sources), the heartbeat body (its health and
// the service's figures), the center's word on its status, and what follows
// every heartbeat turn (the link noted in the state, the state saved, the
// periodic summary line).
#pragma once

#include <string>

#include "common/json.h"
#include "config/state.h"
#include "probe/measure/analyzers.h"
#include "probe/link/center_client.h"
#include "probe/link/center_link.h"
#include "probe/view/config_holder.h"
#include "probe/view/net_view.h"
#include "probe/deliver/outbox.h"
#include "probe/measure/ping_service.h"
#include "probe/ports.h"
#include "probe/link/summary.h"
#include "queue/queue.h"

namespace probe {

class Reports final : public LinkReports {
 public:
  struct Parts {
    const ConfigHolder& cfgs;
    const NetView& net;
    const PingService& ping;
    queue::Queue& q;
    config::State& state;
    const CenterLink& link;
    CenterClient& center;
    Analyzers& analyzers;
    const Outbox& outbox;
  };
  explicit Reports(Parts p) : p_(p) {}

  common::json::Json Capabilities() const;
  std::string RegisterBody() const override;
  std::string HeartbeatBody() const override;
  // The center's word on this probe ("online", "pending", ...), noted in the
  // state and logged when it changes.
  void StatusSeen(const std::string& status) override;
  // After every heartbeat turn: what `status` shows of the link is noted, the
  // analyzers and the state are saved, and the summary is written when due.
  void AfterTurn() override;
  // The diagnostic report of the running service ("diag"), encoded.
  std::string Diag(const common::Ctx& ctx) const;

 private:
  void summary();

  Parts p_;
  SummaryPace pace_;  // the heartbeat thread's own
};

}  // namespace probe
