// The center configuration parser over arbitrary bytes. Besides not
// crashing: a record that parses has every number within its bound, and its
// free-form values (params, thresholds) encode back to JSON that parses.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/center.h"
#include "logx/logx.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool within(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

void checkMap(const config::JsonMap& m) {
  for (const auto& [k, v] : m) check(common::json::Parse(common::json::Encode(v)).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Clamp warnings go nowhere instead of flooding the fuzzer's output.
  static const bool logs = logx::Init("/dev/null", 0, 0, false).has_value();
  (void)logs;
  auto c = config::ParseCenter(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!c) {
    check(!c.error().text().empty());
    return 0;
  }
  check(within(c->Intervals.Heartbeat, 1, config::kMaxIntervalS));
  check(within(c->Intervals.MetricsFlush, 1, config::kMaxIntervalS));
  check(within(c->Intervals.ConfigRefreshH, 1, config::kMaxConfigRefreshH));
  check(within(c->Ping.CycleS, 1, config::kMaxIntervalS));
  check(within(c->Ping.Count, 1, config::kMaxPingCount));
  check(within(c->Ping.Batch, config::kMinPingBatch, config::kMaxPingBatch));
  check(within(c->Ping.MaxPPS, 1, config::kMaxPingPPS));
  check(within(c->Mtr.IntervalS, 1, config::kMaxIntervalS));
  check(within(c->Mtr.Count, 1, config::kMaxTraceCount));
  check(c->Queue.MaxAgeH >= 1 && c->Queue.MaxMB >= 1);
  checkMap(c->Thresholds);
  for (const auto& k : c->Checks) {
    check(k.IntervalS <= config::kMaxIntervalS);
    checkMap(k.Params);
    checkMap(c->MergedThresholds(k));
  }
  return 0;
}
