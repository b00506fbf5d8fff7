// The DNS check against Debian's nsd serving a test zone on a loopback
// address (port 53), including a TXT set too large for a UDP reply so that
// the TCP retry runs for real, and against a crafted-reply server for what no
// real server sends.
#include <unistd.h>

#include <fmt/format.h>

#include "checks/checks.h"
#include "checks/dns.h"
#include "dnsmsg.h"
#include "fixture.h"

namespace {

using namespace checkstest;

// Sends DNS queries through checks::Run and compares the verdict, code, message and detail of each
// result. The NSDTest cases share one nsd process, started once per suite, and are skipped when it
// is not installed. Most DNS cases need no nsd: they use Crafted, a thread that builds each reply
// from the query it received, or no server at all. Both servers bind port 53, so the test process
// needs the right to use low ports.
constexpr const char* kNSD = "/usr/sbin/nsd";
// An address in 127.<net>.0.0/16 of this test process's own: the test
// runner starts the cases of this file in processes of their own, side by
// side.
std::string perProcess(int net) {
  // Both last octets stay within 1 to 250. Process 12345 gives 12345 % 250 + 1 = 96 and 49 + 1 =
  // 50, so net 53 becomes 127.53.96.50.
  return fmt::format("127.{}.{}.{}", net, getpid() % 250 + 1, getpid() / 250 % 250 + 1);
}
const std::string kServerAddr = perProcess(53);  // nsd
// Points into kServerAddr, which must be defined first and never change.
const char* const kServer = kServerAddr.c_str();
const std::string kCraftedAddr = perProcess(54);  // crafted replies, UDP only
const char* const kCrafted = kCraftedAddr.c_str();

std::string bigTXT() {
  std::string out;
  // Each string is a two-digit number and 98 letters, 100 bytes in all. The number keeps the
  // records distinct, since a DNS record set holds no duplicates.
  for (int i = 0; i < 12; ++i) out += fmt::format("big IN TXT \"{:02d}{}\"\n", i, std::string(98, 'x'));
  return out;
}

// Writes its zones and configuration into the given directory, runs nsd on them and stops it on
// destruction. The directory must outlive the object because nsd keeps its files there.
class NSD {
 public:
  explicit NSD(const TempDir& d) {
    std::string p = d.path();
    // The names are chosen for the answer table below: alias reaches www through two CNAME steps,
    // and txt has its text split into two strings.
    writeFile(d / "example.test.zone", R"($ORIGIN example.test.
$TTL 300
@         IN SOA   ns1.example.test. hostmaster.example.test. 1 3600 600 86400 300
@         IN NS    ns1.example.test.
ns1       IN A     127.53.0.1
www       IN A     192.0.2.1
www       IN AAAA  2001:db8::1
alias     IN CNAME alias2
alias2    IN CNAME www
@         IN MX    10 mail.example.test.
mail      IN A     192.0.2.25
_sip._udp IN SRV   1 5 5060 sip.example.test.
txt       IN TXT   "v=spf1 " "-all"
@         IN CAA   0 issue "ca.test"
)" + bigTXT());
    writeFile(d / "rev.zone", R"($ORIGIN 2.0.192.in-addr.arpa.
$TTL 300
@ IN SOA ns1.example.test. hostmaster.example.test. 1 3600 600 86400 300
@ IN NS  ns1.example.test.
1 IN PTR www.example.test.
)");
    // This text is a format string, so a literal brace added to the configuration would have to be
    // doubled. All state files go under p, which keeps parallel instances apart.
    writeFile(d / "nsd.conf", fmt::format(R"(server:
  ip-address: {srv}
  port: 53
  do-ip6: no
  username: ""
  chroot: ""
  zonesdir: "{p}"
  database: ""
  zonelistfile: "{p}/zone.list"
  xfrdfile: "{p}/xfrd.state"
  xfrdir: "{p}"
  pidfile: "{p}/nsd.pid"
  logfile: "{p}/nsd.log"
  server-count: 1
  hide-version: yes
remote-control:
  control-enable: no
zone:
  name: "example.test"
  zonefile: "{p}/example.test.zone"
zone:
  name: "2.0.192.in-addr.arpa"
  zonefile: "{p}/rev.zone"
)",
                                          fmt::arg("srv", kServer), fmt::arg("p", p)));
    log_ = d / "nsd.log";
    // With -d nsd stays in the foreground, so pid_ is the process that stopPid must end.
    pid_ = spawn({kNSD, "-d", "-c", d / "nsd.conf"}, d / "nsd.out");
    // Waits about ten seconds at most, 400 tries of 25 ms. The check after the loop tells a late
    // start from none and quotes both logs.
    for (int i = 0; i < 400 && !canConnect(kServer, 53); ++i) std::this_thread::sleep_for(25ms);
    if (!canConnect(kServer, 53))
      throw std::runtime_error("nsd did not start: " + readFile(d / "nsd.out") + readFile(log_));
  }
  ~NSD() { stopPid(pid_); }

