// The install command: settings, registration, kernel settings, firewall,
// services, and the wait for the first heartbeat.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include <fmt/ranges.h>

#include "common/gofmt.h"
#include "common/process.h"
#include "config/paths.h"
#include "firewall/firewall.h"
#include "install/install.h"
#include "install/prior.h"
#include "install/say.h"
#include "netinfo/netinfo.h"
#include "release/release.h"

#ifndef VELTO_INSTALLER_URL
// Only the message for a missing velto-probe in Install uses this. A build that defines its own
// value keeps it, because of the #ifndef.
#define VELTO_INSTALLER_URL "https://get.veltonet.example/install.sh"
#endif

namespace install {
namespace {

namespace fs = std::filesystem;
using common::Fail;

std::string homeFile(std::string_view name) { return config::Home() + "/" + std::string(name); }

// Follows symbolic links, so a dangling link counts as missing, as does a path that stat cannot
// reach for another reason. Directories count as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Only warns: an untested platform does not stop the installation.
void checkOS() {
  auto [id, version] = netinfo::OSID();
  if ((id == "debian" && (version == "12" || version == "13")) ||
      (id == "ubuntu" && (version == "22.04" || version == "24.04")))
    return;
  say("⚠ {} is not a tested platform (Debian 12/13, Ubuntu 22.04/24.04); continuing anyway", netinfo::OSName());
}

// Either trace of the old agent is enough. Both are among the names deleted below, so a later run
// normally returns false. The result only decides whether startServices reports a completed
// migration.
bool migratePython(const std::string& home) {
  if (!exists(home + "/venv") && !exists(home + "/probe/main.py")) return false;
  say("• found Python agent installation — migrating (settings, token and state are kept)");
  // The services are stopped before their files are deleted. A failed stop is only a warning, and
  // the cleanup goes on.
  okOrWarn(run({"systemctl", "stop", "velto-probe", "velto-agentd"}));
  std::error_code ec;
  // Names absent on this host are no error for remove_all, so the list can cover different states
  // of the old installation. The -wal and -shm files belong to the SQLite database and go with it.
  for (std::string_view rel : {"venv", "probe", "agentd", "update.sh", "requirements.txt", "nft", "data/queue.sqlite",
                               "data/queue.sqlite-wal", "data/queue.sqlite-shm", "data/queue.db"})
    fs::remove_all(fs::path(home) / rel, ec);
  for (const auto& e : fs::directory_iterator(home, ec)) {
    std::string name = e.path().filename().string();
    // Only entries directly in the home are looked at. The archive test needs both ends to match:
    // velto-probe_v1.tar.gz is stale, the program velto-probe is not.
    bool stale = name.starts_with("data_backup_") || (name.starts_with("velto-probe_v") && name.ends_with(".tar.gz")) ||
                 name.ends_with(".pyc");
    if (stale) fs::remove_all(e.path(), ec);
  }
  return true;
}

// The one text form of the settings: writeLocal stores it and onlyDefaults compares it, so a field
// left out here would be neither saved nor noticed as changed.
std::string rendered(const config::Local& l) {
  return config::RenderLocal(l.Centers, l.LocalPort, l.SSHPort, l.FirewallManaged, l.ExtraInbound, l.Sources.Primary,
                             l.Sources.Extra, l.Sources.Exclude);
}

// True when the settings file is missing or states nothing but defaults, as
// the one that comes with the release package does: the saved settings of
// an earlier installation then take its place.
bool onlyDefaults(const std::string& path) {
  auto text = config::ReadFile(path);
  if (!text) return true;
  // Both sides are parsed and rendered again, so comments and layout in the file do not count as
  // differences. A file that does not parse gives false, and restoreBackup then leaves it in
  // place.
  auto mine = config::ParseLocal(*text);
  return mine && rendered(*mine) == rendered(config::ParseLocal("").value_or(config::DefaultLocal()));
}

bool restoreBackup(const std::string& home) {
  std::string saved(kSavedDir);
  // A token already in the home wins over the saved one, and without a saved token nothing is
  // restored, not even the settings.
  if (exists(home + "/secrets.env") || !exists(saved + "/secrets.env")) return false;
  // The token comes first: if it cannot be copied, settings and state are not restored either.
  // Mode 0600 keeps it readable by its owner only.
  if (!okOrWarn(copyFile(saved + "/secrets.env", home + "/secrets.env", 0600))) return false;
  if (onlyDefaults(home + "/config.yaml")) okOrWarn(copyFile(saved + "/config.yaml", home + "/config.yaml", 0644));
  if (exists(saved + "/state.json")) okOrWarn(copyFile(saved + "/state.json", config::StateFile(), 0644));
  say("• restored token and settings from {}", saved);
  return true;
}

// The release's kernel settings in /etc/sysctl.d and applied (nothing when
// it has none).
void applyKernelSettings(const std::optional<std::string>& conf) {
  // No conf means no write and no sysctl run, and a failed write skips the run too. --system loads
  // all of the host's sysctl configuration files, not just this one.
  if (conf && okOrWarn(config::atomicWrite(std::string(release::kSysctlFile), *conf, 0644)))
    okOrWarn(run({"sysctl", "-q", "--system"}));
}

// The release's kernel settings and file limits.
void applySysctl(const std::optional<std::string>& conf) {
  applyKernelSettings(conf);
  if (okOrWarn(config::MkdirAll(std::string(kLimitsDir), 0755)))
    okOrWarn(config::atomicWrite(std::string(kLimitsFile), kLimitsText, 0644));
}

// The release's system files as an update installs them: the units in the
// unit directory, the kernel settings installed and applied once more, and
// systemd told of the units.
common::Status installUnits(const std::string& home, const std::optional<std::string>& conf) {
  // The first failed copy ends the function, so systemd is not reloaded then, though the first
  // unit may already be replaced.
  for (std::string_view unit : {"velto-probe.service", "velto-agentd.service"}) {
    std::string to = std::string(release::kUnitDir) + "/" + std::string(unit);
    if (auto st = copyFile(home + "/systemd/" + std::string(unit), to, 0644); !st) return Fail(st.error());
  }
  applyKernelSettings(conf);
  // systemd reads new or changed unit files only on a reload, so this has to come before
  // startServices enables and restarts the units.
  return run({"systemctl", "daemon-reload"});
}


// The program files: executable, and only this processor's program kept,
// as velto-probe (the name the units start). A failure is said as ⚠; the
// .deb has no install.sh to make executable.
void settleProgram(const std::string& home) {
  std::string program = home + "/velto-probe", arm64 = home + "/velto-probe.arm64";
#if defined(__aarch64__)
  // rename replaces an existing velto-probe in one step. On a repeated run without a new arm64
  // file there is nothing to do, and the program in place stays.
  if (exists(arm64) && ::rename(arm64.c_str(), program.c_str()) != 0)
    okOrWarn(Fail(common::ErrnoError("rename " + arm64, errno)));
#else
  okOrWarn(removeFile(arm64));
#endif
  for (const auto& path : {program, home + "/install.sh"})
    if (exists(path) && ::chmod(path.c_str(), 0755) != 0) okOrWarn(Fail(common::ErrnoError("chmod " + path, errno)));
}

std::string statusText(const std::string& status) {
  if (status.empty()) return "online";
  if (status == "pending") return "pending approval";
  return status;
}

// Steps 11-12: a token the center accepts, checked or freshly enrolled; the
// configuration record that came back, when one did.
common::Result<std::optional<config::Center>> ensureRegistration(const Options& opts, const config::Local& local) {
  // An empty optional in a successful result means that no record is at hand, not that
  // registration failed. Errors come only from enrolling or from saving the new token.
  std::string token = config::LoadToken();
  if (!token.empty()) {
    // centersOf returns at least the default center, so front() is valid even when the settings
    // name none.
    say("• checking existing registration with {}", centersOf(local).front());
    auto check = checkToken(token, local);
    // Tested before accepted: a center that cannot be reached has not rejected the token, and
    // enrolling again would give up a registration that may still be valid.
    if (check.err) {
      say("⚠ center unreachable ({}) — keeping the existing token, the service will retry", check.err);
      return std::optional<config::Center>();
    }
    if (check.accepted) {
      if (check.record)
        say("• registration ok: {} (id {}), status {}", check.record->Name, check.record->ProbeID,
            check.record->Status);
      return check.record;
    }
    say("• token no longer valid on the center (probe removed?) — registering again");
  }
  auto enrolled = enroll(opts, local, common::SystemClock());
  if (!enrolled) return Fail(enrolled.error());
  if (auto st = config::SaveToken(enrolled->token); !st) return Fail(st.error());
  const auto& r = enrolled->resp;
  say("• enrolled as {} (id {}), status {}", r.Name, r.ProbeID, r.Status);
  // This check is made for the record it brings. The token is already saved, so the function
  // succeeds with or without one.
  return checkToken(enrolled->token, local).record;
}

// Step 15: the firewall, unless another manager owns the host.
void setupFirewall(const Options& opts, config::Local& local, const std::optional<config::Center>& record) {
  if (!local.FirewallManaged) {
    say("• firewall_managed=false — nftables left untouched");
    return;
  }
  auto conflicts = firewall::Conflicts();
  // With --force-firewall the conflicts are ignored and the rules applied. Otherwise the refusal
  // is written to the settings file, so later readers of it also see the firewall as unmanaged.
  if (!conflicts.empty() && !opts.ForceFirewall) {
    say("⚠ another firewall manager is active ({}) — firewall_managed set to false; re-run with --force-firewall to "
        "take over",
        fmt::join(conflicts, ", "));
    local.FirewallManaged = false;
    okOrWarn(writeLocal(local));
    return;
  }
  // Without a record from the center, a default-constructed Firewall is applied together with the
  // local settings.
  auto res = firewall::Apply(record ? record->Firewall : config::Firewall{}, local);
  if (res) {
    say("• firewall: {}", *res);
    // nftables is enabled for boot only after the rules were applied. A firewall failure is
    // reported, but the installation continues.
    okOrWarn(run({"systemctl", "enable", "nftables"}));
  } else {
    say("⚠ firewall: {}", res.error());
  }
}


void finalLine(bool heartbeat, const std::optional<config::Center>& record) {
  // A missing heartbeat takes precedence over a known record: being registered does not show that
  // the service works.
  if (!heartbeat) {
    say("\n⚠ services started but no heartbeat yet — check: journalctl -u velto-probe -n 50");
  } else if (record) {
    say("\n✅ VeltoNet probe {} installed and registered (id {}), status: {}", record->Name, record->ProbeID,
        statusText(record->Status));
  } else {
    say("\n✅ VeltoNet probe {} installed; the service is running (registration pending — see {}/probe.log)",
        config::Version(), config::LogsDir());
  }
  say("   logs: {}/probe.log   status: systemctl status velto-probe velto-agentd", config::LogsDir());
}

// Steps 13-23: host settings, services, and the first heartbeat.
common::Status startServices(const Options& opts, config::Local& local, std::optional<config::Center> record,
                             bool migrated) {
  auto sysctl = config::ReadFile(config::Home() + "/sysctl/90-velto.conf");
  std::optional<std::string> conf = sysctl ? std::optional(*sysctl) : std::nullopt;
  // Must run before the kernel settings, iperf3 and the firewall are touched: Uninstall uses the
  // prior record to put the host back as it was.
  recordPrior(conf.value_or(""));
  applySysctl(conf);
  // Run whatever is-enabled says (it prints nothing usable in a chroot or
  // on an old systemd); its failure is news only for a unit systemd knows.
  bool iperf3 = Known(UnitNow("iperf3"));
  if (auto st = run({"systemctl", "disable", "--now", "iperf3"}); iperf3) okOrWarn(st);
  setupFirewall(opts, local, record);
  if (auto st = installUnits(config::Home(), conf); !st) return Fail(st.error().Wrap("systemd units"));
  if (auto st = run({"systemctl", "enable", "velto-probe", "velto-agentd"}); !st) return st;
  // Taken before the restart, so that a heartbeat sent as soon as the services are up is not older
  // than this mark.
  double started = config::Now();
  if (auto st = run({"systemctl", "restart", "velto-probe", "velto-agentd"}); !st)
    return Fail("systemctl restart failed — see: journalctl -u velto-probe\n{}", st.error());
  if (migrated) say("• migration from the Python agent complete");
  // The first heartbeat, looked for every second for 25 s.
  bool heartbeat = release::waitHeartbeat(started, std::chrono::seconds(25), common::SystemClock());
  // A cached record replaces the one from registration; without a cache the earlier one is kept.
  // The result is Ok even if no heartbeat came, since finalLine has already warned.
  if (auto cached = config::LoadCenterCache()) record = std::move(*cached);
  finalLine(heartbeat, record);
  return common::Ok();
}

}  // namespace

// Builds a name of at most 7 characters from the first host label: "DB_01.example.com" gives
// "db-01". A label without ASCII letters or digits gives "probe1".
std::string DefaultName(std::string_view host) {
  std::string_view label = host.substr(0, host.find('.'));
  std::string out;
  for (char c : label) {
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    // A run of other characters becomes a single dash, and none is added at the start: "a__b"
    // gives "a-b".
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9'))
      out += l;
    else if (!out.empty() && out.back() != '-')
      out += '-';
  }
  auto trim = [](std::string s) {
    size_t b = s.find_first_not_of('-');
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of('-') - b + 1);
  };
  out = trim(out);
  // The cut can leave a dash at the end, hence the second trim: "abcdef-1" is cut to "abcdef-" and
  // ends as "abcdef".
  if (out.size() > 7) out = trim(out.substr(0, 7));
  return out.empty() ? "probe1" : out;
}

