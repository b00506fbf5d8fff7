// The TCP check against banner servers on loopback, a refused port, and
// addresses that time out, are unreachable or have no route inside a network
// namespace of the test's own with no route out.
#include <fmt/format.h>

#include "checks/checks.h"
#include "fixture.h"

namespace {

using namespace checkstest;

// Sends `banner` (maybe nothing), then holds the connection until the client
// closes it or a few seconds pass.
std::function<void(int)> sends(std::string banner) {
  return [banner](int fd) {
    if (!banner.empty()) send(fd, banner.data(), banner.size(), MSG_NOSIGNAL);
    char buf[64];
    pollfd p{fd, POLLIN, 0};
    for (int i = 0; i < 200; ++i) {
      if (poll(&p, 1, 50) > 0 && recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  };
}

checks::CheckResult tcp(const std::string& ip, checks::Params params, common::Ctx c = ctx()) {
  return checks::Run(c, checks::Request{.Type = "tcp", .Address = ip, .IP = ip, .Params = std::move(params)});
}

TEST(TCP, PortRules) {
  TCPServer srv("127.0.0.1", sends(""));
  // The port as text or as a whole fraction dials the same port.
  for (const auto& port : {Json(std::to_string(srv.port())), Json(static_cast<double>(srv.port()))}) {
    auto r = tcp("127.0.0.1", {{"port", port}});
    EXPECT_TRUE(r.OK) << r.Msg;
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(r.IP, "127.0.0.1");
    EXPECT_EQ(r.Msg, "");
    EXPECT_TRUE(r.Detail.empty());
  }
  for (const auto& params : {P(R"({"port":"80a"})"), P(R"({"port":0})"), P("{}")}) {
    auto r = tcp("127.0.0.1", params);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Msg, "port not set");
    EXPECT_EQ(r.Detail.at("error"), "port not set");
    EXPECT_EQ(r.IP, "");
    EXPECT_EQ(r.Ms, 0);
  }
  // A port beyond 16 bits is refused, never cut down to the listening one.
  for (int64_t port : {int64_t{-1}, int64_t{65536} + srv.port()}) {
    auto r = tcp("127.0.0.1", {{"port", port}});
    EXPECT_FALSE(r.OK) << port;
    EXPECT_EQ(r.Msg, "connect failed: invalid port " + std::to_string(port));
    EXPECT_EQ(r.Detail.at("error"), "invalid port " + std::to_string(port));
  }
}

TEST(TCP, IPv6Loopback) {
  std::unique_ptr<TCPServer> srv;
  try {
    srv = std::make_unique<TCPServer>("::1", sends("hello"));
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  auto r = tcp("::1", {{"port", srv->port()}, {"expect_banner", "hello"}});
  EXPECT_TRUE(r.OK) << r.Msg;
  EXPECT_EQ(r.IP, "::1");
}

TEST(TCP, Banners) {
  TCPServer ssh("127.0.0.1", sends("SSH-2.0-Test_1.0\r\n"));
  TCPServer bin("127.0.0.1", sends("220 mail\xff\xfe ready \n"));
  TCPServer big("127.0.0.1", sends(std::string(600, 'B')));

  auto r = tcp("127.0.0.1", {{"port", ssh.port()}, {"expect_banner", "SSH-2.0"}});
  EXPECT_TRUE(r.OK) << r.Msg;
  EXPECT_EQ(r.Detail.at("banner"), "SSH-2.0-Test_1.0");

  r = tcp("127.0.0.1", {{"port", ssh.port()}, {"expect_banner", "ssh"}});
  EXPECT_FALSE(r.OK) << "the banner test is case-sensitive";
  EXPECT_EQ(r.Msg, "banner mismatch: SSH-2.0-Test_1.0");
  EXPECT_EQ(r.Code, 0);

  r = tcp("127.0.0.1", {{"port", bin.port()}, {"read_banner", "yes"}});
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Detail.at("banner"), "220 mail? ready");

  // One read of at most 512 bytes; the message quotes 120 of them.
  r = tcp("127.0.0.1", {{"port", big.port()}, {"expect_banner", "SSH"}});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Detail.at("banner"), std::string(512, 'B'));
  EXPECT_EQ(r.Msg, "banner mismatch: " + std::string(120, 'B') + "…");

  // Without banner parameters nothing is read.
  r = tcp("127.0.0.1", {{"port", ssh.port()}});
  EXPECT_TRUE(r.OK);
  EXPECT_FALSE(r.Detail.contains("banner"));
}

TEST(TCP, SilentServerWaitsOutsideMs) {
  TCPServer quiet("127.0.0.1", sends(""));
  auto t0 = std::chrono::steady_clock::now();
  auto r = tcp("127.0.0.1", {{"port", quiet.port()}, {"read_banner", true}});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Detail.at("banner"), "");
  EXPECT_GE(took, 4900ms) << "the banner wait is 5 s";
  EXPECT_LT(r.Ms, 1000) << "the wait is not part of Ms";

  r = tcp("127.0.0.1", {{"port", quiet.port()}, {"expect_banner", "SSH"}});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Msg, "banner mismatch: ");

  // The caller's deadline ends the wait early.
  t0 = std::chrono::steady_clock::now();
  r = tcp("127.0.0.1", {{"port", quiet.port()}, {"read_banner", true}}, ctx(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_TRUE(r.OK);
}

TEST(TCP, RefusedIs111) {
  int port = freePort();
  auto r = tcp("127.0.0.1", {{"port", port}});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Code, 111);
  EXPECT_EQ(r.IP, "127.0.0.1");
  EXPECT_EQ(r.Msg, fmt::format("connect failed: dial tcp 127.0.0.1:{}: connect: connection refused", port));
  EXPECT_EQ(r.Detail.at("error"), r.Msg.substr(std::string("connect failed: ").size()));
}

TEST(TCP, UnreachableInNamespace) {
  Netns ns;
  if (auto why = ns.tryCreate(); !why.empty()) GTEST_SKIP() << why;
  ns.inside([] {
    // Silently dropped: the caller's deadline ends the connect with 110.
    auto t0 = std::chrono::steady_clock::now();
    auto r = tcp("10.201.0.2", {{"port", 80}}, ctx(2s));
    EXPECT_EQ(r.Code, 110) << r.Msg;
    EXPECT_TRUE(r.Msg.starts_with("connect failed: ")) << r.Msg;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
    EXPECT_GE(r.Ms, 1900);

    // No route at all.
    r = tcp("203.0.113.1", {{"port", 80}});
    EXPECT_EQ(r.Code, 101) << r.Msg;

    // No neighbour answers.
    r = tcp("10.201.0.3", {{"port", 80}});
    EXPECT_EQ(r.Code, 113) << r.Msg;
  });
}

}  // namespace
