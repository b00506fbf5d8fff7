/*
 * Turns address text or raw bytes into one value whose stored length, 4 or 16, picks the family
 * when it is printed; Parse and V4 both build it through FromBytes.
 */
#include "icmp/addr.h"

#include <arpa/inet.h>

#include <cstring>

namespace icmp {

std::optional<Addr> Addr::Parse(std::string_view text) {
  // inet_pton needs a terminated string; no address text is longer than this.
  char buf[INET6_ADDRSTRLEN + 1];
  // At most 46 characters pass, which leaves the last byte of buf for the terminator.
  if (text.empty() || text.size() >= sizeof(buf)) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  uint8_t b[16];
  if (inet_pton(AF_INET, buf, b) == 1) return FromBytes({b, 4});
  if (inet_pton(AF_INET6, buf, b) == 1) return FromBytes({b, 16});
  return std::nullopt;
}

Addr Addr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t v[4] = {a, b, c, d};
  return FromBytes(v);
}

Addr Addr::FromBytes(std::span<const uint8_t> b) {
  Addr a;
  // A wrong length gives the default value, not an error.
  if (b.size() != 4 && b.size() != 16) return a;
  a.len_ = static_cast<uint8_t>(b.size());
  std::memcpy(a.b_.data(), b.data(), b.size());
  return a;
}

std::string Addr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (len_ == 4 && inet_ntop(AF_INET, b_.data(), buf, sizeof(buf))) return buf;
  if (len_ == 16 && inet_ntop(AF_INET6, b_.data(), buf, sizeof(buf))) return buf;
  return "invalid IP";
}

size_t Addr::Hash() const {
  // FNV-1a over the length and the bytes in use.
  uint64_t h = 1469598103934665603ull ^ len_;
  // The length is already mixed in, so equal leading bytes of different families start from
  // different states.
  for (size_t i = 0; i < len_; ++i) {
    h ^= b_[i];
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

}  // namespace icmp
