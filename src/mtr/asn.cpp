// The prefix-to-ASN table from data/asn.dat: loading and lookups.
#include "mtr/asn.h"

#include <endian.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "common/gofmt.h"
#include "logx/logx.h"
#include "netinfo/netinfo.h"

namespace mtr {
namespace {

constexpr logx::Log kLog{"mtr"};

// Keys of the per-length IPv6 tables: a prefix of up to 64 bits is the
// masked upper half, a longer one both halves.
struct U128 {
  uint64_t hi, lo;
};
inline bool operator==(U128 a, U128 b) { return a.hi == b.hi && a.lo == b.lo; }
inline bool operator<(U128 a, U128 b) { return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo); }
inline bool operator>(U128 a, U128 b) { return b < a; }

constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;

// From this many prefixes of a family on, its tables work in blocks of 16
// bits (an index of 65,536 entries); below, in blocks of 8 bits.
constexpr size_t kLargeTable = 4096;

inline uint64_t hashOf(uint64_t k) { return (k ^ (k >> 32)) * kMul; }
inline uint64_t hashOf(U128 k) { return (k.hi ^ ((k.lo * 0xC2B2AE3D27D4EB4Full) >> 17) ^ (k.lo >> 40)) * kMul; }

template <class K>
constexpr K allOnes() {
  if constexpr (std::is_same_v<K, U128>) {
    return U128{~0ull, ~0ull};
  } else {
    return static_cast<K>(~K{0});
  }
}

template <class K>
constexpr int widthOf() {
  if constexpr (std::is_same_v<K, U128>) {
    return 128;
  } else {
    return static_cast<int>(sizeof(K) * 8);
  }
}

// Why tables are not built: the memory they need is not to be had.
common::Error tooLarge() { return common::Error("too large to hold in memory", common::ErrorKind::TooLarge); }

// One allocation holding the slots of all tables of a load. Lookups read
// it at random places: when it is large it is aligned to and advised for
// huge pages, which spares most address translation misses.
class Arena {
 public:
  Arena() = default;
  // An arena of at least `bytes`, or tooLarge() when the memory is not to
  // be had.
  static common::Result<Arena> Make(size_t bytes) {
    constexpr size_t kHuge = 2 << 20;
    bool huge = bytes >= 2 * kHuge;
    // aligned_alloc wants a whole number of alignments.
    size_t align = huge ? kHuge : 64;
    if (bytes > std::numeric_limits<size_t>::max() - align) return common::Fail(tooLarge());
    size_t size = (std::max<size_t>(bytes, 1) + align - 1) / align * align;
    void* p = std::aligned_alloc(align, size);
    if (p == nullptr) return common::Fail(tooLarge());
    if (huge) ::madvise(p, size, MADV_HUGEPAGE);  // before the first touch
    Arena a;
    a.p_.reset(static_cast<char*>(p));
    a.left_ = size;
    return a;
  }
  // `bytes` more, taking whole multiples of `align` (a cache line unless
  // told); nullptr when the arena, sized by the caller beforehand, has no
  // room left for them.
  void* Take(size_t bytes, size_t align = 64) {
    bytes = (bytes + align - 1) / align * align;
    if (bytes > left_) return nullptr;
    void* p = p_.get() + used_;
    used_ += bytes;
    left_ -= bytes;
    return p;
  }
  const void* Base() const { return p_.get(); }

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> p_;
  size_t used_ = 0, left_ = 0;
};

// The table of one prefix length: open addressing with linear probing over
// one flat array, at most 70 % full. Slots are packed (a key and a 32-bit
// ASN), so a slot of a prefix of up to 64 bits takes 12 bytes. A free slot
// holds a key no prefix of this length can have: all ones when the length
// leaves host bits (they are cleared in every stored key), otherwise the
// largest value not stored.
template <class K>
class LenMap {
 public:
  // A table for up to n entries.
  LenMap(int bits, size_t n) : bits_(bits), cap_(std::max<size_t>(2, n + n * 3 / 7 + 1)) {}

  int Bits() const { return bits_; }
  size_t Count() const { return count_; }
  size_t Bytes() const { return cap_ * sizeof(Slot); }