 private:
  pid_t pid_ = 0;
  std::string log_;
};

// An empty ip leaves the resolver to the parameters, and address serves as the queried name when
// params has none.
checks::CheckResult dns(const std::string& ip, checks::Params params, std::string address = "") {
  return checks::Run(ctx(), checks::Request{.Type = "dns", .Address = std::move(address), .IP = ip,
                                            .Params = std::move(params)});
}

Json answers(std::initializer_list<const char*> lines) {
  Json a = Json::array();
  for (auto l : lines) a.push_back(l);
  return a;
}

class NSDTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Skipping here leaves nsd_ null, which SetUp then uses to skip each case.
    if (access(kNSD, X_OK) != 0) GTEST_SKIP() << "nsd not installed (tools/deps.sh)";
    dir_ = new TempDir();
    nsd_ = new NSD(*dir_);
    // The TCP listener is up before the server process answers: wait for a
    // real answer (on a loaded machine that can take seconds) so that the
    // first case does not meet a slow start.
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Running out of time is not an error here; the cases then report what they meet. The deadline
    // is looked at only between queries.
    while (!dns(kServer, {{"qtype", "A"}, {"name", "www.example.test"}}).OK &&
           std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  static void TearDownTestSuite() {
    // The server goes first, as it still uses the directory. After a skipped suite both pointers
    // are null, which delete accepts.
    delete nsd_;
    delete dir_;
    nsd_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!nsd_) GTEST_SKIP();
  }
  static inline TempDir* dir_ = nullptr;
  static inline NSD* nsd_ = nullptr;
};

TEST_F(NSDTest, AnswersPerType) {
  struct Case {
    std::string qtype, name;
    Json want;
  };
  // The table also fixes how answers are written. Type names ignore case and a trailing dot is
  // accepted; an A query lists the CNAME targets in chain order before the address; TXT strings
  // are joined without a separator; CAA appears as its type number and hex data; SOA keeps only
  // its two names.
  const std::vector<Case> cases = {
      {"A", "www.example.test", answers({"192.0.2.1"})},
      {"aaaa", "www.example.test.", answers({"2001:db8::1"})},
      {"A", "alias.example.test", answers({"alias2.example.test", "www.example.test", "192.0.2.1"})},
      {"CNAME", "alias2.example.test", answers({"www.example.test"})},
      {"MX", "example.test", answers({"10 mail.example.test"})},
      {"SRV", "_sip._udp.example.test", answers({"1 5 5060 sip.example.test"})},
      {"TXT", "txt.example.test", answers({"v=spf1 -all"})},
      {"CAA", "example.test", answers({"type257:0005697373756563612e74657374"})},
      {"NS", "example.test", answers({"ns1.example.test"})},
      {"SOA", "example.test", answers({"ns1.example.test hostmaster.example.test"})},
      {"PTR", "1.2.0.192.in-addr.arpa", answers({"www.example.test"})},
  };
  for (const auto& c : cases) {
    auto r = dns(kServer, {{"qtype", c.qtype}, {"name", c.name}});
    EXPECT_TRUE(r.OK) << c.qtype << " " << c.name << ": " << r.Msg;
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(r.Msg, "NOERROR");
    EXPECT_EQ(r.IP, kServer);
    EXPECT_EQ(r.Detail.at("answers"), c.want) << c.qtype << " " << c.name;
    EXPECT_EQ(r.Detail.at("rcode"), "NOERROR");
    EXPECT_EQ(r.Detail.at("resolver"), kServer);
    EXPECT_FALSE(r.Detail.contains("empty"));
  }
}

