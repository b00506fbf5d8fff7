// The engine against a target on the far end of a veth link, in namespaces
// this test makes: a userspace responder that delays, drops, duplicates,
// answers with a foreign identifier or with IP options, and nft rules that
// drop requests. Needs root; the namespaces are deleted again afterwards.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "icmp/ping.h"
#include "netns_fixture.h"

namespace {

using namespace std::chrono_literals;
using icmp::Addr;
using icmptest::A;
using Clock = std::chrono::steady_clock;

class Netns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!icmptest::IsRoot()) GTEST_SKIP() << "network namespaces and raw sockets need root";
    if (!common::LookPath("ip")) GTEST_SKIP() << "iproute2 (ip) not installed";
    net_ = std::make_unique<icmptest::NetnsPair>(3);
    auto st = net_->Create();
    ASSERT_TRUE(st) << st.error().text();
    p4_ = open(4);
    p6_ = open(6);
    ASSERT_TRUE(p4_ && p6_);
    // Wait until both families get through (link up, neighbours resolved).
    ASSERT_TRUE(warm(*p4_, net_->t4));
    ASSERT_TRUE(warm(*p6_, net_->t6));
  }
  void TearDown() override {
    if (p4_) p4_->Close();
    if (p6_) p6_->Close();
    net_.reset();  // deletes the namespaces, also after a failure
  }

  std::shared_ptr<icmp::Pinger> open(int family, const std::string& src = "") {
    auto p = net_->NewPinger(family, src);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : nullptr;
  }
  static bool warm(icmp::Pinger& p, const std::vector<Addr>& t) {
    for (int i = 0; i < 50; ++i) {
      bool all = true;
      for (const auto& [ip, r] : p.Ping(common::Ctx(), t, 1, 1ms, 200ms)) all = all && r.Recv == 1;
      if (all) return true;
    }
    return false;
  }
  // Hands the target over to the userspace responder.
  std::unique_ptr<icmptest::Responder> respond(int family, std::vector<std::string> args) {
    auto st = net_->KernelEcho(false);
    EXPECT_TRUE(st) << st.error().text();
    args.insert(args.begin(), {"--family", std::to_string(family)});
    auto r = std::make_unique<icmptest::Responder>(net_->target, args);
    EXPECT_TRUE(r->WaitReady()) << "responder did not start";
    return r;
  }
  icmp::Pinger& pinger(int family) { return family == 4 ? *p4_ : *p6_; }
  const std::vector<Addr>& targets(int family) { return family == 4 ? net_->t4 : net_->t6; }

  std::unique_ptr<icmptest::NetnsPair> net_;
  std::shared_ptr<icmp::Pinger> p4_, p6_;
};

TEST_F(Netns, DelayedRepliesAreTimedFromSendToArrival) {
  for (int family : {4, 6}) {
    auto r = respond(family, {"--delay-us", "20000"});
    auto res = pinger(family).Ping(common::Ctx(), targets(family), 5, 20ms, 1s);
    ASSERT_EQ(res.size(), 3u);
    for (const auto& [ip, got] : res) {
      EXPECT_EQ(got.Sent, 5) << ip;
      EXPECT_EQ(got.Recv, 5) << ip;
      ASSERT_TRUE(got.Min && got.Avg && got.Max) << ip;
      EXPECT_GE(*got.Min, 20.0) << ip << ": a reply cannot beat the injected delay";
      // Timed from each request's own send, not from the start of the call
      // (which would add up to 80 ms by the fifth round); generous beyond
      // that, since the machine may be busy or instrumented.
      EXPECT_LT(*got.Max, 20.0 + 60.0) << ip;
    }
  }
}

TEST_F(Netns, UnansweredShareCountsAsLoss) {
  for (int family : {4, 6}) {
    auto r = respond(family, {"--drop-every", "4"});
    std::vector<Addr> one = {targets(family)[0]};
    auto got = pinger(family).Ping(common::Ctx(), one, 20, 5ms, 500ms)[one[0]];
    EXPECT_EQ(got.Sent, 20) << family;
    EXPECT_EQ(got.Recv, 15) << family;
  }
}

TEST_F(Netns, DuplicateRepliesCountOnce) {
  for (int family : {4, 6}) {
    auto r = respond(family, {"--dup", "3"});
    for (const auto& [ip, got] : pinger(family).Ping(common::Ctx(), targets(family), 10, 5ms, 1s)) {
      EXPECT_EQ(got.Sent, 10) << ip;
      EXPECT_EQ(got.Recv, 10) << ip;
    }
  }
}

