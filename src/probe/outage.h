// What the operator reads when the center stops taking uploads and when it
// takes them again: one line at the start of an outage ("center
// unreachable …, N rows queued") and one when the backlog is delivered
// ("center reachable again, drained N rows in T s"), however many uploads
// failed in between.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace probe {

class OutageLog {
 public:
  // An upload failed for `why` and `rows` rows went to the disk queue. Gives
  // the line to log at the first failure of an outage.
  std::optional<std::string> Failed(std::string_view why, int64_t rows);
  // A drain turn from `start` to `end` (seconds) delivered `rows` rows;
  // `empty` says whether the queue is now empty. Gives the line to log when
  // an outage ends with its backlog delivered; T runs from the first drain
  // turn of the outage.
  std::optional<std::string> Drained(int64_t rows, bool empty, double start, double end);

 private:
  std::mutex mu_;
  bool down_ = false;
  int64_t drained_ = 0;
  std::optional<double> drainStart_;
};

}  // namespace probe
