// Installing a staged release with backup and rollback.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>

#include "common/flags.h"
#include "common/gofmt.h"
#include "common/json.h"
#include "common/process.h"
#include "config/paths.h"
#include "logx/logx.h"
#include "release/files.h"
#include "release/journal.h"
#include "release/release.h"

namespace release {

namespace fs = std::filesystem;
using common::Fail;
using common::Status;
using files::exists;
using files::join;
using files::kRunLimit;
using files::run;

namespace {

constexpr logx::Log kLog{"release"};
constexpr int64_t kMinBinary = 1 << 20;

// Runs a program with its output discarded; its failure, if any.
// Runs a program; its failure says what the program said (cut short).
Status runSaying(const std::vector<std::string>& argv) {
  common::ProcessOptions opt;
  opt.timeout = kRunLimit;
  opt.max_output = 300;
  opt.combined = true;
  auto r = common::RunProcess(common::Ctx(), argv, opt);
  if (!r) return Fail(r.error());
  if (r->Success()) return common::Ok();
  return Fail("{} {}: {}", argv.front(), r->Describe(), common::Quote(common::TrimSpace(r->output)));
}

// The program file of this processor in a package.
std::string_view programName() {
#if defined(__aarch64__)
  return "velto-probe.arm64";
#else
  return "velto-probe";
#endif
}

Status copyFile(const std::string& from, const std::string& to, mode_t mode) {
  auto data = config::ReadFile(from);
  if (!data) return Fail(data.error());
  return config::atomicWrite(to, *data, mode);
}

std::string stamp(const char* fmt) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

// The checks that come before anything is changed: the package version.
common::Result<std::string> checkPackage(const std::string& staging, std::string_view requested) {
  auto v = config::ReadFile(join(staging, "VERSION"));
  if (!v) return Fail("VERSION missing in package");
  std::string version(common::TrimSpace(*v));
  if (!requested.empty() && version != requested)
    return Fail("package version {} != requested {}", version, requested);
  struct stat st {};
  std::string bin = join(staging, programName());
  if (::stat(bin.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kMinBinary)
    return Fail("binary {} missing in package", programName());
  return version;
}

// Moves the staged entries in and keeps the program of this processor.
Status moveIn(const std::string& home, const std::string& staging) {
  Status first;
  for (const auto& name : ManagedEntries()) {
    if (!exists(join(staging, name))) continue;
    if (::rename(join(staging, name).c_str(), join(home, name).c_str()) != 0 && first)
      first = Fail(common::ErrnoError("rename " + name, errno));
  }
  if (programName() == "velto-probe") {
    ::unlink(join(home, "velto-probe.arm64").c_str());
  } else {
    ::unlink(join(home, "velto-probe").c_str());
    if (::rename(join(home, "velto-probe.arm64").c_str(), join(home, "velto-probe").c_str()) != 0 && first)
      first = Fail(common::ErrnoError("rename velto-probe.arm64", errno));
  }
  ::chmod(join(home, "velto-probe").c_str(), 0755);
  ::chmod(join(home, "install.sh").c_str(), 0755);
  if (!exists(join(home, "config.yaml")) && exists(join(staging, "config.yaml")))
    if (auto st = copyFile(join(staging, "config.yaml"), join(home, "config.yaml"), 0644); !st)
      kLog.Warn("config.yaml of the release: {} (the defaults apply)", st.error());
  return first;
}

void dropOtherDownloads(const std::string& dir, std::string_view keep) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == keep) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    if (rm) kLog.Warn("partial download {}: {}", it->path().string(), rm.message());
  }
}

}  // namespace

Status RecordFailure(std::string_view reason, std::string_view version) {
  std::string out;
  common::json::Writer w(&out);
  w.BeginObject().Field("error", reason).Field("ts", config::Now()).Field("version", version).EndObject();
  auto st = config::atomicWrite(config::UpdateFailed(), out, 0644);
  if (!st) kLog.Error("update failure record: {}", st.error());
  return st;
}

