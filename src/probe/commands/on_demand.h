// Measurements a center asks for now ("run_check"): one service check, a
// ping or a trace against an address or a configured check, from a chosen
// source address. The result is the command's answer; nothing here makes
// rows or events. Resolution, the checks, the pingers and the tracer are the
// service's parts; choosing the source, merging the parameters and shaping
// the answers are pure and tested here.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "checks/checks.h"
#include "common/cancel.h"
#include "common/json.h"
#include "common/result.h"
#include "config/center.h"
#include "icmp/ping.h"
#include "mtr/mtr.h"
#include "netinfo/netinfo.h"
#include "probe/commands/commands.h"
#include "probe/view/config_holder.h"
#include "probe/view/net_view.h"
#include "probe/commands/payload.h"
#include "probe/ports.h"
#include "probe/measure/resolver.h"

namespace probe {

// Echo requests of an on-demand ping: below 1 the default, above the cap the cap.
inline constexpr int kPingDefaultCount = 10;
inline constexpr int kPingMaxCount = 100;
// Pace, the wait for the last replies, and the limit of the whole ping.
inline constexpr std::chrono::milliseconds kPingPace{200};
inline constexpr std::chrono::milliseconds kPingLinger{1000};
inline constexpr std::chrono::seconds kPingLimit{60};

// The check parameters the center may give at the top level of the payload;
// each overrides the same key of "params".
inline constexpr const char* kTopLevelParams[] = {"family", "port",   "url",    "resolver",      "qtype",     "expect",
                                                  "expect_code", "regex", "method", "expect_banner", "warn_days", "follow"};

// The configured check's parameters, then the payload's "params" object,
// then the top-level keys above that are present and not null.
common::json::JsonMap MergeParams(const config::Check* check, const Payload& payload);

// The source a measurement runs from: `requested` when it is one of the
// sources, the primary one when nothing was requested.
common::Result<std::string> SelectSource(const std::vector<netinfo::Source>& sources, const std::string& primary,
                                         const std::string& requested);

// The answer of a service check: ok, ms, code, detail, ip, src.
common::json::Json CheckAnswer(const checks::CheckResult& r, const std::string& src);

class OnDemand {
 public:
  using PingerPtr = std::shared_ptr<icmp::Pinger>;
  // A pinger of its own, closed by the caller.
  using NewPinger = std::function<common::Result<PingerPtr>(int family, const std::string& src)>;
  // What the measurements read and run on.
  struct Parts {
    const ConfigHolder& cfgs;
    const NetView& net;
    NameLookup& names;
    CheckRunner& runner;
    // The pingers the ping cycle keeps, for its family and source.
    PingerSource& pingers;
    // Traces run in a slot shared with the scheduled traces.
    Tracer& tracer;
    NewPinger newPinger = [](int family, const std::string& src) { return icmp::Pinger::New(family, src); };
  };

  explicit OnDemand(Parts parts) : p_(std::move(parts)) {}

  // The "run_check" command.
  Answer ManualCheck(const common::Ctx& ctx, const Payload& payload);
  // `count` echo requests (bounded as above) toward `target` from `src`.
  common::Result<icmp::Result> PingFrom(const common::Ctx& ctx, int family, const std::string& src,
                                        const std::string& target, int64_t count);

 private:
  Answer pingOrTrace(const common::Ctx& ctx, const std::string& type, const std::string& address,
                     const std::string& src, const Payload& payload);
  Answer trace(const common::Ctx& ctx, const std::string& ip, int family,
                                           const std::string& bound, const std::string& src, const Payload& payload);

  Parts p_;
};

}  // namespace probe
