// The ASN table at the size of a full routing table: 1,000,000 prefixes in a
// generated asn.dat (80 % IPv4, mostly /24 to /16; 20 % IPv6, mostly /48 to
// /32), loaded from a temporary file, then looked up by address text. Half of
// the addresses fall inside stored prefixes, half are random global
// addresses (mostly misses).
//
// Last line: load_s=<seconds> lookups_per_s=<lookups by text, one thread>
// bytes_per_prefix=<heap held by the table / distinct prefixes>.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/ip.h"
#include "mtr/asn.h"
#include "netinfo/netinfo.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPrefixes = 1'000'000;
constexpr int kAddrs = 1 << 20;

size_t heapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Picks a length from a weighted table.
int pick(std::mt19937_64& rng, const std::vector<std::pair<int, int>>& weights) {
  int total = 0;
  for (const auto& w : weights) total += w.second;
  int r = static_cast<int>(rng() % static_cast<uint64_t>(total));
  for (const auto& [len, w] : weights) {
    if (r < w) return len;
    r -= w;
  }
  return weights.back().first;
}

// Shares of the prefix lengths, roughly those of today's global tables.
const std::vector<std::pair<int, int>> kV4Lens = {{24, 600000}, {23, 100000}, {22, 120000}, {21, 45000}, {20, 40000},
                                                  {19, 25000},  {18, 12000},  {17, 7000},   {16, 14000}, {15, 2500},
                                                  {14, 1400},   {13, 750},    {12, 375},    {11, 125},   {10, 50},
                                                  {9, 20},      {8, 20}};
const std::vector<std::pair<int, int>> kV6Lens = {{48, 600}, {44, 50}, {40, 50}, {36, 40}, {32, 200},
                                                  {29, 30},  {28, 10}, {56, 10}, {64, 8},  {30, 2}};

common::IP randomGlobal(std::mt19937_64& rng, bool v6) {
  while (true) {
    common::IP ip;
    if (v6) {
      uint8_t b[16];
      uint64_t hi = rng(), lo = rng();
      hi = (hi & 0x1FFFFFFFFFFFFFFFull) | 0x2000000000000000ull;  // 2000::/3
      for (int i = 0; i < 8; ++i) {
        b[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
        b[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
      }
      ip = common::IP::FromBytes(b, true);
    } else {
      ip = common::IP::V4(static_cast<uint32_t>(rng()));
    }
    if (netinfo::IsGlobal(ip)) return ip;
  }
}

// An address inside base/bits with random host bits.
common::IP inside(std::mt19937_64& rng, const common::IP& base, int bits) {
  uint8_t b[16];
  std::memcpy(b, base.Bytes(), base.Size());
  for (int bit = bits; bit < static_cast<int>(base.Size()) * 8; ++bit)
    if (rng() & 1) b[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  return common::IP::FromBytes(b, base.Is6());
}

}  // namespace

int main() {
  std::mt19937_64 rng(20240611);
  struct Entry {
    common::IP base;
    int bits;
  };
  std::vector<Entry> entries;
  entries.reserve(kPrefixes);
  std::string data;
  data.reserve(kPrefixes * 28);
  for (int i = 0; i < kPrefixes; ++i) {
    bool v6 = i % 5 == 4;
    int bits = pick(rng, v6 ? kV6Lens : kV4Lens);
    auto ip = randomGlobal(rng, v6);
    // The text keeps the host bits; the table clears them.
    data += fmt::format("{}/{}\t{}\n", ip.String(), bits, 1 + rng() % 400000);
    entries.push_back({ip, bits});
  }

  char path[] = "/tmp/velto-asn-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    std::perror("asn.dat");
    return 1;
  }
  close(fd);
  size_t fileBytes = data.size();
  std::string().swap(data);

  // The address texts one after the other in one buffer, as they would sit
  // in a decoded report, so that the loop measures the lookups rather than
  // scattered string storage.
  std::string texts;
  std::vector<std::pair<uint32_t, uint8_t>> at;  // offset, length
  at.reserve(kAddrs);
  for (int i = 0; i < kAddrs; ++i) {
    std::string a;
    if (i % 2 == 0) {
      const auto& e = entries[rng() % entries.size()];
      a = inside(rng, e.base, e.bits).String();
    } else {
      a = randomGlobal(rng, i % 10 == 9).String();
    }
    at.emplace_back(static_cast<uint32_t>(texts.size()), static_cast<uint8_t>(a.size()));
    texts += a;
  }
  std::vector<std::string_view> addrs;
  addrs.reserve(kAddrs);
  for (const auto& [off, len] : at) addrs.emplace_back(texts.data() + off, len);

  mtr::AsnDB db;
  malloc_trim(0);
  size_t before = heapInUse();
  auto t0 = Clock::now();
  auto st = db.Load(path);
  double loadS = since(t0);
  size_t after = heapInUse();
  unlink(path);
  if (!st) {
    std::fprintf(stderr, "load: %s\n", st.error().text().c_str());
    return 1;
  }
  auto n = db.Size();
  double bytesPerPrefix = static_cast<double>(after - before) / static_cast<double>(n.V4 + n.V6);

  // Lookups by text, as the traces make them; a few rounds, best one kept.
  uint64_t found = 0;
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    auto t = Clock::now();
    for (const auto& a : addrs) found += db.Lookup(a) != 0;
    best = std::max(best, addrs.size() / since(t));
  }
  // The same addresses already parsed: the table's own share.
  std::vector<common::IP> ips;
  ips.reserve(addrs.size());
  for (const auto& a : addrs) ips.push_back(*common::IP::Parse(a));
  double bestIP = 0;
  for (int round = 0; round < 5; ++round) {
    auto t = Clock::now();
    for (const auto& ip : ips) found += db.Lookup(ip) != 0;
    bestIP = std::max(bestIP, ips.size() / since(t));
  }

  std::printf("asn.dat: %zu bytes, %zu v4 + %zu v6 distinct prefixes; %zu bytes held by the table\n", fileBytes, n.V4,
              n.V6, after - before);
  std::printf("lookups: %.1f%% found; by parsed address %.0f/s\n", 100.0 * found / (10.0 * addrs.size()), bestIP);
  std::printf("load_s=%.3f lookups_per_s=%.0f bytes_per_prefix=%.1f\n", loadS, best, bytesPerPrefix);
  return 0;
}
