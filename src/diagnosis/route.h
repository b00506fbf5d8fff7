// Route changes that hold up against equal-cost multipath: AS paths are
// normalised, a new path must show on kConfirmTraces pinned traces in a row,
// and a sweep of kSweepFlows more flows then tells a real route change from
// a shift of the hashing among paths that were there before. Pure logic: the
// caller runs the traces (mtr in UDP mode with the ports of PinnedPorts and
// SweepPorts) and keeps the RouteWatch of each target and family.
//
//   auto step = diagnosis::OnPinned(watch, {.Path = diagnosis::NormalizeAsPath(asns)});
//   if (step.Sweep) {
//     auto out = diagnosis::OnSweep(watch, sweepTraces);
//     if (!out.Kind.empty()) emit(out.Kind, ...);
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace diagnosis {

using AsPath = std::vector<uint32_t>;

// Pinned traces in a row that must show the same new path.
inline constexpr int kConfirmTraces = 3;
// Extra flows of a sweep, each from another source port.
inline constexpr int kSweepFlows = 6;
// Distinct paths kept as one target's route; more are dropped.
inline constexpr size_t kMaxRoutePaths = 8;
// Destination ports of pinned traces: kPinnedDstBase .. +kPinnedDstSpan-1,
// the classic traceroute range. Source ports: kPinnedSrcBase ..
// +kPinnedSrcSpan-1, inside the dynamic range (49152-65535) but above the
// kernel's default automatic range (32768-60999), so no connection of the
// host is handed one of them.
inline constexpr uint16_t kPinnedDstBase = 33434;
inline constexpr uint16_t kPinnedDstSpan = 100;
inline constexpr uint16_t kPinnedSrcBase = 61000;
inline constexpr uint16_t kPinnedSrcSpan = 4000;

// Drops unknown (0) and private ASNs and every AS seen before in the path:
// 100, 0, 64512, 100, 200 gives 100, 200.
AsPath NormalizeAsPath(const std::vector<uint32_t>& path);

struct Ports {
  uint16_t Dst = 0;
  uint16_t Src = 0;

  bool operator==(const Ports&) const = default;
};
// The pinned flow of a target (its key, e.g. "<check id>:<family>"): the
// same on every run and every host build.
Ports PinnedPorts(std::string_view key);
// kSweepFlows flows to the same destination port from other source ports.
std::vector<Ports> SweepPorts(std::string_view key);

// One trace's outcome as the route watch sees it.
struct PinnedTrace {
  bool Unstable = false;  // one flow met different responders at one hop
  AsPath Path;            // normalised
};

// Whether a trace's hops (hop number, responder) put two different
// responders at the same hop number; empty or "???" responders do not count.
// The first kMaxHops entries are looked at.
bool IsUnstable(const std::vector<std::pair<int, std::string>>& hops);

// The route of one target and family and the new path under confirmation.
// The caller stores it between traces.
struct RouteWatch {
  std::vector<AsPath> Route;  // the paths known to carry the target's flows
  AsPath Pending;             // the different path seen on the last traces
  int Streak = 0;             // pinned traces in a row that showed Pending

  bool operator==(const RouteWatch&) const = default;
};

struct PinnedStep {
  bool Store = false;  // Route was set (first path seen): save the watch
  bool Sweep = false;  // Pending is confirmed: run the sweep, then OnSweep
};
// Feeds one pinned trace. An unstable trace or one without AS information
// counts for nothing: it neither extends nor breaks the streak.
PinnedStep OnPinned(RouteWatch& w, const PinnedTrace& t);

struct SweepOutcome {
  std::string Kind;          // "route_change", "ecmp_shift", or "" (undecided)
  std::vector<AsPath> Old;   // the route before
  AsPath New;                // the confirmed path
  std::vector<AsPath> Store; // the route now (also in w.Route)
};
// Decides on the sweep's traces after a Sweep step: when no flow still
// takes a path of the old route it is a route change, else an ECMP shift;
// either way the route becomes the set of paths seen (the confirmed one
// first). Undecided when no sweep trace was stable: the streak stays, and
// the next pinned trace on the new path asks for another sweep.
SweepOutcome OnSweep(RouteWatch& w, const std::vector<PinnedTrace>& sweep);

}  // namespace diagnosis
