// What the service does for each of the center's commands: one handler per
// command type, each reaching the part that does the work.
#include "common/process.h"
#include "firewall/firewall.h"
#include "logx/logx.h"
#include "probe/commands/iperf.h"
#include "probe/probe.h"

namespace probe {

namespace {
constexpr logx::Log kLog{"probe"};
using common::json::Json;

// The report answers at once; its upload to the center follows on a
// thread of its own.
Commands::Handler diag(const CommandParts& p) {
  // The handler keeps references to the objects behind `p`, not to `p` itself, so those objects
  // must outlive it.
  return [&reports = *p.up.reports, &client = *p.up.client, &workers = p.workers, stop = p.stop](
             const common::Ctx& c, const Payload&) -> Answer {
    std::string report = reports.Diag(c);
    // The report and stop token are copied because the handler returns before the upload ends. The
    // upload runs under the stop token, not the command's context, and a failure after a stop
    // request is not logged.
    workers.Start("diag upload", [&client, stop, report] {
      if (auto st = client.Api().Diag(common::Ctx(stop), api::JSONBody::Raw(report)); !st && !stop.stop_requested())
        kLog.Warn("diag upload: {}", st.error());
    });
    return report;
  };
}

Answer update(const common::Ctx&, const Payload& p) {
  std::string version = plStr(p, "version");
  if (version.empty()) return common::Fail("version required");
  // Only the request file is written here, hence the answer "queued" rather than a result of the
  // update.
  if (auto st = config::AtomicWrite(config::UpdateRequest(), UpdateRequestBody(version, config::Now())); !st)
    return common::Fail(st.error());
  return common::json::Encode(Json{{"queued", version}});
}

Commands::Handler applyFirewall(const CommandParts& p) {
  return [&cfgs = p.cfgs, &local = p.local](const common::Ctx& c, const Payload& p) -> Answer {
    config::Firewall fw;
    // The current configuration is the base and the payload's "firewall" is decoded over it;
    // without either, a default one is applied. A decoding error returns before any rule is
    // touched.
    if (auto cfg = cfgs.Current()) fw = cfg->Firewall;
    if (auto it = p.find("firewall"); it != p.end() && !it->is_null())
      if (auto st = config::DecodeFirewall(*it, fw); !st) return common::Fail(st.error());
    auto applied = firewall::Apply(fw, local, c);
    if (!applied) return common::Fail(applied.error());
    return common::json::Encode(Json{{"result", *applied}});
  };
}
}  // namespace

void RegisterCommands(Commands& commands, const CommandParts& p) {
  commands.Handle("diag", diag(p));
  commands.Handle("run_check", [&onDemand = *p.meas.onDemand](const common::Ctx& c, const Payload& payload) {
    return onDemand.ManualCheck(c, payload);
  });
  // The primary address is asked for at each run, so a changed address is used without registering
  // again.
  commands.Handle("iperf", [&net = p.net](const common::Ctx& c, const Payload& payload) -> Answer {
    auto r = Iperf(c, payload, IperfEnv{net.Primary(), kIperfGrace});
    if (!r) return common::Fail(r.error());
    return common::json::Encode(*r);
  });
  commands.Handle("update", update);
  commands.Handle("refresh_asn", [&asn = *p.up.asn, stop = p.stop](const common::Ctx&, const Payload&) -> Answer {
    asn.Fetch(common::Ctx(stop), true);
    // Tells whether a table is loaded now, not how this fetch ended.
    return common::json::Encode(Json{{"loaded", mtr::Table().IsLoaded()}});
  });
  commands.Handle("reload_config", [&link = *p.up.link, &cfgs = p.cfgs](const common::Ctx& c, const Payload&) -> Answer {
    link.Refresh(c, true);
    // Read after the refresh, so the answer names the revision now in force, or 0 when there is no
    // configuration.
    auto cfg = cfgs.Current();
    return common::json::Encode(Json{{"config_rev", cfg ? cfg->ConfigRev : 0}});
  });
  commands.Handle("apply_firewall", applyFirewall(p));
}

}  // namespace probe
