// The agent daemon: the signed kick API, the watchdog of the measurement
// service and the updater that installs requested releases.
//
// A kick is a POST /kick whose body {"ts", "nonce"} is signed with
// HMAC-SHA-256 under the kick key; a fresh, unreplayed, correctly signed
// kick touches the kick file so that the service sends a heartbeat at once.
// Kick holds the pure request logic (clock passed in); Serve runs it on one
// asynchronous I/O thread with per-connection deadlines and bounds on open
// connections (in all and per source) that make room for a new connection
// by closing the one that has waited longest for its request, so slow or
// many clients cannot hold the server up or keep a genuine kick out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/cancel.h"
#include "common/lock_guarded.h"
#include "common/result.h"

namespace agentd {

// Lower-case hex HMAC-SHA-256 of "<ts>.<nonce>" under key.
std::string Sign(std::string_view key, int64_t ts, std::string_view nonce);

struct KickReply {
  int status = 0;
  std::string body;  // compact JSON
};

// The request handler: the kick key and the table of accepted nonces.
class Kick {
 public:
  using Clock = std::chrono::system_clock;
  // Most bytes of a body; a longer one is a bad body.
  static constexpr size_t kMaxBody = 4096;

  explicit Kick(std::string_view token);

  // One request: method and target as received, the body (more than
  // kMaxBody bytes: a bad body), the first "X-Velto-Sign" value, the peer's host.
  KickReply Handle(std::string_view method, std::string_view target, std::string_view body,
                   std::string_view signature, std::string_view peer, Clock::time_point now);

  size_t SeenForTest() { return seen_.lock()->size(); }

 private:
  const std::string key_;
  common::LockGuarded<std::map<std::string, Clock::time_point, std::less<>>> seen_;
};

// Bounds of the server: deadlines per connection and open connections.
// A new connection is always taken: at maxPerSource connections from its
// source (an IPv4 address, or an IPv6 /64) that source's connection whose
// current request began longest ago is closed; else at maxConnections the
// server's. A kept-alive connection counts from its last answer, and ends
// after maxRequests requests, so none holds its place by staying busy.
struct ServerLimits {
  std::chrono::milliseconds header{5'000};   // request line and headers
  std::chrono::milliseconds request{10'000}; // the whole request
  std::chrono::milliseconds write{10'000};   // the response
  // After an answer to a request not read to its end (a body too long): how
  // long the rest is read and dropped, so the client gets the answer
  // rather than a reset.
  std::chrono::milliseconds drain{5'000};
  int maxConnections = 512;
  int maxPerSource = 32;
  int maxRequests = 1000;  // per connection
};

struct ServeOptions {
  ServerLimits limits;
  // Address to listen on; empty: every IPv6 and IPv4 address.
  std::string host;
  // Called on the I/O thread once listening, with the bound port.
  std::function<void(int)> onListen;
};

// Runs the kick API until ctx is done; returns early (after logging) when
// it cannot listen.
common::Status Serve(const common::Ctx& ctx, int port, std::string_view token, const ServeOptions& opt = {});

}  // namespace agentd
