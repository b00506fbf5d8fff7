// How the service runs one check for the check scheduler (resolution in the
// check's family, source address, time limit), and the threads that tick the
// check and trace schedulers.
#include <cstdlib>
#include <set>

#include "checks/checks.h"
#include "common/gofmt.h"
#include "logx/logx.h"
#include "mtr/mtr.h"
#include "probe/due.h"
#include "probe/probe.h"

namespace probe {

namespace {
constexpr logx::Log kLog{"probe"};
using namespace std::chrono_literals;
using common::json::Json;

config::Family only(int family) { return family == 6 ? config::Family::V6 : config::Family::V4; }

// Runs `every` on a fixed-rate timer until stopped; the first pass comes
// one period after the start.
template <class F>
void ticker(const std::stop_token& stop, std::chrono::milliseconds period, F every) {
  auto next = std::chrono::steady_clock::now();
  while (true) {
    next += period;
    if (!common::SleepFor(stop, next - std::chrono::steady_clock::now())) return;
    every();
  }
}
}  // namespace

// ------------------------------------------------------------------ checks

void Probe::checksLoop(std::stop_token stop) {
  ticker(stop, 5s, [this] {
    if (link_->Active()) checks_->Tick();
  });
}

std::pair<checks::CheckResult, int> Probe::runCheck(const config::Check& check, std::string src) {
  if (src.empty()) src = net_.Primary();
  const std::string& address = check.Address;
  const auto& params = check.Params;
  checks::Request req;
  req.Type = check.Type;
  req.Address = address;
  req.Params = params;
  if (check.Is(config::CheckType::DNS)) {
    req.Family = checks::Str(params, "family", "auto") == "6" ? 6 : 4;
    if (auto resolver = checks::Str(params, "resolver", ""); !resolver.empty())
      req.IP = resolveFamily(resolver, only(req.Family), false).first;
  } else {
    auto fam = config::Family::Auto;
    if (auto it = params.find("family"); it != params.end()) fam = config::ParseFamily(it->second);
    auto [ip, family] = resolveFamily(address, fam, true);
    req.Family = family;
    if (ip.empty()) {
      checks::CheckResult r;
      r.OK = false;
      r.Code = -1;
      r.Msg = fmt::format("no v{} address", family);
      r.Detail["error"] = fmt::format("no v{} address for {}", family, address);
      return {r, family};
    }
    req.IP = ip;
  }
  req.Src = req.Family == 6 ? "" : src;
  // Names met on the way (redirect targets) are looked up, not remembered.
  req.Resolve = [this](const std::string& host, int family) {
    return resolveFamily(host, only(family), false).first;
  };
  auto ctx = this->ctx().WithTimeout(30s);
  return {checks::Run(ctx, req), req.Family};
}

// ------------------------------------------------------------------ traces

void Probe::mtrLoop(std::stop_token stop) {
  auto next = std::chrono::steady_clock::now();
  while (true) {
    next += TraceTick(config().get());
    if (!common::SleepFor(stop, next - std::chrono::steady_clock::now())) return;
    if (link_->Active()) traces_->Tick();
  }
}

}  // namespace probe
