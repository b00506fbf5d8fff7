// What each hop of the paths loses in ordinary times, learnt from the planned
// traces of targets that are not degraded, so that a diagnosis counts a
// router only above its usual level. Pure: the caller passes the time and
// holds the lock.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mtr/mtr.h"

namespace probe {

// Hops whose usual loss is kept; a new one beyond takes the place of the one
// seen longest ago.
inline constexpr size_t kMaxUsualHops = 4096;
// The weight of the newest planned trace in a hop's usual loss.
inline constexpr double kUsualWeight = 0.2;
// A hop no planned trace has met for this long is forgotten (seconds).
inline constexpr double kUsualForgetS = 86400;

class UsualLoss {
 public:
  // A planned trace to `dest`, taken at `now` (Unix seconds), of a target
  // that is not degraded: each answering hop's loss averages in, from 0 for
  // a hop met the first time; the destination itself is left out (its loss
  // is what the ping measures).
  void Learn(const std::vector<mtr::Hop>& hops, std::string_view dest, double now);
  // The usual loss of a responder (percent); none when no trace met it.
  std::optional<double> Of(std::string_view host) const;
  size_t Size() const { return hops_.size(); }

 private:
  struct Seen {
    double loss = 0;
    double at = 0;
  };
  void forgetOld(double now);
  void makeRoom();
  std::map<std::string, Seen, std::less<>> hops_;
};

}  // namespace probe
