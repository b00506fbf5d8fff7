// The update journal, the outcome records, rollback and the recovery of an
// interrupted update.
#include "release/journal.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
// The most a journal may hold: a few short names and versions.
constexpr size_t kMaxJournal = 64 * 1024;

// Runs f until it works or the tries are used; the last failure.
template <class F>
Status retried(F f) {
  Status st;
  for (int i = 0; i < kRollbackTries; ++i)
    if ((st = f())) return st;
  return st;
}

Status renamed(const std::string& from, const std::string& to) {
  return retried([&]() -> Status {
    if (::rename(from.c_str(), to.c_str()) == 0) return common::Ok();
    return Fail(common::ErrnoError("rename " + from, errno));
  });
}

bool contains(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

bool isManaged(std::string_view name) { return contains(ManagedEntries(), name); }

// A version as a journal may name it: what could be a package's file name.
bool plausibleVersion(std::string_view v) {
  return !v.empty() && v.size() <= 64 && std::all_of(v.begin(), v.end(), [](char c) {
    return c > ' ' && c < 0x7f && c != '/';
  });
}

// The failed release's entry in home moved to <home>/.rejected, replacing
// an older one there (which is a failed release's too).
Status setAsideRejected(const std::string& home, const std::string& name) {
  std::string rejected = join(home, ".rejected");
  if (auto st = config::MkdirAll(rejected, 0755); !st) return st;
  std::error_code ec;
  fs::remove_all(join(rejected, name), ec);
  return renamed(join(home, name), join(rejected, name));
}

// The entries of the previous release back in place; the names that could
// not be. An entry the previous release had goes back only while .prev
// holds it (otherwise it is back already, or was never set aside); an
// entry in the home that the previous release did not have, or that .prev
// has a substitute for, is the failed release's and is set aside. So the
// restore can be cut off anywhere and run again.
std::vector<std::string> restorePrevious(const std::string& home, const Journal& j) {
  std::vector<std::string> failed;
  const std::string prev = join(home, ".prev");
  const bool newInPlace = j.step >= Step::MoveIn;
  std::vector<std::string> had;
  if (j.entries) {
    had = *j.entries;
  } else {
    // A journal from before the entries were written: .prev is the guide.
    for (const auto& name : ManagedEntries())
      if (exists(join(prev, name))) had.push_back(name);
  }
  for (const auto& name : ManagedEntries()) {
    const bool hadIt = contains(had, name), saved = exists(join(prev, name));
    if (hadIt && !saved) continue;
    if (!hadIt && !newInPlace) continue;
    if (exists(join(home, name))) {
      if (auto st = setAsideRejected(home, name); !st) {
        kLog.Error("rollback: {} — move {} out of the way by hand", st.error(), join(home, name));
        failed.push_back(name);
        continue;
      }
    }
    if (!saved) continue;
    if (auto st = renamed(join(prev, name), join(home, name)); !st) {
      kLog.Error("rollback: {} — move {} back to {} by hand", st.error(), join(prev, name), join(home, name));
      failed.push_back(name);
      continue;
    }
    if (auto st = config::SyncPath(home); !st) kLog.Warn("rollback: {}", st.error());
    FaultPoint("rollback " + name);
  }
  if (auto st = config::SyncPath(home); !st) kLog.Warn("rollback: {}", st.error());
  return failed;
}

// Whether a rollback was begun on the home: after a complete set-aside,
// .prev holds every entry the previous release had and nothing is in
// .rejected until a rollback moves something.
bool rollbackBegun(const std::string& home, const Journal& j) {
  std::error_code ec;
  if (!fs::is_empty(join(home, ".rejected"), ec) && !ec) return true;
  if (!j.entries) return false;
  return std::any_of(j.entries->begin(), j.entries->end(),
                     [&](const std::string& name) { return !exists(join(join(home, ".prev"), name)); });
}

// A journal that cannot be trusted: recorded, so that status shows it, and
// returned for the caller to say; nothing is touched.
Status untrusted(const std::string& home, const common::Error& why) {
  std::string text = fmt::format(
      "update journal {} cannot be trusted ({}): recovery and updates stop; .prev and the data backups are "
      "left as they are — put the release back by hand, then remove the journal",
      JournalPath(home), why);
  // The record is what `status` shows; without it the error still stops the
  // caller, and the log keeps why the record is missing.
  if (auto st = RecordFailure(text, "unknown"); !st) kLog.Warn("update_failed.json: {}", st.error());
  return Fail(common::Error(text));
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

bool IsBackupPath(const std::string& home, std::string_view path) {
  const std::string prefix = join(home, "data.bak-");
  if (!path.starts_with(prefix)) return false;
  std::string_view stamp = path.substr(prefix.size());
  if (stamp.size() != 15 || stamp[8] != '_') return false;
  for (size_t i = 0; i < stamp.size(); ++i)
    if (i != 8 && (stamp[i] < '0' || stamp[i] > '9')) return false;
  return true;
}

Status RemoveBackup(const std::string& home, const std::string& path) {
  if (!IsBackupPath(home, path)) return Fail("{} is not a data backup of {}", common::Q(path), home);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? common::Ok() : Fail(common::ErrnoError(path, errno));
  if (!S_ISDIR(st.st_mode)) return Fail("{} is not a directory", common::Q(path));
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Fail("remove {}: {}", path, ec.message());
  return common::Ok();
}

Status WriteJournal(const std::string& home, const Journal& j) {
  std::string out;
  common::json::Writer w(&out);
  w.BeginObject().Field("backup", j.backup);
  if (j.entries) {
    w.Key("entries").BeginArray();
    for (const auto& e : *j.entries) w.Value(e);
    w.EndArray();
  }
  w.Field("from", j.from).Field("step", StepName(j.step)).Field("to", j.to).EndObject();
  return config::SyncedWrite(JournalPath(home), out, 0644);
}

common::Result<std::optional<Journal>> ReadJournal(const std::string& home) {
  const std::string path = JournalPath(home);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Journal>();
    return Fail(common::ErrnoError(path, errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail("not a regular file");
  if (static_cast<size_t>(st.st_size) > kMaxJournal) return Fail("{} bytes, more than {}", st.st_size, kMaxJournal);
  auto text = config::ReadFile(path);
  if (!text) return Fail(text.error());
  auto v = common::json::Parse(*text);
  if (!v || !v->is_object()) return Fail("not a JSON object");
  auto str = [&](const char* k) { return v->contains(k) && (*v)[k].is_string() ? (*v)[k].get<std::string>() : ""; };
  Journal j;
  j.from = str("from");
  j.to = str("to");
  j.backup = str("backup");
  bool known = false;
  for (Step s : kSteps)
    if (StepName(s) == str("step")) j.step = s, known = true;
  if (!known) return Fail("unknown step {}", common::Q(str("step")));
  if (!plausibleVersion(j.from) || !plausibleVersion(j.to))
    return Fail("bad versions {} → {}", common::Q(j.from), common::Q(j.to));
  if (!j.backup.empty() && !IsBackupPath(home, j.backup))
    return Fail("backup {} is not a data.bak-<stamp> of {}", common::Q(j.backup), home);
  if (v->contains("entries")) {
    const auto& e = (*v)["entries"];
    if (!e.is_array()) return Fail("entries not a list");
    j.entries.emplace();
    for (const auto& name : e) {
      if (!name.is_string() || !isManaged(name.get<std::string>()))
        return Fail("entry {} is not a release's", common::Q(name.is_string() ? name.get<std::string>() : name.dump()));
      j.entries->push_back(name.get<std::string>());
    }
  }
  return std::optional<Journal>(std::move(j));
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

bool Rollback(const std::string& home, std::string_view reason, const Journal& j) {
  kLog.Error("update failed ({}) — rolling back to {}", reason, j.from);
  std::string incomplete;
  if (j.step >= Step::SetAside) {
    auto failed = restorePrevious(home, j);
    if (!failed.empty()) incomplete += fmt::format("; not restored: {}", common::V(failed));
  }
  if (j.step >= Step::Units) {
    if (auto st = InstallSystemFiles(home); !st) {
      kLog.Error("rollback: system files: {} — run: {}/install.sh", st.error(), home);
      incomplete += "; system files: " + st.error().text();
    }
  }
  FaultPoint("rollback restart");
  // A restart, not a start: the failed release may still be running (it
  // came up but sent no heartbeat), and a start would leave it so.
  if (auto st = retried([] { return run({"systemctl", "restart", "velto-probe"}); }); !st) {
    kLog.Error("rollback: systemctl restart velto-probe: {} — start the service by hand", st.error());
    incomplete += "; restart: " + st.error().text();
  }
  auto recorded = RecordFailure(
      incomplete.empty() ? std::string(reason) : std::string(reason) + "; rollback incomplete" + incomplete, j.to);
  return static_cast<bool>(recorded);
}

Status Recover(const std::string& home, const common::Clock& clock) {
  auto read = ReadJournal(home);
  if (!read) return untrusted(home, read.error());
  if (!*read) return common::Ok();
  const Journal& j = **read;
  kLog.Warn("update {} → {} was interrupted at {}: recovering", j.from, j.to, StepName(j.step));
  std::string at = fmt::format("interrupted at {}", StepName(j.step));
  bool recorded = false;
  if (j.step <= Step::Stop) {
    // Nothing of the release was replaced: a partial copy goes and the
    // service runs again. A download stays to be resumed.
    if (j.step == Step::Backup && !j.backup.empty())
      if (auto st = RemoveBackup(home, j.backup); !st) kLog.Warn("recovery: partial backup: {}", st.error());
    if (auto st = run({"systemctl", "start", "velto-probe"}); !st)
      kLog.Error("recovery: systemctl start velto-probe: {} — start the service by hand", st.error());
    recorded = static_cast<bool>(RecordFailure(at + ", nothing replaced", j.to));
  } else if (j.step < Step::Start) {
    recorded = Rollback(home, at + ", rolled back", j);
  } else if (rollbackBegun(home, j)) {
    // An earlier recovery gave the new release up and was cut off.
    recorded = Rollback(home, at + ", no heartbeat, rolled back", j);
  } else {
    // The new release was started: it is kept if it runs and sends a
    // heartbeat now.
    const double start = clock.NowSeconds();
    if (run({"systemctl", "restart", "velto-probe"}) &&
        waitHeartbeat(start, kHeartbeatWait, clock, [&] { return ReleaseRuns(home); })) {
      kLog.Info("update to {} completed after the interruption", j.to);
      recorded = static_cast<bool>(RecordSuccess(j.from, j.to));
    } else {
      recorded = Rollback(home, at + ", no heartbeat, rolled back", j);
    }
  }
  if (!recorded) return Fail("update journal kept: the outcome of the interrupted update could not be recorded");
  // What was staged is of no more use either way.
  std::error_code ec;
  fs::remove_all(join(home, ".new"), ec);
  if (auto st = DropJournal(home); !st) {
    kLog.Error("recovery: {}", st.error());
    return st;
  }
  return common::Ok();
}

}  // namespace release
