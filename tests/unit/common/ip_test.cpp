/*
 * Converts IP addresses to socket addresses and back, and checks their order, hashing and printed
 * form. Both families share one value type, so the tests look for places where IPv4 and IPv6 could
 * be confused.
 */
#include "common/ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include <unordered_set>

namespace common {
namespace {

// An address and port go into a socket address and come back unchanged.
TEST(IP, SocketAddressRoundTrip) {
  struct Case {
    const char* ip;
    uint16_t port;
    int family;
    socklen_t len;
  };
  // The IPv4-mapped address must stay IPv6: turning it into plain IPv4 would change the family,
  // the length and the value that comes back.
  for (auto c : {Case{"192.0.2.7", 443, AF_INET, sizeof(sockaddr_in)},
                 Case{"2001:db8::7", 53, AF_INET6, sizeof(sockaddr_in6)},
                 Case{"::ffff:192.0.2.7", 0, AF_INET6, sizeof(sockaddr_in6)}}) {
    SCOPED_TRACE(c.ip);
    sockaddr_storage ss;
    // Filled with a non-zero pattern so that a family, port or address left unwritten does not
    // pass as zero.
    std::memset(&ss, 0xa5, sizeof ss);
    auto ip = *IP::Parse(c.ip);
    socklen_t len = ToSockaddr(ip, c.port, ss);
    EXPECT_EQ(len, c.len);
    EXPECT_EQ(ss.ss_family, c.family);
    uint16_t port = c.family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                        : reinterpret_cast<sockaddr_in6&>(ss).sin6_port;
    // Socket addresses hold the port in network byte order.
    EXPECT_EQ(ntohs(port), c.port);
    auto back = FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, ip);
  }
}

TEST(IP, SocketAddressesThatAreNotIP) {
  sockaddr_storage ss{};
  socklen_t len = ToSockaddr(*IP::Parse("2001:db8::1"), 1, ss);
  // One byte less than sockaddr_in6 is refused, though the family field is intact.
  EXPECT_FALSE(FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len - 1)) << "too short for its family";
  EXPECT_FALSE(FromSockaddr(nullptr, len));
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_FALSE(FromSockaddr(reinterpret_cast<sockaddr*>(&un), sizeof un));
}

// As a map key: IPv4 before IPv6, equal addresses hash alike, the families
// never collide on the same bytes.
TEST(IP, KeysMaps) {
  auto p = [](const char* s) { return *IP::Parse(s); };
  EXPECT_LT(p("255.255.255.255"), p("::"));
  EXPECT_EQ(p("192.0.2.1"), IP::V4(192, 0, 2, 1));
  EXPECT_EQ(IP::V4(192, 0, 2, 1).Family(), 4);
  EXPECT_EQ(p("::1").Family(), 6);
  // Two of the three are the same IPv4 address, while ::1 ends in the same bytes but stays apart,
  // which leaves 2.
  std::unordered_set<IP> set = {p("0.0.0.1"), p("::1"), IP::V4(0, 0, 0, 1)};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(fmt::format("{}", p("2001:DB8::1")), "2001:db8::1");
}

}  // namespace
}  // namespace common
