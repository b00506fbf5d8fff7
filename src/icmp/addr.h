// IP address values for the ICMP engine.
//
// An Addr is an IPv4 or IPv6 address kept in its own family (an IPv4 address
// is 4 bytes, never IPv4-mapped IPv6). It is a small value: comparable,
// hashable and printable, so that it can key result maps.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace icmp {

class Addr {
 public:
  // The invalid address (neither family).
  Addr() = default;

  // Parses dotted IPv4 or textual IPv6 ("::ffff:1.2.3.4" stays IPv6).
  static std::optional<Addr> Parse(std::string_view text);
  static Addr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // From 4 (IPv4) or 16 (IPv6) bytes in network order.
  static Addr FromBytes(std::span<const uint8_t> b);

  bool Valid() const { return len_ != 0; }
  bool Is4() const { return len_ == 4; }
  bool Is6() const { return len_ == 16; }
  // 4 for IPv4, 6 for IPv6, 0 for the invalid address.
  int Family() const { return len_ == 4 ? 4 : len_ == 16 ? 6 : 0; }
  std::span<const uint8_t> Bytes() const { return {b_.data(), len_}; }
  std::string String() const;
  size_t Hash() const;

  // Orders IPv4 before IPv6, then by bytes.
  auto operator<=>(const Addr&) const = default;

 private:
  uint8_t len_ = 0;
  std::array<uint8_t, 16> b_{};
};

inline std::ostream& operator<<(std::ostream& os, const Addr& a) { return os << a.String(); }

}  // namespace icmp

template <>
struct std::hash<icmp::Addr> {
  size_t operator()(const icmp::Addr& a) const noexcept { return a.Hash(); }
};

template <>
struct fmt::formatter<icmp::Addr> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const icmp::Addr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
