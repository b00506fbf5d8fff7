// Host health for the heartbeat and the diagnostic report.
#include "sysinfo/sysinfo.h"

#include <sys/statvfs.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <sstream>

#include "common/gofmt.h"
#include "common/process.h"
#include "config/paths.h"
#include "firewall/internal.h"
#include "mtr/mtr.h"
#include "sysinfo/sysinfo_internal.h"

namespace sysinfo {

// Both forms of the record come from here: healthJSON parses this output back into a plain value,
// and Report::Encode calls it directly, so a field added here reaches both. The order of the calls
// is the order in Encode's text.
void Health::Write(common::json::Writer& w) const {
  w.BeginObject()
      .Field("load1", Load1)
      .Field("disk_free_mb", DiskFreeMB)
      .Field("mem_free_mb", MemFreeMB)
      .Field("queue_rows", QueueRows)
      .Field("queue_mb", QueueMB)
      .Field("dropped", Dropped)
      .EndObject();
}

// Each figure is gathered on its own, so one unreadable source leaves the others intact. What
// can't be read keeps the default of Health: 0 for load and disk, no value for memory.
Health Collect(const QueueStats* stats, int64_t dropped, const Sources& from) {
  Health h;
  if (auto load = config::ReadFile(from.loadavg)) {
    std::istringstream in(*load);
    std::string first;
    if (in >> first) {
      double v = 0;
      // Only the first word counts: "0.42 0.36 0.30 1/210 4711" gives 0.42. from_chars ignores the
      // locale, so the point is always the decimal separator.
      auto r = std::from_chars(first.data(), first.data() + first.size(), v);
      if (r.ec == std::errc()) h.Load1 = v;
    }
  }
  struct statvfs fs {};
  std::string dir = from.dataDir.empty() ? config::DataDir() : from.dataDir;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. The product is
  // formed in 128 bits so that it cannot overflow before the division: 2621440 blocks of 4096
  // bytes give 10240 MB.
  if (::statvfs(dir.c_str(), &fs) == 0)
    h.DiskFreeMB = static_cast<int64_t>((static_cast<unsigned __int128>(fs.f_bavail) * fs.f_frsize) / 1048576);
  if (auto mem = config::ReadFile(from.meminfo)) {
    std::istringstream in(*mem);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("MemAvailable:", 0) != 0) continue;
      std::istringstream f(line);
      std::string key, kb;
      if (f >> key >> kb) {
        int64_t v = 0;
        auto r = std::from_chars(kb.data(), kb.data() + kb.size(), v);
        // The whole word must be a number; otherwise the figure becomes 0 rather than absent. It
        // stays absent only when the file can't be read or has no MemAvailable line with a second
        // word. The kernel gives kB, so 2048000 becomes 2000.
        if (r.ec != std::errc() || r.ptr != kb.data() + kb.size()) v = 0;
        h.MemFreeMB = v / 1024;
      }
    }
  }
  if (stats) {
    h.QueueRows = stats->Rows();
    // Cut, not rounded: 1.239 becomes 1.23. queueFigures passes the same size on uncut, so the two
    // may differ in the report.
    h.QueueMB = std::floor(stats->SizeMB() * 100) / 100;
  }
  h.Dropped = dropped;
  return h;
}

// ------------------------------------------------------------ report parts

using common::json::Json;

std::string sh(const common::Ctx& ctx, const std::string& cmd, std::chrono::milliseconds limit) {
  common::ProcessOptions opt;
  opt.timeout = limit;
  opt.combined = true;
  auto r = common::RunProcess(ctx, {"sh", "-c", cmd}, opt);
  if (!r) return "error: " + r.error().text();
  // Printed text wins over the exit status, so a failing command's own message is kept. A silent
  // success gives an empty string; only a silent failure reaches the line below.
  if (r->Success() || !r->output.empty()) return std::move(r->output);
  return "error: " + r->Describe();
}

// A failed run needs no case of its own: "error: ..." is not JSON and so comes back as text.
// Readers of these keys must accept either form.
Json jsonOrText(const common::Ctx& ctx, const std::string& cmd) {
  std::string out = sh(ctx, cmd, kJSONLimit);
  if (auto parsed = common::json::Parse(out)) return std::move(*parsed);
  return out;
}

std::string which(std::string_view name) { return common::LookPath(name).value_or(""); }

