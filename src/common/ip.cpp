// IP addresses and prefixes: parsing, canonical text and containment.
#include "common/ip.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace common {

// Converts addresses between text, raw bytes and socket structures, and tests them against
// prefixes. Each way of building an IP fills b_ from the front in network order and leaves the
// unused bytes of an IPv4 address zero; the defaulted comparison covers the whole array and relies
// on that. Prefix::Parse builds on IP::Parse, and Contains compares the raw bytes of two addresses
// of the same family. Input that does not parse gives an empty optional.
std::optional<IP> IP::Parse(std::string_view text) {
  // The size test leaves room for the terminating zero in buf. An embedded zero byte would make
  // inet_pton stop early and accept whatever stood before it.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  IP ip;
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, ip.b_.data()) != 1) return std::nullopt;
    return ip;
  }
  if (inet_pton(AF_INET6, buf, ip.b_.data()) != 1) return std::nullopt;
  ip.v6_ = true;
  return ip;
}

// Shifts rather than a memory copy give the same bytes on any host: 0xC0000201 becomes 192.0.2.1.
IP IP::V4(uint32_t h) {
  IP ip;
  ip.b_[0] = static_cast<uint8_t>(h >> 24);
  ip.b_[1] = static_cast<uint8_t>(h >> 16);
  ip.b_[2] = static_cast<uint8_t>(h >> 8);
  ip.b_[3] = static_cast<uint8_t>(h);
  return ip;
}

// bytes must hold 16 bytes for IPv6 and 4 otherwise.
IP IP::FromBytes(const uint8_t* bytes, bool v6) {
  IP ip;
  ip.v6_ = v6;
  std::memcpy(ip.b_.data(), bytes, v6 ? 16 : 4);
  return ip;
}

bool IP::IsV4Mapped() const {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return v6_ && std::memcmp(b_.data(), kPrefix, 12) == 0;
}

IP IP::Unmap() const { return IsV4Mapped() ? FromBytes(b_.data() + 12, false) : *this; }

// Meaningful for IPv4 only; for IPv6 it returns just the first four bytes.
uint32_t IP::V4HostOrder() const {
  return (uint32_t{b_[0]} << 24) | (uint32_t{b_[1]} << 16) | (uint32_t{b_[2]} << 8) | b_[3];
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(v6_ ? AF_INET6 : AF_INET, b_.data(), buf, sizeof buf)) return "";
  return buf;
}

size_t IP::Hash() const {
  // FNV-1a over the family and the bytes in use.
  uint64_t h = 1469598103934665603ull ^ (v6_ ? 16u : 4u);
  // Leaving out the unused bytes keeps equal addresses at equal hashes, as those bytes are zero in
  // both.
  for (size_t i = 0; i < Size(); ++i) {
    h ^= b_[i];
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

socklen_t ToSockaddr(const IP& ip, uint16_t port, sockaddr_storage& ss) {
  // Also clears the fields not set below, such as the IPv6 flow label and scope id.
  std::memset(&ss, 0, sizeof ss);
  if (ip.Is4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    std::memcpy(&a->sin_addr, ip.Bytes(), 4);
    return sizeof(sockaddr_in);
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  std::memcpy(&a->sin6_addr, ip.Bytes(), 16);
  return sizeof(sockaddr_in6);
}

// The length is checked before the cast so that no bytes beyond the given structure are read. The
// port is ignored, and an IPv4-mapped address stays IPv6 until Unmap is called.
std::optional<IP> FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto& a = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
    return IP::FromBytes(reinterpret_cast<const uint8_t*>(&a), false);
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    return IP::FromBytes(reinterpret_cast<const uint8_t*>(&a), true);
  }
  return std::nullopt;
}

Prefix::Prefix(IP base, int bits) : base_(base), bits_(bits) {}

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  auto slash = text.find('/');
  // Without a slash, substr takes the whole text and bits stays at the full length.
  auto ip = IP::Parse(text.substr(0, slash));
  if (!ip) return std::nullopt;
  int max = ip->Is6() ? 128 : 32;
  int bits = max;
  if (slash != std::string_view::npos) {
    auto n = text.substr(slash + 1);
    if (n.empty() || n.size() > 3) return std::nullopt;
    auto r = std::from_chars(n.data(), n.data() + n.size(), bits);
    // std::from_chars accepts a minus sign and stops at the first non-digit, hence the tests for
    // "-1" and "24x".
    if (r.ec != std::errc() || r.ptr != n.data() + n.size() || bits < 0 || bits > max) return std::nullopt;
  }
  return Prefix(*ip, bits);
}

bool Prefix::Contains(const IP& ip) const {
  if (ip.Is6() != base_.Is6()) return false;
  const uint8_t* a = base_.Bytes();
  const uint8_t* b = ip.Bytes();
  int full = bits_ / 8, rest = bits_ % 8;
  if (std::memcmp(a, b, static_cast<size_t>(full)) != 0) return false;
  // Besides being done, a full-length prefix must stop here: for a /128, full is 16, one past the
  // last byte. A /0 compares no bytes and also returns true.
  if (rest == 0) return true;
  // For a /20, full is 2 and rest is 4, so the mask 0xF0 compares the upper half of the third
  // byte.
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

std::string Prefix::String() const { return base_.String() + "/" + std::to_string(bits_); }

}  // namespace common