  // Entries in file order (at most n); a later entry for the same key wins.
  common::Status Build(const std::vector<std::pair<K, uint32_t>>& in, Arena& arena) {
    empty_ = freeKey(in);
    slots_ = static_cast<Slot*>(arena.Take(Bytes()));
    if (slots_ == nullptr) return common::Fail(tooLarge());
    for (size_t i = 0; i < cap_; ++i) slots_[i].key = empty_;
    for (const auto& [key, asn] : in) {
      size_t i = index(key);
      while (true) {
        K k = slots_[i].key;
        if (k == key) {
          slots_[i].asn = asn;
          break;
        }
        if (k == empty_) {
          slots_[i].key = key;
          slots_[i].asn = asn;
          ++count_;
          break;
        }
        if (++i == cap_) i = 0;
      }
    }
    return common::Ok();
  }

  size_t index(K key) const {
    return static_cast<size_t>((static_cast<unsigned __int128>(hashOf(key)) * cap_) >> 64);
  }
  void Prefetch(size_t i) const { __builtin_prefetch(&slots_[i]); }

  // The ASN stored for `key`, probing from slot i = index(key).
  std::optional<uint32_t> Find(K key, size_t i) const {
    if (key == empty_) return std::nullopt;
    while (true) {
      K k = slots_[i].key;
      if (k == key) {
        uint32_t asn = slots_[i].asn;
        return asn;
      }
      if (k == empty_) return std::nullopt;
      if (++i == cap_) i = 0;
    }
  }

 private:
  struct __attribute__((packed, aligned(4))) Slot {
    K key;
    uint32_t asn;
  };

  K freeKey(const std::vector<std::pair<K, uint32_t>>& in) const {
    if (bits_ < widthOf<K>()) return allOnes<K>();
    std::vector<K> keys;
    keys.reserve(in.size());
    for (const auto& e : in) keys.push_back(e.first);
    std::sort(keys.begin(), keys.end(), std::greater<>());
    K cand = allOnes<K>();
    for (const K& k : keys) {
      if (k < cand) break;
      if constexpr (std::is_same_v<K, U128>) {
        cand = cand.lo != 0 ? U128{cand.hi, cand.lo - 1} : U128{cand.hi - 1, ~0ull};
      } else {
        --cand;
      }
    }
    return cand;
  }

  int bits_;
  size_t cap_, count_ = 0;
  K empty_{};
  Slot* slots_ = nullptr;  // in the arena of the tables
};

inline uint64_t mask64(int bits) { return bits <= 0 ? 0 : bits >= 64 ? ~uint64_t{0} : ~uint64_t{0} << (64 - bits); }

uint64_t load64(const uint8_t* b) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

// Probes the given tables in order (longest first); all probe positions are
// computed and fetched before the first probe, so the memory reads overlap.
template <class K, class KeyOf>
std::optional<uint32_t> probe(const LenMap<K>* const* maps, size_t n, KeyOf keyOf) {
  K keys[129];
  size_t idx[129];
  for (size_t j = 0; j < n; ++j) {
    keys[j] = keyOf(maps[j]->Bits());
    idx[j] = maps[j]->index(keys[j]);
    maps[j]->Prefetch(idx[j]);
  }
  for (size_t j = 0; j < n; ++j)
    if (auto asn = maps[j]->Find(keys[j], idx[j])) return asn;
  return std::nullopt;
}

// The IPv4 table as ranges: the prefixes turned into the runs of addresses
// that share one answer (the ASN of the longest prefix holding them, 0 for
// none), cut at every block of addresses that share their first `Width`
// bits (16 for a large table, 8 for a small one). A block's entry holds the
// answer itself when the whole block shares one; otherwise where the
// block's ranges are: their starts within the block, ascending and the
// first 0, then their ASNs (three bytes each when all are below 2^24), side
// by side in one place. A lookup reads the entry, then searches the block's
// few cache lines, all fetched at once.
struct Prefix4 {
  uint32_t base;  // host bits cleared
  int bits;
  uint32_t asn;
};

template <int Width>
class Ranges4 {
 public:
  // Prefixes in file order; for one prefix listed twice, the later wins.
  // Returns how many distinct prefixes there were.
  common::Result<size_t> Build(std::vector<Prefix4>&& in) {
    std::stable_sort(in.begin(), in.end(), [](const Prefix4& a, const Prefix4& b) {
      return a.base != b.base ? a.base < b.base : a.bits < b.bits;
    });
    // Keep the last of each run of equal prefixes.
    size_t n = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      if (i + 1 < in.size() && in[i + 1].base == in[i].base && in[i + 1].bits == in[i].bits) continue;
      in[n++] = in[i];
    }
    in.resize(n);
    auto runs = runsOf(in);
    std::vector<Prefix4>().swap(in);
    if (auto st = layout(runs); !st) return common::Fail(st.error());
    return n;
  }

