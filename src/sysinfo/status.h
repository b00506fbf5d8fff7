// `velto-probe status`: what an operator wants at a glance, read from the
// home's files alone (no running service is asked): whether the service
// runs, the center and when it last answered, the last heartbeat, what is
// measured and what is degraded now, the queue, the last update and whether
// the firewall is managed. ReadStatus does the reading; the texts are pure
// functions of what it read and the time.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sysinfo {

// Small files of the home (heartbeat, update records, the lock) are read up
// to this size; anything longer is not theirs.
inline constexpr size_t kStatusFileMax = 64 * 1024;

struct StatusFacts {
  std::string version;
  bool testKey = false;  // built with the test release key

  // The service: running when a process holds the home's lock.
  std::optional<int64_t> pid;
  std::optional<double> startedAt;  // Unix seconds

  // The center: configured ones, the one that last answered and when.
  std::vector<std::string> centers;
  std::string center;
  std::optional<double> answeredAt;
  std::string centerStatus;  // the center's word on this probe
  bool removed = false;      // the center refused the token three times
  int64_t authFails = 0;     // refused tokens in a row, before removal
  std::optional<double> heartbeatAnsweredAt;  // the last heartbeat the center answered
  std::optional<double> heartbeatAt;          // the liveness file, written every turn

  // What is measured: absent before a center gave a configuration.
  bool configured = false;
  int64_t pingTargets = 0;
  int64_t serviceChecks = 0;
  std::vector<std::string> degraded;  // labels of the checks degraded now
  bool selfDegraded = false;

  // Rows waiting: the measurement rows of the queued metrics batches and
  // the queued events, as the drain counts them.
  int64_t queueRows = 0;
  int64_t queueBytes = 0;
  std::optional<double> queueOldest;  // Unix seconds of the oldest row

  // The newer of the last update and the last failed one.
  struct Update {
    bool ok = false;
    std::string from, to;  // to: the version installed or tried
    std::string error;
    double at = 0;
  };
  std::optional<Update> update;

  bool firewallManaged = true;
};

// Reads the facts from the home; what is missing or damaged reads as absent.
StatusFacts ReadStatus(std::string_view version, bool testKey);
// The rows a body of the disk queue holds: a queued metrics batch's
// measurement rows; any other body (an event) is one.
int64_t QueuedRows(std::string_view stream, std::string_view body);
// The exit status of `status`: 0 while the service runs, kStatusNotRunning
// otherwise (as service managers answer).
inline constexpr int kStatusNotRunning = 3;

// The aligned lines of `status`, at time `now` (Unix seconds).
std::string StatusText(const StatusFacts& f, double now);
// The same facts as one JSON object (ages in seconds, absent ones null).
std::string StatusJSON(const StatusFacts& f, double now);

// "12 s", "5 min", "2 h 5 min", "3 d 4 h".
std::string Age(double seconds);
// The process holding an flock on the file (device major, minor, inode),
// from /proc/locks, read a line at a time whatever its length, or from its
// text.
std::optional<int64_t> LockHolder(std::istream& procLocks, unsigned major, unsigned minor, uint64_t inode);
std::optional<int64_t> LockHolder(std::string_view procLocks, unsigned major, unsigned minor, uint64_t inode);

}  // namespace sysinfo
