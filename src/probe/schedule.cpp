// How the service runs one check (resolution in the check's family, source
// address, time limit) for the check scheduler, and the path traces: planned
// per trace target, and on every state change of a ping target, with
// confirmed route changes.
#include <cstdlib>
#include <set>

#include "checks/checks.h"
#include "common/gofmt.h"
#include "common/test_setting.h"
#include "logx/logx.h"
#include "mtr/mtr.h"
#include "probe/due.h"
#include "probe/probe.h"

namespace probe {

namespace {
constexpr logx::Log kLog{"probe"};
using namespace std::chrono_literals;
using common::json::Json;

config::Family only(int family) { return family == 6 ? config::Family::V6 : config::Family::V4; }

// Runs `every` on a fixed-rate timer until stopped; the first pass comes
// one period after the start.
template <class F>
void ticker(const std::stop_token& stop, std::chrono::milliseconds period, F every) {
  auto next = std::chrono::steady_clock::now();
  while (true) {
    next += period;
    if (!common::SleepFor(stop, next - std::chrono::steady_clock::now())) return;
    every();
  }
}
}  // namespace

// ------------------------------------------------------------------ checks

void Probe::checksLoop(std::stop_token stop) {
  ticker(stop, 5s, [this] {
    if (isRunning()) checks_->Tick();
  });
}

std::pair<checks::CheckResult, int> Probe::runCheck(const std::string& type, const std::string& address,
                                                    const common::json::JsonMap& params, std::string src,
                                                    const config::Check&) {
  if (src.empty()) src = primaryIP();
  checks::Request req;
  req.Type = type;
  req.Address = address;
  req.Params = params;
  if (type == "dns") {
    req.Family = checks::Str(params, "family", "auto") == "6" ? 6 : 4;
    if (auto resolver = checks::Str(params, "resolver", ""); !resolver.empty())
      req.IP = resolveFamily(resolver, only(req.Family), false).first;
  } else {
    auto fam = config::Family::Auto;
    if (auto it = params.find("family"); it != params.end()) fam = config::ParseFamily(it->second);
    auto [ip, family] = resolveFamily(address, fam, true);
    req.Family = family;
    if (ip.empty()) {
      checks::CheckResult r;
      r.OK = false;
      r.Code = -1;
      r.Msg = fmt::format("no v{} address", family);
      r.Detail["error"] = fmt::format("no v{} address for {}", family, address);
      return {r, family};
    }
    req.IP = ip;
  }
  req.Src = req.Family == 6 ? "" : src;
  // Names met on the way (redirect targets) are looked up, not remembered.
  req.Resolve = [this](const std::string& host, int family) {
    return resolveFamily(host, only(family), false).first;
  };
  auto ctx = this->ctx().WithTimeout(30s);
  return {checks::Run(ctx, req), req.Family};
}

// ------------------------------------------------------------------ traces

void Probe::mtrLoop(std::stop_token stop) {
  ticker(stop, common::TestSetting("VELTO_TEST_MTR_TICK_S", 30s), [this] {
    if (isRunning()) mtrDue();
  });
}

void Probe::mtrDue() {
  auto cfg = config();
  if (!cfg || !mtr::Available()) return;
  bool hasV6 = net_.HasV6();
  auto now = std::chrono::steady_clock::now();
  for (const auto& c : cfg->ChecksOf(config::CheckType::MTR)) {
    if (!config::Busy().empty()) return;
    auto r = resolve(c.Address, ctx().WithTimeout(kLookupWait), true);
    for (int fam : {4, 6}) {
      const std::string& addr = fam == 4 ? r.V4 : r.V6;
      if (addr.empty() || (fam == 6 && !hasV6) || !c.InFamily(fam)) continue;
      auto interval = common::Seconds(static_cast<double>(c.IntervalS > 0 ? c.IntervalS : cfg->Mtr.IntervalS));
      std::string key = akey(c.ID, fam);
      {
        auto last = mtrLast_.lock();
        if (auto it = last->find(key); it != last->end() && !Due(it->second, now, interval)) continue;
      }
      // A trace of this key still waiting or running is not queued again.
      auto job = [this, c, fam, addr, count = cfg->Mtr.Count] { plannedMtr(c, fam, addr, count); };
      if (traces_.Submit("plan:" + key, job) == JobQueue::Taken::Queued) (*mtrLast_.lock())[key] = now;
    }
  }
  if (auto n = traces_.TakeDropped()) kLog.Warn("traces: {} not run (queue full)", n);
}

void Probe::plannedMtr(const config::Check& check, int family, const std::string& address, int64_t count) {
  if (check.TraceCount > 0) count = check.TraceCount;
  auto hops = mtr::Run(ctx(), address, family, static_cast<int>(count), check.TraceProto, srcFor(family), 0);
  if (!hops) {
    if (!stop_.stop_requested()) kLog.Warn("mtr {}: {}", address, hops.error());
    return;
  }
  if (!hops->empty()) checkRoute(family, *hops, check);
}

void Probe::traceOnEvent(const config::Check& check, int family, const std::string& address, const std::string& phase) {
  if (!mtr::Available()) return;
  auto cfg = config();
  int64_t count = cfg ? cfg->Mtr.Count : 10;
  // One event trace per target and family waits at a time; the queue
  // bounds the rest when many targets change state at once.
  traces_.Submit("event:" + akey(check.ID, family), [this, check, family, address, phase, count] {
    auto hops = mtr::Run(ctx(), address, family, static_cast<int>(count), "icmp", srcFor(family), 0);
    if (!hops) {
      if (!stop_.stop_requested()) kLog.Warn("trace {}: {}", address, hops.error());
      return;
    }
    if (hops->empty()) return;
    std::string payload;
    common::json::Writer w(&payload);
    w.BeginObject().Field("phase", phase).Key("mtr").BeginArray();
    for (const auto& h : *hops) mtr::WriteJSON(w, h);
    w.EndArray().Field("ip", address).EndObject();
    emit("trace", check.ID, family, eventSrc(family), payload);
    checkRoute(family, *hops, check);
  });
}


void Probe::checkRoute(int family, const std::vector<mtr::Hop>& hops, const config::Check& check) {
  auto [asnPath, hash] = mtr::Signature(hops);
  std::string key = fmt::format("{}:{}", check.TargetID, family);
  mtr::Route fresh{hops, asnPath, hash, config::Now(), std::nullopt};

  // A planned and an event trace of one route may finish together: the
  // read, the decision and the write of a stored route are one step.
  std::lock_guard lk(routeMu_);
  std::optional<mtr::Route> stored;
  if (auto v = state_->Get("routes", key))
    if (auto r = mtr::ParseRoute(*v)) stored = std::move(*r);
  bool changed = stored && stored->Hash != hash && mtr::Changed(stored, hops, asnPath);
  auto step = mtr::DecideRoute(stored, fresh, changed);
  if (step.confirmed) {
    kLog.Info("route change {} v{}: {} → {}", check.Name, family, mtr::PathText(stored->AsnPath), mtr::PathText(asnPath));
    auto side = [](common::json::Writer& w, const mtr::Route& r) {
      w.BeginObject().Key("hops").BeginArray();
      for (const auto& h : r.Hops) mtr::WriteJSON(w, h);
      w.EndArray().Key("asn_path");
      if (r.AsnPath.empty()) {
        w.Null();
      } else {
        w.Value(r.AsnPath);
      }
      w.Field("hash", r.Hash).EndObject();
    };
    std::string payload;
    common::json::Writer w(&payload);
    w.BeginObject().Key("old");
    side(w, *stored);
    w.Key("new");
    side(w, fresh);
    w.EndObject();
    emit("route_change", check.ID, family, eventSrc(family), payload);
  }
  if (step.store) state_->SetRaw("routes", key, mtr::ToJSON(*step.store));
}

}  // namespace probe
