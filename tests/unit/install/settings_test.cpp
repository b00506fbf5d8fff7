/*
 * Pins down three steps of an install: turning a host name into a short default name, laying given
 * options over stored settings, and writing the host's facts as JSON text. Each merge case starts
 * from a new base() and sets just the options under test, so none depends on an earlier one. The
 * JSON checks share one HostFacts, written first without an identity and then with one.
 */
#include <gtest/gtest.h>

#include "install/install.h"

namespace install {
namespace {

TEST(DefaultName, FromHostName) {
  // The name comes from the part before the first dot, in lower case and at most seven characters
  // long, so "Frankfurt_Edge" ends at "frankfu".
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"Web-01.example.net", "web-01"},
      {"Frankfurt_Edge", "frankfu"},
      {"abcdef-gh", "abcdef"},   // cut to "abcdef-", then trimmed
      {"--__..", "probe1"},      // punctuation only
      {"", "probe1"},
      {"a__b", "a-b"},           // a run of others is one "-"
      {"_lead", "lead"},         // no "-" at the start
      {"x.y.z", "x"},
      {"ÄBC", "bc"},             // bytes outside a-z0-9 are separators
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultName(c.host), c.want) << c.host;
}

// Primary is empty here, so a primary found after a merge cannot have been a stored one.
config::Local base() {
  config::Local l = config::DefaultLocal();
  l.Centers = {"https://a.example", "https://b.example"};
  l.SSHPort = 2222;
  l.ExtraInbound = {8080};
  l.Sources.Primary = "";
  l.Sources.Extra = {"192.0.2.9"};
  l.Sources.Exclude = {"192.0.2.66"};
  l.LocalPort = 9000;
  l.FirewallManaged = false;
  return l;
}

TEST(MergeSettings, FlagsOverSettings) {
  {
    SCOPED_TRACE("nothing given keeps everything");
    auto m = mergeSettings(base(), Options{});
    EXPECT_EQ(m.Centers, base().Centers);
    EXPECT_EQ(m.SSHPort, 2222);
    EXPECT_EQ(m.ExtraInbound, std::vector<int64_t>{8080});
    EXPECT_EQ(m.Sources.Extra, std::vector<std::string>{"192.0.2.9"});
  }
  {
    SCOPED_TRACE("center replaces the list, trailing slashes go");
    Options o;
    o.Center = "https://c.example//";
    o.SSHPort = 22;
    EXPECT_EQ(mergeSettings(base(), o).Centers, std::vector<std::string>{"https://c.example"});
    EXPECT_EQ(mergeSettings(base(), o).SSHPort, 22);
  }
  {
    SCOPED_TRACE("an empty extra-inbound empties the list");
    Options o;
    // A list that is set but empty counts as given; leaving the option unset would keep {8080}, as
    // in the first case.
    o.ExtraInbound = std::vector<int64_t>{};
    EXPECT_TRUE(mergeSettings(base(), o).ExtraInbound.empty());
  }
  {
    SCOPED_TRACE("two sources and no primary: the first becomes primary");
    Options o;
    o.Sources = std::vector<std::string>{"198.51.100.1", "198.51.100.2"};
    auto m = mergeSettings(base(), o);
    EXPECT_EQ(m.Sources.Primary, "198.51.100.1");
    EXPECT_EQ(m.Sources.Extra, std::vector<std::string>{"198.51.100.2"});
  }
  {
    SCOPED_TRACE("an explicit primary is kept out of the extra sources");
    Options o;
    o.Primary = "198.51.100.2";
    // Both copies of the primary drop out, so three given addresses leave one extra source.
    o.Sources = std::vector<std::string>{"198.51.100.1", "198.51.100.2", "198.51.100.2"};
    auto m = mergeSettings(base(), o);
    EXPECT_EQ(m.Sources.Primary, "198.51.100.2");
    EXPECT_EQ(m.Sources.Extra, std::vector<std::string>{"198.51.100.1"});
  }
  {
    SCOPED_TRACE("local port, exclusions and the firewall flag come from the file");
    Options o;
    o.Sources = std::vector<std::string>{};
    auto m = mergeSettings(base(), o);
    EXPECT_EQ(m.LocalPort, 9000);
    EXPECT_FALSE(m.FirewallManaged);
    EXPECT_EQ(m.Sources.Exclude, std::vector<std::string>{"192.0.2.66"});
    EXPECT_TRUE(m.Sources.Extra.empty());
  }
}

TEST(HostBody, KeysInOrderAndIdentityOnlyWhenEnrolling) {
  HostFacts h;
  h.info.IPv4 = "203.0.113.5";
  h.info.LocalIPv4 = "10.0.0.5";
  h.info.NAT = true;
  h.os = "Debian GNU/Linux 12 (bookworm)";
  h.mtr = true;
  // Without an identity the token and name keys are absent altogether, while an unset IPv6 address
  // is still written as null.
  std::string reg = hostBody(h, nullptr);
  auto j = common::json::Json::parse(reg);
  EXPECT_EQ(j["ipv4"], "203.0.113.5");
  EXPECT_TRUE(j["ipv6"].is_null());
  EXPECT_FALSE(j.contains("token"));
  EXPECT_FALSE(j.contains("name"));
  EXPECT_EQ(j["capabilities"]["kick"], false);  // behind NAT
  EXPECT_EQ(j["capabilities"]["mtr"], true);
  EXPECT_EQ(j["capabilities"]["asn"], false);
  EXPECT_EQ(j["connection"], "wired");

  h.sources = {{"198.51.100.7", false, "eth1"}, {"198.51.100.8", true, "eth2"}};
  Identity id{"velto_x", "p1", "UA", "Kyiv", "noc@example.com", ""};
  std::string en = hostBody(h, &id);
  auto e = common::json::Json::parse(en);
  EXPECT_EQ(e["ipv4"], "198.51.100.8");  // the primary source wins over the route address
  EXPECT_FALSE(e.contains("org"));       // empty key left out
  // The writer's order is the text's order: compare with the text itself.
  size_t last = 0;
  for (const char* k : {"\"capabilities\"", "\"city\"", "\"connection\"", "\"country\"", "\"email\"", "\"ipv4\"",
                        "\"ipv6\"", "\"local_ipv4\"", "\"local_ipv6\"", "\"name\"", "\"nat\"", "\"os\"",
                        "\"sources\"", "\"token\"", "\"version\""}) {
    // Each search starts at the previous hit, so a key that stands only before it is not found and
    // the assertion ends the test.
    size_t at = en.find(k, last);
    ASSERT_NE(at, std::string::npos) << k << " missing or out of order in " << en;
    last = at;
  }
  id.org = "acme";
  EXPECT_EQ(common::json::Json::parse(hostBody(h, &id))["org"], "acme");
}

}  // namespace
}  // namespace install
