// The record of the host's service states and kernel settings from before
// install, and their restoration at uninstall.
#include "install/prior.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "common/gofmt.h"
#include "config/paths.h"
#include "install/say.h"

namespace install {
namespace {

// How a state that could not be read is written in the record.
inline constexpr std::string_view kUnknown = "-";

// An empty word would vanish when the line is split again, and the item would no longer have the
// word count ParsePrior expects, so an empty state is written as a placeholder.
std::string field(std::string_view s) { return s.empty() ? std::string(kUnknown) : std::string(s); }

// Blanks only separate, so no word is ever empty and a blank line gives an empty list. The
// carriage return counts as a blank too.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t b = line.find_first_not_of(" \t\r\n", i);
    if (b == std::string_view::npos) break;
    size_t e = std::min(line.find_first_of(" \t\r\n", b), line.size());
    out.emplace_back(line.substr(b, e - b));
    i = e;
  }
  return out;
}

// Starts at index `from`, which lets ParsePrior skip the leading words of a line; gives an empty
// string when `from` is past the end.
std::string joined(const std::vector<std::string>& w, size_t from) {
  std::string out;
  for (size_t i = from; i < w.size(); ++i) out += (out.empty() ? "" : " ") + w[i];
  return out;
}

// The last line a program printed (systemctl may print notes before its answer).
std::string lastLine(const common::Result<std::string>& r) {
  // A command that could not run reads as an empty state, which the rest of this code treats as
  // unknown.
  if (!r) return "";
  std::string_view s = *r;
  return std::string(common::TrimSpace(s.substr(s.rfind('\n') == std::string_view::npos ? 0 : s.rfind('\n') + 1)));
}

// The value the kernel has now, blanks between the numbers of a list as one.
std::optional<std::string> settingNow(const std::string& key) {
  std::string path = "/proc/sys/" + key;
  // The offset 10 is the length of "/proc/sys/", so only dots of the key become slashes:
  // net.core.rmem_max is read from /proc/sys/net/core/rmem_max.
  std::replace(path.begin() + 10, path.end(), '.', '/');
  auto text = config::ReadFile(path);
  if (!text) return std::nullopt;
  return joined(words(*text), 0);
}

bool hasUnit(const Prior& p, std::string_view name) {
  return std::any_of(p.units.begin(), p.units.end(), [&](const Prior::Unit& u) { return u.name == name; });
}

bool hasSetting(const Prior& p, std::string_view key) {
  return std::any_of(p.settings.begin(), p.settings.end(), [&](const Prior::Setting& s) { return s.key == key; });
}

bool hasFile(const Prior& p, std::string_view path) {
  return std::any_of(p.modes.begin(), p.modes.end(), [&](const Prior::File& f) { return f.path == path; });
}

// A file's permission bits, none when it is not there.
std::optional<mode_t> modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The mask drops the file type bits: a regular file's st_mode of 0100755 becomes 0755, which
  // compares directly with the recorded mode.
  return static_cast<mode_t>(st.st_mode & 07777);
}

// Puts back the settings and file modes of the record that the probe still
// owns; false when one failed.
bool restoreSettings(const Prior& p, const Owned& owned) {
  bool ok = true;
  for (const auto& s : p.settings) {
    auto now = settingNow(s.key);
    // Nothing to do when the old value is unknown, the kernel no longer shows the key, or the
    // value is already back. Both sides have single blanks between numbers, so plain string
    // comparison works for lists.
    if (s.value.empty() || !now || *now == s.value) continue;
    if (auto verdict = SettingVerdict(s, now, owned.settings); !verdict.empty()) {
      say("• {}", verdict);
      continue;
    }
    // A list value stays inside one argument, blanks included, because sysctl would take further
    // words as further settings.
    auto st = run({"sysctl", "-q", "-w", s.key + "=" + s.value});
    if (st) say("• kernel setting {} back to {}", s.key, s.value);
    // okOrWarn stands first so that it still prints its warning after an earlier step has failed;
    // with `ok` first, the short circuit would silence it.
    ok = okOrWarn(st) && ok;
  }
  for (const auto& f : p.modes) {
    auto now = modeOf(f.path);
    if (!now || *now == f.mode) continue;
    // The mode goes with ownership of the ruleset: once the firewall is not the probe's, the file
    // keeps the mode it has now.
    if (IsFirewallFile(f.path) && !owned.firewall) {
      say("• {} mode left at {:o}: the firewall is no longer velto-probe's", f.path, *now);
      continue;
    }
    if (::chmod(f.path.c_str(), f.mode) != 0) {
      ok = okOrWarn(common::Fail(common::ErrnoError("chmod " + f.path, errno))) && ok;
      continue;
    }
    say("• {} mode back to {:o}", f.path, f.mode);
  }
  return ok;
}

