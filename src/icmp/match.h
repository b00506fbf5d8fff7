// How one reply to one of our requests counts: on time, late, a duplicate,
// past the late limit, or not at all. A pure function over the request's
// state and the reply's timing, so that every case can be checked without
// sockets.
//
// On time: the reply was matched while its call still waited for replies.
// Late (only with a late limit): matched after the call had returned, with a
// round trip of at most the limit. A request answered once (on time or late)
// that gets another reply has a duplicate; it is counted once per request and
// never as received. Without a late limit (0), replies after the call
// returned and duplicates count for nothing, as they always did.
#pragma once

#include <cstdint>

namespace icmp {

// Per-request state bits, kept by the engine for each request it sent.
inline constexpr uint8_t kOnTimeBit = 1;  // an on-time reply was taken
inline constexpr uint8_t kLateBit = 2;    // a late reply was taken
inline constexpr uint8_t kDupBit = 4;     // a second reply came

enum class Verdict {
  kIgnored,  // not ours to count (unsent request, counting off, a third reply)
  kOnTime,   // a received reply: its time goes into the call's summary
  kLate,     // a late reply: counted and timed apart from the summary
  kDup,      // the request's first duplicate
  kTooLate,  // past the late limit: the request stays lost
};

// Judges one reply and updates `state`. `sent`: the request went out;
// `waiting`: its call still collects replies; `rttNs`: the reply's round trip;
// `tmaxNs`: the late limit, 0 for none. A duplicate after the limit is
// too late as well.
Verdict Judge(uint8_t& state, bool sent, bool waiting, int64_t rttNs, int64_t tmaxNs);

}  // namespace icmp