TEST_F(NSDTest, TruncatedSetComesOverTCP) {
  // Expect matches part of an answer: 11XXXX is the start of the last string in the set. The full
  // count of twelve shows that the TCP reply was used.
  auto r = dns(kServer, {{"qtype", "TXT"}, {"name", "big.example.test"}, {"expect", "11XXXX"}});
  ASSERT_TRUE(r.OK) << r.Msg;
  // Twelve strings of 100 bytes do not fit a 512-byte UDP reply.
  EXPECT_EQ(r.Detail.at("answers").size(), 12u);
  EXPECT_EQ(r.Detail.at("matched"), true) << "the expect test ignores case";
}

TEST_F(NSDTest, CodesExpectAndEmpty) {
  auto r = dns(kServer, {{"name", "nowhere.example.test"}, {"expect", "192.0.2.1"}});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Code, 3);
  EXPECT_EQ(r.Msg, "NXDOMAIN");
  EXPECT_EQ(r.Detail.at("answers"), Json::array());
  // Expect is not evaluated on an error reply, so the key is absent rather than false.
  EXPECT_FALSE(r.Detail.contains("matched"));

  r = dns(kServer, {{"expect", "192.0.2.1"}}, "www.example.test");  // the name defaults to the address
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Detail.at("matched"), true);

  r = dns(kServer, {{"name", "www.example.test"}, {"expect", "192.0.2.99"}});
  EXPECT_FALSE(r.OK);
  // The code is the server's reply code, still 0 here, so only OK shows that the expected answer
  // was missing.
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Msg, "expected 192.0.2.99 not in answers");
  EXPECT_EQ(r.Detail.at("matched"), false);

  // The name exists but holds only a TXT record, so the server reports success with no answers.
  r = dns(kServer, {{"qtype", "A"}, {"name", "txt.example.test"}});
  EXPECT_TRUE(r.OK) << "an empty NOERROR reply passes";
  EXPECT_EQ(r.Detail.at("empty"), true);
  r = dns(kServer, {{"qtype", "ANY"}, {"name", "nothing.txt.example.test"}});
  EXPECT_FALSE(r.Detail.contains("empty"));

  // The name lies outside both zones served, so nsd refuses it with code 5.
  r = dns(kServer, {{"name", "www.elsewhere.test"}});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Msg, "REFUSED");
  EXPECT_EQ(r.Code, 5);
}

TEST_F(NSDTest, ResolverChoice) {
  // A literal in "resolver", and a name resolved through the callback in the
  // check's family.
  auto r = dns("", {{"resolver", kServer}, {"name", "www.example.test"}});
  EXPECT_TRUE(r.OK) << r.Msg;
  EXPECT_EQ(r.IP, kServer);

  std::vector<std::pair<std::string, int>> asked;
  checks::Request req{.Type = "dns", .Family = 4, .Params = P(R"({"resolver":"ns1.example.test","name":"www.example.test"})")};
  // Records each lookup, so the comparison below proves that exactly one was made, with the
  // request's family.
  req.Resolve = [&](const std::string& host, int family) {
    asked.emplace_back(host, family);
    return std::string(kServer);
  };
  r = checks::Run(ctx(), req);
  EXPECT_TRUE(r.OK) << r.Msg;
  EXPECT_EQ(r.IP, kServer);
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, int>>{{"ns1.example.test", 4}}));

  // Request.IP wins over the parameter.
  req.IP = kServer;
  // No server is expected at this address, so success shows that the parameter was ignored.
  req.Params["resolver"] = "192.0.2.53";
  EXPECT_TRUE(checks::Run(ctx(), req).OK);
}

