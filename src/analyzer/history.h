// The good cycles of one analyzer, oldest first, held in about 4 bytes a
// sample.
//
// The samples are coded against the one before, the way time-series stores
// keep a steady series: the first sample is kept whole, and each next one as
// the change in its time step (in steps of the time's double representation)
// and the change in its average (in thousandths; the ping engine rounds to 3
// decimals), each in the smallest of four bit widths that holds it. The
// coding keeps the exact bits: a sample comes back as the very doubles that
// went in. A history that meets an average that is no whole number of
// thousandths (below 2^30) holds plain samples from then on, until it is
// empty again.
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
  // A coded sample and where the next one starts.
  struct Pos {
    uint64_t t = 0;   // bits of the time
    uint64_t dt = 0;  // time bits minus those of the sample before (mod 2^64)
    uint32_t k = 0;   // average in thousandths
    size_t bit = 0;   // of the next sample's code
  };

 public:
  // Reads the samples oldest first.
  class Cursor {
   public:
    bool done() const { return i_ >= h_->size(); }
    Sample operator*() const;
    // The average as a whole number of thousandths, when it is held as one
    // (always, unless the history holds plain samples).
    std::optional<uint32_t> thousandths() const;
    void next();

   private:
    friend class History;
    explicit Cursor(const History* h);
    const History* h_;
    size_t i_ = 0;
    Pos p_;
  };

  size_t size() const { return wide_ ? plain_.size() : n_; }
  bool empty() const { return size() == 0; }
  Cursor begin() const { return Cursor(this); }
  Sample front() const;
  Sample back() const;

  void push_back(const Sample& s);
  // Drops the n oldest samples.
  void erase_front(size_t n);
  // Room for n samples (at the width the samples held so far take, or a
  // guess while there are none) and no more than about an eighth beyond.
  void fit(size_t n);
  std::vector<Sample> ToVector() const;
  // The median of the averages; nothing when empty.
  std::optional<double> MedianAvg() const;
  // Bytes the samples take, with the room kept for more.
  size_t capacityBytes() const { return bytes_.capacity() + plain_.capacity() * sizeof(Sample); }

 private:
  static constexpr int kAvgBits = 30;
  // Bytes kept zero past the last code, so that a code is read and written
  // as one 64-bit word and one byte.
  static constexpr size_t kPad = 9;
  static constexpr size_t kMaxCodeBits = 2 + 64 + 2 + kAvgBits;

  static Sample sampleOf(const Pos& p);
  // The sample after p, read from its code.
  void decodeNext(Pos& p) const;
  void decodeWide(Pos& p) const;  // any code, a field at a time
  uint64_t get(size_t bit, int width) const;
  void put(uint64_t v, int width);
  void encode(uint64_t t, uint32_t k);
  void widen();
  void clear();

  bool wide_ = false;
  uint32_t n_ = 0;         // coded samples
  // The first and last coded sample: head_.bit is where the second's code
  // starts, tail_.bit where the codes end.
  Pos head_, tail_;
  std::vector<uint8_t> bytes_;  // codes of samples 2.., then kPad zero bytes
  std::vector<Sample> plain_;   // when wide_
};

}  // namespace analyzer