TEST_F(Netns, ForeignIdentifierIsIgnored) {
  {
    auto r = respond(4, {"--foreign", "1"});
    for (const auto& [ip, got] : pinger(4).Ping(common::Ctx(), targets(4), 3, 5ms, 300ms))
      EXPECT_EQ(got, (icmp::Result{3, 0, {}, {}, {}, {}})) << ip;
  }
  // A foreign reply at once, ours 15 ms later: only ours is taken.
  for (int family : {4, 6}) {
    auto r = respond(family, {"--foreign", "2", "--delay-us", "15000"});
    for (const auto& [ip, got] : pinger(family).Ping(common::Ctx(), targets(family), 4, 5ms, 1s)) {
      EXPECT_EQ(got.Recv, 4) << ip;
      ASSERT_TRUE(got.Min) << ip;
      EXPECT_GE(*got.Min, 15.0) << ip;
    }
  }
}

TEST_F(Netns, Ipv4ReplyWithIpOptionsIsParsed) {
  auto r = respond(4, {"--ip-options", "--delay-us", "2000"});
  for (const auto& [ip, got] : pinger(4).Ping(common::Ctx(), targets(4), 4, 5ms, 1s)) {
    EXPECT_EQ(got.Recv, 4) << ip;
    ASSERT_TRUE(got.Min);
    EXPECT_GE(*got.Min, 2.0);
  }
}

TEST_F(Netns, ReplyAfterItsCallReturnedIsIgnored) {
  auto r = respond(4, {"--delay-us", "300000"});
  std::vector<Addr> one = {targets(4)[0]};
  auto first = pinger(4).Ping(common::Ctx(), one, 2, 10ms, 100ms)[one[0]];
  EXPECT_EQ(first.Recv, 0);
  // The first call's replies arrive during this one and must not count.
  auto second = pinger(4).Ping(common::Ctx(), one, 2, 10ms, 1s)[one[0]];
  EXPECT_EQ(second.Recv, 2);
  ASSERT_TRUE(second.Min);
  EXPECT_GE(*second.Min, 300.0);
}

// A reply that arrives shortly before the call's wait ends, while the
// receive thread lets replies gather after reading an earlier one, is on
// time: the call reads it before it stops waiting. Two targets 2.5 ms apart
// (one tick at this pace), answered 92 ms late, with a 100 ms wait: the
// second reply comes 8 ms before the end, within the 20 ms pause that
// follows the first and ends 9.5 ms after the wait.
TEST_F(Netns, ReplyJustBeforeTheWaitEndsIsOnTime) {
  auto r = respond(4, {"--delay-us", "92000"});
  const std::vector<Addr> two = {targets(4)[0], targets(4)[1]};
  for (int i = 0; i < 5; ++i) {
    for (const auto& [ip, got] : pinger(4).Ping(common::Ctx(), two, 1, 2ms, 100ms)) {
      EXPECT_EQ(got.Recv, 1) << ip << " try " << i;
    }
  }
}

// With a late limit the same slow replies are late, not lost: they reach the
// tally after the call returned, apart from the on-time figures; beyond the
// limit they stay lost. Duplicates count once per request.
TEST_F(Netns, RepliesAfterTheWaitAreLateWithinTheLimit) {
  auto r = respond(4, {"--delay-us", "300000", "--dup", "2"});
  std::vector<Addr> one = {targets(4)[0]};
  struct Case {
    std::chrono::milliseconds tmax, timeout;
    int recv, late, dup;
  };
  const Case cases[] = {
      {1000ms, 100ms, 0, 2, 2},  // late, each with its duplicate
      {200ms, 100ms, 0, 0, 0},   // past the limit: lost, duplicates too
      {1000ms, 1000ms, 2, 0, 2},  // on time: the duplicates show in the result itself
  };
  for (const auto& c : cases) {
    auto tally = std::make_shared<icmp::LateTally>();
    auto t0 = Clock::now();
    auto res = pinger(4).Ping(common::Ctx(), one, 2, 10ms, c.timeout, {.tmax = c.tmax, .late = tally});
    EXPECT_LT(Clock::now() - t0, c.timeout + 250ms) << "late replies do not hold the call up";
    ASSERT_EQ(res[one[0]].Late, 0) << "nothing is late while the call waits";
    EXPECT_EQ(res[one[0]].Tmax, std::chrono::duration<double>(c.tmax).count());
    std::this_thread::sleep_until(tally->Final());
    tally->AddTo(res);
    const auto& got = res[one[0]];
    EXPECT_EQ(got.Sent, 2) << c.tmax;
    EXPECT_EQ(got.Recv, c.recv) << c.tmax;
    EXPECT_EQ(got.Min.has_value(), c.recv > 0) << "on-time figures only";
    EXPECT_EQ(got.Late, c.late) << c.tmax;
    EXPECT_EQ(got.Dup, c.dup) << c.tmax;
    ASSERT_EQ(got.LateRtts.size(), static_cast<size_t>(c.late));
    for (double rtt : got.LateRtts) EXPECT_GE(rtt, 300.0);
  }
}

