// Route changes against ECMP: AS path normalisation, pinned flow ports and
// the confirmation and sweep steps.
#include "diagnosis/route.h"

#include <algorithm>

#include "diagnosis/diagnosis.h"

namespace diagnosis {
namespace {

// FNV-1a, 64 bits: fixed by its definition, unlike std::hash, so a key
// keeps its ports across builds and restarts.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

bool known(const std::vector<AsPath>& route, const AsPath& p) {
  return std::find(route.begin(), route.end(), p) != route.end();
}

void addPath(std::vector<AsPath>& set, const AsPath& p) {
  // An empty path, a duplicate or one past the cap is dropped silently; the rest keep the order
  // they were first seen in.
  if (!p.empty() && set.size() < kMaxRoutePaths && !known(set, p)) set.push_back(p);
}

}  // namespace

AsPath NormalizeAsPath(const std::vector<uint32_t>& path) {
  AsPath out;
  for (uint32_t a : path) {
    if (a == 0 || IsPrivateAsn(a) || std::find(out.begin(), out.end(), a) != out.end()) continue;
    out.push_back(a);
  }
  return out;
}

Ports PinnedPorts(std::string_view key) {
  uint64_t h = fnv1a(key);
  // The low end of the hash picks the destination port and its upper 32 bits the source port, so
  // keys that share one port need not share the other.
  return Ports{static_cast<uint16_t>(kPinnedDstBase + h % kPinnedDstSpan),
               static_cast<uint16_t>(kPinnedSrcBase + (h >> 32) % kPinnedSrcSpan)};
}

std::vector<Ports> SweepPorts(std::string_view key) {
  Ports p = PinnedPorts(key);
  std::vector<Ports> out;
  for (int k = 1; k <= kSweepFlows; ++k) {
    // Wraps within the pinned range: from source port 64998, k=1 gives 64999 and k=2 gives offset
    // 4000 % 4000 = 0, port 61000. With fewer flows than ports, no flow repeats another or the
    // pinned one.
    int off = (p.Src - kPinnedSrcBase + k) % kPinnedSrcSpan;
    out.push_back(Ports{p.Dst, static_cast<uint16_t>(kPinnedSrcBase + off)});
  }
  return out;
}

bool IsUnstable(const std::vector<std::pair<int, std::string>>& hops) {
  size_t count = std::min(hops.size(), kMaxHops);
  for (size_t i = 0; i < count; ++i) {
    const auto& [n, ip] = hops[i];
    if (ip.empty() || ip == "???") continue;
    // Compares pairs rather than neighbours, since entries of one hop number need not be adjacent.
    for (size_t j = i + 1; j < count; ++j) {
      const auto& [m, other] = hops[j];
      if (m == n && !other.empty() && other != "???" && other != ip) return true;
    }
  }
  return false;
}

PinnedStep OnPinned(RouteWatch& w, const PinnedTrace& t) {
  if (t.Unstable || t.Path.empty()) return {};
  if (w.Route.empty()) {
    w.Route = {t.Path};
    w.Pending.clear();
    w.Streak = 0;
    return {.Store = true};
  }
  // A known path ends the confirmation: new, new, known, new leaves Streak at 1.
  if (known(w.Route, t.Path)) {
    w.Pending.clear();
    w.Streak = 0;
    return {};
  }
  if (t.Path == w.Pending) {
    ++w.Streak;
  } else {
    w.Pending = t.Path;
    w.Streak = 1;
  }
  // At or above, not equal: after an undecided sweep Streak goes on to 4, which must ask again.
  return {.Sweep = w.Streak >= kConfirmTraces};
}

SweepOutcome OnSweep(RouteWatch& w, const std::vector<PinnedTrace>& sweep) {
  SweepOutcome out;
  if (w.Pending.empty() || w.Streak < kConfirmTraces) return out;
  // Pending goes first and stays even if no sweep flow shows it.
  std::vector<AsPath> seen{w.Pending};
  bool stable = false, oldStays = false;
  size_t n = std::min(sweep.size(), static_cast<size_t>(kSweepFlows));
  for (size_t i = 0; i < n; ++i) {
    const PinnedTrace& t = sweep[i];
    if (t.Unstable || t.Path.empty()) continue;
    stable = true;
    oldStays = oldStays || known(w.Route, t.Path);
    addPath(seen, t.Path);
  }
  if (!stable) return out;
  out.Kind = oldStays ? "ecmp_shift" : "route_change";
  out.Old = w.Route;
  out.New = w.Pending;
  out.Store = seen;
  // Old paths the sweep missed drop out: route {A, B}, Pending C and sweep paths C, A give
  // ecmp_shift and route {C, A}.
  w.Route = seen;
  w.Pending.clear();
  w.Streak = 0;
  return out;
}

}  // namespace diagnosis
