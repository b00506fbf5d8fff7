// The probe's reports to its center: registration and heartbeat bodies, the
// center's word on its status, and what follows every heartbeat turn.
#include "probe/link/reports.h"

#include "common/gofmt.h"
#include "common/process.h"
#include "config/paths.h"
#include "logx/logx.h"
#include "mtr/mtr.h"
#include "netinfo/netinfo.h"
#include "sysinfo/sysinfo.h"

namespace probe {

namespace {
constexpr logx::Log kLog{"probe"};
using common::json::Json;
using common::json::Writer;
using QueueStats = sysinfo::QueueStatsOf<queue::Queue>;
}  // namespace

// After every heartbeat turn: what `status` shows of the link is noted, the
// analyzers and the state are saved, and the summary is written when due.
void Reports::AfterTurn() {
  if (auto t = p_.link.LastAnswered()) {
    p_.state.Set("misc", "center_answered", std::chrono::duration<double>(t->time_since_epoch()).count());
    p_.state.Set("misc", "center", p_.center.Api().Current());
  }
  if (auto t = p_.link.LastHeartbeat())
    p_.state.Set("misc", "heartbeat_answered", std::chrono::duration<double>(t->time_since_epoch()).count());
  // A refused token shows in `status` from the first refusal on.
  const int refused = p_.link.AuthFails();
  if (auto v = p_.state.Get("misc", "auth_fails"); !v || !v->is_number_integer() || v->get<int>() != refused)
    p_.state.Set("misc", "auth_fails", refused);
  bool removed = p_.link.Removed();
  if (auto v = p_.state.Get("misc", "removed"); !v || !v->is_boolean() || v->get<bool>() != removed)
    p_.state.Set("misc", "removed", removed);
  p_.analyzers.Persist();
  if (auto st = p_.state.Save(); !st) kLog.Warn("state save: {}", st.error());
  summary();
}

// The periodic summary line, when due.
void Reports::summary() {
  if (auto period = pace_.Due(config::Now(), p_.outbox.Delivered())) {
    SummaryFigures f;
    if (auto cfg = p_.cfgs.Current()) {
      using config::CheckType;
      for (const auto& c : cfg->Checks) {
        if (c.Is(CheckType::Ping)) f.pingTargets++;
        if (c.Is(CheckType::TCP) || c.Is(CheckType::HTTP) || c.Is(CheckType::SSL) || c.Is(CheckType::DNS))
          f.serviceChecks++;
      }
      for (const auto& key : p_.analyzers.Degraded()) f.degraded.push_back(common::Quote(cfg->CheckLabel(key)));
    }
    f.selfDegraded = p_.ping.SelfDegraded();
    f.delivered = period->delivered;
    f.queueRows = p_.q.Rows();
    kLog.Info("{}", SummaryLine(f, period->seconds));
  }
}

// ------------------------------------------------------------- registration

Json Reports::Capabilities() const {
  auto n = p_.net.Get();
  return Json{
      {"ping", true},
      {"mtr", mtr::Available()},
      {"kick", !n.info.NAT},
      {"iperf3", common::LookPath("iperf3").has_value()},
      {"asn", mtr::Table().IsLoaded()},
      {"sources", true},
      {"dns", true},
      {"tcp", true},
      {"http", true},
      {"ssl", true},
      {"mtu", false},
  };
}

std::string Reports::RegisterBody() const {
  auto n = p_.net.Get();
  std::string out;
  Writer w(&out);
  w.BeginObject().Key("capabilities").Value(Capabilities());
  w.Field("connection", "wired")
      .Field("ipv4", n.info.IPv4)
      .Field("ipv6", n.info.IPv6)
      .Field("local_ipv4", n.info.LocalIPv4)
      .Field("local_ipv6", n.info.LocalIPv6)
      .Field("nat", n.info.NAT)
      .Field("os", netinfo::OSName());
  w.Key("sources").BeginArray();
  for (const auto& s : *n.sources) s.Write(w);
  w.EndArray().Field("version", config::Version()).EndObject();
  return out;
}


std::string Reports::HeartbeatBody() const {
  auto cfg = p_.cfgs.Current();
  bool hasV6 = p_.net.HasV6();
  QueueStats qs(p_.q);
  auto h = sysinfo::Collect(&qs, p_.q.Dropped());
  std::string body;
  Writer w(&body);
  w.BeginObject()
      .Field("config_rev", cfg ? cfg->ConfigRev : 0)
      .Field("cycle_s", p_.ping.Cycle())
      .Field("degraded", p_.ping.SelfDegraded())
      .Field("disk_free_mb", h.DiskFreeMB)
      .Field("dropped", h.Dropped)
      .Field("has_ipv6", hasV6)
      .Field("load1", h.Load1)
      .Field("mem_free_mb", h.MemFreeMB)
      .Field("queue_mb", h.QueueMB)
      .Field("queue_rows", h.QueueRows)
      .Field("version", config::Version())
      .EndObject();
  return body;
}

// The center's word on this probe ("online", "pending", ...), noted in the
// state and logged when it changes.
void Reports::StatusSeen(const std::string& status) {
  std::string old;
  if (auto v = p_.state.Get("misc", "status"); v && v->is_string()) old = v->get<std::string>();
  if (status == old) return;
  // The center's words, quoted: they are outside text.
  if (old.empty())
    kLog.Info("status on center: {}", common::Q(status));
  else
    kLog.Info("status on center: {} → {}", common::Q(old), common::Q(status));
  p_.state.Set("misc", "status", status);
}

std::string Reports::Diag(const common::Ctx& ctx) const {
  auto n = p_.net.Get();
  sysinfo::QueueStatsOf<queue::Queue> qs(p_.q);
  sysinfo::DiagInput in;
  in.sources = *n.sources;
  in.primary = n.primary;
  in.hasV6 = n.hasV6;
  in.stats = &qs;
  in.dropped = p_.q.Dropped();
  in.cycleS = p_.ping.Cycle();
  in.selfDegraded = p_.ping.SelfDegraded();
  return sysinfo::Diag(ctx, in).Encode();
}

}  // namespace probe
