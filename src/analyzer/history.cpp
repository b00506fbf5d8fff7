// The coded history of an analyzer's good cycles.
#include "analyzer/history.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>

namespace analyzer {

namespace {

// Widths of the change in time step, by the 2-bit tag before it. In steps of
// a time's double (238 ns at today's Unix times), a cycle's start moves by a
// few hundred steps and 0.1 s is some 420,000.
constexpr int kStepWidth[4] = {10, 16, 22, 64};
// Widths of the change in average, in thousandths; tag 3 holds the average
// itself.
constexpr int kAvgWidth[3] = {6, 10, 16};

uint64_t zigzag(uint64_t d) { return (d << 1) ^ (0 - (d >> 63)); }
uint64_t unzigzag(uint64_t z) { return (z >> 1) ^ (0 - (z & 1)); }

int tagFor(uint64_t zz, const int* widths, int n) {
  for (int i = 0; i < n; ++i)
    if (zz >> widths[i] == 0) return i;
  return n;
}

// Little-endian words at any byte.
uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

void store64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

uint64_t mask(int width) { return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1; }

double thousandths(uint32_t k) { return static_cast<double>(k) / 1000.0; }

// The average as a whole number of thousandths, when it is one below 2^30
// that comes back as the same bits.
std::optional<uint32_t> thousandthsOf(double avg) {
  if (!(avg >= 0 && avg * 1000 < (uint64_t{1} << 30))) return std::nullopt;  // NaN too
  auto k = static_cast<uint32_t>(std::round(avg * 1000));
  if (std::bit_cast<uint64_t>(thousandths(k)) != std::bit_cast<uint64_t>(avg)) return std::nullopt;
  return k;
}

// The median of v (not empty), reordering it; value(x) gives the number an
// element stands for, rising with the element.
template <class V, class F>
double median(std::vector<V>& v, F value) {
  size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  double hi = value(v[mid]);
  if (v.size() % 2 == 1) return hi;
  double lo = value(*std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid)));
  return (lo + hi) / 2;
}

}  // namespace

// --- bits ---

uint64_t History::get(size_t bit, int width) const {
  const uint8_t* p = bytes_.data() + bit / 8;
  const int sh = static_cast<int>(bit % 8);
  uint64_t v = load64(p) >> sh;
  if (sh + width > 64) v |= uint64_t{p[8]} << (64 - sh);
  return v & mask(width);
}

void History::put(uint64_t v, int width) {
  uint8_t* p = bytes_.data() + tail_.bit / 8;
  const int sh = static_cast<int>(tail_.bit % 8);
  store64(p, load64(p) | v << sh);
  if (sh + width > 64) p[8] |= static_cast<uint8_t>(v >> (64 - sh));
  tail_.bit += static_cast<size_t>(width);
}

// --- coding ---

Sample History::sampleOf(const Pos& p) { return Sample{std::bit_cast<double>(p.t), thousandths(p.k)}; }

void History::decodeNext(Pos& p) const {
  // A code of neither full time step nor whole average fits in the 57 bits
  // one word read gives.
  static_assert(2 + kStepWidth[2] + 2 + kAvgWidth[2] <= 57);
  uint64_t w = load64(bytes_.data() + p.bit / 8) >> (p.bit % 8);
  const int sw = kStepWidth[w & 3];
  if (sw < 64) {
    const int at = static_cast<int>(w >> (2 + sw) & 3);
    if (at < 3) {
      w >>= 2;
      p.dt += unzigzag(w & ((uint64_t{1} << sw) - 1));
      p.t += p.dt;
      w >>= sw + 2;
      p.k = static_cast<uint32_t>(p.k + unzigzag(w & ((uint64_t{1} << kAvgWidth[at]) - 1)));
      p.bit += static_cast<size_t>(4 + sw + kAvgWidth[at]);
      return;
    }
  }
  decodeWide(p);
}

void History::decodeWide(Pos& p) const {
  const int st = static_cast<int>(get(p.bit, 2));
  const int sw = kStepWidth[st];
  p.dt += unzigzag(get(p.bit + 2, sw));
  p.t += p.dt;
  p.bit += 2 + static_cast<size_t>(sw);
  const int at = static_cast<int>(get(p.bit, 2));
  if (at == 3) {
    p.k = static_cast<uint32_t>(get(p.bit + 2, kAvgBits));
    p.bit += 2 + kAvgBits;
  } else {
    p.k = static_cast<uint32_t>(p.k + unzigzag(get(p.bit + 2, kAvgWidth[at])));
    p.bit += 2 + static_cast<size_t>(kAvgWidth[at]);
  }
}