// Turns the verb of a UnitRestoreSteps command into the word for the operator's line. "start" is
// the only other verb that function issues, so it is the fallthrough.
std::string_view done(std::string_view verb) {
  if (verb == "enable") return "enabled";
  if (verb == "disable") return "disabled";
  return "started";
}

}  // namespace

// `systemctl is-enabled` and `is-active` exit with a non-zero status for states such as disabled
// or inactive, so this goes through answer, which keeps the text, and not through run, which would
// report a failure.
Prior::Unit UnitNow(std::string_view name) {
  std::string n(name);
  return {n, lastLine(answer({"systemctl", "is-enabled", n})), lastLine(answer({"systemctl", "is-active", n}))};
}

bool Known(const Prior::Unit& u) { return !u.enabled.empty() && u.enabled != "not-found"; }

// Writes the line format that ParsePrior reads back. Modes are printed in octal without a prefix,
// so 0755 appears as 755.
std::string RenderPrior(const Prior& p) {
  std::string out;
  for (const auto& u : p.units) out += fmt::format("unit {} {} {}\n", u.name, field(u.enabled), field(u.active));
  for (const auto& s : p.settings) out += fmt::format("sysctl {} {}\n", s.key, field(s.value));
  for (const auto& f : p.modes) out += fmt::format("mode {} {:o}\n", f.path, f.mode);
  return out;
}

Prior ParsePrior(std::string_view text) {
  Prior p;
  auto unknown = [](const std::string& w) { return w == kUnknown ? std::string() : w; };
  for (size_t start = 0; start < text.size();) {
    // A last line without a line feed ends at the end of the text; `start` then lands one past it,
    // which ends the loop.
    size_t end = std::min(text.find('\n', start), text.size());
    auto w = words(text.substr(start, end - start));
    start = end + 1;
    if (w.size() == 4 && w[0] == "unit") p.units.push_back({w[1], unknown(w[2]), unknown(w[3])});
    // A value may be a list, so this accepts more than three words: "sysctl net.ipv4.tcp_rmem 4096
    // 131072 6291456" has five, and the last three are joined as the value.
    if (w.size() >= 3 && w[0] == "sysctl") p.settings.push_back({w[1], unknown(joined(w, 2))});
    // Checking for one to four octal digits first means std::stoul cannot throw and the result
    // stays within 07777.
    if (w.size() == 3 && w[0] == "mode" && w[2].find_first_not_of("01234567") == std::string::npos && w[2].size() <= 4)
      p.modes.push_back({w[1], static_cast<mode_t>(std::stoul(w[2], nullptr, 8))});
  }
  return p;
}

// Only exact pairs of states produce a step, so values such as "masked" or "static" yield none.
// With before enabled/active and now disabled/inactive, the result is enable, then start. A unit
// that was inactive gets no stop command.
std::vector<std::vector<std::string>> UnitRestoreSteps(const Prior::Unit& before, const Prior::Unit& now) {
  std::vector<std::vector<std::string>> steps;
  if (before.enabled == "enabled" && now.enabled == "disabled") steps.push_back({"systemctl", "enable", before.name});
  if (before.enabled == "disabled" && now.enabled == "enabled") steps.push_back({"systemctl", "disable", before.name});
  if (before.active == "active" && (now.active == "inactive" || now.active == "failed"))
    steps.push_back({"systemctl", "start", before.name});
  return steps;
}

