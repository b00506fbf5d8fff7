// The engine on real raw sockets over loopback: 127.0.0.0/8 answers on every
// address and ::1 answers for IPv6. Needs root (raw sockets).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cmath>
#include <cstring>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "icmp/ping.h"
#include "netns_fixture.h"

namespace {

using namespace std::chrono_literals;
using icmp::Addr;
using icmp::Pinger;
using icmptest::A;
using Clock = std::chrono::steady_clock;

std::vector<Addr> loopbackTargets(int n, int third = 0) {
  std::vector<Addr> v;
  for (int i = 0; i < n; ++i)
    v.push_back(Addr::V4(127, static_cast<uint8_t>(third), static_cast<uint8_t>(i / 250), static_cast<uint8_t>(1 + i % 250)));
  return v;
}

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!icmptest::IsRoot()) GTEST_SKIP() << "raw sockets need root";
  }
  std::shared_ptr<Pinger> open(int family, const std::string& src = "") {
    auto p = Pinger::New(family, src);
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    return p ? *p : nullptr;
  }
};

// Every target answered every request, with sane times.
void expectComplete(const icmp::Results& res, const std::vector<Addr>& targets, int count) {
  ASSERT_EQ(res.size(), std::set<Addr>(targets.begin(), targets.end()).size());
  for (const auto& t : targets) {
    auto it = res.find(t);
    ASSERT_NE(it, res.end()) << t;
    const auto& r = it->second;
    EXPECT_EQ(r.Sent, count) << t;
    EXPECT_EQ(r.Recv, count) << t;
    ASSERT_TRUE(r.Min && r.Avg && r.Max && r.Jitter) << t;
    EXPECT_GE(*r.Min, 0);
    EXPECT_LE(*r.Min, *r.Avg);
    EXPECT_LE(*r.Avg, *r.Max);
    EXPECT_LT(*r.Max, 500) << "loopback answers in well under a second";
  }
}

TEST_F(Loopback, AnswersOnManyV4AddressesAndV6) {
  auto p4 = open(4);
  ASSERT_TRUE(p4);
  std::vector<Addr> t4 = {A("127.0.0.1"), A("127.0.0.2"), A("127.1.2.3"), A("127.255.0.9")};
  expectComplete(p4->Ping(common::Ctx(), t4, 3, 20ms, 1s), t4, 3);

  auto p6 = Pinger::New(6, "");
  ASSERT_TRUE(p6) << p6.error().text();
  std::vector<Addr> t6 = {A("::1")};
  expectComplete((*p6)->Ping(common::Ctx(), t6, 3, 20ms, 1s), t6, 3);
}

TEST_F(Loopback, BoundSourceReceivesItsReplies) {
  auto p = open(4, "127.0.0.2");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Src, "127.0.0.2");
  std::vector<Addr> t = {A("127.0.0.1"), A("127.0.0.3")};
  expectComplete(p->Ping(common::Ctx(), t, 2, 10ms, 1s), t, 2);
  auto p6 = open(6, "::1");
  ASSERT_TRUE(p6);
  std::vector<Addr> t6 = {A("::1")};
  expectComplete(p6->Ping(common::Ctx(), t6, 2, 10ms, 1s), t6, 2);
}

TEST_F(Loopback, NewFailuresSayWhy) {
  struct Case {
    int family;
    const char* src;
    const char* want;  // regular expression over the whole text
  };
  const Case cases[] = {
      {4, "not-an-ip", R"(bad source "not-an-ip")"},
      {6, "fe80::1%lo", R"(bad source "fe80::1%lo")"},
      {4, "192.0.2.77", R"(bind 192\.0\.2\.77: .+)"},  // not an address of this host
      {4, "::1", R"(bind ::1: address family not supported by protocol)"},  // other family
      {6, "127.0.0.1", R"(bind 127\.0\.0\.1: .+)"},
  };
  for (const auto& c : cases) {
    auto p = Pinger::New(c.family, c.src);
    ASSERT_FALSE(p) << c.src;
    EXPECT_TRUE(std::regex_match(p.error().text(), std::regex(c.want))) << p.error().text();
  }
}

