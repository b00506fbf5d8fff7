// The journal of an update in progress, and what a start after a crash does
// with it. Before each step that changes the home or the service, the step
// is written (durably) to <home>/update.journal with the versions and the
// backup's path; a finished or undone update removes it. Whoever starts next
// with the update lock held (the agent daemon, an `update` command) finds a
// journal left behind and finishes the update (the new release runs and
// sends a heartbeat) or puts the previous release back, and records the
// outcome in last_update.json or update_failed.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"

namespace release {

// The steps, in the order an update takes them.
enum class Step { Download, Backup, Stop, SetAside, MoveIn, Units, Start, Heartbeat };
std::string_view StepName(Step s);

struct Journal {
  Step step = Step::Download;
  std::string from, to;  // versions
  std::string backup;    // the data copy's path
};

std::string JournalPath(const std::string& home);
common::Status WriteJournal(const std::string& home, const Journal& j);
// The journal left in home; none when there is none or it cannot be read
// (a torn one is reported as such and read as none).
std::optional<Journal> ReadJournal(const std::string& home);
common::Status DropJournal(const std::string& home);

// Where a crash can be simulated: builds with fault points (never a
// release) end the process with SIGKILL when VELTO_CRASH_AT names the
// point. Elsewhere nothing.
void FaultPoint(std::string_view name);

// Finishes or undoes an update a crash interrupted; nothing without a
// journal. The caller holds the update lock.
// A started release has kHeartbeatWait on `clock` to prove it runs.
void Recover(const std::string& home, const common::Clock& clock);

// Puts the previous release (in <home>/.prev) back after the update reached
// `reached`, reinstalls its system files and restarts the service; records
// the failure. Every step that fails is logged with what the operator must
// do, and the record says the rollback is incomplete.
void Rollback(const std::string& home, std::string_view reason, std::string_view pkgVersion, Step reached);

}  // namespace release
