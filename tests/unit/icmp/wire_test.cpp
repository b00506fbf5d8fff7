// The engine's pure parts: checksum, request layout, reply decoding, the
// kernel timestamp, RTT arithmetic, summaries, batches and addresses.
#include "icmp/wire.h"

#include <sys/socket.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "icmp/addr.h"
#include "icmp/ping.h"

namespace {

using icmp::Addr;
using icmp::ReplyKind;
using Bytes = std::vector<uint8_t>;

// In the first case the 16-bit words 0x0001, 0xf203, 0xf4f5 and 0xf6f7 add up to 0x2ddf0; folding
// the carry gives 0xddf2, whose complement is 0x220d. An empty input sums to zero, hence 0xffff.
TEST(Checksum, Rfc1071) {
  const std::pair<Bytes, uint16_t> cases[] = {
      {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x220d},  // the RFC's worked example
      {{}, 0xffff},
      {{0x01}, 0xfeff},  // odd length: padded with a zero byte
      {{0xff, 0xff}, 0x0000},
      {{0xff, 0xff, 0x00, 0x01}, 0xfffe},  // carry folded back in
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(icmp::Checksum(in), want) << ::testing::PrintToString(in);
}

// Identifier and sequence number go out in network byte order, so 0x1234 must appear as 0x12 then
// 0x34 whatever the host's byte order. The payload starts right after the 8-byte ICMP header.
TEST(Packet, Layout) {
  auto v4 = icmp::packet(4, 0x1234, 0xabcd);
  EXPECT_EQ(v4[0], 8);
  EXPECT_EQ(v4[1], 0);
  EXPECT_EQ(v4[4], 0x12);
  EXPECT_EQ(v4[5], 0x34);
  EXPECT_EQ(v4[6], 0xab);
  EXPECT_EQ(v4[7], 0xcd);
  EXPECT_EQ(std::string(v4.begin() + 8, v4.end()), "velto-probe echo request");
  // A correct checksum makes the whole message sum to zero.
  EXPECT_EQ(icmp::Checksum(v4), 0);
  EXPECT_NE(v4[2] | v4[3], 0);

  // Family 0 is expected to give the same ICMPv6 request as 6.
  for (int family : {6, 0}) {
    auto v6 = icmp::packet(family, 0x1234, 7);
    EXPECT_EQ(v6[0], 128) << family;
    EXPECT_EQ(v6[2], 0);
    EXPECT_EQ(v6[3], 0);  // the kernel fills the ICMPv6 checksum in
    EXPECT_EQ(v6[7], 7);
  }
}

// A request renumbered in place carries the checksum a full sum would give,
// whatever the old and new numbers (both wrap ends, carries through every
// byte, the identifier's worst cases).
TEST(Checksum, AdjustedOnRenumberingMatchesFullSum) {
  const uint16_t ids[] = {0x0000, 0x0001, 0x7fff, 0xf7ff, 0xffff, 0x1234};
  const uint16_t seqs[] = {0x0000, 0x0001, 0x00ff, 0x0100, 0x7fff, 0x8000, 0xfffe, 0xffff, 0xabcd};
  for (int family : {4, 6}) {
    for (uint16_t id : ids) {
      for (uint16_t from : seqs) {
        auto p = icmp::packet(family, id, from);
        for (uint16_t to : seqs) {
          // The same buffer is renumbered again and again, so an error in one adjustment would
          // carry into the next. In a failure message `from` is the number the packet was built
          // with, not the one just replaced.
          icmp::SetSequence(p, family, to);
          EXPECT_EQ(p, icmp::packet(family, id, to)) << family << " id " << id << " " << from << " -> " << to;
        }
      }
    }
  }
  // Every sequence number in turn, as the engine does from one template.
  const auto tmpl = icmp::packet(4, 0x9abc, 0);
  // The counter is 32 bits wide because a uint16_t would wrap from 0xffff to 0 and the loop would
  // not end.
  for (uint32_t seq = 0; seq <= 0xffff; ++seq) {
    auto p = tmpl;
    icmp::SetSequence(p, 4, static_cast<uint16_t>(seq));
    ASSERT_EQ(icmp::Checksum(p), 0) << seq;
  }
  // RFC 1624's own example: a word 0x5555 becoming 0x3285 in a header with
  // checksum 0xdd2f yields 0x0000, which equation 2 of RFC 1141 gets wrong.
  EXPECT_EQ(icmp::ChecksumAdjust(0xdd2f, 0x5555, 0x3285), 0x0000);
}

// An IPv4 datagram: a header of `words` 32-bit words (options as NOPs),
// then the ICMP message.
Bytes v4dgram(int words, Bytes msg) {
  Bytes d(static_cast<size_t>(words) * 4, 1);
  // Version 4 in the high half, the header length in words in the low half: 5 words give 0x45, 15
  // give 0x4f. Four bits hold no more than 15, so `words` must stay within that.
  d[0] = static_cast<uint8_t>(0x40 | words);
  d.insert(d.end(), msg.begin(), msg.end());
  return d;
}
// Bytes not set here stay 0xee, the checksum among them. The table below still expects kEchoReply
// for such messages, so parseReply is not expected to check the sum. `len` must be at least 2.
Bytes msg(uint8_t type, uint16_t id, uint16_t seq, size_t len = 32) {
  Bytes m(len, 0xee);
  m[0] = type;
  m[1] = 0;
  // A shorter message has no room for these fields; writing them would run past the vector.
  if (len >= 8) {
    m[4] = id >> 8;
    m[5] = id & 0xff;
    m[6] = seq >> 8;
    m[7] = seq & 0xff;
  }
  return m;
}

TEST(ParseReply, Table) {
  constexpr uint16_t id = 0x4242;
  struct Case {
    const char* name;
    int family;
    Bytes d;
    ReplyKind want;
    uint16_t seq;
  };
  // Sequence 513 is 0x0201, so swapped bytes would show up as 258. Two cases are 28 bytes long but
  // fail differently: a header of seven words fits and leaves no message, which is kTooShort,
  // while 0x4f claims 60 bytes of header, which is kBadHeaderLength.
  const Case cases[] = {
      {"v4 plain header", 4, v4dgram(5, msg(0, id, 513)), ReplyKind::kEchoReply, 513},
      {"v4 with 8 bytes of options", 4, v4dgram(7, msg(0, id, 9)), ReplyKind::kEchoReply, 9},
      {"v4 with the longest header", 4, v4dgram(15, msg(0, id, 0xffff)), ReplyKind::kEchoReply, 0xffff},
      {"v4 bare 8-byte message", 4, v4dgram(5, msg(0, id, 3, 8)), ReplyKind::kEchoReply, 3},
      {"v4 shorter than a header", 4, Bytes(19, 0x45), ReplyKind::kTooShort, 0},
      {"v4 message of 7 bytes", 4, v4dgram(5, msg(0, id, 1, 7)), ReplyKind::kTooShort, 0},
      {"v4 options cut short", 4, v4dgram(7, {}), ReplyKind::kTooShort, 0},
      {"v4 header length past the end", 4, [] { auto d = v4dgram(5, msg(0, id, 1, 8)); d[0] = 0x4f; return d; }(),
       ReplyKind::kBadHeaderLength, 0},
      {"v4 echo request", 4, v4dgram(5, msg(8, id, 1)), ReplyKind::kNotEchoReply, 0},
      {"v4 unreachable", 4, v4dgram(5, msg(3, id, 1)), ReplyKind::kNotEchoReply, 0},
      {"v4 another process's reply", 4, v4dgram(5, msg(0, id + 1, 1)), ReplyKind::kForeignId, 0},
      {"v6 reply", 6, msg(129, id, 77), ReplyKind::kEchoReply, 77},
      {"v6 v4's reply type", 6, msg(0, id, 77), ReplyKind::kNotEchoReply, 0},
      {"v6 echo request", 6, msg(128, id, 77), ReplyKind::kNotEchoReply, 0},
      {"v6 seven bytes", 6, msg(129, id, 77, 7), ReplyKind::kTooShort, 0},
      {"v6 foreign identifier", 6, msg(129, 0x2424, 77), ReplyKind::kForeignId, 0},
  };
  for (const auto& c : cases) {
    auto r = icmp::parseReply(c.family, c.d, id);
    EXPECT_EQ(icmp::KindText(r.kind), icmp::KindText(c.want)) << c.name;
    if (c.want == ReplyKind::kEchoReply) {
      EXPECT_EQ(r.seq, c.seq) << c.name;
    }
  }
}

// Control data made of messages {level, type, data}.
struct Cmsg {
  int level, type;
  Bytes data;
};
// Each message takes CMSG_SPACE bytes, which includes the padding that aligns the next header,
// while its cmsg_len is CMSG_LEN, without the padding at the end.
Bytes control(const std::vector<Cmsg>& msgs) {
  Bytes out;
  for (const auto& m : msgs) {
    size_t at = out.size();
    out.resize(at + CMSG_SPACE(m.data.size()));
    cmsghdr h{};
    h.cmsg_len = CMSG_LEN(m.data.size());
    h.cmsg_level = m.level;
    h.cmsg_type = m.type;
    std::memcpy(out.data() + at, &h, sizeof(h));
    std::memcpy(out.data() + at + CMSG_LEN(0), m.data.data(), m.data.size());
  }
  return out;
}
// Two 64-bit integers, seconds then nanoseconds, as a 64-bit timespec lies in memory.
Bytes timespecBytes(int64_t ns) {
  int64_t v[2] = {ns / 1'000'000'000, ns % 1'000'000'000};
  Bytes b(16);
  std::memcpy(b.data(), v, 16);
  return b;
}
Cmsg ts(int64_t ns) { return {SOL_SOCKET, SCM_TIMESTAMPNS, timespecBytes(ns)}; }

TEST(KernelTimestamp, Table) {
  const int64_t now = 1'765'771'200'123'456'789;
  const int64_t s = 1'000'000'000;
  struct Case {
    const char* name;
    Bytes ctl;
    int64_t want;
  };
  // Starts as a valid stamp 1000 ns before now, then claims 8 bytes more than the buffer has. A
  // reader that ignored the length would return now - 1000 instead of now.
  Bytes oversize = control({ts(now - 1000)});
  cmsghdr h;
  std::memcpy(&h, oversize.data(), sizeof(h));
  h.cmsg_len = oversize.size() + 8;
  std::memcpy(oversize.data(), &h, sizeof(h));
  Bytes undersize = oversize;
  h.cmsg_len = 4;
  std::memcpy(undersize.data(), &h, sizeof(h));

  // A stamp counts when it lies from 0 to 5 s before now, both ends included; otherwise now is
  // returned. The first full-sized timestamp decides, so a good one behind a rejected one is not
  // used.
  const Case cases[] = {
      {"no control data", {}, now},
      {"kernel time 1 ms earlier", control({ts(now - 1'000'000)}), now - 1'000'000},
      {"equal to now", control({ts(now)}), now},
      {"exactly 5 s earlier", control({ts(now - 5 * s)}), now - 5 * s},
      {"more than 5 s earlier", control({ts(now - 5 * s - 1)}), now},
      {"later than now", control({ts(now + 1)}), now},
      {"other messages skipped", control({{SOL_SOCKET, SO_MARK, Bytes(4)}, {0, SCM_TIMESTAMPNS, timespecBytes(1)},
                                          ts(now - 42)}),
       now - 42},
      {"too short a timestamp is skipped", control({{SOL_SOCKET, SCM_TIMESTAMPNS, Bytes(8)}, ts(now - 7)}), now - 7},
      {"first timestamp rejected, no second look", control({ts(now - 6 * s), ts(now - 7)}), now},
      {"length beyond the buffer", oversize, now},
      {"length below a header", undersize, now},
      {"truncated header", Bytes(7, 0xff), now},
  };
  for (const auto& c : cases) EXPECT_EQ(icmp::kernelTimestamp(c.ctl, now), c.want) << c.name;
}

// The wall-clock difference is used unless it is negative, then the monotonic one, and 0 if that
// is negative too. In the stepped-back case ts - sentReal is -1 s, so 5'002'000'000 -
// 5'000'000'000 ns gives 2 ms.
TEST(RttMs, WallClockFirstMonotonicWhenNegative) {
  struct Case {
    const char* name;
    int64_t ts, sentReal, nowMono, sentMono;
    double want;
    // How many nanoseconds before sentReal the burst began. A reply at 10'000'015'000 is 5'000
    // before the estimate; adding the lead of 20'000 gives 15'000 ns, or 0.015 ms.
    int64_t lead = 0;
  };
  const Case cases[] = {
      {"kernel receive time", 10'001'500'000, 10'000'000'000, 99, 0, 1.5},
      {"wall clock stepped back", 9'000'000'000, 10'000'000'000, 5'002'000'000, 5'000'000'000, 2.0},
      {"both negative", 9'000'000'000, 10'000'000'000, 1, 2, 0.0},
      {"burst: after the estimate", 10'000'050'000, 10'000'020'000, 99, 0, 0.03, 20'000},
      {"burst: before the estimate, timed from the burst", 10'000'015'000, 10'000'020'000, 99, 0, 0.015, 20'000},
      {"burst: at the burst's start", 10'000'000'000, 10'000'020'000, 99, 0, 0.0, 20'000},
      {"burst: before the burst, the clock stepped", 9'000'000'000, 10'000'020'000, 5'002'000'000, 5'000'000'000, 2.0,
       20'000},
      {"sub-microsecond kept", 10'000'000'123, 10'000'000'000, 0, 0, 0.000123},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(icmp::rttMs(c.ts, c.sentReal, c.nowMono, c.sentMono, c.lead), c.want) << c.name;
}

TEST(Summarize, Table) {
  // NaN stands for a lost request: it counts as sent but not as received.
  const double L = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> rtts;
    icmp::Result want;
  };
  // Jitter is the mean absolute difference between neighbouring replies once losses are dropped:
  // 1, 4, 2 give (3 + 2) / 2 = 2.5. 2.0625 is exact in binary, so its rounding case is a true
  // half.
  const Case cases[] = {
      {"one lost of four", {10.0, L, 12.0, 11.0}, {4, 3, 10.0, 11.0, 12.0, 1.5}},
      {"one reply: jitter 0, not absent", {L, 7.5, L}, {3, 1, 7.5, 7.5, 7.5, 0.0}},
      {"no reply", {L, L}, {2, 0, {}, {}, {}, {}}},
      {"nothing planned", {}, {0, 0, {}, {}, {}, {}}},
      {"rounded to 3 decimals", {1.23456}, {1, 1, 1.235, 1.235, 1.235, 0.0}},
      {"halves away from zero", {2.0625, 2.0625}, {2, 2, 2.063, 2.063, 2.063, 0.0}},
      {"jitter skips losses", {1.0, L, L, 4.0, 2.0}, {5, 3, 1.0, 2.333, 4.0, 2.5}},
  };
  for (const auto& c : cases) {
    auto got = icmp::Summarize(c.rtts);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Summarize, JsonNullsWhenNothingReceived) {
  std::string s;
  common::json::Writer w(&s);
  icmp::WriteJSON(w, icmp::Summarize(std::vector<double>{std::nan(""), std::nan("")}));
  EXPECT_EQ(s, R"({"sent":2,"recv":0,"min":null,"avg":null,"max":null,"jitter":null})");
  s.clear();
  common::json::Writer w2(&s);
  icmp::WriteJSON(w2, icmp::Summarize(std::vector<double>{0.25, 0.5}));
  EXPECT_EQ(s, R"({"sent":2,"recv":2,"min":0.25,"avg":0.375,"max":0.5,"jitter":0.25})");
}

std::vector<Addr> addrs(int n) {
  std::vector<Addr> v;
  for (int i = 0; i < n; ++i) v.push_back(Addr::V4(127, 0, static_cast<uint8_t>(i / 250), static_cast<uint8_t>(1 + i % 250)));
  return v;
}

TEST(Batches, Sizes) {
  struct Case {
    int n, size;
    std::vector<size_t> want;
  };
  // A size of zero or below gives batches of 500, so 1001 addresses with -4 make 500, 500 and 1.
  // An empty list gives no batch rather than an empty one.
  const Case cases[] = {
      {7, 3, {3, 3, 1}}, {1000, 0, {500, 500}}, {1001, -4, {500, 500, 1}}, {0, 10, {}}, {5, 10, {5}}, {4, 1, {1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    auto list = addrs(c.n);
    auto got = icmp::Batches(list, c.size);
    std::vector<size_t> sizes;
    std::vector<Addr> joined;
    for (const auto& b : got) {
      sizes.push_back(b.size());
      joined.insert(joined.end(), b.begin(), b.end());
    }
    EXPECT_EQ(sizes, c.want) << c.n << "/" << c.size;
    EXPECT_EQ(joined, list) << "consecutive, in order";
  }
}

TEST(Addr, ParseAndPrint) {
  struct Case {
    const char* in;
    int family;  // 0: rejected
    const char* out;
  };
  const Case cases[] = {
      {"127.0.0.1", 4, "127.0.0.1"},
      {"::1", 6, "::1"},
      {"2001:DB8::0:1", 6, "2001:db8::1"},
      {"::ffff:192.0.2.1", 6, "::ffff:192.0.2.1"},  // stays IPv6
      {"", 0, ""},
      {"1.2.3", 0, ""},
      {" 1.2.3.4", 0, ""},
      {"fe80::1%eth0", 0, ""},
      {"example.org", 0, ""},
  };
  for (const auto& c : cases) {
    auto a = Addr::Parse(c.in);
    if (c.family == 0) {
      EXPECT_FALSE(a) << c.in;
      continue;
    }
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->Family(), c.family) << c.in;
    EXPECT_EQ(a->String(), c.out);
  }
  // The highest IPv4 address sorts before the lowest IPv6 one, so the family decides the order
  // first.
  EXPECT_LT(*Addr::Parse("255.255.255.255"), *Addr::Parse("::"));
  EXPECT_NE(*Addr::Parse("0.0.0.1"), *Addr::Parse("::1"));
  // Equal addresses must hash alike however they were built, or lookups in hashed containers would
  // miss.
  EXPECT_EQ(std::hash<Addr>{}(*Addr::Parse("192.0.2.1")), std::hash<Addr>{}(Addr::V4(192, 0, 2, 1)));
}

}  // namespace