TEST_F(Loopback, IdentifiersDifferWithinTheProcess) {
  std::set<uint16_t> ids;
  std::vector<std::shared_ptr<Pinger>> keep;
  for (int i = 0; i < 8; ++i) {
    keep.push_back(open(i % 2 ? 6 : 4));
    ASSERT_TRUE(keep.back());
    ids.insert(keep.back()->Id());
  }
  EXPECT_EQ(ids.size(), 8u);
}

TEST_F(Loopback, DegenerateCalls) {
  auto p = open(4);
  ASSERT_TRUE(p);
  std::vector<Addr> t = {A("127.0.0.1")};
  EXPECT_TRUE(p->Ping(common::Ctx(), {}, 3, 10ms, 1s).empty());
  EXPECT_TRUE(p->Ping(common::Ctx(), t, 0, 10ms, 1s).empty());
  EXPECT_TRUE(p->Ping(common::Ctx(), t, -1, 10ms, 1s).empty());
  EXPECT_TRUE(p->PingBatches(common::Ctx(), {}, 3, 0, 10ms, 1s).empty());

  // A target of the other family cannot be sent to: lost, the rest unharmed.
  std::vector<Addr> mixed = {A("::1"), A("127.0.0.1")};
  auto res = p->Ping(common::Ctx(), mixed, 2, 10ms, 300ms);
  EXPECT_EQ(res[A("::1")], (icmp::Result{2, 0, {}, {}, {}, {}}));
  EXPECT_EQ(res[A("127.0.0.1")].Recv, 2);

  // A target listed twice gets one entry, both lists' worth answered.
  std::vector<Addr> twice = {A("127.0.0.1"), A("127.0.0.1")};
  expectComplete(p->Ping(common::Ctx(), twice, 2, 10ms, 1s), twice, 2);
}

TEST_F(Loopback, CancelledCallReportsUnsentAsLost) {
  auto p = open(4);
  ASSERT_TRUE(p);
  auto t = loopbackTargets(3);

  std::stop_source already;
  already.request_stop();
  for (const auto& [ip, r] : p->Ping(common::Ctx(already.get_token()), t, 4, 10ms, 1s))
    EXPECT_EQ(r, (icmp::Result{4, 0, {}, {}, {}, {}})) << ip;

  // Stopped during the second round of ten, 1 s apart: returns at once.
  std::stop_source mid;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(1500ms);
    mid.request_stop();
  });
  auto t0 = Clock::now();
  auto res = p->Ping(common::Ctx(mid.get_token()), t, 10, 1s, 5s);
  EXPECT_LT(Clock::now() - t0, 4s);
  ASSERT_EQ(res.size(), 3u);
  for (const auto& [ip, r] : res) {
    EXPECT_EQ(r.Sent, 10) << ip;
    EXPECT_GE(r.Recv, 1) << ip;
    EXPECT_LE(r.Recv, 2) << ip;
  }

  // A context deadline ends the wait and the sending the same way.
  auto t1 = Clock::now();
  auto late = p->Ping(common::Ctx().WithTimeout(300ms), t, 10, 1s, 5s);
  EXPECT_LT(Clock::now() - t1, 3s);
  ASSERT_EQ(late.size(), 3u);
  EXPECT_EQ(late[t[0]].Recv, 1) << "sent before the deadline";
  for (const auto& [ip, r] : late) {
    EXPECT_EQ(r.Sent, 10) << ip;
    EXPECT_LE(r.Recv, 1) << ip;
  }
}

TEST_F(Loopback, CloseIsIdempotentAndLaterCallsLoseEverything) {
  auto p = open(4);
  ASSERT_TRUE(p);
  p->Close();
  p->Close();
  std::vector<Addr> t = {A("127.0.0.1")};
  auto t0 = Clock::now();
  auto res = p->Ping(common::Ctx(), t, 3, 100ms, 2s);
  EXPECT_LT(Clock::now() - t0, 1s) << "nothing to wait for on a closed pinger";
  EXPECT_EQ(res[t[0]], (icmp::Result{3, 0, {}, {}, {}, {}}));
}

