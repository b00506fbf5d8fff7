// ICMP echo bytes: requests built, replies decoded, receive timestamps read.
#include "icmp/wire.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace icmp {

uint16_t Checksum(std::span<const uint8_t> b) {
  // A 32-bit sum has room for 65,537 words of 0xffff before it could wrap, so carries may pile up
  // and be folded back once at the end.
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) sum += static_cast<uint32_t>(b[i]) << 8 | b[i + 1];
  if (i < b.size()) sum += static_cast<uint32_t>(b[i]) << 8;
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

std::array<uint8_t, kPacketLen> packet(int family, uint16_t id, uint16_t seq) {
  std::array<uint8_t, kPacketLen> p{};
  p[0] = family == 4 ? 8 : 128;
  p[4] = static_cast<uint8_t>(id >> 8);
  p[5] = static_cast<uint8_t>(id);
  p[6] = static_cast<uint8_t>(seq >> 8);
  p[7] = static_cast<uint8_t>(seq);
  // The copy is bounded by the room after the 8-byte header; a payload shorter than that would
  // leave the zeros of the initialisation behind it.
  std::memcpy(p.data() + 8, kPayload.data(), std::min(kPayload.size(), kPacketLen - 8));
  if (family == 4) {
    // Bytes 2 and 3 are still zero here, as the sum must be taken over the message with an empty
    // checksum field.
    uint16_t c = Checksum(p);
    p[2] = static_cast<uint8_t>(c >> 8);
    p[3] = static_cast<uint8_t>(c);
  }
  return p;
}

uint16_t ChecksumAdjust(uint16_t sum, uint16_t oldWord, uint16_t newWord) {
  uint32_t s = static_cast<uint16_t>(~sum) + static_cast<uint32_t>(static_cast<uint16_t>(~oldWord)) + newWord;
  // Two folds are needed: a sum of 0x1ffff folds to 0x10000, which still carries, and only then to
  // 1. Example: sum 0x1234 with a word going from 1 to 2 gives 0xedcb + 0xfffe + 2 = 0x1edcb,
  // folded 0xedcc, complemented 0x1233.
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s & 0xffff);
}

void SetSequence(std::span<uint8_t, kPacketLen> pkt, int family, uint16_t seq) {
  // The old sequence number has to be read before the bytes are overwritten, since the checksum
  // adjustment below needs both values.
  const auto old = static_cast<uint16_t>(pkt[6] << 8 | pkt[7]);
  pkt[6] = static_cast<uint8_t>(seq >> 8);
  pkt[7] = static_cast<uint8_t>(seq);
  if (family != 4) return;
  const uint16_t c = ChecksumAdjust(static_cast<uint16_t>(pkt[2] << 8 | pkt[3]), old, seq);
  pkt[2] = static_cast<uint8_t>(c >> 8);
  pkt[3] = static_cast<uint8_t>(c);
}

std::string_view KindText(ReplyKind k) {
  switch (k) {
    case ReplyKind::kEchoReply: return "echo reply";
    case ReplyKind::kTooShort: return "too short";
    case ReplyKind::kBadHeaderLength: return "ip header longer than datagram";
    case ReplyKind::kNotEchoReply: return "not an echo reply";
    case ReplyKind::kForeignId: return "foreign identifier";
  }
  return "unknown";
}

Reply parseReply(int family, std::span<const uint8_t> d, uint16_t id) {
  std::span<const uint8_t> msg = d;
  if (family == 4) {
    if (d.size() < 20) return {ReplyKind::kTooShort};
    size_t hl = 4 * static_cast<size_t>(d[0] & 0x0f);
    // With a 24-byte header, a datagram of 22 bytes ends inside the header (kBadHeaderLength),
    // while one of 28 bytes holds the header but only 4 of the 8 ICMP bytes (kTooShort).
    if (d.size() < hl + 8) return {hl > d.size() ? ReplyKind::kBadHeaderLength : ReplyKind::kTooShort};
    msg = d.subspan(hl);
  }
  if (msg.size() < 8) return {ReplyKind::kTooShort};
  if (msg[0] != (family == 4 ? 0 : 129)) return {ReplyKind::kNotEchoReply};
  if ((static_cast<uint16_t>(msg[4]) << 8 | msg[5]) != id) return {ReplyKind::kForeignId};
  return {ReplyKind::kEchoReply, static_cast<uint16_t>(msg[6] << 8 | msg[7])};
}

int64_t kernelTimestamp(std::span<const uint8_t> control, int64_t nowNs) {
  constexpr size_t kHdr = sizeof(cmsghdr);
  constexpr size_t kDataOff = CMSG_ALIGN(sizeof(cmsghdr));
  size_t off = 0;
  while (off + kHdr <= control.size()) {
    cmsghdr h;
    std::memcpy(&h, control.data() + off, kHdr);
    // A length below the header size could leave the offset where it is and loop forever; one
    // beyond the remaining bytes would read past the buffer.
    if (h.cmsg_len < kHdr || h.cmsg_len > control.size() - off) return nowNs;
    size_t dataLen = h.cmsg_len > kDataOff ? h.cmsg_len - kDataOff : 0;
    if (h.cmsg_level == SOL_SOCKET && h.cmsg_type == SCM_TIMESTAMPNS && dataLen >= 16) {
      int64_t sec, nsec;
      std::memcpy(&sec, control.data() + off + kDataOff, 8);
      std::memcpy(&nsec, control.data() + off + kDataOff + 8, 8);
      // Nonsense values must not overflow the arithmetic below.
      if (sec < 0 || sec > INT64_MAX / 1'000'000'000 - 1 || nsec < 0 || nsec >= 1'000'000'000) return nowNs;
      int64_t ts = sec * 1'000'000'000 + nsec;
      int64_t age = nowNs - ts;
      return age >= 0 && age <= 5'000'000'000 ? ts : nowNs;
    }
    size_t next = CMSG_ALIGN(h.cmsg_len);
    if (next > control.size() - off) break;
    off += next;
  }
  return nowNs;
}

double rttMs(int64_t tsReal, int64_t sentReal, int64_t nowMono, int64_t sentMono, int64_t lead) {
  // Example: with sentReal 1,000,000, lead 300,000 and tsReal 900,000 the burst began at 700,000,
  // so the result is 0.2 ms. With lead 0 this branch is never taken.
  if (tsReal < sentReal && tsReal >= sentReal - lead) return static_cast<double>(tsReal - (sentReal - lead)) / 1e6;
  double rtt = static_cast<double>(tsReal - sentReal) / 1e6;
  if (rtt < 0) rtt = static_cast<double>(nowMono - sentMono) / 1e6;
  return rtt < 0 ? 0 : rtt;
}

}  // namespace icmp
