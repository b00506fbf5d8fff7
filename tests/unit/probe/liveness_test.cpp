// The liveness ticker on a fake clock: while a command runs, the signals come
// at the heartbeat pace from its start, stop with the command, and stop at the
// longest a command may take when it hangs.
#include "probe/link/liveness.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace probe {
namespace {

using namespace std::chrono_literals;
using Clock = LivenessTicker::Clock;

// Time moves when the ticker waits: at once up to `horizon`; a wait beyond it
// lasts until the ticker is stopped (the command ends first). The latest time
// the ticker waited for is noted.
class FakeClock {
 public:
  explicit FakeClock(Clock::duration horizon) : horizon_(start_ + horizon) {}

  LivenessTicker::Timing Timing() {
    return {[this] { return now(); }, [this](std::stop_token stop, Clock::time_point until) {
              std::unique_lock lk(mu_);
              asked_ = std::max(asked_, until);
              if (until > horizon_) {
                cv_.wait(lk, stop, [] { return false; });
                return false;
              }
              if (stop.stop_requested()) return false;
              now_ = until;
              cv_.notify_all();
              return true;
            }};
  }
  Clock::time_point now() {
    std::lock_guard lk(mu_);
    return now_;
  }
  // A command running until the clock reaches `d` after the start.
  void RunUntil(Clock::duration d) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return now_ >= start_ + d; });
  }
  Clock::duration Since(Clock::time_point t) const { return t - start_; }
  Clock::duration Asked() {
    std::lock_guard lk(mu_);
    return asked_ - start_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  const Clock::time_point start_{std::chrono::hours(1000)};
  Clock::time_point now_ = start_, asked_ = start_;
  const Clock::time_point horizon_;
};

TEST(LivenessTicker, SignalsAtThePaceWhileACommandRuns) {
  // The command runs `runs` (a hanging one is watched until then); the ticker
  // then waits for no later time than `waits`.
  struct Case {
    const char* name;
    std::chrono::seconds pace, limit, runs;
    size_t beats;
    std::chrono::seconds waits;
  } cases[] = {
      {"600 s test at a minute's pace", 60s, kLongestCommand, 600s, 10, 660s},
      {"600 s test at a second's pace", 1s, kLongestCommand, 600s, 600, 601s},
      {"shorter than a pace: none", 60s, kLongestCommand, 0s, 0, 60s},
      {"a pace below a second is a second", 0s, kLongestCommand, 5s, 5, 6s},
      {"hangs: signals stop at the limit", 60s, 600s, 600s, 10, 600s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(c.runs);
    std::vector<Clock::duration> at;
    std::mutex mu;
    LivenessTicker t(
        [&] {
          std::lock_guard lk(mu);
          at.push_back(clock.Since(clock.now()));
        },
        c.pace, c.limit, clock.Timing());
    EXPECT_EQ(t.While([&] {
      clock.RunUntil(c.runs);
      return 7;
    }), 7);
    EXPECT_EQ(clock.Asked(), c.waits);
    ASSERT_EQ(at.size(), c.beats);
    for (size_t i = 0; i < at.size(); ++i) EXPECT_EQ(at[i], std::max(c.pace, 1s) * static_cast<int>(i + 1)) << i;
  }
}

TEST(LivenessTicker, TheLongestCommandCoversTheLongestBandwidthTest) {
  EXPECT_GT(kLongestCommand, std::chrono::seconds(kMaxIperfDuration) + kIperfGrace);
}

}  // namespace
}  // namespace probe
