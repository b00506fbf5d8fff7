// Paths of the home, atomic writes, the busy marker and the holds on the home.
#include "config/paths.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "common/gofmt.h"
#include "common/json.h"

#ifndef VELTO_BUILTIN_VERSION
// Derives the program's paths from one home directory held in a global, and supplies the file
// operations used on them: replacing a file by temporary file and rename, whole reads, the busy
// marker and the lock files. SetHome settles the home and then the version, which may come from a
// file below it, so it has to run before the path functions give useful answers. Writers share
// writeAll; the durable one adds flushes around the rename. The busy marker is advisory and judged
// by time and pid, while the locks are held by the kernel through an open descriptor.
#define VELTO_BUILTIN_VERSION "2.0.0"
#endif

namespace config {

namespace {
// Plain globals with no mutex: Home() and Version() hand out references to them, so they must not
// change once other threads run.
std::string g_home = std::string(kDefaultHome);
std::string g_version = "0.0.0";

// Reads g_home on each call, so paths follow a later SetHome. With the default home, {"data",
// "queue"} gives "/opt/velto-probe/data/queue". Nothing is created on disk.
std::string under(std::initializer_list<std::string_view> parts) {
  std::string joined = g_home;
  for (auto p : parts) {
    joined += "/";
    joined += p;
  }
  return common::CleanPath(joined);
}
}  // namespace

std::string_view BuiltinVersion() { return VELTO_BUILTIN_VERSION; }

void SetHome(std::string home) {
  g_home = home.empty() ? std::string(kDefaultHome) : common::CleanPath(home);
  // Must follow the assignment above, as the VERSION file is looked up under the new home.
  g_version = ResolveVersion(BuiltinVersion(), g_home);
}

void Init() {
  const char* env = std::getenv("VELTO_HOME");
  // An unset variable gives a null pointer, which std::string cannot be built from; the empty
  // string selects the default home instead.
  SetHome(env ? env : "");
}

std::string ResolveVersion(std::string_view builtin, const std::string& home) {
  std::string v(builtin);
  if (v.empty()) {
    if (auto content = ReadFile(common::JoinPath({home, "VERSION"}))) v = std::string(common::TrimSpace(*content));
  }
  // Still empty when the file could not be read or held only white space.
  return v.empty() ? "0.0.0" : v;
}

const std::string& Home() { return g_home; }
const std::string& Version() { return g_version; }

// Chosen by the compiler's target, not by asking the running machine: a 32-bit x86 build reports
// "386" on a 64-bit kernel too.
std::string_view Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::string DataDir() { return under({"data"}); }
std::string LogsDir() { return under({"logs"}); }
std::string RunLockFile() { return under({"data", "run.lock"}); }
std::string ConfigYAML() { return under({"config.yaml"}); }
std::string SecretsEnv() { return under({"secrets.env"}); }
std::string ConfigCache() { return under({"data", "config.json"}); }
std::string StateFile() { return under({"data", "state.json"}); }
std::string HeartbeatFile() { return under({"data", "heartbeat"}); }
std::string BusyFile() { return under({"data", "busy.lock"}); }
std::string KickFile() { return under({"data", "kick"}); }
std::string UpdateRequest() { return under({"data", "update_request.json"}); }
std::string UpdateFailed() { return under({"data", "update_failed.json"}); }
std::string LastUpdate() { return under({"data", "last_update.json"}); }
std::string RestartRequest() { return under({"data", "restart_request"}); }
std::string AsnFile() { return under({"data", "asn.dat"}); }
std::string QueueDir() { return under({"data", "queue"}); }
std::string NftBackup() { return under({"data", "nftables.conf.bak"}); }

common::Status MkdirAll(const std::string& dir, mode_t mode) {
  std::string path = common::CleanPath(dir);
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts as an existing directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return common::Ok();
    return common::Fail(common::ErrnoError("mkdir " + path, ENOTDIR));
  }
  // Recurses towards the root until a parent exists. A slash at position 0 ends it: for "/a/b" the
  // parent "/a" is handled first, and "/a" itself needs no further parent.
  if (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto st2 = MkdirAll(path.substr(0, slash), mode); !st2) return st2;
  }
  // EEXIST is accepted because another process may create the directory between the stat above and
  // this call.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return common::Fail(common::ErrnoError("mkdir " + path, errno));
  return common::Ok();
}

