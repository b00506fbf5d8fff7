// The service's owner: builds and wires the parts, starts the loops and ends
// them in order; the network picture, the registration and heartbeat bodies.
#include "probe/probe.h"
#include "probe/liveness.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

#include "common/gofmt.h"
#include "common/process.h"
#include "firewall/firewall.h"
#include "logx/logx.h"
#include "release/release.h"
#include "sdnotify/sdnotify.h"
#include "sysinfo/sysinfo.h"

namespace probe {

namespace {
constexpr logx::Log kLog{"probe"};
using common::json::Json;
using common::json::Writer;
using namespace std::chrono_literals;

// The time of the last sign of life, for the agent daemon's watch.
void writeHeartbeatFile() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string text = std::to_string(secs);
  int fd = ::open(config::HeartbeatFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int err = errno;
  if (fd >= 0) ::close(fd);
  if (!ok) kLog.Warn("heartbeat file {}: {}", config::HeartbeatFile(), std::strerror(err));
}

}  // namespace

void LivenessBeat() {
  writeHeartbeatFile();
  sdnotify::Send("WATCHDOG=1");
}

// ------------------------------------------------------------------ start-up

common::Result<std::unique_ptr<Probe>> Probe::New() {
  std::unique_ptr<Probe> p(new Probe());
  auto [local, lerr] = config::LoadLocal();
  if (lerr) return common::Fail(lerr);
  if (auto unknown = config::UnknownLocalKeys(config::ReadFile(config::ConfigYAML()).value_or("")); !unknown.empty())
    kLog.Warn("config.yaml: unknown keys {} ignored (the settings are described in docs/configuration.md)", common::V(unknown));
  p->local_ = std::move(local);
  p->token_ = config::LoadToken();
  if (p->token_.empty()) return common::Fail("PROBE_TOKEN not set in secrets.env ({})", config::SecretsEnv());
  if (auto st = config::EnsureDirs(); !st) return common::Fail(st.error());
  auto q = queue::Queue::Open(config::QueueDir());
  if (!q) return common::Fail(q.error());
  p->q_ = std::move(*q);
  p->state_.emplace(config::StateFile());
  p->analyzers_ = std::make_unique<Analyzers>(*p->state_, config::Now);
  p->state_->Own("check_state", *p->analyzers_);
  p->state_->Read();
  p->center_ = std::make_unique<CenterClient>(api::Client::New(p->local_.Centers, p->token_));
  p->rand01_ = [rng = std::make_shared<std::mt19937_64>(std::random_device{}())]() {
    return std::uniform_real_distribution<double>(0, 1)(*rng);
  };
  p->link_ = std::make_unique<CenterLink>(*p->center_, p->cfgs_, p->linkHooks());
  p->checks_ = std::make_unique<CheckScheduler>(p->analyzers_->Set(), p->checkHooks());
  p->traces_ = std::make_unique<TraceScheduler>(p->traceHooks());
  p->wireCommands();
  p->outbox_ = std::make_unique<Outbox>(*p->center_, *p->q_, *p->link_,
                                       Outbox::Hooks{config::Now, [] { return api::NewIdem(); }});
  p->names_ = std::make_unique<Names>(*p->state_, *p->outbox_, p->net_);
  p->ping_ = std::make_unique<PingService>(PingService::Parts{p->cfgs_, p->net_, *p->names_, *p->outbox_, *p->outbox_,
                                                              *p->traces_, *p->analyzers_, *p->state_, *p->link_});
  p->reports_ = std::make_unique<Reports>(Reports::Parts{p->cfgs_, p->net_, *p->ping_, *p->q_, *p->state_, *p->link_,
                                                         *p->center_, *p->analyzers_, *p->outbox_});
  p->netWatch_ = std::make_unique<NetWatch>(
      NetWatch::Parts{p->local_, p->net_, *p->center_, *p->ping_, p->cfgs_, *p->outbox_, *p->link_});
  p->asn_ = std::make_unique<AsnFollower>(*p->state_, *p->center_, p->workers_, p->stop_.get_token());
  p->wireConfigSteps();
  if (auto cached = config::LoadCenterCache()) {
    auto cfg = std::make_shared<const config::Center>(std::move(*cached));
    p->cfgs_.Restore(cfg);
    p->ping_->SetCycle(static_cast<double>(cfg->Ping.CycleS));
    p->q_->SetLimits(cfg->Queue.MaxAgeH, cfg->Queue.MaxMB);
    p->analyzers_->Restore(*cfg, config::Now());
  }
  p->ping_->Restore();
  // Reading the state file left the heap with the holes of every record's
  // tree: hand them back before the loops start.
  malloc_trim(0);
  return p;
}

// What the center link reports and what follows its turns.
CenterLink::Hooks Probe::linkHooks() {
  CenterLink::Hooks link;
  link.registerBody = [this] { return reports_->RegisterBody(); };
  link.heartbeatBody = [this] { return reports_->HeartbeatBody(); };
  link.status = [this](const std::string& status) { reports_->StatusSeen(status); };
  link.commands = [this](const common::Ctx& c) { commands_->Run(c); };
  link.answered = [this] { drainQueue(); };
  link.beforeTurn = LivenessBeat;
  link.afterTurn = [this] { reports_->AfterTurn(); };
  link.rand01 = rand01_;
  return link;
}

// How a scheduled check runs and where its rows and events go.
CheckScheduler::Hooks Probe::checkHooks() {
  CheckScheduler::Hooks checks;
  checks.config = [this] { return config(); };
  checks.paused = [] { return !config::Busy().empty(); };
  checks.run = [this](const config::Check& c) { return runCheck(c, ""); };
  checks.stopping = [this] { return stop_.stop_requested(); };
  checks.row = [this](CheckRow row) { outbox_->AddCheck(std::move(row)); };
  checks.event = [this](const config::Check& c, int family, const analyzer::Event& ev) {
    outbox_->Emit(ev.Kind, c.ID, family, srcFor(family), analyzer::ToJSON(ev));
  };
  checks.source = [this](int family) { return srcFor(family); };
  checks.now = config::Now;
  return checks;
}

// How a trace runs, where its events go and where routes are kept.
TraceScheduler::Hooks Probe::traceHooks() {
  TraceScheduler::Hooks t;
  t.config = [this] { return config(); };
  t.paused = [] { return !config::Busy().empty(); };
  t.available = [] { return mtr::Available(); };
  t.hasV6 = [this] { return net_.HasV6(); };
  t.resolve = [this](const std::string& address) { return names_->Resolve(address, ctx().WithTimeout(kLookupWait), true); };
  t.trace = [this](const std::string& address, int family, int count, const std::string& proto) {
    return mtr::Run(ctx(), address, family, count, proto, srcFor(family), 0);
  };
  t.stopping = [this] { return stop_.stop_requested(); };
  t.event = [this](const std::string& kind, int64_t checkID, int family, std::string payload) {
    outbox_->Emit(kind, checkID, family, srcFor(family), std::move(payload));
  };
  t.loadRoute = [this](const std::string& key) -> std::optional<mtr::Route> {
    if (auto v = state_->Get("routes", key))
      if (auto r = mtr::ParseRoute(*v)) return std::move(*r);
    return std::nullopt;
  };
  t.storeRoute = [this](const std::string& key, const mtr::Route& r) { state_->SetRaw("routes", key, mtr::ToJSON(r)); };
  t.now = config::Now;
  return t;
}

Probe::~Probe() {
  stop_.request_stop();
  loops_.clear();
  if (checks_) checks_->Stop();
  if (traces_) traces_->Stop();
  workers_.JoinAll();
  if (ping_) ping_->ClosePingers();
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
  netWatch_->Detect(ctx(), true);
  {
    auto n = net();
    kLog.Info("velto-probe v{} starting: primary address {}, {} IPv4 source{}, {}, centers {}", config::Version(),
              n.primary.empty() ? "none (no usable IPv4 address)" : n.primary, n.sources->size(),
              n.sources->size() == 1 ? "" : "s", n.hasV6 ? "IPv6 reachable" : "no IPv6", common::V(local_.Centers));
  }
  if (release::BuiltWithTestKey()) kLog.Warn("{}", release::kTestKeyNotice);
  if (!mtr::Available()) kLog.Warn("mtr not found — traces and route checks disabled (apt install mtr-tiny)");
  if (::access(config::AsnFile().c_str(), F_OK) == 0) {
    if (auto st = mtr::Table().Load(config::AsnFile()); !st) kLog.Warn("asn.dat: {}", st.error());
  }
  sdnotify::Send("READY=1");

  checks_->Start();
  traces_->Start();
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
  if (checks_) checks_->Stop();
  if (traces_) traces_->Stop();
  workers_.JoinAll();
  analyzers_->Persist();
  outbox_->Spill();
  if (auto st = state_->Save(); !st) kLog.Warn("state save: {}", st.error());
  ping_->ClosePingers();
  kLog.Info("stopped");
  return common::Ok();
}

void Probe::shutdown(int code) {
  exitCode_ = code;
  stop_.request_stop();
}

// ------------------------------------------------------------ heartbeat

void Probe::heartbeatLoop(std::stop_token stop) { link_->Loop(stop, ctx()); }

void Probe::wireConfigSteps() {
  cfgs_.OnApply([this](const config::Center& cfg) {
    ping_->SetCycle(static_cast<double>(cfg.Ping.CycleS));
    q_->SetLimits(cfg.Queue.MaxAgeH, cfg.Queue.MaxMB);
  });
  cfgs_.OnApply([this](const config::Center& cfg) { analyzers_->Sync(cfg); });
  cfgs_.OnApply([this](const config::Center& cfg) {
    if (auto fw = firewall::Apply(cfg.Firewall, local_, ctx()); !fw) kLog.Error("firewall: {}", fw.error());
  });
  cfgs_.OnApply([this](const config::Center& cfg) { requestUpdate(cfg); });
  cfgs_.OnApply([this](const config::Center& cfg) { asn_->Follow(cfg); });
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

void Probe::kickWatch(std::stop_token stop) {
  link_->WatchKicks(stop, [this] { shutdown(0); });
}

// ---------------------------------------------------------------- the loops

void Probe::pingLoop(std::stop_token stop) { ping_->Loop(stop); }
void Probe::netWatch(std::stop_token stop) { netWatch_->Loop(stop); }

}  // namespace probe
