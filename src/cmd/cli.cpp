// The command line: the first argument picks the role, flags are parsed,
// results become exit codes.
#include "cmd/cli.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "common/flags.h"
#include "common/gofmt.h"
#include "config/paths.h"
#include "config/local.h"
#include "logx/logx.h"
#include "netinfo/netinfo.h"
#include "probe/probe.h"
#include "queue/queue.h"
#include "sysinfo/status.h"
#include "sysinfo/sysinfo.h"
#include "agentd/agentd.h"
#include "release/journal.h"
#include "release/release.h"
#include "install/install.h"

namespace cmd {

const common::Error errUninstall = common::MakeSentinel("uninstall");

std::string Usage(std::string_view version) {
  return fmt::format(
      "velto-probe {} — VeltoNet Linux probe\n"
      "\n"
      "Usage: velto-probe <command> [flags]\n"
      "\n"
      "  run                          measurement service (systemd: velto-probe.service)\n"
      "  agentd                       kick API / watchdog / updater (systemd: velto-agentd.service)\n"
      "  install [flags]              install or update this host as a probe (run by install.sh)\n"
      "      --name NAME --country CC --city CITY --email MAIL [--org KEY]\n"
      "      --center URL --ssh-port N --extra-inbound 80,443\n"
      "      --sources ip1,ip2 --primary IP --force-firewall\n"
      "  uninstall [--purge]          remove the probe (--purge also disables it on the center)\n"
      "  update [--version X.Y.Z] [--file PKG]   install a release (default: latest)\n"
      "  enroll [flags]               register again with a new token\n"
      "  diag                         print the diagnostic report (JSON)\n"
      "  version                      print the version\n",
      version);
}

namespace {

// A comma-separated list flag: every occurrence replaces the list; blank
// pieces are dropped; given at all means present (possibly empty).
std::function<common::Status(std::string_view)> listFlag(std::optional<std::vector<std::string>>* target) {
  return [target](std::string_view v) {
    std::vector<std::string> items;
    while (true) {
      auto comma = v.find(',');
      auto piece = common::TrimSpace(v.substr(0, comma));
      if (!piece.empty()) items.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
    *target = std::move(items);
    return common::Ok();
  };
}

// The diagnostic report of this host on standard output. Needs no root and
// changes nothing: the queue is opened for its figures only where it exists.
common::Status cmdDiag() {
  config::Local local = config::LoadPartialLocal().asFarAsRead;
  auto sources = netinfo::Sources(local.Sources.Primary, local.Sources.Extra, local.Sources.Exclude);
  std::unique_ptr<queue::Queue> q;
  struct stat st {};
  if (::stat(config::QueueDir().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (auto opened = queue::Queue::Open(config::QueueDir())) q = std::move(*opened);
  }
  std::optional<sysinfo::QueueStatsOf<queue::Queue>> stats;
  if (q) stats.emplace(*q);
  sysinfo::DiagInput in;
  in.sources = sources;
  in.primary = netinfo::Primary(sources);
  in.hasV6 = netinfo::HasGlobalV6Address();
  in.stats = stats ? &*stats : nullptr;
  // Not asked of a running service: the cycle the cached configuration sets.
  if (auto cached = config::LoadCenterCache()) in.cycleS = static_cast<double>(cached->Ping.CycleS);
  auto report = sysinfo::Diag(common::Ctx(), in);
  std::fputs((report.Encode(2) + "\n").c_str(), stdout);
  return common::Ok();
}

// What an operator wants at a glance, from the home's files; needs no root
// and no running service, and changes nothing. The exit status says whether
// the service runs (0) or not (sysinfo::kStatusNotRunning); a home without
// an installation is an error (1), a bad flag a usage error (2).
int cmdStatus(const std::vector<std::string>& args) {
  bool asJSON = false;
  common::FlagSet fs("status");
  fs.Bool("json", &asJSON, "print the facts as JSON");
  fs.SetOutput(nullptr);
  if (auto st = fs.Parse(args); !st) {
    const bool help = st.error().Is(common::ErrHelp);
    std::string text = help ? "" : fmt::format("error: {}\n", st.error());
    text += "usage: velto-probe status [--json]\n" + fs.Summary();
    std::fputs(text.c_str(), help ? stdout : stderr);
    return help ? 0 : 2;
  }
  if (::access(config::ConfigYAML().c_str(), F_OK) != 0) {
    std::fputs(fmt::format("error: no velto-probe installation in {} (no config.yaml there; VELTO_HOME names the "
                           "home)\n",
                           config::Home())
                   .c_str(),
               stderr);
    return 1;
  }
  auto facts = sysinfo::ReadStatus(config::Version(), release::BuiltWithTestKey());
  double now = config::Now();
  std::fputs(asJSON ? (sysinfo::StatusJSON(facts, now) + "\n").c_str() : sysinfo::StatusText(facts, now).c_str(),
             stdout);
  return facts.pid ? 0 : sysinfo::kStatusNotRunning;
}

common::Status runProbe() {
  // Many short-lived threads (ping batches, checks, traces): a couple of
  // malloc arenas keep the resident size small for a service that runs for
  // months.
  mallopt(M_ARENA_MAX, 2);
  if (auto st = config::EnsureDirs(); !st) return st;
  // One service per home: a second one would upload every row twice and
  // never see the other's queue.
  auto held = config::LockHome();
  if (!held) return common::Fail(held.error());
  if (auto st = logx::Init(config::LogsDir() + "/probe.log", 5000000, 3, true); !st) return st;
  auto p = probe::Probe::New();
  if (!p) return common::Fail(p.error());
  (*p)->HandleTerminationSignals();
  if (auto st = (*p)->Run(); !st) return st;
  std::fflush(stdout);
  if (int code = (*p)->ExitCode(); code != 0) std::exit(code);
  return common::Ok();
}

common::Status cmdInstall(const std::vector<std::string>& args) {
  install::Options opts;
  bool purge = false;
  auto st = parseInstallFlags("install", args, opts, &purge);
  if (!st) {
    if (st.error().Is(errUninstall)) return install::Uninstall(purge);
    return st;
  }
  return install::Install(opts);
}

common::Status cmdEnroll(const std::vector<std::string>& args) {
  install::Options opts;
  bool purge = false;
  if (auto st = parseInstallFlags("enroll", args, opts, &purge); !st) return st;
  return install::Enroll(opts);
}

common::Status cmdUninstall(const std::vector<std::string>& args) {
  bool purge = false;
  for (const auto& a : args)
    if (a == "--purge" || a == "-purge") purge = true;
  return install::Uninstall(purge);
}

// The update command after its flags: a local package (not verified), or
// the chain from the center's release meta. Without force, the running
// version or an older latest is decided from the meta, before anything is
// downloaded or stopped.
common::Status runUpdate(const std::string& version, const std::string& file, bool force) {
  if (auto st = config::EnsureDirs(); !st) return st;
  if (auto st = logx::Init(config::LogsDir() + "/agentd.log", 2000000, 2, true); !st)
    std::fputs(fmt::format("⚠ log: {}\n", st.error()).c_str(), stdout);
  auto local = config::LoadLocal();
  if (!local) return common::Fail(local.error());
  // Never beside the agent daemon's own update (nor a second command).
  auto held = config::LockUpdates();
  if (!held) return common::Fail(held.error());
  // One that was killed in the middle goes first; one that cannot be
  // trusted stops every update until a person has looked.
  if (auto st = release::Recover(config::Home(), common::SystemClock()); !st) return st;
  if (!file.empty()) {
    std::fputs("⚠ installing a local package — signature not verified\n", stdout);
    std::fflush(stdout);
    std::string staging = config::Home() + "/.new";
    auto st = release::Extract(file, staging);
    auto v = st ? release::Apply(config::Home(), staging, version, common::SystemClock())
                : common::Result<std::string>(common::Fail(st.error()));
    if (!v) {
      // What was unpacked is of no use after a failure.
      std::error_code ec;
      std::filesystem::remove_all(staging, ec);
      return common::Fail(v.error());
    }
    std::fputs(fmt::format("✅ updated to {}\n", *v).c_str(), stdout);
    release::RestartAgentdLater(2);
    return common::Ok();
  }
  std::stop_source stop;
  auto ctx = common::Ctx(stop.get_token()).WithTimeout(std::chrono::minutes(20));
  auto v = release::FetchAndInstall(ctx, local->Centers, version, force, common::SystemClock());
  if (!v) return common::Fail(v.error());
  if (*v == config::Version()) {
    std::fputs(fmt::format("already at {}\n", *v).c_str(), stdout);
    return common::Ok();
  }
  std::fputs(fmt::format("✅ updated to {}\n", *v).c_str(), stdout);
  release::RestartAgentdLater(2);
  return common::Ok();
}

common::Status cmdUpdate(const std::vector<std::string>& args) {
  std::string version, file;
  bool force = false;
  common::FlagSet fs("update");
  fs.String("version", &version, "version to install (default: latest)");
  fs.String("file", &file, "local package (velto-probe_v<ver>_linux.tar.gz); signature is not verified");
  fs.Bool("force", &force, "install even when the release is the running one or older than it");
  if (auto st = fs.Parse(args); !st) return st;
  if (::geteuid() != 0) return common::Fail("must be run as root");
  return runUpdate(version, file, force);
}

}  // namespace

common::Status parseInstallFlags(const std::string& set, const std::vector<std::string>& args,
                                 install::Options& opts, bool* purge, std::FILE* out) {
  common::FlagSet fs(set);
  fs.SetOutput(out);
  std::optional<std::vector<std::string>> extra, sources;
  bool uninstall = false, purgeFlag = false;
  fs.String("name", &opts.Name, "probe name (1-7 chars: a-z 0-9 -)");
  fs.String("country", &opts.Country, "ISO-2 country code");
  fs.String("city", &opts.City, "city (latin)");
  fs.String("email", &opts.Email, "contact e-mail");
  fs.String("org", &opts.Org, "organization key (optional)");
  fs.String("center", &opts.Center, fmt::format("center URL (default {})", config::DefaultCenter()));
  fs.Int("ssh-port", &opts.SSHPort, "SSH port kept open in the firewall");
  fs.Func("extra-inbound", listFlag(&extra), "extra TCP ports to keep open, e.g. 80,443");
  fs.Func("sources", listFlag(&sources), "IPv4 source addresses, comma-separated");
  fs.String("primary", &opts.Primary, "primary IPv4 source address");
  fs.Bool("force-firewall", &opts.ForceFirewall, "manage nftables even if ufw/firewalld/docker is present");
  fs.Bool("uninstall", &uninstall, "");
  fs.Bool("purge", &purgeFlag, "");
  if (auto st = fs.Parse(args); !st) return st;
  if (extra) {
    std::vector<int64_t> ports;
    for (const auto& item : *extra) {
      int64_t p = 0;
      if (!common::Atoi(item, &p) || p < 1 || p > 65535)
        return common::Fail("bad port in --extra-inbound: {}", common::Q(item));
      ports.push_back(p);
    }
    opts.ExtraInbound = std::move(ports);
  }
  if (sources) opts.Sources = std::move(*sources);
  if (uninstall) {
    if (purge) *purge = purgeFlag;
    return common::Fail(errUninstall);
  }
  return common::Ok();
}

int Main(const std::vector<std::string>& argv) {
  config::Init();
  if (argv.size() < 2) {
    std::fputs(Usage(config::Version()).c_str(), stdout);
    return 2;
  }
  const std::string& command = argv[1];
  std::vector<std::string> rest(argv.begin() + 2, argv.end());
  common::Status st;
  if (command == "run") {
    st = runProbe();
  } else if (command == "agentd") {
    st = agentd::Run();
  } else if (command == "install") {
    st = cmdInstall(rest);
  } else if (command == "enroll") {
    st = cmdEnroll(rest);
  } else if (command == "uninstall" || command == "--uninstall") {
    st = cmdUninstall(rest);
  } else if (command == "update") {
    st = cmdUpdate(rest);
  } else if (command == "diag") {
    st = cmdDiag();
  } else if (command == "status") {
    return cmdStatus(rest);
  } else if (command == "version" || command == "--version" || command == "-v") {
    std::fputs((config::Version() + "\n").c_str(), stdout);
    return 0;
  } else if (command == "help" || command == "--help" || command == "-h") {
    std::fputs(Usage(config::Version()).c_str(), stdout);
    return 0;
  } else {
    std::fputs(fmt::format("unknown command {}\n\n", common::Q(command)).c_str(), stderr);
    std::fflush(stderr);
    std::fputs(Usage(config::Version()).c_str(), stdout);
    return 2;
  }
  if (!st) {
    std::fflush(stdout);
    std::fputs(fmt::format("error: {}\n", st.error()).c_str(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace cmd
