// The kick server on loopback: exact replies, keep-alive, deadlines that
// cut off trickling clients, and the cap on open connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "agentd/kick.h"
#include "config/home_fixture.h"
#include "config/local.h"

namespace {

const std::string kToken = "velto_" + std::string(48, 'd');

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads until the peer closes (or the 10 s receive limit).
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string kickRequest(const std::string& key, bool close = true, const std::string& nonce = "") {
  int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  static int seq = 0;
  std::string n = nonce.empty() ? "n" + std::to_string(++seq) : nonce;
  std::string body = R"({"ts":)" + std::to_string(ts) + R"(,"nonce":")" + n + R"("})";
  return "POST /kick HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nX-Velto-Sign: " +
         agentd::Sign(key, ts, n) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n" + body;
}

class ServerTest : public HomeTest {
 protected:
  void start(agentd::ServerLimits lim = {}) {
    std::promise<int> bound;
    auto fut = bound.get_future();
    agentd::ServeOptions opt;
    opt.limits = lim;
    opt.host = "127.0.0.1";
    opt.onListen = [&bound](int p) { bound.set_value(p); };
    th_ = std::thread([this, opt] { (void)agentd::Serve(common::Ctx(stop_.get_token()), 0, kToken, opt); });
    port_ = fut.get();
  }
  void TearDown() override {
    stop_.request_stop();
    if (th_.joinable()) th_.join();
    HomeTest::TearDown();
  }
  std::string exchange(const std::string& req) {
    int fd = dial(port_);
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    auto r = readAll(fd);
    ::close(fd);
    return r;
  }

  std::string key_ = config::KickKey(kToken);
  std::stop_source stop_;
  std::thread th_;
  int port_ = 0;
};


TEST_F(ServerTest, RepliesExactly) {
  start();
  EXPECT_EQ(exchange(kickRequest(key_)),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                std::to_string(24 + config::Version().size()) + "\r\n\r\n{\"ok\":true,\"version\":\"" +
                config::Version() + "\"}");
  EXPECT_EQ(exchange("GET /kick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: "
            "21\r\n\r\n{\"error\":\"not found\"}");
  auto r = exchange("POST /kick HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\n{x}");
  EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "{\"error\":\"bad body\"}");
}

TEST_F(ServerTest, KeepAliveServesRequestsInTurn) {
  start();
  int fd = dial(port_);
  std::string two = kickRequest(key_, false) + kickRequest(key_, true);
  ::send(fd, two.data(), two.size(), MSG_NOSIGNAL);
  auto r = readAll(fd);
  ::close(fd);
  size_t n = 0;
  for (size_t at = 0; (at = r.find("HTTP/1.1 200 OK", at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(n, 2u) << r;
}

TEST_F(ServerTest, LongBodyIsReadOnlyToItsLimit) {
  start();
  std::string body = R"({"ts":1,"nonce":"x","pad":")" + std::string(1 << 20, 'x') + "\"}";
  auto r = exchange("POST /kick HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
  EXPECT_NE(r.find("400 Bad Request"), std::string::npos) << r.substr(0, 200);
  EXPECT_NE(r.find("Connection: close"), std::string::npos) << "the unread rest is not taken as a request";
}

TEST_F(ServerTest, TricklingClientsAreCutOffAtTheirDeadline) {
  start({.header = std::chrono::milliseconds(300), .request = std::chrono::milliseconds(600)});
  // One byte every 100 ms of a request that would take 4 s: the header
  // deadline closes the connection long before, without a reply.
  int fd = dial(port_);
  std::string req = kickRequest(key_);
  bool closed = false;
  for (size_t i = 0; i < 40 && !closed; ++i) {
    if (::send(fd, &req[i], 1, MSG_NOSIGNAL) != 1) closed = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char c;
    if (::recv(fd, &c, 1, MSG_DONTWAIT) == 0) closed = true;
  }
  EXPECT_TRUE(closed) << "cut off before the 40th of its ~200 bytes";
  ::close(fd);
  // Headers in time, body trickled past the request deadline.
  fd = dial(port_);
  std::string head = req.substr(0, req.find("\r\n\r\n") + 4);
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string r;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (::send(fd, "{", 1, MSG_NOSIGNAL) != 1) break;
  }
  EXPECT_EQ(readAll(fd), "");
  ::close(fd);
}

TEST_F(ServerTest, ConnectionsAboveTheCapAreClosedAtOnce) {
  start({.maxConnections = 4});
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) held.push_back(dial(port_));
  // Let the server accept them before the fifth arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int extra = dial(port_);
  EXPECT_EQ(readAll(extra), "");
  ::close(extra);
  ::close(held.back());
  held.pop_back();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_NE(exchange(kickRequest(key_)).find("200 OK"), std::string::npos);
  for (int fd : held) ::close(fd);
}

TEST_F(ServerTest, SlowClientsDoNotHoldUpAGenuineKick) {
  start();
  std::vector<int> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(dial(port_));
    ::send(slow.back(), "POST /kick HTTP/1.1\r\n", 21, MSG_NOSIGNAL);
  }
  for (int round = 0; round < 5; ++round) {
    for (int fd : slow) ::send(fd, "X", 1, MSG_NOSIGNAL);
    // Answered while every slow client is still connected (their header
    // deadline is 5 s away): the server never waits on one of them.
    auto r = exchange(kickRequest(key_));
    EXPECT_NE(r.find("200 OK"), std::string::npos) << round;
  }
  for (int fd : slow) ::close(fd);
}

TEST(Serve, ReportsAPortInUse) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 1);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  agentd::ServeOptions opt;
  opt.host = "127.0.0.1";
  auto st = agentd::Serve(common::Ctx(), ntohs(a.sin_port), kToken, opt);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("in use"), std::string::npos) << st.error().text();
  ::close(fd);
}

}  // namespace