config::Local mergeSettings(config::Local base, const Options& opts) {
  // A center given as an option replaces the whole list, without its trailing slashes.
  if (!opts.Center.empty()) {
    std::string c = opts.Center;
    while (!c.empty() && c.back() == '/') c.pop_back();
    base.Centers = {c};
  }
  if (opts.SSHPort > 0) base.SSHPort = opts.SSHPort;
  // An optional, unlike the fields tested for emptiness: an empty list that was given clears the
  // stored one.
  if (opts.ExtraInbound) base.ExtraInbound = *opts.ExtraInbound;
  if (!opts.Primary.empty()) base.Sources.Primary = opts.Primary;
  if (opts.Sources) {
    // Relies on opts.Primary having been applied above. With no primary set, sources a and b give
    // primary a and extra b; with primary b already set, extra is just a. A given but empty list
    // clears the extras and keeps the primary.
    if (base.Sources.Primary.empty() && !opts.Sources->empty()) base.Sources.Primary = opts.Sources->front();
    base.Sources.Extra.clear();
    for (const auto& s : *opts.Sources)
      if (s != base.Sources.Primary) base.Sources.Extra.push_back(s);
  }
  return base;
}

config::Local mergeLocal(const Options& opts) {
  auto loaded = config::LoadLocal();
  if (!loaded) say("⚠ existing config.yaml could not be parsed ({}) — using defaults", loaded.error());
  return mergeSettings(loaded.value_or(config::DefaultLocal()), opts);
}

