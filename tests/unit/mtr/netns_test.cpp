// The host's mtr through a three-namespace topology this test builds:
//
//   probe (11.0.1.2, 2a01:1::2) -- router (11.0.1.1 | 12.0.2.1, 2a01:1::1 | 2a02:2::1) -- target (12.0.2.2, 2a02:2::2)
//
// joined by veth pairs, forwarding on in the router, default routes only
// towards the router, nothing leading out of the topology. The addresses are
// global-looking but exist only inside the namespaces, which are deleted at
// the end. An asn.dat maps the router's side of the probe link to AS 100 and
// the target's link to AS 200. mtr runs from a thread that entered the probe
// namespace (the programs it starts inherit it). A pinned UDP trace is checked
// against packet counters in the router. Needs root.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "common/process.h"
#include "mtr/mtr_internal.h"

namespace {

using namespace std::chrono_literals;

common::Status sh(const std::vector<std::string>& argv) {
  common::ProcessOptions opt;
  opt.timeout = 20s;
  opt.combined = true;
  auto r = common::RunProcess(common::Ctx(), argv, opt);
  if (!r) return common::Fail(r.error());
  if (!r->Success()) return common::Fail("{}: {}: {}", fmt::join(argv, " "), r->Describe(), r->output);
  return common::Ok();
}

class Topology {
 public:
  Topology() {
    static std::atomic<int> n{0};
    std::string base = fmt::format("vmtr{}-{}", ::getpid(), n++);
    probe = base + "p";
    router = base + "r";
    target = base + "t";
  }
  Topology(const Topology&) = delete;
  ~Topology() {
    for (const auto& ns : made_) (void)sh({"ip", "netns", "del", ns});
  }

  common::Status Create() {
    for (const auto& ns : {probe, router, target}) {
      if (auto s = sh({"ip", "netns", "add", ns}); !s) return s;
      made_.push_back(ns);
    }
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "-n", probe, "link", "add", "pr", "type", "veth", "peer", "name", "rp", "netns", router},
        {"ip", "-n", router, "link", "add", "rt", "type", "veth", "peer", "name", "tr", "netns", target},
        {"ip", "-n", probe, "addr", "add", "11.0.1.2/24", "dev", "pr"},
        {"ip", "-n", probe, "addr", "add", "2a01:1::2/64", "dev", "pr", "nodad"},
        {"ip", "-n", router, "addr", "add", "11.0.1.1/24", "dev", "rp"},
        {"ip", "-n", router, "addr", "add", "2a01:1::1/64", "dev", "rp", "nodad"},
        {"ip", "-n", router, "addr", "add", "12.0.2.1/24", "dev", "rt"},
        {"ip", "-n", router, "addr", "add", "2a02:2::1/64", "dev", "rt", "nodad"},
        {"ip", "-n", target, "addr", "add", "12.0.2.2/24", "dev", "tr"},
        {"ip", "-n", target, "addr", "add", "2a02:2::2/64", "dev", "tr", "nodad"},
        {"ip", "-n", probe, "link", "set", "lo", "up"},
        {"ip", "-n", router, "link", "set", "lo", "up"},
        {"ip", "-n", target, "link", "set", "lo", "up"},
        {"ip", "-n", probe, "link", "set", "pr", "up"},
        {"ip", "-n", router, "link", "set", "rp", "up"},
        {"ip", "-n", router, "link", "set", "rt", "up"},
        {"ip", "-n", target, "link", "set", "tr", "up"},
        {"ip", "-n", probe, "route", "add", "default", "via", "11.0.1.1"},
        {"ip", "-n", probe, "-6", "route", "add", "default", "via", "2a01:1::1"},
        {"ip", "-n", target, "route", "add", "default", "via", "12.0.2.1"},
        {"ip", "-n", target, "-6", "route", "add", "default", "via", "2a02:2::1"},
        // Per-namespace settings: forwarding, and every probe answered.
        {"ip", "netns", "exec", router, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1",
         "net.ipv6.conf.all.forwarding=1", "net.ipv4.icmp_ratelimit=0", "net.ipv6.icmp.ratelimit=0"},
    };
    for (const auto& s : steps)
      if (auto st = sh(s); !st) return st;
    return common::Ok();
  }

  // Runs fn on a thread inside the namespace `ns`.
  template <class R>
  R In(const std::string& ns, std::function<R()> fn) {
    R out{};
    std::thread([&] {
      int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      if (entered) out = fn();
    }).join();
    return out;
  }

  common::Status InNs(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return sh(argv);
  }

  std::string probe, router, target;

 private:
  std::vector<std::string> made_;
};

