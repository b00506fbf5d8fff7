// The service's owner: builds and wires the parts, starts their loops and
// ends them in order.
#include "probe/probe.h"
#include "probe/link/liveness.h"

#include <condition_variable>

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
  // Saved before close, which may overwrite errno and so hide why the open or the write failed.
  int err = errno;
  if (fd >= 0) ::close(fd);
  if (!ok) kLog.Warn("heartbeat file {}: {}", config::HeartbeatFile(), std::strerror(err));
}

// A desired version other than ours: the agent daemon installs it.
void requestUpdate(const config::Center& cfg) {
  // An empty desired version asks for nothing, and a matching one ends the matter; otherwise each
  // call writes the request file again.
  if (cfg.DesiredVersion.empty() || cfg.DesiredVersion == config::Version()) return;
  std::string req;
  Writer(&req).BeginObject().Field("ts", config::Now()).Field("version", cfg.DesiredVersion).EndObject();
  if (auto st = config::AtomicWrite(config::UpdateRequest(), req); !st) {
    kLog.Error("update request: {}", st.error());
    return;
  }
  kLog.Info("update requested: {} → {}", config::Version(), cfg.DesiredVersion);
}

void logStart(const NetView::Snapshot& n, const config::Local& local) {
  kLog.Info("velto-probe v{} starting, primary={} sources={} ipv6={} centers={}", config::Version(),
            n.primary.empty() ? "none" : n.primary, n.sources->size(), n.hasV6, common::V(local.Centers));
  if (release::BuiltWithTestKey()) kLog.Warn("{}", release::kTestKeyNotice);
  if (!mtr::Available()) kLog.Warn("mtr not found — traces and route checks disabled (apt install mtr-tiny)");
}

}  // namespace

// Two signs of life in one beat: the file for the agent daemon and the watchdog message for
// systemd. It runs before the link's turns and is also handed to the ticker that accompanies
// commands.
void LivenessBeat() {
  writeHeartbeatFile();
  sdnotify::Send("WATCHDOG=1");
}

// ------------------------------------------------------------------ start-up

common::Result<std::unique_ptr<Probe>> Probe::New() {
  std::unique_ptr<Probe> p(new Probe());
  auto local = config::LoadLocal();
  if (!local) return common::Fail(local.error());
  // Unknown keys only warn, while a file that fails to load has already ended the start-up above.
  if (auto unknown = config::UnknownLocalKeys(config::ReadFile(config::ConfigYAML()).value_or("")); !unknown.empty())
    kLog.Warn("config.yaml: unknown keys {} ignored (the settings are described in docs/configuration.md)", common::V(unknown));
  p->local_ = std::move(*local);
  std::string token = config::LoadToken();
  if (token.empty()) return common::Fail("PROBE_TOKEN not set in secrets.env ({})", config::SecretsEnv());
  // The order of these steps is fixed by what they dereference: the uplink takes the queue and the
  // state, the measuring parts take the outbox and the link, and attach joins both groups. The
  // cached configuration comes last because it is pushed into parts that must exist by then.
  if (auto st = p->openStorage(); !st) return common::Fail(st.error());
  p->buildUplink(std::move(token));
  p->buildMeasuring();
  p->attach();
  p->wireConfigSteps();
  p->restoreCached();
  // Reading the state file left the heap with the holes of every record's
  // tree: hand them back before the loops start.
  malloc_trim(0);
  return p;
}

common::Status Probe::openStorage() {
  if (auto st = config::EnsureDirs(); !st) return st;
  auto q = queue::Queue::Open(config::QueueDir());
  if (!q) return common::Fail(q.error());
  store_.queue = std::move(*q);
  store_.state.emplace(config::StateFile());
  // The analyzers own a section of the state file: they take it as it is read.
  meas_.analyzers = std::make_unique<Analyzers>(*store_.state, config::Now);
  // Own must come before Read, or the analyzers' section would be read with nobody registered to
  // take it.
  store_.state->Own("check_state", *meas_.analyzers);
  store_.state->Read();
  return common::Ok();
}

void Probe::buildUplink(std::string token) {
  auto& state = *store_.state;
  up_.client = std::make_unique<CenterClient>(api::Client::New(local_.Centers, std::move(token)));
  CenterLink::Hooks link;
  link.beforeTurn = LivenessBeat;
  // The generator sits behind a shared pointer so that the hook can be copied, and copies go on
  // drawing from one sequence instead of each repeating it.
  link.rand01 = [rng = std::make_shared<std::mt19937_64>(std::random_device{}())]() {
    return std::uniform_real_distribution<double>(0, 1)(*rng);
  };
  up_.link = std::make_unique<CenterLink>(*up_.client, cfgs_, std::move(link));
  up_.outbox = std::make_unique<Outbox>(*up_.client, *store_.queue, *up_.link,
                                        Outbox::Hooks{config::Now, [] { return api::NewIdem(); }});
  Commands::Hooks commands;
  commands.restart = [this] { shutdown(0); };
  // Commands run on the heartbeat thread, so no turn starts, and no beat comes from beforeTurn,
  // while one is running. The ticker is given the beat and the link's interval to cover that time.
  commands.whileRunning = [&link = *up_.link](const std::function<Answer()>& run) {
    return LivenessTicker(LivenessBeat, link.Interval()).While(run);
  };
  up_.commands = std::make_unique<Commands>(*up_.client, *up_.link, std::move(commands));
  up_.asn = std::make_unique<AsnFollower>(state, *up_.client, workers_, stop_.get_token());
}

