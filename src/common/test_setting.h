// Paces that tests shorten through the environment (a tick, a budget, a
// program's time limit), read the same way everywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace common {

// The environment variable `name` as seconds (fractions allowed, more than 0
// and at most an hour); the default otherwise.
inline std::chrono::milliseconds TestSetting(const char* name, std::chrono::milliseconds dflt) {
  const char* v = std::getenv(name);
  if (!v || !*v) return dflt;
  double s = std::atof(v);
  return s > 0 && s <= 3600 ? std::chrono::milliseconds(static_cast<int64_t>(s * 1000)) : dflt;
}

}  // namespace common