Status RecordSuccess(std::string_view from, std::string_view to) {
  std::string out;
  common::json::Writer w(&out);
  w.BeginObject().Field("from", from).Field("ok", true).Field("to", to).Field("ts", config::Now()).EndObject();
  auto st = config::atomicWrite(config::LastUpdate(), out, 0644);
  if (!st) {
    kLog.Error("update record: {}", st.error());
    return st;
  }
  ::unlink(config::UpdateFailed().c_str());
  return st;
}

const std::vector<std::string>& ManagedEntries() {
  static const std::vector<std::string> kEntries = {"velto-probe", "velto-probe.arm64", "install.sh", "VERSION",
                                                    "CHANGELOG.md", "README.md",       "docs",       "systemd",
                                                    "sysctl"};
  return kEntries;
}

Status InstallSystemFiles(const std::string& home) {
  for (std::string_view unit : {"velto-probe.service", "velto-agentd.service"}) {
    auto data = config::ReadFile(join(home, "systemd/" + std::string(unit)));
    if (!data) return Fail(data.error());
    if (auto st = config::atomicWrite(join(std::string(kUnitDir), unit), *data, 0644); !st) return st;
  }
  if (auto data = config::ReadFile(join(home, "sysctl/90-velto.conf"))) {
    // Kernel settings are a tuning: the release runs without them.
    if (auto st = config::atomicWrite(std::string(kSysctlFile), *data, 0644); !st)
      kLog.Warn("kernel settings: {}", st.error());
    else if (auto loaded = run({"sysctl", "-q", "--system"}); !loaded)
      kLog.Warn("sysctl --system: {}", loaded.error());
  }
  return run({"systemctl", "daemon-reload"});
}

