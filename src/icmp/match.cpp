// Judging replies: see match.h.
#include "icmp/match.h"

namespace icmp {

Verdict Judge(uint8_t& state, bool sent, bool waiting, int64_t rttNs, int64_t tmaxNs) {
  if (!sent) return Verdict::kIgnored;
  // While the call waits the limit is not applied: a 900 ms reply under a 500 ms limit is still on
  // time.
  const bool inTime = waiting || rttNs <= tmaxNs;
  if (state & (kOnTimeBit | kLateBit)) {
    // A third reply stops here, because the second set kDupBit.
    if (tmaxNs <= 0 || (state & kDupBit)) return Verdict::kIgnored;
    if (!inTime) return Verdict::kTooLate;
    state |= kDupBit;
    return Verdict::kDup;
  }
  if (waiting) {
    state |= kOnTimeBit;
    return Verdict::kOnTime;
  }
  if (tmaxNs <= 0) return Verdict::kIgnored;
  if (!inTime) return Verdict::kTooLate;
  state |= kLateBit;
  return Verdict::kLate;
}

}  // namespace icmp
