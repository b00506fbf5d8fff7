// The asn.dat line decoder and the tables over arbitrary bytes. Every line
// the decoder accepts must come back the same from its canonical text, and a
// table loaded from the input must answer for each accepted global prefix
// what a plain scan of the accepted lines answers, and the same for an
// address given as text as for the parsed address.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "logx/logx.h"
#include "mtr/asn.h"
#include "netinfo/netinfo.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The longest accepted prefix of the address's family that holds it; the
// later of two equal prefixes wins.
uint32_t scan(const std::vector<mtr::AsnEntry>& entries, const common::IP& ip) {
  int best = -1;
  uint32_t asn = 0;
  for (const auto& e : entries) {
    if (e.Base.Is6() != ip.Is6() || !common::Prefix(e.Base, e.Bits).Contains(ip)) continue;
    if (e.Bits >= best) {
      best = e.Bits;
      asn = e.ASN;
    }
  }
  return asn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    (void)logx::Init("/dev/null", 0, 0, false);
    return true;
  }();
  (void)quiet;
  if (size > mtr::kMaxAsnLine) return 0;  // the table would stop reading there
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::vector<mtr::AsnEntry> entries;
  std::vector<std::string_view> addrTexts;  // each line up to its first '/'
  for (size_t start = 0; start <= in.size();) {
    size_t nl = in.find('\n', start);
    std::string_view line = in.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    addrTexts.push_back(line.substr(0, line.find('/')));
    if (auto e = mtr::ParseAsnLine(line)) {
      int max = e->Base.Is6() ? 128 : 32;
      check(e->Bits >= 0 && e->Bits <= max);
      for (int bit = e->Bits; bit < max; ++bit) check((e->Base.Bytes()[bit / 8] & (0x80 >> (bit % 8))) == 0);
      auto again = mtr::ParseAsnLine(fmt::format("{}/{}\t{}", e->Base.String(), e->Bits, e->ASN));
      check(again && *again == *e);
      entries.push_back(*e);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }

  mtr::AsnDB db;
  check(db.LoadBytes(in).has_value());
  check(db.IsLoaded());
  // Probing at the first 64 prefixes reaches every path of the tables and
  // keeps the scans (over all entries) from growing with the square.
  for (size_t k = 0; k < entries.size() && k < 64; ++k) {
    const auto& e = entries[k];
    // The prefix's first address and, for short prefixes, an address with
    // the host bits set.
    std::vector<common::IP> probes = {e.Base};
    if (e.Bits < (e.Base.Is6() ? 128 : 32)) {
      uint8_t b[16];
      std::memcpy(b, e.Base.Bytes(), e.Base.Size());
      b[e.Base.Size() - 1] |= 1;
      probes.push_back(common::IP::FromBytes(b, e.Base.Is6()));
    }
    for (const auto& ip : probes) {
      uint32_t want = netinfo::IsGlobal(ip) ? scan(entries, ip) : 0;
      check(db.Lookup(ip) == want);
      check(db.Lookup(ip.String()) == want);
    }
  }
  // A text gives what its parsed address gives.
  for (auto text : addrTexts) {
    auto ip = common::IP::Parse(text);
    check(db.Lookup(text) == (ip ? db.Lookup(*ip) : 0));
  }
  return 0;
}