std::string shellQuote(std::string_view s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped ' added
      // and a new one opened: it's becomes 'it'\''s'.
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

namespace {

std::optional<Json> parsed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto v = common::json::Parse(*text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<std::string> readOpt(const std::string& path) {
  auto r = config::ReadFile(path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// A record written by its own Write, as a JSON value.
Json viaWriter(const std::function<void(common::json::Writer&)>& write) {
  std::string out;
  common::json::Writer w(&out);
  write(w);
  auto v = common::json::Parse(out);
  return v ? std::move(*v) : Json();
}

std::string trimmed(const std::string& s) { return std::string(common::TrimSpace(s)); }

}  // namespace

// The shape depends on the failure record. With one, the result is an object of "last" (null if
// there is none) and "failed"; without one, it is the last record itself, or null.
Json lastUpdate(const std::optional<std::string>& last, const std::optional<std::string>& failed) {
  Json v = parsed(last).value_or(Json());
  if (auto f = parsed(failed)) return Json{{"last", std::move(v)}, {"failed", std::move(*f)}};
  return v;
}

Json queueFigures(const QueueStats* stats, int64_t dropped) {
  Json q = {{"rows", 0}, {"mb", 0}, {"dropped", dropped}};
  if (stats) {
    q["rows"] = stats->Rows();
    q["mb"] = stats->SizeMB();
  }
  return q;
}

Json healthJSON(const Health& h) {
  return viaWriter([&](common::json::Writer& w) { h.Write(w); });
}

// ------------------------------------------------------------ the report

namespace {

void identity(Json& r) {
  r["version"] = config::Version();
  r["os"] = netinfo::OSName();
  r["arch"] = std::string(config::Arch());
}

void network(const common::Ctx& ctx, Json& r) {
  r["uptime"] = trimmed(sh(ctx, "uptime", kShLimit));
  r["interfaces"] = jsonOrText(ctx, "ip -j addr");
  r["links"] = jsonOrText(ctx, "ip -j link");
  r["routes_v4"] = sh(ctx, "ip -4 route", kShLimit);
  r["routes_v6"] = sh(ctx, "ip -6 route", kShLimit);
  r["resolv"] = sh(ctx, "cat /etc/resolv.conf", kShLimit);
  // sysctl reports keys this kernel lacks among the values of the others and exits with an error;
  // sh keeps that mixed text.
  r["sysctl"] = sh(ctx,
                   "sysctl net.ipv4.icmp_ratelimit net.ipv4.icmp_msgs_per_sec net.ipv6.icmp.ratelimit "
                   "net.core.default_qdisc net.ipv4.tcp_congestion_control net.core.rmem_max net.core.wmem_max "
                   "net.ipv4.ping_group_range fs.file-max 2>&1",
                   kShLimit);
}

void hostState(const common::Ctx& ctx, Json& r) {
  // The ruleset as far as nft printed it, also when it failed.
  r["nft"] = firewall::run(ctx, {"nft", "list", "ruleset"}).output;
  // The root and the home, where the queue and the state grow; the home
  // comes from the environment, quoted to stay one word for the shell.
  r["disk"] = sh(ctx, "df -h / " + shellQuote(config::Home()) + " 2>&1", kShLimit);
  r["mem"] = sh(ctx, "free -m", kShLimit);
  r["load"] = sh(ctx, "cat /proc/loadavg", kShLimit);
  // timedatectl's errors are dropped so that only the output of date stands there when the
  // fallback runs.
  r["time"] = sh(ctx, "timedatectl 2>/dev/null || date", kShLimit);
}

Json sourcesPart(const common::Ctx& ctx, const DiagInput& in) {
  Json list = viaWriter([&](common::json::Writer& w) {
    w.BeginArray();
    for (const auto& s : in.sources) s.Write(w);
    w.EndArray();
  });
  return Json{{"list", std::move(list)},
              {"primary", in.primary},
              {"route_get", trimmed(sh(ctx, "ip route get 1.1.1.1 2>&1", kShLimit))}};
}

void probeState(const common::Ctx& ctx, const DiagInput& in, Json& r) {
  r["sources"] = sourcesPart(ctx, in);
  r["has_ipv6"] = in.hasV6;
  r["last_update"] = lastUpdate(readOpt(config::LastUpdate()), readOpt(config::UpdateFailed()));
  // is-active prints one state per unit, in the order named, and exits non-zero for inactive ones;
  // sh still returns the states because something was printed.
  r["services"] = trimmed(sh(ctx, "systemctl is-active velto-probe velto-agentd 2>&1", kShLimit));
  r["bins"] = {{"mtr", which("mtr")}, {"iperf3", which("iperf3")}, {"nft", which("nft")}};
  r["mtr_version"] = mtr::Version(ctx);
  r["cycle_s"] = in.cycleS;
  r["degraded"] = in.selfDegraded;
}

// The log directory comes from Home, which the environment sets: quoted, it
// stays one file name whatever it holds.
void logTails(const common::Ctx& ctx, Json& r) {
  std::string logs = config::LogsDir();
  r["log_tail"] = sh(ctx, "tail -n 200 " + shellQuote(logs + "/probe.log") + " 2>&1", kShLimit);
  r["agentd_tail"] = sh(ctx, "tail -n 50 " + shellQuote(logs + "/agentd.log") + " 2>&1", kShLimit);
}

}  // namespace

Report Diag(const common::Ctx& ctx, const DiagInput& in) {
  Report rep;
  rep.sources = in.sources;
  // Taken before the commands run, while "queue" is read after them, so the row counts of the two
  // can differ in one report.
  rep.health = Collect(in.stats, in.dropped);
  Json& r = rep.values;
  r = Json::object();
  identity(r);
  network(ctx, r);
  hostState(ctx, r);
  probeState(ctx, in, r);
  logTails(ctx, r);
  // The queue's figures as they stand once everything else is gathered.
  r["queue"] = queueFigures(in.stats, in.dropped);
  r["health"] = healthJSON(rep.health);
  return rep;
}

// `values` decides which keys appear, but the contents of "health" and of the list in "sources"
// come from the members `health` and `sources`. Changing only the copies in `values` does not
// change this text.
std::string Report::Encode(int indent) const {
  std::string out;
  common::json::Writer w(&out, indent);
  w.BeginObject();
  for (const auto& [k, v] : values.items()) {
    w.Key(k);
    if (k == "health") {
      health.Write(w);
    } else if (k == "sources" && v.is_object()) {
      w.BeginObject();
      for (const auto& [sk, sv] : v.items()) {
        w.Key(sk);
        if (sk != "list") {
          w.Value(sv);
          continue;
        }
        w.BeginArray();
        for (const auto& s : sources) s.Write(w);
        w.EndArray();
      }
      w.EndObject();
    } else {
      w.Value(v);
    }
  }
  w.EndObject();
  return out;
}

}  // namespace sysinfo