namespace {

// Every file and directory of the staged release on the disk before any of
// it is moved in: a power cut after the move-in must not leave an empty
// program in the home.
Status syncTree(const std::string& dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (auto st = config::SyncPath(it->path().string()); !st) return st;
  if (ec) return Fail(common::Error(ec.message()).Wrap("walk " + dir));
  return config::SyncPath(dir);
}

// Moves the running release's entries to .prev.
Status setAside(const std::string& home, const std::string& prev) {
  for (const auto& name : ManagedEntries())
    if (exists(join(home, name)) && ::rename(join(home, name).c_str(), join(prev, name).c_str()) != 0)
      return Fail(common::ErrnoError("rename " + name, errno));
  if (auto st = config::SyncPath(prev); !st) return st;
  return config::SyncPath(home);
}

// The data copy and the directory the running release is set aside in; a
// copy that fails (a full disk) stops the update before anything is
// stopped, and leaves no part of itself to fill the disk further. What an
// earlier rollback set aside goes.
Status prepare(const std::string& home, Journal& j) {
  std::string prev = join(home, ".prev");
  std::error_code ec;
  fs::remove_all(prev, ec);
  fs::remove_all(join(home, ".rejected"), ec);
  if (auto st = config::MkdirAll(prev, 0755); !st) return st;
  j.backup = join(home, "data.bak-" + stamp("%Y%m%d_%H%M%S"));
  if (auto st = WriteJournal(home, j); !st) return Fail(st.error().Wrap("update journal"));
  if (auto st = runSaying({"cp", "-a", config::DataDir(), j.backup}); !st) {
    if (auto removed = RemoveBackup(home, j.backup); !removed) kLog.Error("{}", removed.error());
    if (auto dropped = DropJournal(home); !dropped) kLog.Error("{}", dropped.error());
    return Fail(st.error().Wrap("backup of the data directory"));
  }
  pruneBackups(home, 3);
  return common::Ok();
}

// An update given up before the service was stopped: the service runs as
// before (a failed stop may have left it either way), the data copy of this
// update goes, the failure is recorded and the journal dropped.
void giveUp(const std::string& home, std::string_view reason, const Journal& j) {
  kLog.Error("update to {} stopped ({}) — {} stays", j.to, reason, j.from);
  if (auto st = run({"systemctl", "start", "velto-probe"}); !st)
    kLog.Error("systemctl start velto-probe: {} — start the service by hand", st.error());
  if (auto st = RemoveBackup(home, j.backup); !st) kLog.Warn("{}", st.error());
  if (RecordFailure(reason, j.to))
    if (auto st = DropJournal(home); !st) kLog.Error("{}", st.error());
}

// The previous release back; the journal goes once the outcome is recorded,
// and stays for a later recovery otherwise.
void abandon(const std::string& home, std::string_view reason, const Journal& j) {
  if (!Rollback(home, reason, j)) {
    kLog.Error("update journal {} kept: the failure could not be recorded", JournalPath(home));
    return;
  }
  if (auto st = DropJournal(home); !st) kLog.Error("{}", st.error());
}

// The next step written to the journal before it is taken; j keeps the
// step reached when the journal cannot be written.
Status advance(const std::string& home, Journal& j, Step s) {
  Journal next = j;
  next.step = s;
  if (auto st = WriteJournal(home, next); !st) return Fail(st.error().Wrap("update journal"));
  j = std::move(next);
  return common::Ok();
}

// The managed entries the running release has.
std::vector<std::string> presentEntries(const std::string& home) {
  std::vector<std::string> out;
  for (const auto& name : ManagedEntries())
    if (exists(join(home, name))) out.push_back(name);
  return out;
}

// The steps from the service's stop to its start, each written to the
// journal before it is taken. On failure the rollback has run (or, before
// the stop, the update was given up with nothing changed).
Status replace(const std::string& home, const std::string& staging, Journal& j) {
  auto failed = [&](std::string_view what, const common::Error& err) {
    abandon(home, fmt::format("{}: {}", what, err), j);
    return Fail(err);
  };
  if (auto st = advance(home, j, Step::Stop); !st) {
    giveUp(home, st.error().text(), j);
    return st;
  }
  kLog.Info("stopping velto-probe for update {} → {}", j.from, j.to);
  if (auto st = runSaying({"systemctl", "stop", "velto-probe"}); !st) {
    // The previous release may still be running: nothing is replaced under it.
    auto err = st.error().Wrap("stop failed");
    giveUp(home, err.text(), j);
    return Fail(err);
  }
  j.entries = presentEntries(home);
  if (auto st = advance(home, j, Step::SetAside); !st) return failed("set aside", st.error());
  if (auto st = setAside(home, join(home, ".prev")); !st) return failed("set aside", st.error());
  FaultPoint("set-aside");
  if (auto st = advance(home, j, Step::MoveIn); !st) return failed("move", st.error());
  if (auto st = moveIn(home, staging); !st) return failed("move", st.error());
  if (auto st = config::SyncPath(home); !st) return failed("move", st.error());
  FaultPoint("move-in");
  if (auto st = advance(home, j, Step::Units); !st) return failed("system files", st.error());
  if (auto st = InstallSystemFiles(home); !st) return failed("system files", st.error());
  return common::Ok();
}

}  // namespace