using Trace = common::Result<std::vector<mtr::Hop>>;

// The standard output of a command that must succeed, or "".
std::string output(const std::vector<std::string>& argv) {
  common::ProcessOptions opt;
  opt.timeout = 20s;
  auto r = common::RunProcess(common::Ctx(), argv, opt);
  return r && r->Success() ? r->output : "";
}

// The packet count of the first counter in a listing of nft rules after
// `marker` (the rule's comment), or -1.
long counterAfter(const std::string& listing, const std::string& marker) {
  size_t at = listing.find(marker);
  if (at == std::string::npos) at = 0;
  size_t c = listing.rfind("counter packets ", at);
  if (c == std::string::npos) return -1;
  return std::stol(listing.substr(c + 16));
}

std::vector<std::string> hostsOf(const std::vector<mtr::Hop>& hops) {
  std::vector<std::string> out;
  for (const auto& h : hops) out.push_back(h.Host);
  return out;
}

class RealMtr : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (!common::LookPath("ip")) GTEST_SKIP() << "iproute2 (ip) not installed";
    if (!mtr::Available()) GTEST_SKIP() << "mtr not installed";
    topo_ = std::make_unique<Topology>();
    auto st = topo_->Create();
    ASSERT_TRUE(st) << st.error().text();

    char tmpl[] = "/tmp/velto-mtrns-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/asn.dat") << "11.0.1.0/24\t100\n12.0.2.0/24\t200\n2a01:1::/64\t100\n2a02:2::/64\t200\n";
    ASSERT_TRUE(db_.Load(dir_ + "/asn.dat"));
  }
  void TearDown() override {
    topo_.reset();  // deletes the namespaces, also after a failure
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  Trace trace(const common::Ctx& ctx, const std::string& to, int family, int count, const std::string& proto = "icmp",
              const std::string& src = "", int port = 0) {
    return topo_->In<Trace>(topo_->probe, [&] { return mtr::Run(ctx, to, family, count, proto, src, port); });
  }

  std::unique_ptr<Topology> topo_;
  std::string dir_;
  mtr::AsnDB db_;
};