  uint32_t Find(uint32_t a) const {
    uint64_t e = top_[a >> kShift];
    if (e & 1) return static_cast<uint32_t>(e >> 32);
    size_t m = static_cast<uint32_t>(e) >> 1;
    const char* r = static_cast<const char*>(arena_.Base()) + (e >> 32);
    // The whole of a usual block is on its way before the search reads it.
    for (int line = 0; line < 4; ++line) __builtin_prefetch(r + 64 * line);
    const auto* starts = reinterpret_cast<const Start*>(r);
    // The last start at or below the address (the first is 0).
    Start x = static_cast<Start>(a & kLow);
    const Start* at = starts;
    for (size_t n = m; n > 1;) {
      size_t half = n / 2;
      at = at[half] <= x ? at + half : at;
      n -= half;
    }
    uint32_t asn;
    std::memcpy(&asn, r + startsBytes(m) + asnBytes_ * static_cast<size_t>(at - starts), 4);
    return le32toh(asn) & asnMask_;
  }

 private:
  static_assert(Width == 8 || Width == 16);
  static constexpr int kShift = 32 - Width;
  static constexpr size_t kBlocks = size_t{1} << Width;
  static constexpr uint32_t kLow = (uint32_t{1} << kShift) - 1;
  using Start = std::conditional_t<Width == 16, uint16_t, uint32_t>;

  // Where a range starts and the answer from there on.
  struct Run {
    uint32_t start, asn;
  };

  static size_t startsBytes(size_t m) { return sizeof(Start) * m; }
  // A block's ranges, with what keeps the next block's starts aligned.
  size_t regionBytes(size_t m) const {
    return (startsBytes(m) + asnBytes_ * m + alignof(Start) - 1) / alignof(Start) * alignof(Start);
  }

  // Writes an ASN in asnBytes_ bytes, least significant first.
  void putASN(char* at, uint32_t asn) const {
    for (size_t i = 0; i < asnBytes_; ++i) at[i] = static_cast<char>(asn >> (8 * i));
  }

  // The runs of the whole address space, from sorted distinct prefixes
  // (a prefix before the prefixes inside it). Neighbouring runs differ.
  static std::vector<Run> runsOf(const std::vector<Prefix4>& in) {
    std::vector<Run> out;
    out.reserve(2 * in.size() + 1);
    auto emit = [&out](uint64_t at, uint32_t asn) {
      if (at > 0xFFFFFFFFull) return;
      if (!out.empty() && out.back().start == at) out.pop_back();
      if (!out.empty() && out.back().asn == asn) return;
      out.push_back({static_cast<uint32_t>(at), asn});
    };
    struct Open {
      uint64_t end;
      uint32_t asn;
    };
    std::vector<Open> open;  // the prefixes holding the current address, innermost last
    auto closeUpTo = [&](uint64_t at) {
      while (!open.empty() && open.back().end <= at) {
        uint64_t end = open.back().end;
        open.pop_back();
        emit(end, open.empty() ? 0 : open.back().asn);
      }
    };
    emit(0, 0);
    for (const auto& p : in) {
      closeUpTo(p.base);
      emit(p.base, p.asn);
      open.push_back({uint64_t{p.base} + (uint64_t{1} << (32 - p.bits)), p.asn});
    }
    closeUpTo(uint64_t{1} << 32);
    return out;
  }

  // Calls fn(block, answer at its start, its runs after the start).
  template <class Fn>
  static void eachBlock(const std::vector<Run>& runs, Fn fn) {
    size_t j = 0;  // the run holding the block's first address
    for (size_t b = 0; b < kBlocks; ++b) {
      uint32_t from = static_cast<uint32_t>(b << kShift);
      while (j + 1 < runs.size() && runs[j + 1].start <= from) ++j;
      size_t k = j + 1;
      while (k < runs.size() && (runs[k].start >> kShift) == b) ++k;
      fn(b, runs[j].asn, runs.data() + j + 1, k - j - 1);
    }
  }