common::Status EnsureDirs() {
  if (auto st = MkdirAll(DataDir()); !st) return st;
  return MkdirAll(LogsDir());
}

namespace {
common::Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Fail(common::ErrnoError("write " + path, errno));
    }
    // write may take fewer bytes than asked; dropping the written part makes the next round go on
    // from there.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return common::Ok();
}
}  // namespace

common::Status atomicWrite(const std::string& path, std::string_view data, mode_t mode) {
  return atomicWriteBy(path, mode, [data](const PutPiece& put) { put(data); });
}

common::Status atomicWriteBy(const std::string& path, mode_t mode, const std::function<void(const PutPiece&)>& fill) {
  // Placed beside the target so that the rename stays within one filesystem, where it replaces the
  // target in one step.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return common::Fail(common::ErrnoError("open " + tmp, errno));
  common::Status st = common::Ok();
  // fill is not told of a write error and runs to its end; the first error is kept in st.
  fill([&](std::string_view piece) {
    if (st) st = writeAll(fd, piece, tmp);  // after a failure the rest is not written
  });
  // Closed on every path, but a close error is reported only if no earlier one is waiting.
  if (::close(fd) != 0 && st) st = common::Fail(common::ErrnoError("close " + tmp, errno));
  if (!st) return st;
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return common::Fail(common::ErrnoError("rename " + tmp + " " + path, errno));
  return common::Ok();
}

common::Status SyncPath(const std::string& path) {
  // Read-only access is enough for fsync and is the only way to open a directory. O_NOFOLLOW makes
  // a symbolic link as the last component an error.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return common::Fail(common::ErrnoError("open " + path, errno));
  common::Status st = common::Ok();
  if (::fsync(fd) != 0) st = common::Fail(common::ErrnoError("fsync " + path, errno));
  ::close(fd);
  return st;
}