TEST(DNS, InputErrors) {
  struct Case {
    checks::Params params;
    std::string msg, error;
  };
  // The type is reported in upper case however it was given. Bad names include an empty label, the
  // bare root, no name at all and a label of 64 bytes, one over the DNS limit of 63.
  const std::vector<Case> cases = {
      {P(R"({"qtype":"HINFO","name":"a.test"})"), "unknown qtype", "unknown qtype HINFO"},
      {P(R"({"qtype":"hinfo","name":"a.test"})"), "unknown qtype", "unknown qtype HINFO"},
      {P(R"({"name":"a..b"})"), "bad name", "bad name"},
      {P(R"({"name":"."})"), "bad name", "bad name"},
      {P(R"({})"), "bad name", "bad name"},
      {checks::Params{{"name", std::string(64, 'a') + ".test"}}, "bad name", "bad name"},
  };
  for (const auto& c : cases) {
    auto r = dns("127.0.0.1", c.params);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Code, 0);
    // The address passed in is not reported and no time is counted, unlike a query that was sent
    // and failed, which gives code -1.
    EXPECT_EQ(r.IP, "");
    EXPECT_EQ(r.Ms, 0);
    EXPECT_EQ(r.Msg, c.msg);
    EXPECT_EQ(r.Detail, (common::json::JsonMap{{"error", c.error}}));
  }
}

TEST(DNS, SystemResolverFile) {
  TempDir d;
  EXPECT_EQ(checks::systemResolverFrom(d / "missing"), "127.0.0.1");
  writeFile(d / "a", "# comment\nsearch example\nnameserver\nnameserver   fe80::1%eth0  \nnameserver 192.0.2.2\n");
  // The bare nameserver line is passed over, the first one with a value wins, and its %eth0 zone
  // suffix is dropped.
  EXPECT_EQ(checks::systemResolverFrom(d / "a"), "fe80::1");
  writeFile(d / "b", "options ndots:1\n\tnameserver\t192.0.2.3\n");
  EXPECT_EQ(checks::systemResolverFrom(d / "b"), "192.0.2.3");
  writeFile(d / "c", "domain x\n");
  EXPECT_EQ(checks::systemResolverFrom(d / "c"), "127.0.0.1");
}