  common::Status layout(const std::vector<Run>& runs) {
    // ASNs take three bytes where all of them fit (as all assigned ones do).
    bool small = std::all_of(runs.begin(), runs.end(), [](const Run& r) { return r.asn < (1u << 24); });
    asnBytes_ = small ? 3 : 4;
    asnMask_ = small ? (1u << 24) - 1 : ~0u;
    size_t bytes = 0;
    eachBlock(runs, [&](size_t, uint32_t, const Run*, size_t inner) {
      if (inner > 0) bytes += regionBytes(inner + 1);
    });
    // An entry holds where its block's ranges are in 32 bits: 4 GiB, far
    // beyond any table that fits in memory.
    if (bytes > std::numeric_limits<uint32_t>::max()) return common::Fail(tooLarge());
    auto arena = Arena::Make(bytes + 1);  // the last ASN is read as four bytes
    if (!arena) return common::Fail(arena.error());
    arena_ = std::move(*arena);
    top_.reset(new (std::nothrow) uint64_t[kBlocks]);
    if (!top_) return common::Fail(tooLarge());
    // Every region fits: the arena was sized by the same walk.
    eachBlock(runs, [&](size_t b, uint32_t first, const Run* inner, size_t n) {
      if (n == 0) {
        top_[b] = uint64_t{first} << 32 | 1;
        return;
      }
      size_t m = n + 1;
      char* r = static_cast<char*>(arena_.Take(regionBytes(m), alignof(Start)));
      auto* starts = reinterpret_cast<Start*>(r);
      starts[0] = 0;
      putASN(r + startsBytes(m), first);
      for (size_t i = 0; i < n; ++i) {
        starts[i + 1] = static_cast<Start>(inner[i].start & kLow);
        putASN(r + startsBytes(m) + asnBytes_ * (i + 1), inner[i].asn);
      }
      size_t off = static_cast<size_t>(r - static_cast<const char*>(arena_.Base()));
      top_[b] = uint64_t{off} << 32 | uint64_t{m} << 1;
    });
    return common::Ok();
  }

  std::unique_ptr<uint64_t[]> top_;  // one entry per block
  Arena arena_;                      // the blocks' ranges
  size_t asnBytes_ = 4;              // 3 when every ASN is below 2^24
  uint32_t asnMask_ = ~0u;
};

// Per block of IPv6 addresses, which prefix lengths have a prefix holding
// addresses of the block: bit L for length L, bit 63 for any length from 63
// on. A block is the addresses that share 16 bits (8 for a small table)
// after the first three: all global unicast addresses share those three
// (2000::/3), so the blocks then split the addresses that are looked up
// eight times finer. A lookup probes only the lengths of its block; the
// blocks an address falls in without any prefix cost no probe at all.
class BlockMasks {
 public:
  static constexpr int kTop = 63;

  // The masks for a table of `entries` prefixes, all clear.
  static common::Result<BlockMasks> Make(size_t entries) {
    BlockMasks b(entries >= kLargeTable ? 16 : 8);
    b.m_.reset(static_cast<uint64_t*>(std::calloc(size_t{1} << b.width_, sizeof(uint64_t))));
    if (!b.m_) return common::Fail(tooLarge());
    return b;
  }
  // A prefix of `bits` whose upper half is `hi`.
  void Mark(uint64_t hi, int bits) {
    uint64_t bit = uint64_t{1} << std::min(bits, kTop);
    int inBlock = bits - kSkip;  // the prefix's bits among the block's
    if (inBlock >= width_) {
      m_.get()[blockOf(hi)] |= bit;
      return;
    }
    uint32_t span = uint32_t{1} << (width_ - std::max(inBlock, 0)), from = blockOf(hi) & ~(span - 1);
    for (uint32_t i = from; i < from + span; ++i) m_.get()[i] |= bit;
  }
  uint64_t Of(uint64_t hi) const { return m_.get()[blockOf(hi)]; }

 private:
  static constexpr int kSkip = 3;
  explicit BlockMasks(int width) : width_(width) {}
  uint32_t blockOf(uint64_t hi) const { return static_cast<uint32_t>((hi << kSkip) >> (64 - width_)); }

  struct Free {
    void operator()(uint64_t* p) const { std::free(p); }
  };
  int width_;
  std::unique_ptr<uint64_t, Free> m_;
};

// Walks the lines of a byte stream: at most kMaxAsnLine bytes each without
// the line end; the last line may lack one.
class LineReader {
 public:
  enum class End { kEof, kTooLong, kError };

