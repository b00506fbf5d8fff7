/*
 * Checks the parts of netinfo and common that work on plain text and values: address
 * classification, address and prefix parsing, source lists and their JSON, os-release content, and
 * the IPv4 gateway in a route table. Tables pair inputs with expected results, so a new case is
 * usually one more row. Nothing here depends on the host's own interfaces or routes. The
 * os-release test alone touches the disk, in a temporary directory it removes at the end.
 */
#include "netinfo/netinfo.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace {

TEST(IsGlobal, SpecialPurposeTables) {
  const std::pair<const char*, bool> cases[] = {
      {"1.1.1.1", true},         {"192.0.1.1", true},        {"100.64.0.1", false},   {"100.128.0.1", true},
      {"192.0.0.9", false},      {"169.254.1.1", false},     {"10.255.255.255", false}, {"172.15.0.1", true},
      {"172.16.0.1", false},     {"172.31.255.1", false},    {"172.32.0.1", true},    {"198.18.0.1", false},
      {"198.19.255.255", false}, {"198.20.0.1", true},       {"203.0.113.7", false},  {"203.0.114.9", true},
      {"224.0.0.1", false},      {"255.255.255.255", false}, {"0.1.2.3", false},      {"127.0.0.2", false},
      {"::ffff:10.1.2.3", false}, {"::ffff:8.8.8.8", true},  {"2001:db8::1", false},  {"fe80::1", false},
      {"2a00::1", true},         {"64:ff9b::1", true},       {"64:ff9b:1::1", false}, {"2001:10::1", true},
      {"2001::1", false},        {"2002::1", false},         {"fd00::1", false},      {"ff02::1", false},
      {"::", false},             {"::1", false},             {"100::1", false},       {"100:0:0:1::1", true},
      {"9.255.255.255", true},   {"11.0.0.0", true},         {"126.255.255.255", true}, {"128.0.0.0", true},
      {"223.255.255.255", true}, {"1::1", true},             {"1f00::1", true},       {"3fff::1", true},
      {"fbff::1", true},         {"fc00::", false},          {"::ffff:0.0.0.1", false}, {"::ffff:224.0.0.1", false},
      {"not an ip", false},      {"", false},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(netinfo::IsGlobal(std::string_view(ip)), want) << ip;
}

TEST(IP, ParseFormatAndPrefixes) {
  // Of two equally long zero runs the first is shortened, so 2001:db8:0:0:1:0:0:1 becomes
  // 2001:db8::1:0:0:1. A mapped address keeps its prefix until Unmap takes the IPv4 address out.
  const std::pair<const char*, const char*> canon[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::ffff:10.1.2.3", "::ffff:10.1.2.3"},
  };
  for (const auto& [in, want] : canon) EXPECT_EQ(common::IP::Parse(in)->String(), want);
  EXPECT_EQ(common::IP::Parse("::ffff:10.1.2.3")->Unmap().String(), "10.1.2.3");
  // Zones, ports and brackets are refused, not stripped, so a caller has to cut them off first.
  for (const char* bad : {"", "1.2.3", "1.2.3.256", "fe80::1%eth0", "1.2.3.4:80", "[::1]"})
    EXPECT_FALSE(common::IP::Parse(bad)) << bad;
  // The explicit length 13 keeps the NUL and the text behind it in the view; a plain C string
  // would end at the valid 11.0.1.5.
  EXPECT_FALSE(common::IP::Parse(std::string_view("11.0.1.5\0junk", 13)));  // no text after a NUL
  EXPECT_LT(*common::IP::Parse("9.0.0.1"), *common::IP::Parse("10.0.0.1"));  // numeric, not textual

  auto p = common::Prefix::Parse("100.64.0.0/10");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Contains(*common::IP::Parse("100.127.255.255")));
  EXPECT_FALSE(p->Contains(*common::IP::Parse("100.128.0.0")));
  EXPECT_FALSE(p->Contains(*common::IP::Parse("::ffff:100.64.0.1")));  // families differ
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "10.0.0.0/-1"})
    EXPECT_FALSE(common::Prefix::Parse(bad)) << bad;
  // Length zero is valid and leaves no bits to compare. It is an edge case for mask code, because
  // shifting a 32-bit value by 32 is undefined in C++.
  EXPECT_EQ(common::Prefix::Parse("0.0.0.0/0")->Bits(), 0);
  EXPECT_TRUE(common::Prefix::Parse("0.0.0.0/0")->Contains(*common::IP::Parse("8.8.8.8")));
}