TEST_F(Netns, NftDropRulesInTheTargetNamespace) {
  const auto t4 = targets(4), t6 = targets(6);
  auto rules = std::filesystem::temp_directory_path() / fmt::format("icmp-nft-{}.nft", ::getpid());
  {
    std::ofstream f(rules);
    f << "table inet vtest {\n"
      << "  chain in {\n"
      << "    type filter hook input priority 0; policy accept;\n"
      << "    ip daddr " << t4[0] << " icmp type echo-request drop\n"
      << "    ip daddr " << t4[1] << " icmp type echo-request numgen inc mod 2 == 0 drop\n"
      << "    ip6 daddr " << t6[0] << " icmpv6 type echo-request drop\n"
      << "  }\n"
      << "}\n";
  }
  auto st = net_->InTarget({"nft", "-f", rules.string()});
  std::filesystem::remove(rules);
  ASSERT_TRUE(st) << st.error().text();

  auto r4 = pinger(4).Ping(common::Ctx(), t4, 10, 5ms, 500ms);
  EXPECT_EQ(r4[t4[0]].Recv, 0);
  EXPECT_EQ(r4[t4[1]].Recv, 5);
  EXPECT_EQ(r4[t4[2]].Recv, 10);
  auto r6 = pinger(6).Ping(common::Ctx(), t6, 4, 5ms, 500ms);
  EXPECT_EQ(r6[t6[0]], (icmp::Result{4, 0, {}, {}, {}, {}}));
  EXPECT_EQ(r6[t6[1]].Recv, 4);
}

TEST_F(Netns, SourceBindingAndNoRouteOut) {
  auto bound = open(4, "10.200.0.1");
  ASSERT_TRUE(bound);
  for (const auto& [ip, got] : bound->Ping(common::Ctx(), targets(4), 2, 5ms, 1s)) EXPECT_EQ(got.Recv, 2) << ip;
  bound->Close();

  auto missing = net_->NewPinger(4, "10.200.0.99");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "bind 10.200.0.99: cannot assign requested address");

  // Nothing routes beyond the link: the sends fail, the requests count as
  // lost and the call does not wait for replies that cannot come.
  std::vector<Addr> away = {A("10.201.0.1"), A("198.51.100.1")};
  auto t0 = Clock::now();
  for (const auto& [ip, got] : pinger(4).Ping(common::Ctx(), away, 2, 5ms, 3s))
    EXPECT_EQ(got, (icmp::Result{2, 0, {}, {}, {}, {}})) << ip;
  EXPECT_LT(Clock::now() - t0, 2s);
}

}  // namespace

namespace {

// Requests the kernel refuses (here: no route to the address) are lost and
// counted by errno, for the diagnosis of a degradation; taking the counts
// starts them again.
TEST_F(Netns, RefusedSendsAreCountedByErrno) {
  EXPECT_TRUE(p4_->TakeSendErrors().empty());
  const std::vector<Addr> nowhere{A("11.99.0.1")};
  auto r = p4_->Ping(common::Ctx(), nowhere, 3, 1ms, 100ms);
  EXPECT_EQ(r.at(nowhere[0]).Recv, 0);
  auto errors = p4_->TakeSendErrors();
  EXPECT_EQ(errors, (std::map<int, int>{{ENETUNREACH, 3}}));
  EXPECT_TRUE(p4_->TakeSendErrors().empty());
}

}  // namespace