  // read(buf, n) returns the bytes read, 0 at the end, -1 on error (errno).
  template <class Read, class Fn>
  End Each(Read read, Fn fn) {
    buf_.resize(2 * kMaxAsnLine + 64 * 1024);
    size_t start = 0, end = 0;
    bool eof = false;
    while (true) {
      const char* nl = static_cast<const char*>(std::memchr(buf_.data() + start, '\n', end - start));
      if (nl != nullptr) {
        size_t len = static_cast<size_t>(nl - (buf_.data() + start));
        if (len > kMaxAsnLine) return End::kTooLong;
        ++lines_;
        fn(std::string_view(buf_.data() + start, len));
        start += len + 1;
        continue;
      }
      if (end - start > kMaxAsnLine) return End::kTooLong;
      if (eof) {
        if (end > start) {
          ++lines_;
          fn(std::string_view(buf_.data() + start, end - start));
        }
        return End::kEof;
      }
      if (start > 0) {
        std::memmove(buf_.data(), buf_.data() + start, end - start);
        end -= start;
        start = 0;
      }
      ssize_t n = read(buf_.data() + end, buf_.size() - end);
      if (n < 0) return End::kError;
      if (n == 0) eof = true;
      end += static_cast<size_t>(n);
    }
  }
  // The same over bytes held in memory.
  template <class Fn>
  End Each(std::string_view data, Fn fn) {
    for (size_t start = 0; start < data.size();) {
      const char* nl = static_cast<const char*>(std::memchr(data.data() + start, '\n', data.size() - start));
      size_t len = nl != nullptr ? static_cast<size_t>(nl - (data.data() + start)) : data.size() - start;
      if (len > kMaxAsnLine) return End::kTooLong;
      ++lines_;
      fn(data.substr(start, len));
      start += len + 1;
    }
    return End::kEof;
  }
  // Lines handed out so far.
  size_t Lines() const { return lines_; }

 private:
  std::string buf_;
  size_t lines_ = 0;
};

bool addressChars(std::string_view s) {
  for (char c : s)
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':')) return false;
  return !s.empty();
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The common form of an IPv4 address, read without the C library: four
// decimal parts up to 255 without leading zeros, exactly the texts that
// common::IP::Parse reads as IPv4. Anything else is left to it.
std::optional<uint32_t> dottedQuad(std::string_view s) {
  if (s.size() < 7 || s.size() > 15) return std::nullopt;
  uint32_t v = 0;
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    uint32_t part = 0;
    while (i < s.size() && i - start < 3 && s[i] >= '0' && s[i] <= '9') part = part * 10 + static_cast<uint32_t>(s[i++] - '0');
    size_t len = i - start;
    if (len == 0 || part > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    v = v << 8 | part;
    if (++parts == 4) break;
    if (i == s.size() || s[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != s.size()) return std::nullopt;
  return v;
}

// The value of each hex digit, 0xFF for any other byte. A table, since
// whether a digit of an address is a number or a letter is a toss-up that
// a branch would guess wrong a third of the time.
constexpr std::array<uint8_t, 256> kHexValue = [] {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 0xFF;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<size_t>(c)] = t[static_cast<size_t>(c - 0x20)] = static_cast<uint8_t>(c - 'a' + 10);
  return t;
}();

int hexDigit(char c) {
  uint8_t v = kHexValue[static_cast<unsigned char>(c)];
  return v == 0xFF ? -1 : v;
}

// The plain form of an IPv6 address, read without the C library: groups of
// one to four hex digits split by single colons, eight of them, or fewer
// with one "::" standing for the zero groups left out; no embedded IPv4
// part. Every such text is one common::IP::Parse reads to the same address;
// anything else is left to it.
std::optional<common::IP> hexGroups(std::string_view s) {
  if (s.size() < 2 || s.size() > 39) return std::nullopt;
  uint16_t g[8];
  int n = 0, gap = -1;
  size_t i = 0;
  if (s[0] == ':') {
    if (s[1] != ':') return std::nullopt;
    gap = 0;
    i = 2;
  }
  while (i < s.size()) {
    size_t start = i;
    uint32_t v = 0;
    for (int d; i < s.size() && i - start < 4 && (d = hexDigit(s[i])) >= 0; ++i) v = v << 4 | static_cast<uint32_t>(d);
    if (i == start || n == 8) return std::nullopt;
    g[n++] = static_cast<uint16_t>(v);
    if (i == s.size()) break;
    if (s[i++] != ':' || i == s.size()) return std::nullopt;
    if (s[i] == ':') {
      if (gap >= 0) return std::nullopt;
      gap = n;
      ++i;
    }
  }
  if (gap < 0 ? n != 8 : n > 7) return std::nullopt;
  uint8_t b[16] = {};
  int tail = gap < 0 ? 0 : n - gap;  // groups after the "::", placed at the end
  for (int k = 0; k < n; ++k) {
    int at = k < n - tail ? k : 8 - (n - k);
    b[2 * at] = static_cast<uint8_t>(g[k] >> 8);
    b[2 * at + 1] = static_cast<uint8_t>(g[k]);
  }
  return common::IP::FromBytes(b, true);
}

}  // namespace