common::Result<std::string> Apply(const std::string& home, const std::string& staging, std::string_view requested,
                                  const common::Clock& clock) {
  auto version = checkPackage(staging, requested);
  if (!version) return version;
  if (auto st = syncTree(staging); !st) return Fail(st.error().Wrap("staged release"));
  Journal j{Step::Backup, config::Version(), *version, "", std::nullopt};
  if (auto st = prepare(home, j); !st) return Fail(st.error());
  if (auto st = replace(home, staging, j); !st) return Fail(st.error());
  if (auto st = advance(home, j, Step::Start); !st) {
    abandon(home, st.error().text(), j);
    return Fail(st.error());
  }
  const double start = clock.NowSeconds();
  // A restart, not a start: whatever runs (a previous process a stop did not
  // end, or one the watchdog started) is replaced by the new release.
  if (auto st = run({"systemctl", "restart", "velto-probe"}); !st) {
    abandon(home, "start failed", j);
    return Fail("systemctl start failed");
  }
  FaultPoint("start");
  if (auto st = advance(home, j, Step::Heartbeat); !st) {
    abandon(home, st.error().text(), j);
    return Fail(st.error());
  }
  FaultPoint("heartbeat wait");
  // The heartbeat of a previous process that a stop did not end is not the
  // new release's.
  if (!waitHeartbeat(start, kHeartbeatWait, clock, [&] { return ReleaseRuns(home); })) {
    abandon(home, "no heartbeat within 30 s", j);
    return Fail("no heartbeat after update");
  }
  if (RecordSuccess(j.from, *version)) {
    if (auto st = DropJournal(home); !st) kLog.Error("{}", st.error());
  } else {
    kLog.Error("update journal {} kept: the update's outcome could not be recorded", JournalPath(home));
  }
  std::error_code ec;
  fs::remove_all(staging, ec);
  kLog.Info("update to {} done", *version);
  return version;
}

bool waitHeartbeat(double start, std::chrono::seconds limit, const common::Clock& clock,
                   const std::function<bool()>& fromNew) {
  const auto deadline = clock.Steady() + limit;
  while (true) {
    struct stat st {};
    if (::stat(config::HeartbeatFile().c_str(), &st) == 0) {
      double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
      if (mtime > start && (!fromNew || fromNew())) return true;
    }
    const auto now = clock.Steady();
    if (now >= deadline) return false;
    clock.SleepUntil(common::Ctx(), std::min(deadline, now + std::chrono::seconds(1)));
  }
}

bool ReleaseRuns(const std::string& home) {
  int fd = ::open(config::RunLockFile().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  // Held by the service (flock holds belong to the open file: ours is not it).
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  int64_t pid = 0;
  if (!held || n <= 0 || !common::Atoi(common::TrimSpace(std::string_view(buf, static_cast<size_t>(n))), &pid) ||
      pid <= 0)
    return false;
  struct stat exe {}, program {};
  if (::stat(fmt::format("/proc/{}/exe", pid).c_str(), &exe) != 0 ||
      ::stat(join(home, "velto-probe").c_str(), &program) != 0)
    return false;
  return exe.st_dev == program.st_dev && exe.st_ino == program.st_ino;
}

void pruneBackups(const std::string& home, int keep) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::directory_iterator(home, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("data.bak-")) found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  for (size_t i = 0; i + keep < found.size(); ++i) fs::remove_all(join(home, found[i]), ec);
}