TEST_F(Loopback, SeveralCallsOnOnePingerDoNotCrossTalk) {
  auto p = open(4);
  ASSERT_TRUE(p);
  // Four callers, overlapping on the same targets, at the same time.
  auto shared = loopbackTargets(20);
  std::vector<std::future<icmp::Results>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return p->Ping(common::Ctx(), shared, 15, 20ms, 1s); }));
  for (auto& c : calls) expectComplete(c.get(), shared, 15);
}

TEST_F(Loopback, TwoPingersInOneProcessDoNotCrossTalk) {
  auto a = open(4), b = open(4);
  ASSERT_TRUE(a && b);
  ASSERT_NE(a->Id(), b->Id());
  auto t = loopbackTargets(30);
  auto fa = std::async(std::launch::async, [&] { return a->Ping(common::Ctx(), t, 10, 20ms, 1s); });
  auto fb = std::async(std::launch::async, [&] { return b->Ping(common::Ctx(), t, 10, 20ms, 1s); });
  expectComplete(fa.get(), t, 10);
  expectComplete(fb.get(), t, 10);
}

TEST_F(Loopback, FpingBesideUsDoesNotCrossTalk) {
  if (!common::LookPath("fping")) GTEST_SKIP() << "fping not installed";
  auto p = open(4);
  ASSERT_TRUE(p);
  auto t = loopbackTargets(10);
  std::vector<std::string> argv = {"fping", "-q", "-C", "40", "-p", "10", "-i", "1"};
  for (const auto& a : t) argv.push_back(a.String());
  auto fp = std::async(std::launch::async, [&] {
    common::ProcessOptions opt;
    opt.timeout = 30s;
    opt.combined = true;
    return common::RunProcess(common::Ctx(), argv, opt);
  });
  std::this_thread::sleep_for(50ms);
  auto res = p->Ping(common::Ctx(), t, 20, 10ms, 1s);
  auto out = fp.get();
  ASSERT_TRUE(out) << out.error().text();
  // fping's own view stays complete: every one of its 40 per target answered.
  EXPECT_EQ(out->exit_code, 0) << out->output;
  std::regex lost(R"(\s-(\s|$))");
  EXPECT_FALSE(std::regex_search(out->output, lost)) << out->output;
  // fping's identifier is its process id; on the rare clash our matching by
  // identifier cannot tell the two apart, so only check the ordinary case.
  expectComplete(res, t, 20);
}

