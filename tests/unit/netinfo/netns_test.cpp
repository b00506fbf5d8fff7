// Address discovery against real kernels: each case runs in a child process
// inside a fresh network namespace whose dummy interfaces carry the case's
// addresses and routes (veth pairs whose peers stay in the same namespace). Nothing leaves the namespace (route lookups send no
// packets).
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "common/process.h"
#include "netinfo/netinfo.h"

namespace {

// Runs `fn` in a child inside a new network namespace prepared by `setup`
// ("ip ..." argument lists split on blanks). Returns what fn returned, or
// "SKIP: ..." when namespaces are not available.
std::string inNetns(const std::vector<std::string>& setup, const std::function<std::string()>& fn) {
  // The pipe brings the child's answer back as text. A gtest expectation inside fn would be
  // recorded in the child and lost, so fn returns a string and the parent does the comparing.
  int fds[2];
  if (pipe(fds) != 0) return "SKIP: pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    // Only the child changes namespace; the test process keeps its own network, and the new one
    // goes away with the child.
    if (unshare(CLONE_NEWNET) != 0) {
      out = "SKIP: unshare(CLONE_NEWNET) needs root";
    } else {
      // Loopback is down in a new namespace, so it is raised before the case's own commands.
      std::vector<std::string> cmds{"ip link set lo up"};
      cmds.insert(cmds.end(), setup.begin(), setup.end());
      // Commands run in order and stop at the first failure. The failure text then keeps fn from
      // running and, lacking the SKIP prefix, fails the parent's comparison.
      for (const auto& c : cmds) {
        std::istringstream in(c);
        std::vector<std::string> argv;
        for (std::string w; in >> w;) argv.push_back(w);
        auto r = common::RunProcess(common::Ctx(), argv, common::ProcessOptions{.timeout = std::chrono::seconds(10), .combined = true, .input = {}, .max_output = 1 << 20, .env = {}});
        if (!r || !r->Success()) {
          out = "SETUP FAILED: " + c + ": " + (r ? r->output : r.error().text());
          break;
        }
      }
      if (out.empty()) out = fn();
    }
    (void)!write(fds[1], out.data(), out.size());
    // Leaves without the exit handlers and static destructors inherited from the test process,
    // which could flush its buffered output a second time.
    _exit(0);
  }
  // While the parent holds a write end open, read never reports end of file and the loop below
  // would hang.
  close(fds[1]);
  std::string out;
  char buf[4096];
  // Reading comes before waitpid, since a child with more output than the pipe holds would block
  // in write while the parent waited for it.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

std::string show(const std::vector<netinfo::Source>& list) {
  std::string s;
  for (const auto& x : list) s += x.IP + (x.Primary ? "*" : "") + "@" + x.Label + " ";
  return s;
}

std::string show(const netinfo::Info& i) {
  std::string out;
  i.Write(*std::make_unique<common::json::Writer>(&out));
  return out;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// the test itself would carry on.
#define RUN_OR_SKIP(result)                                      \
  do {                                                           \
    if ((result).rfind("SKIP: ", 0) == 0) GTEST_SKIP() << result; \
  } while (0)

// The peers are raised because a veth end has carrier only when both ends are up. The default
// route comes last, as its gateway is reachable only once d1 is up with its address. That route
// uses d1, neither the first link nor the lowest address, so the route visibly decides the
// primary.
const std::vector<std::string> kThreePublic = {
    "ip link add d0 type veth peer name d0p", "ip link set d0p up", "ip link add d1 type veth peer name d1p", "ip link set d1p up", "ip link add d2 type veth peer name d2p", "ip link set d2p up",
    "ip addr add 203.0.114.9/24 dev d0", "ip addr add 198.51.101.7/24 dev d1", "ip addr add 192.0.3.1/24 dev d2",
    "ip addr add 10.0.0.5/24 dev d2",  // private: never a source
    "ip link set d0 up", "ip link set d1 up", "ip link set d2 up",
    "ip route add default via 198.51.101.1 dev d1",
};

struct SourcesCase {
  std::string name;
  std::string primary;
  std::vector<std::string> extra, exclude;
  std::string want;
};

TEST(SourcesInNamespace, ThreePublicAddresses) {
  const SourcesCase cases[] = {
      {"defaults", "", {}, {}, "198.51.101.7*@d1 192.0.3.1@d2 203.0.114.9@d0 "},
      {"configured primary", " 192.0.3.1 ", {}, {}, "192.0.3.1*@d2 198.51.101.7@d1 203.0.114.9@d0 "},
      {"primary excluded", "192.0.3.1", {}, {"192.0.3.1"}, "198.51.101.7*@d1 203.0.114.9@d0 "},
      {"primary not on host", "192.0.3.99", {}, {}, "198.51.101.7*@d1 192.0.3.1@d2 203.0.114.9@d0 "},
      {"extra filters", "192.0.3.1", {" 203.0.114.9 ", "192.0.3.1", "10.9.9.9"}, {}, "192.0.3.1*@d2 203.0.114.9@d0 "},
      {"blank extra means none", "", {" ", ""}, {}, "198.51.101.7*@d1 "},
      {"route address excluded", "", {}, {"198.51.101.7"}, "192.0.3.1*@d2 203.0.114.9@d0 "},
  };
  // All cases share one child and print a line each. The parent reads the lines back in the same
  // order, so output added here needs a matching getline below.
  std::string out = inNetns(kThreePublic, [&] {
    std::string s;
    for (const auto& c : cases) s += show(netinfo::Sources(c.primary, c.extra, c.exclude)) + "\n";
    s += netinfo::DefaultRouteV4() + "\n" + netinfo::ifaceOf("198.51.101.7") + "\n" + netinfo::ifaceOf("10.0.0.5") +
         "\n" + show(netinfo::Collect()) + "\n";
    return s;
  });
  RUN_OR_SKIP(out);
  std::istringstream lines(out);
  std::string line;
  for (const auto& c : cases) {
    std::getline(lines, line);
    EXPECT_EQ(line, c.want) << c.name;
  }
  // This is the host's own address on the default route, not the gateway 198.51.101.1.
  std::getline(lines, line);
  EXPECT_EQ(line, "198.51.101.7");
  std::getline(lines, line);
  EXPECT_EQ(line, "d1");
  std::getline(lines, line);
  EXPECT_EQ(line, "d2");  // a private address is still found by its netmask entry
  std::getline(lines, line);
  EXPECT_EQ(line, R"({"ipv4":"198.51.101.7","ipv6":null,"local_ipv4":"198.51.101.7","local_ipv6":null,"nat":false})");
}

TEST(SourcesInNamespace, DownInterfaceIsNoSource) {
  auto setup = kThreePublic;
  // The address stays configured on d0, so it is the link state alone that removes it from the
  // list.
  setup.push_back("ip link set d0 down");
  std::string out = inNetns(setup, [] { return show(netinfo::Sources("", {}, {})); });
  RUN_OR_SKIP(out);
  EXPECT_EQ(out, "198.51.101.7*@d1 192.0.3.1@d2 ");
}

struct HostCase {
  std::string name;
  std::vector<std::string> setup;
  std::string sources, collect;
  bool globalV6;
};

TEST(CollectInNamespace, HostKinds) {
  // A private address becomes the source when no public IPv4 address exists. A public IPv6 address
  // is enough to turn nat off, and so is having no addresses at all. The nodad option makes the
  // IPv6 address usable at once instead of tentative during duplicate detection.
  const HostCase cases[] = {
      {"private only, behind NAT",
       {"ip link add e0 type veth peer name e0p", "ip link set e0p up", "ip addr add 10.1.2.3/24 dev e0", "ip link set e0 up",
        "ip route add default via 10.1.2.1"},
       "10.1.2.3*@e0 ",
       R"({"ipv4":null,"ipv6":null,"local_ipv4":"10.1.2.3","local_ipv6":null,"nat":true})",
       false},
      {"public IPv6 with private IPv4",
       {"ip link add e0 type veth peer name e0p", "ip link set e0p up", "ip addr add 10.1.2.3/24 dev e0", "ip -6 addr add 2a00:1::5/64 dev e0 nodad",
        "ip link set e0 up", "ip route add default via 10.1.2.1", "ip -6 route add default via 2a00:1::1"},
       "10.1.2.3*@e0 ",
       R"({"ipv4":null,"ipv6":"2a00:1::5","local_ipv4":"10.1.2.3","local_ipv6":"2a00:1::5","nat":false})",
       true},
      {"no IPv4 route at all", {}, "", R"({"ipv4":null,"ipv6":null,"local_ipv4":null,"local_ipv6":null,"nat":false})",
       false},
  };
  for (const auto& c : cases) {
    std::string out = inNetns(c.setup, [] {
      return show(netinfo::Sources("", {}, {})) + "\n" + show(netinfo::Collect()) + "\n" +
             (netinfo::HasGlobalV6Address() ? "v6" : "no-v6") + "\n" + netinfo::DefaultRouteV4();
    });
    RUN_OR_SKIP(out);
    // The routeless case is picked by its name, so renaming that row means changing this line; a
    // new row with a route has to use 10.1.2.3.
    std::string route = c.name == "no IPv4 route at all" ? "" : "10.1.2.3";
    EXPECT_EQ(out, c.sources + "\n" + c.collect + "\n" + (c.globalV6 ? "v6" : "no-v6") + "\n" + route) << c.name;
  }
}

}  // namespace