std::optional<AsnEntry> ParseAsnLine(std::string_view line) {
  line = common::TrimSpace(line);
  auto tab = line.find('\t');
  if (tab == std::string_view::npos || line.find('\t', tab + 1) != std::string_view::npos) return std::nullopt;
  std::string_view prefix = line.substr(0, tab), asnText = common::TrimSpace(line.substr(tab + 1));

  auto slash = prefix.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addrText = prefix.substr(0, slash), bitsText = prefix.substr(slash + 1);
  // The address parser reads C strings; only address characters may reach it.
  if (!addressChars(addrText) || !allDigits(bitsText) || bitsText.size() > 3) return std::nullopt;
  auto ip = common::IP::Parse(addrText);
  if (!ip) return std::nullopt;
  int bits = 0;
  std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (bits > (ip->Is6() ? 128 : 32)) return std::nullopt;

  if (!allDigits(asnText)) return std::nullopt;
  uint64_t asn = 0;
  auto r = std::from_chars(asnText.data(), asnText.data() + asnText.size(), asn);
  if (r.ec != std::errc() || asn > std::numeric_limits<uint32_t>::max()) return std::nullopt;

  // Clear the host bits.
  uint8_t b[16];
  std::memcpy(b, ip->Bytes(), ip->Size());
  for (size_t i = 0; i < ip->Size(); ++i) {
    int keep = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
    b[i] &= static_cast<uint8_t>(0xFF00 >> keep);
  }
  return AsnEntry{common::IP::FromBytes(b, ip->Is6()), bits, static_cast<uint32_t>(asn)};
}

struct AsnDB::Tables {
  // IPv4: one of the two, by the size of the table.
  std::optional<Ranges4<16>> v4;
  std::optional<Ranges4<8>> v4small;
  size_t count4 = 0;  // distinct prefixes
  std::vector<LenMap<uint64_t>> v6;  // lengths 0..64, longest first
  std::vector<LenMap<U128>> v6long;  // lengths 65..128, longest first
  std::array<const LenMap<uint64_t>*, 65> at6{};  // the table of each length
  const LenMap<uint64_t>* hot6 = nullptr;          // the table with the most entries
  std::optional<BlockMasks> blocks6;
  Arena arena;  // the slots of the IPv6 tables

  uint32_t Find(const common::IP& ip) const {
    if (ip.Is4()) {
      if (v4) return v4->Find(ip.V4HostOrder());
      return v4small ? v4small->Find(ip.V4HostOrder()) : 0;
    }
    if (!blocks6) return 0;
    uint64_t hi = load64(ip.Bytes()), lo = load64(ip.Bytes() + 8);
    if (hot6) hot6->Prefetch(hot6->index(hi & mask64(hot6->Bits())));
    uint64_t m = blocks6->Of(hi);
    const LenMap<uint64_t>* maps[65];
    size_t n = 0;
    if (m & (uint64_t{1} << BlockMasks::kTop)) {
      m ^= uint64_t{1} << BlockMasks::kTop;
      const LenMap<U128>* longs[64];
      for (const auto& t : v6long) longs[n++] = &t;
      if (auto asn = probe(longs, n, [&](int bits) { return U128{hi, lo & mask64(bits - 64)}; })) return *asn;
      n = 0;
      for (int bits : {64, 63})
        if (at6[bits]) maps[n++] = at6[bits];
    }
    while (m != 0) {
      int bits = 63 - __builtin_clzll(m);
      m ^= uint64_t{1} << bits;
      maps[n++] = at6[bits];
    }
    return probe(maps, n, [hi](int bits) { return hi & mask64(bits); }).value_or(0);
  }
};

// Collects the accepted lines per family and length, then builds the tables.
class asnBuilder {
 public:
  void Add(const AsnEntry& e) {
    if (e.Base.Is4()) {
      ++n4;
      v4.push_back({e.Base.V4HostOrder(), e.Bits, e.ASN});
      return;
    }
    ++n6;
    uint64_t hi = load64(e.Base.Bytes());
    if (e.Bits <= 64) {
      v6[e.Bits].emplace_back(hi, e.ASN);
    } else {
      v6long[e.Bits - 65].emplace_back(U128{hi, load64(e.Base.Bytes() + 8)}, e.ASN);
    }
  }