TEST_F(Loopback, BatchesStartTwoHundredMillisecondsApart) {
  auto p = open(4);
  ASSERT_TRUE(p);
  auto t = loopbackTargets(1000);
  auto t0 = Clock::now();
  auto res = p->PingBatches(common::Ctx(), t, 1, 0, 100ms, 1s);
  EXPECT_GE(Clock::now() - t0, 200ms) << "the second batch waits 200 ms";
  expectComplete(res, t, 1);

  // Stopped after 100 ms: the first batch reports all its targets, the
  // second never started and reports none.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto part = p->PingBatches(common::Ctx(stop.get_token()), t, 1, 0, 400ms, 1s);
  ASSERT_EQ(part.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_TRUE(part.count(t[i])) << t[i];
}

// Late counting on: the on-time results are what they were, the extra
// figures appear (and in JSON), the limit is bounded, and the tally's final
// moment lies one limit after the last request.
TEST_F(Loopback, LateCountingKeepsOnTimeResults) {
  auto p = open(4);
  ASSERT_TRUE(p);
  auto t = loopbackTargets(600);
  auto tally = std::make_shared<icmp::LateTally>();
  auto res = p->PingBatches(common::Ctx(), t, 2, 300, 20ms, 1s, {.tmax = 3s, .late = tally});
  const auto returned = Clock::now();
  expectComplete(res, t, 2);
  for (const auto& [ip, r] : res) {
    EXPECT_EQ(r.Tmax, 3.0) << ip;
    EXPECT_EQ(r.Dup, 0) << ip;
  }
  EXPECT_GT(tally->Final(), returned + 2500ms);
  EXPECT_LT(tally->Final(), returned + 3500ms);
  tally->AddTo(res);
  for (const auto& [ip, r] : res) EXPECT_EQ(r.Late, 0) << ip;

  std::string s;
  common::json::Writer w(&s);
  std::vector<Addr> one = {A("127.0.0.1")};
  auto capped = p->Ping(common::Ctx(), one, 1, 1ms, 1s, {.tmax = 60s});
  auto r = capped[one[0]];
  r.Min = r.Avg = r.Max = 0.5;
  r.Jitter = 0.0;
  icmp::WriteJSON(w, r);
  EXPECT_EQ(s, R"({"sent":1,"recv":1,"min":0.5,"avg":0.5,"max":0.5,"jitter":0,"late":0,"dup":0,"tmax":10})");
}

namespace {

// Echo requests to 127.<third>.*.* as loopback carries them, in order, with
// the kernel's time of each: a second raw socket sees every request the
// pinger sends. Gathers until `until`.
std::vector<int64_t> requestTimesNs(int third, Clock::time_point until) {
  std::vector<int64_t> times;
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return times;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  timeval tv{0, 20'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (Clock::now() < until) {
    uint8_t buf[256];
    alignas(cmsghdr) char ctl[64];
    iovec iov{buf, sizeof buf};
    msghdr h{};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = ctl;
    h.msg_controllen = sizeof ctl;
    ssize_t n = ::recvmsg(fd, &h, 0);
    if (n < 28 || buf[16] != 127 || buf[17] != third || buf[20] != 8) continue;  // not our echo request
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      times.push_back(ts.tv_sec * 1'000'000'000LL + ts.tv_nsec);
    }
  }
  ::close(fd);
  return times;
}

}  // namespace

// The pace at a few hundred requests a second (several to a wake-up) and
// at thousands: the k-th request never leaves before k spacings after the
// call began, and no 100 ms holds more requests than the spacing allows,
// give or take one burst, even when the machine stalls the sender.
TEST_F(Loopback, RequestsNeverLeaveBeforeTheirTurn) {
  struct Case {
    int targets, count;
    std::chrono::milliseconds interval;
  } cases[] = {{25, 3, 100ms}, {200, 3, 20ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.targets);
    auto p = open(4);
    ASSERT_TRUE(p);
    auto t = loopbackTargets(c.targets, 19);
    const auto spacingNs = std::chrono::nanoseconds(c.interval).count() / c.targets;
    auto captured = std::async(std::launch::async, requestTimesNs, 19, Clock::now() + c.interval * c.count + 300ms);
    std::this_thread::sleep_for(20ms);  // the capture is listening
    timespec began;
    ::clock_gettime(CLOCK_REALTIME, &began);  // the clock of the capture's times
    expectComplete(p->Ping(common::Ctx(), t, c.count, c.interval, 1s), t, c.count);
    auto times = captured.get();
    ASSERT_EQ(times.size(), static_cast<size_t>(c.targets * c.count));
    const int64_t beganNs = began.tv_sec * 1'000'000'000LL + began.tv_nsec;
    for (size_t k = 0; k < times.size(); ++k)
      EXPECT_GE(times[k] - beganNs, static_cast<int64_t>(k) * spacingNs) << "request " << k;
    // A burst holds the requests of up to two and a half spacings.
    const int64_t window = 100'000'000, allowed = window / spacingNs + 4;
    for (size_t k = 0, e = 0; k < times.size(); ++k) {
      while (e < times.size() && times[e] < times[k] + window) ++e;
      EXPECT_LE(static_cast<int64_t>(e - k), allowed) << "100 ms from request " << k;
    }
  }
}

size_t threadsNow() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(Loopback, HostileCountsAndBatchesAreBounded) {
  auto p = open(4);
  ASSERT_TRUE(p);
  // A count from a hostile center: 2e9 slots would not fit in memory.
  auto one = loopbackTargets(1);
  auto res = p->Ping(common::Ctx(), one, 2000000000, 1ms, 1s);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res.begin()->second.Sent, icmp::kMaxCount);
  EXPECT_EQ(res.begin()->second.Recv, icmp::kMaxCount);

  // Batches of one target each: never more sending threads than kMaxBatches.
  auto t = loopbackTargets(64);
  const size_t before = threadsNow();
  std::atomic<size_t> peak{before};
  std::atomic<bool> done{false};
  std::jthread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), threadsNow());
      std::this_thread::sleep_for(5ms);
    }
  });
  auto all = p->PingBatches(common::Ctx(), t, 1, 1, 10ms, 1s);
  done = true;
  sampler.join();
  expectComplete(all, t, 1);
  EXPECT_LE(peak.load(), before + 1 + icmp::kMaxBatches);  // the sampler, the batches
}

