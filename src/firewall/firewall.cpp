// Applying, restoring and inspecting the ruleset: the files under /etc, the
// backup in the data directory, and the nft and systemctl runs.
#include "firewall/firewall.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/gofmt.h"
#include "common/process.h"
#include "config/paths.h"
#include "firewall/internal.h"
#include "logx/logx.h"

namespace firewall {

namespace {

constexpr logx::Log kLog{"firewall"};

// How much of a program's output a message carries.
constexpr size_t kApplyOutputBytes = 300;
constexpr size_t kRestoreOutputBytes = 200;

// Applies and restores of this process one at a time: they share the ".new"
// file. (Another process, the installer, may still race; the last load wins.)
std::mutex& fileMu() {
  static std::mutex mu;
  return mu;
}

std::string conf() { return std::string(kNftConf); }

std::optional<std::string> readOpt(const std::string& path) {
  auto r = config::ReadFile(path);
  return r ? std::optional<std::string>(std::move(*r)) : std::nullopt;
}

// A plain write: create or truncate with `mode`, write everything.
common::Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return common::Fail(common::ErrnoError("open " + path, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return common::Fail(common::ErrnoError("write " + path, e));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return common::Fail(common::ErrnoError("close " + path, errno));
  return common::Ok();
}

// A program's output for a message: trimmed and cut to n bytes; when it
// printed nothing, why it failed.
std::string outputFor(const RunResult& r, size_t n) {
  auto text = common::TrimSpace(r.output);
  if (text.empty()) return r.err.text();
  return std::string(common::ShortenBytes(text, n));
}

// The first write over a configuration that is not ours keeps a copy of it;
// a copy that exists is never replaced. Failures are only logged.
void backupForeign(const std::optional<std::string>& current) {
  if (!current || current->find(kMarker) != std::string::npos) return;
  std::string bak = config::NftBackup();
  if (::access(bak.c_str(), F_OK) == 0) return;
  if (auto st = config::MkdirAll(config::DataDir()); !st) {
    kLog.Warn("backup: {}", st.error());
    return;
  }
  // Through a temporary file: a torn copy would be kept for good.
  if (auto st = config::atomicWrite(bak, *current, 0644); !st) {
    kLog.Warn("backup: {}", st.error());
    return;
  }
  kLog.Info("backed up previous {} to {}", kNftConf, bak);
}

void warnRejected(std::string_view set, const std::vector<std::string>& list, bool v6) {
  auto rejected = setElements(list, v6).rejected;
  if (rejected.empty()) return;
  std::vector<std::string> shown;
  for (size_t i = 0; i < rejected.size() && i < 5; ++i) shown.push_back(common::Quote(rejected[i]));
  kLog.Warn("{}: ignored {} element(s), not an {} address, prefix or range: {}{}", set, rejected.size(),
            v6 ? "IPv6" : "IPv4", common::V(shown), rejected.size() > shown.size() ? " …" : "");
}

// Steps from the write of the new file to the load; `current` is what
// /etc/nftables.conf held before.
common::Result<std::string> install(const common::Ctx& ctx, const std::string& rendered, const std::optional<std::string>& current) {
  std::string path = conf(), fresh = path + ".new";
  if (auto st = writeFile(fresh, rendered, 0644); !st) return common::Fail("write: {}", st.error());
  if (auto r = run(ctx, {"nft", "-c", "-f", fresh}); r.err) {
    ::unlink(fresh.c_str());
    return common::Fail("nft check failed: {}", outputFor(r, kApplyOutputBytes));
  }
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    auto err = common::ErrnoError(errno);
    ::unlink(fresh.c_str());
    return common::Fail("rename: {}", err);
  }
  if (auto r = run(ctx, {"nft", "-f", path}); r.err) {
    if (current) {
      // Put the previous file back and load it, even when the caller is
      // stopping: the host must not keep a configuration that did not load.
      if (auto st = config::atomicWrite(path, *current, 0644); !st) kLog.Warn("roll back: {}", st.error());
      common::BestEffort("firewall: roll back", run(common::Ctx(), {"nft", "-f", path}).err);
    }
    return common::Fail("nft apply failed, rolled back: {}", outputFor(r, kApplyOutputBytes));
  }
  return std::string("applied");
}

}  // namespace

RunResult run(const common::Ctx& ctx, const std::vector<std::string>& argv) {
  common::ProcessOptions opt;
  opt.timeout = kRunLimit;  // the caller's deadline, when sooner, ends it first
  opt.combined = true;
  opt.max_output = kMaxRunOutput;
  auto r = common::RunProcess(ctx, argv, opt);
  if (!r) return {"", r.error()};
  if (r->timed_out) return {std::move(r->output), common::Error("timeout")};
  auto st = r->AsStatus();
  return {std::move(r->output), st ? common::Error() : st.error()};
}

bool active(const common::Ctx& ctx, std::string_view unit) {
  return !run(ctx, {"systemctl", "is-active", "--quiet", std::string(unit)}).err;
}

bool IsOurs() {
  auto content = readOpt(conf());
  return content && content->find(kMarker) != std::string::npos;
}

common::Result<std::string> Apply(const config::Firewall& fw, const config::Local& local, const common::Ctx& ctx) {
  try {
    if (!local.FirewallManaged) return std::string("firewall_managed=false");
    if (auto st = checkPorts(local); !st) return common::Fail(st.error());
    if (!common::LookPath("nft")) return common::Fail("nft not installed");
    std::string rendered = Render(fw, local);
    std::lock_guard lk(fileMu());
    auto current = readOpt(conf());
    if (current && *current == rendered) return std::string("unchanged");
    warnRejected("center_v4", fw.CenterV4, false);
    warnRejected("center_v6", fw.CenterV6, true);
    warnRejected("peers_v4", fw.PeersV4, false);
    warnRejected("peers_v6", fw.PeersV6, true);
    backupForeign(current);
    auto res = install(ctx, rendered, current);
    if (!res) return res;
    kLog.Info("firewall applied: center v4={} v6={} peers v4={} v6={}", common::V(fw.CenterV4), common::V(fw.CenterV6),
              fw.PeersV4.size(), fw.PeersV6.size());
    return res;
  } catch (const std::exception& e) {
    return common::Fail("internal error: {}", e.what());
  }
}

std::string Restore(const common::Ctx& ctx) {
  try {
    std::lock_guard lk(fileMu());
    if (!IsOurs()) return "not managed by velto-probe, left untouched";
    std::string path = conf();
    auto backup = readOpt(config::NftBackup());
    if (!backup) {
      common::BestEffort("firewall: nft flush ruleset", run(ctx, {"nft", "flush", "ruleset"}).err);
      ::unlink(path.c_str());
      common::BestEffort("firewall: systemctl disable nftables", run(ctx, {"systemctl", "disable", "nftables"}).err);
      return "removed velto ruleset (no previous ruleset existed), nftables disabled";
    }
    if (auto st = config::atomicWrite(path, *backup, 0644); !st) return "write: " + st.error().text();
    if (auto r = run(ctx, {"nft", "-f", path}); r.err)
      return "restored backup file, but nft -f failed: " + outputFor(r, kRestoreOutputBytes);
    return "restored previous ruleset from backup";
  } catch (const std::exception& e) {
    return fmt::format("internal error: {}", e.what());
  }
}

std::vector<std::string> Conflicts(const common::Ctx& ctx) {
  return conflicts(readOpt(std::string(kUfwConf)), [&ctx](std::string_view unit) { return active(ctx, unit); });
}

std::string Ruleset(const common::Ctx& ctx) { return run(ctx, {"nft", "list", "ruleset"}).output; }

}  // namespace firewall
