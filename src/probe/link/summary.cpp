// The service's periodic summary line and its pace.
#include "probe/link/summary.h"

#include <cmath>

#include <fmt/format.h>

namespace probe {

namespace {
// Turns figures into the summary text and paces it: SummaryPace::Due returns a finished period's
// length and row count, the two values SummaryLine prints as minutes and rows delivered.
std::string count(int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}
}  // namespace

std::string SummaryLine(const SummaryFigures& f, double periodS) {
  std::string degraded;
  if (f.selfDegraded) degraded = "the probe itself (self-test)";
  for (const auto& label : f.degraded) {
    if (!degraded.empty()) degraded += ", ";
    degraded += label;
  }
  // Minutes are rounded to whole ones: 629 s prints as 10 min, 631 s as 11.
  return fmt::format("summary ({:.0f} min): {}, {}; degraded: {}; {} delivered; queue {}", std::round(periodS / 60),
                     count(f.pingTargets, "ping target", "ping targets"),
                     count(f.serviceChecks, "service check", "service checks"), degraded.empty() ? "none" : degraded,
                     count(f.delivered, "row", "rows"),
                     f.queueRows == 0 ? "empty" : count(f.queueRows, "row", "rows"));
}

std::optional<SummaryPace::Period> SummaryPace::Due(double now, int64_t delivered) {
  if (!start_) {
    start_ = now;
    delivered_ = delivered;
    return std::nullopt;
  }
  // Periods run from call to call, not on a fixed grid: a call 615 s after the start reports 615
  // s, and the next is due 600 s after that.
  if (now - *start_ < kSummaryEveryS) return std::nullopt;
  Period p{now - *start_, delivered - delivered_};
  start_ = now;
  delivered_ = delivered;
  return p;
}

}  // namespace probe