void RestartAgentdLater(int seconds) {
  if (common::LookPath("systemd-run")) {
    auto st = run({"systemd-run", "--quiet", fmt::format("--on-active={}", seconds),
                   "--unit=velto-agentd-restart-" + stamp("%H%M%S"), "systemctl", "restart", "velto-agentd"});
    if (st) return;
  }
  // A detached shell: its own session, no standard streams, and a double
  // fork so that it is never left as our zombie.
  std::string script = fmt::format("sleep {}; systemctl restart velto-agentd", seconds);
  const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
  pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // After fork in a threaded process: no path search, no allocation.
    ::execv("/bin/sh", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::waitpid(child, nullptr, 0);
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto split = [](std::string_view v) {
    auto dash = v.find('-');
    return std::pair(v.substr(0, dash), dash == std::string_view::npos ? std::string_view() : v.substr(dash + 1));
  };
  auto [ca, sa] = split(a);
  auto [cb, sb] = split(b);
  while (!ca.empty() || !cb.empty()) {
    auto take = [](std::string_view& v) {
      auto dot = v.find('.');
      auto part = v.substr(0, dot);
      v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
      return part;
    };
    auto pa = take(ca), pb = take(cb);
    int64_t na = 0, nb = 0;
    bool numa = common::Atoi(pa, &na) && na >= 0, numb = common::Atoi(pb, &nb) && nb >= 0;
    if (pa.empty()) numa = true;  // "2.0" reads as "2.0.0"
    if (pb.empty()) numb = true;
    if (numa && numb) {
      if (na != nb) return na < nb ? -1 : 1;
    } else if (int c = pa.compare(pb); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  if (sa.empty() != sb.empty()) return sa.empty() ? 1 : -1;
  int c = sa.compare(sb);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

common::Status CheckMeta(const api::Meta& meta, std::string_view requested, std::string_view running, bool force) {
  if (meta.Size > kMaxDownload)
    return Fail("size {} is above the download cap of {} bytes", meta.Size, kMaxDownload);
  if (!requested.empty() && requested != "latest") {
    if (meta.Version != requested)
      return Fail("the center offers version {} for the requested {}", common::Q(meta.Version), common::Q(requested));
    return common::Ok();
  }
  if (!force && CompareVersions(meta.Version, running) < 0)
    return Fail("the latest release the center offers, {}, is older than the running {}", common::Q(meta.Version),
                running);
  return common::Ok();
}

common::Result<std::string> PackageName(std::string_view version) {
  if (version.empty() || version.find('/') != std::string_view::npos || version.find('\0') != std::string_view::npos)
    return Fail("bad release version {}", common::Q(version));
  return fmt::format("velto-probe_v{}_linux.tar.gz", version);
}

namespace {
// The package of the meta downloaded, verified and unpacked into staging.
Status fetch(const common::Ctx& ctx, const api::Meta& meta, const std::string& file, const std::string& staging) {
  if (auto st = Download(ctx, meta.URL, meta.APIURL, file, meta.Size); !st) return Fail(st.error().Wrap("download"));
  FaultPoint("download");
  if (auto st = Verify(file, meta); !st) {
    ::unlink(file.c_str());
    return Fail(common::Wrap(st.error(), "verify {}", meta.Version));
  }
  FaultPoint("verify");
  auto st = Extract(file, staging);
  ::unlink(file.c_str());
  if (!st) return Fail(st.error().Wrap("extract"));
  FaultPoint("extract");
  return common::Ok();
}
}  // namespace

common::Result<std::string> FetchAndInstall(const common::Ctx& ctx, const std::vector<std::string>& centers,
                                            std::string_view version, bool force, const common::Clock& clock) {
  auto meta = api::ReleaseMeta(ctx, centers, version);
  if (!meta) return Fail(meta.error().Wrap("release meta"));
  if (auto st = CheckMeta(*meta, version, config::Version(), force); !st) return Fail(st.error().Wrap("release meta"));
  if (meta->Version == config::Version() && !force) return meta->Version;
  const std::string home = config::Home();
  auto name = PackageName(meta->Version);
  if (!name) return Fail(name.error().Wrap("download"));
  std::string file = home + "/.dl/" + *name;
  // One partial download at most: that of the version now wanted, which is
  // resumed; those of other versions go.
  dropOtherDownloads(home + "/.dl", *name);
  if (auto st = WriteJournal(home, Journal{Step::Download, config::Version(), meta->Version, "", std::nullopt}); !st)
    return Fail(st.error().Wrap("update journal"));
  auto fetched = fetch(ctx, *meta, file, home + "/.new");
  if (!fetched) {
    if (auto st = DropJournal(home); !st) kLog.Error("{}", st.error());
    return Fail(fetched.error());
  }
  auto installed = Apply(home, home + "/.new", meta->Version, clock);
  if (!installed) {
    // A package refused before its installation began leaves nothing to
    // recover; a journal Apply kept is for the next recovery.
    if (auto j = ReadJournal(home); j && *j && (*j)->step == Step::Download)
      if (auto st = DropJournal(home); !st) kLog.Error("{}", st.error());
    std::error_code ec;
    fs::remove_all(home + "/.new", ec);
  }
  return installed;
}

}  // namespace release
