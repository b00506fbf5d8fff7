// The bytes of ICMP echo traffic: building requests, decoding replies and
// reading the kernel's receive timestamp. Everything here is a pure function
// over bytes and clock readings, so that it can be checked case by case
// without sockets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace icmp {

// Every echo request is this long: 8 bytes of header and 24 of payload.
inline constexpr size_t kPacketLen = 32;
inline constexpr std::string_view kPayload = "velto-probe echo request";

// The 16-bit Internet checksum (RFC 1071): big-endian words summed with the
// carries folded back, complemented. An odd trailing byte counts as the high
// byte of a word padded with zero.
uint16_t Checksum(std::span<const uint8_t> b);

// The echo request with identifier `id` and sequence number `seq`: type 8
// with its checksum for family 4, type 128 with checksum 0 (the kernel fills
// it in) for any other family.
std::array<uint8_t, kPacketLen> packet(int family, uint16_t id, uint16_t seq);

// The checksum `sum` of a message after one of its 16-bit words changed from
// `oldWord` to `newWord`, without summing the message again (RFC 1624,
// equation 3: HC' = ~(~HC + ~m + m')).
uint16_t ChecksumAdjust(uint16_t sum, uint16_t oldWord, uint16_t newWord);

// Turns a request made by `packet` into the same request with sequence
// number `seq`: the sequence bytes change and, for family 4, the checksum is
// adjusted to match.
void SetSequence(std::span<uint8_t, kPacketLen> pkt, int family, uint16_t seq);

// What a received datagram turned out to be.
enum class ReplyKind {
  kEchoReply,        // ours: `seq` is valid
  kTooShort,         // shorter than an IPv4 header or an ICMP header
  kBadHeaderLength,  // IPv4 header length beyond the datagram
  kNotEchoReply,     // another ICMP type
  kForeignId,        // an echo reply carrying someone else's identifier
};
std::string_view KindText(ReplyKind k);

struct Reply {
  ReplyKind kind = ReplyKind::kTooShort;
  uint16_t seq = 0;
};

// Decodes what a raw socket of `family` delivered: for family 4 the IPv4
// header (with any options) followed by the ICMP message, otherwise the
// ICMPv6 message alone. Only echo replies carrying `id` are ours.
Reply parseReply(int family, std::span<const uint8_t> datagram, uint16_t id);

// The receive time of a datagram in nanoseconds of the real-time clock: the
// first SCM_TIMESTAMPNS message of the control data when it lies between 0
// and 5 s before `nowNs`, otherwise `nowNs` (also without control data or
// when the control data does not parse).
int64_t kernelTimestamp(std::span<const uint8_t> control, int64_t nowNs);

// Round-trip time in milliseconds from the receive time `tsReal` and the
// send time `sentReal` (real-time clock, ns). A negative result (the wall
// clock stepped back) falls back to the monotonic readings; a value still
// negative becomes 0.
//
// A request sent in a burst has an estimated send time, `lead` ns after the
// burst began. A reply stamped after the burst began but before that
// estimate left earlier than estimated: it is timed from the burst's start.
double rttMs(int64_t tsReal, int64_t sentReal, int64_t nowMono, int64_t sentMono, int64_t lead = 0);

}  // namespace icmp