common::Status SyncedWrite(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return common::Fail(common::ErrnoError("open " + tmp, errno));
  common::Status st = writeAll(fd, data, tmp);
  // The flush has to precede the rename, or a power cut could leave the new name pointing at
  // content that never reached the disk.
  if (st && ::fsync(fd) != 0) st = common::Fail(common::ErrnoError("fsync " + tmp, errno));
  if (::close(fd) != 0 && st) st = common::Fail(common::ErrnoError("close " + tmp, errno));
  if (!st) return st;
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return common::Fail(common::ErrnoError("rename " + tmp + " " + path, errno));
  auto slash = path.rfind('/');
  // Flushes the directory holding the name: "/a/b" gives "/a", "/b" gives "/", "b" gives ".". An
  // error here comes after the rename, so the new content is already in place although the call
  // reports failure.
  return SyncPath(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
}

common::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Fail(common::ErrnoError("open " + path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return common::Fail(common::ErrnoError("read " + path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

double Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A double near 1.7e9 has steps of about 0.24 microseconds, so the last nanosecond digits are
  // lost.
  return static_cast<double>(ns) / 1e9;
}

std::string Busy(const common::Clock& clock) {
  auto content = ReadFile(BusyFile());
  if (!content) return "";
  auto parsed = common::json::Parse(*content);
  if (!parsed || !parsed->is_object()) return "";
  std::string reason;
  double until = 0;
  // Zero stands for no known owner. The check for pid > 0 below also keeps kill from getting zero
  // or a negative number, which address process groups.
  int64_t pid = 0;
  common::json::ObjectReader r(*parsed, "busy");
  r.String("reason", reason).Double("until", until).Int("pid", pid);
  if (!r.ok()) return "";
  // A marker left by a process that ended without clearing it (killed, or
  // the service restarted in the middle of a test) pauses nothing.
  bool ownerGone = pid > 0 && pid <= std::numeric_limits<pid_t>::max() && ::kill(static_cast<pid_t>(pid), 0) != 0 &&
                   errno == ESRCH;
  // A marker whose end equals the current time has expired. An empty reason becomes "busy",
  // because an empty result tells the caller that nothing is paused.
  if (until > clock.NowSeconds() && !ownerGone) return reason.empty() ? "busy" : reason;
  ::unlink(BusyFile().c_str());
  return "";
}

// Stores an absolute end time: at clock 1000 with 30 seconds, until is 1030, so Busy reports the
// reason at 1029 and removes the marker at 1030. Both calls need clocks that agree.
common::Status SetBusy(std::string_view reason, double seconds, const common::Clock& clock) {
  std::string body;
  common::json::Writer(&body)
      .BeginObject()
      .Field("reason", reason)
      .Field("until", clock.NowSeconds() + seconds)
      .Field("pid", static_cast<int64_t>(::getpid()))
      .EndObject();
  const std::string path = BusyFile();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return common::Fail(common::ErrnoError("open " + path, errno));
  common::Status st = writeAll(fd, body, path);
  if (::close(fd) != 0 && st) st = common::Fail(common::ErrnoError("close " + path, errno));
  return st;
}

// Removes the marker whoever set it; the pid inside is not compared.
void ClearBusy() { ::unlink(BusyFile().c_str()); }

HomeLock& HomeLock::operator=(HomeLock&& o) noexcept {
  if (this != &o) {
    // Gives up the hold this object already had before taking over the other's, which is left at
    // -1 so that its destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

HomeLock::~HomeLock() {
  // Closing the descriptor releases the lock. The file itself stays, so later processes lock the
  // same one.
  if (fd_ >= 0) ::close(fd_);
}

namespace {
// Takes an exclusive hold on the lock file at path for this process and
// writes our pid into it; `heldBy(pid)` says who holds it otherwise.
common::Result<HomeLock> holdLock(const std::string& path, const std::function<std::string(const std::string&)>& heldBy) {
  // Close-on-exec: a child program (mtr, iperf3, cp) that outlives us must
  // not keep the hold.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return common::Fail("open {}: {}", path, std::strerror(errno));
  // Owns the descriptor from here on, so each return below closes it.
  HomeLock held(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Kept before pread, which may change errno.
    int err = errno;
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
    std::string pid = n > 0 ? std::string(common::TrimSpace(std::string_view(buf, static_cast<size_t>(n)))) : "";
    // "unknown" covers a holder that has the lock but has not written its pid yet.
    if (err == EWOULDBLOCK) return common::Fail(common::Error(heldBy(pid.empty() ? "unknown" : pid)));
    return common::Fail("lock {}: {}", path, std::strerror(err));
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  // Done only once the lock is ours, so a losing process leaves the holder's pid readable. Without
  // the truncation, "99" written over "12345" would leave "45" on a second line.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    return common::Fail("write {}: {}", path, std::strerror(errno));
  return held;
}
}  // namespace

// The data directory must already exist, as opening the lock file creates only the file.
common::Result<HomeLock> LockHome() {
  return holdLock(RunLockFile(), [](const std::string& pid) {
    return fmt::format("another velto-probe run is using {} (pid {})", Home(), pid);
  });
}

common::Result<HomeLock> LockUpdates() {
  // Makes the directory itself, so an update can take its lock without EnsureDirs having run.
  if (auto st = MkdirAll(DataDir(), 0755); !st) return common::Fail(st.error());
  return holdLock(DataDir() + "/update.lock",
                  [](const std::string& pid) { return fmt::format("another update is in progress (pid {})", pid); });
}

}  // namespace config