TEST(SourceList, PrimaryAndHasSource) {
  using netinfo::Source;
  // The flagged entry stands second, so choosing by flag and choosing the first entry give
  // different answers. Without a flag the first entry is taken, and an empty list gives an empty
  // string.
  std::vector<Source> list{{"192.0.3.1", false, "d2"}, {"198.51.101.7", true, "d1"}};
  EXPECT_EQ(netinfo::Primary(list), "198.51.101.7");
  list[1].Primary = false;
  EXPECT_EQ(netinfo::Primary(list), "192.0.3.1");
  EXPECT_EQ(netinfo::Primary({}), "");
  EXPECT_TRUE(netinfo::HasSource(list, "192.0.3.1"));
  // Addresses are compared whole and untrimmed: a longer address that begins with a listed one
  // does not match, nor does one with a leading blank.
  EXPECT_FALSE(netinfo::HasSource(list, "192.0.3.10"));
  EXPECT_FALSE(netinfo::HasSource(list, " 192.0.3.1"));

  std::string out;
  common::json::Writer w(&out);
  w.BeginArray();
  for (const auto& s : list) s.Write(w);
  w.EndArray();
  EXPECT_EQ(out, R"([{"ip":"192.0.3.1","primary":false,"label":"d2"},{"ip":"198.51.101.7","primary":false,"label":"d1"}])");
  out.clear();
  // Absent addresses are written as null, not left out. The outer object is never ended here,
  // which is why the expected text has a single closing brace.
  netinfo::Info{std::nullopt, std::nullopt, "10.1.2.3", std::nullopt, true}.Write(common::json::Writer(&out).BeginObject().Key("x"));
  EXPECT_EQ(out, R"({"x":{"ipv4":null,"ipv6":null,"local_ipv4":"10.1.2.3","local_ipv6":null,"nat":true})");
}

struct OSCase {
  std::string content;  // "<missing>": no file
  std::string name, id, version;
};

TEST(OSRelease, NameAndID) {
  // Only PRETTY_NAME sets the name; NAME=Ubuntu alone still gives the fallback Linux. Keys must
  // match whole and at the start of the line, so ID_LIKE does not set the ID. For repeated keys
  // the last ID wins, but the first PRETTY_NAME does.
  const OSCase cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)", "debian", "12"},
      {"NAME=Ubuntu\nID_LIKE=debian\nID=ubuntu\nVERSION_CODENAME=noble\nVERSION_ID=\"24.04\"\n", "Linux", "ubuntu", "24.04"},
      {"ID=a\nID=\"b\"\nPRETTY_NAME=x\nPRETTY_NAME=y", "x", "b", ""},
      {" PRETTY_NAME=indented\n", "Linux", "", ""},
      {"", "Linux", "", ""},
      {"<missing>", "Linux", "", ""},
  };
  auto dir = std::filesystem::temp_directory_path() / ("osrel-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Each case gets its own file number, so the missing case cannot pick up a file from an earlier
  // one.
  int n = 0;
  for (const auto& c : cases) {
    auto path = (dir / std::to_string(n++)).string();
    // The temporary stream closes at the end of this statement, so the text is written out before
    // OSName opens the file.
    if (c.content != "<missing>") std::ofstream(path) << c.content;
    EXPECT_EQ(netinfo::OSName(path), c.name) << c.content;
    auto [id, ver] = netinfo::OSID(path);
    EXPECT_EQ(id, c.id) << c.content;
    EXPECT_EQ(ver, c.version) << c.content;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// The IPv4 default gateway from /proc/net/route: up, with a gateway, the
// lowest metric; other routes and malformed lines are passed over.
TEST(DefaultGatewayV4, FromProcNetRoute) {
  // Each body goes under this header because the first line is skipped whatever it holds; a route
  // placed there would be lost.
  const std::string head = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    const char* name;
    std::string body;
    const char* want;
  };
  // Gateways are hex with the bytes reversed: 0100010B reads backwards as 0B 01 00 01, which is
  // 11.1.0.1. In the flags, 1 means up and 2 means gateway, so 0003 has both. The lower metric
  // stands second, so taking the first route would fail.
  const Case cases[] = {
      {"one default route", "eth0\t00000000\t0100010B\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "11.1.0.1"},
      {"the lowest metric wins",
       "eth0\t00000000\t0100010B\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
       "eth1\t00000000\t0101A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n",
       "192.168.1.1"},
      {"not a default route", "eth0\t0000010B\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", ""},
      {"no gateway flag", "eth0\t00000000\t0100010B\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", ""},
      {"down", "eth0\t00000000\t0100010B\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", ""},
      {"malformed numbers", "eth0\t00000000\tZZ00010B\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", ""},
      {"short line", "eth0\t00000000\t0100010B\n", ""},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(netinfo::DefaultGatewayV4(head + c.body), c.want) << c.name;
  EXPECT_EQ(netinfo::DefaultGatewayV4("eth0\t00000000\t0100010B\t0003\t0\t0\t0\t00000000\n"), "")
      << "the first line names the columns";
}

}  // namespace
