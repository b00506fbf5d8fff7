// The uninstall command: services, units, firewall and host settings go, and
// what install changed on the host is put back as it was; token, settings
// and state are kept for a later install unless purged.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <tuple>

#include "common/process.h"
#include "config/paths.h"
#include "firewall/firewall.h"
#include "install/install.h"
#include "install/prior.h"
#include "install/say.h"
#include "release/release.h"

namespace install {
namespace {

using common::Fail;
namespace fs = std::filesystem;

inline constexpr std::chrono::seconds kUnenrollLimit{30};

void unenroll(const config::Local& local) {
  std::string token = config::LoadToken();
  if (token.empty()) return;
  auto client = api::Client::New(centersOf(local), token);
  auto ctx = common::Ctx().WithTimeout(kUnenrollLimit);
  if (auto st = client->Unenroll(ctx); !st)
    say("⚠ unenroll on center failed: {}", st.error());
  else
    say("• probe disabled on the center");
}

// Both services stopped, disabled and their units removed; false when a step
// failed (said as ⚠).
bool removeServices() {
  // Run whatever is-enabled says (it prints nothing usable in a chroot or
  // on an old systemd); its failure is news only while systemd knows one of
  // the units (a second uninstall finds none).
  bool known = Known(UnitNow("velto-probe")) || Known(UnitNow("velto-agentd"));
  auto disabled = run({"systemctl", "disable", "--now", "velto-probe", "velto-agentd"});
  bool ok = !known || okOrWarn(disabled);
  for (std::string_view unit : {"velto-probe.service", "velto-agentd.service"})
    ok = okOrWarn(removeFile(std::string(release::kUnitDir) + "/" + std::string(unit))) && ok;
  ok = okOrWarn(run({"systemctl", "daemon-reload"})) && ok;
  if (ok) say("• services stopped and removed");
  return ok;
}

bool saveSettings() {
  std::string saved(kSavedDir);
  if (::mkdir(saved.c_str(), 0700) != 0 && errno != EEXIST)
    return okOrWarn(Fail(common::ErrnoError("mkdir " + saved, errno)));
  bool ok = true;
  for (const auto& [from, name, mode] : {std::tuple{config::SecretsEnv(), "secrets.env", 0600},
                                         std::tuple{config::ConfigYAML(), "config.yaml", 0644},
                                         std::tuple{config::StateFile(), "state.json", 0644}}) {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) continue;
    ok = okOrWarn(copyFile(from, saved + "/" + name, static_cast<mode_t>(mode))) && ok;
  }
  say("• token and settings saved to {} (a later install reuses them; use --purge to remove)", saved);
  return ok;
}

}  // namespace

common::Status Uninstall(bool purge) {
  if (::geteuid() != 0) return Fail("must be run as root");
  if (::access(config::LogsDir().c_str(), W_OK) == 0) logToFile();
  config::Local local = config::LoadLocal().value_or(config::DefaultLocal());
  // Read before anything goes: the record lives in the home, and what the
  // probe still owns is told by the files it is about to remove.
  auto record = config::ReadFile(PriorFile());
  Prior before = record ? ParsePrior(*record) : Prior{};
  Owned owned;
  owned.firewall = firewall::IsOurs();
  if (auto conf = config::ReadFile(std::string(release::kSysctlFile))) owned.settings = SettingsOf(*conf);
  if (purge) unenroll(local);
  bool ok = removeServices();
  say("• firewall: {}", firewall::Restore());
  ok = okOrWarn(removeFile(std::string(release::kSysctlFile))) && ok;
  ok = okOrWarn(removeFile(std::string(kLimitsFile))) && ok;
  ok = restorePrior(before, owned) && ok;
  std::error_code ec;
  if (purge) {
    fs::remove_all(std::string(kSavedDir), ec);
    if (ec) ok = okOrWarn(Fail("remove {}: {}", kSavedDir, ec.message()));
  } else {
    ok = saveSettings() && ok;
  }
  fs::remove_all(config::Home(), ec);
  if (ec) return Fail("remove {}: {}", config::Home(), ec.message());
  if (!ok) return Fail("uninstall finished, but the steps marked ⚠ above failed");
  say("✅ VeltoNet probe uninstalled");
  return common::Ok();
}

}  // namespace install
