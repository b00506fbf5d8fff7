#include "analyzer/history.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace analyzer {

namespace {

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

double thousandths(uint32_t k) { return static_cast<double>(k) / 1000.0; }

}  // namespace

template <class V>
void History::grow(V& v) {
  // A history gains one sample a cycle and loses about as many: growing by
  // an eighth keeps the spare room small.
  if (v.size() == v.capacity()) v.reserve(v.size() + v.size() / 8 + 8);
}

Sample History::unpack(uint64_t w) const {
  return Sample{std::bit_cast<double>(base_ + (w >> kAvgBits)),
                thousandths(static_cast<uint32_t>(w & ((uint64_t{1} << kAvgBits) - 1)))};
}

std::optional<uint64_t> History::pack(const Sample& s) const {
  uint64_t t = std::bit_cast<uint64_t>(s.T);
  if (t < base_ || t - base_ >= kTimeSpan) return std::nullopt;
  if (!(s.Avg >= 0 && s.Avg * 1000 < (uint64_t{1} << kAvgBits))) return std::nullopt;  // NaN too
  auto k = static_cast<uint32_t>(std::round(s.Avg * 1000));
  if (k >> kAvgBits != 0 || std::bit_cast<uint64_t>(thousandths(k)) != std::bit_cast<uint64_t>(s.Avg))
    return std::nullopt;
  return (t - base_) << kAvgBits | k;
}

bool History::rebase(const Sample& s) {
  uint64_t lo = std::bit_cast<uint64_t>(s.T), hi = lo;
  for (uint64_t w : packed_) {
    uint64_t t = base_ + (w >> kAvgBits);
    lo = std::min(lo, t);
    hi = std::max(hi, t);
  }
  if (hi - lo >= kTimeSpan) return false;
  // Modulo 2^64 this also moves the base down.
  for (uint64_t& w : packed_) w -= (lo - base_) << kAvgBits;
  base_ = lo;
  return true;
}

void History::widen() {
  plain_ = ToVector();
  std::vector<uint64_t>().swap(packed_);
  wide_ = true;
}

void History::push_back(const Sample& s) {
  if (!wide_) {
    if (packed_.empty()) base_ = std::bit_cast<uint64_t>(s.T);
    auto w = pack(s);
    if (!w && rebase(s)) w = pack(s);
    if (w) {
      grow(packed_);
      packed_.push_back(*w);
      return;
    }
    widen();
  }
  grow(plain_);
  plain_.push_back(s);
}

void History::erase_front(size_t n) {
  n = std::min(n, size());
  if (!wide_) {
    packed_.erase(packed_.begin(), packed_.begin() + static_cast<std::ptrdiff_t>(n));
    return;
  }
  plain_.erase(plain_.begin(), plain_.begin() + static_cast<std::ptrdiff_t>(n));
  if (plain_.empty()) {
    std::vector<Sample>().swap(plain_);
    wide_ = false;
  }
}

void History::reserve(size_t n) {
  if (wide_) {
    plain_.reserve(n);
  } else {
    packed_.reserve(n);
  }
}

std::vector<Sample> History::ToVector() const {
  if (wide_) return plain_;
  std::vector<Sample> out;
  out.reserve(packed_.size());
  for (uint64_t w : packed_) out.push_back(unpack(w));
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
  v.reserve(packed_.size());
  for (uint64_t w : packed_) v.push_back(static_cast<uint32_t>(w & ((uint64_t{1} << kAvgBits) - 1)));
  return median(v, thousandths);
}

}  // namespace analyzer
