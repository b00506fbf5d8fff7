// The update journal, the outcome records, rollback and the recovery of an
// interrupted update.
#include "release/journal.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/gofmt.h"
#include "common/json.h"
#include "common/process.h"
#include "config/paths.h"
#include "logx/logx.h"
#include "release/files.h"
#include "release/release.h"

namespace release {

namespace fs = std::filesystem;
using common::Fail;
using common::Status;
using files::exists;
using files::join;
using files::run;

namespace {

constexpr logx::Log kLog{"release"};
constexpr Step kSteps[] = {Step::Download, Step::Backup, Step::Stop,  Step::SetAside,
                           Step::MoveIn,   Step::Units,  Step::Start, Step::Heartbeat};
// A rollback's rename or restart is tried this often before it is given up.
constexpr int kRollbackTries = 3;

// Runs f until it works or the tries are used; the last failure.
template <class F>
Status retried(F f) {
  Status st;
  for (int i = 0; i < kRollbackTries; ++i)
    if ((st = f())) return st;
  return st;
}

// The entries of the previous release back in place. After the set-aside
// only the entries already moved are in .prev; from the move-in on, the
// home's entries are the new release's and all of them go first.
std::vector<std::string> restorePrevious(const std::string& home, bool newInPlace) {
  std::vector<std::string> failed;
  std::string prev = join(home, ".prev");
  for (const auto& name : ManagedEntries()) {
    bool saved = exists(join(prev, name));
    if (!saved && !newInPlace) continue;
    std::error_code ec;
    fs::remove_all(join(home, name), ec);
    if (!saved) continue;
    auto st = retried([&]() -> Status {
      if (::rename(join(prev, name).c_str(), join(home, name).c_str()) == 0) return common::Ok();
      return Fail(common::ErrnoError("rename " + join(prev, name), errno));
    });
    if (!st) {
      kLog.Error("rollback: {} — move {} back to {} by hand", st.error(), join(prev, name), join(home, name));
      failed.push_back(name);
    }
  }
  if (auto st = config::SyncPath(home); !st) kLog.Warn("rollback: {}", st.error());
  return failed;
}

}  // namespace

std::string_view StepName(Step s) {
  switch (s) {
    case Step::Download: return "download";
    case Step::Backup: return "backup";
    case Step::Stop: return "stop";
    case Step::SetAside: return "set-aside";
    case Step::MoveIn: return "move-in";
    case Step::Units: return "units";
    case Step::Start: return "start";
    case Step::Heartbeat: return "heartbeat wait";
  }
  return "unknown";
}

std::string JournalPath(const std::string& home) { return join(home, "update.journal"); }

Status WriteJournal(const std::string& home, const Journal& j) {
  std::string out;
  common::json::Writer w(&out);
  w.BeginObject().Field("backup", j.backup).Field("from", j.from).Field("step", StepName(j.step));
  w.Field("to", j.to).EndObject();
  return config::SyncedWrite(JournalPath(home), out, 0644);
}

std::optional<Journal> ReadJournal(const std::string& home) {
  auto text = config::ReadFile(JournalPath(home));
  if (!text) return std::nullopt;
  auto v = common::json::Parse(*text);
  Journal j;
  bool known = false;
  if (v && v->is_object()) {
    auto str = [&](const char* k) { return v->contains(k) && (*v)[k].is_string() ? (*v)[k].get<std::string>() : ""; };
    j.from = str("from");
    j.to = str("to");
    j.backup = str("backup");
    for (Step s : kSteps)
      if (StepName(s) == str("step")) j.step = s, known = true;
  }
  if (!known) {
    kLog.Error("update journal {} is damaged; the home is left as it is: check the release by hand",
               JournalPath(home));
    return std::nullopt;
  }
  return j;
}

Status DropJournal(const std::string& home) {
  if (::unlink(JournalPath(home).c_str()) != 0 && errno != ENOENT)
    return Fail(common::ErrnoError("remove " + JournalPath(home), errno));
  return config::SyncPath(home);
}

void FaultPoint([[maybe_unused]] std::string_view name) {
#ifdef VELTO_FAULT_POINTS
  if (const char* at = std::getenv("VELTO_CRASH_AT"); at && name == at) ::kill(::getpid(), SIGKILL);
#endif
}

void Rollback(const std::string& home, std::string_view reason, std::string_view pkgVersion, Step reached) {
  kLog.Error("update failed ({}) — rolling back to {}", reason, config::Version());
  std::string incomplete;
  if (reached >= Step::SetAside) {
    auto failed = restorePrevious(home, reached >= Step::MoveIn);
    if (!failed.empty()) incomplete += fmt::format("; not restored: {}", common::V(failed));
  }
  if (reached >= Step::Units) {
    if (auto st = InstallSystemFiles(home); !st) {
      kLog.Error("rollback: system files: {} — run: {}/install.sh", st.error(), home);
      incomplete += "; system files: " + st.error().text();
    }
  }
  // A restart, not a start: the failed release may still be running (it
  // came up but sent no heartbeat), and a start would leave it so.
  if (auto st = retried([] { return run({"systemctl", "restart", "velto-probe"}); }); !st) {
    kLog.Error("rollback: systemctl restart velto-probe: {} — start the service by hand", st.error());
    incomplete += "; restart: " + st.error().text();
  }
  RecordFailure(incomplete.empty() ? std::string(reason) : std::string(reason) + "; rollback incomplete" + incomplete,
                pkgVersion);
}

void Recover(const std::string& home, const common::Clock& clock) {
  auto j = ReadJournal(home);
  if (!j) return;
  kLog.Warn("update {} → {} was interrupted at {}: recovering", j->from, j->to, StepName(j->step));
  std::string at = fmt::format("interrupted at {}", StepName(j->step));
  if (j->step <= Step::Stop) {
    // Nothing of the release was replaced: a partial copy goes and the
    // service runs again. A download stays to be resumed.
    std::error_code ec;
    if (j->step == Step::Backup && !j->backup.empty()) fs::remove_all(j->backup, ec);
    if (auto st = run({"systemctl", "start", "velto-probe"}); !st)
      kLog.Error("recovery: systemctl start velto-probe: {} — start the service by hand", st.error());
    RecordFailure(at + ", nothing replaced", j->to);
  } else if (j->step < Step::Start) {
    Rollback(home, at + ", rolled back", j->to, j->step);
  } else {
    // The new release was started: it is kept if it runs and sends a
    // heartbeat now.
    const double start = clock.NowSeconds();
    if (run({"systemctl", "restart", "velto-probe"}) && waitHeartbeat(start, kHeartbeatWait, clock)) {
      kLog.Info("update to {} completed after the interruption", j->to);
      RecordSuccess(j->from, j->to);
    } else {
      Rollback(home, at + ", no heartbeat, rolled back", j->to, j->step);
    }
  }
  // What was staged is of no more use either way.
  std::error_code ec;
  fs::remove_all(join(home, ".new"), ec);
  if (auto st = DropJournal(home); !st) kLog.Error("recovery: {}", st.error());
}

}  // namespace release