// Parts hold references to those built before them, so the order matters: names before the runner,
// the diagnoser before the traces and the ping service that get its pointer, and the ping service
// before the on-demand runs and the network watch.
void Probe::buildMeasuring() {
  auto& state = *store_.state;
  auto& m = meas_;
  const auto& clock = common::SystemClock();
  // Shared by the trace and check schedulers; evaluated at each call, so it follows the current
  // state rather than the one at start-up.
  auto busy = [] { return !config::Busy().empty(); };
  m.names = std::make_unique<Names>(state, *up_.outbox, net_);
  m.runner = std::make_unique<Runner>(*m.names, net_);
  m.routes = std::make_unique<StateRoutes>(state);
  m.diagnoser = std::make_unique<Diagnoser>(
      Diagnoser::System(net_, *m.analyzers, *m.routes, *up_.outbox, stop_.get_token()));
  m.traces = std::make_unique<TraceScheduler>(TraceScheduler::Parts{cfgs_, net_, *m.names, *m.runner, *up_.outbox,
                                                                    *m.routes, *up_.link, clock, mtr::Table(),
                                                                    stop_.get_token(), busy, m.diagnoser.get()});
  m.checks = std::make_unique<CheckScheduler>(CheckScheduler::Parts{
      cfgs_, net_, *m.runner, *m.analyzers, *up_.outbox, *up_.outbox, *up_.link, clock, stop_.get_token(), busy});
  m.ping = std::make_unique<PingService>(PingService::Parts{cfgs_, net_, *m.names, *up_.outbox, *up_.outbox,
                                                            *m.traces, *m.analyzers, state, *up_.link, clock,
                                                            m.diagnoser.get()});
  m.onDemand = std::make_unique<OnDemand>(OnDemand::Parts{cfgs_, net_, *m.names, *m.runner, *m.ping, *m.traces});
  m.netWatch = std::make_unique<NetWatch>(
      NetWatch::Parts{local_, net_, *up_.client, *m.ping, cfgs_, *up_.outbox, *up_.link, clock});
}

// The parts that need both groups: the reports, the link's followers and
// the commands.
void Probe::attach() {
  up_.reports = std::make_unique<Reports>(Reports::Parts{cfgs_, net_, *meas_.ping, *store_.queue, *store_.state,
                                                         *up_.link, *up_.client, *meas_.analyzers, *up_.outbox});
  // Closes a circle: the reports, commands and outbox were each built with a reference to the
  // link, so the link can learn of them only now, before its loop starts.
  up_.link->Attach({up_.reports.get(), up_.commands.get(), up_.outbox.get()});
  RegisterCommands(*up_.commands, CommandParts{local_, cfgs_, net_, up_, meas_, workers_, stop_.get_token()});
}

void Probe::restoreCached() {
  // Without a cached configuration the parts keep their own defaults until the center sends one;
  // only the ping service's own restore below still runs.
  if (auto cached = config::LoadCenterCache()) {
    auto cfg = std::make_shared<const config::Center>(std::move(*cached));
    cfgs_.Restore(cfg);
    meas_.ping->SetCycle(static_cast<double>(cfg->Ping.CycleS));
    store_.queue->SetLimits(cfg->Queue.MaxAgeH, cfg->Queue.MaxMB);
    // The analyzers took their records when the state file was read; here they also get the
    // configuration and the present time.
    meas_.analyzers->Restore(*cfg, config::Now());
  }
  meas_.ping->Restore();
}

Probe::~Probe() {
  // The stop request must come first: the loop bodies watch this token, and stopLoops waits for
  // them to return. The null tests here and in stopLoops cover a Probe that New gave up on before
  // its parts were built.
  stop_.request_stop();
  stopLoops();
  if (meas_.ping) meas_.ping->ClosePingers();
}

void LogEscaped(std::string_view what, std::string_view why) { kLog.Error("{}: {}", what, why); }

void Probe::startLoop(std::function<void(std::stop_token)> body) {
  // The thread's own stop token is ignored in favour of the service's, so that one request_stop
  // ends every loop and also the waits built on the same token.
  loops_.emplace_back([body = std::move(body), stop = stop_.get_token()](std::stop_token) {
    auto run = [&] { body(stop); };
    Guarded("loop", run);
  });
}

