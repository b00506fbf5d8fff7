// The "iperf" command: a bandwidth test with the host's iperf3, either as a
// one-shot server for another probe or as a client towards one.
//
// The steps that decide something are pure and tested by tables: reading the
// payload, the argument lists, and the result from what iperf3 did. Iperf()
// is the edge that marks the probe busy (so the scheduled ping, check and
// trace loops pause) and runs the program, killing it at duration + grace or
// when the service stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/json.h"
#include "common/process.h"
#include "common/result.h"
#include "probe/commands/payload.h"

namespace probe {

// The longest test a center may ask for; a longer "duration" is cut to it,
// so that no command holds the probe busy for days.
inline constexpr int64_t kMaxIperfDuration = 3600;
inline constexpr int64_t kDefaultIperfDuration = 10;
inline constexpr int64_t kDefaultIperfPort = 5201;
// The busy mark outlasts the planned test by this much.
inline constexpr int64_t kIperfBusySlack = 20;
inline constexpr std::chrono::seconds kIperfGrace{30};

struct IperfEnv {
  std::string primary;                   // the probe's primary IPv4 address ("-B"), may be empty
  std::chrono::seconds grace{kIperfGrace};  // iperf3 is killed at duration + grace
};

// The "iperf" command: the result object, or the error text the center sees.
common::Result<common::json::Json> Iperf(const common::Ctx& ctx, const Payload& payload, const IperfEnv& env);


// What the payload asks for, read and bounded.
struct IperfRequest {
  bool server = false;
  std::string dst;
  int64_t duration = kDefaultIperfDuration;  // 1..kMaxIperfDuration
  int64_t family = 4;
  int64_t port = kDefaultIperfPort;
  bool reverse = false;
  bool udp = false;
  std::string bandwidth = "100M";
};

// Reads the payload: "duration" below 1 becomes the default and above
// kMaxIperfDuration the limit; a "port" outside 1..65535 or a "family" other
// than 4 or 6 is an error.
common::Result<IperfRequest> ReadIperfRequest(const Payload& payload);

// argv of the one-shot server.
std::vector<std::string> IperfServerArgs(const IperfRequest& req);
// argv of the client: "dst required", and a "dst" or (for UDP) "bandwidth"
// beginning with "-" is refused, since iperf3 would read it as an option.
common::Result<std::vector<std::string>> IperfClientArgs(const IperfRequest& req, std::string_view primary);

// The server's result from how its run ended: {"role":"server","ok":true}
// after serving a client, {"role":"server","note":"no client connected"}
// when killed at the time limit, else "iperf3 server: <how it ended>".
common::Result<common::json::Json> IperfServerResult(const common::ProcessResult& run);
// The client's result from its run and JSON output.
common::Result<common::json::Json> IperfClientResult(const common::ProcessResult& run, const IperfRequest& req);
// Bits per second as megabits per second, truncated to one decimal place.
double IperfMbps(double bitsPerSecond);

}  // namespace probe
