// When a periodic job (a service check, a planned trace) is due. The loops
// that start them tick at a fixed pace; a tick may come a hair early, so an
// interval that has passed within kDueSlack counts as passed. Without that
// slack a 5 s check on a 5 s tick would run every 10 s.
#pragma once

#include <chrono>
#include <optional>

namespace probe {

inline constexpr std::chrono::milliseconds kDueSlack{1000};

// Never started (`last` empty) is due; otherwise due once `interval` has
// passed since the last start, less the slack.
inline bool Due(std::optional<std::chrono::steady_clock::time_point> last, std::chrono::steady_clock::time_point now,
                std::chrono::steady_clock::duration interval) {
  return !last || now - *last >= interval - kDueSlack;
}

}  // namespace probe
