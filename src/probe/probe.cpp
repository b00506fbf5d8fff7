#include "probe/probe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <mutex>
#include <random>
#include <set>

#include "common/gofmt.h"
#include "common/process.h"
#include "firewall/firewall.h"
#include "logx/logx.h"
#include "sdnotify/sdnotify.h"
#include "sysinfo/sysinfo.h"

namespace probe {

namespace {
constexpr logx::Log kLog{"probe"};
using common::json::Json;
using common::json::Writer;
using namespace std::chrono_literals;

class QueueStats : public sysinfo::QueueStats {
 public:
  explicit QueueStats(const queue::Queue& q) : q_(q) {}
  int64_t Rows() const override { return q_.Rows(); }
  double SizeMB() const override { return q_.SizeMB(); }

 private:
  const queue::Queue& q_;
};

}  // namespace



// ------------------------------------------------------------------ start-up

common::Result<std::unique_ptr<Probe>> Probe::New() {
  std::unique_ptr<Probe> p(new Probe());
  auto [local, lerr] = config::LoadLocal();
  if (lerr) return common::Fail(lerr);
  if (auto unknown = config::UnknownLocalKeys(config::ReadFile(config::ConfigYAML()).value_or("")); !unknown.empty())
    kLog.Warn("config.yaml: unknown keys {} ignored (see the settings in the README)", common::V(unknown));
  p->local_ = std::move(local);
  p->token_ = config::LoadToken();
  if (p->token_.empty()) return common::Fail("PROBE_TOKEN not set in secrets.env ({})", config::SecretsEnv());
  if (auto st = config::EnsureDirs(); !st) return common::Fail(st.error());
  auto q = queue::Queue::Open(config::QueueDir());
  if (!q) return common::Fail(q.error());
  p->q_ = std::move(*q);
  p->state_.emplace(config::State::Load());
  p->client_ = api::Client::New(p->local_.Centers, p->token_);
  p->uploader_ = std::make_unique<ClientUploader>(*p->client_);
  Probe* self = p.get();
  p->outbox_ = std::make_unique<Outbox>(
      *p->uploader_, *p->q_,
      Outbox::Hooks{[self](std::string_view what) { self->authFail(what); }, config::Now, [] { return api::NewIdem(); }});
  p->rand01_ = [rng = std::make_shared<std::mt19937_64>(std::random_device{}())]() {
    return std::uniform_real_distribution<double>(0, 1)(*rng);
  };
  p->wireConfigSteps();
  if (auto cached = config::LoadCenterCache()) {
    auto cfg = std::make_shared<const config::Center>(std::move(*cached));
    p->cfgs_.Restore(cfg);
    p->st_.lock()->cycleS = static_cast<double>(cfg->Ping.CycleS);
    p->q_->SetLimits(cfg->Queue.MaxAgeH, cfg->Queue.MaxMB);
    p->restoreAnalyzers();
  }
  if (auto v = p->state_->Get("misc", "self_degraded"); v && v->is_boolean()) p->st_.lock()->selfDegraded = v->get<bool>();
  return p;
}

Probe::~Probe() {
  stop_.request_stop();
  loops_.clear();
  checks_.Stop();
  traces_.Stop();
  workers_.JoinAll();
  closePingers();
}

double Probe::cycle() const { return st_.read_only_lock()->cycleS; }
bool Probe::isRunning() const {
  auto st = st_.read_only_lock();
  return st->registered && !st->removed;
}

void LogEscaped(std::string_view what, std::string_view why) { kLog.Error("{}: {}", what, why); }

template <class F>
void Probe::startLoop(F f) {
  loops_.emplace_back([this, f](std::stop_token) {
    auto body = [&] { (this->*f)(stop_.get_token()); };
    Guarded("loop", body);
  });
}

void Probe::HandleTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Every thread started from here on inherits the mask; only the watcher
  // below takes these signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signals_ = std::jthread([this, set](std::stop_token) {
    auto stop = stop_.get_token();
    while (!stop.stop_requested()) {
      timespec wait{0, 200'000'000};
      int sig = sigtimedwait(&set, nullptr, &wait);
      if (sig == SIGTERM || sig == SIGINT) {
        kLog.Info("{} received → stopping", sig == SIGTERM ? "SIGTERM" : "SIGINT");
        shutdown(0);
        return;
      }
    }
  });
}