  // The tables of the lines added; an error when the memory they need is
  // not to be had.
  common::Result<std::unique_ptr<AsnDB::Tables>> Build() {
    auto t = std::make_unique<AsnDB::Tables>();
    common::Result<size_t> count4 = 0;
    if (n4 >= kLargeTable) {
      count4 = t->v4.emplace().Build(std::move(v4));
    } else if (n4 > 0) {
      count4 = t->v4small.emplace().Build(std::move(v4));
    }
    if (!count4) return common::Fail(count4.error());
    t->count4 = *count4;
    if (auto st = build6(*t); !st) return common::Fail(st.error());
    return t;
  }

  size_t n4 = 0, n6 = 0;  // accepted lines, duplicates included

 private:
  // The IPv6 tables: the blocks' masks, then one table per length in one
  // arena.
  common::Status build6(AsnDB::Tables& t) {
    if (n6 > 0) {
      auto masks = BlockMasks::Make(n6);
      if (!masks) return common::Fail(masks.error());
      t.blocks6.emplace(std::move(*masks));
      for (int bits = 0; bits <= 64; ++bits)
        for (const auto& e : v6[bits]) t.blocks6->Mark(e.first, bits);
      for (int i = 0; i < 64; ++i)
        for (const auto& e : v6long[i]) t.blocks6->Mark(e.first.hi, 65 + i);
    }
    create(v6, 0, t.v6);
    create(v6long, 65, t.v6long);
    size_t bytes = 0;
    for (const auto& m : t.v6) bytes += m.Bytes() + 64;
    for (const auto& m : t.v6long) bytes += m.Bytes() + 64;
    auto arena = Arena::Make(bytes);
    if (!arena) return common::Fail(arena.error());
    t.arena = std::move(*arena);
    if (auto st = fill(v6, 0, t.v6, t.arena); !st) return st;
    if (auto st = fill(v6long, 65, t.v6long, t.arena); !st) return st;
    for (const auto& m : t.v6) {
      t.at6[m.Bits()] = &m;
      if (!t.hot6 || m.Count() > t.hot6->Count()) t.hot6 = &m;
    }
    return common::Ok();
  }

  // One table per length present, longest first.
  template <class K, size_t N>
  static void create(const std::array<std::vector<std::pair<K, uint32_t>>, N>& byLen, int base,
                     std::vector<LenMap<K>>& out) {
    out.reserve(N);  // never moved later: the tables are pointed to
    for (size_t i = N; i-- > 0;)
      if (!byLen[i].empty()) out.emplace_back(static_cast<int>(i) + base, byLen[i].size());
  }
  template <class K, size_t N>
  static common::Status fill(std::array<std::vector<std::pair<K, uint32_t>>, N>& byLen, int base,
                             std::vector<LenMap<K>>& out, Arena& arena) {
    for (auto& m : out) {
      auto& in = byLen[static_cast<size_t>(m.Bits() - base)];
      if (auto st = m.Build(in, arena); !st) return st;
      std::vector<std::pair<K, uint32_t>>().swap(in);
    }
    return common::Ok();
  }

  std::vector<Prefix4> v4;
  std::array<std::vector<std::pair<uint64_t, uint32_t>>, 65> v6;
  std::array<std::vector<std::pair<U128, uint32_t>>, 64> v6long;
};

AsnDB::AsnDB() = default;
AsnDB::~AsnDB() = default;

namespace {
std::atomic<uint64_t> lastVersion{0};  // of all tables of the process
}

// A thread's copy of one table's state. Lookups then cost no write to memory
// shared between threads, which a lock's would be, and one lookup's memory
// reads may overlap the next one's. A copy keeps the tables it saw until
// the thread's next lookup.
struct AsnDB::Reader {
  const AsnDB* db = nullptr;
  uint64_t version = 0;
  State state;
};

void AsnDB::changed() { version_.store(++lastVersion, std::memory_order_release); }

const AsnDB::Reader& AsnDB::reader() const {
  thread_local Reader r;
  if (r.db != this || r.version != version_.load(std::memory_order_acquire)) {
    auto st = state_.read_only_lock();
    r.db = this;
    r.version = version_.load(std::memory_order_relaxed);
    r.state = *st;
  }
  return r;
}

