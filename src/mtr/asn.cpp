#include "mtr/asn.h"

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

// Keys of the per-length tables. An IPv4 prefix is its masked address; an
// IPv6 prefix of up to 64 bits is the masked upper half, a longer one both
// halves.
struct U128 {
  uint64_t hi, lo;
};
inline bool operator==(U128 a, U128 b) { return a.hi == b.hi && a.lo == b.lo; }
inline bool operator<(U128 a, U128 b) { return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo); }
inline bool operator>(U128 a, U128 b) { return b < a; }

constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;

inline uint64_t hashOf(uint32_t k) { return (uint64_t{k} | (uint64_t{k} << 32)) * kMul; }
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

// One allocation holding the slots of all tables of a load. Lookups read
// it at random places: when it is large it is aligned to and advised for
// huge pages, which spares most address translation misses.
class Arena {
 public:
  Arena() = default;
  explicit Arena(size_t bytes) {
    constexpr size_t kHuge = 2 << 20;
    bool huge = bytes >= 2 * kHuge;
    // aligned_alloc wants a whole number of alignments.
    size_t align = huge ? kHuge : 64;
    size_t size = (std::max<size_t>(bytes, 1) + align - 1) / align * align;
    void* p = std::aligned_alloc(align, size);
    if (p == nullptr) throw std::bad_alloc();
    if (huge) ::madvise(p, size, MADV_HUGEPAGE);  // before the first touch
    p_.reset(static_cast<char*>(p));
    left_ = size;
  }
  // `bytes` more, at a cache-line boundary.
  void* Take(size_t bytes) {
    bytes = (bytes + 63) / 64 * 64;
    if (bytes > left_) throw std::bad_alloc();  // sized by the caller beforehand
    void* p = p_.get() + used_;
    used_ += bytes;
    left_ -= bytes;
    return p;
  }

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> p_;
  size_t used_ = 0, left_ = 0;
};