// Close racing running calls: no send after Close (ThreadSanitizer checks the
// protocol), calls end promptly, unsent requests count as lost.
TEST_F(Loopback, CloseDuringPingBatches) {
  for (int round = 0; round < 6; ++round) {
    auto p = open(4);
    ASSERT_TRUE(p);
    auto t = loopbackTargets(1500);
    icmp::Results got;
    std::jthread user([&] { got = p->PingBatches(common::Ctx(), t, 3, 250, 100ms, 2s); });
    auto other = std::async(std::launch::async, [&] { return p->Ping(common::Ctx(), loopbackTargets(5, 9), 50, 10ms, 2s); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + 80 * round));
    auto t0 = Clock::now();
    p->Close();
    EXPECT_LT(Clock::now() - t0, 1s) << "Close does not wait for the calls to end";
    user.join();
    auto o = other.get();
    EXPECT_LT(Clock::now() - t0, 2s) << "calls end soon after Close";
    // Every batch ran (Close lets waiting batches through) and every result
    // counts what was planned.
    EXPECT_EQ(got.size(), t.size());
    int recv = 0;
    for (const auto& [ip, r] : got) {
      EXPECT_EQ(r.Sent, 3);
      EXPECT_LE(r.Recv, 3);
      recv += r.Recv;
    }
    EXPECT_LT(recv, 3 * 1500) << "the close cut the run short";
    for (const auto& [ip, r] : o) EXPECT_LT(r.Recv, 50);
  }
}

// The socket number freed by Close is soon handed out again; a pinger that
// was closed while calls ran must never send through it. The next owner here
// is a raw ICMP socket bound to 127.200.0.99 (no test pings it): a request sent through it would
// carry that source, and its reply would land on it.
TEST_F(Loopback, ClosedSocketNumberReusedElsewhereStaysUntouched) {
  for (int round = 0; round < 20; ++round) {
    auto p = open(4);
    ASSERT_TRUE(p);
    auto t = loopbackTargets(50);
    std::atomic<bool> go{true};
    std::jthread user([&] {
      while (go) p->Ping(common::Ctx(), t, 2, 1ms, 50ms);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round));
    p->Close();
    int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
    ASSERT_GE(fd, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(0x7fc80063);  // 127.200.0.99
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    std::this_thread::sleep_for(20ms);
    go = false;
    user.join();
    std::this_thread::sleep_for(10ms);
    // Only this pinger's identifier counts: other echo traffic on the host
    // may reach any loopback address.
    uint8_t buf[1500];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) {
      size_t hl = static_cast<size_t>(buf[0] & 0x0f) * 4;
      if (static_cast<size_t>(n) < hl + 8) continue;
      uint16_t id = static_cast<uint16_t>(buf[hl + 4] << 8 | buf[hl + 5]);
      EXPECT_NE(id, p->Id()) << "a request went out through someone else's socket";
    }
    ::close(fd);
  }
}

}  // namespace
