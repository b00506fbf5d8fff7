// Installation layout: Home, Version, Arch, every shared path, directory
// creation, atomic writes, the Now timestamp and the busy marker.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.h"
#include "common/result.h"

namespace config {

inline constexpr std::string_view kDefaultHome = "/opt/velto-probe";

// Settles Home (VELTO_HOME when set and not empty) and then Version. Called
// once at program start, before any thread.
void Init();
// The same from explicit inputs; used by Init and by tests.
void SetHome(std::string home);
// The built-in version, else <home>/VERSION trimmed, else "0.0.0".
std::string ResolveVersion(std::string_view builtin, const std::string& home);

const std::string& Home();
const std::string& Version();
std::string_view Arch();
// The version compiled in (may be empty).
std::string_view BuiltinVersion();

std::string DataDir();
std::string LogsDir();
std::string ConfigYAML();
std::string SecretsEnv();
std::string ConfigCache();
std::string StateFile();
std::string HeartbeatFile();
std::string BusyFile();
std::string KickFile();
std::string UpdateRequest();
std::string UpdateFailed();
std::string LastUpdate();
std::string RestartRequest();
std::string AsnFile();
std::string QueueDir();
std::string NftBackup();

// Creates DataDir and then LogsDir (0755, with parents).
common::Status EnsureDirs();
// Creates dir with all missing parents, mode 0755; an existing dir is fine.
common::Status MkdirAll(const std::string& dir, mode_t mode = 0755);

// Writes data to path + ".tmp" (created with mode, truncated if present),
// then renames it over path. A failure leaves an earlier file untouched.
common::Status atomicWrite(const std::string& path, std::string_view data, mode_t mode);
inline common::Status AtomicWrite(const std::string& path, std::string_view data) {
  return atomicWrite(path, data, 0644);
}
// The same with the content made piece by piece: fill(put) calls put with
// each piece in turn, so a large file is never held whole in memory.
using PutPiece = std::function<void(std::string_view)>;
common::Status atomicWriteBy(const std::string& path, mode_t mode, const std::function<void(const PutPiece&)>& fill);
// The same, made durable: the content reaches the disk before the rename,
// and the rename before the call returns (for files whose loss in a power
// cut would leave the home unusable).
common::Status SyncedWrite(const std::string& path, std::string_view data, mode_t mode);
// Flushes a file's or a directory's content (a directory's: the names in it)
// to the disk.
common::Status SyncPath(const std::string& path);

// Reads a whole file.
common::Result<std::string> ReadFile(const std::string& path);

// Unix time in seconds with a fraction.
double Now();

// An exclusive hold on the data directory for one service process: a lock
// file that the kernel releases when the process ends, however it ends.
class HomeLock {
 public:
  HomeLock() = default;
  explicit HomeLock(int fd) : fd_(fd) {}
  HomeLock(HomeLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  HomeLock& operator=(HomeLock&& o) noexcept;
  HomeLock(const HomeLock&) = delete;
  HomeLock& operator=(const HomeLock&) = delete;
  ~HomeLock();

 private:
  int fd_ = -1;
};
// Takes the hold, writing our pid into the lock file. When another process
// holds it: "another velto-probe run is using <home> (pid N)".
common::Result<HomeLock> LockHome();
std::string RunLockFile();
// One update at a time: the same kind of hold on data/update.lock, for
// `update` and the agent daemon's updater. When another process holds it:
// "another update is in progress (pid N)".
common::Result<HomeLock> LockUpdates();

// The busy reason, empty when measurements may run. An expired marker, or
// one whose owner ("pid") is gone, is removed; an unreadable or malformed one
// counts as no pause. A marker without a pid is kept until it expires.
std::string Busy(const common::Clock& clock = common::SystemClock());
// Marks the probe busy for `seconds` from now on behalf of this process
// ({"reason","until","pid"}). A marker that cannot be
// written is an error: the scheduled measurements then keep running beside
// the caller's, which the caller should at least log.
common::Status SetBusy(std::string_view reason, double seconds, const common::Clock& clock = common::SystemClock());
void ClearBusy();

}  // namespace config
