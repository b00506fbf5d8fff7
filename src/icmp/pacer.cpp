// The pinger's pace over all its calls: slots reserved one burst at a time.
#include "icmp/pacer.h"

#include <algorithm>

namespace icmp {

void Pacer::SetRate(int64_t pps) {
  auto st = st_.lock();
  st->spacing = pps > 0 ? std::chrono::nanoseconds(1'000'000'000 / pps) : std::chrono::nanoseconds(0);
}

Pacer::TimePoint Pacer::Reserve(TimePoint now, size_t n) {
  auto st = st_.lock();
  if (st->spacing.count() == 0 || n == 0) return now;
  const TimePoint first = std::max(now, st->next);
  const TimePoint last = first + st->spacing * static_cast<int64_t>(n - 1);
  st->next = last + st->spacing;
  return last;
}

}  // namespace icmp
