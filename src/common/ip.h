// IP addresses and prefixes as values: parsing, the canonical text (dotted
// quad; RFC 5952 compressed lower case for IPv6), IPv4-mapped unwrapping,
// prefix containment, and the conversion to and from socket addresses. An
// IP is small, ordered (IPv4 before IPv6, then by bytes), hashable and
// printable, so that it can key maps; an IPv4 address is 4 bytes, never
// IPv4-mapped IPv6 unless parsed as such.
#pragma once

#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace common {

class IP {
 public:
  IP() = default;
  // Parses a bare address ("192.0.2.1", "2001:db8::1"); no zone, no port.
  static std::optional<IP> Parse(std::string_view text);
  static IP V4(uint32_t hostOrder);
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return V4((uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d);
  }
  static IP FromBytes(const uint8_t* bytes, bool v6);

  bool Is4() const { return !v6_; }
  bool Is6() const { return v6_; }
  int Family() const { return v6_ ? 6 : 4; }
  bool IsV4Mapped() const;
  // ::ffff:a.b.c.d becomes a.b.c.d; anything else is returned unchanged.
  IP Unmap() const;
  // 4 or 16 bytes in network order.
  const uint8_t* Bytes() const { return b_.data(); }
  size_t Size() const { return v6_ ? 16 : 4; }
  uint32_t V4HostOrder() const;

  std::string String() const;
  size_t Hash() const;

  auto operator<=>(const IP& o) const = default;

 private:
  bool v6_ = false;
  std::array<uint8_t, 16> b_{};
};

inline std::ostream& operator<<(std::ostream& os, const IP& ip) { return os << ip.String(); }

// The socket address of ip and port; returns its length.
socklen_t ToSockaddr(const IP& ip, uint16_t port, sockaddr_storage& ss);
// The address of an IPv4 or IPv6 socket address; none for other families or
// a length too short for the family.
std::optional<IP> FromSockaddr(const sockaddr* sa, socklen_t len);

class Prefix {
 public:
  // "10.0.0.0/8", "2001:db8::/32"; a bare address is a full-length prefix.
  static std::optional<Prefix> Parse(std::string_view text);
  Prefix(IP base, int bits);

  bool Contains(const IP& ip) const;
  const IP& Base() const { return base_; }
  int Bits() const { return bits_; }
  std::string String() const;

 private:
  IP base_;
  int bits_ = 0;
};

}  // namespace common

template <>
struct std::hash<common::IP> {
  size_t operator()(const common::IP& ip) const noexcept { return ip.Hash(); }
};

template <>
struct fmt::formatter<common::IP> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const common::IP& ip, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(ip.String(), ctx);
  }
};