std::vector<Prior::Setting> SettingsOf(std::string_view conf) {
  std::vector<Prior::Setting> out;
  for (size_t start = 0; start < conf.size();) {
    size_t end = std::min(conf.find('\n', start), conf.size());
    std::string_view line = common::TrimSpace(conf.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';' || line.find('=') == std::string_view::npos) continue;
    // In sysctl configuration a leading "-" means a failure to set the key is ignored; it is not
    // part of the key's name.
    if (line[0] == '-') line.remove_prefix(1);
    std::string key(common::TrimSpace(line.substr(0, line.find('='))));
    // The key later becomes a path under /proc/sys in settingNow, so only plain dotted names are
    // accepted.
    if (!key.empty() && key.find('/') == std::string::npos && key.find("..") == std::string::npos)
      out.push_back({key, joined(words(line.substr(line.find('=') + 1)), 0)});
  }
  return out;
}

std::vector<std::string> SettingKeys(std::string_view conf) {
  std::vector<std::string> keys;
  for (const auto& s : SettingsOf(conf)) keys.push_back(s.key);
  return keys;
}

bool IsFirewallFile(std::string_view path) { return path == "/etc/nftables.conf"; }

std::string SettingVerdict(const Prior::Setting& before, const std::optional<std::string>& now,
                           const std::vector<Prior::Setting>& set) {
  // Empty is also the answer when there is nothing to restore, so a caller must make this check
  // itself before writing, as restoreSettings does.
  if (before.value.empty() || !now || *now == before.value) return "";
  auto it = std::find_if(set.begin(), set.end(), [&](const Prior::Setting& s) { return s.key == before.key; });
  if (it == set.end()) return fmt::format("kernel setting {} left at {}: 90-velto.conf no longer sets it", before.key, *now);
  // For example, with 212992 recorded and 8388608 set by the file, a current value of 4194304
  // matches neither: someone changed it later, and it stays.
  if (it->value != *now)
    return fmt::format("kernel setting {} left at {}: changed since install set {}", before.key, *now, it->value);
  return "";
}

std::string PriorFile() { return config::DataDir() + "/host-before-install"; }

// Must run before install changes anything, since it stores whatever the host shows at that
// moment. Items already in the record are never overwritten, so a repeated install cannot replace
// the original states with its own.
void recordPrior(std::string_view sysctlConf) {
  Prior p;
  if (auto text = config::ReadFile(PriorFile())) p = ParsePrior(*text);
  // Items are only ever appended below, so an unchanged total means nothing new was found and the
  // file need not be rewritten.
  size_t known = p.units.size() + p.settings.size() + p.modes.size();
  for (std::string_view name : kChangedUnits)
    if (!hasUnit(p, name)) p.units.push_back(UnitNow(name));
  for (const auto& key : SettingKeys(sysctlConf))
    if (!hasSetting(p, key))
      if (auto value = settingNow(key)) p.settings.push_back({key, *value});
  for (std::string_view path : kChangedFiles)
    if (!hasFile(p, path))
      if (auto mode = modeOf(std::string(path))) p.modes.push_back({std::string(path), *mode});
  if (p.units.size() + p.settings.size() + p.modes.size() == known) return;
  if (auto st = config::atomicWrite(PriorFile(), RenderPrior(p), 0644); !st)
    say("⚠ record of the host's settings before install: {} — uninstall will leave services and kernel settings "
        "as install sets them",
        st.error());
}

bool restorePrior(const Prior& p, const Owned& owned) {
  bool ok = true;
  for (const auto& before : p.units) {
    auto steps = UnitRestoreSteps(before, UnitNow(before.name));
    // Ownership matters only if there is something to undo; a unit already in its old state is
    // passed over without a message.
    if (!steps.empty() && before.name == kFirewallUnit && !owned.firewall) {
      say("• {} left as it is: the firewall is no longer velto-probe's", before.name);
      continue;
    }
    for (const auto& step : steps) {
      auto st = run(step);
      if (st) say("• {} {} again, as before install", before.name, done(step[1]));
      ok = okOrWarn(st) && ok;
    }
  }
  // The call stands on the left so that settings and modes are restored even when a unit step
  // failed.
  return restoreSettings(p, owned) && ok;
}

}  // namespace install
