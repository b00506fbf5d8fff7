// Judging replies by their timing: on time while the call waits, late or
// lost after it returned, duplicates once per request, and nothing new at
// all without a late limit.
#include "icmp/match.h"

#include <gtest/gtest.h>

namespace {

using icmp::Verdict;
// Times are in nanoseconds. The 64-bit type matters because 3000 * ms is 3,000,000,000, which does
// not fit in a 32-bit int.
constexpr int64_t ms = 1'000'000;

// Turns a verdict into a word so that a failed EXPECT_STREQ prints "late" against "dup" rather
// than bare enum values. A new verdict needs its own case here, or it comes out as "?".
const char* text(Verdict v) {
  switch (v) {
    case Verdict::kIgnored: return "ignored";
    case Verdict::kOnTime: return "on time";
    case Verdict::kLate: return "late";
    case Verdict::kDup: return "dup";
    case Verdict::kTooLate: return "too late";
  }
  return "?";
}

// One request's replies in arrival order, judged one after the other.
TEST(Judge, RepliesOfOneRequest) {
  struct Reply {
    bool waiting;  // the call still waits
    int64_t rtt;
    Verdict want;
  };
  struct Case {
    const char* name;
    // Largest round trip still judged late, inclusive: 3000 * ms passes and one nanosecond more is
    // too late. Zero turns late and duplicate judging off. It does not bound a first reply while
    // the call waits, so 900 ms is on time under a 500 ms limit.
    int64_t tmax;
    bool sent;
    std::vector<Reply> replies;
    // Bits left after the last reply. Ignored and too-late replies add none, so a late reply
    // followed by one past the limit leaves kLateBit alone.
    uint8_t wantState;
  };
  const Case cases[] = {
      {"on time", 0, true, {{true, 5 * ms, Verdict::kOnTime}}, icmp::kOnTimeBit},
      {"off: after the wait is lost", 0, true, {{false, 1500 * ms, Verdict::kIgnored}}, 0},
      {"off: duplicates count for nothing",
       0,
       true,
       {{true, 5 * ms, Verdict::kOnTime}, {true, 6 * ms, Verdict::kIgnored}, {false, 7 * ms, Verdict::kIgnored}},
       icmp::kOnTimeBit},
      {"never sent", 3000 * ms, false, {{true, 1 * ms, Verdict::kIgnored}, {false, 1 * ms, Verdict::kIgnored}}, 0},
      {"on time however slow while waiting", 500 * ms, true, {{true, 900 * ms, Verdict::kOnTime}}, icmp::kOnTimeBit},
      {"late within the limit", 3000 * ms, true, {{false, 1200 * ms, Verdict::kLate}}, icmp::kLateBit},
      {"late at exactly the limit", 3000 * ms, true, {{false, 3000 * ms, Verdict::kLate}}, icmp::kLateBit},
      {"past the limit stays lost", 3000 * ms, true, {{false, 3000 * ms + 1, Verdict::kTooLate}}, 0},
      {"lost, then nothing revives it",
       3000 * ms,
       true,
       {{false, 4000 * ms, Verdict::kTooLate}, {false, 5000 * ms, Verdict::kTooLate}},
       0},
      {"duplicate while waiting, counted once",
       3000 * ms,
       true,
       {{true, 5 * ms, Verdict::kOnTime}, {true, 6 * ms, Verdict::kDup}, {true, 7 * ms, Verdict::kIgnored}},
       icmp::kOnTimeBit | icmp::kDupBit},
      {"duplicate of an on-time reply after the call returned",
       3000 * ms,
       true,
       {{true, 5 * ms, Verdict::kOnTime}, {false, 1100 * ms, Verdict::kDup}},
       icmp::kOnTimeBit | icmp::kDupBit},
      {"duplicate of a late reply, never received",
       3000 * ms,
       true,
       {{false, 1100 * ms, Verdict::kLate}, {false, 1101 * ms, Verdict::kDup}, {false, 1102 * ms, Verdict::kIgnored}},
       icmp::kLateBit | icmp::kDupBit},
      {"duplicate past the limit",
       3000 * ms,
       true,
       {{false, 2000 * ms, Verdict::kLate}, {false, 3500 * ms, Verdict::kTooLate}},
       icmp::kLateBit},
  };
  for (const auto& c : cases) {
    // Starts at zero for each case and is then carried through all its replies, since Judge
    // updates it in place. That memory is what makes a second reply a duplicate and a third one
    // ignored.
    uint8_t state = 0;
    for (size_t i = 0; i < c.replies.size(); ++i) {
      const auto& r = c.replies[i];
      EXPECT_STREQ(text(icmp::Judge(state, c.sent, r.waiting, r.rtt, c.tmax)), text(r.want))
          << c.name << ", reply " << i;
    }
    EXPECT_EQ(state, c.wantState) << c.name;
  }
}

}  // namespace
