// The kick server on loopback: exact replies, keep-alive, deadlines that
// cut off trickling clients, answers to bodies too long, and which
// connection makes room at the caps on open connections.
#include <arpa/inet.h>
#include <poll.h>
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

// A connection from `from` (every 127.0.0.0/8 address is loopback).
int dial(int port, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (from) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0) << from;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads until the peer closes (or the 10 s receive limit); `reset` tells
// whether the connection ended with a reset.
std::string readAll(int fd, bool* reset = nullptr) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (reset) *reset = n < 0 && errno == ECONNRESET;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Sends all of `data`; false when the connection broke on the way.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
  return n;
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
  void stop() {
    stop_.request_stop();
    if (th_.joinable()) th_.join();
    stop_ = std::stop_source();
  }
  void TearDown() override {
    stop();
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

// A client that sends its whole body before it reads: the answer comes
// after the server stopped reading, and must reach it rather than a reset
// for the bytes the server never read.
TEST_F(ServerTest, BodiesTooLongAreAnsweredNotReset) {
  start();
  const std::string mib(1 << 20, 'x');
  std::string chunked;
  for (size_t at = 0; at < mib.size(); at += 1 << 16) chunked += "10000\r\n" + mib.substr(at, 1 << 16) + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string head, body, want;
    bool unread = true;  // the answer closes the connection
  } cases[] = {
      {"1 MiB", "POST /kick HTTP/1.1\r\nContent-Length: 1048576\r\n", mib, "{\"error\":\"bad body\"}"},
      {"one byte too many, all read", "POST /kick HTTP/1.1\r\nContent-Length: 4097\r\n", mib.substr(0, 4097),
       "{\"error\":\"bad body\"}", false},
      {"two bytes too many", "POST /kick HTTP/1.1\r\nContent-Length: 4098\r\n", mib.substr(0, 4098),
       "{\"error\":\"bad body\"}"},
      {"1 MiB in chunks", "POST /kick HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", chunked,
       "{\"error\":\"bad body\"}"},
      {"1 MiB to another path", "POST /other HTTP/1.1\r\nContent-Length: 1048576\r\n", mib,
       "{\"error\":\"not found\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = dial(port_);
    std::string req = c.head + "Host: x\r\n\r\n" + c.body;
    // The first 64 KiB, then a pause for the answer, then the rest.
    ASSERT_TRUE(sendAll(fd, std::string_view(req).substr(0, 1 << 16)));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(sendAll(fd, std::string_view(req).substr(std::min(req.size(), size_t{1} << 16))));
    ::shutdown(fd, SHUT_WR);
    bool reset = false;
    auto r = readAll(fd, &reset);
    ::close(fd);
    EXPECT_FALSE(reset);
    EXPECT_EQ(r.find("Connection: close") != std::string::npos, c.unread) << "the unread rest is not taken as a request";
    EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), c.want) << r.substr(0, 200);
  }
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

// At a cap the new connection is taken and the connection that has waited
// longest for its request is closed: the oldest of the new one's source at
// the per-source cap, the server's oldest at the total cap. A kept-alive
// connection counts from its last answer. The survivors still answer.
TEST_F(ServerTest, AtTheCapsTheLongestWaitingConnectionMakesRoom) {
  struct Held {
    const char* from;
    bool kick;  // a kept-alive kick once all are open: it counts from its answer
  };
  struct Case {
    const char* name;
    agentd::ServerLimits lim;
    std::vector<Held> held;
    const char* newcomer;
    size_t closed;  // index into held
  } cases[] = {
      {"total cap", {.maxConnections = 3, .maxPerSource = 3}, {{"127.0.0.2"}, {"127.0.0.3"}, {"127.0.0.3"}},
       "127.0.0.1", 0},
      {"total cap, a kept-alive one answered last",
       {.maxConnections = 3, .maxPerSource = 3},
       {{"127.0.0.2", true}, {"127.0.0.3"}, {"127.0.0.3"}},
       "127.0.0.1", 1},
      {"per-source cap", {.maxConnections = 8, .maxPerSource = 2}, {{"127.0.0.2"}, {"127.0.0.3"}, {"127.0.0.3"}},
       "127.0.0.3", 1},
      {"per-source cap, the source's oldest", {.maxConnections = 8, .maxPerSource = 2},
       {{"127.0.0.3"}, {"127.0.0.2"}, {"127.0.0.2"}}, "127.0.0.2", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.lim);
    std::vector<int> held;
    for (const auto& h : c.held) held.push_back(dial(port_, h.from));
    for (size_t i = 0; i < held.size(); ++i) {
      if (!c.held[i].kick) continue;
      std::string buf, req = kickRequest(key_, false);
      ::send(held[i], req.data(), req.size(), MSG_NOSIGNAL);
      char tmp[512];
      while (buf.find("\"}") == std::string::npos) {
        ssize_t n = ::read(held[i], tmp, sizeof tmp);
        ASSERT_GT(n, 0);
        buf.append(tmp, static_cast<size_t>(n));
      }
    }
    int fresh = dial(port_, c.newcomer);
    std::string req = kickRequest(key_);
    ::send(fresh, req.data(), req.size(), MSG_NOSIGNAL);
    EXPECT_NE(readAll(fresh).find("200 OK"), std::string::npos);
    ::close(fresh);
    EXPECT_EQ(readAll(held[c.closed]), "") << "closed without an answer";
    for (size_t i = 0; i < held.size(); ++i) {
      if (i != c.closed) {
        req = kickRequest(key_);
        ::send(held[i], req.data(), req.size(), MSG_NOSIGNAL);
        EXPECT_NE(readAll(held[i]).find("200 OK"), std::string::npos) << "held " << i;
      }
      ::close(held[i]);
    }
    stop();
  }
}

TEST_F(ServerTest, AKeptAliveConnectionEndsAfterItsRequestLimit) {
  start({.maxRequests = 3});
  int fd = dial(port_);
  std::string five;
  for (int i = 0; i < 5; ++i) five += kickRequest(key_, false);
  ::send(fd, five.data(), five.size(), MSG_NOSIGNAL);
  bool reset = false;
  auto r = readAll(fd, &reset);
  ::close(fd);
  EXPECT_EQ(count(r, "200 OK"), 3u) << r;
  EXPECT_EQ(count(r, "Connection: close"), 1u) << "the third answer says so";
  EXPECT_FALSE(reset) << "the two unanswered requests are drained";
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
