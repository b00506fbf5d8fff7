// Service checks: one TCP connect (with an optional banner test), one HTTP(S)
// exchange, one TLS certificate test or one DNS query against one
// already-resolved address, reported as a single result record.
//
// Checks never fail towards their caller: every failure becomes a
// CheckResult with OK false, a type-specific Code, a one-line Msg behind a
// fixed prefix ("connect failed: ", "request failed: ", "handshake failed: ",
// "invalid chain: ", "dns failed: ") and the full cause in Detail["error"].
// Calls share nothing; each builds its own sockets and HTTP client, and every
// blocking step is bounded by its own timeout and by the caller's Ctx.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/cancel.h"
#include "common/json.h"

namespace checks {

// A check's parameters as they arrive from the center or a command payload.
using Params = common::json::JsonMap;

// Readers of loosely typed parameter values; an absent key gives the default.
//   Str:  text as is; a number in plain shortest decimal (443, 0.5, never an
//         exponent); a boolean as "true"/"false"; anything else the default.
//   Int:  an integer as is; a fraction truncated toward zero; a text holding a
//         whole base-10 number; anything else the default.
//   Bool: a boolean as is; a number unless zero; a text is true only for
//         exactly "true", "1" or "yes"; null, lists and objects the default.
std::string Str(const Params& p, std::string_view key, std::string_view def);
int64_t Int(const Params& p, std::string_view key, int64_t def);
bool Bool(const Params& p, std::string_view key, bool def);

// Trust settings for tests only: CAFile replaces the system trust store by a
// test authority for the TLS and HTTPS checks. Chain and name verification
// stay on; nothing here turns them off.
struct TrustForTest {
  std::string CAFile;
};

// One check to perform.
struct Request {
  std::string Type;     // "tcp", "http", "ssl" or "dns"
  std::string Address;  // the target as configured: host name or literal
  std::string IP;       // the resolved address to contact (dns: the resolver, may be empty)
  int Family = 4;       // 4 or 6
  std::string Src;      // IPv4 source address to bind to; empty for none
  checks::Params Params;
  // Resolves further host names (redirect targets, resolver names) in a
  // family; returns "" when there is no address. May be empty.
  std::function<std::string(const std::string& host, int family)> Resolve;
  TrustForTest Trust;
};

// The outcome of one check.
struct CheckResult {
  bool OK = false;
  double Ms = 0;
  int64_t Code = 0;
  common::json::JsonMap Detail;
  std::string IP;
  std::string Msg;
};

// Bounds of a result's Detail, which becomes a row: text from a target (a
// redirect URL, an error, a certificate's names) is cut to kMaxDetailText
// bytes and lists to kMaxDetailItems entries.
inline constexpr size_t kMaxDetailText = 2048;
inline constexpr size_t kMaxDetailItems = 100;

// Runs the check named by req.Type ("dns", "ssl", "tcp", "http"; exact
// match), its Detail bounded as above. `ctx` carries the caller's stop token
// and deadline.
CheckResult Run(const common::Ctx& ctx, const Request& req);
// Cuts the texts and lists of a Detail to the bounds above ("…" after a cut
// text).
void BoundDetail(common::json::JsonMap& detail);

CheckResult runTCP(const common::Ctx& ctx, const Request& req);
CheckResult runHTTP(const common::Ctx& ctx, const Request& req);
CheckResult runSSL(const common::Ctx& ctx, const Request& req);
CheckResult runDNS(const common::Ctx& ctx, const Request& req);

// Milliseconds rounded to the whole microsecond (halves away from zero).
double ms(std::chrono::nanoseconds d);
// Trims white space at both ends; beyond 120 bytes keeps the first 120
// (never splitting a UTF-8 sequence) and appends "…".
std::string short_(std::string_view s);

// The resolver of /etc/resolv.conf (first "nameserver" line, zone cut off),
// or "127.0.0.1" when there is none.
std::string SystemResolver();

}  // namespace checks
