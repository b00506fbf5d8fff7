// The uninstall command: services, units, firewall and host settings go;
// token, settings and state are kept for a later install unless purged.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/process.h"
#include "config/paths.h"
#include "firewall/firewall.h"
#include "install/install.h"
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

void saveSettings() {
  std::string saved(kSavedDir);
  ::mkdir(saved.c_str(), 0700);
  (void)copyFile(config::SecretsEnv(), saved + "/secrets.env", 0600);
  (void)copyFile(config::ConfigYAML(), saved + "/config.yaml", 0644);
  (void)copyFile(config::StateFile(), saved + "/state.json", 0644);
  say("• token and settings saved to {} (a later install reuses them; use --purge to remove)", saved);
}

}  // namespace

common::Status Uninstall(bool purge) {
  if (::geteuid() != 0) return Fail("must be run as root");
  auto loaded = config::LoadLocal();
  config::Local local = loaded.err ? config::DefaultLocal() : loaded.local;
  if (purge) unenroll(local);
  (void)run({"systemctl", "disable", "--now", "velto-probe", "velto-agentd"});
  for (std::string_view unit : {"velto-probe.service", "velto-agentd.service"})
    ::unlink((std::string(release::kUnitDir) + "/" + std::string(unit)).c_str());
  (void)run({"systemctl", "daemon-reload"});
  say("• services stopped and removed");
  say("• firewall: {}", firewall::Restore());
  ::unlink(std::string(release::kSysctlFile).c_str());
  ::unlink(std::string(kLimitsFile).c_str());
  std::error_code ec;
  if (purge)
    fs::remove_all(std::string(kSavedDir), ec);
  else
    saveSettings();
  fs::remove_all(config::Home(), ec);
  if (ec) return Fail("remove {}: {}", config::Home(), ec.message());
  say("✅ VeltoNet probe uninstalled");
  return common::Ok();
}

}  // namespace install