common::Status Probe::Run() {
  if (::geteuid() != 0) return common::Fail("velto-probe run must be started as root (raw sockets, nftables)");
  detectNetwork(true);
  {
    auto n = net();
    kLog.Info("velto-probe v{} starting, primary={} sources={} ipv6={} centers={}", config::Version(), n.primary,
              n.sources->size(), n.hasV6, common::V(local_.Centers));
  }
  if (!mtr::Available()) kLog.Warn("mtr not found — traces and route checks disabled (apt install mtr-tiny)");
  if (::access(config::AsnFile().c_str(), F_OK) == 0) {
    if (auto st = mtr::Table().Load(config::AsnFile()); !st) kLog.Warn("asn.dat: {}", st.error());
  }
  sdnotify::Send("READY=1");

  checks_.Start();
  traces_.Start();
  startLoop(&Probe::heartbeatLoop);
  startLoop(&Probe::pingLoop);
  startLoop(&Probe::mtrLoop);
  startLoop(&Probe::checksLoop);
  startLoop(&Probe::flushLoop);
  startLoop(&Probe::eventsLoop);
  startLoop(&Probe::kickWatch);
  startLoop(&Probe::netWatch);

  {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait(lk, stop_.get_token(), [] { return false; });
  }

  // Orderly end: the loops finish what they are doing (their waits and
  // exchanges watch the stop signal), then nothing held in memory is lost.
  loops_.clear();
  checks_.Stop();
  traces_.Stop();
  workers_.JoinAll();
  persistAnalyzers();
  outbox_->Spill();
  if (auto st = state_->Save(); !st) kLog.Warn("state save: {}", st.error());
  closePingers();
  kLog.Info("stopped");
  return common::Ok();
}

void Probe::shutdown(int code) {
  exitCode_ = code;
  stop_.request_stop();
}

// ------------------------------------------------------------- registration