// Runs at the end of Run and again from the destructor, so each step has to bear being repeated.
// Clearing the list joins the threads, which is why it must not be called from a loop; a loop that
// wants to end the service calls shutdown.
void Probe::stopLoops() {
  loops_.clear();
  if (meas_.checks) meas_.checks->Stop();
  if (meas_.traces) meas_.traces->Stop();
  if (meas_.diagnoser) meas_.diagnoser->Stop();
  workers_.JoinAll();
}

// Call this before Run: threads that already exist keep their old mask, and a signal delivered to
// one of them would take its default action and end the process without the orderly stop.
void Probe::HandleTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Every thread started from here on inherits the mask; only the watcher
  // below takes these signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  startLoop([this, set](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // Waits at most 200 ms at a time, so the watcher also notices a stop that came from
      // elsewhere and can be joined.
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
  // Detection precedes the start line, which prints its result, and the loops, which work from the
  // same network view.
  meas_.netWatch->Detect(ctx(), true);
  logStart(net_.Get(), local_);
  // The file is optional: when it is absent nothing is said, and when it does not load the service
  // runs on with a warning.
  if (::access(config::AsnFile().c_str(), F_OK) == 0) {
    if (auto st = mtr::Table().Load(config::AsnFile()); !st) kLog.Warn("asn.dat: {}", st.error());
  }
  sdnotify::Send("READY=1");

  // The schedulers and the diagnoser are started before any loop that could hand them work.
  meas_.checks->Start();
  meas_.traces->Start();
  meas_.diagnoser->Start();
  const auto& clock = common::SystemClock();
  auto c = ctx();
  startLoop([&link = *up_.link, c](std::stop_token st) { link.Loop(st, c); });
  // The link can end the service by itself through this callback, which takes the same path as a
  // signal or a restart command.
  startLoop([&link = *up_.link, this](std::stop_token st) { link.WatchKicks(st, [this] { shutdown(0); }); });
  startLoop([&outbox = *up_.outbox, c](std::stop_token st) { outbox.EventsLoop(st, c); });
  startLoop([&outbox = *up_.outbox, &clock, c, &cfgs = cfgs_](std::stop_token) { outbox.FlushLoop(c, clock, cfgs); });
  startLoop([&ping = *meas_.ping](std::stop_token st) { ping.Loop(st); });
  startLoop([&checks = *meas_.checks](std::stop_token) { checks.Loop(); });
  startLoop([&traces = *meas_.traces](std::stop_token) { traces.Loop(); });
  startLoop([&watch = *meas_.netWatch](std::stop_token st) { watch.Loop(st); });

  {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // The predicate is never true and nobody notifies, so only a stop request ends this wait; the
    // mutex guards no data.
    cv.wait(lk, stop_.get_token(), [] { return false; });
  }

  // Orderly end: the loops finish what they are doing (their waits and
  // exchanges watch the stop signal), then nothing held in memory is lost.
  stopLoops();
  // Only after the loops have ended is nothing more being added, so the analyzers and the outbox
  // are written out now. Saving the state comes after both, so that the file includes what they
  // leave in it.
  meas_.analyzers->Persist();
  up_.outbox->Spill();
  if (auto st = store_.state->Save(); !st) kLog.Warn("state save: {}", st.error());
  meas_.ping->ClosePingers();
  kLog.Info("stopped");
  return common::Ok();
}

void Probe::shutdown(int code) {
  // Stored before the stop request, which may wake Run at once. Nothing is joined here, so loops
  // and commands can call it from their own threads.
  exitCode_ = code;
  stop_.request_stop();
}

void Probe::wireConfigSteps() {
  cfgs_.OnApply([&ping = *meas_.ping, &q = *store_.queue](const config::Center& cfg) {
    ping.SetCycle(static_cast<double>(cfg.Ping.CycleS));
    q.SetLimits(cfg.Queue.MaxAgeH, cfg.Queue.MaxMB);
  });
  // Sync receives the whole configuration, not a difference, as do the other steps.
  cfgs_.OnApply([&analyzers = *meas_.analyzers](const config::Center& cfg) { analyzers.Sync(cfg); });
  // What the state file keeps of targets that left the configuration.
  cfgs_.OnApply([&routes = *meas_.routes, &names = *meas_.names](const config::Center& cfg) {
    routes.Sync(cfg);
    names.Sync(cfg);
  });
  cfgs_.OnApply([&local = local_, c = ctx()](const config::Center& cfg) {
    // A failure is logged and goes no further, so a firewall error does not keep the other steps
    // from running.
    if (auto fw = firewall::Apply(cfg.Firewall, local, c); !fw) kLog.Error("firewall: {}", fw.error());
  });
  cfgs_.OnApply(requestUpdate);
  cfgs_.OnApply([&asn = *up_.asn](const config::Center& cfg) { asn.Follow(cfg); });
}

}  // namespace probe
