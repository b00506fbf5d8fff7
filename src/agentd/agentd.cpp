// The agent daemon: start-up, watchdog and updater.
#include "agentd/agentd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "common/flags.h"
#include "common/json.h"
#include "common/process.h"
#include "config/local.h"
#include "config/paths.h"
#include "logx/logx.h"
#include "netinfo/netinfo.h"
#include "release/journal.h"
#include "release/release.h"

namespace agentd {

namespace {

constexpr logx::Log kLog{"agentd"};
constexpr std::chrono::seconds kSystemctlLimit{60};

bool systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  common::ProcessOptions opt;
  opt.timeout = kSystemctlLimit;
  opt.max_output = 0;
  auto r = common::RunProcess(common::Ctx(), args, opt);
  return r && r->Success();
}

int64_t nowSeconds(const common::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

// Every thread body ends here rather than taking the process down.
template <class F>
void guarded(const char* name, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    kLog.Error("{}: {}", name, e.what());
  } catch (...) {
    kLog.Error("{}: unknown exception", name);
  }
}

void writeFailure(const UpdateRequest& req, const common::Error& err) {
  std::string out;
  common::json::Writer(&out)
      .BeginObject()
      .Field("error", err.text())
      .Field("ts", config::Now())
      .Field("version", req.Version)
      .EndObject();
  if (auto st = config::atomicWrite(config::UpdateFailed(), out, 0644); !st)
    kLog.Error("update failure record {}: {}", config::UpdateFailed(), st.error());
}

// An update that this daemon or an `update` command was killed in the
// middle of is finished or undone before anything else. False while that
// is not done (another holds the update lock, the journal cannot be
// trusted, the outcome could not be recorded): no request is taken then.
// `refused` keeps the journal's text of the last refusal, so that the same
// journal is refused once and not at every tick.
bool recoverInterrupted(const common::Clock& clock, std::string& refused) {
  const std::string journal = release::JournalPath(config::Home());
  if (::access(journal.c_str(), F_OK) != 0) return true;
  auto held = config::LockUpdates();
  if (!held) {
    kLog.Info("interrupted update left for its owner: {}", held.error());
    return false;
  }
  std::string text = config::ReadFile(journal).value_or("");
  if (!refused.empty() && text == refused) return false;
  auto st = release::Recover(config::Home(), clock);
  if (st) {
    refused.clear();
    return true;
  }
  kLog.Error("update requests wait: {}", st.error());
  refused = text.empty() ? " " : text;
  return false;
}

void updateOnce(const common::Ctx& ctx, const common::Clock& clock, const std::vector<std::string>& centers,
                std::string& refused) {
  if (!recoverInterrupted(clock, refused)) return;
  if (::access(config::UpdateRequest().c_str(), F_OK) != 0) return;
  // An `update` command at work: the request waits for the next tick.
  auto held = config::LockUpdates();
  if (!held) {
    kLog.Info("update request waits: {}", held.error());
    return;
  }
  auto text = config::ReadFile(config::UpdateRequest());
  if (!text) return;
  ::unlink(config::UpdateRequest().c_str());
  auto req = ParseUpdateRequest(*text);
  if (!req) {
    kLog.Warn("update request ignored: {}", req.error());
    return;
  }
  if (req->Version.empty()) return;
  if (req->Version == config::Version() && !req->Force) return;
  kLog.Info("update requested: {} → {}", config::Version(), release::ForLog(req->Version));
  auto r = release::FetchAndInstall(ctx, centers, req->Version, req->Force, clock);
  if (!r) {
    kLog.Error("update failed: {}", r.error());
    writeFailure(*req, r.error());
    return;
  }
  kLog.Info("updated to {} — restarting agentd in 5 s", *r);
  release::RestartAgentdLater(5);
}

}  // namespace

int64_t HeartbeatAge(std::string_view text, int64_t nowS) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  int64_t v = 0;
  if (text.empty() || !common::Atoi(text, &v)) return 0;
  return nowS - v;
}

WatchdogState::Action WatchdogState::Step(int64_t age, bool isActive, bool isEnabled,
                                          std::chrono::steady_clock::time_point now,
                                          std::chrono::milliseconds stalePeriod, int64_t staleAge) {
  if (age > staleAge && isActive) {
    if (!stale_) {
      stale_ = true;
      since_ = now;
    } else if (now - since_ > stalePeriod) {
      stale_ = false;
      return Action::Restart;
    }
  } else {
    stale_ = false;
  }
  if (!isActive && isEnabled) return Action::Start;
  return Action::None;
}

