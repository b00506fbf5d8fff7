// IP addresses and prefixes as values: parsing, the canonical text (dotted
// quad; RFC 5952 compressed lower case for IPv6), IPv4-mapped unwrapping and
// prefix containment.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

class IP {
 public:
  IP() = default;
  // Parses a bare address ("192.0.2.1", "2001:db8::1"); no zone, no port.
  static std::optional<IP> Parse(std::string_view text);
  static IP V4(uint32_t hostOrder);
  static IP FromBytes(const uint8_t* bytes, bool v6);

  bool Is4() const { return !v6_; }
  bool Is6() const { return v6_; }
  bool IsV4Mapped() const;
  // ::ffff:a.b.c.d becomes a.b.c.d; anything else is returned unchanged.
  IP Unmap() const;
  // 4 or 16 bytes in network order.
  const uint8_t* Bytes() const { return b_.data(); }
  size_t Size() const { return v6_ ? 16 : 4; }
  uint32_t V4HostOrder() const;

  std::string String() const;

  auto operator<=>(const IP& o) const = default;

 private:
  bool v6_ = false;
  std::array<uint8_t, 16> b_{};
};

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
