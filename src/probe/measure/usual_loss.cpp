// The usual loss of each hop: an average that starts at 0, forgets after a
// day, and keeps at most kMaxUsualHops hops.
#include "probe/measure/usual_loss.h"

#include <algorithm>

namespace probe {

void UsualLoss::Learn(const std::vector<mtr::Hop>& hops, std::string_view dest, double now) {
  forgetOld(now);
  for (const auto& h : hops) {
    if (h.Host.empty() || h.Host == mtr::kNoReply || h.Host == dest) continue;
    auto it = hops_.find(h.Host);
    if (it == hops_.end()) {
      makeRoom();
      it = hops_.emplace(h.Host, Seen{}).first;
    }
    it->second.loss += kUsualWeight * (h.Loss - it->second.loss);
    it->second.at = now;
  }
}

std::optional<double> UsualLoss::Of(std::string_view host) const {
  auto it = hops_.find(host);
  if (it == hops_.end()) return std::nullopt;
  return it->second.loss;
}

void UsualLoss::forgetOld(double now) {
  std::erase_if(hops_, [now](const auto& kv) { return kv.second.at < now - kUsualForgetS; });
}

void UsualLoss::makeRoom() {
  if (hops_.size() < kMaxUsualHops) return;
  auto oldest = std::min_element(hops_.begin(), hops_.end(),
                                 [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
  hops_.erase(oldest);
}

}  // namespace probe
