// The "iperf" command: iperf3 as a one-shot server or as a client, under the
// busy mark, within its time limit.
#include "probe/commands/iperf.h"

#include <algorithm>
#include <cmath>

#include "config/paths.h"
#include "logx/logx.h"

namespace probe {

namespace {

constexpr logx::Log kLog{"probe"};

using common::json::Json;

// The busy mark for the length of one test, cleared however the test ends.
// A mark that cannot be written does not stop the test: the measurement is
// what the center asked for; the scheduled loops merely keep running beside it.
class BusyMark {
 public:
  BusyMark(std::string_view reason, double seconds) {
    if (auto st = config::SetBusy(reason, seconds); !st) kLog.Warn("iperf: busy mark: {}", st.error());
  }
  ~BusyMark() { config::ClearBusy(); }
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;
};

// A value that would reach iperf3 as an option instead of an operand.
common::Status notOption(std::string_view key, std::string_view value) {
  if (!value.empty() && value.front() == '-') return common::Fail("invalid {} {}: must not begin with \"-\"", key, value);
  return common::Ok();
}

// The member `key` of an object as given, null when absent.
Json memberOrNull(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? Json() : *it;
}

// The summary under "end": sum_received when the probe received, else
// sum_sent; "sum" (UDP) when that one is missing. Empty when there is none.
Json summary(const Json& out, bool reverse) {
  auto end = out.find("end");
  if (end == out.end() || !end->is_object()) return Json::object();
  for (const char* key : {reverse ? "sum_received" : "sum_sent", "sum"}) {
    auto it = end->find(key);
    if (it != end->end() && it->is_object()) return *it;
  }
  return Json::object();
}

}  // namespace

common::Result<IperfRequest> ReadIperfRequest(const Payload& payload) {
  IperfRequest req;
  req.server = plStr(payload, "role") == "server";
  req.dst = plStr(payload, "dst");
  req.duration = plInt(payload, "duration", kDefaultIperfDuration);
  if (req.duration < 1) req.duration = kDefaultIperfDuration;
  req.duration = std::min(req.duration, kMaxIperfDuration);
  req.family = plInt(payload, "family", 4);
  if (req.family != 4 && req.family != 6) return common::Fail("family {} not supported (4 or 6)", req.family);
  req.port = plInt(payload, "port", kDefaultIperfPort);
  if (req.port < 1 || req.port > 65535) return common::Fail("port {} out of range (1-65535)", req.port);
  req.reverse = plBool(payload, "reverse");
  req.udp = plBool(payload, "udp");
  if (auto bw = plStr(payload, "bandwidth"); !bw.empty()) req.bandwidth = bw;
  return req;
}

std::vector<std::string> IperfServerArgs(const IperfRequest& req) {
  return {"iperf3", "-s", "-1", "-p", std::to_string(req.port)};
}

common::Result<std::vector<std::string>> IperfClientArgs(const IperfRequest& req, std::string_view primary) {
  if (req.dst.empty()) return common::Fail("dst required");
  if (auto st = notOption("dst", req.dst); !st) return common::Fail(st.error());
  std::vector<std::string> argv = {"iperf3", "-c", req.dst, "-" + std::to_string(req.family),
                                   "-p", std::to_string(req.port), "-t", std::to_string(req.duration), "-J"};
  if (req.family == 4 && !primary.empty()) argv.insert(argv.end(), {"-B", std::string(primary)});
  if (req.reverse) argv.emplace_back("-R");
  if (req.udp) {
    if (auto st = notOption("bandwidth", req.bandwidth); !st) return common::Fail(st.error());
    argv.insert(argv.end(), {"-u", "-b", req.bandwidth});
  }
  return argv;
}

common::Result<Json> IperfServerResult(const common::ProcessResult& run) {
  if (run.Success()) return Json{{"role", "server"}, {"ok", true}};
  if (run.timed_out) return Json{{"role", "server"}, {"note", "no client connected"}};
  return common::Fail("iperf3 server: {}", run.Describe());
}

double IperfMbps(double bitsPerSecond) {
  // Divided by 1e5 in one step: exact for whole numbers of 100 kbit/s, so
  // 123,500,000 gives 123.5 and 123,499,999 gives 123.4.
  return std::trunc(bitsPerSecond / 1e5) / 10;
}

common::Result<Json> IperfClientResult(const common::ProcessResult& run, const IperfRequest& req) {
  if (!run.Success() && run.output.empty()) return common::Fail("iperf3: {}", run.Describe());
  auto parsed = common::json::Parse(run.output);
  if (!parsed) return common::Fail(parsed.error().Wrap("iperf3: bad json"));
  if (!parsed->is_object()) return common::Fail("iperf3: bad json: not an object");
  // iperf3's own words, as they are.
  if (auto err = parsed->find("error"); err != parsed->end() && err->is_string() && !err->get_ref<const std::string&>().empty())
    return common::Fail(common::Error(err->get<std::string>()));
  Json sum = summary(*parsed, req.reverse);
  auto bps = sum.find("bits_per_second");
  double mbps = bps != sum.end() && bps->is_number() ? IperfMbps(bps->get<double>()) : 0;
  return Json{{"role", "client"},
              {"mbps", mbps},
              {"retrans", memberOrNull(sum, "retransmits")},
              {"jitter_ms", memberOrNull(sum, "jitter_ms")},
              {"lost_pct", memberOrNull(sum, "lost_percent")},
              {"duration", req.duration},
              {"reverse", req.reverse}};
}

common::Result<Json> Iperf(const common::Ctx& ctx, const Payload& payload, const IperfEnv& env) {
  if (!common::LookPath("iperf3")) return common::Fail("iperf3 not installed");
  auto req = ReadIperfRequest(payload);
  if (!req) return common::Fail(req.error());
  std::vector<std::string> argv;
  if (req->server) {
    argv = IperfServerArgs(*req);
  } else {
    auto client = IperfClientArgs(*req, env.primary);
    if (!client) return common::Fail(client.error());
    argv = std::move(*client);
  }

  BusyMark busy("iperf", static_cast<double>(req->duration + kIperfBusySlack));
  common::Ctx runCtx = ctx.WithTimeout(std::chrono::seconds(req->duration) + env.grace);
  common::ProcessOptions opt;
  if (req->server) opt.max_output = 0;  // the server's report is not used
  auto run = common::RunProcess(runCtx, argv, opt);
  if (!run) return common::Fail(run.error().Wrap(req->server ? "iperf3 server" : "iperf3"));
  return req->server ? IperfServerResult(*run) : IperfClientResult(*run, *req);
}

}  // namespace probe
