// What install changes on the host beyond its own files (services it
// enables or disables, kernel settings it raises, the mode of the firewall
// file it rewrites), recorded before the first change so that uninstall can
// put each back as it was.
//
// The record is a small text file in the home, one line per item:
//   unit nftables disabled inactive
//   unit iperf3 enabled active
//   sysctl net.core.rmem_max 212992
//   mode /etc/nftables.conf 755
// written once: a later install keeps the states from before the first one.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace install {

struct Prior {
  struct Unit {
    std::string name, enabled, active;  // as `systemctl is-enabled` / `is-active` print them
  };
  struct Setting {
    std::string key, value;  // "net.core.rmem_max", "212992"
  };
  struct File {
    std::string path;
    mode_t mode = 0;  // permission bits
  };
  std::vector<Unit> units;
  std::vector<Setting> settings;
  std::vector<File> modes;
};

// The units whose enabled and active states install changes.
inline constexpr std::string_view kChangedUnits[] = {"nftables", "iperf3"};

std::string RenderPrior(const Prior& p);
// Lines it does not know are skipped.
Prior ParsePrior(std::string_view text);

// The commands that take a unit from its state `now` back to `before`:
// enabled or disabled again, started again when it was active. A state
// that could not be read (empty, "not-found", ...) is left alone.
std::vector<std::vector<std::string>> UnitRestoreSteps(const Prior::Unit& before, const Prior::Unit& now);

// A unit's states now.
Prior::Unit UnitNow(std::string_view name);
// Whether systemd knows the unit (its enabled state could be read and is
// not "not-found").
bool Known(const Prior::Unit& u);

// The files whose mode install may change.
inline constexpr std::string_view kChangedFiles[] = {"/etc/nftables.conf"};

// The keys a kernel settings file sets, in order.
std::vector<std::string> SettingKeys(std::string_view conf);
// The keys and values it sets, in order (blanks between the numbers of a
// list as one).
std::vector<Prior::Setting> SettingsOf(std::string_view conf);

// What of install's changes the probe still owns at uninstall: the
// firewall (its ruleset file still carries the probe's marker), which the
// nftables unit and the ruleset file's mode go with, and the kernel
// settings as 90-velto.conf set them. A change the operator made since is
// left as it is, and said so.
struct Owned {
  bool firewall = false;
  std::vector<Prior::Setting> settings;
};
// The unit and the files that belong to the firewall.
inline constexpr std::string_view kFirewallUnit = "nftables";
bool IsFirewallFile(std::string_view path);

// Whether a setting's recorded value is put back: only while its value now
// is still the one the settings file set. What to say otherwise (empty
// when it is put back or nothing needs doing).
std::string SettingVerdict(const Prior::Setting& before, const std::optional<std::string>& now,
                           const std::vector<Prior::Setting>& set);

// Where the record is kept.
std::string PriorFile();

// Records what is not recorded yet: the states of kChangedUnits and the
// current values of the keys in `sysctlConf` and the modes of kChangedFiles. A failure to write the record
// is said as a ⚠ line.
void recordPrior(std::string_view sysctlConf);

// Puts back what `p` recorded of what the probe still owns; false when a
// step failed (each said as a ⚠ line naming the command and what it
// printed).
bool restorePrior(const Prior& p, const Owned& owned);

}  // namespace install