ServiceManager Systemctl() {
  ServiceManager sm;
  sm.active = [](std::string_view unit) { return systemctl({"is-active", "--quiet", std::string(unit)}); };
  sm.enabled = [](std::string_view unit) { return systemctl({"is-enabled", "--quiet", std::string(unit)}); };
  sm.act = [](std::string_view verb, std::string_view unit) {
    if (!systemctl({std::string(verb), std::string(unit)})) kLog.Warn("systemctl {} {} failed", verb, unit);
  };
  sm.updating = UpdateLockHeld;
  return sm;
}

bool UpdateLockHeld() {
  // A hold of our own through another open file counts as well: flock
  // holds belong to the open file, not the process.
  int fd = ::open((config::DataDir() + "/update.lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

void watchdog(const common::Ctx& ctx, const common::Clock& clock, const Timing& t, const ServiceManager& sm) {
  WatchdogState st;
  // The first look comes a tick after the start: the service gets that long
  // to come up (both units start together at boot and after an update).
  while (clock.Sleep(ctx, t.watchdogTick)) {
    if (sm.updating && sm.updating()) {
      // The update stops, replaces and starts the service itself; the
      // stale count begins anew after it.
      st = WatchdogState();
      continue;
    }
    auto text = config::ReadFile(config::HeartbeatFile());
    int64_t age = text ? HeartbeatAge(*text, nowSeconds(clock)) : 0;
    bool isActive = sm.active("velto-probe");
    // is-enabled is asked only when it matters.
    bool isEnabled = !isActive && sm.enabled("velto-probe");
    switch (st.Step(age, isActive, isEnabled, clock.Steady(), t.stalePeriod, t.staleAge)) {
      case WatchdogState::Action::Restart:
        kLog.Warn("velto-probe heartbeat stale {}s → restart", age);
        sm.act("restart", "velto-probe");
        break;
      case WatchdogState::Action::Start:
        kLog.Warn("velto-probe not active → start");
        sm.act("start", "velto-probe");
        break;
      case WatchdogState::Action::None:
        break;
    }
  }
}

void updater(const common::Ctx& ctx, const common::Clock& clock, const std::vector<std::string>& centers,
             const Timing& t) {
  std::string refused;
  recoverInterrupted(clock, refused);
  while (clock.Sleep(ctx, t.updaterTick)) updateOnce(ctx, clock, centers, refused);
}

common::Result<UpdateRequest> ParseUpdateRequest(std::string_view text) {
  auto j = common::json::Parse(text);
  if (!j) return common::Fail(j.error());
  if (!j->is_object()) return common::Fail(common::ErrorKind::Parse, "update request: not an object");
  UpdateRequest r;
  common::json::ObjectReader rd(*j, "update request");
  rd.String("version", r.Version).Double("ts", r.Ts).Bool("force", r.Force);
  if (!rd.ok()) return common::Fail(rd.status().error());
  return r;
}

common::Status Run() {
  if (auto st = config::EnsureDirs(); !st) return st;
  if (auto st = logx::Init(config::LogsDir() + "/agentd.log", 2'000'000, 2, true); !st) return st;
  std::string token = config::LoadToken();
  if (token.empty()) {
    kLog.Error("PROBE_TOKEN not set in secrets.env");
    return common::Fail("no token");
  }
  auto local = config::LoadPartialLocal();
  if (local.err) kLog.Warn("{}", local.err);
  kLog.Info("velto-agentd v{} starting", config::Version());

  std::stop_source stop;  // nothing fires it: the process ends when systemd stops it
  common::Ctx ctx(stop.get_token());
  const Timing timing;
  const common::Clock& clock = common::SystemClock();
  const ServiceManager sm = Systemctl();
  std::thread w([&] { guarded("watchdog", [&] { watchdog(ctx, clock, timing, sm); }); });
  std::thread u([&] { guarded("updater", [&] { updater(ctx, clock, local.asFarAsRead.Centers, timing); }); });
  w.detach();
  u.detach();

  if (netinfo::Collect().NAT) {
    kLog.Info("behind NAT (no global address) — kick API not started, commands via heartbeat");
  } else {
    guarded("kick API", [&] {
      if (auto st = Serve(ctx, local.asFarAsRead.LocalPort, token); !st) kLog.Error("kick API: {}", st.error());
    });
  }
  while (!ctx.Stopped()) common::SleepFor(ctx.Token(), std::chrono::hours(24));
  return common::Ok();
}

}  // namespace agentd
