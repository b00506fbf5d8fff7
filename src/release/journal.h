// The journal of an update in progress, and what a start after a crash does
// with it. Before each step that changes the home or the service, the step
// is written (durably) to <home>/update.journal with the versions, the
// backup's path and the entries the replaced release had; a step whose
// journal cannot be written is not taken. A finished or undone update
// removes the journal once its outcome is recorded. Whoever starts next
// with the update lock held (the agent daemon, an `update` command) finds a
// journal left behind and finishes the update (the new release runs and
// sends a heartbeat) or puts the previous release back, and records the
// outcome in last_update.json or update_failed.json. Recovery can itself
// be interrupted at any point and run again: the rollback moves an entry
// back only while .prev holds it and sets the failed release's entries
// aside in .rejected, never deleting one. A journal that does not parse or
// names anything but this home's own backup is never acted on: recovery
// and updates stop until a person has looked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"

namespace release {

// The steps, in the order an update takes them.
enum class Step { Download, Backup, Stop, SetAside, MoveIn, Units, Start, Heartbeat };
std::string_view StepName(Step s);

struct Journal {
  Step step = Step::Download;
  std::string from, to;  // versions
  std::string backup;    // the data copy's path: <home>/data.bak-<stamp>
  // The managed entries the replaced release had, written from the
  // set-aside on; what a rollback puts back.
  std::optional<std::vector<std::string>> entries;
};

std::string JournalPath(const std::string& home);
common::Status WriteJournal(const std::string& home, const Journal& j);
// The journal left in home; none when there is none. One that cannot be
// read, does not parse, or names a backup other than a data.bak-<stamp> of
// this home or an entry that is not a managed one, is an error.
common::Result<std::optional<Journal>> ReadJournal(const std::string& home);
common::Status DropJournal(const std::string& home);

// Whether path is <home>/data.bak-<YYYYmmdd_HHMMSS>.
bool IsBackupPath(const std::string& home, std::string_view path);
// Removes a data backup of this home: only a real directory (not a link)
// named as IsBackupPath says.
common::Status RemoveBackup(const std::string& home, const std::string& path);

// Where a crash can be simulated: builds with fault points (never a
// release) end the process with SIGKILL when VELTO_CRASH_AT names the
// point. Elsewhere nothing.
void FaultPoint(std::string_view name);

// Finishes or undoes an update a crash interrupted; nothing without a
// journal. The caller holds the update lock. A started release has
// kHeartbeatWait on `clock` to prove it runs. An error when the journal
// cannot be trusted (nothing is touched, and update_failed.json says so) or
// the outcome could not be recorded (the journal stays for the next try).
common::Status Recover(const std::string& home, const common::Clock& clock);

// Puts the previous release (in <home>/.prev) back after the update reached
// j.step, reinstalls its system files and restarts the service; records
// the failure of j.to. Every step that fails is logged with what the
// operator must do, and the record says the rollback is incomplete. Whether
// the record was written.
bool Rollback(const std::string& home, std::string_view reason, const Journal& j);

}  // namespace release