TEST_F(RealMtr, HopsAndAsPathsOverBothFamilies) {
  struct Case {
    const char* name;
    std::string to;
    int family;
    std::string proto, src;
    int port;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {"icmp over IPv4", "12.0.2.2", 4, "icmp", "", 0, {"11.0.1.1", "12.0.2.2"}},
      {"icmp over IPv6", "2a02:2::2", 6, "icmp", "", 0, {"2a01:1::1", "2a02:2::2"}},
      {"tcp to a port from a source", "12.0.2.2", 4, "tcp", "11.0.1.2", 443, {"11.0.1.1", "12.0.2.2"}},
  };
  // Several traces at once, as the service runs them.
  std::vector<Trace> got(std::size(cases), common::Fail("not run"));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(cases); ++i)
    threads.emplace_back([&, i] {
      const auto& c = cases[i];
      got[i] = trace(common::Ctx(), c.to, c.family, 3, c.proto, c.src, c.port);
    });
  for (auto& t : threads) t.join();

  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    ASSERT_TRUE(got[i]) << c.name << ": " << got[i].error().text();
    const auto& hops = *got[i];
    EXPECT_EQ(hostsOf(hops), c.hosts) << c.name;
    for (size_t h = 0; h < hops.size(); ++h) {
      EXPECT_EQ(hops[h].N, static_cast<int>(h + 1)) << c.name;
      EXPECT_TRUE(hops[h].Avg && hops[h].Best && hops[h].Worst) << c.name;
      if (hops[h].Best && hops[h].Worst) {
        EXPECT_LE(*hops[h].Best, *hops[h].Worst) << c.name;
      }
    }
    if (!hops.empty()) {
      EXPECT_EQ(hops.back().Loss, 0) << c.name;
    }

    auto [path, hash] = mtr::Signature(db_, hops);
    EXPECT_EQ(path, (std::vector<uint32_t>{100, 200})) << c.name;
    EXPECT_EQ(mtr::signatureText(db_, hops, path), "asn:100,200|len:2") << c.name;
    EXPECT_EQ(hash.size(), 16u);
  }
}

TEST_F(RealMtr, SilentTargetAndCancellation) {
  // The target stops answering echoes: its hop is "???" and drops out of the
  // AS path.
  ASSERT_TRUE(topo_->InNs(topo_->target, {"sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=1"}));
  auto got = trace(common::Ctx(), "12.0.2.2", 4, 2);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_GE(got->size(), 2u);
  EXPECT_EQ((*got)[0].Host, "11.0.1.1");
  EXPECT_EQ(got->back().Host, "???");
  EXPECT_EQ(got->back().Loss, 100);
  EXPECT_EQ(mtr::AsnPath(db_, *got), std::vector<uint32_t>{100});
  auto [path, hash] = mtr::Signature(db_, *got);
  EXPECT_EQ(mtr::signatureText(db_, *got, path), fmt::format("asn:100|len:{}", got->size()));

  // The caller's stop ends a long trace at once.
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(500ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  got = trace(common::Ctx(stop.get_token()), "12.0.2.2", 4, 30);
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "mtr timeout 12.0.2.2");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(RealMtr, PinnedUdpFlowKeepsBothPorts) {
  if (!common::LookPath("nft")) GTEST_SKIP() << "nft not installed";
  // The router counts the UDP probes that reach it from the probe: every one
  // must carry the pinned ports, not only the first.
  const std::vector<std::vector<std::string>> rules = {
      {"nft", "add", "table", "inet", "count"},
      {"nft", "add", "chain", "inet", "count", "pre", "{ type filter hook prerouting priority -300 ; }"},
      {"nft", "add", "rule", "inet", "count", "pre", "iifname", "rp", "udp", "sport", "61000", "udp", "dport", "33434",
       "counter", "comment", "\"pinned\""},
      {"nft", "add", "rule", "inet", "count", "pre", "iifname", "rp", "meta", "l4proto", "udp", "counter", "comment",
       "\"all\""},
  };
  for (const auto& r : rules) ASSERT_TRUE(topo_->InNs(topo_->router, r)) << fmt::format("{}", fmt::join(r, " "));

  auto got = topo_->In<Trace>(topo_->probe, [&] {
    return mtr::Run(common::Ctx(), "12.0.2.2", 4, 3, mtr::Flow{.Proto = "udp", .Port = 33434, .SrcPort = 61000});
  });
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(hostsOf(*got), (std::vector<std::string>{"11.0.1.1", "12.0.2.2"}));

  std::string listing = output({"ip", "netns", "exec", topo_->router, "nft", "list", "table", "inet", "count"});
  long pinned = counterAfter(listing, "\"pinned\""), all = counterAfter(listing, "\"all\"");
  EXPECT_GE(pinned, 6) << listing;  // 3 rounds over 2 hops at least
  EXPECT_EQ(pinned, all) << listing;
}

}  // namespace