void AsnDB::turnOff() {
  auto st = state_.lock();
  st->loaded = false;
  changed();
}

void AsnDB::install(std::unique_ptr<Tables> fresh) {
  std::shared_ptr<const Tables> old(std::move(fresh));
  {
    auto st = state_.lock();
    std::swap(st->tables, old);
    st->loaded = true;
    changed();
  }
  // The old tables are freed here, outside the lock.
}

namespace {

// Reads lines from `src` (a read function or bytes in memory) into a
// builder and reports how the reading ended.
template <class Source>
common::Status readAsn(asnBuilder& b, std::string_view name, Source src) {
  LineReader lr;
  auto end = lr.Each(src, [&](std::string_view line) {
    if (auto e = ParseAsnLine(line)) b.Add(*e);
  });
  switch (end) {
    case LineReader::End::kEof:
      break;
    case LineReader::End::kTooLong:
      kLog.Warn("{}: line {} longer than {} bytes, reading stopped there", name, lr.Lines() + 1, kMaxAsnLine);
      break;
    case LineReader::End::kError:
      return common::Fail(common::ErrnoError(fmt::format("read {}", name), errno));
  }
  return common::Ok();
}

// The tables of one reading and the accepted lines behind them.
struct Loaded {
  std::unique_ptr<AsnDB::Tables> tables;
  size_t n4 = 0, n6 = 0;
};

// Reads and builds the tables. A table too large for the memory at hand is
// an error like a failed read, not the end of the program: the tables'
// own allocations say so as a value, and the standard containers that
// collect the lines, which can only throw, are caught here.
template <class Source>
common::Result<Loaded> readTables(std::string_view name, Source src) {
  try {
    asnBuilder b;
    if (auto st = readAsn(b, name, src); !st) return common::Fail(st.error());
    auto tables = b.Build();
    if (!tables) return common::Fail(tables.error().Wrap(name));
    return Loaded{std::move(*tables), b.n4, b.n6};
  } catch (const std::bad_alloc&) {
    return common::Fail(tooLarge().Wrap(name));
  }
}

}  // namespace

common::Status AsnDB::Load(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    turnOff();
    return common::Fail(common::ErrnoError(fmt::format("open {}", path), err));
  }
  auto loaded = readTables(path, [fd](char* p, size_t n) {
    ssize_t r;
    while ((r = ::read(fd, p, n)) < 0 && errno == EINTR) {
    }
    return r;
  });
  ::close(fd);
  if (!loaded) {
    turnOff();
    return common::Fail(loaded.error());
  }
  install(std::move(loaded->tables));
  kLog.Info("asn.dat loaded: {} v4 / {} v6 prefixes", loaded->n4, loaded->n6);
  return common::Ok();
}

common::Status AsnDB::LoadBytes(std::string_view data, std::string_view name) {
  auto loaded = readTables(name, data);
  if (!loaded) return common::Fail(loaded.error());
  install(std::move(loaded->tables));
  kLog.Info("asn.dat loaded: {} v4 / {} v6 prefixes", loaded->n4, loaded->n6);
  return common::Ok();
}

uint32_t AsnDB::Lookup(std::string_view addr) const {
  if (auto v4 = dottedQuad(addr)) return Lookup(common::IP::V4(*v4));
  if (auto v6 = hexGroups(addr)) return Lookup(*v6);
  auto ip = common::IP::Parse(addr);
  return ip ? Lookup(*ip) : 0;
}

uint32_t AsnDB::Lookup(const common::IP& ip) const {
  const State& st = reader().state;
  if (!st.loaded || !st.tables) return 0;
  // Non-global addresses have no ASN whatever the table says. Asked
  // before the table's answer is in: a choice made on that answer would
  // have to wait for its memory reads, and the next lookup with it.
  uint32_t global = netinfo::IsGlobal(ip) ? ~0u : 0u;
  return st.tables->Find(ip) & global;
}

bool AsnDB::IsLoaded() const { return state_.read_only_lock()->loaded; }

AsnDB::Counts AsnDB::Size() const {
  auto st = state_.read_only_lock();
  Counts c;
  if (!st->tables) return c;
  c.V4 = st->tables->count4;
  for (const auto& m : st->tables->v6) c.V6 += m.Count();
  for (const auto& m : st->tables->v6long) c.V6 += m.Count();
  return c;
}

AsnDB& Table() {
  static AsnDB db;
  return db;
}

}  // namespace mtr
