// What the service does for each of the center's commands: the handlers the
// command component dispatches to, and the hooks of the on-demand
// measurements.
#include "common/process.h"
#include "firewall/firewall.h"
#include "logx/logx.h"
#include "probe/iperf.h"
#include "probe/liveness.h"
#include "probe/probe.h"
#include "sysinfo/sysinfo.h"

namespace probe {

namespace {
constexpr logx::Log kLog{"probe"};
using common::json::Json;
}  // namespace

// The hooks capture this and read the network view, names, pinger and scheduler when called, so
// each measurement sees the state of that moment. The OnDemand built from them must not be used
// after the Probe is gone.
OnDemand::Hooks Probe::onDemandHooks() {
  OnDemand::Hooks h;
  h.config = [this] { return config(); };
  h.sources = [this] { return *net().sources; };
  h.primary = [this] { return net_.Primary(); };
  h.hasV6 = [this] { return net_.HasV6(); };
  h.resolve = [this](const common::Ctx& c, const std::string& address) {
    return names_->Resolve(address, c.WithTimeout(kLookupWait), false);
  };
  h.check = [this](const config::Check& check, const std::string& src) {
    return runCheck(check, src);
  };
  h.sharedPinger = [this](int family, const std::string& src) { return ping_->Pinger(family, src); };
  h.newPinger = [](int family, const std::string& src) { return icmp::Pinger::New(family, src); };
  h.mtrAvailable = [] { return mtr::Available(); };
  h.trace = [this](const common::Ctx& c, const std::string& address, int family, int count, const std::string& proto,
                   const std::string& src, int port) {
    // On-demand traces go through RunNow to share the runner slots with the scheduled ones. The
    // lambda copies its arguments because RunNow can return at the end of c while the trace is
    // still running.
    return traces_->RunNow(c, [=] { return mtr::Run(c, address, family, count, proto, src, port); });
  };
  return h;
}

// The view is taken once, so the sources, primary address and IPv6 flag in a report come from the
// same reading. The input holds a pointer to qs, which therefore has to live until Diag returns.
std::string Probe::diag(const common::Ctx& c) const {
  auto n = net();
  QueueStats qs(*q_);
  sysinfo::DiagInput in;
  in.sources = *n.sources;
  in.primary = n.primary;
  in.hasV6 = n.hasV6;
  in.stats = &qs;
  in.dropped = q_->Dropped();
  in.cycleS = ping_->Cycle();
  in.selfDegraded = ping_->SelfDegraded();
  return sysinfo::Diag(c, in).Encode();
}

// commands_ has to exist before the first Handle call, and onDemand_ is built before the run_check
// handler that uses it is registered.
void Probe::wireCommands() {
  Commands::Hooks hooks;
  hooks.failed = [this](const common::Ctx& c, std::string_view what, const common::Error& err) {
    link_->Failed(c, what, err);
  };
  hooks.restart = [this] { shutdown(0); };
  hooks.whileRunning = [this](const std::function<Answer()>& run) {
    // The interval is read from the link for each command, so a changed heartbeat interval applies
    // from the next command on.
    return LivenessTicker(LivenessBeat, link_->Interval()).While(run);
  };
  commands_ = std::make_unique<Commands>(*center_, std::move(hooks));
  onDemand_ = std::make_unique<OnDemand>(onDemandHooks());

  commands_->Handle("diag", [this](const common::Ctx& c, const Payload&) -> Answer {
    std::string report = diag(c);
    // The upload runs on a worker, so the answer does not wait for it. It uses the service's
    // context instead of the command's, and its own copy of the report; a failure while the
    // service is stopping is not logged.
    workers_.Start("diag upload", [this, report] {
      if (auto st = center_->Api().Diag(ctx(), api::JSONBody::Raw(report)); !st && !stop_.stop_requested())
        kLog.Warn("diag upload: {}", st.error());
    });
    return report;
  });
  commands_->Handle("run_check", [this](const common::Ctx& c, const Payload& p) { return onDemand_->ManualCheck(c, p); });
  commands_->Handle("iperf", [this](const common::Ctx& c, const Payload& p) -> Answer {
    auto r = Iperf(c, p, IperfEnv{net_.Primary(), kIperfGrace});
    if (!r) return common::Fail(r.error());
    return common::json::Encode(*r);
  });
  commands_->Handle("update", [](const common::Ctx&, const Payload& p) -> Answer {
    std::string version = plStr(p, "version");
    if (version.empty()) return common::Fail("version required");
    // "queued" in the answer means only that the request file was written. Nothing here waits for
    // the update itself.
    if (auto st = config::AtomicWrite(config::UpdateRequest(), UpdateRequestBody(version, config::Now())); !st)
      return common::Fail(st.error());
    return common::json::Encode(Json{{"queued", version}});
  });
  commands_->Handle("refresh_asn", [this](const common::Ctx&, const Payload&) -> Answer {
    asn_->Fetch(ctx(), true);
    return common::json::Encode(Json{{"loaded", mtr::Table().IsLoaded()}});
  });
  commands_->Handle("reload_config", [this](const common::Ctx& c, const Payload&) -> Answer {
    link_->Refresh(c, true);
    // Read after the refresh, so the answer names the revision now in force, or 0 while there is
    // no configuration.
    auto cfg = config();
    return common::json::Encode(Json{{"config_rev", cfg ? cfg->ConfigRev : 0}});
  });
  commands_->Handle("apply_firewall", [this](const common::Ctx& c, const Payload& p) -> Answer {
    // The rules start from the current configuration's, or from defaults when there is none. A
    // "firewall" value in the payload is decoded into them, while an absent or null one leaves
    // them as they are. The result is applied but not written back to the configuration.
    config::Firewall fw;
    if (auto cfg = config()) fw = cfg->Firewall;
    if (auto it = p.find("firewall"); it != p.end() && !it->is_null())
      if (auto st = config::DecodeFirewall(*it, fw); !st) return common::Fail(st.error());
    auto applied = firewall::Apply(fw, local_, c);
    if (!applied) return common::Fail(applied.error());
    return common::json::Encode(Json{{"result", *applied}});
  });
}

}  // namespace probe
