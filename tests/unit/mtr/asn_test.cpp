// The asn.dat line rules, longest-prefix lookups over both families, the
// line length limit, loading from files and reloading under readers.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mtr/asn.h"
#include "netinfo/netinfo.h"

namespace {

using mtr::AsnEntry;

AsnEntry E(const char* addr, int bits, uint32_t asn) { return {*common::IP::Parse(addr), bits, asn}; }

TEST(ParseAsnLine, AcceptedLines) {
  struct Case {
    std::string line;
    AsnEntry want;
  };
  const Case cases[] = {
      {"11.0.1.0/24\t100", E("11.0.1.0", 24, 100)},
      {"  11.0.1.0/24\t 100 \r", E("11.0.1.0", 24, 100)},
      {"\t11.0.1.0/24\t100\t", E("11.0.1.0", 24, 100)},  // tabs around the line are white space
      {"11.0.1.5/24\t100", E("11.0.1.0", 24, 100)},      // host bits cleared
      {"11.0.1.255/23\t7", E("11.0.0.0", 23, 7)},
      {"11.0.1.7/32\t5", E("11.0.1.7", 32, 5)},
      {"0.0.0.0/0\t1", E("0.0.0.0", 0, 1)},
      {"11.0.1.0/24\t0", E("11.0.1.0", 24, 0)},
      {"11.0.1.0/24\t4294967295", E("11.0.1.0", 24, 4294967295u)},
      {"11.0.1.0/24\t00042", E("11.0.1.0", 24, 42)},
      {"2A01:1:2:3::/32\t400", E("2a01:1::", 32, 400)},
      {"2a01:1:2:3:4:5:6:7/128\t9", E("2a01:1:2:3:4:5:6:7", 128, 9)},
      {"2a01:1:2:3:ffff:5:6:7/77\t9", E("2a01:1:2:3:fff8::", 77, 9)},
      {"2a01:1:2:3:5::/79\t9", E("2a01:1:2:3:4::", 79, 9)},
      {"::ffff:11.0.1.9/120\t8", E("::ffff:11.0.1.0", 120, 8)},  // an IPv6 prefix
  };
  for (const auto& c : cases) {
    auto got = mtr::ParseAsnLine(c.line);
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(*got, c.want) << c.line << " gave " << got->Base.String() << "/" << got->Bits << " " << got->ASN;
    EXPECT_EQ(got->Base.Is6(), c.want.Base.Is6()) << c.line;
  }
}

TEST(ParseAsnLine, SkippedLines) {
  const std::string lines[] = {
      "",
      "   ",
      "# prefix\tasn",
      "11.0.1.0/24",
      "11.0.1.0/24 100",
      "11.0.1.0/24\t100\t5",
      "11.0.1.0/24\t\t100",
      "11.0.1.0/24 \t100",
      " 11.0.1.0 /24\t100",
      "11.0.1.0\t100",
      "11.0.1.0/\t100",
      "/24\t100",
      "11.0.1.0/33\t1",
      "2a01::/129\t1",
      "11.0.1.0/-1\t1",
      "11.0.1.0/+8\t1",
      "11.0.1.0/2 4\t1",
      "11.0.1.0/0x18\t1",
      "11.0.1/24\t1",
      "011.0.1.0/24\t1",
      "11.0.1.0/24\t4294967296",
      "11.0.1.0/24\t99999999999999999999999",
      "11.0.1.0/24\t-1",
      "11.0.1.0/24\t+1",
      "11.0.1.0/24\t1.5",
      "11.0.1.0/24\tAS100",
      "11.0.1.0/24\t1 2",
      "11.0.1.0/24\t",
      "fe80::1%eth0/64\t1",
      "[2a01::]/32\t1",
      "example.com/24\t1",
      std::string("11.0.1.0\0/24\t1", 14),
      std::string("11.0.1.0/24\0\t1", 14),
      std::string("11.0.1.0/24\t1\0", 14),
  };
  for (const auto& l : lines) EXPECT_FALSE(mtr::ParseAsnLine(l)) << l;
}

constexpr const char* kTable =
    "# test table\n"
    "11.0.0.0/23\t100\n"
    "11.0.1.0/24\t200\n"
    "11.0.1.128/25\t0\n"  // known to be unknown: shadows the /24
    "11.0.2.255/32\t1000\n"
    "12.0.0.0/8\t300\n"
    "12.0.0.0/8\t301\n"  // a later line replaces an earlier one
    "10.0.0.0/8\t999\n"
    "192.168.0.0/16\t999\n"
    "2001:db8::/32\t999\n"
    "13.0.0.0/8\t901\n"
    "::ffff:13.0.0.0/104\t900\n"
    "2a01:1::/32\t400\n"
    "2a01:1:2::/48\t500\n"
    "2a01:1:2:3::/64\t600\n"
    "2a01:1:2:3:4::/80\t700\n"
    "2a01:1:2:3:4:5:6:7/128\t800\n"
    "2c00::/6\t1234\n"  // spans many blocks of the first 16 bits
    "not a line\n"
    "14.0.0.0/16\t42";  // the last line may lack its line end

TEST(AsnDB, LongestPrefixMatch) {
  mtr::AsnDB db;
  EXPECT_FALSE(db.IsLoaded());
  EXPECT_EQ(db.Lookup("11.0.1.5"), 0u);
  ASSERT_TRUE(db.LoadBytes(kTable));
  EXPECT_TRUE(db.IsLoaded());

  struct Case {
    const char* addr;
    uint32_t want;
  };
  const Case cases[] = {
      {"11.0.1.5", 200},       // the /24 inside the /23
      {"11.0.0.5", 100},       // the other half of the /23
      {"11.0.1.200", 0},       // the /25 with ASN 0 is the longest match
      {"11.0.2.255", 1000},    // a full-length prefix
      {"11.0.2.254", 0},       // outside everything
      {"12.200.1.1", 301},
      {"13.1.1.1", 901},       // IPv4 table
      {"::ffff:13.1.1.1", 900},  // IPv6 table
      {"14.0.255.255", 42},
      {"10.0.0.1", 0},         // private, although a prefix covers it
      {"192.168.1.1", 0},
      {"2001:db8::1", 0},      // documentation
      {"2a01:1::1", 400},
      {"2a01:1:2::1", 500},
      {"2a01:1:2:3::1", 600},
      {"2a01:1:2:3:4::1", 700},
      {"2a01:1:2:3:4:5:6:7", 800},
      {"2a01:1:2:3:4:5:6:8", 700},
      {"2a01:2::1", 0},
      {"2c00::1", 1234},
      {"2fff:ffff::1", 1234},
      {"3000::1", 0},
      {"", 0},
      {"???", 0},
      {"11.0.1.5:80", 0},
      {"11.0.1.5/24", 0},
      {"11.0.1.05", 0},  // address texts as the C library reads them
      {"011.0.1.5", 0},
      {"11.0.1.256", 0},
      {"11.0.1", 0},
      {"11.0.1.5.6", 0},
      {"11.0.1.5 ", 0},
      {"11.0.1.5\n", 0},
      {"11.0.1.5000", 0},
      {"11.0.1.50", 200},
      {"2A01:1:2:3:4:5:6:7", 800},  // IPv6 texts in every form the C library reads
      {"2a01:0001:0002:0003:0004:0005:0006:0007", 800},
      {"2a01:1:2:3:4:5::7", 700},  // "::" for a single group
      {"2a01:1::", 400},
      {"2a01:1::1.2.3.4", 400},  // an embedded IPv4 part
      {"::2a01:1", 0},
      {"::", 0},
      {"2a01:1:2:3:4:5:6:00007", 0},
      {"2a01:1:2:3:4:5:6:7:8", 0},
      {"2a01:1:2:3:4:5:6", 0},
      {"2a01:1:2:3:4:5:6:7::", 0},
      {"2a01:1::2:3::1", 0},
      {"2a01:1:::1", 0},
      {":2a01:1::1", 0},
      {"2a01:1::1:", 0},
      {"2a01:1::g", 0},
      {"2a01:1::1%eth0", 0},
      {" 2a01:1::1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(db.Lookup(c.addr), c.want) << c.addr;

  auto n = db.Size();
  EXPECT_EQ(n.V4, 9u);  // distinct prefixes: the repeated /8 once
  EXPECT_EQ(n.V6, 8u);
}

TEST(AsnDB, TextLooksUpWhatItsParsedAddressDoes) {
  // IPv6 texts made of groups, colons and stray characters: each answers
  // what the address the C library reads from it answers, or 0.
  mtr::AsnDB db;
  ASSERT_TRUE(db.LoadBytes(kTable));
  const char* parts[] = {"2a01", "1", "2", "0", "00", "0007", "ffff", "FfFf", "12345", "", ":", "::", "1.2.3.4", "g", "."};
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; ++i) {
    std::string text = i % 2 == 0 ? "2a01:1:2:3" : "";
    for (int n = static_cast<int>(rng() % 10); n > 0; --n) {
      text += parts[rng() % std::size(parts)];
      if (rng() % 3 != 0) text += ':';
    }
    auto ip = common::IP::Parse(text);
    ASSERT_EQ(db.Lookup(text), ip ? db.Lookup(*ip) : 0) << text;
  }
}

TEST(AsnDB, FullLengthTablesHoldEveryKey) {
  // A full-length table has no key that its prefixes cannot take; the free
  // slot marker must then avoid the stored keys, whichever they are.
  mtr::AsnDB db;
  ASSERT_TRUE(db.LoadBytes("255.255.255.255/32\t1\n255.255.255.254/32\t2\n255.255.255.253/32\t3\n0.0.0.0/32\t4\n"
                           "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128\t5\nffff:ffff:ffff:ffff::/64\t6\n"
                           "11.0.1.1/32\t7\n"));
  EXPECT_EQ(db.Size().V4, 5u);
  EXPECT_EQ(db.Size().V6, 2u);
  EXPECT_EQ(db.Lookup("11.0.1.1"), 7u);
  EXPECT_EQ(db.Lookup("11.0.1.2"), 0u);
}

TEST(AsnDB, ManyPrefixesAllFound) {
  // Enough entries per length for long probe chains in the hash tables.
  std::string data;
  for (uint32_t i = 0; i < 20000; ++i) {
    data += fmt::format("{}.{}.{}.0/24\t{}\n", 20 + i / 65536 % 50, i / 256 % 256, i % 256, i + 1);
    data += fmt::format("2a0{}:{:x}::/48\t{}\n", 1 + i % 8, i, i + 1);
  }
  mtr::AsnDB db;
  ASSERT_TRUE(db.LoadBytes(data));
  for (uint32_t i = 0; i < 20000; i += 7) {
    ASSERT_EQ(db.Lookup(fmt::format("{}.{}.{}.9", 20 + i / 65536 % 50, i / 256 % 256, i % 256)), i + 1) << i;
    ASSERT_EQ(db.Lookup(fmt::format("2a0{}:{:x}::9", 1 + i % 8, i)), i + 1) << i;
  }
  EXPECT_EQ(db.Lookup("20.200.0.1"), 0u);
}

// A table made line by line, kept both as asn.dat text and as its entries,
// and answered by a plain scan: the longest prefix holding the address, the
// later of two equal ones winning; 0 for non-global addresses.
struct ScanTable {
  std::vector<AsnEntry> entries;
  std::string data;

  void Add(const common::IP& addr, int bits, uint32_t asn) {
    std::string line = fmt::format("{}/{}\t{}", addr.String(), bits, asn);
    entries.push_back(*mtr::ParseAsnLine(line));
    data += line + "\n";
  }
  uint32_t Scan(const common::IP& ip) const {
    if (!netinfo::IsGlobal(ip)) return 0;
    int best = -1;
    uint32_t asn = 0;
    for (const auto& e : entries)
      if (e.Base.Is4() == ip.Is4() && e.Bits >= best && common::Prefix(e.Base, e.Bits).Contains(ip)) {
        best = e.Bits;
        asn = e.ASN;
      }
    return asn;
  }
};

// Small and large tables take different forms, and so do tables with ASNs
// from 2^24 on.
struct TableSize {
  const char* name;
  int prefixes;
  uint32_t asnBase;  // added to every ASN but 0
};
constexpr TableSize kTableSizes[] = {{"small", 300, 0}, {"large", 6000, 0}, {"large, 4-byte ASNs", 6000, 4'200'000'000}};

TEST(AsnDB, RandomIPv4TablesAnswerAsAScanDoes) {
  // Prefixes crowded into a few blocks of 65,536 addresses, nested in every
  // way: equal ones with other ASNs, ASN 0 inside others, neighbours with
  // the same ASN, prefixes spanning blocks, the whole space, and the last
  // addresses of the space.
  for (const auto& size : kTableSizes) {
    std::mt19937 rng(size.prefixes);
    ScanTable t;
    t.Add(common::IP::V4(0), 0, 7);
    t.Add(common::IP::V4(0xFFFFFFFF), 32, 8);
    t.Add(common::IP::V4(0xFFFFFF00), 24, 9);
    for (int i = 0; i < size.prefixes; ++i) {
      uint32_t addr = 0x0B000000 | (rng() & 0x3FFFF);  // 11.0.0.0/14
      int bits = static_cast<int>(8 + rng() % 25);
      uint32_t asn = rng() % 4 == 0 ? rng() % 3 : 1 + rng() % 50;
      t.Add(common::IP::V4(addr), bits, asn == 0 ? 0 : size.asnBase + asn);
    }
    mtr::AsnDB db;
    ASSERT_TRUE(db.LoadBytes(t.data));
    std::vector<uint32_t> addrs = {0u,          0x0AFFFFFFu, 0x0B000000u, 0x0B00FFFFu, 0x0B010000u, 0x0B03FFFFu,
                                   0x0B040000u, 0xFFFFFEFFu, 0xFFFFFF00u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    for (int i = 0; i < 20000; ++i)
      addrs.push_back(i % 10 == 0 ? static_cast<uint32_t>(rng()) : 0x0AFF0000 + (rng() % 0x60000));
    for (uint32_t addr : addrs) {
      auto ip = common::IP::V4(addr);
      ASSERT_EQ(db.Lookup(ip), t.Scan(ip)) << size.name << " " << ip.String();
    }
  }
}

TEST(AsnDB, RandomIPv6TablesAnswerAsAScanDoes) {
  // Prefixes of every length crowded under 2a00::/16 and 3fff::/16, some
  // spanning many blocks (down to the whole space), looked up there, across
  // the edges of 2000::/3 and in the spaces around it.
  for (const auto& size : kTableSizes) {
    std::mt19937_64 rng(size.prefixes);
    ScanTable t;
    // Somewhere under one of the two crowded /16s, with random low bits.
    auto crowded = [&] {
      uint8_t b[16];
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      b[0] = rng() % 2 ? 0x2a : 0x3f;
      b[1] = b[0] == 0x2a ? 0x00 : 0xff;
      b[2] &= 0x03;  // a few blocks of 16 bits after the first three
      return common::IP::FromBytes(b, true);
    };
    t.Add(*common::IP::Parse("::"), 0, 7);
    for (int bits : {2, 3, 4, 12, 19}) t.Add(crowded(), bits, 10 + static_cast<uint32_t>(bits));
    for (int i = 0; i < size.prefixes; ++i) {
      int bits = static_cast<int>(16 + rng() % 113);
      uint32_t asn = rng() % 4 == 0 ? static_cast<uint32_t>(rng() % 3) : 1 + static_cast<uint32_t>(rng() % 50);
      t.Add(crowded(), bits, asn == 0 ? 0 : size.asnBase + asn);
    }
    mtr::AsnDB db;
    ASSERT_TRUE(db.LoadBytes(t.data));
    std::vector<common::IP> addrs;
    for (const char* text : {"1fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "2000::", "3fff:ffff:ffff:ffff::1", "4000::1",
                             "2a00::", "2a00:3ff:ffff:ffff:ffff:ffff:ffff:ffff", "2a00:400::"})
      addrs.push_back(*common::IP::Parse(text));
    for (int i = 0; i < 20000; ++i) {
      uint8_t b[16];
      if (i % 10 == 0) {
        for (auto& x : b) x = static_cast<uint8_t>(rng());
      } else {
        // Near a stored prefix: its address with some low bits changed.
        const auto& e = t.entries[rng() % t.entries.size()];
        std::memcpy(b, e.Base.Bytes(), 16);
        int from = std::min(e.Bits + static_cast<int>(rng() % 8), 127);
        for (int bit = from; bit < 128; ++bit)
          if (rng() & 1) b[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
      }
      addrs.push_back(common::IP::FromBytes(b, true));
    }
    for (const auto& ip : addrs) ASSERT_EQ(db.Lookup(ip), t.Scan(ip)) << size.name << " " << ip.String();
  }
}

class AsnFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velto-asn-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string dir_;
};

TEST_F(AsnFile, LineLimitEndsTheReading) {
  // A line of exactly the limit (padding is white space) is read; the first
  // longer one ends the reading and the entries before it stay.
  std::string atLimit = "11.0.2.0/24\t2";
  atLimit += std::string(mtr::kMaxAsnLine - atLimit.size(), ' ');
  std::string tooLong = "11.0.4.0/24\t4";
  tooLong += std::string(mtr::kMaxAsnLine + 1 - tooLong.size(), ' ');
  std::string content = "11.0.1.0/24\t1\n" + atLimit + "\n11.0.3.0/24\t3\n" + tooLong + "\n11.0.5.0/24\t5\n";
  std::string lastTooLong = "11.0.1.0/24\t1\n" + tooLong;  // no line end

  for (bool fromFile : {true, false}) {
    mtr::AsnDB db;
    auto st = fromFile ? db.Load(write("a.dat", content)) : db.LoadBytes(content);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(db.IsLoaded());
    EXPECT_EQ(db.Lookup("11.0.1.1"), 1u);
    EXPECT_EQ(db.Lookup("11.0.2.1"), 2u);
    EXPECT_EQ(db.Lookup("11.0.3.1"), 3u);
    EXPECT_EQ(db.Lookup("11.0.4.1"), 0u);
    EXPECT_EQ(db.Lookup("11.0.5.1"), 0u);

    st = fromFile ? db.Load(write("b.dat", lastTooLong)) : db.LoadBytes(lastTooLong);
    ASSERT_TRUE(st);
    EXPECT_EQ(db.Lookup("11.0.1.1"), 1u);
    EXPECT_EQ(db.Lookup("11.0.3.1"), 0u);
  }
}

TEST_F(AsnFile, FileAndMemoryReadTheSame) {
  // Big enough for several refills of the reader's buffer, with CRLF ends
  // and lines that straddle the refills.
  std::string content;
  for (int i = 0; i < 150000; ++i)
    content += fmt::format("{}.{}.{}.0/{}\t{}{}", 30 + i % 40, i / 256 % 256, i % 256, 24 - i % 3, i + 1, i % 2 ? "\r\n" : "\n");
  mtr::AsnDB a, b;
  ASSERT_TRUE(a.Load(write("big.dat", content)));
  ASSERT_TRUE(b.LoadBytes(content));
  EXPECT_GT(a.Size().V4, 100000u);
  EXPECT_EQ(a.Size().V4, b.Size().V4);
  for (int i = 0; i < 150000; i += 997) {
    auto addr = fmt::format("{}.{}.{}.1", 30 + i % 40, i / 256 % 256, i % 256);
    EXPECT_EQ(a.Lookup(addr), b.Lookup(addr)) << addr;
    EXPECT_NE(a.Lookup(addr), 0u) << addr;
  }
}

TEST_F(AsnFile, FailedLoadTurnsTheTableOff) {
  mtr::AsnDB db;
  auto st = db.Load(dir_ + "/missing.dat");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + dir_ + "/missing.dat: no such file or directory");
  EXPECT_FALSE(db.IsLoaded());

  ASSERT_TRUE(db.Load(write("a.dat", "11.0.1.0/24\t1\n")));
  EXPECT_TRUE(db.IsLoaded());
  EXPECT_EQ(db.Lookup("11.0.1.1"), 1u);

  ASSERT_FALSE(db.Load(dir_));  // a directory opens, but does not read
  EXPECT_FALSE(db.IsLoaded());
  EXPECT_EQ(db.Lookup("11.0.1.1"), 0u);

  ASSERT_FALSE(db.Load(dir_ + "/missing.dat"));
  EXPECT_FALSE(db.IsLoaded());

  ASSERT_TRUE(db.Load(write("b.dat", "11.0.1.0/24\t2\n")));
  EXPECT_EQ(db.Lookup("11.0.1.1"), 2u);

  ASSERT_TRUE(db.Load(write("empty.dat", "")));  // an empty file is a table without entries
  EXPECT_TRUE(db.IsLoaded());
  EXPECT_EQ(db.Lookup("11.0.1.1"), 0u);
}

TEST_F(AsnFile, ReadersNeverSeeAHalfBuiltTable) {
  // Two files with the same prefixes mapped to 1 and to 2: while they are
  // loaded in turn, every lookup gives 1 or 2, never a missing entry.
  std::string one, two;
  for (int i = 0; i < 30000; ++i) {
    auto p = fmt::format("{}.{}.{}.0/24", 40 + i / 65536, i / 256 % 256, i % 256);
    one += p + "\t1\n";
    two += p + "\t2\n";
  }
  auto f1 = write("1.dat", one), f2 = write("2.dat", two);
  mtr::AsnDB db;
  ASSERT_TRUE(db.Load(f1));

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<long> lookups{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&, t] {
      for (int i = t; !done; i = (i + 7919) % 30000) {
        uint32_t asn = db.Lookup(fmt::format("{}.{}.{}.77", 40 + i / 65536, i / 256 % 256, i % 256));
        if (asn != 1 && asn != 2) ++bad;
        ++lookups;
      }
    });
  for (int r = 0; r < 10; ++r) ASSERT_TRUE(db.Load(r % 2 ? f1 : f2));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(lookups, 0);
}

// The process's address space in bytes, as the kernel counts it for
// RLIMIT_AS.
size_t addressSpace() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// A table whose build needs about 35 MB beyond its text (1,000,000 IPv6
// prefixes of one length) is loaded with 30 MB to spare: the load fails as
// an error that names the table, instead of ending the process. Run in a
// child, whose address space limit is its own.
TEST(AsnDB, MemoryRunningOutFailsTheLoad) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string data;
    data.reserve(size_t{24} << 20);
    for (uint32_t i = 0; i < 1'000'000; ++i) data += fmt::format("2001:{:x}:{:x}::/48\t7\n", i >> 16, i & 0xFFFF);
    rlimit lim{};
    ::getrlimit(RLIMIT_AS, &lim);
    lim.rlim_cur = addressSpace() + (size_t{30} << 20);
    if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(2);
    mtr::AsnDB db;
    auto st = db.LoadBytes(data, "big.dat");
    bool told = !st && st.error().kind() == common::ErrorKind::TooLarge &&
                st.error().text() == "big.dat: too large to hold in memory";
    ::_exit(told ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the load ended the process, signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: loaded, or failed otherwise; 2: no limit set";
}

TEST(AsnDB, ProcessWideTableStartsEmpty) {
  EXPECT_EQ(&mtr::Table(), &mtr::Table());
  EXPECT_FALSE(mtr::Table().IsLoaded());
}

}  // namespace
