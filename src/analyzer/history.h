// The good cycles of one analyzer, oldest first, held in 8 bytes a sample.
//
// A sample packs into one 64-bit word when its time is a non-negative double
// within 2^34 steps of the double's representation (about 4,000 s at today's
// Unix times) of the history's base, and its average is a non-negative whole
// number of thousandths (the ping engine rounds to 3 decimals) below 2^30.
// The packed word keeps the exact bits: a sample comes back as the very
// doubles that went in. A history that meets a sample that does not pack
// holds plain samples from then on, until it is empty again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace analyzer {

// One good cycle in the history.
struct Sample {
  double T = 0;    // Unix seconds
  double Avg = 0;  // the cycle's average RTT, ms

  bool operator==(const Sample&) const = default;
};

class History {
 public:
  size_t size() const { return wide_ ? plain_.size() : packed_.size(); }
  bool empty() const { return size() == 0; }
  Sample operator[](size_t i) const { return wide_ ? plain_[i] : unpack(packed_[i]); }
  Sample front() const { return (*this)[0]; }
  // The average of sample i as a whole number of thousandths, when it is
  // held as one (always, unless the history holds plain samples).
  std::optional<uint32_t> AvgThousandths(size_t i) const {
    if (wide_) return std::nullopt;
    return static_cast<uint32_t>(packed_[i] & ((uint64_t{1} << kAvgBits) - 1));
  }

  void push_back(const Sample& s);
  // Drops the n oldest samples.
  void erase_front(size_t n);
  // Room for n samples without growing.
  void reserve(size_t n);
  std::vector<Sample> ToVector() const;
  // The median of the averages; nothing when empty.
  std::optional<double> MedianAvg() const;

 private:
  static constexpr int kAvgBits = 30;
  static constexpr uint64_t kTimeSpan = uint64_t{1} << 34;

  Sample unpack(uint64_t w) const;
  // The sample's word against base_, if it packs.
  std::optional<uint64_t> pack(const Sample& s) const;
  // Moves base_ to the oldest time so that `s` may pack; false when the
  // span would still be too wide.
  bool rebase(const Sample& s);
  void widen();
  template <class V>
  static void grow(V& v);

  bool wide_ = false;
  uint64_t base_ = 0;             // bits of the base time
  std::vector<uint64_t> packed_;  // time steps above base_ << 30 | avg in thousandths
  std::vector<Sample> plain_;     // when wide_
};

}  // namespace analyzer