Json Probe::capabilities() const {
  auto n = net();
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

std::string Probe::registerBody() const {
  auto n = net();
  std::string out;
  Writer w(&out);
  w.BeginObject().Key("capabilities").Value(capabilities());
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

common::Status Probe::register_() {
  auto body = client_->Register(ctx(), api::JSONBody::Raw(registerBody()));
  if (!body) return common::Fail(body.error());
  auto cfg = applyConfig(*body);
  if (!cfg) return common::Fail(cfg.error().Wrap("register: bad config"));
  {
    auto st = st_.lock();
    st->registered = true;
    st->removed = false;
    st->authFails = 0;
  }
  const auto& c = **cfg;
  std::string status = c.Status.empty() ? "online" : c.Status;
  kLog.Info("registered as {} (id {}), status {}, {} checks{}", c.Name, c.ProbeID, status, c.Checks.size(),
            status == "pending" ? " — waiting for approval on center" : "");
  return common::Ok();
}

void Probe::authFail(std::string_view what) {
  auto st = st_.lock();
  st->authFails++;
  kLog.Warn("{}: 401 ({}/3)", what, st->authFails);
  if (st->authFails > 2 && !st->removed) {
    st->removed = true;
    st->registered = false;
    st->nextRegister = std::chrono::steady_clock::now() + kRemovedRetry;
    kLog.Error("probe removed on center — measurements stopped; will retry register every 5 min (reinstall to enroll again)");
  }
}

// A removed probe tries to register again every five minutes, not at the
// heartbeat pace: whichever thread saw the third 401, the next attempt comes
// five minutes later. A kick asks for one at once.
bool Probe::registerDue(bool kicked) {
  auto st = st_.lock();
  if (!st->removed) return true;
  auto now = std::chrono::steady_clock::now();
  if (!kicked && now + 1s < st->nextRegister) return false;
  if (kicked) kLog.Info("register: retrying at once (kick received while removed)");
  st->nextRegister = now + kRemovedRetry;
  return true;
}

// ------------------------------------------------------------ heartbeat

void Probe::writeHeartbeatFile() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string text = std::to_string(secs);
  int fd = ::open(config::HeartbeatFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

void Probe::heartbeatLoop(std::stop_token stop) {
  bool woken = false;
  while (!stop.stop_requested()) {
    writeHeartbeatFile();
    sdnotify::Send("WATCHDOG=1");
    heartbeatOnce(woken);
    woken = false;
    bool removed, registered;
    {
      auto st = st_.read_only_lock();
      removed = st->removed;
      registered = std::chrono::system_clock::now() > st->nextRefresh && st->registered;
    }
    if (registered) refreshConfig(false);
    persistAnalyzers();
    if (auto st = state_->Save(); !st) kLog.Warn("state save: {}", st.error());

    auto cfg = config();
    int64_t interval = cfg && cfg->Intervals.Heartbeat >= 1 ? cfg->Intervals.Heartbeat : 60;
    if (removed) interval = kRemovedRetry.count();
    if (wake_.TryTake()) {
      woken = true;
      continue;
    }
    switch (wake_.WaitFor(stop, common::Seconds(static_cast<double>(interval)))) {
      case Wake::Outcome::Woken:
        kLog.Info("kick received");
        woken = true;
        break;
      case Wake::Outcome::Timeout: break;
      case Wake::Outcome::Stopped: return;
    }
  }
}

void Probe::heartbeatOnce(bool kicked) {
  if (!st_.read_only_lock()->registered) {
    if (!registerDue(kicked)) return;
    if (auto st = register_(); !st) {
      if (st.error().Is(api::ErrUnauthorized)) {
        authFail("register");
      } else if (!stop_.stop_requested()) {
        kLog.Warn("register: {}", st.error());
      }
    }
    return;
  }
  auto cfg = config();
  bool hasV6 = net_.read_only_lock()->hasV6;
  bool degraded;
  double cycleS;
  {
    auto st = st_.read_only_lock();
    degraded = st->selfDegraded;
    cycleS = st->cycleS;
  }
  QueueStats qs(*q_);
  auto h = sysinfo::Collect(&qs, q_->Dropped());
  std::string body;
  Writer w(&body);
  w.BeginObject()
      .Field("config_rev", cfg ? cfg->ConfigRev : 0)
      .Field("cycle_s", cycleS)
      .Field("degraded", degraded)
      .Field("disk_free_mb", h.DiskFreeMB)
      .Field("dropped", h.Dropped)
      .Field("has_ipv6", hasV6)
      .Field("load1", h.Load1)
      .Field("mem_free_mb", h.MemFreeMB)
      .Field("queue_mb", h.QueueMB)
      .Field("queue_rows", h.QueueRows)
      .Field("version", config::Version())
      .EndObject();
  auto resp = client_->Heartbeat(ctx(), api::JSONBody::Raw(body));
  if (!resp) {
    if (resp.error().Is(api::ErrUnauthorized)) {
      authFail("heartbeat");
    } else if (!stop_.stop_requested()) {
      kLog.Warn("heartbeat: {}", resp.error());
    }
    return;
  }
  st_.lock()->authFails = 0;
  if (!resp->Status.empty()) {
    std::string old;
    if (auto v = state_->Get("misc", "status"); v && v->is_string()) old = v->get<std::string>();
    if (resp->Status != old) {
      kLog.Info("status on center: {} → {}", old, resp->Status);
      state_->Set("misc", "status", resp->Status);
    }
  }
  if (resp->ReloadConfig) refreshConfig(true);
  // Commands (resp->CommandsPending) are polled by the command runner.
  drainQueue();
}

void Probe::refreshConfig(bool force) {
  auto cfg = config();
  std::string etag = cfg && !force ? cfg->Etag : "";
  auto body = client_->Config(ctx(), etag);
  if (!body) {
    if (body.error().Is(api::ErrUnauthorized)) {
      authFail("config");
    } else if (!stop_.stop_requested()) {
      kLog.Warn("config: {}", body.error());
    }
    return;
  }
  if (*body) {
    auto applied = applyConfig(**body);
    if (!applied) {
      kLog.Warn("config: {}", applied.error());
    } else {
      kLog.Info("config updated rev={} checks={}", (*applied)->ConfigRev, (*applied)->Checks.size());
    }
  }
  cfg = config();
  double h = cfg && cfg->Intervals.ConfigRefreshH > 0 ? static_cast<double>(cfg->Intervals.ConfigRefreshH) : 12;
  double secs = h * 3600 * (0.8 + 0.4 * rand01_());
  st_.lock()->nextRefresh = std::chrono::system_clock::now() + common::Seconds(secs);
}

common::Result<std::shared_ptr<const config::Center>> Probe::applyConfig(const std::string& body) {
  return cfgs_.Apply(body);
}

void Probe::wireConfigSteps() {
  cfgs_.OnApply([this](const config::Center& cfg) {
    st_.lock()->cycleS = static_cast<double>(cfg.Ping.CycleS);
    q_->SetLimits(cfg.Queue.MaxAgeH, cfg.Queue.MaxMB);
  });
  cfgs_.OnApply([this](const config::Center& cfg) { syncAnalyzers(cfg); });
  cfgs_.OnApply([this](const config::Center& cfg) {
    if (auto fw = firewall::Apply(cfg.Firewall, local_, ctx()); !fw.ok) kLog.Error("firewall: {}", fw.message);
  });
  cfgs_.OnApply([this](const config::Center& cfg) { requestUpdate(cfg); });
  cfgs_.OnApply([this](const config::Center& cfg) { followAsn(cfg); });
}

// A desired version other than ours: the agent daemon installs it.
void Probe::requestUpdate(const config::Center& cfg) {
  if (cfg.DesiredVersion.empty() || cfg.DesiredVersion == config::Version()) return;
  std::string req;
  Writer(&req).BeginObject().Field("ts", config::Now()).Field("version", cfg.DesiredVersion).EndObject();
  if (auto st = config::AtomicWrite(config::UpdateRequest(), req); !st) {
    kLog.Error("update request: {}", st.error());
    return;
  }
  kLog.Info("update requested: {} → {}", config::Version(), cfg.DesiredVersion);
}

// A new ASN table on the center: fetched in the background.
void Probe::followAsn(const config::Center& cfg) {
  if (cfg.AsnEtag.empty()) return;
  std::string stored;
  if (auto v = state_->Get("misc", "asn_etag"); v && v->is_string()) stored = v->get<std::string>();
  if (cfg.AsnEtag != stored) workers_.Start("asn download", [this] { fetchASN(); });
}

void Probe::fetchASN() {
  // One download at a time: overlapping ones would share asn.dat's temporary
  // file, and the table loaded and the tag stored must be the same download's.
  static std::mutex oneAtATime;
  std::lock_guard serial(oneAtATime);
  std::string stored;
  if (auto v = state_->Get("misc", "asn_etag"); v && v->is_string()) stored = v->get<std::string>();
  auto asset = client_->AsnAsset(ctx(), stored);
  if (!asset) {
    if (!stop_.stop_requested()) kLog.Warn("asn asset: {}", asset.error());
    return;
  }
  if (!asset->Data) return;
  if (auto st = config::AtomicWrite(config::AsnFile(), *asset->Data); !st) {
    kLog.Warn("asn.dat write: {}", st.error());
    return;
  }
  if (auto st = mtr::Table().Load(config::AsnFile()); !st) {
    kLog.Warn("asn.dat: {}", st.error());
    return;
  }
  state_->Set("misc", "asn_etag", asset->ETag);
}

void Probe::kickWatch(std::stop_token stop) {
  auto mtimeOf = [](const std::string& path) -> std::optional<timespec> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_mtim;
  };
  auto later = [](const timespec& a, const timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
  };
  timespec noted = mtimeOf(config::KickFile()).value_or(timespec{0, 0});
  while (common::SleepFor(stop, 1s)) {
    if (auto m = mtimeOf(config::KickFile()); m && later(*m, noted)) {
      noted = *m;
      wake_.Post();
    }
    if (::access(config::RestartRequest().c_str(), F_OK) == 0) {
      ::unlink(config::RestartRequest().c_str());
      kLog.Info("restart requested by agentd");
      shutdown(0);
      return;
    }
  }
}

// ------------------------------------------------------------------ network

Probe::NetSnapshot Probe::net() const {
  auto n = net_.read_only_lock();
  return {n->info, n->sources, n->primary, n->hasV6};
}

std::string Probe::primaryIP() const { return net_.read_only_lock()->primary; }

namespace {
bool sameSources(const std::vector<netinfo::Source>& a, const std::vector<netinfo::Source>& b) { return a == b; }
}  // namespace

std::vector<std::string> Probe::detectNetwork(bool initial) {
  auto info = netinfo::Collect();
  auto sources = std::make_shared<const std::vector<netinfo::Source>>(
      netinfo::Sources(local_.Sources.Primary, local_.Sources.Extra, local_.Sources.Exclude));
  std::string primary = netinfo::Primary(*sources);
  if (!primary.empty()) {
    info.IPv4 = primary;
    if (!info.LocalIPv4) info.LocalIPv4 = primary;
  }
  bool hasV6 = checkV6Connectivity();
  Net old;
  {
    auto n = net_.lock();
    old = *n;
    *n = Net{info, sources, primary, hasV6};
  }
  client_->SetSource(primary);
  if (initial) return {};
  std::vector<std::string> changed;
  if (old.info.IPv4 != info.IPv4) changed.push_back("ipv4");
  if (old.info.IPv6 != info.IPv6) changed.push_back("ipv6");
  if (old.info.LocalIPv4 != info.LocalIPv4) changed.push_back("local_ipv4");
  if (old.info.LocalIPv6 != info.LocalIPv6) changed.push_back("local_ipv6");
  if (old.info.NAT != info.NAT) changed.push_back("nat");
  if (old.hasV6 != hasV6) changed.push_back("has_ipv6");
  bool sourcesDiffer = !sameSources(*old.sources, *sources);
  if (sourcesDiffer) changed.push_back("sources");
  if (old.primary != primary || sourcesDiffer) closePingers();
  return changed;
}

bool Probe::checkV6Connectivity() {
  if (!netinfo::HasGlobalV6Address()) return false;
  auto p = pinger(6, "");
  if (!p) return false;
  std::vector<icmp::Addr> targets;
  for (const char* t : {"2606:4700:4700::1111", "2001:4860:4860::8888"}) targets.push_back(*icmp::Addr::Parse(t));
  if (auto cfg = config())
    for (const auto& c : cfg->Canaries)
      if (auto a = icmp::Addr::Parse(c.IPv6); a && a->Is6()) targets.push_back(*a);
  auto res = (*p)->Ping(ctx(), targets, 2, 300ms, 1500ms);
  for (const auto& [addr, r] : res)
    if (r.Recv > 0) return true;
  return false;
}

void Probe::netWatch(std::stop_token stop) {
  auto next = std::chrono::steady_clock::now();
  while (true) {
    next += 300s;
    if (!common::SleepFor(stop, next - std::chrono::steady_clock::now())) return;
    auto changes = detectNetwork(false);
    if (changes.empty()) continue;
    auto n = net();
    kLog.Info("network changed: {} (primary {}, sources {}, ipv6 {})", common::V(changes), n.primary, n.sources->size(),
              n.hasV6);
    std::string payload;
    Writer w(&payload);
    w.BeginObject()
        .Field("has_ipv6", n.hasV6)
        .Field("ipv4", n.info.IPv4)
        .Field("ipv6", n.info.IPv6)
        .Field("local_ipv4", n.info.LocalIPv4)
        .Field("nat", n.info.NAT);
    w.Key("sources").BeginArray();
    for (const auto& s : *n.sources) s.Write(w);
    w.EndArray().Field("what", changes).EndObject();
    emit("network_changed", std::nullopt, std::nullopt, n.primary, payload);
    if (auto st = register_(); !st) {
      if (st.error().Is(api::ErrUnauthorized)) {
        authFail("register");
      } else {
        kLog.Warn("register after network change: {}", st.error());
        st_.lock()->registered = false;
      }
    }
  }
}

// --------------------------------------------------------------- resolution

std::string Probe::srcFor(int family) const { return family == 4 ? primaryIP() : ""; }

namespace {
Json nilIfEmpty(const std::string& s) { return s.empty() ? Json() : Json(s); }

bool sameResolved(const Json& a, const Json& b) {
  for (const char* k : {"4", "6"}) {
    const Json* x = common::json::Member(a, k);
    const Json* y = common::json::Member(b, k);
    bool xa = !x || x->is_null(), ya = !y || y->is_null();
    if (xa != ya) return false;
    if (!xa && *x != *y) return false;
  }
  return true;
}
}  // namespace

Resolution Probe::resolve(const std::string& addr, const common::Ctx& wait, bool record) {
  auto res = resolver_.Resolve(wait, addr);
  // Only the names the center configured are remembered: names met on the
  // way (redirects, resolvers) would grow the state file without end.
  if (!record || res.Ts == 0) return res;
  {
    auto rec = recorded_.lock();
    double& last = (*rec)[addr];
    if (res.Ts <= last) return res;
    last = res.Ts;
  }
  Json fresh = {{"4", nilIfEmpty(res.V4)}, {"6", nilIfEmpty(res.V6)}};
  auto old = state_->Get("resolved", addr);
  bool found = !res.V4.empty() || !res.V6.empty();
  if (old && !sameResolved(*old, fresh) && found) {
    Json payload = {{"address", addr}, {"new", fresh}, {"old", *old}};
    emit("resolve_change", std::nullopt, std::nullopt, primaryIP(), common::json::Encode(payload));
  }
  if (found || !old) state_->Set("resolved", addr, fresh);
  return res;
}

std::pair<std::string, int> Probe::resolveFamily(const std::string& addr, config::Family fam, bool record) {
  auto r = resolve(addr, ctx().WithTimeout(kLookupWait), record);
  bool hasV6 = net_.read_only_lock()->hasV6;
  if (fam == config::Family::V4) return {r.V4, 4};
  if (fam == config::Family::V6) return {hasV6 ? r.V6 : "", 6};
  if (!r.V4.empty()) return {r.V4, 4};
  if (hasV6 && !r.V6.empty()) return {r.V6, 6};
  return {"", 4};
}

// ---------------------------------------------------------------- analyzers

namespace {
analyzer::Thresholds mergedThresholds(const config::Center& cfg, const config::Check& c) {
  return analyzer::FromMap(cfg.MergedThresholds(c));
}
}  // namespace

void Probe::restoreAnalyzers() {
  auto cfg = config();
  if (!cfg) return;
  double now = config::Now();
  auto an = an_.lock();
  for (const auto& c : cfg->Checks) {
    auto thr = mergedThresholds(*cfg, c);
    if (c.Is(config::CheckType::Ping)) {
      for (int fam : {4, 6}) {
        auto v = state_->Get("check_state", akey(c.ID, fam));
        if (!v) continue;
        auto rec = analyzer::ParsePersisted(*v);
        if (rec) an->checks.insert_or_assign(akey(c.ID, fam), analyzer::Check::Restore(thr, *rec, now));
      }
    } else if (!c.Is(config::CheckType::MTR) && !c.Is(config::CheckType::MTU)) {
      auto v = state_->Get("check_state", akey(c.ID, 0));
      if (!v) continue;
      auto rec = analyzer::ParsePersisted(*v);
      if (!rec) continue;
      analyzer::FailCounter fc = analyzer::NewFailCounter(thr.FailCount);
      fc.State = rec->State.empty() ? analyzer::kOK : rec->State;
      fc.Fails = rec->Bad;
      an->fails.insert_or_assign(akey(c.ID, 0), fc);
    }
  }
}

void Probe::syncAnalyzers(const config::Center& cfg) {
  std::set<std::string> live;
  {
    auto an = an_.lock();
    for (const auto& c : cfg.Checks) {
      if (c.Is(config::CheckType::MTR) || c.Is(config::CheckType::MTU)) continue;
      auto thr = mergedThresholds(cfg, c);
      if (c.Is(config::CheckType::Ping)) {
        for (int fam : {4, 6}) {
          auto k = akey(c.ID, fam);
          live.insert(k);
          if (auto it = an->checks.find(k); it != an->checks.end()) it->second.Thr = thr;
        }
      } else {
        auto k = akey(c.ID, 0);
        live.insert(k);
        if (auto it = an->fails.find(k); it != an->fails.end()) it->second.N = std::max(1, thr.FailCount);
      }
    }
    for (auto it = an->checks.begin(); it != an->checks.end();) {
      if (live.count(it->first)) {
        ++it;
        continue;
      }
      state_->Delete("check_state", it->first);
      it = an->checks.erase(it);
    }
    for (auto it = an->fails.begin(); it != an->fails.end();) {
      if (live.count(it->first)) {
        ++it;
        continue;
      }
      state_->Delete("check_state", it->first);
      it = an->fails.erase(it);
    }
  }
  for (const auto& k : state_->Keys("check_state"))
    if (!live.count(k)) state_->Delete("check_state", k);
}

void Probe::persistAnalyzers() {
  auto an = an_.lock();
  for (auto& [k, c] : an->checks) state_->Edit("check_state", k, [&c](std::string& text) { return c.WriteStored(text); });
  for (const auto& [k, f] : an->fails) state_->SetRaw("check_state", k, analyzer::ToJSON(f.Persist()));
}

// ------------------------------------------------------------------- events

void Probe::emit(std::string_view kind, std::optional<int64_t> checkID, std::optional<int> family, std::string src,
                 std::string payload) {
  Event e{config::Now(), std::string(kind), checkID, family, std::move(src), std::move(payload)};
  if (!outbox_->Emit(std::move(e))) kLog.Warn("event buffer full, dropping {}", kind);
}

}  // namespace probe
