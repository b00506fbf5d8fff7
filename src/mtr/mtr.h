// Path traces: runs the host's mtr program, turns its JSON report into hops,
// reduces a traced path to its autonomous-system path and a short route
// signature, and decides whether a new trace shows a different route from a
// stored one. AS numbers come from the process-wide prefix table of asn.h.
//
//   auto hops = mtr::Run(ctx, "11.0.2.2", 4, 10, "icmp", "", 0);
//   if (hops) {
//     auto [asnPath, hash] = mtr::Signature(*hops);
//     bool moved = mtr::Changed(stored, *hops, asnPath);
//   }
//
// Nothing here keeps state of its own; traces may run on several threads at
// once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel.h"
#include "common/json.h"
#include "common/result.h"
#include "mtr/asn.h"

namespace mtr {

// The host name of a hop that did not answer.
inline constexpr std::string_view kNoReply = "???";

// One line of a trace.
struct Hop {
  int N = 0;                  // hop number, 1 = first router
  std::string Host;           // responding address, or "???"
  double Loss = 0;            // percent
  std::optional<double> Avg;  // round-trip times in milliseconds
  std::optional<double> Best;
  std::optional<double> Worst;

  bool operator==(const Hop&) const = default;
};
// {"n","host","loss","avg","best","worst"}
void WriteJSON(common::json::Writer& w, const Hop& h);

// A different signature seen once, awaiting confirmation.
struct Candidate {
  std::string Hash;
  double Ts = 0;

  bool operator==(const Candidate&) const = default;
};

// The route stored for one target and family.
struct Route {
  std::vector<Hop> Hops;
  std::vector<uint32_t> AsnPath;  // written as null when empty
  std::string Hash;
  double Ts = 0;
  std::optional<Candidate> Cand;  // left out of the JSON form when absent

  bool operator==(const Route&) const = default;
};
// {"hops","asn_path","hash","ts"[,"candidate":{"hash","ts"}]}
void WriteJSON(common::json::Writer& w, const Route& r);
std::string ToJSON(const Route& r);
// Reads a stored route; unknown members are ignored, names match without
// regard to case, a member of the wrong kind is an error.
common::Result<Route> ParseRoute(const common::json::Json& j);

// Whether mtr is found on the executable search path.
bool Available();
// The first line of `mtr --version`, trimmed; empty when it cannot run and
// printed nothing.
std::string Version(const common::Ctx& ctx = common::Ctx());

// Most probes per hop of one run: the run's time limit grows with the count.
inline constexpr int kMaxCount = 100;

// Highest port number a trace may name.
inline constexpr int kMaxPort = 65535;

// How a trace's probes travel. A UDP trace with both ports set is a pinned
// flow: all its probes share one 5-tuple (mtr then carries its sequence
// number in the UDP checksum), so each of them takes the same one of several
// equal-cost paths, and the trace shows that path alone. Over IPv6, mtr 0.95
// sends such probes but cannot match the answers (the kernel fills in the
// checksum there): the report comes back without hops.
struct Flow {
  std::string Proto = "icmp";  // "icmp", "tcp" or "udp"; others trace by ICMP
  std::string Src;             // source address; empty: the kernel's choice
  int Port = 0;                // destination port (tcp and udp) when above 0
  int SrcPort = 0;             // source port (udp only) when above 0
};

// Traces the path to `target` (an address) over family 4 or 6 with `count`
// probes per hop (below 1: 10; above kMaxCount: kMaxCount) by "icmp", "tcp" or "udp", from `src` when not
// empty, to `port` (tcp and udp only) when above 0. Stops at ctx's end or
// after count * 1.5 + 40 seconds, whichever comes first. A run that fails but
// printed a report still gives its hops.
common::Result<std::vector<Hop>> Run(const common::Ctx& ctx, std::string_view target, int family, int count,
                                     std::string_view proto, std::string_view src, int port);
// The same with the flow spelled out; a source port above kMaxPort is
// refused before mtr runs.
//
//   auto p = diagnosis::PinnedPorts("7:4");
//   mtr::Run(ctx, "13.0.0.1", 4, 10, mtr::Flow{.Proto = "udp", .Port = p.Dst, .SrcPort = p.Src});
common::Result<std::vector<Hop>> Run(const common::Ctx& ctx, std::string_view target, int family, int count,
                                     const Flow& flow);
// Decodes mtr's JSON report (the output of `mtr -j`). Members that are
// missing or unusable fall back: host "???", hop number = position, loss 0,
// times absent. Numbers may come as JSON numbers or as decimal text.
common::Result<std::vector<Hop>> ParseJSON(std::string_view output);

// The AS numbers of the answering hops, in order, unknown ones left out and
// adjacent repeats merged: lookups 100, 0, 100, 200, 100 give 100, 200, 100.
std::vector<uint32_t> AsnPath(const std::vector<Hop>& hops);
std::vector<uint32_t> AsnPath(const AsnDB& db, const std::vector<Hop>& hops);

// The AS path and the route signature: the first 16 hex digits of the SHA-1
// of "asn:<path joined by ,>|len:<hop count>", or of "ip:<answering hosts
// joined by ,>" when the table is not loaded or knows none of the hops.
std::pair<std::vector<uint32_t>, std::string> Signature(const std::vector<Hop>& hops);
std::pair<std::vector<uint32_t>, std::string> Signature(const AsnDB& db, const std::vector<Hop>& hops);

// Whether the new trace (hops and their AS path) shows a different route
// from the stored one; never for a target without a stored route. With AS
// information the route changes with the AS path; otherwise with the
// answering addresses; a path that grew or shrank by two hops or more also
// counts when the last third of its answering addresses changed.
bool Changed(const std::optional<Route>& old, const std::vector<Hop>& hops, const std::vector<uint32_t>& asnPath);
bool Changed(const AsnDB& db, const std::optional<Route>& old, const std::vector<Hop>& hops,
             const std::vector<uint32_t>& asnPath);

// What one trace does to the stored route of its target and family: the
// route to store (none: leave it), and whether a change was confirmed.
// `changed` is Changed's verdict on the new trace. A different route is
// first kept as a candidate beside the stored one and confirmed when the
// next different trace has the same signature.
struct RouteStep {
  std::optional<Route> store;
  bool confirmed = false;
};
RouteStep DecideRoute(const std::optional<Route>& stored, const Route& fresh, bool changed);

// An AS path as "100,200", or "ip-path" when empty.
std::string PathText(const std::vector<uint32_t>& path);

}  // namespace mtr