common::Status writeLocal(const config::Local& l) { return config::atomicWrite(config::ConfigYAML(), rendered(l), 0644); }

std::vector<std::string> centersOf(const config::Local& local) {
  // The default is filled in on use and not stored in local, so writeLocal does not fix it in the
  // settings file.
  if (local.Centers.empty()) return {std::string(config::DefaultCenter())};
  return local.Centers;
}

common::Status Install(const Options& opts) {
  if (::geteuid() != 0) return Fail("must be run as root");
  const std::string& home = config::Home();
  // Checked before anything on the host is changed.
  if (!exists(homeFile("velto-probe")))
    return Fail("{}/velto-probe not found — run the installer: curl -sL {} | sh", home, VELTO_INSTALLER_URL);
  say("VeltoNet probe {} installer", config::Version());
  checkOS();
  if (auto st = config::EnsureDirs(); !st) return st;
  logToFile();
  bool migrated = migratePython(home);
  // Has to come before mergeLocal, which then reads the restored settings and lays the command's
  // options over them.
  restoreBackup(home);
  config::Local local = mergeLocal(opts);
  // Written before registration, so the merged settings are on disk even if enrolling fails.
  if (auto st = writeLocal(local); !st) return st;
  settleProgram(home);
  if (!common::LookPath("mtr")) say("⚠ mtr not found — install mtr-tiny (traces will be disabled until then)");
  auto record = ensureRegistration(opts, local);
  if (!record) return Fail(record.error());
  return startServices(opts, local, std::move(*record), migrated);
}

}  // namespace install