// The table of one prefix length: open addressing with linear probing over
// one flat array, at most 70 % full. Slots are packed (a key and a 32-bit
// ASN), so an IPv4 slot takes 8 bytes and a short IPv6 slot 12. A free slot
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
  void Build(const std::vector<std::pair<K, uint32_t>>& in, Arena& arena) {
    empty_ = freeKey(in);
    slots_ = static_cast<Slot*>(arena.Take(Bytes()));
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

inline uint32_t mask32(int bits) { return bits == 0 ? 0 : ~uint32_t{0} << (32 - bits); }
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

// Per block of addresses (those sharing their first 16 bits; 8 bits for a
// small table), which prefix lengths have a prefix holding addresses of the
// block: bit L for length L, bit 63 for any length from 63 on. A lookup
// probes only those lengths; the blocks an address falls in without any
// prefix cost no probe at all.
class BlockMasks {
 public:
  static constexpr int kTop = 63;

  explicit BlockMasks(size_t entries)
      : width_(entries >= 4096 ? 16 : 8),
        m_(static_cast<uint64_t*>(std::calloc(size_t{1} << width_, sizeof(uint64_t)))) {
    if (!m_) throw std::bad_alloc();
  }
  // A prefix of `bits` whose first 16 bits are `top`.
  void Mark(uint32_t top, int bits) {
    uint64_t bit = uint64_t{1} << std::min(bits, kTop);
    uint32_t block = top >> (16 - width_);
    if (bits >= width_) {
      m_.get()[block] |= bit;
      return;
    }
    uint32_t span = uint32_t{1} << (width_ - bits), from = block & ~(span - 1);
    for (uint32_t i = from; i < from + span; ++i) m_.get()[i] |= bit;
  }
  uint64_t Of(uint32_t top) const { return m_.get()[top >> (16 - width_)]; }

 private:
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

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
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
  std::vector<LenMap<uint32_t>> v4;  // longest first
  std::vector<LenMap<uint64_t>> v6;  // lengths 0..64, longest first
  std::vector<LenMap<U128>> v6long;  // lengths 65..128, longest first
  std::array<const LenMap<uint32_t>*, 33> at4{};  // the table of each length
  std::array<const LenMap<uint64_t>*, 65> at6{};
  const LenMap<uint32_t>* hot4 = nullptr;  // the table with the most entries
  const LenMap<uint64_t>* hot6 = nullptr;
  std::optional<BlockMasks> blocks4, blocks6;
  Arena arena;  // the slots of all tables

  uint32_t Find(const common::IP& ip) const {
    if (ip.Is4()) {
      if (!blocks4) return 0;
      uint32_t a = ip.V4HostOrder();
      // The fullest table is the likeliest answer: its slot is fetched while
      // the block mask is still on its way.
      hot4->Prefetch(hot4->index(a & mask32(hot4->Bits())));
      const LenMap<uint32_t>* maps[33];
      size_t n = 0;
      for (uint64_t m = blocks4->Of(a >> 16); m != 0;) {
        int bits = 63 - __builtin_clzll(m);
        m ^= uint64_t{1} << bits;
        maps[n++] = at4[bits];
      }
      return probe(maps, n, [a](int bits) { return a & mask32(bits); }).value_or(0);
    }
    if (!blocks6) return 0;
    uint64_t hi = load64(ip.Bytes()), lo = load64(ip.Bytes() + 8);
    if (hot6) hot6->Prefetch(hot6->index(hi & mask64(hot6->Bits())));
    uint64_t m = blocks6->Of(static_cast<uint32_t>(hi >> 48));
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
      v4[e.Bits].emplace_back(e.Base.V4HostOrder(), e.ASN);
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

  std::unique_ptr<AsnDB::Tables> Build() {
    auto t = std::make_unique<AsnDB::Tables>();
    if (n4 > 0) {
      t->blocks4.emplace(n4);
      for (int bits = 0; bits <= 32; ++bits)
        for (const auto& e : v4[bits]) t->blocks4->Mark(e.first >> 16, bits);
    }
    if (n6 > 0) {
      t->blocks6.emplace(n6);
      for (int bits = 0; bits <= 64; ++bits)
        for (const auto& e : v6[bits]) t->blocks6->Mark(static_cast<uint32_t>(e.first >> 48), bits);
      for (int i = 0; i < 64; ++i)
        for (const auto& e : v6long[i]) t->blocks6->Mark(static_cast<uint32_t>(e.first.hi >> 48), 65 + i);
    }
    create(v4, 0, t->v4);
    create(v6, 0, t->v6);
    create(v6long, 65, t->v6long);
    size_t bytes = 0;
    for (const auto& m : t->v4) bytes += m.Bytes() + 64;
    for (const auto& m : t->v6) bytes += m.Bytes() + 64;
    for (const auto& m : t->v6long) bytes += m.Bytes() + 64;
    t->arena = Arena(bytes);
    fill(v4, 0, t->v4, t->arena);
    fill(v6, 0, t->v6, t->arena);
    fill(v6long, 65, t->v6long, t->arena);
    for (const auto& m : t->v4) {
      t->at4[m.Bits()] = &m;
      if (!t->hot4 || m.Count() > t->hot4->Count()) t->hot4 = &m;
    }
    for (const auto& m : t->v6) {
      t->at6[m.Bits()] = &m;
      if (!t->hot6 || m.Count() > t->hot6->Count()) t->hot6 = &m;
    }
    return t;
  }

  size_t n4 = 0, n6 = 0;  // accepted lines, duplicates included

 private:
  // One table per length present, longest first.
  template <class K, size_t N>
  static void create(const std::array<std::vector<std::pair<K, uint32_t>>, N>& byLen, int base,
                     std::vector<LenMap<K>>& out) {
    out.reserve(N);  // never moved later: the tables are pointed to
    for (size_t i = N; i-- > 0;)
      if (!byLen[i].empty()) out.emplace_back(static_cast<int>(i) + base, byLen[i].size());
  }
  template <class K, size_t N>
  static void fill(std::array<std::vector<std::pair<K, uint32_t>>, N>& byLen, int base, std::vector<LenMap<K>>& out,
                   Arena& arena) {
    for (auto& m : out) {
      auto& in = byLen[static_cast<size_t>(m.Bits() - base)];
      m.Build(in, arena);
      std::vector<std::pair<K, uint32_t>>().swap(in);
    }
  }

  std::array<std::vector<std::pair<uint32_t, uint32_t>>, 33> v4;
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

}  // namespace

common::Status AsnDB::Load(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    turnOff();
    return common::Fail(common::ErrnoError(fmt::format("open {}", path), err));
  }
  asnBuilder b;
  auto st = readAsn(b, path, [fd](char* p, size_t n) {
    ssize_t r;
    while ((r = ::read(fd, p, n)) < 0 && errno == EINTR) {
    }
    return r;
  });
  ::close(fd);
  if (!st) {
    turnOff();
    return st;
  }
  install(b.Build());
  kLog.Info("asn.dat loaded: {} v4 / {} v6 prefixes", b.n4, b.n6);
  return common::Ok();
}

common::Status AsnDB::LoadBytes(std::string_view data, std::string_view name) {
  asnBuilder b;
  if (auto st = readAsn(b, name, data); !st) return st;
  install(b.Build());
  kLog.Info("asn.dat loaded: {} v4 / {} v6 prefixes", b.n4, b.n6);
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
  uint32_t asn = st.tables->Find(ip);
  // Non-global addresses have no ASN whatever the table says. Asked only
  // for a hit, after the table's memory reads are under way.
  return asn != 0 && netinfo::IsGlobal(ip) ? asn : 0;
}

bool AsnDB::IsLoaded() const { return state_.read_only_lock()->loaded; }

AsnDB::Counts AsnDB::Size() const {
  auto st = state_.read_only_lock();
  Counts c;
  if (!st->tables) return c;
  for (const auto& m : st->tables->v4) c.V4 += m.Count();
  for (const auto& m : st->tables->v6) c.V6 += m.Count();
  for (const auto& m : st->tables->v6long) c.V6 += m.Count();
  return c;
}

AsnDB& Table() {
  static AsnDB db;
  return db;
}

}  // namespace mtr
