// The line a healthy service still writes every ten minutes: what it
// measures, what is degraded now, the rows the center took in the period and
// what waits in the queue. Pure: the figures come in, the text goes out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace probe {

inline constexpr double kSummaryEveryS = 600;

struct SummaryFigures {
  int64_t pingTargets = 0;            // ping checks configured
  int64_t serviceChecks = 0;          // TCP, HTTP, TLS and DNS checks configured
  std::vector<std::string> degraded;  // labels of the checks degraded now
  bool selfDegraded = false;
  int64_t delivered = 0;  // rows the center took in the period
  int64_t queueRows = 0;
};

// "summary (10 min): 6 ping targets, 4 service checks; degraded: none; 360
// rows delivered; queue empty".
std::string SummaryLine(const SummaryFigures& f, double periodS);

// When the next line is due. The first period starts at the first call.
class SummaryPace {
 public:
  struct Period {
    double seconds;
    int64_t delivered;  // rows delivered in it
  };
  // `delivered` is the running total of rows delivered.
  std::optional<Period> Due(double now, int64_t delivered);

 private:
  std::optional<double> start_;
  int64_t delivered_ = 0;
};

}  // namespace probe
