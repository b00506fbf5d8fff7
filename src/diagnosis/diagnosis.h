// Fault diagnosis of one degradation: whose problem it is (this host, its
// first mile, a transit network or the target's own network), decided from
// what the service knows at the end of the event trace. Pure logic: the
// caller gathers the Inputs, Diagnose gives the verdict, PayloadJSON its
// event payload.
//
//   diagnosis::Inputs in{.Event = "degraded", .Family = 4, .Target = "11.0.2.2", ...};
//   diagnosis::Verdict v = diagnosis::Diagnose(in);
//   emit("diagnosis", diagnosis::PayloadJSON(v));
//
// The rules are tried in order and the first that holds decides: self,
// first mile, shared fate, path, target, unknown. Every threshold is a named
// constant below; docs/diagnosis.md lists them for operators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace diagnosis {

// A cycle lags when it starts later than planned by more than this share of
// the cycle length: the probe itself is overloaded.
inline constexpr double kOverloadLagShare = 0.5;
// At least max(kMinCanariesFailing, ceil(N/2)) of N canaries must fail.
inline constexpr int kMinCanariesFailing = 2;
// A hop's loss counts from max(kOnsetMinLossPct, usual + kOnsetMarginPct).
inline constexpr double kOnsetMinLossPct = 5;
inline constexpr double kOnsetMarginPct = 5;
// Shared fate needs at least this many monitored checks (the degraded one
// included) behind the same AS, all degraded.
inline constexpr int kSharedFateMin = 2;
// From this many degraded checks behind one AS, shared fate is certain.
inline constexpr int kSharedFateHigh = 3;
// Hops read from one trace, send errors, monitored checks compared and
// service checks looked at; more are ignored.
inline constexpr size_t kMaxHops = 64;
inline constexpr size_t kMaxSendErrors = 1024;
inline constexpr size_t kMaxPeers = 4096;
inline constexpr size_t kMaxServiceChecks = 256;

// One hop of the event trace.
struct TraceHop {
  int N = 0;                    // hop number, 1 = first hop
  std::string Ip;               // responder; empty or "???" when none answered
  double Loss = 0;              // percent
  uint32_t Asn = 0;             // 0: unknown
  std::optional<double> Usual;  // the hop's usual loss, percent; none: 0
};

// Another monitored ping check, for the shared-fate picture. The degraded
// check itself is not in the list.
struct Peer {
  uint32_t TransitAsn = 0;  // first AS after the probe's own in its stored AS path; 0 unknown
  uint32_t OriginAsn = 0;   // last AS of its stored AS path; 0 unknown
  bool Degraded = false;
};

// A TCP, HTTP or TLS check of the degraded target's address.
struct ServiceCheck {
  std::string Kind;  // "tcp", "http", "tls"
  std::string Id;
  bool Failing = false;
};

struct Inputs {
  std::string Event;             // "degraded" or "self_degraded"
  int Family = 4;                // 4 or 6
  std::string Target;            // the degraded target's address
  std::vector<int> SendErrors;   // errno values of failed sends in this cycle
  bool HasDefaultRoute = true;   // for Family
  double CycleLagS = 0;          // how late the cycle started
  double CycleS = 10;            // the cycle length
  int CanariesFailing = 0;
  int CanariesTotal = 0;
  std::optional<bool> GatewayAnswered;  // none: not tried
  std::optional<std::vector<TraceHop>> Trace;  // none: no trace result
  uint32_t OwnAsn = 0;           // 0 unknown
  uint32_t TransitAsn = 0;       // the degraded target's, as in Peer
  uint32_t OriginAsn = 0;
  std::vector<Peer> Peers;
  std::vector<ServiceCheck> Services;
  int LateReplies = 0;           // replies that came after the deadline
  int LostReplies = 0;           // replies that never came
};

// Where the loss begins: the onset hop and the ASes on either side of it.
struct Segment {
  int Hop = 0;
  std::string Ip;
  std::optional<uint32_t> AsnBefore;  // last earlier responder with a public AS
  std::optional<uint32_t> AsnAfter;   // the onset hop's own AS when the table has one

  bool operator==(const Segment&) const = default;
};

struct Verdict {
  std::string Kind;        // "self", "first_mile", "path", "target", "unknown"
  std::string Sub;         // see docs/diagnosis.md; "" for unknown
  std::string Confidence;  // "high", "medium", "low"
  std::string Event;       // echoed from Inputs
  std::vector<std::string> Evidence;
  std::optional<Segment> Seg;

  bool operator==(const Verdict&) const = default;
};

// What a trace says about where its loss begins.
struct Reading {
  std::optional<Segment> Onset;
  double OnsetLoss = 0;
  bool AtDestination = false;  // the loss shows only at the destination
  int ClearsAfter = 0;         // last hop whose loss cleared further on; 0 none
  uint32_t OnsetAsn = 0;       // the onset hop's AS as looked up, 0 unknown

  bool operator==(const Reading&) const = default;
};

// The persistent onset: the first responding hop whose loss reaches
// max(kOnsetMinLossPct, usual + kOnsetMarginPct) and stays so at every later
// responding hop and at the destination (`target`; when no hop answered from
// it, the destination lost everything). Loss that clears further on is
// rate limiting at that router, never an onset.
Reading PersistentOnset(const std::vector<TraceHop>& hops, const std::string& target);

// Whether the ASN is one of the private ranges (64512-65534,
// 4200000000-4294967294).
bool IsPrivateAsn(uint32_t asn);

// Rules 1-6; the first that holds decides.
Verdict Diagnose(const Inputs& in);

// {"confidence","event","evidence","segment","sub","verdict"}, the segment
// {"asn_after","asn_before","hop","ip"} or null.
std::string PayloadJSON(const Verdict& v);

}  // namespace diagnosis
