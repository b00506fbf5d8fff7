// The service's standing with its center: registration, heartbeats,
// configuration refreshes, refused tokens and kicks.
#include "probe/link/center_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "config/config.h"
#include "logx/logx.h"

namespace probe {

namespace {
// Keeps the probe's standing with its center and runs the loop that maintains it. Loop calls Turn,
// which sends a heartbeat when registered with the current center, else registers when due, and
// then refreshes the configuration once its time has passed. Exchanges that work end in worked();
// refused tokens are counted in Unauthorized until the probe is marked removed. The standing sits
// behind one lock, held for short blocks and let go before an exchange or a call that takes it
// again. Followers are read without a lock, so they must be attached before the loop starts.
constexpr logx::Log kLog{"probe"};
using namespace std::chrono_literals;
}  // namespace

// How long one drain turn may take: the drain runs on the heartbeat thread,
// and a slow center must not keep the heartbeat file, the watchdog and the
// kicks waiting for a whole backlog. What is left goes in the next turn.
std::chrono::milliseconds DrainBudget(std::chrono::seconds heartbeat) {
  // A 60 s heartbeat gives 30 s, cut to 20 s; 10 s gives 5 s; 1 s gives 500 ms, raised to 1 s.
  auto half = std::chrono::duration_cast<std::chrono::milliseconds>(heartbeat) / 2;
  return std::clamp(half, std::chrono::milliseconds(1000), kDrainTurnBudget);
}

// The failure log reads the injected steady clock through this, so its summaries and the removal
// retry follow the same time.
CenterLink::CenterLink(CenterAPI& api, ConfigHolder& cfgs, Hooks hooks)
    : api_(api),
      cfgs_(cfgs),
      hooks_(std::move(hooks)),
      failures_([this] { return std::chrono::duration<double>(hooks_.steady().time_since_epoch()).count(); }) {}

bool CenterLink::Active() const {
  {
    auto st = st_.read_only_lock();
    // Removal is checked first: it stops the probe even when a cached configuration would let it
    // measure.
    if (st->removed) return false;
    if (st->registered) return true;
  }
  // Not registered yet: a configuration cached by an earlier run is measured
  // while registration is retried. A site often gets its uplink back after
  // its hosts, and that outage is what the probe is there to see.
  return cfgs_.Current() != nullptr;
}

bool CenterLink::Registered() const {
  // The client is asked before the lock is taken, so st_ is not held during a call into the API.
  const std::string center = api_.Center();
  auto st = st_.read_only_lock();
  return st->registered && !st->removed && st->center == center;
}

bool CenterLink::Removed() const { return st_.read_only_lock()->removed; }

void CenterLink::Unauthorized(std::string_view what) {
  auto st = st_.lock();
  st->authFails++;
  kLog.Warn("{}: 401 ({}/{})", what, st->authFails, kAuthFailLimit);
  if (st->authFails == 1)
    kLog.Warn("the center refused the token in {} (a wrong or revoked token)", config::SecretsEnv());
  // The second condition lets only the refusal that crosses the limit through: 1 and 2 are just
  // counted, 3 marks the probe removed, and later ones neither repeat the errors nor push
  // nextRegister back.
  if (st->authFails >= kAuthFailLimit && !st->removed) {
    st->removed = true;
    st->registered = false;
    st->nextRegister = hooks_.steady() + kRemovedRetry;
    kLog.Error("probe removed on center — measurements stopped; will retry register every 5 min (reinstall to enroll again)");
    kLog.Error("the center refused the token in {} {} times in a row: check the token there, or run "
               "'velto-probe enroll' to register again with a new one", config::SecretsEnv(), kAuthFailLimit);
  }
}

void CenterLink::Failed(const common::Ctx& ctx, std::string_view what, const common::Error& err) {
  if (err.Is(api::ErrUnauthorized)) {
    Unauthorized(what);
  } else if (!ctx.Stopped()) {
    // The streak is keyed by the exchange and compares the bare error text, while the first line
    // carries the exchange's name too.
    if (auto line = failures_.Failed(what, err.text(), fmt::format("{}: {}", what, err))) kLog.Warn("{}", *line);
  }
}

std::optional<std::chrono::system_clock::time_point> CenterLink::LastAnswered() const {
  return st_.read_only_lock()->answered;
}

std::optional<std::chrono::system_clock::time_point> CenterLink::LastHeartbeat() const {
  return st_.read_only_lock()->heartbeat;
}

int CenterLink::AuthFails() const { return st_.read_only_lock()->authFails; }

void CenterLink::worked(std::string_view what) {
  st_.lock()->answered = hooks_.wall();
  if (auto line = failures_.Succeeded(what)) kLog.Info("{}", *line);
}

common::Status CenterLink::register_(const common::Ctx& ctx) {
  // Noted before the request: if the client moves to another center meanwhile, Registered() finds
  // a mismatch and the next turn registers again.
  const std::string center = api_.Center();
  auto body = api_.Register(ctx, f_.reports ? f_.reports->RegisterBody() : "{}");
  if (!body) return common::Fail(body.error());
  // Applied before the standing changes, so an answer with an unusable configuration does not
  // count as a registration.
  auto cfg = cfgs_.Apply(*body);
  if (!cfg) return common::Fail(cfg.error().Wrap("register: bad config"));
  {
    auto st = st_.lock();
    st->registered = true;
    st->center = center;
    st->removed = false;
    st->authFails = 0;
  }
  worked("register");
  const auto& c = **cfg;
  std::string status = c.Status.empty() ? "online" : c.Status;
  kLog.Info("registered as {} (id {}), status {}, {} checks{}", c.Name, c.ProbeID, status, c.Checks.size(),
            status == "pending" ? " — waiting for approval on center" : "");
  return common::Ok();
}

// A removed probe tries to register again every five minutes, not at the
// heartbeat pace: whichever thread saw the last refusal, the next attempt
// comes five minutes later. A kick asks for one at once.
bool CenterLink::registerDue(bool kicked) {
  auto st = st_.lock();
  if (!st->removed) return true;
  auto now = hooks_.steady();
  // The second of slack keeps a loop that wakes slightly early from losing a whole period: with
  // nextRegister at 1300 s, a turn at 1299.5 s registers and one at 1298 s does not.
  if (!kicked && now + 1s < st->nextRegister) return false;
  if (kicked) kLog.Info("register: retrying at once (kick received while removed)");
  // Set before the attempt is made, so a failed one also waits the full period.
  st->nextRegister = now + kRemovedRetry;
  return true;
}

void CenterLink::Reregister(const common::Ctx& ctx) {
  auto st = register_(ctx);
  if (st) return;
  if (st.error().Is(api::ErrUnauthorized)) {
    Unauthorized("register");
    return;
  }
  kLog.Warn("register after network change: {}", st.error());
  // Clears the flag so that the next Turn registers instead of sending a heartbeat.
  st_.lock()->registered = false;
}

void CenterLink::Turn(const common::Ctx& ctx, bool kicked) {
  if (Registered()) {
    heartbeat(ctx);
  } else if (registerDue(kicked)) {
    if (auto st = register_(ctx); !st)
      Failed(ctx, "register", st.error());
    else if (f_.backlog)
      f_.backlog->Drain(ctx, DrainBudget(Interval()));
  }
  // Decided under the lock but acted on after it, since Refresh locks the standing itself.
  // nextRefresh starts at the epoch, so the first turn that ends registered refreshes at once.
  bool refreshDue;
  {
    auto st = st_.read_only_lock();
    refreshDue = st->registered && hooks_.wall() > st->nextRefresh;
  }
  if (refreshDue) Refresh(ctx, false);
}

void CenterLink::heartbeat(const common::Ctx& ctx) {
  auto resp = api_.Heartbeat(ctx, f_.reports ? f_.reports->HeartbeatBody() : "{}");
  if (!resp) {
    Failed(ctx, "heartbeat", resp.error());
    return;
  }
  {
    // An accepted heartbeat breaks the run of refused tokens. The block ends before worked(),
    // which takes the same lock.
    auto st = st_.lock();
    st->authFails = 0;
    st->heartbeat = hooks_.wall();
  }
  worked("heartbeat");
  if (!resp->Status.empty() && f_.reports) f_.reports->StatusSeen(resp->Status);
  // The reload comes before the commands and the drain, so both run after the new configuration
  // has been tried.
  if (resp->ReloadConfig) Refresh(ctx, true);
  if (resp->CommandsPending && f_.commands) f_.commands->Run(ctx);
  if (f_.backlog) f_.backlog->Drain(ctx, DrainBudget(Interval()));
}

void CenterLink::Refresh(const common::Ctx& ctx, bool force) {
  auto cfg = cfgs_.Current();
  // An empty etag asks for the configuration unconditionally, when forced or when none is held.
  std::string etag = cfg && !force ? cfg->Etag : "";
  auto body = api_.Config(ctx, etag);
  if (!body) {
    Failed(ctx, "config", body.error());
    // nextRefresh stays as it was, so a refresh that was due is tried again on the next turn.
    return;
  }
  worked("config");
  if (*body) {
    if (auto applied = cfgs_.Apply(**body); !applied) {
      kLog.Warn("config: {}", applied.error());
    } else {
      kLog.Info("config updated rev={} checks={}", (*applied)->ConfigRev, (*applied)->Checks.size());
    }
  }
  // Read again because Apply may have replaced it; the new interval then sets the next refresh. A
  // rejected configuration is also scheduled from here, not retried at once.
  cfg = cfgs_.Current();
  double h = cfg && cfg->Intervals.ConfigRefreshH > 0 ? static_cast<double>(cfg->Intervals.ConfigRefreshH) : 12;
  // Spreads the refresh over 0.8 to 1.2 times the interval: 12 h gives 34560 to 51840 s, and 43200
  // s at the default rand01 of 0.5.
  double secs = h * 3600 * (0.8 + 0.4 * hooks_.rand01());
  st_.lock()->nextRefresh = hooks_.wall() + common::Seconds(secs);
}

std::chrono::seconds CenterLink::Interval() const {
  if (Removed()) return kRemovedRetry;
  auto cfg = cfgs_.Current();
  // A missing configuration or an interval below 1 falls back to 60 s, so the loop cannot spin
  // without a pause.
  return std::chrono::seconds(cfg && cfg->Intervals.Heartbeat >= 1 ? cfg->Intervals.Heartbeat : 60);
}

void CenterLink::Loop(std::stop_token stop, const common::Ctx& ctx) {
  bool woken = false;
  while (!stop.stop_requested()) {
    hooks_.beforeTurn();
    Turn(ctx, woken);
    woken = false;
    if (f_.reports) f_.reports->AfterTurn();
    // Takes a kick that came during the turn, so the next turn starts without waiting and knows it
    // was kicked.
    if (wake_.TryTake()) {
      woken = true;
      continue;
    }
    switch (wake_.WaitFor(stop, Interval())) {
      case Wake::Outcome::Woken:
        kLog.Info("kick received");
        woken = true;
        break;
      case Wake::Outcome::Timeout: break;
      case Wake::Outcome::Stopped: return;
    }
  }
}

void CenterLink::WatchKicks(std::stop_token stop, const std::function<void()>& restart) {
  auto mtimeOf = [](const std::string& path) -> std::optional<timespec> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_mtim;
  };
  auto later = [](const timespec& a, const timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
  };
  // A kick file left from before the start is not taken as a new kick; a missing one counts as
  // time zero, so its first appearance is.
  timespec noted = mtimeOf(config::KickFile()).value_or(timespec{0, 0});
  while (common::SleepFor(stop, 1s)) {
    // Several touches within one second make a single kick, as only the latest time is compared.
    if (auto m = mtimeOf(config::KickFile()); m && later(*m, noted)) {
      noted = *m;
      Kick();
    }
    if (::access(config::RestartRequest().c_str(), F_OK) == 0) {
      ::unlink(config::RestartRequest().c_str());
      kLog.Info("restart requested by agentd");
      restart();
      return;
    }
  }
}

}  // namespace probe
