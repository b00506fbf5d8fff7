// Installing a staged release with backup and rollback.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "common/flags.h"
#include "common/gofmt.h"
#include "common/json.h"
#include "common/process.h"
#include "config/paths.h"
#include "logx/logx.h"
#include "release/release.h"

namespace release {

namespace fs = std::filesystem;
using common::Fail;
using common::Status;

namespace {

constexpr logx::Log kLog{"release"};
constexpr int64_t kMinBinary = 1 << 20;
constexpr std::chrono::seconds kHeartbeatWait{30};
constexpr std::chrono::seconds kRunLimit{120};

// Runs a program with its output discarded; its failure, if any.
Status run(const std::vector<std::string>& argv) { return common::RunQuiet(argv, kRunLimit); }

std::string join(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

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

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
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

void writeRecord(const std::string& path, std::string text) { (void)config::atomicWrite(path, text, 0644); }

void writeFailure(std::string_view reason, std::string_view version) {
  std::string out;
  common::json::Writer w(&out);
  w.BeginObject().Field("error", reason).Field("ts", config::Now()).Field("version", version).EndObject();
  writeRecord(config::UpdateFailed(), out);
}

void rollback(const std::string& home, std::string_view reason, std::string_view pkgVersion) {
  kLog.Error("update failed ({}) — rolling back to {}", reason, config::Version());
  std::string prev = join(home, ".prev");
  for (const auto& name : ManagedEntries()) {
    std::error_code ec;
    fs::remove_all(join(home, name), ec);
    if (exists(join(prev, name))) ::rename(join(prev, name).c_str(), join(home, name).c_str());
  }
  (void)InstallSystemFiles(home);
  // A restart, not a start: the failed release may still be running (it
  // came up but sent no heartbeat), and a start would leave it so.
  (void)run({"systemctl", "restart", "velto-probe"});
  writeFailure(reason, pkgVersion);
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
    (void)copyFile(join(staging, "config.yaml"), join(home, "config.yaml"), 0644);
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

std::chrono::seconds heartbeatWait() {
  // Tests shorten the wait; the field never sets this.
  if (const char* s = std::getenv("VELTO_TEST_HEARTBEAT_WAIT_S"); s && *s) {
    int64_t v = 0;
    if (common::Atoi(s, &v) && v > 0 && v <= kHeartbeatWait.count()) return std::chrono::seconds(v);
  }
  return kHeartbeatWait;
}

}  // namespace

const std::vector<std::string>& ManagedEntries() {
  static const std::vector<std::string> kEntries = {"velto-probe", "velto-probe.arm64", "install.sh", "VERSION",
                                                    "CHANGELOG.md", "README.md",       "systemd",    "sysctl"};
  return kEntries;
}

Status InstallSystemFiles(const std::string& home) {
  for (std::string_view unit : {"velto-probe.service", "velto-agentd.service"}) {
    auto data = config::ReadFile(join(home, "systemd/" + std::string(unit)));
    if (!data) return Fail(data.error());
    if (auto st = config::atomicWrite(join(std::string(kUnitDir), unit), *data, 0644); !st) return st;
  }
  if (auto data = config::ReadFile(join(home, "sysctl/90-velto.conf"))) {
    (void)config::atomicWrite(std::string(kSysctlFile), *data, 0644);
    (void)run({"sysctl", "-q", "--system"});
  }
  return run({"systemctl", "daemon-reload"});
}

common::Result<std::string> Apply(const std::string& home, const std::string& staging,
                                  std::string_view requested) {
  auto version = checkPackage(staging, requested);
  if (!version) return version;
  std::string prev = join(home, ".prev");
  std::error_code ec;
  fs::remove_all(prev, ec);
  if (auto st = config::MkdirAll(prev, 0755); !st) return Fail(st.error());

  // A copy that fails (a full disk) stops the update before anything is
  // stopped, and leaves no part of itself to fill the disk further.
  std::string backup = join(home, "data.bak-" + stamp("%Y%m%d_%H%M%S"));
  if (auto st = runSaying({"cp", "-a", config::DataDir(), backup}); !st) {
    fs::remove_all(backup, ec);
    return Fail(st.error().Wrap("backup of the data directory"));
  }
  pruneBackups(home, 3);

  kLog.Info("stopping velto-probe for update {} → {}", config::Version(), *version);
  (void)run({"systemctl", "stop", "velto-probe"});
  for (const auto& name : ManagedEntries())
    if (exists(join(home, name))) ::rename(join(home, name).c_str(), join(prev, name).c_str());

  if (auto st = moveIn(home, staging); !st) {
    rollback(home, "move: " + st.error().text(), *version);
    return Fail(st.error());
  }
  if (auto st = InstallSystemFiles(home); !st) {
    rollback(home, "system files: " + st.error().text(), *version);
    return Fail(st.error());
  }
  double start = config::Now();
  if (auto st = run({"systemctl", "start", "velto-probe"}); !st) {
    rollback(home, "start failed", *version);
    return Fail("systemctl start failed");
  }
  if (!waitHeartbeat(start, heartbeatWait())) {
    rollback(home, "no heartbeat within 30 s", *version);
    return Fail("no heartbeat after update");
  }
  ::unlink(config::UpdateFailed().c_str());
  std::string out;
  common::json::Writer w(&out);
  w.BeginObject()
      .Field("from", config::Version())
      .Field("ok", true)
      .Field("to", *version)
      .Field("ts", config::Now())
      .EndObject();
  writeRecord(config::LastUpdate(), out);
  fs::remove_all(staging, ec);
  kLog.Info("update to {} done", *version);
  return version;
}

bool waitHeartbeat(double start, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    struct stat st {};
    if (::stat(config::HeartbeatFile().c_str(), &st) == 0) {
      double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
      if (mtime > start) return true;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return false;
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

common::Result<std::string> FetchAndInstall(const common::Ctx& ctx, const std::vector<std::string>& centers,
                                            std::string_view version, bool force) {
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
  if (auto st = Download(ctx, meta->URL, meta->APIURL, file, meta->Size); !st)
    return Fail(st.error().Wrap("download"));
  if (auto st = Verify(file, *meta); !st) {
    ::unlink(file.c_str());
    return Fail(common::Wrap(st.error(), "verify {}", meta->Version));
  }
  auto st = Extract(file, home + "/.new");
  ::unlink(file.c_str());
  if (!st) return Fail(st.error().Wrap("extract"));
  return Apply(home, home + "/.new", meta->Version);
}

}  // namespace release