// Answers every UDP query on kCrafted:53 with what `reply` makes of it; no
// TCP listener, so a TCP retry is refused.
class Crafted {
 public:
  // The socket is bound before the thread starts, so a query sent right after construction waits
  // in the socket instead of being refused.
  explicit Crafted(std::function<std::string(const std::string&)> reply) : fd_(listenOn(kCrafted, 53, SOCK_DGRAM)) {
    thread_ = std::jthread([this, reply](std::stop_token st) {
      char buf[4096];
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit lets the loop notice a stop request even when no query arrives.
        if (poll(&p, 1, 50) <= 0) continue;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        std::string out = reply(std::string(buf, static_cast<size_t>(n)));
        sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~Crafted() {
    thread_.request_stop();
    // Joins before closing, so the thread never polls a closed descriptor or one reused by another
    // socket.
    thread_.join();
    close(fd_);
  }

 private:
  int fd_;
  std::jthread thread_;
};

// A reply to query q: its ID, the given flags, its question, and `msg`'s
// answers.
std::string replyTo(const std::string& q, Msg msg) {
  // The ID is the first two bytes, high byte first. Without the casts a byte of 0x80 or more could
  // be sign-extended and spoil the result.
  msg.id = static_cast<uint16_t>((static_cast<unsigned char>(q[0]) << 8) | static_cast<unsigned char>(q[1]));
  // Takes everything after the 12-byte header as the question, which keeps it at offset 12, where
  // the owner pointers written by Msg::rr lead.
  msg.question = q.substr(12);
  return msg.bytes();
}

TEST(DNS, CraftedReplies) {
  // The length is given because the address holds a zero byte, which would otherwise end the
  // string.
  const std::string a1("\xc0\x00\x02\x01", 4);
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> reply;
    std::string msg, error;
    int64_t code;
    bool ok = false;
  };
  Msg truncated = Msg{}.rr(1, a1);
  truncated.flags = 0x8380;  // TC set
  Msg rcode9;
  // The low four bits of the flags carry the reply code, here 9.
  rcode9.flags = 0x8189;
  // Code -1 marks a reply that could not be used; otherwise the code is the server's. In the rdata
  // case the record declares four bytes and only three remain. When the TCP retry is refused, the
  // truncated UDP answer still counts and the check passes.
  const std::vector<Case> cases = {
      {"wrong id", [&](const std::string& q) { auto m = replyTo(q, Msg{}.rr(1, a1)); m[0] ^= 0x55; return m; },
       "dns failed: bad dns response", "bad dns response", -1},
      {"short reply", [](const std::string& q) { return q.substr(0, 5); }, "dns failed: bad dns response",
       "bad dns response", -1},
      {"label overflow", [&](const std::string& q) {
         // The length byte 0x3f promises 63 bytes and three follow. The literal is split because
         // a, b and c are hex digits and would join the escape.
         Msg m;
         m.an = 1;
         m.answers = "\x3f" "abc";  // an owner label running past the end
         return replyTo(q, m);
       },
       "dns parse error", "label overflow", -1},
      {"rdata overflow", [&](const std::string& q) { auto m = replyTo(q, Msg{}.rr(1, a1)); m.pop_back(); return m; },
       "dns parse error", "rdata overflow", -1},
      {"truncated, TCP refused", [&](const std::string& q) { return replyTo(q, truncated); }, "NOERROR", "", 0, true},
      {"unnamed code", [&](const std::string& q) { return replyTo(q, rcode9); }, "RCODE9", "", 9},
  };
  for (const auto& c : cases) {
    // Each case binds the same address again, so the previous server must be destroyed before the
    // next is made, as the loop scope ensures.
    Crafted srv(c.reply);
    auto r = dns(kCrafted, {{"name", "www.example.test"}});
    EXPECT_EQ(r.OK, c.ok) << c.name;
    EXPECT_EQ(r.Msg, c.msg) << c.name;
    EXPECT_EQ(r.Code, c.code) << c.name;
    EXPECT_EQ(r.IP, kCrafted) << c.name;
    EXPECT_EQ(r.Detail.at("resolver"), kCrafted) << c.name;
    EXPECT_EQ(r.Detail.at("qtype"), "A") << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(r.Detail.at("error"), c.error) << c.name;
    }
    if (c.name == "truncated, TCP refused") {
      EXPECT_EQ(r.Detail.at("answers"), answers({"192.0.2.1"}));
    }
  }
}

TEST(DNS, QueryLoopEndsAtLabelLimit) {
  // A reply whose answer owner name is a pointer to itself.
  Crafted srv([](const std::string& q) {
    Msg m;
    m.id = static_cast<uint16_t>((static_cast<unsigned char>(q[0]) << 8) | static_cast<unsigned char>(q[1]));
    m.question = q.substr(12);
    m.an = 1;
    size_t at = 12 + m.question.size();
    m.answers = std::string("\xc0", 1) + static_cast<char>(at);
    return m.bytes();
  });
  auto r = dns(kCrafted, {{"name", "www.example.test"}});
  EXPECT_EQ(r.Msg, "dns parse error");
  EXPECT_EQ(r.Detail.at("error"), "too many labels");
  EXPECT_EQ(r.Code, -1);
}

TEST(DNS, NoAnswerWithinDeadline) {
  // Nothing listens: the query is refused (ICMP port unreachable) or times out.
  auto t0 = std::chrono::steady_clock::now();
  // The third octet is 0, which perProcess never yields, so no server of these tests can be
  // listening here.
  auto r = dns("127.53.0.3", {{"name", "www.example.test"}});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Code, -1);
  EXPECT_TRUE(r.Msg.starts_with("dns failed: ")) << r.Msg;
  // The context allows 60 seconds, so this bound tests the check's own time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
}

TEST(DNS, UnresolvedResolverFallsBackToSystem) {
  // Run inside a namespace with no route out, so nothing reaches the host's
  // real resolver.
  Netns ns;
  if (auto why = ns.tryCreate(); !why.empty()) GTEST_SKIP() << why;
  ns.inside([] {
    checks::Request req{.Type = "dns", .Family = 6, .Params = P(R"({"resolver":"ns.nowhere.test","name":"a.test"})")};
    // An empty result stands for a name that could not be resolved.
    req.Resolve = [](const std::string&, int) { return std::string(); };
    auto r = checks::Run(ctx(10s), req);
    // Compares with whatever the host is configured to use, so the case does not depend on one
    // address. A loopback resolver fails too, as the namespace has its own loopback with no server
    // on it.
    EXPECT_EQ(r.IP, checks::SystemResolver());
    EXPECT_EQ(r.Code, -1);
    EXPECT_TRUE(r.Msg.starts_with("dns failed: ")) << r.Msg;
  });
}

}  // namespace
