// Paces that the tests shorten through the environment: heartbeat waits,
// retry pauses, daemon ticks. Production never sets these variables.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace common {

// The value of environment variable `name` in seconds (fractions allowed, at
// most an hour); the default when unset, empty or out of range.
inline std::chrono::milliseconds TestSetting(const char* name, std::chrono::milliseconds dflt) {
  const char* v = std::getenv(name);
  if (!v || !*v) return dflt;
  double s = std::atof(v);
  return s > 0 && s <= 3600 ? std::chrono::milliseconds(static_cast<int64_t>(s * 1000)) : dflt;
}

}  // namespace common