void History::encode(uint64_t t, uint32_t k) {
  if (bytes_.empty()) bytes_.assign(kPad, 0);
  const size_t need = (tail_.bit + kMaxCodeBits + 7) / 8 + kPad;
  if (need > bytes_.size()) {
    // A history gains one sample a cycle and loses about as many: growing
    // by an eighth keeps the spare room small.
    if (need > bytes_.capacity()) bytes_.reserve(need + need / 8 + 16);
    bytes_.resize(need, 0);
  }
  const uint64_t dt = t - tail_.t;
  const uint64_t step = zigzag(dt - tail_.dt);
  const int st = tagFor(step, kStepWidth, 3);
  put(static_cast<uint64_t>(st), 2);
  put(step, kStepWidth[st]);
  const uint64_t avg = zigzag(static_cast<uint64_t>(int64_t{k} - int64_t{tail_.k}));
  const int at = tagFor(avg, kAvgWidth, 3);
  put(static_cast<uint64_t>(at), 2);
  if (at == 3) {
    put(k, kAvgBits);
  } else {
    put(avg, kAvgWidth[at]);
  }
  tail_ = Pos{t, dt, k, tail_.bit};
}

// --- samples ---

History::Cursor::Cursor(const History* h) : h_(h) {
  if (!h->wide_) p_ = h->head_;
}

Sample History::Cursor::operator*() const { return h_->wide_ ? h_->plain_[i_] : sampleOf(p_); }

std::optional<uint32_t> History::Cursor::thousandths() const {
  if (h_->wide_) return std::nullopt;
  return p_.k;
}

void History::Cursor::next() {
  if (++i_ < h_->size() && !h_->wide_) h_->decodeNext(p_);
}

Sample History::front() const { return wide_ ? plain_.front() : sampleOf(head_); }
Sample History::back() const { return wide_ ? plain_.back() : sampleOf(tail_); }

void History::clear() {
  n_ = 0;
  head_ = tail_ = Pos{};
  std::fill(bytes_.begin(), bytes_.end(), uint8_t{0});
}

void History::widen() {
  plain_ = ToVector();
  clear();
  std::vector<uint8_t>().swap(bytes_);
  wide_ = true;
}

void History::push_back(const Sample& s) {
  if (!wide_) {
    if (auto k = thousandthsOf(s.Avg)) {
      const uint64_t t = std::bit_cast<uint64_t>(s.T);
      if (n_ == 0) {
        head_ = tail_ = Pos{t, 0, *k, 0};
      } else {
        encode(t, *k);
      }
      ++n_;
      return;
    }
    widen();
  }
  if (plain_.size() == plain_.capacity()) plain_.reserve(plain_.size() + plain_.size() / 8 + 8);
  plain_.push_back(s);
}

void History::erase_front(size_t n) {
  if (n == 0) return;
  if (wide_) {
    n = std::min(n, plain_.size());
    plain_.erase(plain_.begin(), plain_.begin() + static_cast<std::ptrdiff_t>(n));
    if (plain_.empty()) {
      std::vector<Sample>().swap(plain_);
      wide_ = false;
    }
    return;
  }
  if (n >= n_) {
    clear();
    return;
  }
  Pos p = head_;
  for (size_t i = 0; i < n; ++i) decodeNext(p);
  // Whole bytes before the new second sample's code go; the codes move down.
  const size_t drop = p.bit / 8;
  const size_t used = (tail_.bit + 7) / 8;
  std::memmove(bytes_.data(), bytes_.data() + drop, used - drop);
  std::fill(bytes_.begin() + static_cast<std::ptrdiff_t>(used - drop), bytes_.end(), uint8_t{0});
  bytes_.resize(used - drop + kPad);
  p.bit -= drop * 8;
  tail_.bit -= drop * 8;
  head_ = p;
  n_ -= static_cast<uint32_t>(n);
}

void History::fit(size_t n) {
  if (wide_) {
    if (plain_.capacity() < n) plain_.reserve(n);
    return;
  }
  // Without codes to go by, a code is guessed at 5 bytes.
  const size_t perCode = n_ < 2 ? 40 : (tail_.bit - head_.bit) / (n_ - 1) + 1;
  const size_t want = (n * perCode + 7) / 8 + kPad;
  const size_t cap = bytes_.capacity();
  if (cap >= want && cap <= want + want / 8 + 16) return;
  std::vector<uint8_t> b;
  b.reserve(std::max(want, bytes_.size()));
  b.assign(bytes_.begin(), bytes_.end());
  bytes_.swap(b);
}

std::vector<Sample> History::ToVector() const {
  if (wide_) return plain_;
  std::vector<Sample> out;
  out.reserve(n_);
  for (auto c = begin(); !c.done(); c.next()) out.push_back(*c);
  return out;
}

std::optional<double> History::MedianAvg() const {
  if (empty()) return std::nullopt;
  if (wide_) {
    std::vector<double> v;
    v.reserve(plain_.size());
    for (const auto& s : plain_) v.push_back(s.Avg);
    return median(v, [](double x) { return x; });
  }
  std::vector<uint32_t> v;
  v.reserve(n_);
  for (auto c = begin(); !c.done(); c.next()) v.push_back(*c.thousandths());
  return median(v, thousandths);
}

}  // namespace analyzer
